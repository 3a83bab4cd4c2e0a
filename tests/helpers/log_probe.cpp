// Writes log lines around archive logs, so tests can check standard error, "archive.log" and
// the porcelain "log" events together.
// Usage: log_probe [--porcelain] <first-dir> <second-dir> message...
//   logs "before", opens the first dir's log, logs each message at info, warn and error,
//   opens the second dir's log, logs "second", closes it and logs "after".
#include <cstring>
#include <string>

#include "core/log.h"
#include "core/porcelain.h"

int main(int argc, char** argv) {
    int i = 1;
    if (argc > 1 && std::strcmp(argv[1], "--porcelain") == 0) {
        ovl::core::setPorcelainMode();
        ++i;
    }
    if (argc - i < 2) return 2;
    const std::string first = argv[i], second = argv[i + 1];
    ovl::core::logInfo("before");
    ovl::core::openArchiveLog(first);
    for (int m = i + 2; m < argc; ++m) {
        ovl::core::logInfo(argv[m]);
        ovl::core::logWarn(argv[m]);
        ovl::core::logError(argv[m]);
    }
    ovl::core::openArchiveLog(second);
    ovl::core::logInfo("second");
    ovl::core::closeArchiveLog();
    ovl::core::closeArchiveLog();
    ovl::core::logInfo("after");
    return 0;
}
