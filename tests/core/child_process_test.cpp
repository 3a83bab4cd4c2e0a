#include "core/child_process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>

#include "base/tool_error.h"
#include "core/control.h"
#include "core/text.h"
#include "test_support/error_text.h"
#include "test_support/temp_dir.h"

namespace ovl::core {
namespace {

namespace fs = std::filesystem;

const fs::path sh = "/bin/sh";

ProcessResult runShell(const std::string& script, ProcessOptions options = {}) {
    return runChildProcess(sh, {"-c", script}, options);
}

ProcessOptions capturing() {
    ProcessOptions o;
    o.captureOutput = true;
    return o;
}

// Every child the runner started has been reaped: none is left, not even a zombie.
bool noChildrenLeft() { return waitpid(-1, nullptr, WNOHANG) == -1 && errno == ECHILD; }

std::vector<std::string> splitLines(const std::string& text) {
    std::vector<std::string> lines;
    for (std::size_t start = 0; start < text.size();) {
        const std::size_t end = std::min(text.find('\n', start), text.size());
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

bool processGone(pid_t pid) { return kill(pid, 0) != 0 && errno == ESRCH; }

// Sets or clears environment variables for one scope.
class EnvScope {
public:
    void set(const char* name, const char* value) {
        const char* old = std::getenv(name);
        saved_.push_back({name, old ? std::optional<std::string>(old) : std::nullopt});
        if (value) {
            setenv(name, value, 1);
        } else {
            unsetenv(name);
        }
    }
    // The sudo caller a root parent drops to: the account nobody.
    void callerIsNobody() {
        set("SUDO_UID", "65534");
        set("SUDO_GID", "65534");
        set("PKEXEC_UID", nullptr);
    }
    ~EnvScope() {
        for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
            if (it->second) {
                setenv(it->first.c_str(), it->second->c_str(), 1);
            } else {
                unsetenv(it->first.c_str());
            }
        }
    }

private:
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST(RunChildProcess, ReturnsTheExitCodeOrNamesTheLaunchFault) {
    test::TempDir dir;
    const auto notExecutable = dir.path() / "plain.txt";
    std::ofstream(notExecutable) << "x";
    struct Case {
        std::string script;
        int code;
    } codes[] = {{"exit 0", 0}, {"exit 7", 7}, {"exit 255", 255}, {"kill -TERM $$", 128 + SIGTERM}};
    for (const auto& c : codes) EXPECT_EQ(runShell(c.script).exitCode, c.code) << c.script;

    EXPECT_EQ(test::errorOf([] { runChildProcess("/nonexistent/tool", {}, {}); }),
              "launch /nonexistent/tool (errno 2: No such file or directory)");
    EXPECT_EQ(test::errorOf([&] { runChildProcess(notExecutable, {}, {}); }),
              "launch " + notExecutable.string() + " (errno 13: Permission denied)");
    ProcessOptions elsewhere;
    elsewhere.workingDirectory = dir.path() / "missing";
    EXPECT_EQ(test::errorOf([&] { runShell("exit 0", elsewhere); }), "launch /bin/sh in the folder " +
                                                                         elsewhere.workingDirectory.string() +
                                                                         " (errno 2: No such file or directory)");
    EXPECT_TRUE(noChildrenLeft());
}

TEST(RunChildProcess, PassesArgumentsAndTheFolderAsTheyAre) {
    test::TempDir dir;
    auto options = capturing();
    const auto r = runChildProcess("/usr/bin/printf", {"%s|", "", "a b", "q\"uote", "back\\", "\t"}, options);
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.output, "|a b|q\"uote|back\\|\t|");

    options.workingDirectory = dir.path();
    EXPECT_EQ(runShell("pwd; readlink /proc/self/fd/0", options).output,
              fs::canonical(dir.path()).string() + "\n/dev/null\n");
}

// Makes a folder the working folder for one scope.
class WorkingFolderScope {
public:
    explicit WorkingFolderScope(const fs::path& folder) { fs::current_path(folder); }
    ~WorkingFolderScope() { fs::current_path(kept_); }
    WorkingFolderScope(const WorkingFolderScope&) = delete;
    WorkingFolderScope& operator=(const WorkingFolderScope&) = delete;

private:
    fs::path kept_ = fs::current_path();
};

// A child starts in the root folder, or in the one it is given, never in the caller's: from
// there it could open by relative name what its account cannot reach. A relative program, and a
// folder a child of the same account is given, are named from the caller's folder first.
TEST(RunChildProcess, StartsInTheRootFolderOrTheOneItIsGivenNeverInTheCallers) {
    // The caller's folder is open to all; the folder above it only to root.
    test::TempDir dir;
    fs::permissions(dir.path(), fs::perms::owner_all, fs::perm_options::replace);
    const fs::path caller = fs::canonical(dir.path()) / "caller";
    fs::create_directory(caller);
    fs::permissions(caller, fs::perms(0755), fs::perm_options::replace);
    std::ofstream(caller / "secret.txt") << "the caller's\n";
    fs::permissions(caller / "secret.txt", fs::perms(0644), fs::perm_options::replace);
    fs::create_directory(caller / "given");
    const std::string probe = "pwd -P; cat secret.txt 2>/dev/null || echo unreachable\n";
    std::ofstream(caller / "probe") << "#!/bin/sh\n" << probe;
    fs::permissions(caller / "probe", fs::perms(0755), fs::perm_options::replace);
    std::ofstream(caller / "given" / "manifest.toml") << "readable\n";
    const WorkingFolderScope inCaller(caller);
    EnvScope env;
    env.callerIsNobody();

    struct Case {
        const char* name;
        fs::path program;
        fs::path workingDirectory;
        bool dropElevation;
        std::string expected;
    };
    const Case cases[] = {
        {"by default", sh, {}, false, "/\nunreachable\n"},
        {"a relative program", "probe", {}, false, "/\nunreachable\n"},
        {"in the folder it is given", sh, caller / "given", false, (caller / "given").string() + "\nunreachable\n"},
        {"as the sudo user", sh, {}, true, "/\nunreachable\n"},
    };
    for (const Case& c : cases) {
        if (c.dropElevation && geteuid() != 0) continue;  // the drop applies only to a root parent
        auto options = capturing();
        options.workingDirectory = c.workingDirectory;
        options.dropElevation = c.dropElevation;
        const std::vector<std::string> arguments =
            c.program == sh ? std::vector<std::string>{"-c", probe} : std::vector<std::string>{};
        EXPECT_EQ(runChildProcess(c.program, arguments, options).output, c.expected) << c.name;
    }

    auto options = capturing();
    const ChildFolder named("given", options);
    EXPECT_EQ(named.path(), caller / "given");
    EXPECT_EQ(runChildProcess("/bin/cat", {(named.path() / "manifest.toml").string()}, options).output, "readable\n");
}

// The child gets the search path, the locale and the entries of `environment` (each over the
// parent's variable of that name), and nothing else of the parent's.
TEST(RunChildProcess, GivesOnlyThePathTheLocaleAndTheGivenEnvironment) {
    EnvScope env;
    env.set("OVL_TEST_SECRET", "parent");
    env.set("OVL_TEST_REPLACED", "parent");
    env.set("LANG", "C.UTF-8");
    env.set("LC_TIME", "C");
    env.set("XDG_RUNTIME_DIR", "/run/user/0");
    auto options = capturing();
    options.environment = {"OVL_TEST_REPLACED=child", "OVL_TEST_NEW=a=b"};
    std::vector<std::string> got = splitLines(runChildProcess("/usr/bin/env", {}, options).output);
    std::sort(got.begin(), got.end());
    const std::vector<std::string> expected = {"LANG=C.UTF-8", "LC_TIME=C", "OVL_TEST_NEW=a=b",
                                               "OVL_TEST_REPLACED=child", std::string("PATH=") + std::getenv("PATH")};
    EXPECT_EQ(got, expected);
}

// A sanitizer build hands the sanitizers' settings on to the program's own workers, so that a
// fault one meets fails it as the settings say; no other child gets them, and neither does any
// child of a normal build.
TEST(RunChildProcess, HandsTheSanitizersSettingsOnlyToOwnWorkersOfASanitizerBuild) {
    EnvScope env;
    env.set("ASAN_OPTIONS", "detect_leaks=1");
    env.set("UBSAN_OPTIONS", "halt_on_error=1:print_stacktrace=1");
    env.set("LSAN_OPTIONS", nullptr);
    env.set("TSAN_OPTIONS", "report_bugs=1");
    const std::vector<std::string> given = {"OVL_TEST_GIVEN=1"};
    const std::vector<std::string> withSettings = {"OVL_TEST_GIVEN=1", "ASAN_OPTIONS=detect_leaks=1",
                                                   "UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1"};
    struct Case {
        bool ownProgram, sanitized;
        const std::vector<std::string>& expected;
    };
    const Case cases[] = {
        {true, true, withSettings},
        {true, false, given},
        {false, true, given},
        {false, false, given},
    };
    for (const Case& c : cases) {
        ProcessOptions options;
        options.ownProgram = c.ownProgram;
        options.environment = given;
        EXPECT_EQ(childEnvironment(options, c.sanitized), c.expected) << c.ownProgram << c.sanitized;
    }

#ifdef OVL_SANITIZE
    constexpr bool sanitizedBuild = true;
#else
    constexpr bool sanitizedBuild = false;
#endif
    auto options = capturing();
    options.ownProgram = true;
    const std::string seen = "\n" + runChildProcess("/usr/bin/env", {}, options).output;
    EXPECT_EQ(seen.find("\nASAN_OPTIONS=detect_leaks=1\n") != std::string::npos, sanitizedBuild) << seen;
    options.ownProgram = false;
    EXPECT_EQ(runChildProcess("/usr/bin/env", {}, options).output.find("ASAN_OPTIONS"), std::string::npos);
}

// The child leaves the parent's session and terminal behind and reaches the parent only through
// its pipes: standard error has a pipe of its own unless it is merged.
TEST(RunChildProcess, RunsInASessionOfItsOwnWithItsOutputOnPipes) {
    const std::string script =
        "echo $$; cut -d' ' -f6,7 /proc/$$/stat; for fd in 0 1 2; do readlink /proc/$$/fd/$fd; done; "
        "ls /proc/$$/fd";
    for (const bool merged : {false, true}) {
        auto options = capturing();
        options.mergeStderr = merged;
        const std::vector<std::string> lines = splitLines(runShell(script, options).output);
        ASSERT_EQ(lines.size(), 8u) << merged;
        EXPECT_EQ(lines[1], lines[0] + " 0") << "session and terminal";
        EXPECT_EQ(lines[2], "/dev/null");
        EXPECT_EQ(lines[3].rfind("pipe:", 0), 0u) << lines[3];
        EXPECT_EQ(lines[4].rfind("pipe:", 0), 0u) << lines[4];
        EXPECT_EQ(lines[3] == lines[4], merged) << lines[3] << " " << lines[4];
        EXPECT_EQ(std::vector<std::string>(lines.begin() + 5, lines.end()), (std::vector<std::string>{"0", "1", "2"}));
    }
}

// A child stopped by whoever shares its account does not hold the program: once it has stayed
// stopped for the kill wait it is killed, whether or not its output is read and a cancel is
// watched for.
TEST(RunChildProcess, EndsAChildThatStaysStoppedLongerThanTheKillWait) {
    for (const bool capture : {false, true}) {
        for (const bool cancellable : {false, true}) {
            ProcessOptions options;
            options.captureOutput = capture;
            options.cancellable = cancellable;
            options.pollIntervalMs = 20;
            options.killWaitMs = 300;
            testing::internal::CaptureStderr();
            const auto started = std::chrono::steady_clock::now();
            const auto result = runShell("kill -STOP $$; echo went on", options);
            const auto took = std::chrono::steady_clock::now() - started;
            const std::string log = testing::internal::GetCapturedStderr();
            EXPECT_EQ(result.exitCode, 128 + SIGKILL) << capture << cancellable;
            EXPECT_EQ(result.output, "");
            EXPECT_GE(took, std::chrono::milliseconds(300));
            EXPECT_LT(took, std::chrono::seconds(3));
            EXPECT_NE(log.find("WARN  the child process /bin/sh stayed stopped for more than 300 ms: it was ended\n"),
                      std::string::npos)
                << log;
        }
    }
    // A child stopped for a moment and continued is waited for as before.
    auto options = capturing();
    options.killWaitMs = 2000;
    EXPECT_EQ(runShell("(sleep 0.3; kill -CONT $$) & kill -STOP $$; echo went on; wait", options).output, "went on\n");
    EXPECT_TRUE(noChildrenLeft());
}

// Ended, or ended and not yet reaped by whoever took it over.
bool endedOrUnreaped(pid_t pid) {
    if (processGone(pid)) return true;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    const std::size_t close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

// A program killed at any instant takes with it a child that is to end with it (a program that
// writes into a folder the next run settles); any other child runs on.
TEST(RunChildProcess, AChildThatEndsWithItsCallerDiesWhenTheCallerIsKilled) {
    for (const bool endsWithCaller : {true, false}) {
        test::TempDir dir;
        const fs::path pidFile = dir.path() / "pid";
        const pid_t caller = ::fork();
        ASSERT_GE(caller, 0);
        if (caller == 0) {
            ProcessOptions options;
            options.endsWithCaller = endsWithCaller;
            runShell("echo $$ > '" + pidFile.string() + ".tmp'; mv '" + pidFile.string() + ".tmp' '" +
                         pidFile.string() + "'; exec sleep 30",
                     options);
            _exit(0);
        }
        pid_t child = 0;
        for (int i = 0; i < 1000 && child <= 0; ++i) {
            std::ifstream in(pidFile);
            if (!(in >> child)) {
                child = 0;
                usleep(10 * 1000);
            }
        }
        ::kill(caller, SIGKILL);
        ::waitpid(caller, nullptr, 0);
        ASSERT_GT(child, 0) << endsWithCaller;
        bool ended = false;
        for (int i = 0; i < 300 && !ended; ++i) {
            ended = endedOrUnreaped(child);
            if (!ended) usleep(10 * 1000);
        }
        EXPECT_EQ(ended, endsWithCaller);
        if (!ended) ::kill(child, SIGKILL);
    }
}

TEST(RunChildProcess, CapturesStandardOutputAndOptionallyStandardError) {
    auto options = capturing();
    testing::internal::CaptureStderr();
    const auto separate = runShell("echo out; echo err >&2", options);
    const std::string parentErr = testing::internal::GetCapturedStderr();
    EXPECT_EQ(separate.output, "out\n");
    EXPECT_EQ(parentErr, "err\n");

    // A line of the child's reaches the parent's standard error whole, and with no control
    // character that could steer the parent's terminal.
    testing::internal::CaptureStderr();
    runShell("printf 'a\\033[2Jb\\tc\\n'; printf 'half' >&2; printf ' \\033]0;title\\007line\\n' >&2", options);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "half \\x1b]0;title\\x07line\n");

    options.mergeStderr = true;
    EXPECT_EQ(runShell("echo out; echo err >&2", options).output, "out\nerr\n");
}

// A child that ends with more in the pipe than the pipe holds: every byte is delivered, in
// pieces of at most 4096 bytes, and a total equal to the limit is accepted.
TEST(RunChildProcess, DeliversEverythingUpToTheLimit) {
    const std::size_t size = 300000;
    auto options = capturing();
    std::size_t delivered = 0;
    std::size_t largest = 0;
    options.outputLimit = size;
    options.onOutput = [&](const char* data, std::size_t n) {
        for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(data[i], 'z');
        delivered += n;
        largest = std::max(largest, n);
    };
    const std::string script = "head -c " + std::to_string(size) + " /dev/zero | tr '\\0' z";
    EXPECT_EQ(runShell(script, options).exitCode, 0);
    EXPECT_EQ(delivered, size);
    EXPECT_LE(largest, 4096u);

    options.onOutput = nullptr;
    EXPECT_EQ(runShell(script, options).output, std::string(size, 'z'));

    options.outputLimit = size - 1;
    EXPECT_EQ(test::errorOf([&] { runShell(script, options); }), "child output exceeds its limit");
    options.outputLimit = 0;
    EXPECT_EQ(runShell("exit 0", options).exitCode, 0);
    // A child that goes on writing forever is stopped at the limit.
    options.outputLimit = 100000;
    EXPECT_EQ(test::errorOf([&] { runShell("exec cat /dev/zero", options); }), "child output exceeds its limit");
    EXPECT_TRUE(noChildrenLeft());
}

TEST(RunChildProcess, AFailingOutputHandlerStopsTheChildAndTravelsOn) {
    auto options = capturing();
    options.onOutput = [](const char*, std::size_t) { throw std::runtime_error("relay failed"); };
    try {
        runShell("echo first; exec sleep 600", options);
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "relay failed");
    }
    EXPECT_TRUE(noChildrenLeft());
}

// The child ends while something it started still holds the pipe open: reading stops once the
// child is gone instead of waiting for the pipe to close.
TEST(RunChildProcess, StopsReadingWhenTheChildEndsThoughTheGrandchildHoldsThePipe) {
    auto options = capturing();
    options.pollIntervalMs = 20;
    const auto r = runShell("sleep 600 & echo $!; exit 5", options);
    EXPECT_EQ(r.exitCode, 5);
    const pid_t grandchild = std::stoi(r.output);
    kill(grandchild, SIGKILL);
}

// A cancel latches for the whole process, so the cancel cases run in forked children.
TEST(RunChildProcessDeathTest, ACancelWhileReadingKillsAChildThatIgnoresTermination) {
    test::TempDir dir;
    EXPECT_EXIT(
        {
            setControlDirectory(dir.path());
            ProcessOptions options = capturing();
            options.cancellable = true;
            options.pollIntervalMs = 50;
            options.killWaitMs = 300;
            pid_t child = 0;
            options.onOutput = [&](const char* data, std::size_t n) {
                child = std::stoi(std::string(data, n));
                std::ofstream(dir.path() / "cancel") << "";
            };
            try {
                runShell("trap '' TERM; echo $$; exec sleep 600", options);
            } catch (const CancelledError& e) {
                if (child <= 0 || !processGone(child) || !noChildrenLeft()) std::exit(1);
                std::fprintf(stderr, "%s\n", e.what());
                std::exit(4);
            }
            std::exit(0);
        },
        testing::ExitedWithCode(4), "^cancelled by user during reader process\n$");
}

TEST(RunChildProcessDeathTest, ACancelWhileWaitingStopsOnlyACancellableRun) {
    test::TempDir dir;
    std::ofstream(dir.path() / "cancel") << "";
    EXPECT_EXIT(
        {
            setControlDirectory(dir.path());
            ProcessOptions options;
            // Without cancellable the runner waits for the child whatever happens.
            if (runShell("sleep 0.2; exit 3", options).exitCode != 3) std::exit(1);
            options.cancellable = true;
            options.pollIntervalMs = 50;
            try {
                runShell("exec sleep 600", options);
            } catch (const CancelledError& e) {
                if (!noChildrenLeft()) std::exit(2);
                std::fprintf(stderr, "%s\n", e.what());
                std::exit(4);
            }
            std::exit(0);
        },
        testing::ExitedWithCode(4), "^cancelled by user during child process /bin/sh\n$");
}

TEST(RunChildProcess, DropsToTheSudoUserWhenRunningAsRoot) {
    if (geteuid() != 0) GTEST_SKIP() << "skipped: the drop applies only to a root parent";
    EnvScope env;
    env.callerIsNobody();
    auto options = capturing();
    options.dropElevation = true;
    EXPECT_EQ(runChildProcess("/usr/bin/id", {"-u"}, options).output, "65534\n");
    EXPECT_EQ(runChildProcess("/usr/bin/id", {"-g"}, options).output, "65534\n");
    EXPECT_EQ(runShell("grep NoNewPrivs /proc/self/status | tr -d '\\t'", options).output, "NoNewPrivs:1\n");
    const auto home = runShell("echo \"$HOME $USER $LOGNAME\"", options).output;
    EXPECT_NE(home.find(" nobody nobody\n"), std::string::npos) << home;

    options.dropElevation = false;
    EXPECT_EQ(runChildProcess("/usr/bin/id", {"-u"}, options).output, "0\n");
}

// A program of this program's own that drops root keeps root's group as its effective one through
// exec, so that the kernel starts it non-dumpable (its /proc files stay root's, and no process of
// its account may attach to it) until it gives that group up itself. Another program starts as
// an ordinary process of its account.
TEST(RunChildProcess, StartsAnOwnProgramThatDropsRootUnattachable) {
    if (geteuid() != 0) GTEST_SKIP() << "skipped: the drop applies only to a root parent";
    EnvScope env;
    env.callerIsNobody();
    auto options = capturing();
    options.dropElevation = true;
    const std::string script = "id -u; stat -c %u /proc/$$/stat";
    EXPECT_EQ(runShell(script, options).output, "65534\n65534\n");
    options.ownProgram = true;
    EXPECT_EQ(runShell(script, options).output, "65534\n0\n");
}

TEST(RunChildProcess, DropsToTheStandInAccountWhenRootWasReachedWithoutSudo) {
    if (geteuid() != 0) GTEST_SKIP() << "skipped: the drop applies only to a root parent";
    const std::string noToken =
        "no limited user token is available for the reader; run this operation from a normal user session";
    const std::string noStandIn =
        "the account ovl-no-such-account, which runs the steps that must not run as root, does not exist: name an "
        "existing account with \"unprivileged-account = <name>\" in the settings file /cfg/Ostrandvale/settings.txt, "
        "or run this from a normal user session";
    struct Case {
        const char* sudoUid;
        const char* pkexecUid;
        const char* standIn;
        std::string expected;  // the child's uid, or the refusal
    } cases[] = {
        {nullptr, nullptr, "nobody", "65534\n"},  // a root login, su -, a service
        {"0", nullptr, "nobody", "65534\n"},      // root ran sudo
        {nullptr, "0", "nobody", "65534\n"},
        {nullptr, nullptr, "ovl-no-such-account", noStandIn},
        {"0", nullptr, "ovl-no-such-account", noStandIn},
        {nullptr, nullptr, "root", "reader token is not unelevated"},
        {"", nullptr, "nobody", noToken},  // a variable naming no account is not replaced
        {"4000000000", nullptr, "nobody", noToken},
        {"12x", nullptr, "nobody", noToken},
        {nullptr, "65534", "ovl-no-such-account", "65534\n"},
    };
    for (const auto& c : cases) {
        EnvScope env;
        env.set("SUDO_UID", c.sudoUid);
        env.set("SUDO_GID", nullptr);
        env.set("PKEXEC_UID", c.pkexecUid);
        setStandInAccount(c.standIn, "/cfg/Ostrandvale/settings.txt");
        auto options = capturing();
        options.dropElevation = true;
        std::string got;
        try {
            got = runChildProcess("/usr/bin/id", {"-u"}, options).output;
        } catch (const ToolError& e) {
            got = e.what();
        }
        EXPECT_EQ(got, c.expected) << (c.sudoUid ? c.sudoUid : "-") << " " << (c.pkexecUid ? c.pkexecUid : "-") << " "
                                   << c.standIn;
    }
    setStandInAccount("nobody", {});
}

TEST(ChildFolder, AChildThatDropsRootReachesAFolderItsAccountCannotWalkTo) {
    if (geteuid() != 0) GTEST_SKIP() << "skipped: the drop applies only to a root parent";
    test::TempDir dir;
    fs::permissions(dir.path(), fs::perms::owner_all, fs::perm_options::replace);  // 0700: closed to nobody
    const fs::path folder = dir.path() / "archive";
    fs::create_directory(folder);
    fs::permissions(folder, fs::perms(0755), fs::perm_options::replace);
    std::ofstream(folder / "manifest.toml") << "readable\n";
    fs::permissions(folder / "manifest.toml", fs::perms(0644), fs::perm_options::replace);
    EnvScope env;
    env.callerIsNobody();

    auto options = capturing();
    options.dropElevation = true;
    EXPECT_EQ(runChildProcess("/bin/cat", {(folder / "manifest.toml").string()}, options).exitCode, 1);
    const ChildFolder handed(folder, options);
    EXPECT_EQ(handed.path().parent_path(), "/proc/self/fd");
    EXPECT_EQ(runChildProcess("/bin/cat", {(handed.path() / "manifest.toml").string()}, options).output, "readable\n");
    // The child is told the folder's name, for the lines it logs about it.
    const std::string told =
        "OSTRANDVALE_HANDED_FOLDERS=" + handed.path().filename().string() + ":" + hexEncode(folder.string());
    EXPECT_EQ(options.environment, std::vector<std::string>{told});
    EXPECT_NE(("\n" + runChildProcess("/usr/bin/env", {}, options).output).find("\n" + told + "\n"), std::string::npos);

    // A child that keeps root's rights, or a parent without them, names the folder itself.
    auto keeping = capturing();
    const ChildFolder named(folder, keeping);
    EXPECT_EQ(named.path(), folder);
    EXPECT_TRUE(keeping.inheritedDescriptors.empty());
    EXPECT_TRUE(keeping.environment.empty());
}

// The folder itself must let the child's account list and enter it, by the class (owner, group,
// others) the kernel would judge it in; one that does not is refused in its own name.
TEST(ChildFolder, AFolderWhoseModeKeepsTheAccountOutIsRefusedByName) {
    if (geteuid() != 0) GTEST_SKIP() << "skipped: the drop applies only to a root parent";
    constexpr unsigned nobody = 65534;
    struct Case {
        unsigned mode, owner, group;
        bool admitted;
    };
    const Case cases[] = {
        {0755, 0, 0, true},       {0700, 0, 0, false},     {0750, 0, 0, false},
        {0751, 0, 0, false},      {0705, 0, 0, true},      {0700, nobody, 0, true},
        {0070, nobody, 0, false}, {0750, 0, nobody, true}, {0705, 0, nobody, false},
    };
    EnvScope env;
    env.callerIsNobody();
    for (const Case& c : cases) {
        test::TempDir dir;
        const fs::path folder = dir.path() / "archive";
        fs::create_directory(folder);
        ASSERT_EQ(::chown(folder.c_str(), c.owner, c.group), 0);
        fs::permissions(folder, fs::perms(c.mode), fs::perm_options::replace);
        auto options = capturing();
        options.dropElevation = true;
        const std::string error = test::errorOf([&] { const ChildFolder handed(folder, options); });
        const std::string refusal = "the account nobody, which runs the steps that must not run as root, cannot read " +
                                    folder.string() + ": the folder must allow it to list and enter it";
        EXPECT_EQ(error, c.admitted ? "" : refusal)
            << std::oct << c.mode << " " << std::dec << c.owner << ":" << c.group;
        EXPECT_EQ(options.inheritedDescriptors.size(), c.admitted ? 1U : 0U);
    }
}

}  // namespace
}  // namespace ovl::core
