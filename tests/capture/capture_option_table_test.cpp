/*
 * Checks the table that ties command-line words, option members and journal keys together. The
 * first test walks the table for clashes and gaps. The others copy values through it, from the
 * options into the journal and back, and from the journal into the manifest's provenance.
 */
#include "capture/capture_option_table.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace ovl::capture_options {
namespace {

TEST(CaptureOptionTable, WordsAndJournalKeysNameOneOptionEach) {
    std::set<std::string_view> words;
    std::set<std::string_view> keys;
    for (const CaptureOption& option : table()) {
        if (!option.word.empty()) {
            // Inserting into a set fails on a duplicate, so two options sharing a word are
            // reported by name.
            EXPECT_TRUE(words.insert(option.word).second) << option.word;
            // Comparing addresses proves that the lookup returns this very entry and not an equal
            // copy, so the table has to stay in one place between calls.
            EXPECT_EQ(findWord(option.word), &option);
        }
        if (!option.journal.key.empty()) {
            EXPECT_TRUE(keys.insert(option.journal.key).second) << option.journal.key;
        }
        // A value the parser stores as read needs a member to store it in.
        if (option.form != ValueForm::converted && option.form != ValueForm::none) {
            EXPECT_FALSE(std::holds_alternative<std::monostate>(option.member)) << option.word;
        }
    }
    EXPECT_EQ(findWord("--no-such-option"), nullptr);
    // Entries may have no word, and an empty search must not match one of them.
    EXPECT_EQ(findWord(""), nullptr);
    // The keys were just shown to be distinct, so equal counts mean that the journal's field list
    // has one entry for each key.
    EXPECT_EQ(journalFields().size(), keys.size());
}

// What the command line chose comes back unchanged from the journal on resume.
TEST(CaptureOptionTable, SameValuedOptionsTravelIntoTheJournalAndBack) {
    ArchiveOptions given;
    given.label = "Old PC";
    given.notes = "attic";
    given.provenance_owner = "Ann";
    given.provenance_computer = "pc";
    given.provenance_in_use_from = "1999";
    given.provenance_in_use_to = "2009";
    given.provenance_why_archived = "w";
    given.provenance_contents_summary = "c";
    given.frame_span_bytes = 1 << 20;
    // 3 GiB does not fit a signed 32-bit integer, so a copy through such a type would show. The
    // ull suffix keeps the shift itself from overflowing.
    given.chunk_size = 3ull << 30;
    given.par2_redundancy_percent = 7;
    given.skip_par2 = given.skip_verify = given.allow_system_drive = given.skip_drive_health = true;
    given.allocation_priority = given.snapshot_unlocked_bitlocker = true;
    given.signer_fingerprint = "ab:cd";
    CaptureJournalOptions journal;
    copyIntoJournal(given, journal);
    EXPECT_EQ(journal.label, "Old PC");
    EXPECT_EQ(journal.provenance_contents_summary, "c");
    EXPECT_EQ(journal.chunk_size, 3ull << 30);
    EXPECT_TRUE(journal.snapshot_unlocked_bitlocker);
    // Options the journal keeps in another form are left to the code that converts them.
    EXPECT_EQ(journal.compression_level, CaptureJournalOptions{}.compression_level);

    ArchiveOptions back;
    // The target starts from defaults, so a value that matches what was given and differs from its
    // default must have come through the journal.
    copyFromJournal(journal, back);
    back.out_dir = given.out_dir;
    EXPECT_EQ(back.label, given.label);
    EXPECT_EQ(back.notes, given.notes);
    EXPECT_EQ(back.provenance_owner, given.provenance_owner);
    EXPECT_EQ(back.provenance_in_use_to, given.provenance_in_use_to);
    EXPECT_EQ(back.frame_span_bytes, given.frame_span_bytes);
    EXPECT_EQ(back.par2_redundancy_percent, 7);
    EXPECT_TRUE(back.skip_par2 && back.skip_verify && back.allow_system_drive && back.skip_drive_health &&
                back.allocation_priority && back.snapshot_unlocked_bitlocker);
    EXPECT_EQ(back.signer_fingerprint, "ab:cd");
    // The compression level is kept in another form, so this copy leaves the default in place.
    EXPECT_EQ(back.zstd_level, ArchiveOptions{}.zstd_level);
}

TEST(CaptureOptionTable, ProvenanceOptionsFillTheManifestsProvenance) {
    CaptureJournalOptions journal;
    journal.provenance_owner = "o";
    journal.provenance_computer = "c";
    journal.provenance_in_use_from = "f";
    journal.provenance_in_use_to = "t";
    journal.provenance_why_archived = "w";
    journal.provenance_contents_summary = "s";
    const ManifestProvenance p = provenanceOf(journal);
    // Each field holds a different letter, so two members swapped in the table would make the
    // comparison fail.
    EXPECT_EQ(p, (ManifestProvenance{"o", "c", "f", "t", "w", "s"}));
}

}  // namespace
}  // namespace ovl::capture_options
