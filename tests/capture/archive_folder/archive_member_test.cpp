/*
 * Checks that an error number becomes an exception whose text is the failed action, a colon and
 * the system's own wording.
 */
#include "capture/archive_folder/archive_member.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "test_support/error_text.h"

namespace ovl::capture {
namespace {

TEST(ThrowMemberError, GivesTheSystemsTextAfterWhatWasDone) {
    EXPECT_EQ(test::errorOf([] { throwMemberError(ENOENT, "failed to remove rescue spool"); }),
              "failed to remove rescue spool: No such file or directory");
}

}  // namespace
}  // namespace ovl::capture
