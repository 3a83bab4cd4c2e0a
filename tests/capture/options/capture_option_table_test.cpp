/*
 * Checks the table that ties a capture option's command-line word, journal key and struct member
 * together. One test looks for duplicate words and keys, one copies options into a journal struct
 * and back, and one sends the provenance values through rendered and parsed journal text and on
 * into the manifest. In both round trips copyIntoJournal runs first and copyFromJournal then fills
 * a fresh ArchiveOptions, so a value lost on the way shows up as a default.
 */
#include "capture/options/capture_option_table.h"

#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>

#include "archive/manifest_reader.h"
#include "archive/manifest_writer.h"
#include "archive/provenance_fields.h"
#include "capture/journal/journal_reader.h"
#include "capture/journal/journal_writer.h"
#include "capture/manifest_record.h"
#include "test_support/journal_fixture.h"

namespace ovl::capture::capture_options {
namespace {

TEST(CaptureOptionTable, WordsAndJournalKeysNameOneOptionEach) {
    std::set<std::string_view> words;
    std::set<std::string_view> keys;
    for (const CaptureOption& option : table()) {
        if (!option.word.empty()) {
            // insert reports false when the word is already in the set, so a duplicate fails here.
            // findWord must return the address of this very entry, not of a copy or of another
            // entry.
            EXPECT_TRUE(words.insert(option.word).second) << option.word;
            EXPECT_EQ(findWord(option.word), &option);
        }
        if (!option.journal.key.empty()) {
            EXPECT_TRUE(keys.insert(option.journal.key).second) << option.journal.key;
        }
        // A value the parser stores as read needs a member to store it in.
        if (option.form != ValueForm::converted && option.form != ValueForm::none) {
            // std::monostate is the variant's state for an entry that points at no member.
            EXPECT_FALSE(std::holds_alternative<std::monostate>(option.member)) << option.word;
        }
    }
    EXPECT_EQ(findWord("--no-such-option"), nullptr);
    // The table may hold entries with an empty word, and the lookup must not match one of those.
    EXPECT_EQ(findWord(""), nullptr);
    // This count has to come before the loop below, which adds the provenance keys to the same
    // set.
    EXPECT_EQ(journalFields().size(), keys.size());
    // The provenance keys share the journal's [options] table with the others.
    std::set<std::string_view> manifestKeys;
    for (const archive::provenance_fields::ProvenanceField& field : archive::provenance_fields::kFields) {
        EXPECT_TRUE(keys.insert(field.journalKey).second) << field.journalKey;
        EXPECT_TRUE(manifestKeys.insert(field.manifestKey).second) << field.manifestKey;
    }
}

// What the command line chose comes back unchanged from the journal on resume.
TEST(CaptureOptionTable, SameValuedOptionsTravelIntoTheJournalAndBack) {
    ArchiveOptions given;
    given.label = "Old PC";
    given.notes = "attic";
    given.provenance.owner = "Ann";
    given.provenance.computer = "pc";
    given.provenance.in_use_from = "1999";
    given.provenance.in_use_to = "2009";
    given.provenance.why_archived = "w";
    given.provenance.contents_summary = "c";
    given.frame_span_bytes = 1 << 20;
    // The ull suffix is needed: 3 << 30 is 3221225472, which does not fit a 32-bit signed int.
    given.chunk_size = 3ull << 30;
    given.par2_redundancy_percent = 7;
    given.skip_par2 = given.skip_verify = given.allow_system_drive = given.skip_drive_health = true;
    given.allocation_priority = given.snapshot_unlocked_bitlocker = true;
    given.signer_fingerprint = "ab:cd";
    CaptureJournalOptions journal;
    copyIntoJournal(given, journal);
    EXPECT_EQ(journal.label, "Old PC");
    EXPECT_EQ(journal.provenance.contents_summary, "c");
    EXPECT_EQ(journal.chunk_size, 3ull << 30);
    EXPECT_TRUE(journal.snapshot_unlocked_bitlocker);
    // Options the journal keeps in another form are left to the code that converts them.
    EXPECT_EQ(journal.compression_level, CaptureJournalOptions{}.compression_level);

    ArchiveOptions back;
    copyFromJournal(journal, back);
    back.out_dir = given.out_dir;
    EXPECT_EQ(back.label, given.label);
    EXPECT_EQ(back.notes, given.notes);
    EXPECT_EQ(back.provenance.owner, given.provenance.owner);
    EXPECT_EQ(back.provenance.in_use_to, given.provenance.in_use_to);
    EXPECT_EQ(back.frame_span_bytes, given.frame_span_bytes);
    EXPECT_EQ(back.par2_redundancy_percent, 7);
    EXPECT_TRUE(back.skip_par2 && back.skip_verify && back.allow_system_drive && back.skip_drive_health &&
                back.allocation_priority && back.snapshot_unlocked_bitlocker);
    EXPECT_EQ(back.signer_fingerprint, "ab:cd");
    EXPECT_EQ(back.zstd_level, ArchiveOptions{}.zstd_level);
}

// Each provenance value goes from its word through the journal's text, a resume and the manifest's
// text, under its own keys.
TEST(CaptureOptionTable, EveryProvenanceValueTravelsFromItsWordToTheManifest) {
    ArchiveOptions given;
    for (const archive::provenance_fields::ProvenanceField& field : archive::provenance_fields::kFields) {
        const CaptureOption* option = findWord(field.word);
        ASSERT_NE(option, nullptr) << field.word;
        EXPECT_EQ(option->form, ValueForm::text) << field.word;
        // get_if gives null when the variant holds another kind of member pointer, so the
        // assertion below has to pass before *member is read.
        const auto* member = std::get_if<std::string archive::ManifestProvenance::*>(&option->member);
        ASSERT_NE(member, nullptr) << field.word;
        EXPECT_EQ(*member, field.member) << field.word;
        // Each value contains its own manifest key, so two fields swapped anywhere on the way
        // would compare unequal.
        given.provenance.*field.member = "is " + std::string(field.manifestKey);
    }
    CaptureJournal journal = test::sampleDriveJournal();
    copyIntoJournal(given, journal.options);
    const std::string journalText = renderCaptureJournal(journal);
    const CaptureJournal read = parseCaptureJournal(journalText);
    ArchiveOptions resumed;
    copyFromJournal(read.options, resumed);
    EXPECT_EQ(resumed.provenance, given.provenance);

    // The manifest is built from the journal that was read back, not from the one in memory, so
    // its values have been through the text as well.
    const std::string manifestText = archive::renderManifest(buildManifestRecord(read, {}, "", std::nullopt, ""));
    EXPECT_EQ(archive::parseManifest(manifestText).provenance, given.provenance);
    for (const archive::provenance_fields::ProvenanceField& field : archive::provenance_fields::kFields) {
        // Together with the newline and key put in front, this is a whole line: for a manifest key
        // k it reads k = "is k". The leading newline keeps a longer key that merely ends in k from
        // matching. The journal line has the journal's key but the same value.
        const std::string value = " = \"is " + std::string(field.manifestKey) + "\"\n";
        EXPECT_NE(journalText.find("\n" + std::string(field.journalKey) + value), std::string::npos) << field.word;
        EXPECT_NE(manifestText.find("\n" + std::string(field.manifestKey) + value), std::string::npos) << field.word;
    }
}

}  // namespace
}  // namespace ovl::capture::capture_options
