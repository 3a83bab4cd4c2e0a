#!/usr/bin/env python3
"""Refuses, in src/ outside src/platform/, every file call that names a path: a file stream
(std::ifstream, std::ofstream, std::fstream, their wide and basic_ forms, a filebuf), a C or
POSIX call (fopen, open, openat, stat, lstat, access, unlink, rename, remove, mkdir, opendir,
realpath and their friends) and every std::filesystem function or type that touches the
filesystem (status, symlink_status, exists, the is_ tests, file_size, the directory iterators
and entries, canonical, weakly_canonical, relative, proximate, create_directories, remove,
rename, copy, last_write_time, permissions, space and the rest). Path arithmetic stays free:
std::filesystem::path and its members, absolute, current_path() without an argument.

An archive or output folder is a boundary: its files are reached only through the platform
layer's functions, which resolve them below the folder's descriptor, follow no link, never block
and refuse what is no regular file. A call here would go around all of that, so only the few
files in ALLOWED may make such calls, each for the reason given beside it, and an entry whose
file makes none any more is refused too, so that the list says what remains.

A call counts however it is spelled: qualified (std::filesystem::exists, ::std::filesystem::
exists, filesystem::exists after "using namespace std"), through a namespace alias (namespace fs
= std::filesystem; one declared in a header counts in every file), through a using-declaration
(which names the function qualified) or a using-directive for std::filesystem (refused itself),
and unqualified, as argument-dependent lookup finds std::filesystem::exists(path) without any
using. Comments and string literals (raw ones included) are left out. An unqualified name counts
as a call where an expression stands before it, not where a type does (a declaration of a
function or variable of that name), nor after ".", "->" or another namespace's "::".

    check_path_calls.py              check src/
    check_path_calls.py --self-test  check the check on a small tree made for it

Prints each refused call as path:line and exits 1; exits 0 when there is none.
"""
import os
import re
import sys
import tempfile

from self_test_tree import write_tree

# The files that still make such calls, and why each may. Paths are from the top of the tree.
ALLOWED = {
    # Mounted trees: a volume the user mounted is walked as its files are, links included; the
    # files are hashed below the root's descriptor through the platform layer.
    "src/integrity/file_hash_catalog.cpp": "walks the mounted tree index-files is given, through the root's descriptor",
    "src/capture/allocation/affected_files.cpp": "walks the source's mounted volumes for files on bad regions",
    # A folder the user names as material for the archive, read like a capture source: it is
    # walked through its descriptor; each file is opened below it, and copied into the archive,
    # through the platform layer.
    "src/capture/provenance_folder.cpp": "walks the user's --provenance-dir through its descriptor",
}

# std::filesystem names that read or change the filesystem, functions and types alike.
FILESYSTEM = {
    "canonical", "weakly_canonical", "relative", "proximate", "copy", "copy_file", "copy_symlink",
    "create_directory", "create_directories", "create_hard_link", "create_symlink",
    "create_directory_symlink", "equivalent", "exists", "file_size", "hard_link_count",
    "is_block_file", "is_character_file", "is_directory", "is_empty", "is_fifo", "is_other",
    "is_regular_file", "is_socket", "is_symlink", "last_write_time", "permissions", "read_symlink",
    "remove", "remove_all", "rename", "resize_file", "space", "status", "symlink_status",
    "temp_directory_path", "directory_iterator", "recursive_directory_iterator", "directory_entry",
}
# current_path() only reads the working folder, as absolute does; with an argument it changes it.
FILESYSTEM_WITH_ARGUMENT = {"current_path"}
# C and POSIX calls that take a path.
C_CALLS = {
    "fopen", "fopen64", "freopen", "open", "open64", "openat", "openat2", "creat", "stat", "stat64",
    "lstat", "lstat64", "fstatat", "statx", "access", "faccessat", "euidaccess", "eaccess", "unlink",
    "unlinkat", "rename", "renameat", "renameat2", "remove", "mkdir", "mkdirat", "rmdir", "opendir",
    "scandir", "nftw", "ftw", "readlink", "readlinkat", "realpath", "canonicalize_file_name", "chmod",
    "fchmodat", "chown", "lchown", "fchownat", "truncate", "symlink", "symlinkat", "link", "linkat",
    "utime", "utimes", "utimensat", "mkfifo", "mkfifoat", "mknod", "mknodat", "chdir", "statvfs",
    "statfs", "tmpfile", "tmpnam", "mkstemp", "mkostemp", "mkdtemp", "name_to_handle_at", "getxattr",
    "lgetxattr", "setxattr", "lsetxattr", "listxattr", "removexattr", "inotify_add_watch",
}
STREAM = re.compile(r"\b(?:basic_(?:i|o)?fstream|w?(?:i|o)?fstream|basic_filebuf|w?filebuf)\b")
# Words after which a name begins an expression although an identifier stands before it.
EXPRESSION_WORDS = {"return", "co_return", "co_yield", "throw", "else", "case", "do", "not", "and", "or",
                    "new", "delete", "sizeof", "decltype", "noexcept", "typeid", "alignof"}
IDENTIFIER = r"[A-Za-z_]\w*"
CALL = re.compile(r"\s*\(")

# Comments, raw strings, strings, characters and the names of included headers: what a scan of
# code must not look into.
LITERAL = re.compile(r'#\s*include(?:_next)?\s*<[^>\n]*>|//[^\n]*|/\*.*?\*/|(?:\b(?:u8|u|U|L))?R"([^(\s]{0,16})\(.*?\)\1"|'
                     r'(?:\b(?:u8|u|U|L))?"(?:\\.|[^"\\\n])*"|\'(?:\\.|[^\'\\\n])*\'', re.S)


def blank_literals(text):
    """The text with every comment and literal turned into spaces, line breaks kept."""
    return LITERAL.sub(lambda m: re.sub(r"[^\n]", " ", m.group()), text)


def sources(root):
    """The .h and .cpp files under root outside platform/, relative to it, in a stable order."""
    found = []
    for folder, dirs, files in os.walk(root):
        dirs.sort()
        rel_folder = os.path.relpath(folder, root).replace(os.sep, "/")
        if rel_folder == "platform" or rel_folder.startswith("platform/"):
            dirs[:] = []
            continue
        found.extend(os.path.normpath(os.path.join(rel_folder, name)).replace(os.sep, "/")
                     for name in sorted(files) if name.endswith((".h", ".cpp")))
    return found


ALIAS = re.compile(r"\bnamespace\s+(" + IDENTIFIER + r")\s*=\s*((?:::)?\s*(?:" + IDENTIFIER + r"\s*::\s*)*" +
                   IDENTIFIER + r")\s*;")


def aliases(code, known):
    """The names `code` declares as aliases of std::filesystem (directly or through one in
    `known`)."""
    found = set()
    changed = True
    while changed:
        changed = False
        for m in ALIAS.finditer(code):
            name, target = m.group(1), re.sub(r"\s+", "", m.group(2)).lstrip(":")
            if name not in found and (target in ("std::filesystem", "filesystem") or target in known | found):
                found.add(name)
                changed = True
    return found


def line_of(code, at):
    return code.count("\n", 0, at) + 1


def argument_count(code, open_at):
    """The number of top-level arguments of the call whose "(" stands at open_at."""
    depth, count, empty = 0, 1, True
    for at in range(open_at, len(code)):
        c = code[at]
        if c in "([{":
            depth += 1
        elif c in ")]}":
            depth -= 1
            if depth == 0:
                return 0 if empty else count
        elif depth == 1:
            if c == ",":
                count += 1
            elif not c.isspace():
                empty = False
    return count


def preceding(code, start):
    """The few characters of code before `start`, white space at their end left out."""
    at = start
    while at > 0 and code[at - 1].isspace():
        at -= 1
    return code[max(0, at - 64):at]


def unqualified_call(code, start, end):
    """True when the name at code[start:end] stands unqualified where an expression may begin
    and is followed by "(": a call (or a use of it) rather than a declaration."""
    if not CALL.match(code, end):
        return False
    before = preceding(code, start)
    if before.endswith("&&"):
        return True
    # A member, another namespace's name, a destructor, or the type of a declaration.
    if before.endswith((".", "->", "::", "~", "&", "*", ">")):
        return False
    word = re.search(IDENTIFIER + r"$", before)
    return not word or word.group() in EXPRESSION_WORDS


def own_names(code, names):
    """The names among `names` that `code` declares itself: a function or member (declared or
    defined), or a variable such as a lambda. An unqualified call of one finds that one."""
    own = set()
    pattern = re.compile(r"(?<![\w.>])(" + "|".join(sorted(names, key=len, reverse=True)) + r")\b")
    for m in pattern.finditer(code):
        name = m.group(1)
        if name in own:
            continue
        before = preceding(code, m.start())
        # A member defined outside its class: a return type, the class and "::".
        qualified = re.search(r"(" + IDENTIFIER + r"|[>&*])\s+" + IDENTIFIER + r"\s*::\s*$", before)
        declared = qualified and qualified.group(1) not in EXPRESSION_WORDS
        if CALL.match(code, m.end()):
            word = re.search(IDENTIFIER + r"$", before)
            declared = declared or (word and word.group() not in EXPRESSION_WORDS) or \
                before.endswith(("&", "*", ">")) and not before.endswith(("&&", "->"))
        elif re.compile(r"\s*(?:=|\{)").match(code, m.end()):
            declared = True
        if declared:
            own.add(name)
    return own


def findings(rel, text, header_aliases, own_header):
    code = blank_literals(text)
    own = own_names(code + "\n" + blank_literals(own_header), FILESYSTEM | C_CALLS)
    names = aliases(code, header_aliases) | header_aliases
    prefixes = [r"(?<![\w:])(?:::\s*)?(?:std\s*::\s*)?filesystem"] + [r"(?<![\w:])" + re.escape(a) for a in names]
    found = []

    def add(at, what):
        found.append((line_of(code, at), f"src/{rel}:{line_of(code, at)}: {what}"))

    qualified = re.compile(r"(?:" + "|".join(prefixes) + r")\s*::\s*(" + IDENTIFIER + r")\b")
    for m in qualified.finditer(code):
        name = m.group(1)
        if name in FILESYSTEM:
            add(m.start(), f"std::filesystem::{name} touches the filesystem")
        elif name in FILESYSTEM_WITH_ARGUMENT:
            call = CALL.match(code, m.end())
            if call and argument_count(code, call.end() - 1) > 0:
                add(m.start(), f"std::filesystem::{name} with an argument changes the working folder")
    directive = re.compile(r"\busing\s+namespace\s+(" + "|".join(prefixes) + r")\s*;")
    for m in directive.finditer(code):
        add(m.start(), "using namespace std::filesystem brings its file functions in unqualified")
    for m in STREAM.finditer(code):
        add(m.start(), f"{m.group()} opens a file by its path")
    c_call = re.compile(r"(?<![\w:])(?:::\s*|std\s*::\s*)?(" + "|".join(sorted(C_CALLS, key=len, reverse=True)) +
                        r")\b")
    for m in c_call.finditer(code):
        name = m.group(1)
        qualifier = code[m.start():m.start(1)]
        open_at = code.find("(", m.end(1))
        if not CALL.match(code, m.end(1)):
            continue
        if qualifier.strip() == "" and (name in own or not unqualified_call(code, m.start(1), m.end(1))):
            continue
        # The algorithm std::remove(first, last, value) is no file call.
        if name == "remove" and argument_count(code, open_at) > 1:
            continue
        add(m.start(), f"{name}() opens or changes a file by its path")
    bare = re.compile(r"(?<![\w:])(" + "|".join(sorted(FILESYSTEM, key=len, reverse=True)) + r")\b")
    for m in bare.finditer(code):
        name = m.group(1)
        if name in C_CALLS or name in own or not unqualified_call(code, m.start(1), m.end(1)):
            continue
        add(m.start(), f"{name}() may be std::filesystem::{name} (found through its path argument)")
    return [text for _, text in sorted(found)]


def check(root, allowed):
    """Every refused call under root (src/), and every entry of `allowed` that has none."""
    files = sources(root)
    texts = {}
    for rel in files:
        with open(os.path.join(root, rel), encoding="utf-8") as f:
            texts[rel] = f.read()
    header_aliases = set()
    for rel in files:
        if rel.endswith(".h"):
            header_aliases |= aliases(blank_literals(texts[rel]), set())
    report, used = [], set()
    for rel in files:
        # A .cpp file's own header declares the members it defines and calls.
        own_header = texts.get(rel[:-4] + ".h", "") if rel.endswith(".cpp") else ""
        found = findings(rel, texts[rel], header_aliases, own_header)
        if not found:
            continue
        if "src/" + rel in allowed:
            used.add("src/" + rel)
            continue
        report.extend(found)
    report.extend(f"{path}: listed in ALLOWED but makes no path-based file call; take it off the list"
                  for path in sorted(set(allowed) - used))
    return report


def self_test():
    files = {
        "core/qualified.cpp": "bool a(const P& p) { return std::filesystem::exists(p); }\n"
                              "bool b(const P& p) { return ::std::filesystem::is_directory(p); }\n"
                              "void c(const P& p) { for (auto& e : std::filesystem::directory_iterator(p)) {} }\n",
        "core/alias.cpp": "namespace stdfs = std::filesystem;\nnamespace again = stdfs;\n"
                          "auto a(const P& p) { return stdfs::file_size(p); }\n"
                          "auto b(const P& p) { return again::canonical(p); }\n",
        "core/alias.h": "#pragma once\nnamespace hfs = std::filesystem;\n",
        "core/uses_header_alias.cpp": '#include "core/alias.h"\nvoid a(const P& p) { hfs::remove(p); }\n',
        "core/using_declaration.cpp": "using std::filesystem::symlink_status;\n",
        "core/using_directive.cpp": "using namespace std::filesystem;\n",
        "core/using_std.cpp": "using namespace std;\nbool a(const P& p) { return filesystem::exists(p); }\n",
        "core/lookup.cpp": "bool a(const std::filesystem::path& p) { return is_regular_file(p); }\n"
                           "void b(const std::filesystem::path& p) { if (!exists(p)) create_directories(p); }\n",
        "core/streams.cpp": "void a(const P& p) { std::ifstream in(p); }\nvoid b(const P& p) { std::ofstream o(p); }\n"
                            "void c(const P& p) { std::fstream f(p); std::basic_ifstream<char> g(p); }\n",
        "core/c_calls.cpp": "void a(const char* p) { FILE* f = std::fopen(p, \"rb\"); }\n"
                            "void b(const char* p) { int fd = ::open(p, 0); }\n"
                            "void c(const char* p) { remove(p); }\nvoid d(const char* p) { (void)stat(p, &s); }\n",
        "core/working_folder.cpp": "void a(const P& p) { std::filesystem::current_path(p); }\n",
        "capture/allowed.cpp": "bool a(const P& p) { return std::filesystem::exists(p); }\n",
        # What stays free: path arithmetic, members, declarations, other namespaces, comments,
        # strings, std::remove over a range, and the platform layer itself.
        "core/clean.cpp": "#include <fstream>\n// std::filesystem::exists(p) in a comment; std::ifstream too\n"
                          "const char* t = \"std::filesystem::remove(p); fopen(p)\";\n"
                          "const char* r = R\"x(exists(p) \" open(p))x\";\n"
                          "namespace fs = ovl::fs;\n"
                          "P a(const P& p) { return std::filesystem::absolute(p).lexically_normal(); }\n"
                          "P b() { return std::filesystem::current_path() / \"x\"; }\n"
                          "int c(File& f, const P& p) { return f.open(p) + h->status(p) + platform::fileStatus(p); }\n"
                          "int status(int); FileStatus exists(const P& p); void remove(Thing* t);\n"
                          "void d(V& v) { v.erase(std::remove(v.begin(), v.end(), 0), v.end()); }\n"
                          "auto e(const P& p) { return fs::status(p) + image::space(p); }\n",
        "platform/raw.cpp": "void a(const char* p) { ::open(p, 0); std::filesystem::remove(p); }\n",
    }
    allowed = {"src/capture/allowed.cpp": "a reason", "src/capture/gone.cpp": "a file that no longer calls"}
    expected = [
        "src/core/alias.cpp:3: std::filesystem::file_size touches the filesystem",
        "src/core/alias.cpp:4: std::filesystem::canonical touches the filesystem",
        "src/core/c_calls.cpp:1: fopen() opens or changes a file by its path",
        "src/core/c_calls.cpp:2: open() opens or changes a file by its path",
        "src/core/c_calls.cpp:3: remove() opens or changes a file by its path",
        "src/core/c_calls.cpp:4: stat() opens or changes a file by its path",
        "src/core/lookup.cpp:1: is_regular_file() may be std::filesystem::is_regular_file (found through its path "
        "argument)",
        "src/core/lookup.cpp:2: exists() may be std::filesystem::exists (found through its path argument)",
        "src/core/lookup.cpp:2: create_directories() may be std::filesystem::create_directories (found through its "
        "path argument)",
        "src/core/qualified.cpp:1: std::filesystem::exists touches the filesystem",
        "src/core/qualified.cpp:2: std::filesystem::is_directory touches the filesystem",
        "src/core/qualified.cpp:3: std::filesystem::directory_iterator touches the filesystem",
        "src/core/streams.cpp:1: ifstream opens a file by its path",
        "src/core/streams.cpp:2: ofstream opens a file by its path",
        "src/core/streams.cpp:3: fstream opens a file by its path",
        "src/core/streams.cpp:3: basic_ifstream opens a file by its path",
        "src/core/uses_header_alias.cpp:2: std::filesystem::remove touches the filesystem",
        "src/core/using_declaration.cpp:1: std::filesystem::symlink_status touches the filesystem",
        "src/core/using_directive.cpp:1: using namespace std::filesystem brings its file functions in unqualified",
        "src/core/using_std.cpp:2: std::filesystem::exists touches the filesystem",
        "src/core/working_folder.cpp:1: std::filesystem::current_path with an argument changes the working folder",
        "src/capture/gone.cpp: listed in ALLOWED but makes no path-based file call; take it off the list",
    ]
    with tempfile.TemporaryDirectory() as root:
        write_tree(root, files)
        found = check(root, allowed)
        for rel in files:
            if rel not in ("core/clean.cpp", "platform/raw.cpp", "capture/allowed.cpp"):
                os.remove(os.path.join(root, rel))
        clean = check(root, {"src/capture/allowed.cpp": "a reason"})
    if sorted(found) != sorted(expected) or clean:
        print("check_path_calls.py self-test failed; found:", *found, "expected:", *expected,
              "and on the mended tree:", *clean, sep="\n")
        return 1
    return 0


def main():
    if sys.argv[1:] == ["--self-test"]:
        return self_test()
    root = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "src"))
    bad = check(root, ALLOWED)
    for line in bad:
        print(line)
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
