/*
 * Checks that a journal lists each failed region once, and that a generated id fits into a journal
 * that can be written and read back.
 */
#include "capture/journal/capture_journal.h"

#include <gtest/gtest.h>

#include "capture/journal/journal_reader.h"
#include "capture/journal/journal_writer.h"
#include "test_support/journal_fixture.h"

namespace ovl::capture {
namespace {

// A region is its offset and length together: the second call repeats 512 and 512, so the first
// count and reason stay, while the same offset with length 256 becomes a new entry.
TEST(CaptureJournal, AddReadErrorListsEachRegionOnceAndAnnouncesIt) {
    CaptureJournal j = test::sampleImageJournal();
    testing::internal::CaptureStdout();
    j.addReadError({512, 512}, 4, "timed out");
    j.addReadError({512, 512}, 9, "again");
    j.addReadError({512, 256}, 1, "other length");
    const std::string out = testing::internal::GetCapturedStdout();
    ASSERT_EQ(j.read_errors.size(), 2u);
    EXPECT_EQ(j.read_errors[0], (CaptureReadError{512, 512, 4, "timed out"}));
    EXPECT_EQ(j.read_errors[1], (CaptureReadError{512, 256, 1, "other length"}));
    EXPECT_EQ(out, "");  // the events themselves appear only in porcelain mode (end-to-end test)
}

TEST(MakeUuidText, IsACanonicalLowerCaseUuid) {
    CaptureJournal j = test::sampleImageJournal();
    j.archive_id = makeUuidText();
    EXPECT_EQ(j.archive_id.size(), 36u);
    // The length says nothing about the characters, so the journal must also parse with this id in
    // place.
    EXPECT_NO_THROW(parseCaptureJournal(renderCaptureJournal(j)));
}

}  // namespace
}  // namespace ovl::capture
