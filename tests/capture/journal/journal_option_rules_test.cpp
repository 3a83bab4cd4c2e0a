/*
 * Pins down which option values requireCommandLineOptionValues takes from a capture journal, and
 * the exact words it refuses the others with. Each test starts from a journal built by
 * startedWith, applies one table row to it and compares what refusal returns with the row's
 * message, where an empty text means accepted. The first test goes through the archive options: a
 * set that passes validateArchiveOptions must give an acceptable journal. The others edit the
 * journal's own fields, and so reach values such as an unknown rescue word that the typed options
 * cannot hold.
 */
#include "capture/journal/journal_option_rules.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "capture/journal/capture_journal_start.h"
#include "capture/journal/source_map_regions.h"
#include "capture/options/archive_options.h"
#include "capture/options/rescue_mode.h"
#include "sources/drive_info.h"
#include "test_support/error_text.h"

namespace ovl::capture {
namespace {

// The 64-bit operand keeps the shifts and every product built on these constants in 64 bits;
// 2147483648 * MiB, for one, is 2^51 and would not fit in 32.
constexpr std::uint64_t MiB = std::uint64_t{1} << 20;
constexpr std::uint64_t GiB = std::uint64_t{1} << 30;
// This is 17179869183 GiB, or 2^64 - 2^30 = 18446744072635809792 bytes. One GiB more would be 2^64
// and wrap to 0, so no larger whole count of GiB fits the type, yet there is still room above it
// for the "+ 512" case below.
constexpr std::uint64_t kLargestChunk = ((std::uint64_t{1} << 34) - 1) * GiB;

// The journal a capture of an 8 GiB drive with 512-byte sectors starts with.
CaptureJournal startedWith(const ArchiveOptions& options) {
    // The bus type and the device path are left at their defaults. Tests that depend on the kind
    // of source write those fields into the journal afterwards, so changing the drive here does
    // not change what they set.
    sources::DriveInfo drive;
    drive.number = 3;
    drive.serial = "S-1";
    drive.size = 8 * GiB;
    drive.sectorSize = 512;
    return initializeCaptureJournal(options, drive);
}

// Gives the text of the error the check throws, or an empty string when it throws nothing. That
// lets accepted and refused rows share one comparison, and makes a refusal with the wrong words
// fail as surely as a missing one.
std::string refusal(const CaptureJournal& journal) {
    return test::errorOf([&] { requireCommandLineOptionValues(journal); });
}

using Edit = std::function<void(CaptureJournalOptions&)>;

// Whatever the archive command accepts is written to a journal that a resume takes back.
TEST(JournalOptionRules, AcceptsEveryJournalTheArchiveCommandsOptionsGive) {
    // Rows are written as changes to default options, so each one holds only what its name is
    // about. The limits appear in pairs that belong together: a 1 GiB chunk is tried with a 1 MiB
    // span and with a span equal to the chunk, and the largest span, 2147483647 MiB, needs the
    // largest chunk because a span may not exceed its chunk.
    const struct {
        const char* what;
        std::function<void(ArchiveOptions&)> choose;
    } cases[] = {
        {"the defaults", [](ArchiveOptions&) {}},
        {"one frame per chunk", [](ArchiveOptions& o) { o.frame_span_bytes = 0; }},
        {"the smallest chunk and span", [](ArchiveOptions& o) { o.chunk_size = GiB, o.frame_span_bytes = MiB; }},
        {"a span as large as the chunk", [](ArchiveOptions& o) { o.chunk_size = GiB, o.frame_span_bytes = GiB; }},
        {"the largest chunk and span",
         [](ArchiveOptions& o) { o.chunk_size = kLargestChunk, o.frame_span_bytes = 2147483647 * MiB; }},
        {"PAR2 at 1 percent", [](ArchiveOptions& o) { o.par2_redundancy_percent = 1; }},
        {"PAR2 at 100 percent, skipped",
         [](ArchiveOptions& o) { o.par2_redundancy_percent = 100, o.skip_par2 = true; }},
        {"gentle rescue, live",
         [](ArchiveOptions& o) {
             // The comma operator makes both assignments one statement. The modes are enumerators
             // here, while the journal holds them as words, so these rows also check that the
             // words written for them are ones the check knows.
             o.rescue_mode = RescueMode::Gentle, o.consistency_mode = sources::ConsistencyMode::Live;
         }},
        {"thorough rescue, snapshot",
         [](ArchiveOptions& o) {
             o.rescue_mode = RescueMode::Thorough, o.consistency_mode = sources::ConsistencyMode::Snapshot;
         }},
        {"best effort, never stopping",
         [](ArchiveOptions& o) {
             // A limit of 0 is a legal value, not a missing one, and must come through the journal
             // as such.
             o.consistency_mode = sources::ConsistencyMode::BestEffort, o.max_consecutive_block_failures = 0;
         }},
        {"texts beyond ASCII",
         [](ArchiveOptions& o) {
             // The check demands UTF-8, not ASCII, so multi-byte characters and a line feed inside
             // the notes have to pass.
             o.label = "Café", o.notes = "Grüße\n", o.provenance.owner = "Zoë", o.signer_fingerprint = "ab12";
         }},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        // Fresh options for each row keep one row's choices out of the next.
        ArchiveOptions options;
        k.choose(options);
        // The command's own check runs first, so that a row stands for something the command
        // accepts. An exception from it ends the test before the journal is looked at, which keeps
        // a bad row from being mistaken for a fault in the journal check.
        validateArchiveOptions(options);
        EXPECT_EQ(refusal(startedWith(options)), "");
    }
}

// Limits are tried from both sides where it matters: 1 MiB passes as a span but 1 MiB less one
// byte does not, and the largest chunk passes but 512 bytes more do not. The messages are compared
// whole, so a change to their wording, or to a key or option name in them, has to be made here
// too.
TEST(JournalOptionRules, EachValueTheOptionsRefuseIsNamedWithItsKeyAndRange) {
    // Shared end of the chunk size messages; the part before it gives the refused size in bytes.
    // For example, GiB + 512 is reported as 1073742336 bytes, which is in range but not a whole
    // number of GiB.
    const std::string chunk =
        "; it must be a whole number of GiB (1073741824 bytes) from 1 to 17179869183 GiB, as --chunk-size-gib allows";
    // A span has three separate ways to fail, and all end in this text. 1048575 bytes is not a
    // whole MiB. 1074790400 bytes is 1025 MiB, whole but above its 1 GiB chunk. 2^31 MiB is given
    // the largest chunk, so there only the limit on the count can refuse it. The span of 0 - MiB
    // wraps to 2^64 - 2^20, which is still a whole number of MiB and so also has to be caught by
    // its size.
    const std::string span =
        "; it must be 0 (one frame per chunk) or a whole number of MiB (1048576 bytes) up to 2147483647 MiB and not "
        "above options.chunk_size, as --frame-span-mib allows";
    const std::string par2 = "; it must be between 1 and 100, as --par2-redundancy allows";
    // The whole message, not an ending: it does not quote the refused word, so "gzip" and "ZSTD"
    // give the same text. The second shows that the comparison is case-sensitive.
    const std::string zstd =
        "capture journal options.compression must be \"zstd\", the only compression this program writes";
    // A row that needs two fields sets both, so that only the value it names can be refused. The 1
    // MiB chunk, for instance, comes with a span of 0, which no chunk size can make too large.
    const struct {
        const char* what;
        Edit edit;
        std::string message;  // empty: accepted
    } cases[] = {
        {"gzip", [](auto& o) { o.compression = "gzip"; }, zstd},
        {"ZSTD", [](auto& o) { o.compression = "ZSTD"; }, zstd},
        {"no chunk size", [](auto& o) { o.chunk_size = 0; }, "capture journal options.chunk_size is 0 bytes" + chunk},
        {"a chunk of 1 MiB", [](auto& o) { o.chunk_size = MiB, o.frame_span_bytes = 0; },
         "capture journal options.chunk_size is 1048576 bytes" + chunk},
        {"a chunk of 1 GiB and one sector", [](auto& o) { o.chunk_size = GiB + 512; },
         "capture journal options.chunk_size is 1073742336 bytes" + chunk},
        {"a chunk beyond the largest count of GiB", [](auto& o) { o.chunk_size = kLargestChunk + 512; },
         "capture journal options.chunk_size is 18446744072635810304 bytes" + chunk},
        {"the largest chunk", [](auto& o) { o.chunk_size = kLargestChunk; }, ""},
        {"a span of one byte", [](auto& o) { o.frame_span_bytes = 1; },
         "capture journal options.frame_span_bytes is 1 bytes" + span},
        {"a span of 1 MiB less one", [](auto& o) { o.frame_span_bytes = MiB - 1; },
         "capture journal options.frame_span_bytes is 1048575 bytes" + span},
        {"a span of 1 MiB", [](auto& o) { o.frame_span_bytes = MiB; }, ""},
        {"a span one MiB above the chunk", [](auto& o) { o.chunk_size = GiB, o.frame_span_bytes = GiB + MiB; },
         "capture journal options.frame_span_bytes is 1074790400 bytes" + span},
        {"a span of 2^31 MiB", [](auto& o) { o.chunk_size = kLargestChunk, o.frame_span_bytes = 2147483648 * MiB; },
         "capture journal options.frame_span_bytes is 2251799813685248 bytes" + span},
        {"a span wrapped from a negative count", [](auto& o) { o.frame_span_bytes = 0 - MiB; },
         "capture journal options.frame_span_bytes is 18446744073708503040 bytes" + span},
        {"PAR2 at 0 percent", [](auto& o) { o.par2_redundancy_percent = 0; },
         "capture journal options.par2_redundancy_percent is 0" + par2},
        {"PAR2 at 101 percent", [](auto& o) { o.par2_redundancy_percent = 101; },
         "capture journal options.par2_redundancy_percent is 101" + par2},
        {"PAR2 at -1 percent", [](auto& o) { o.par2_redundancy_percent = -1; },
         "capture journal options.par2_redundancy_percent is -1" + par2},
        {"a rescue word of the command line", [](auto& o) { o.rescue_mode = "aggressive"; }, ""},
        {"an unknown rescue word", [](auto& o) { o.rescue_mode = "wild"; },
         "unknown rescue mode 'wild' (expected none, gentle, or thorough)"},
        {"a consistency word in capitals", [](auto& o) { o.consistency_mode = "Strict"; },
         "unsupported source consistency mode: Strict"},
        {"a label that is not UTF-8", [](auto& o) { o.label = "caf\xe9"; },
         "capture journal options.label is not valid UTF-8 text; it must be, as --label must be"},
        {"notes cut inside a character", [](auto& o) { o.notes = "Gr\xc3"; },
         "capture journal options.notes is not valid UTF-8 text; it must be, as --notes must be"},
        {"a signer that is not UTF-8", [](auto& o) { o.signer_fingerprint = "\xff"; },
         "capture journal options.signer_fingerprint is not valid UTF-8 text; it must be, as --signer must be"},
        {"a provenance text that is not UTF-8", [](auto& o) { o.provenance.contents_summary = "\x80"; },
         "capture journal options.provenance_contents_summary is not valid UTF-8 text; it must be, as "
         "--contents-summary must be"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        // Each row gets a new journal from default options. The edit is then the only difference
        // from one that the test above shows to be accepted.
        CaptureJournal journal = startedWith(ArchiveOptions{});
        k.edit(journal.options);
        EXPECT_EQ(refusal(journal), k.message);
    }
}

// The manifest records the image's format word as the journal gives it.
TEST(JournalOptionRules, TheImageFormatIsAWordTheImageReadersGive) {
    // Ending for a word that is not on the list. The match is exact: "vhd" fails although two
    // listed words begin with it, and "RAW" fails by its case.
    const std::string words =
        "; it must be one of raw, vhd-fixed, vhd-dynamic, vhdx and e01, the formats of image files "
        "this program reads";
    // An empty word passes for both kinds of source, so the format is optional for an image file.
    // For a drive it is the only accepted value, and even a word from the list gets a message of
    // its own.
    const struct {
        const char* bus;
        const char* word;
        std::string message;  // empty: accepted
    } cases[] = {
        {"ImageFile", "raw", ""},
        {"ImageFile", "vhd-dynamic", ""},
        {"ImageFile", "e01", ""},
        {"ImageFile", "", ""},
        {"ImageFile", "gzip", "capture journal options.source_image_format is \"gzip\"" + words},
        {"ImageFile", "vhd", "capture journal options.source_image_format is \"vhd\"" + words},
        {"ImageFile", "RAW", "capture journal options.source_image_format is \"RAW\"" + words},
        {"SATA", "", ""},
        {"SATA", "raw",
         "capture journal options.source_image_format is \"raw\" but the source is a drive; it must be empty for "
         "a drive"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(std::string(k.bus) + " " + k.word);
        CaptureJournal journal = startedWith(ArchiveOptions{});
        // Only the bus type tells the check that the source is an image. The drive number stays at
        // 3 for all rows, and "raw" is still accepted with "ImageFile" and refused with "SATA".
        journal.source.bus_type = k.bus;
        journal.options.source_image_format = k.word;
        EXPECT_EQ(refusal(journal), k.message);
    }
}

// The parts are named after the base name, and the manifest's [source_image] table names the
// image and its map as the journal gives them.
TEST(JournalOptionRules, TheBaseNameAndTheImagesPathsAreTheCapturesOwn) {
    // Ending for a map name that is not a plain file name, such as one with a folder or a NUL byte
    // in it. Those two rows give no map path either, yet get this message, so the form of the name
    // is judged before the question of where the map is.
    const std::string map =
        "; it must be the file name of the ddrescue map --map gave (options.source_map_path), or empty without a map";
    // Ending shared by the two map keys when the source is a drive. The key's name stands before
    // it, so each key must be refused by itself, without the other being set.
    const std::string drive =
        " names a ddrescue map but the source is a drive; it must be empty for a drive, as "
        "--map is only taken with --from-image";
    // The image flag chooses the journal that the edit is applied to. It matters because the same
    // field can be right for one kind of source and wrong for the other: a map with its path is
    // accepted for an image, while either key alone is refused for a drive.
    const struct {
        const char* what;
        bool image;
        Edit edit;
        std::string message;  // empty: accepted
    } cases[] = {
        {"another base name", false, [](auto& o) { o.image_base_name = "manifest.toml"; },
         "capture journal options.image_base_name is \"manifest.toml\"; it must be \"image.img.zst\", the only name "
         "this program gives the parts of an image"},
        {"a drive with an image path", false, [](auto& o) { o.source_image = "/images/disk.img"; },
         "capture journal options.source_image is \"/images/disk.img\" but the source is a drive; it must be empty "
         "for a drive"},
        {"a drive with a map", false, [](auto& o) { o.source_map = "disk.map"; },
         "capture journal options.source_map" + drive},
        {"a drive with a map's path", false, [](auto& o) { o.source_map_path = "/maps/disk.map"; },
         "capture journal options.source_map_path" + drive},
        {"an image with its map", true,
         [](auto& o) { o.source_map = "disk.map", o.source_map_path = "/maps/disk.map"; }, ""},
        // Journals of earlier versions name the map without its folder, and are taken only with the
        // regions imported from it (TakesAMapOnlyFromTheJournalOfACaptureThatHadOne).
        {"an image with a map of an earlier journal, no region imported", true,
         [](auto& o) { o.source_map = "disk.map"; },
         "capture journal options.source_map is \"disk.map\" but the journal neither says where that map is "
         "(options.source_map_path) nor holds a region imported from it: remove the source_map line from the "
         "journal if the capture was made without --map, or else add the map's full path to it as "
         "options.source_map_path"},
        {"an image path other than the source's", true, [](auto& o) { o.source_image = "/etc/shadow"; },
         "capture journal options.source_image is \"/etc/shadow\" but source.device_path is \"/images/disk.img\"; "
         "both must name the image file --from-image gave"},
        {"an image path that is not UTF-8", true, [](auto& o) { o.source_image = "/images/\xff"; },
         "capture journal options.source_image is not valid UTF-8 text; it must be, as --from-image must be"},
        {"a map's name that is not its path's", true,
         [](auto& o) { o.source_map = "other.map", o.source_map_path = "/maps/disk.map"; },
         "capture journal options.source_map is \"other.map\" but options.source_map_path is \"/maps/disk.map\"; "
         "source_map must be the file name that path ends in, that of the ddrescue map --map gave"},
        {"a map's name with a folder", true, [](auto& o) { o.source_map = "maps/disk.map"; },
         "capture journal options.source_map is \"maps/disk.map\"" + map},
        // The name's line removed: the path alone stands, and either way out is named.
        {"a map's path without its name", true, [](auto& o) { o.source_map_path = "/maps/disk.map"; },
         "capture journal options.source_map_path is \"/maps/disk.map\" but the journal has no options.source_map: "
         "put the map's file name back as options.source_map, or remove source_map_path if the capture had no map"},
        {"a map's name that is not UTF-8", true, [](auto& o) { o.source_map = "disk\xc3.map"; },
         "capture journal options.source_map is not valid UTF-8 text; it must be, as --map must be"},
        // A name is at most what a folder entry can hold, with or without the map's path.
        {"a map's name as long as a file name may be", true,
         [](auto& o) { o.source_map = std::string(255, 'm'), o.source_map_path = "/maps/" + o.source_map; }, ""},
        {"a map's name longer than a file name may be", true, [](auto& o) { o.source_map = std::string(256, 'm'); },
         "capture journal options.source_map is 256 bytes long; it must be the file name of the ddrescue map --map "
         "gave, at most 255 bytes"},
        {"a map's name and path of a name too long", true,
         [](auto& o) { o.source_map = std::string(100000, 'm'), o.source_map_path = "/maps/" + o.source_map; },
         "capture journal options.source_map is 100000 bytes long; it must be the file name of the ddrescue map "
         "--map gave, at most 255 bytes"},
        {"a map's name holding a byte no file name holds", true,
         [](auto& o) { o.source_map = std::string("disk\0.map", 9); },
         "capture journal options.source_map is \"disk\\x00.map\"" + map},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        CaptureJournal journal = startedWith(ArchiveOptions{});
        // Turns the drive's journal into that of an image file. These fields have to agree with
        // each other, as the device path and source_image must be the same text, or the row would
        // be refused for that instead of for its own edit.
        if (k.image) {
            journal.source.drive_number = -1;
            journal.source.bus_type = "ImageFile";
            journal.source.device_path = journal.options.source_image = "/images/disk.img";
            journal.options.source_image_format = "raw";
        }
        // The edit comes after the image fields are set, so a row can overwrite one of them. The
        // "/etc/shadow" row does this and leaves device_path as it was, which gives the mismatch
        // it tests.
        k.edit(journal.options);
        EXPECT_EQ(refusal(journal), k.message);
    }
}

// The manifest and SUMMARY.txt name the map as the source of the image's unreadable regions: a
// journal names one only where it records where the capture took it from, or, as journals of
// earlier versions do, holds the regions imported from it.
TEST(JournalOptionRules, TakesAMapOnlyFromTheJournalOfACaptureThatHadOne) {
    // Follows the quoted map name when neither proof of a map is there. It offers two ways out
    // because the journal alone does not show whether the name or the path is the wrong part.
    const std::string noMap =
        " but the journal neither says where that map is (options.source_map_path) nor holds a region imported "
        "from it: remove the source_map line from the journal if the capture was made without --map, or else add "
        "the map's full path to it as options.source_map_path";
    // A region counts as imported from the map only with both 0 attempts and the detail
    // kSourceMapRegionDetail. The last row comes close in three ways and is still refused: one
    // error has another detail and 3 attempts, one has 0 attempts but another detail, and one has
    // the right detail but 1 attempt.
    const struct {
        const char* what;
        const char* name;
        const char* path;
        // The journal's read errors: offset, attempts and detail.
        std::vector<CaptureReadError> errors;
        std::string message;  // empty: accepted
    } cases[] = {
        {"no map", "", "", {}, ""},
        {"a map with its path", "disk.map", "/maps/disk.map", {}, ""},
        {"an earlier journal's map with its regions", "disk.map", "", {{512, 512, 0, kSourceMapRegionDetail}}, ""},
        {"a map's name alone", "rescue.map", "", {}, "capture journal options.source_map is \"rescue.map\"" + noMap},
        {"a name alone beside read errors of the capture's own",
         "AAAAAAAAAA",
         "",
         {{512, 512, 3, "unresolved after immediate sector retry"},
          {1024, 512, 0, "acquisition error recorded by the source image container"},
          {2048, 512, 1, kSourceMapRegionDetail}},
         "capture journal options.source_map is \"AAAAAAAAAA\"" + noMap},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        CaptureJournal journal = startedWith(ArchiveOptions{});
        journal.source.drive_number = -1;
        journal.source.bus_type = "ImageFile";
        journal.source.device_path = journal.options.source_image = "/images/disk.img";
        journal.options.source_image_format = "raw";
        journal.options.source_map = k.name;
        journal.options.source_map_path = k.path;
        // The errors are put into the journal as they stand, without any totals being adjusted,
        // since this check looks only at whether one of them came from the map.
        journal.read_errors = k.errors;
        EXPECT_EQ(refusal(journal), k.message);
    }
}

}  // namespace
}  // namespace ovl::capture
