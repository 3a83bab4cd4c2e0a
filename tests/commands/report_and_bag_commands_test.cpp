/*
 * Checks the exact error text with which the report and export-bag commands refuse their command
 * lines. Each test is a table of argument vectors and expected messages, run through one helper
 * that calls the command and returns its error text. The report table also holds well-formed
 * command lines, which get past parsing and then fail on a directory without a manifest.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "base/tool_error.h"
#include "commands/export_bag.h"
#include "commands/report.h"
#include "test_support/error_text.h"
#include "test_support/temp_dir.h"

namespace ovl::commands {
namespace {

template <typename Command>
std::string usageError(Command command, const Args& args) {
    return test::errorOf([&] { command(args); });
}

TEST(ReportCommand, RefusesBadCommandLinesBeforeReading) {
    test::TempDir dir;
    const std::string archive = dir.path().string();
    // The directory is empty, so the misspelt options would end in the manifest message if the
    // archive were looked at before parsing had finished.
    const std::pair<Args, std::string> cases[] = {
        {{"ostrandvale-cli", "report"}, "report requires an archive directory"},
        {{"ostrandvale-cli", "report", archive, "--out"}, "missing value for --out"},
        {{"ostrandvale-cli", "report", archive, "--html"}, "unknown argument: --html"},
        {{"ostrandvale-cli", "report", archive, "--out", "a.html", "--OUT", "b"}, "unknown argument: --OUT"},
        {{"ostrandvale-cli", "report", archive, "--out", "a.html"},
         "not a completed archive (no manifest.toml): " + archive},
        {{"ostrandvale-cli", "report", archive}, "not a completed archive (no manifest.toml): " + archive},
    };
    for (const auto& [args, message] : cases) EXPECT_EQ(usageError(cmdReport, args), message);
    // None of the refusals may leave a file in the archive directory.
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

TEST(ExportBagCommand, WantsExactlyTwoOperands) {
    const std::pair<Args, std::string> cases[] = {
        {{"ostrandvale-cli", "export-bag"}, "export-bag requires <archive-dir> and <bag-dir>"},
        {{"ostrandvale-cli", "export-bag", "archive"}, "export-bag requires <archive-dir> and <bag-dir>"},
        {{"ostrandvale-cli", "export-bag", "archive", "bag", "extra"}, "unknown argument: extra"},
    };
    for (const auto& [args, message] : cases) EXPECT_EQ(usageError(cmdExportBag, args), message);
}

}  // namespace
}  // namespace ovl::commands
