/*
 * Checks how the words of the archive command become an ArchiveOptions record, and which records
 * are then accepted. parseArchiveOptions reads the words, fills the fields and reports through its
 * second argument whether a source was named; validateArchiveOptions then judges the finished
 * record. The tests keep the two steps apart, since some bad values are refused while parsing and
 * others only by the validation. Most of them are tables of words with the expected field or the
 * exact message.
 */
#include "commands/archive_option_parser.h"

#include <gtest/gtest.h>

#include <functional>

#include "base/tool_error.h"
#include "capture/options/capture_option_table.h"
#include "test_support/error_text.h"

namespace ovl::commands {
namespace {

// Puts the program and command names in front, as the parser expects them there and reads options
// only after them.
Args archiveArgs(std::initializer_list<const char*> words) {
    Args args = {"ovl", "archive"};
    for (const char* w : words) args.emplace_back(w);
    return args;
}

// Runs the parser alone, so a message from here was raised before any validation. The text is
// empty when nothing was thrown.
std::string parseError(const Args& args) {
    bool named = false;
    return test::errorOf([&] { parseArchiveOptions(args, named); });
}

TEST(ArchiveOptionParser, NoWordsGiveTheDefaults) {
    // Starts as true so that the check below shows the parser clearing it, not just leaving it
    // alone.
    bool named = true;
    const capture::ArchiveOptions o = parseArchiveOptions(archiveArgs({}), named);
    EXPECT_FALSE(named);
    EXPECT_EQ(o.drive_number, -1);
    // 4 GiB per chunk, and below it 256 MiB per frame.
    EXPECT_EQ(o.chunk_size, 4294967296ull);
    EXPECT_EQ(o.frame_span_bytes, 268435456ull);
    EXPECT_EQ(o.par2_redundancy_percent, 100);
    EXPECT_EQ(o.max_consecutive_block_failures, 8);
    // Zero is the value of an option not given, and the validation lets it pass although its
    // message speaks of 1 to 22.
    EXPECT_EQ(o.zstd_level, 0);
    EXPECT_EQ(o.zstd_threads, 0);
    EXPECT_EQ(o.zstd_long, capture::LongMatchingMode::Auto);
    EXPECT_EQ(o.rescue_mode, capture::RescueMode::None);
    EXPECT_EQ(o.consistency_mode, sources::ConsistencyMode::Strict);
    EXPECT_FALSE(o.skip_par2 || o.skip_verify || o.allow_system_drive || o.allow_destination_on_source ||
                 o.allow_low_space || o.allocation_priority || o.snapshot_unlocked_bitlocker || o.skip_drive_health);
    EXPECT_TRUE(o.out_dir.empty() && o.source_image.empty() && o.source_map.empty() && o.provenance_dir.empty());
    // The defaults must satisfy the rules themselves, or an archive command without tuning options
    // could not run.
    EXPECT_NO_THROW(capture::validateArchiveOptions(o));
}

// Every option word, with the field it sets.
TEST(ArchiveOptionParser, EachWordSetsItsField) {
    struct Case {
        // The option word, followed by its value if it takes one.
        std::vector<const char*> words;
        std::function<bool(const capture::ArchiveOptions&)> check;
        // Expected source flag. Only --drive and --from-image set it; --map goes with a source but
        // does not name one.
        bool names_source;
    };
    // Besides plain values the table holds other spellings that end in the same field value:
    // /backups/./ is stored as /backups, off means the same as none, and aggressive the same as
    // thorough. The sizes are stored in bytes, so 64 MiB becomes 64 << 20 = 67108864. The largest
    // chunk size, 17179869183 GiB, is 2^34 - 1 and still fits 64 bits after the shift by 30.
    const std::vector<Case> cases = {
        {{"--drive", "3"}, [](const auto& o) { return o.drive_number == 3; }, true},
        {{"--drive", "-2"}, [](const auto& o) { return o.drive_number == -2; }, true},
        {{"--from-image", "/img/disk.vhd"}, [](const auto& o) { return o.source_image == "/img/disk.vhd"; }, true},
        {{"--map", "d.map"}, [](const auto& o) { return o.source_map == "d.map"; }, false},
        {{"--out", "/backups"}, [](const auto& o) { return o.out_dir == "/backups"; }, false},
        {{"--out", "/backups/./"}, [](const auto& o) { return o.out_dir == "/backups"; }, false},
        {{"--label", "My Disk"}, [](const auto& o) { return o.label == "My Disk"; }, false},
        {{"--notes", "n"}, [](const auto& o) { return o.notes == "n"; }, false},
        {{"--owner", "Ann"}, [](const auto& o) { return o.provenance.owner == "Ann"; }, false},
        {{"--computer", "pc"}, [](const auto& o) { return o.provenance.computer == "pc"; }, false},
        {{"--in-use-from", "1999"}, [](const auto& o) { return o.provenance.in_use_from == "1999"; }, false},
        {{"--in-use-to", "2009"}, [](const auto& o) { return o.provenance.in_use_to == "2009"; }, false},
        {{"--why-archived", "w"}, [](const auto& o) { return o.provenance.why_archived == "w"; }, false},
        {{"--contents-summary", "c"}, [](const auto& o) { return o.provenance.contents_summary == "c"; }, false},
        {{"--provenance-dir", "/p"}, [](const auto& o) { return o.provenance_dir == "/p"; }, false},
        {{"--zstd-level", "19"}, [](const auto& o) { return o.zstd_level == 19; }, false},
        {{"--zstd-threads", "4"}, [](const auto& o) { return o.zstd_threads == 4; }, false},
        {{"--zstd-long", "auto"}, [](const auto& o) { return o.zstd_long == capture::LongMatchingMode::Auto; }, false},
        {{"--zstd-long", "on"}, [](const auto& o) { return o.zstd_long == capture::LongMatchingMode::On; }, false},
        {{"--zstd-long", "off"}, [](const auto& o) { return o.zstd_long == capture::LongMatchingMode::Off; }, false},
        {{"--frame-span-mib", "0"}, [](const auto& o) { return o.frame_span_bytes == 0; }, false},
        {{"--frame-span-mib", "64"}, [](const auto& o) { return o.frame_span_bytes == 64ull << 20; }, false},
        {{"--frame-span-mib", "2147483647"},
         [](const auto& o) { return o.frame_span_bytes == 2147483647ull << 20; },
         false},
        {{"--chunk-size-gib", "1"}, [](const auto& o) { return o.chunk_size == 1ull << 30; }, false},
        {{"--chunk-size-gib", "17179869183"},
         [](const auto& o) { return o.chunk_size == 17179869183ull << 30; },
         false},
        {{"--par2-redundancy", "10"}, [](const auto& o) { return o.par2_redundancy_percent == 10; }, false},
        {{"--skip-par2"}, [](const auto& o) { return o.skip_par2; }, false},
        {{"--skip-verify"}, [](const auto& o) { return o.skip_verify; }, false},
        {{"--allow-system-drive"}, [](const auto& o) { return o.allow_system_drive; }, false},
        {{"--allow-destination-on-source"}, [](const auto& o) { return o.allow_destination_on_source; }, false},
        {{"--allow-low-space"}, [](const auto& o) { return o.allow_low_space; }, false},
        {{"--allocation-priority"}, [](const auto& o) { return o.allocation_priority; }, false},
        {{"--rescue", "none"}, [](const auto& o) { return o.rescue_mode == capture::RescueMode::None; }, false},
        {{"--rescue", "off"}, [](const auto& o) { return o.rescue_mode == capture::RescueMode::None; }, false},
        {{"--rescue", "gentle"}, [](const auto& o) { return o.rescue_mode == capture::RescueMode::Gentle; }, false},
        {{"--rescue", "thorough"}, [](const auto& o) { return o.rescue_mode == capture::RescueMode::Thorough; }, false},
        {{"--rescue", "aggressive"},
         [](const auto& o) { return o.rescue_mode == capture::RescueMode::Thorough; },
         false},
        {{"--max-consecutive-failures", "0"},
         [](const auto& o) { return o.max_consecutive_block_failures == 0; },
         false},
        {{"--consistency", "strict"},
         [](const auto& o) { return o.consistency_mode == sources::ConsistencyMode::Strict; },
         false},
        {{"--consistency", "best-effort"},
         [](const auto& o) { return o.consistency_mode == sources::ConsistencyMode::BestEffort; },
         false},
        {{"--consistency", "live"},
         [](const auto& o) { return o.consistency_mode == sources::ConsistencyMode::Live; },
         false},
        {{"--consistency", "snapshot"},
         [](const auto& o) { return o.consistency_mode == sources::ConsistencyMode::Snapshot; },
         false},
        {{"--snapshot-bitlocker", "raw"}, [](const auto& o) { return !o.snapshot_unlocked_bitlocker; }, false},
        {{"--snapshot-bitlocker", "unlocked"}, [](const auto& o) { return o.snapshot_unlocked_bitlocker; }, false},
        {{"--skip-drive-health"}, [](const auto& o) { return o.skip_drive_health; }, false},
        {{"--signer", "sha1:AB"}, [](const auto& o) { return o.signer_fingerprint == "sha1:AB"; }, false},
    };
    for (const Case& c : cases) {
        Args args = {"ovl", "archive"};
        for (const char* w : c.words) args.emplace_back(w);
        // Reset for each case, so the flag from a case before cannot carry over.
        bool named = false;
        const capture::ArchiveOptions o = parseArchiveOptions(args, named);
        // A switch has no second word, so the message must not index one.
        EXPECT_TRUE(c.check(o)) << c.words[0] << " " << (c.words.size() > 1 ? c.words[1] : "");
        EXPECT_EQ(named, c.names_source) << c.words[0];
    }
}

TEST(ArchiveOptionParser, ARepeatedOptionOverwritesTheEarlierValue) {
    bool named = false;
    // The later values of --rescue and --snapshot-bitlocker are the defaults. They pass only if
    // the parser writes them over the earlier choice, which a test with a single option could not
    // show.
    const capture::ArchiveOptions o = parseArchiveOptions(
        archiveArgs({"--label", "first", "--drive", "1", "--label", "second", "--drive", "2", "--rescue", "gentle",
                     "--rescue", "none", "--snapshot-bitlocker", "unlocked", "--snapshot-bitlocker", "raw"}),
        named);
    EXPECT_EQ(o.label, "second");
    EXPECT_EQ(o.drive_number, 2);
    EXPECT_EQ(o.rescue_mode, capture::RescueMode::None);
    EXPECT_FALSE(o.snapshot_unlocked_bitlocker);
}

TEST(ArchiveOptionParser, BadWordsAndValuesFailWithTheirMessages) {
    // Shared ending of the range messages for --frame-span-mib. They quote the value as given,
    // also for one such as 99999999999 that does not fit 32 bits.
    const std::string spanRule =
        " is out of range: it must be 0 (one frame per chunk) or a number of MiB from 1 to 2147483647, and not above "
        "the chunk size";
    // Text that is no number gives "invalid integer", and so does a number that does not fit the
    // option's type: 2147483648 is one too many for --drive. The chunk size is read as unsigned,
    // so -1 is no integer there, while 0 and 17179869184 are integers out of range; the latter is
    // 2^34 GiB, or 2^64 bytes, one more than 64 bits can hold.
    const struct {
        std::vector<const char*> words;
        std::string message;
    } cases[] = {
        {{"--Drive", "0"}, "unknown argument: --Drive"},
        {{"archive"}, "unknown argument: archive"},
        {{"--drive", "0", "extra"}, "unknown argument: extra"},
        {{"--drive=0"}, "unknown argument: --drive=0"},
        {{"--drive"}, "missing value for --drive"},
        {{"--out"}, "missing value for --out"},
        {{"--label", "x", "--notes"}, "missing value for --notes"},
        {{"--zstd-long"}, "missing value for --zstd-long"},
        {{"--drive", "x"}, "invalid integer for --drive: x"},
        {{"--drive", "+1"}, "invalid integer for --drive: +1"},
        {{"--drive", "2147483648"}, "invalid integer for --drive: 2147483648"},
        {{"--zstd-level", "1.5"}, "invalid integer for --zstd-level: 1.5"},
        {{"--zstd-threads", ""}, "invalid integer for --zstd-threads: "},
        {{"--frame-span-mib", "4096x"}, "invalid integer for --frame-span-mib: 4096x"},
        // Out of the option's range, in words that state the whole rule.
        {{"--frame-span-mib", "-1"}, "--frame-span-mib -1" + spanRule},
        {{"--frame-span-mib", "-2147483648"}, "--frame-span-mib -2147483648" + spanRule},
        {{"--frame-span-mib", "2147483648"}, "--frame-span-mib 2147483648" + spanRule},
        {{"--frame-span-mib", "99999999999"}, "--frame-span-mib 99999999999" + spanRule},
        {{"--par2-redundancy", " 5"}, "invalid integer for --par2-redundancy:  5"},
        {{"--max-consecutive-failures", "many"}, "invalid integer for --max-consecutive-failures: many"},
        {{"--chunk-size-gib", "-1"}, "invalid integer for --chunk-size-gib: -1"},
        {{"--chunk-size-gib", "0"}, "--chunk-size-gib is out of range"},
        {{"--chunk-size-gib", "17179869184"}, "--chunk-size-gib is out of range"},
        {{"--chunk-size-gib", "18446744073709551616"}, "invalid integer for --chunk-size-gib: 18446744073709551616"},
        {{"--zstd-long", "ON"}, "invalid long-distance matching mode 'ON' (expected auto, on, or off)"},
        {{"--rescue", "fast"}, "unknown rescue mode 'fast' (expected none, gentle, or thorough)"},
        {{"--max-consecutive-failures", "-1"}, "--max-consecutive-failures cannot be negative"},
        {{"--consistency", "Strict"}, "unsupported source consistency mode: Strict"},
        {{"--snapshot-bitlocker", "clear"}, "--snapshot-bitlocker must be raw or unlocked"},
    };
    for (const auto& c : cases) {
        Args args = {"ovl", "archive"};
        for (const char* w : c.words) args.emplace_back(w);
        // The whole message is compared, so a change of wording in the parser has to be made here
        // too.
        EXPECT_EQ(parseError(args), c.message) << c.words[0];
    }
}

TEST(ArchiveOptionValidation, EachRuleHasItsMessageAndRunsInOrder) {
    // Raised by the validation, as the limit depends on another option. The parser cannot judge it
    // while reading, since --chunk-size-gib may still follow.
    const std::string frameSpan = "--frame-span-mib must not exceed the chunk size; use 0 for one frame per chunk";
    // The pairs sit on both sides of each limit. A span of 4096 MiB equals the default 4 GiB chunk
    // and passes, 4097 does not; with a 1 GiB chunk 2048 is already too much. The cases with
    // several faults fix the order of the rules: level, threads, frame span, then redundancy.
    const struct {
        std::vector<const char*> words;
        std::string message;  // empty: accepted
    } cases[] = {
        {{"--zstd-level", "0"}, ""},
        {{"--zstd-level", "1"}, ""},
        {{"--zstd-level", "22"}, ""},
        {{"--zstd-level", "23"}, "--zstd-level must be between 1 and 22"},
        {{"--zstd-level", "-1"}, "--zstd-level must be between 1 and 22"},
        {{"--zstd-threads", "-1"}, "--zstd-threads cannot be negative"},
        {{"--zstd-threads", "64"}, ""},
        {{"--zstd-threads", "65"}, "--zstd-threads must be at most 64"},
        {{"--frame-span-mib", "4096"}, ""},
        {{"--frame-span-mib", "4097"}, frameSpan},
        {{"--frame-span-mib", "5000"}, frameSpan},
        {{"--frame-span-mib", "2048", "--chunk-size-gib", "1"}, frameSpan},
        {{"--frame-span-mib", "0", "--chunk-size-gib", "1"}, ""},
        {{"--par2-redundancy", "0"}, "--par2-redundancy must be between 1 and 100"},
        {{"--par2-redundancy", "1"}, ""},
        {{"--par2-redundancy", "100"}, ""},
        {{"--par2-redundancy", "101"}, "--par2-redundancy must be between 1 and 100"},
        // The first broken rule decides.
        {{"--par2-redundancy", "0", "--zstd-level", "30", "--zstd-threads", "-3"},
         "--zstd-level must be between 1 and 22"},
        {{"--par2-redundancy", "0", "--frame-span-mib", "5000", "--zstd-threads", "99"},
         "--zstd-threads must be at most 64"},
        {{"--par2-redundancy", "0", "--frame-span-mib", "5000"}, frameSpan},
    };
    for (const auto& c : cases) {
        Args args = {"ovl", "archive"};
        for (const char* w : c.words) args.emplace_back(w);
        bool named = false;
        // Kept outside the try block, so that a refusal by the parser fails the test instead of
        // passing for a validation message.
        const capture::ArchiveOptions o = parseArchiveOptions(args, named);
        std::string message;
        try {
            // Leaves the message empty when the record is accepted, which is what the empty
            // entries in the table stand for.
            capture::validateArchiveOptions(o);
        } catch (const ToolError& e) {
            message = e.what();
        }
        // Each case here has at least a word and a value, so the second word can be printed
        // without a check.
        EXPECT_EQ(message, c.message) << c.words[0] << " " << c.words[1];
    }
    // A chunk size of zero can only come from a record built elsewhere.
    capture::ArchiveOptions zero;
    zero.chunk_size = 0;
    // The default span of 256 MiB would exceed a chunk of zero. With 0 the chunk size is the only
    // rule broken, so the message does not depend on which rule runs first.
    zero.frame_span_bytes = 0;
    // The inner catch checks the text and the rethrow lets EXPECT_THROW see the type. Without the
    // rethrow the outer check would report that nothing was thrown.
    EXPECT_THROW(
        {
            try {
                capture::validateArchiveOptions(zero);
            } catch (const ToolError& e) {
                EXPECT_STREQ(e.what(), "--chunk-size-gib must be greater than zero");
                throw;
            }
        },
        ToolError);
}

// The texts a capture stores in its journal and manifest are kept as given, so one that is not
// UTF-8 is refused, naming its option, before anything is written; valid text of any script passes.
TEST(ArchiveOptionValidation, TextOptionsThatAreNotUtf8AreRefusedNamingTheOption) {
    std::vector<std::string> textWords;
    // The words come from the option table itself, so a text option added there is noticed here.
    for (const capture::capture_options::CaptureOption& option : capture::capture_options::table()) {
        if (option.form == capture::capture_options::ValueForm::text) textWords.emplace_back(option.word);
    }
    // In table order. Options that take a path, such as --out and --map, are not of the text form
    // and so are not listed. A new text option fails this comparison until it is added, and the
    // loop below then covers it as well.
    const std::vector<std::string> expected = {"--signer",    "--label",        "--notes",
                                               "--owner",     "--computer",     "--in-use-from",
                                               "--in-use-to", "--why-archived", "--contents-summary"};
    EXPECT_EQ(textWords, expected);
    // Each invalid value breaks UTF-8 in a different way, so a check that only looks for stray
    // high bytes or cut sequences would let some through. The valid ones mix two-byte and
    // three-byte characters, and empty text counts as valid.
    const struct {
        std::string value;
        bool valid;
    } values[] = {
        {"\xff", false},          // never in UTF-8
        {"Ann \xc3", false},      // a sequence cut short
        {"\xc0\x80", false},      // overlong
        {"\xed\xa0\x80", false},  // a surrogate
        {"Caf\xc3\xa9 \xe2\x98\x83", true},
        {"", true},
    };
    // Tries each value with each option, since a rule that left out one field would otherwise go
    // unnoticed.
    for (const std::string& word : textWords) {
        for (const auto& v : values) {
            // The source image is the same in each run, which leaves the text under test as the
            // only thing that can be refused.
            const Args args = {"ovl", "archive", "--from-image", "disk.img", word, v.value};
            bool named = false;
            // The parser has to take the bad text without complaint; only the validation refuses
            // it.
            const capture::ArchiveOptions o = parseArchiveOptions(args, named);
            const std::string message = test::errorOf([&] { capture::validateArchiveOptions(o); });
            // Valid text must give no message at all, and the refusal begins with the option's
            // word, so the user can tell which of several texts to correct.
            EXPECT_EQ(message, v.valid ? "" : word + " is not valid UTF-8 text") << word << " " << v.value;
        }
    }
}

}  // namespace
}  // namespace ovl::commands
