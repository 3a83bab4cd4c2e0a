/*
 * Checks how an archive's folder name is put together from date, host, label or model, and serial.
 * The first test covers cleaning and the fallbacks for missing parts, the second the shortening of
 * long ones.
 */
#include "capture/archive_start.h"

#include <gtest/gtest.h>

#include "core/identity.h"
#include "core/time_text.h"

namespace ovl::capture {
namespace {

TEST(ArchiveDirectoryName, EveryPartIsSanitisedAndPresent) {
    struct Case {
        const char* name;
        std::string model, serial, label;
        std::string tail;  // after "archive-<date>-<host>-"
    };
    const Case cases[] = {
        {"label words", "WDC WD10EZEX", "", "Tax records 2019!", "Tax-records-2019-unknown"},
        {"model without label", "WDC WD10.EZEX/1", "WD-123 45", "", "WDC-WD10EZEX1-WD-123-45"},
        {"image file", "disk.vhd", "", "", "diskvhd-unknown"},
        {"nothing usable", "", "", "!!!", "unknown-unknown"},
    };
    // A label takes the model's place. Spaces become dashes and characters such as '.', '/' and
    // '!' are dropped, so "WDC WD10.EZEX/1" gives "WDC-WD10EZEX1". A part left with nothing, as
    // "!!!" is, falls back and ends as "unknown".
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sources::DriveInfo drive;
        drive.model = c.model;
        drive.serial = c.serial;
        const std::string date = core::utcTimestampNow().substr(0, 10);
        const std::string name = archiveDirectoryName(drive, c.label);
        EXPECT_EQ(name, "archive-" + date + "-" + sanitizeLabel(core::hostName()) + "-" + c.tail);
    }
}

TEST(ArchiveDirectoryName, ALongLabelOrImageNameIsCutToANameFilesystemsAcceptAndStaysApart) {
    sources::DriveInfo drive;
    drive.serial = "WD-123";
    const std::string prefix =
        "archive-" + core::utcTimestampNow().substr(0, 10) + "-" + sanitizeLabel(core::hostName()) + "-";
    // The two labels differ in their last character, far beyond the cut, so the digest has to keep
    // the names apart.
    const std::string a = archiveDirectoryName(drive, std::string(300, 'a') + "1");
    const std::string b = archiveDirectoryName(drive, std::string(300, 'a') + "2");
    for (const std::string& name : {a, b}) {
        EXPECT_EQ(name.size(), 200u) << name;
        EXPECT_EQ(name.rfind(prefix + std::string(40, 'a'), 0), 0u) << name;
        // A digest of the whole label, then the serial.
        EXPECT_EQ(name.substr(name.size() - 7), "-WD-123") << name;
        // Counting from the end, 7 characters are "-WD-123" and 8 are the digest, so the dash
        // before the digest is the 16th.
        EXPECT_EQ(name[name.size() - 16], '-') << name;
    }
    EXPECT_NE(a, b);
    // The same text gives the same name, and what fits stays as it is.
    EXPECT_EQ(archiveDirectoryName(drive, std::string(300, 'a') + "1"), a);
    drive.model.assign(254, 'm');  // an image file name
    drive.serial = std::string(100, 's');
    const std::string image = archiveDirectoryName(drive, "");
    EXPECT_EQ(image.size(), 200u);
    // The serial is shortened as well: no more than 64 of its 100 characters may appear in a row.
    EXPECT_EQ(image.find(std::string(65, 's')), std::string::npos) << image;
    // The prefix ends in the dash that "-short-" begins with, hence the minus one.
    EXPECT_EQ(archiveDirectoryName(drive, "short").find("-short-"), prefix.size() - 1);
}

}  // namespace
}  // namespace ovl::capture
