#include "capture/archive_start.h"

#include <gtest/gtest.h>

#include "core/identity.h"
#include "core/time_text.h"

namespace ovl {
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
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DriveInfo drive;
        drive.model = c.model;
        drive.serial = c.serial;
        const std::string date = utcTimestampNow().substr(0, 10);
        const std::string name = archiveDirectoryName(drive, c.label);
        EXPECT_EQ(name, "archive-" + date + "-" + sanitizeLabel(hostName()) + "-" + c.tail);
    }
}

}  // namespace
}  // namespace ovl
