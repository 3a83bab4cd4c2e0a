/*
 * Feeds altered capture journals to validateCaptureJournal and compares the exact error text,
 * where an empty string stands for a journal that passes. The table tests start each row from a
 * fresh sample drive journal, apply a small edit and send the result through validationError. The
 * numbers in the rows rest on that sample: a source of 3 MiB, two committed chunks of 1 MiB each,
 * and an active transaction for part 3 that starts at 2 MiB. The last test calls the file name and
 * digest helpers directly, without a journal.
 */
#include "capture/journal/journal_validation.h"

#include <gtest/gtest.h>

#include <functional>

#include "base/tool_error.h"
#include "capture/journal/capture_journal.h"
#include "test_support/error_text.h"
#include "test_support/journal_fixture.h"

namespace ovl::capture {
namespace {

// Runs the validator inside errorOf, which hands back the error as text, so accepted and refused
// journals can be compared by the same EXPECT_EQ.
std::string validationError(const CaptureJournal& j) {
    return test::errorOf([&] { validateCaptureJournal(j); });
}

using Edit = std::function<void(CaptureJournal&)>;

// Each rule in order, with the edits that break it and the edits at its edge that pass.
TEST(ValidateCaptureJournal, EachRuleHasItsMessage) {
    // Shared by a drive number of -1 on a physical drive, a source size of 0 and a sector size of
    // 0. Drive 0 is a valid number and passes, so the check must not treat 0 as unset.
    const std::string geometry = "capture journal has incomplete source geometry";
    // Only the start of the message: the rows append the field, its stored value and the allowed
    // range, so a change to the wording of a limit has to be made in those rows too.
    const std::string options = "capture journal has invalid stored capture options";
    const std::string par2 = "capture journal PAR2 percentage is out of range";
    const std::string baseName = options + ": options.image_base_name is not a plain file name of this folder";
    // Five rows clear five different mode fields, in the options, the rescue record and the
    // consistency record, and all get this one text. It does not tell which field was empty.
    const std::string modes = "capture journal has an empty mode field";
    const std::string rescue = "capture rescue byte counters are inconsistent";
    const std::string priority = "capture allocation-priority counters or order are inconsistent";
    const std::string chunk = "capture journal contains an invalid committed chunk";
    // The committed count must equal the sum of raw_covered over the chunks, 2097152 in the
    // sample. Taking 512 off it, still a whole sector, is enough to be refused.
    const std::string committed = "capture journal committed byte count is inconsistent";
    const std::string readError = "capture journal has an out-of-range read error";
    // Shared by the rules for an active transaction. It must start where the committed bytes end,
    // at 2097152 in the sample, so offset 0 is refused. Its intended bytes must stay inside the
    // source: 2097152 + 1048577 is 3145729, one byte past the end. With UINT64_MAX a plain sum
    // would wrap to 2097151 and look in range, so the check has to hold without relying on that
    // sum.
    const std::string partial = "capture journal has an invalid partial transaction";
    const std::string stale = "inactive capture transaction contains stale fields";
    // The id rows near the top keep the length of 36. One puts a brace in place of the first
    // character, another swaps positions 8 and 9 so that the first hyphen sits one place late. A
    // check of the length or of the set of characters alone would let the moved hyphen through.
    const struct {
        const char* what;
        // Works on the row's own journal, so an edit may leave it in any state without affecting
        // later rows.
        Edit edit;
        std::string message;  // empty: valid
    } cases[] = {
        {"sample", [](auto&) {}, ""},
        {"schema 2", [](auto& j) { j.schema_version = 2; }, "unsupported capture journal schema version: 2"},
        {"upper-case id", [](auto& j) { j.archive_id[0] = 'A'; }, "capture journal archive_id is not a canonical UUID"},
        {"braced id", [](auto& j) { j.archive_id = "{" + j.archive_id.substr(1); },
         "capture journal archive_id is not a canonical UUID"},
        {"hyphen moved", [](auto& j) { std::swap(j.archive_id[8], j.archive_id[9]); },
         "capture journal archive_id is not a canonical UUID"},
        {"no created", [](auto& j) { j.created_utc.clear(); }, "capture journal timestamps must not be empty"},
        {"no updated", [](auto& j) { j.updated_utc.clear(); }, "capture journal timestamps must not be empty"},
        {"no machine", [](auto& j) { j.machine.clear(); }, "capture journal machine name must not be empty"},
        {"no drive", [](auto& j) { j.source.drive_number = -1; }, geometry},
        {"drive 0", [](auto& j) { j.source.drive_number = 0; }, ""},
        {"size 0", [](auto& j) { j.source.size_bytes = 0; }, geometry},
        {"sector 0", [](auto& j) { j.source.sector_size = 0; }, geometry},
        {"image without path",
         [](auto& j) {
             // The bus type decides which rule applies. For "ImageFile" a drive number of -1 is no
             // geometry error, so the empty path is what gets reported.
             j.source.bus_type = "ImageFile";
             j.source.drive_number = -1;
             j.source.device_path.clear();
         },
         "capture journal names an image source without its path"},
        {"upper-case sample", [](auto& j) { j.source.first_sample_sha256[3] = 'A'; },
         "capture journal source fingerprint is not SHA-256"},
        {"short sample", [](auto& j) { j.source.last_sample_sha256.pop_back(); },
         "capture journal source fingerprint is not SHA-256"},
        {"no samples",
         [](auto& j) {
             // The sample digests are optional: empty ones pass, while a digest that is present
             // must be 64 lower-case hex digits, as the two rows above show.
             j.source.first_sample_sha256.clear();
             j.source.last_sample_sha256.clear();
         },
         ""},
        {"no compression", [](auto& j) { j.options.compression.clear(); },
         options + ": options.compression is empty; it must be \"zstd\""},
        {"level 0", [](auto& j) { j.options.compression_level = 0; },
         options + ": options.compression_level is 0; it must be between 1 and 22, as --zstd-level allows"},
        {"level 1", [](auto& j) { j.options.compression_level = 1; }, ""},
        {"level 22", [](auto& j) { j.options.compression_level = 22; }, ""},
        {"level 23", [](auto& j) { j.options.compression_level = 23; },
         options + ": options.compression_level is 23; it must be between 1 and 22, as --zstd-level allows"},
        {"level -5", [](auto& j) { j.options.compression_level = -5; },
         options + ": options.compression_level is -5; it must be between 1 and 22, as --zstd-level allows"},
        {"no workers", [](auto& j) { j.options.compression_workers = 0; },
         options + ": options.compression_workers is 0; it must be between 1 and 64, as --zstd-threads allows"},
        {"negative workers", [](auto& j) { j.options.compression_workers = -1; },
         options + ": options.compression_workers is -1; it must be between 1 and 64, as --zstd-threads allows"},
        {"64 workers", [](auto& j) { j.options.compression_workers = 64; }, ""},
        {"65 workers", [](auto& j) { j.options.compression_workers = 65; },
         options + ": options.compression_workers is 65; it must be between 1 and 64, as --zstd-threads allows"},
        {"chunk size 0", [](auto& j) { j.options.chunk_size = 0; },
         options + ": options.chunk_size is 0; it must be a whole number of GiB, as --chunk-size-gib allows"},
        {"base name with slash", [](auto& j) { j.options.image_base_name = "../image"; }, baseName},
        {"base name ending in dot", [](auto& j) { j.options.image_base_name = "image."; }, baseName},
        {"chunk below sector",
         [](auto& j) {
             // 2048 is not zero, so it gets past the chunk size rule in the options and fails only
             // against the sector size: a chunk must be a whole number of sectors, and this one is
             // half a sector.
             j.source.sector_size = 4096;
             j.options.chunk_size = 2048;
         },
         "capture chunk size is not sector-aligned"},
        {"chunk not a multiple", [](auto& j) { j.options.chunk_size = (1 << 20) + 1; },
         "capture chunk size is not sector-aligned"},
        {"par2 0", [](auto& j) { j.options.par2_redundancy_percent = 0; }, ""},
        {"par2 1000", [](auto& j) { j.options.par2_redundancy_percent = 1000; }, ""},
        {"par2 1001", [](auto& j) { j.options.par2_redundancy_percent = 1001; },
         par2 + ": options.par2_redundancy_percent is 1001; it must be between 1 and 100, as --par2-redundancy allows"},
        {"par2 -1", [](auto& j) { j.options.par2_redundancy_percent = -1; },
         par2 + ": options.par2_redundancy_percent is -1; it must be between 1 and 100, as --par2-redundancy allows"},
        {"no rescue_mode", [](auto& j) { j.options.rescue_mode.clear(); }, modes},
        {"no consistency_mode", [](auto& j) { j.options.consistency_mode.clear(); }, modes},
        {"no rescue.mode", [](auto& j) { j.rescue.mode.clear(); }, modes},
        {"no requested", [](auto& j) { j.consistency.requested_mode.clear(); }, modes},
        {"no effective", [](auto& j) { j.consistency.effective_mode.clear(); }, modes},
        {"more locked than found", [](auto& j) { j.consistency.volumes_locked = 3; },
         "capture consistency counters are inconsistent"},
        {"more dismounted than locked", [](auto& j) { j.consistency.volumes_dismounted = 3; },
         "capture consistency counters are inconsistent"},
        {"recovered beyond unreadable", [](auto& j) { j.rescue.bytes_recovered = 1; }, rescue},
        {"unrecoverable beyond unreadable", [](auto& j) { j.rescue.bytes_unrecoverable = 1; }, rescue},
        {"sum beyond unreadable",
         [](auto& j) {
             // Each counter alone stays within the 10 unreadable bytes, but 6 + 5 is 11, so the
             // two must also be checked together.
             j.rescue.bytes_initially_unreadable = 10;
             j.rescue.bytes_recovered = 6;
             j.rescue.bytes_unrecoverable = 5;
         },
         rescue},
        {"sum equal",
         [](auto& j) {
             // 5 + 5 is exactly 10. Equality has to pass, since it describes a rescue in which
             // each unreadable byte has been either recovered or given up.
             j.rescue.bytes_initially_unreadable = 10;
             j.rescue.bytes_recovered = 5;
             j.rescue.bytes_unrecoverable = 5;
         },
         ""},
        {"sum overflows",
         [](auto& j) {
             // In 64 bits UINT64_MAX + 1 wraps to 0, which is below the unreadable count. A check
             // that simply adds the two counters would accept this journal.
             j.rescue.bytes_initially_unreadable = UINT64_MAX;
             j.rescue.bytes_recovered = UINT64_MAX;
             j.rescue.bytes_unrecoverable = 1;
         },
         rescue},
        {"order without priority", [](auto& j) { j.rescue.read_order = "allocated-priority-then-complete-sweep"; },
         priority},
        {"cached without priority", [](auto& j) { j.rescue.priority_cached_bytes = 1; }, priority},
        {"priority order",
         [](auto& j) {
             // The named order and nonzero priority counters are accepted only with
             // allocation_priority set, as the two rows above show. The counters are at their
             // limit here: 1048576 + 2097152 is 3145728, the whole source.
             j.options.allocation_priority = true;
             j.rescue.read_order = "allocated-priority-then-complete-sweep";
             j.rescue.priority_cached_bytes = 1 << 20;
             j.rescue.priority_failed_bytes = 2 << 20;
         },
         ""},
        {"priority beyond source",
         [](auto& j) {
             // 2097152 + 1048577 is 3145729, one byte more than the source holds. Neither counter
             // is too large by itself.
             j.options.allocation_priority = true;
             j.rescue.priority_cached_bytes = 2 << 20;
             j.rescue.priority_failed_bytes = (1 << 20) + 1;
         },
         priority},
        {"priority unknown order",
         [](auto& j) {
             j.options.allocation_priority = true;
             // The order is checked against known names, so an unknown one is refused even with
             // allocation_priority set.
             j.rescue.read_order = "random";
         },
         priority},
        {"allocation unavailable with counters",
         [](auto& j) {
             // When the allocation could not be used, no byte can have been read by priority. This
             // order therefore needs both counters at zero, and a single failed byte is refused.
             j.options.allocation_priority = true;
             j.rescue.read_order = "sequential-allocation-unavailable";
             j.rescue.priority_failed_bytes = 1;
         },
         priority},
        {"chunk unsafe name", [](auto& j) { j.chunks[0].filename = "a/b"; }, chunk},
        {"chunk no size", [](auto& j) { j.chunks[0].compressed_size = 0; }, chunk},
        {"chunk no raw", [](auto& j) { j.chunks[1].raw_covered = 0; }, chunk},
        {"chunk upper-case sha", [](auto& j) { j.chunks[1].sha256 = std::string(64, 'B'); }, chunk},
        {"chunk twice", [](auto& j) { j.chunks[1].filename = j.chunks[0].filename; },
         "capture journal contains a duplicate chunk filename"},
        {"raw total overflows",
         [](auto& j) {
             // The total over the chunks would wrap to 0. The overflow has its own message and is
             // found while adding up, before the total is compared with raw_committed.
             j.chunks[0].raw_covered = UINT64_MAX;
             j.chunks[1].raw_covered = 1;
         },
         "capture journal raw byte count overflows"},
        {"committed differs", [](auto& j) { j.raw_committed -= 512; }, committed},
        {"committed beyond source",
         [](auto& j) {
             // The source shrinks to 1 MiB while 2 MiB stay committed, so the chunks still add up
             // but no longer fit. Clearing the transaction leaves no active part that could be at
             // fault instead.
             j.source.size_bytes = 1 << 20;
             j.transaction = {};
         },
         committed},
        {"read error empty", [](auto& j) { j.read_errors[0].length = 0; }, readError},
        {"read error beyond source",
         [](auto& j) {
             // The region starts 100 bytes before the end of the source and is 101 long, so its
             // last byte lies just outside.
             j.read_errors[0] = {(3 << 20) - 100, 101, 1, ""};
         },
         readError},
        {"read error at the end",
         [](auto& j) {
             // The same start with 100 bytes ends exactly at the source size, which is allowed
             // because the end is exclusive.
             j.read_errors[0] = {(3 << 20) - 100, 100, 1, ""};
         },
         ""},
        {"read error wraps",
         [](auto& j) {
             // UINT64_MAX + 2 wraps to 1, which would look like an end inside the source.
             j.read_errors[0] = {UINT64_MAX, 2, 1, ""};
         },
         readError},
        {"transaction in a complete journal", [](auto& j) { j.state = CaptureState::Complete; }, partial},
        {"same names", [](auto& j) { j.transaction.partial_filename = j.transaction.final_filename; }, partial},
        {"unsafe partial name", [](auto& j) { j.transaction.partial_filename = "x:y"; }, partial},
        {"sequence 0", [](auto& j) { j.transaction.sequence = 0; }, partial},
        {"starts elsewhere", [](auto& j) { j.transaction.raw_offset = 0; }, partial},
        {"intends nothing", [](auto& j) { j.transaction.intended_raw_bytes = 0; }, partial},
        {"intends beyond source", [](auto& j) { j.transaction.intended_raw_bytes = (1 << 20) + 1; }, partial},
        {"intended wraps", [](auto& j) { j.transaction.intended_raw_bytes = UINT64_MAX; }, partial},
        {"final name committed", [](auto& j) { j.transaction.final_filename = j.chunks[1].filename; }, partial},
        {"inactive with a name",
         [](auto& j) {
             // Assigning {} makes the transaction inactive with all fields at their defaults. A
             // name set afterwards would be a leftover, and an inactive transaction may not carry
             // one.
             j.transaction = {};
             j.transaction.partial_filename = "image.img.zst.part0003.partial";
         },
         stale},
        {"inactive with a sequence",
         [](auto& j) {
             // Sequence 3 would be right for an active transaction of this journal; it is refused
             // here only because none is active.
             j.transaction = {};
             j.transaction.sequence = 3;
         },
         stale},
        {"complete but short",
         [](auto& j) {
             // The transaction is cleared first because a complete journal may not hold an active
             // one. That leaves 2 MiB of 3 MiB committed, so the coverage rule is the one that
             // reports.
             j.transaction = {};
             j.state = CaptureState::Complete;
         },
         "complete capture journal does not cover the source"},
        {"complete and whole",
         [](auto& j) {
             j.transaction = {};
             j.state = CaptureState::Complete;
             // The third chunk covers the last 1 MiB. raw_committed has to rise with it, or the
             // sum over the chunks would no longer match.
             j.chunks.push_back({"image.img.zst.part0003", 10, 1 << 20, std::string(64, 'c')});
             j.raw_committed = 3 << 20;
         },
         ""},
        // The first broken rule decides.
        {"two faults",
         [](auto& j) {
             // The empty machine name is refused by itself in a row above, yet the schema version
             // is reported, so it has to be checked before the other fields are judged.
             j.machine.clear();
             j.schema_version = 0;
         },
         "unsupported capture journal schema version: 0"},
    };
    for (const auto& c : cases) {
        // A new journal for each row keeps one edit from reaching the next, so the rows can be
        // moved or added freely.
        CaptureJournal j = test::sampleDriveJournal();
        c.edit(j);
        EXPECT_EQ(validationError(j), c.message) << c.what;
    }
    // The image sample passes unedited, with drive number -1 and without sample digests.
    EXPECT_EQ(validationError(test::sampleImageJournal()), "");
}

// Reconciling removes the partial file: only the name the capture itself writes for the part in
// flight passes, never another member of the archive.
TEST(ValidateCaptureJournal, ThePartialNameIsTheFinalNameWithItsSuffix) {
    const std::string partial = "capture journal has an invalid partial transaction";
    const struct {
        const char* name;
        std::string message;  // empty: valid
    } cases[] = {
        {"image.img.zst.part0003.partial", ""},
        {"image.img.zst.part0001", partial},  // a committed chunk
        {"image.img.zst.part0001.par2", partial},
        {"image.img.zst.part0001.vol0+1.par2", partial},
        {"manifest.toml", partial},
        {"notes.txt", partial},
        {"image.img.zst.part0002.partial", partial},  // the suffix on another part's name
        {"image.img.zst.part0003.partial.partial", partial},
    };
    for (const auto& c : cases) {
        // Only the partial name changes. The final name stays image.img.zst.part0003, so the
        // single name that can pass is that one with .partial after it, once.
        CaptureJournal j = test::sampleDriveJournal();
        j.transaction.partial_filename = c.name;
        EXPECT_EQ(validationError(j), c.message) << c.name;
    }
}

// The final name is removed too unless it was committed: only a part's name passes, never another
// member of the archive that a journal names with the suffix after it.
TEST(ValidateCaptureJournal, TheFinalNameIsAPartName) {
    const std::string partial = "capture journal has an invalid partial transaction";
    const struct {
        const char* name;
        std::string message;  // empty: valid
    } cases[] = {
        {"image.img.zst.part0003", ""},
        {"manifest.toml", partial},
        {"rescue.map", partial},
        {"image.img.zst.part0001.par2", partial},
        {"image.img.zst.part0003.partial", partial},
        {"other.img.zst.part0003", partial},
        {"image.img.zst.part03", partial},
    };
    for (const auto& c : cases) {
        CaptureJournal j = test::sampleDriveJournal();
        j.transaction.final_filename = c.name;
        // The partial name follows the final name, so the suffix rule holds in each row and a
        // refusal must come from the final name. For example, manifest.toml is paired with
        // manifest.toml.partial and is still refused.
        j.transaction.partial_filename = std::string(c.name) + ".partial";
        EXPECT_EQ(validationError(j), c.message) << c.name;
    }
}

TEST(JournalNames, SafeFileNamesAndLowerCaseDigests) {
    // A leading dot, inner spaces and UTF-8 bytes above 0x7F are allowed.
    for (const char* ok : {"image.img.zst.part0001", "a", ".hidden", "name with space", "caf\xC3\xA9"}) {
        EXPECT_TRUE(isSafeArchiveFileName(ok)) << ok;
    }
    // Separators, wildcards and the other characters that Windows reserves are refused, and so are
    // control bytes, including 0x7F. Names ending in a space or a dot are refused because Windows
    // drops those endings, so two different names could mean the same file.
    for (const char* bad : {"", ".", "..", "trailing ", "trailing.", "a/b", "a\\b", "a:b", "a*b", "a?b", "a\"b", "a<b",
                            "a>b", "a|b", "tab\tname", "del\x7F"}) {
        EXPECT_FALSE(isSafeArchiveFileName(bad)) << bad;
    }
    EXPECT_TRUE(isLowerSha256Hex(std::string(64, 'f')));
    EXPECT_TRUE(isLowerSha256Hex("0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef"));
    // Upper-case digits are refused rather than converted, so digests can be compared as plain
    // text.
    EXPECT_FALSE(isLowerSha256Hex(std::string(64, 'F')));
    EXPECT_FALSE(isLowerSha256Hex(std::string(63, 'a')));
    EXPECT_FALSE(isLowerSha256Hex(std::string(65, 'a')));
    // The letter g is the first one past the hex digits; the length is right, so only the
    // character check can refuse it.
    EXPECT_FALSE(isLowerSha256Hex(std::string(64, 'g')));
}

}  // namespace
}  // namespace ovl::capture
