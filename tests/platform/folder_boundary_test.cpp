#include "platform/folder_boundary.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "base/tool_error.h"
#include "platform/durable_file.h"
#include "platform/errors.h"
#include "platform/file_ownership.h"
#include "platform/file_read.h"
#include "platform/new_folder.h"
#include "platform/refused_file.h"
#include "test_support/file_contents.h"
#include "test_support/temp_dir.h"

namespace ovl::platform {
namespace {

namespace fs = std::filesystem;

// What a call came to: the code it returned, or the refusal it threw (and the refusal's text).
struct Outcome {
    int error = 0;
    std::optional<Refusal> refused;
    std::string text;
    bool operator==(const Outcome& other) const { return error == other.error && refused == other.refused; }
};
void PrintTo(const Outcome& outcome, std::ostream* out) {
    if (outcome.refused) {
        *out << "refused (" << static_cast<int>(*outcome.refused) << "): " << outcome.text;
    } else {
        *out << "returned " << outcome.error;
    }
}
Outcome returned(int error) { return {error, std::nullopt, {}}; }
Outcome refusedAs(Refusal refusal) { return {0, refusal, {}}; }
Outcome outcomeOf(const std::function<int()>& call) {
    try {
        return returned(call());
    } catch (const RefusedFileError& refused) {
        return {0, refused.refusal(), refused.what()};
    }
}

// An archive folder whose owner planted links to a folder and a file outside it, next to an
// ordinary subfolder; `outside` holds what the links reach.
struct PlantedArchive {
    test::TempDir dir;
    fs::path archive = dir.path() / "archive";
    fs::path outside = dir.path() / "outside";
    PlantedArchive() {
        fs::create_directories(archive / "recovery");
        fs::create_directories(outside / "recovery");
        std::ofstream(outside / "secret.conf") << "root only\n";
        std::ofstream(outside / "recovery" / "chunk.par2") << "another archive's set\n";
        std::ofstream(archive / "manifest.toml") << "kept\n";
        std::ofstream(archive / "recovery" / "chunk.par2") << "own set\n";
        fs::create_symlink(outside, archive / "v");
        fs::create_symlink(outside / "secret.conf", archive / "secret.conf");
    }
};

// Every operation on a path through a planted link is refused with the link refusal and
// leaves what the link reaches as it was; the same operations on real members work.
TEST(FolderBoundary, RefusesEveryOperationThroughALinkAndTouchesNothing) {
    PlantedArchive planted;
    const FolderBoundary boundary(planted.archive);
    ASSERT_EQ(boundary.error(), 0);
    const fs::path a = planted.archive;
    struct Case {
        const char* what;
        fs::path path;
        std::function<int(const fs::path&)> run;
    } cases[] = {
        {"read through a folder link", a / "v" / "secret.conf",
         [](const fs::path& p) {
             FileHandle f;
             return openForReading(p, f);
         }},
        {"read a file link", a / "secret.conf",
         [](const fs::path& p) {
             FileHandle f;
             return openForReading(p, f);
         }},
        {"write through a folder link", a / "v" / "secret.conf",
         [](const fs::path& p) {
             FileHandle f;
             return openFileForWriting(p, O_WRONLY | O_TRUNC, f);
         }},
        {"write a file link", a / "secret.conf",
         [](const fs::path& p) {
             FileHandle f;
             return openFileForWriting(p, O_WRONLY | O_TRUNC, f);
         }},
        {"create through a folder link", a / "v" / "new.conf",
         [](const fs::path& p) {
             FileHandle f;
             return createExclusive(p, f);
         }},
        {"append through a folder link", a / "v" / "secret.conf",
         [](const fs::path& p) {
             FileHandle f;
             bool c = false;
             return openForAppend(p, f, c);
         }},
        {"remove through a folder link", a / "v" / "secret.conf", [](const fs::path& p) { return removeFile(p); }},
        {"rename through a folder link", a / "v" / "secret.conf",
         [&](const fs::path& p) { return renameFile(a / "manifest.toml", p); }},
        {"rename out through a folder link", a / "v" / "secret.conf",
         [&](const fs::path& p) { return renameFile(p, a / "taken.conf"); }},
        {"make a folder through a link", a / "v" / "made",
         [](const fs::path& p) {
             bool e = false;
             return makeFolder(p, e);
         }},
        {"remove a folder through a link", a / "v" / "recovery", [](const fs::path& p) { return removeFolder(p); }},
        {"remove a folder link as a folder", a / "v", [](const fs::path& p) { return removeFolder(p); }},
        {"list a folder link", a / "v",
         [](const fs::path& p) {
             std::vector<std::string> n;
             return listFolder(p, n);
         }},
        {"list through a folder link", a / "v" / "recovery",
         [](const fs::path& p) {
             std::vector<std::string> n;
             return listFolder(p, n);
         }},
        {"status through a folder link", a / "v" / "secret.conf",
         [](const fs::path& p) {
             FileStatus s;
             return fileStatus(p, s);
         }},
        {"status of a file link, links refused", a / "secret.conf",
         [](const fs::path& p) {
             FileStatus s;
             return fileStatusRefusingLinks(p, s);
         }},
        {"status of a file link, links followed outside", a / "secret.conf",
         [](const fs::path& p) {
             FileStatus s;
             return fileStatusFollowingLinks(p, s);
         }},
        {"ownership through a folder link", a / "v" / "secret.conf",
         [](const fs::path& p) {
             FileOwnership o;
             return regularFileOwnership(p, o);
         }},
        {"open a folder link", a / "v",
         [](const fs::path& p) {
             FileHandle f;
             return openFolder(p, f);
         }},
        {"flush a folder link", a / "v", [](const fs::path& p) { return syncFolder(p); }},
        {"read below a folder link", a / "v",
         [](const fs::path& p) {
             FileHandle f;
             return openBelowFolder(p, "secret.conf", f);
         }},
        {"read a link below the folder", a,
         [](const fs::path& p) {
             FileHandle f;
             return openBelowFolder(p, "v/secret.conf", f);
         }},
    };
    for (const Case& c : cases) {
        try {
            const int error = c.run(c.path);
            ADD_FAILURE() << c.what << ": returned " << error << " instead of refusing";
        } catch (const RefusedFileError& refused) {
            EXPECT_EQ(refused.refusal(), Refusal::throughLink) << c.what;
            EXPECT_EQ(std::string(refused.what()).rfind("archive member path passes through a symbolic link: ", 0), 0u)
                << c.what << ": " << refused.what();
        }
    }
    EXPECT_EQ(test::readFileText(planted.outside / "secret.conf"), "root only\n");
    EXPECT_EQ(test::readFileText(planted.outside / "recovery" / "chunk.par2"), "another archive's set\n");
    EXPECT_FALSE(fs::exists(planted.outside / "new.conf"));
    EXPECT_FALSE(fs::exists(planted.outside / "made"));
    EXPECT_TRUE(fs::is_directory(planted.outside / "recovery"));
    EXPECT_EQ(test::readFileText(a / "manifest.toml"), "kept\n");
}

// The refusal is thrown, never returned, as the ToolError whose text names the whole path: no
// caller can take it for a missing file or word it as its own failure.
TEST(FolderBoundary, TheRefusalIsAToolErrorThatNamesThePath) {
    PlantedArchive planted;
    const FolderBoundary boundary(planted.archive);
    const fs::path through = planted.archive / "v" / "secret.conf";
    FileHandle file;
    try {
        openForReading(through, file);
        FAIL() << "no throw";
    } catch (const ToolError& thrown) {
        EXPECT_STREQ(thrown.what(),
                     ("archive member path passes through a symbolic link: " + through.string()).c_str());
    }
    EXPECT_FALSE(file.isOpen());
}

// A clean-up removal (destructors call it) throws nothing, not even the link refusal, which from
// a destructor would end the program: through a link it leaves what the link reaches, and a real
// member it removes.
TEST(FolderBoundary, ACleanUpRemovalThrowsNothingAndFollowsNoLink) {
    PlantedArchive planted;
    const FolderBoundary boundary(planted.archive);
    static_assert(noexcept(removeFileIfPossible(fs::path())));
    removeFileIfPossible(planted.archive / "v" / "secret.conf");
    removeFileIfPossible(planted.archive / "v" / "recovery" / "chunk.par2");
    EXPECT_TRUE(fs::exists(planted.outside / "secret.conf"));
    EXPECT_TRUE(fs::exists(planted.outside / "recovery" / "chunk.par2"));
    removeFileIfPossible(planted.archive / "recovery" / "chunk.par2");
    EXPECT_FALSE(fs::exists(planted.archive / "recovery" / "chunk.par2"));
}

// The three status queries refuse a link on the way inside a boundary and differ only in a link
// standing at the path itself: reported, refused inside a boundary, or (outside one) followed.
TEST(FolderBoundary, TheStatusQueriesDifferOnlyInALinkAtThePath) {
    PlantedArchive planted;
    const fs::path a = planted.archive;
    using Query = int (*)(const fs::path&, FileStatus&);
    const Query queries[] = {fileStatus, fileStatusRefusingLinks, fileStatusFollowingLinks};
    // What a query found: the kind, "refused", or the error.
    const auto found = [](Query query, const fs::path& path) -> std::string {
        FileStatus status;
        try {
            if (const int error = query(path, status); error != 0) return "error " + std::to_string(error);
        } catch (const RefusedFileError&) {
            return "refused";
        }
        switch (status.kind) {
            case FileStatus::Kind::missing:
                return "missing";
            case FileStatus::Kind::regular:
                return "regular " + std::to_string(status.size);
            case FileStatus::Kind::folder:
                return "folder";
            case FileStatus::Kind::link:
                return "link";
            case FileStatus::Kind::other:
                break;
        }
        return "other";
    };
    struct Case {
        fs::path path;
        std::vector<std::string> inside;   // fileStatus, refusing links, following links
        std::vector<std::string> outside;  // the same once the boundary is gone
    } cases[] = {
        {a / "manifest.toml", {"regular 5", "regular 5", "regular 5"}, {"regular 5", "regular 5", "regular 5"}},
        {a / "recovery", {"folder", "folder", "folder"}, {"folder", "folder", "folder"}},
        {a / "missing", {"missing", "missing", "missing"}, {"missing", "missing", "missing"}},
        {a / "missing" / "deeper", {"missing", "missing", "missing"}, {"missing", "missing", "missing"}},
        {a / "secret.conf", {"link", "refused", "refused"}, {"link", "link", "regular 10"}},
        {a / "v", {"link", "refused", "refused"}, {"link", "link", "folder"}},
        {a / "v" / "secret.conf", {"refused", "refused", "refused"}, {"regular 10", "regular 10", "regular 10"}},
    };
    for (const bool inside : {true, false}) {
        std::optional<FolderBoundary> boundary;
        if (inside) boundary.emplace(a);
        for (const Case& c : cases) {
            SCOPED_TRACE(c.path.string() + (inside ? ", inside" : ", outside"));
            std::vector<std::string> results;
            for (const Query query : queries) results.push_back(found(query, c.path));
            EXPECT_EQ(results, inside ? c.inside : c.outside);
        }
    }
    // The boundary's folder itself, however the user reached it, is that folder.
    const fs::path typed = planted.dir.path() / "typed";
    fs::create_symlink(a, typed);
    const FolderBoundary boundary(typed);
    EXPECT_EQ(found(fileStatusFollowingLinks, typed), "folder");
    EXPECT_EQ(found(fileStatusRefusingLinks, typed), "folder");
}

TEST(FolderBoundary, RealMembersWorkAndTheFolderMayBeReachedThroughALink) {
    PlantedArchive planted;
    const fs::path typed = planted.dir.path() / "typed";
    fs::create_symlink(planted.archive, typed);  // the link in the path the user typed
    const FolderBoundary boundary(typed);
    ASSERT_EQ(boundary.error(), 0);
    FileHandle file;
    ASSERT_EQ(createExclusive(typed / "recovery" / "chunk.vol0+1.par2", file), 0);
    ASSERT_EQ(::write(file.get(), "new\n", 4), 4);
    file.close();
    EXPECT_EQ(renameFile(typed / "recovery" / "chunk.vol0+1.par2", typed / "recovery" / "chunk.vol1+1.par2"), 0);
    FileStatus status;
    ASSERT_EQ(fileStatus(typed / "recovery" / "chunk.vol1+1.par2", status), 0);
    EXPECT_EQ(status.kind, FileStatus::Kind::regular);
    EXPECT_EQ(status.size, 4u);
    ASSERT_EQ(fileStatus(typed / "v", status), 0);
    EXPECT_EQ(status.kind, FileStatus::Kind::link);
    ASSERT_EQ(fileStatus(typed / "missing", status), 0);
    EXPECT_EQ(status.kind, FileStatus::Kind::missing);
    std::vector<std::string> names;
    ASSERT_EQ(listFolder(typed / "recovery", names), 0);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"chunk.par2", "chunk.vol1+1.par2"}));
    ASSERT_EQ(openForReading(typed / "." / "recovery" / ".." / "manifest.toml", file), 0);
    // Named by its real path, the folder is the same boundary.
    EXPECT_THROW(openForReading(fs::canonical(typed) / "v" / "secret.conf", file), RefusedFileError);
    bool existed = true;
    EXPECT_EQ(makeFolder(typed / "specs", existed), 0);
    EXPECT_FALSE(existed);
    EXPECT_EQ(removeFile(typed / "recovery" / "chunk.vol1+1.par2"), 0);
    EXPECT_TRUE(fs::is_directory(planted.archive / "specs"));
    EXPECT_EQ(removeFolder(typed / "recovery"), ENOTEMPTY);
    EXPECT_EQ(removeFolder(typed / "specs"), 0);
    EXPECT_EQ(removeFolder(typed / "specs"), ENOENT);
    // The link itself may be removed: that reaches nothing outside.
    EXPECT_EQ(removeFile(typed / "secret.conf"), 0);
    EXPECT_EQ(test::readFileText(planted.outside / "secret.conf"), "root only\n");
}

// Outside every boundary, and once the boundary is gone, the functions behave as before.
TEST(FolderBoundary, PathsOutsideABoundaryAreNotChanged) {
    PlantedArchive planted;
    FileHandle file;
    {
        const FolderBoundary boundary(planted.archive);
        EXPECT_TRUE(isInsideBoundary(planted.archive / "recovery"));
        EXPECT_TRUE(isInsideBoundary(planted.archive));
        EXPECT_FALSE(isInsideBoundary(planted.dir.path() / "archive-2"));
        EXPECT_EQ(openForReading(planted.outside / "secret.conf", file), 0);
    }
    EXPECT_FALSE(isInsideBoundary(planted.archive / "recovery"));
    EXPECT_EQ(openForReading(planted.archive / "v" / "secret.conf", file), 0);
}

// "link/.." is the folder above the link's target, as the kernel resolves it: a boundary named so
// holds that folder, never the one of the same name beside the link.
TEST(FolderBoundary, ALinkBeforeDotDotIsTheKernelsToResolve) {
    const test::TempDir dir;
    for (const char* folder : {"else/deep", "else/a", "here/a"}) fs::create_directories(dir.path() / folder);
    fs::create_symlink(dir.path() / "else" / "deep", dir.path() / "here" / "link");
    const fs::path held = dir.path() / "here" / "link" / ".." / "a";
    const FolderBoundary boundary(held);
    struct stat above {};
    struct stat beside {};
    ASSERT_EQ(::stat((dir.path() / "else" / "a").c_str(), &above), 0);
    ASSERT_EQ(::stat((dir.path() / "here" / "a").c_str(), &beside), 0);
    const struct {
        fs::path path;
        bool inside;
        ino_t node;
    } cases[] = {
        {held, true, above.st_ino},
        {dir.path() / "else" / "a", true, above.st_ino},
        {dir.path() / "here" / "a", false, beside.st_ino},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(isInsideBoundary(c.path), c.inside) << c.path;
        FileStatus status;
        ASSERT_EQ(fileStatus(c.path, status), 0) << c.path;
        EXPECT_EQ(status.node, static_cast<std::uint64_t>(c.node)) << c.path;
    }
}

// Opens a pipe for writing (which unblocks any open for reading) when the test is still not done
// after `limit`: an open that would wait for a writer then fails the test instead of hanging it.
class PipeWatchdog {
public:
    PipeWatchdog(std::vector<fs::path> pipes, std::chrono::milliseconds limit)
        : pipes_(std::move(pipes)), thread_([this, limit] {
              std::unique_lock<std::mutex> hold(mutex_);
              if (done_.wait_for(hold, limit, [this] { return stopped_; })) return;
              fired_ = true;
              for (const fs::path& pipe : pipes_) writers_.push_back(::open(pipe.c_str(), O_RDWR | O_NONBLOCK));
          }) {}
    ~PipeWatchdog() {
        stop();
        for (const int fd : writers_) {
            if (fd >= 0) ::close(fd);
        }
    }
    // True when an open had to be released.
    bool stop() {
        {
            const std::lock_guard<std::mutex> hold(mutex_);
            stopped_ = true;
        }
        done_.notify_all();
        if (thread_.joinable()) thread_.join();
        return fired_;
    }

private:
    std::vector<fs::path> pipes_;
    std::mutex mutex_;
    std::condition_variable done_;
    bool stopped_ = false;
    bool fired_ = false;
    std::vector<int> writers_;
    std::thread thread_;
};

// A socket bound under `path`; false where the system does not allow it.
bool bindSocket(const fs::path& path, int& fd) {
    fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (fd < 0 || path.native().size() >= sizeof address.sun_path) return false;
    std::memcpy(address.sun_path, path.c_str(), path.native().size() + 1);
    return ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
}

// Whatever the folder's owner leaves under a member's name, a reading open never waits on it and
// opens nothing but a regular file: a pipe or a socket inside a boundary is refused by name.
// Outside one (a file a user names) a pipe is no file to read either.
TEST(FolderBoundary, MembersAreOpenedWithoutBlockingAndOnlyAsRegularFiles) {
    test::TempDir dir;
    const fs::path a = dir.path() / "archive";
    fs::create_directories(a / "folder");
    std::ofstream(a / "manifest.toml") << "kept\n";
    fs::create_hard_link(a / "manifest.toml", dir.path() / "second-name.toml");
    ASSERT_EQ(::mkfifo((a / "MANIFEST.sha256").c_str(), 0644), 0);
    int socketFd = -1;
    const bool haveSocket = bindSocket(a / "files.sha256", socketFd);
    const FileHandle socketHolder(socketFd);
    PipeWatchdog watchdog({a / "MANIFEST.sha256"}, std::chrono::seconds(3));

    using Open = std::function<int(const fs::path& folder, const fs::path& name, FileHandle&)>;
    const Open byPath = [](const fs::path& f, const fs::path& n, FileHandle& h) { return openForReading(f / n, h); };
    const Open below = [](const fs::path& f, const fs::path& n, FileHandle& h) { return openBelowFolder(f, n, h); };
    const Open forSync = [](const fs::path& f, const fs::path& n, FileHandle& h) {
        return openExistingForSync(f / n, h);
    };
    const Outcome notMember = refusedAs(Refusal::notRegularMember);
    struct Case {
        const char* what;
        const char* name;
        Open open;
        Outcome inside;   // within the folder's boundary
        Outcome outside;  // once it is gone
    } cases[] = {
        {"pipe by path", "MANIFEST.sha256", byPath, notMember, returned(notRegularFile)},
        {"pipe below the folder", "MANIFEST.sha256", below, returned(notRegularFile), returned(notRegularFile)},
        {"pipe to flush", "MANIFEST.sha256", forSync, returned(0), returned(0)},
        {"socket by path", "files.sha256", byPath, notMember, returned(ENXIO)},
        {"socket below the folder", "files.sha256", below, returned(notRegularFile), returned(notRegularFile)},
        {"folder by path, which opens but does not read", "folder", byPath, returned(0), returned(0)},
        {"file with a second name of the same owner", "manifest.toml", byPath, returned(0), returned(0)},
        {"the same below the folder", "manifest.toml", below, returned(0), returned(0)},
    };
    for (const bool inside : {true, false}) {
        std::optional<FolderBoundary> boundary;
        if (inside) boundary.emplace(a);
        for (const Case& c : cases) {
            if (!haveSocket && std::string(c.name) == "files.sha256") continue;
            SCOPED_TRACE(std::string(c.what) + (inside ? ", inside" : ", outside"));
            const auto started = std::chrono::steady_clock::now();
            FileHandle file;
            const Outcome outcome = outcomeOf([&] { return c.open(a, c.name, file); });
            EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
            EXPECT_EQ(outcome, inside ? c.inside : c.outside);
            EXPECT_EQ(file.isOpen(), outcome == returned(0));
            if (outcome.refused) {
                EXPECT_EQ(outcome.text, "archive member is not a regular file: " + (a / c.name).string());
            }
        }
    }
    EXPECT_FALSE(watchdog.stop()) << "an open waited for a writer of the pipe";
    // A device a user names outside every archive folder opens as it always did.
    FileHandle device;
    EXPECT_EQ(openForReading("/dev/null", device), 0);
}

// With fs.protected_hardlinks off, the owner of an archive folder can give a file only root may
// read a second name inside the folder. Root opens no such member for reading; the owner's own
// files with two names, and files of others with one, it reads. A folder of another owner's,
// whose links are its own, is refused as the folder it is.
TEST(FolderBoundary, RootTakesNoMemberWithASecondNameFromAnotherOwner) {
    if (::geteuid() != 0) GTEST_SKIP() << "skipped: only root's opens keep this rule; it needs root";
    constexpr unsigned kOwner = 65534;
    test::TempDir dir;
    const fs::path a = dir.path() / "archive";
    fs::create_directories(a);
    ASSERT_EQ(::chown(a.c_str(), kOwner, kOwner), 0);
    const fs::path secret = dir.path() / "shadow";
    std::ofstream(secret) << "root:secret\n";
    ::chmod(secret.c_str(), 0600);
    fs::create_hard_link(secret, a / "MANIFEST.sha256");
    std::ofstream(a / "manifest.toml") << "owner's\n";
    ASSERT_EQ(::chown((a / "manifest.toml").c_str(), kOwner, kOwner), 0);
    fs::create_hard_link(a / "manifest.toml", a / "manifest.copy");
    std::ofstream(a / "README.txt") << "root's, one name\n";
    fs::create_directory(a / "image.index");

    const FolderBoundary boundary(a);
    struct Case {
        const char* name;
        Outcome outcome;
        const char* refusal;  // the text before the path
        Outcome below;        // of an open below the folder, which takes no folder for a file
    } cases[] = {
        {"MANIFEST.sha256", refusedAs(Refusal::foreignLinkedMember),
         "archive member has more than one link and is not owned by the archive folder's owner: ",
         refusedAs(Refusal::foreignLinkedMember)},
        {"image.index", refusedAs(Refusal::foreignLinkedMember),
         "archive member is a folder and is not owned by the archive folder's owner: ", returned(notRegularFile)},
        {"manifest.toml", returned(0), "", returned(0)},
        {"README.txt", returned(0), "", returned(0)}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FileHandle file;
        const Outcome byPath = outcomeOf([&] { return openForReading(a / c.name, file); });
        EXPECT_EQ(byPath, c.outcome);
        if (byPath.refused) {
            EXPECT_EQ(byPath.text, c.refusal + (a / c.name).string());
        }
        FileHandle below;
        EXPECT_EQ(outcomeOf([&] { return openBelowFolder(a, c.name, below); }), c.below);
        EXPECT_EQ(below.isOpen(), c.below == returned(0));
    }
}

TEST(FolderBoundary, AFolderThatCannotBeOpenedSetsNoBoundary) {
    test::TempDir dir;
    const FolderBoundary boundary(dir.path() / "missing");
    EXPECT_EQ(boundary.error(), ENOENT);
    EXPECT_FALSE(isInsideBoundary(dir.path() / "missing" / "x"));
}

// A boundary made from the descriptor of a folder just made holds everything made inside it to
// that folder, even once its name has been swapped for a link to another folder.
TEST(FolderBoundary, OneMadeFromADescriptorKeepsToThatFolderAfterItsNameIsSwapped) {
    test::TempDir dir;
    const fs::path victim = dir.path() / "root-only";
    fs::create_directory(victim);
    const fs::path out = dir.path() / "out";
    FileHandle parent;
    ASSERT_EQ(openFolder(dir.path(), parent), 0);
    FileHandle made;
    ASSERT_EQ(makeNewFolderIn(parent.get(), "out", made), 0);
    const FolderBoundary boundary(out, std::move(made));
    ASSERT_EQ(boundary.error(), 0);
    // The owner of the outer folder moves the new folder aside and puts a link in its place.
    fs::rename(out, dir.path() / "aside");
    fs::create_symlink(victim, out);

    bool existed = true;
    EXPECT_EQ(makeFolder(out / "data", existed), 0);
    EXPECT_FALSE(existed);
    FileHandle file;
    ASSERT_EQ(createExclusive(out / "data" / "bagit.txt", file), 0);
    ASSERT_EQ(writeAll(file.get(), "x", 1, 1), 0);
    file.close();
    EXPECT_TRUE(fs::is_regular_file(dir.path() / "aside" / "data" / "bagit.txt"));
    EXPECT_TRUE(fs::is_empty(victim));
}

}  // namespace
}  // namespace ovl::platform
