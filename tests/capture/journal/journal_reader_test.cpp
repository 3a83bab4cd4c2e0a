/*
 * Tests how a capture journal is read back, from single values up to the file on disk. The text
 * tests render a sample journal once with the writer, change a line or two of it through small
 * helpers, and expect parseCaptureJournal to give either an equal journal or one exact message.
 * The value parsers are also called directly with a line number, which serves their messages. The
 * last test goes through the directory and file entry points, where size and existence count as
 * well.
 */
#include "capture/journal/journal_reader.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "base/tool_error.h"
#include "capture/journal/journal_writer.h"
#include "test_support/error_text.h"
#include "test_support/journal_fixture.h"
#include "test_support/temp_dir.h"

namespace ovl::capture {
namespace {
namespace fs = std::filesystem;

using test::errorOf;

// Rendered on first use and then shared by the tests as constant text. The helpers below return
// changed copies, so no case sees another's edit. Because the text comes from the writer, a key it
// stops writing shows up here as a line that cannot be found.
const std::string& baseText() {
    static const std::string text = renderCaptureJournal(test::sampleDriveJournal());
    return text;
}

// The base text with the first line that begins with `from` replaced by `to` (which may hold
// several lines, or none).
std::string replaceLine(const std::string& text, const std::string& from, const std::string& to) {
    // The line feed in front of the search text ties the match to the start of a line. With no
    // match, find returns npos, and adding 1 wraps it to 0, the value the next line reports. If
    // several lines begin alike, as in repeated tables, the first is taken.
    const std::size_t at = text[0] == from[0] && text.rfind(from, 0) == 0 ? 0 : text.find("\n" + from) + 1;
    EXPECT_NE(at, 0u) << "no line begins with " << from;
    const std::size_t end = text.find('\n', at);
    // The old line goes together with its line feed. An empty replacement adds none back, so the
    // line vanishes instead of leaving a blank one, and the lines after it move up by one.
    return text.substr(0, at) + to + (to.empty() ? "" : "\n") + text.substr(end + 1);
}

// Matches up to the line feed, so the caller has to give the line's full end, value included, not
// just its key. In a repeated table the text goes after the first match.
std::string insertAfter(const std::string& text, const std::string& line, const std::string& extra) {
    const std::size_t at = text.find(line + "\n");
    EXPECT_NE(at, std::string::npos) << line;
    return text.substr(0, at + line.size() + 1) + extra + "\n" + text.substr(at + line.size() + 1);
}

// Counts from 1, as the reader's messages do, and gives 0 when no line begins that way.
std::size_t lineOf(const std::string& text, const std::string& start) {
    std::size_t line = 1;
    std::size_t pos = 0;
    while (text.compare(pos, start.size(), start) != 0) {
        pos = text.find('\n', pos);
        // After a final line feed, pos equals the size of the text. The comparison there sees an
        // empty rest, and this search then ends the loop.
        if (pos == std::string::npos) return 0;
        ++pos;
        ++line;
    }
    return line;
}

// The line number is looked up in the text it is given, which for the cases below is the unchanged
// base. That fits a line replaced by one other line, since nothing moves; a fault on an added line
// needs its own arithmetic, as the duplicate key does with its + 1.
std::string at(const std::string& text, const std::string& start, const std::string& what) {
    return "capture journal line " + std::to_string(lineOf(text, start)) + ": " + what;
}

TEST(ReadCaptureJournal, StructuralFaultsFailWithTheirMessages) {
    const std::string& base = baseText();
    // Removing this line leaves a chunk entry without a required key. One case adds a bad section
    // header after it as well, to show which of the two faults is reported first.
    const std::string noSha = replaceLine(base, "sha256 = \"" + test::hexDigest('a'), "");
    const std::string twoSources = base + "[source]\n";
    // The messages come in two kinds. Faults of form, such as a bad key or an unquoted string,
    // give a line number. Unknown or missing keys and values out of range name the key instead.
    // The range cases lie one step outside: 4294967296 is 2^32, and -2147483649 is one below the
    // smallest signed 32-bit value.
    const struct {
        std::string text;
        std::string message;
    } cases[] = {
        {"\xEF\xBB\xBF" + base, "capture journal must be UTF-8 without a BOM"},
        {base.substr(0, 10) + std::string(1, '\0') + base.substr(10), "capture journal contains a NUL byte"},
        {replaceLine(base, "[[chunks]]", "[chunks]"), at(base, "[[chunks]]", "unknown section")},
        {replaceLine(base, "[rescue]", "[rescue] # totals"), at(base, "[rescue]", "unknown section")},
        {replaceLine(base, "[rescue]", "[Rescue]"), at(base, "[rescue]", "unknown section")},
        {twoSources, "duplicate capture journal section: source"},
        {replaceLine(base, "machine = ", "machine \"WORKBENCH\""), at(base, "machine = ", "expected key = value")},
        {replaceLine(base, "raw_committed = ", "Raw_committed = 2097152"), at(base, "raw_committed = ", "invalid key")},
        {replaceLine(base, "raw_committed = ", "raw-committed = 2097152"), at(base, "raw_committed = ", "invalid key")},
        {replaceLine(base, "raw_committed = ", " = 2097152"), at(base, "raw_committed = ", "invalid key")},
        {insertAfter(base, "raw_committed = 2097152", "raw_committed = 2097152"),
         "capture journal line " + std::to_string(lineOf(base, "raw_committed = ") + 1) +
             ": duplicate key raw_committed"},
        {insertAfter(base, "raw_committed = 2097152", "bogus = 1"), "unknown capture journal root key: bogus"},
        {insertAfter(base, "[source]", "bogus = 1"), "unknown capture journal source key: bogus"},
        {insertAfter(base, "[options]", "compression_strategy = 1"),
         "unknown capture journal options key: compression_strategy"},
        {insertAfter(base, "[rescue]", "passes = 1"), "unknown capture journal rescue key: passes"},
        {insertAfter(base, "[consistency]", "x = 1"), "unknown capture journal consistency key: x"},
        {insertAfter(base, "[transaction]", "state = 1"), "unknown capture journal transaction key: state"},
        {insertAfter(base, "[[chunks]]", "path = \"x\""), "unknown capture journal chunk key: path"},
        {insertAfter(base, "[[read_errors]]", "count = 1"), "unknown capture journal read-error key: count"},
        {insertAfter(base, "[[snapshots]]", "guid = \"g\""), "unknown capture journal snapshot key: guid"},
        {base.substr(0, base.find("[transaction]")), "capture journal missing transaction.active"},
        {replaceLine(base, "schema_version = ", ""), "capture journal missing root.schema_version"},
        {replaceLine(base, "label = ", ""), "capture journal missing options.label"},
        {replaceLine(base, "last_sample_sha256 = ", ""), "capture journal missing source.last_sample_sha256"},
        // The entry is completed when the next header arrives, before later faults are seen.
        {insertAfter(noSha, "last_error = \"errno 5: Input/output error\"", "[bogus]"),
         "capture journal missing chunks.sha256"},
        {replaceLine(base, "attempts = 3", ""), "capture journal missing read_errors.attempts"},
        {replaceLine(base, "bitlocker = false", ""), "capture journal missing snapshots.bitlocker"},
        {replaceLine(base, "state = ", "state = \"running\""), "unsupported capture journal state: running"},
        {replaceLine(base, "state = ", "state = capturing"), at(base, "state = ", "expected a quoted string")},
        {replaceLine(base, "raw_committed = ", "raw_committed = 2097152 # two chunks"),
         at(base, "raw_committed = ", "invalid unsigned integer")},
        {replaceLine(base, "label = ", "label = \"x\" # note"), at(base, "label = ", "expected a quoted string")},
        {replaceLine(base, "compression_level = ", "compression_level = +12"),
         at(base, "compression_level = ", "invalid signed integer")},
        {replaceLine(base, "sector_size = ", "sector_size = 4294967296"),
         "capture journal value out of range: sector_size"},
        {replaceLine(base, "drive_number = ", "drive_number = -2147483649"),
         "capture journal value out of range: drive_number"},
        {replaceLine(base, "max_consecutive_block_failures = ", "max_consecutive_block_failures = 2147483648"),
         "capture journal value out of range: max_consecutive_block_failures"},
        {replaceLine(base, "skip_par2 = ", "skip_par2 = True"), at(base, "skip_par2 = ", "invalid Boolean")},
        {replaceLine(base, "skip_par2 = ", "skip_par2 = 1"), at(base, "skip_par2 = ", "invalid Boolean")},
        // Parsed records are validated before they are returned.
        {replaceLine(base, "raw_committed = ", "raw_committed = 2097153"),
         "capture journal committed byte count is inconsistent"},
    };
    // The message also labels the failure, since the rows have no names and the journal text would
    // be too long to print.
    for (const auto& c : cases) EXPECT_EQ(errorOf([&] { parseCaptureJournal(c.text); }), c.message) << c.message;
}

TEST(ReadCaptureJournal, AcceptsTheLayoutsTheFormatAllows) {
    const std::string& base = baseText();
    const CaptureJournal expected = test::sampleDriveJournal();
    // Spacing around the key, the "=" and the value; comments and blank lines anywhere; no
    // final line feed; tables in another order; optional keys absent keep their defaults.
    std::string spaced = replaceLine(base, "raw_committed = ", "raw_committed=2097152");
    // Tabs and spaces are mixed on purpose, and the line above has none around its "=", so both
    // extremes are read in one text.
    spaced = replaceLine(spaced, "machine = ", " \t machine   =   \"WORKBENCH\"  \t");
    spaced = insertAfter(spaced, "[options]", "\n   # a comment\n\t\n");
    EXPECT_EQ(parseCaptureJournal(spaced), expected);
    // The last two characters are cut off and the result must still equal the whole journal, so
    // neither may be needed to end a value or a table.
    EXPECT_EQ(parseCaptureJournal(base.substr(0, base.size() - 2)), expected);

    const std::size_t rescue = base.find("[rescue]");
    const std::size_t consistency = base.find("[consistency]");
    // Moves the rescue table to the very end: first everything before it, then the text from the
    // consistency table on, then the rescue table itself. This relies on the writer putting rescue
    // somewhere before consistency.
    const std::string reordered =
        base.substr(0, rescue) + base.substr(consistency) + base.substr(rescue, consistency - rescue);
    EXPECT_EQ(parseCaptureJournal(reordered), expected);

    std::string trimmed = base;
    for (const char* optional :
         {"compression_workers = ", "compression_long_distance = ", "frame_span_bytes = ", "skip_drive_health = ",
          "signer_fingerprint = ", "allocation_priority = ", "max_consecutive_block_failures = ",
          "snapshot_unlocked_bitlocker = ", "source_image = ", "source_image_format = ", "source_map = ",
          "provenance_owner = ", "timeouts = ", "read_order = ", "priority_cached_bytes = ",
          "priority_failed_bytes = "}) {
        // Each pass removes one more line from the same text, so at the end all the optional keys
        // are missing at once. The " = " in each entry keeps a key from matching a longer one:
        // "source_image = " does not hit source_image_format.
        trimmed = replaceLine(trimmed, optional, "");
    }
    // Absent keys are compared with a default-constructed journal, so a changed default does not
    // need a change here. The zeros and the empty owner below are written out, which makes those
    // defaults part of the test.
    const CaptureJournal defaults;
    CaptureJournal j = parseCaptureJournal(trimmed);
    EXPECT_EQ(j.options.compression_workers, defaults.options.compression_workers);
    EXPECT_EQ(j.options.compression_long_distance, defaults.options.compression_long_distance);
    EXPECT_EQ(j.options.frame_span_bytes, 0u);
    EXPECT_EQ(j.options.max_consecutive_block_failures, 0u);
    EXPECT_EQ(j.options.provenance.owner, "");
    // A key that was left in keeps its value, so the removals did not disturb its neighbours.
    EXPECT_EQ(j.options.label, expected.options.label);

    // The largest failure count that a signed option can carry back.
    j = parseCaptureJournal(
        replaceLine(base, "max_consecutive_block_failures = ", "max_consecutive_block_failures = 2147483647"));
    // This is 2^31 - 1. The field itself is unsigned, but one more, 2147483648, is refused as out
    // of range in the test above.
    EXPECT_EQ(j.options.max_consecutive_block_failures, 2147483647u);
}

// The second argument is the line number for messages, and the 32-bit parsers take the key's name
// as well, because their range message gives that and not the line.
TEST(JournalValueParsers, AcceptExactlyTheirForms) {
    EXPECT_TRUE(parseJournalBoolean(" true ", 1));
    EXPECT_FALSE(parseJournalBoolean("false", 1));
    EXPECT_EQ(parseJournalUnsigned("007", 1), 7u);
    // 2^64 - 1 is the largest value that fits; the same number plus one is among the failures
    // below.
    EXPECT_EQ(parseJournalUnsigned(" 18446744073709551615\t", 1), 18446744073709551615ull);
    EXPECT_EQ(parseJournalSigned("-0", 1), 0);
    // The magnitude here, 2^63, does not fit a positive signed 64-bit value, so it cannot be read
    // as a positive number first and negated afterwards.
    EXPECT_EQ(parseJournalSigned("-9223372036854775808", 1), INT64_MIN);
    EXPECT_EQ(parseJournalSigned("9223372036854775807", 1), INT64_MAX);
    EXPECT_EQ(parseJournalUnsigned32("4294967295", 1, "k"), 4294967295u);
    EXPECT_EQ(parseJournalSigned32("-2147483648", 1, "k"), INT32_MIN);
    // The length of 3 is needed because the expected text ends in a NUL byte, at which a plain
    // literal would stop. An escaped NUL is thus a legal character, although a raw one makes the
    // whole journal unreadable.
    EXPECT_EQ(parseJournalString("\"\\u0041\\u007f\\u0000\"", 1), std::string("A\x7F\0", 3));
    EXPECT_EQ(parseJournalString("\"a\"b\"", 1), "a\"b");  // a bare inner quote is kept
    EXPECT_EQ(parseJournalString("\"\x7F\xC3\xA9\"", 1), "\x7F\xC3\xA9");
    EXPECT_EQ(parseJournalString("  \"\\\"\\\\\\n\\r\\t\"  ", 1), "\"\\\n\r\t");

    const struct {
        std::function<void()> parse;
        const char* message;
    } cases[] = {
        {[] { parseJournalBoolean("yes", 4); }, "capture journal line 4: invalid Boolean"},
        {[] { parseJournalUnsigned("", 4); }, "capture journal line 4: invalid unsigned integer"},
        {[] { parseJournalUnsigned("+1", 4); }, "capture journal line 4: invalid unsigned integer"},
        {[] { parseJournalUnsigned("-1", 4); }, "capture journal line 4: invalid unsigned integer"},
        {[] { parseJournalUnsigned("1 2", 4); }, "capture journal line 4: invalid unsigned integer"},
        {[] { parseJournalUnsigned("18446744073709551616", 4); }, "capture journal line 4: invalid unsigned integer"},
        {[] { parseJournalSigned("-", 4); }, "capture journal line 4: invalid signed integer"},
        {[] { parseJournalSigned("--1", 4); }, "capture journal line 4: invalid signed integer"},
        {[] { parseJournalSigned("9223372036854775808", 4); }, "capture journal line 4: invalid signed integer"},
        {[] { parseJournalSigned("-9223372036854775809", 4); }, "capture journal line 4: invalid signed integer"},
        {[] { parseJournalUnsigned32("4294967296", 4, "sequence_x"); },
         "capture journal value out of range: sequence_x"},
        {[] { parseJournalSigned32("2147483648", 4, "level"); }, "capture journal value out of range: level"},
        {[] { parseJournalString("\"", 5); }, "capture journal line 5: expected a quoted string"},
        {[] { parseJournalString("'x'", 5); }, "capture journal line 5: expected a quoted string"},
        {[] { parseJournalString("\"a\tb\"", 5); }, "capture journal line 5: raw control character in string"},
        {[] { parseJournalString("\"ab\\\"", 5); }, "capture journal line 5: incomplete string escape"},
        {[] { parseJournalString("\"\\u004\"", 5); }, "capture journal line 5: incomplete Unicode escape"},
        {[] { parseJournalString("\"\\u\"", 5); }, "capture journal line 5: incomplete Unicode escape"},
        {[] { parseJournalString("\"\\u00G1\"", 5); }, "invalid hexadecimal escape in capture journal"},
        {[] { parseJournalString("\"\\u00e9\"", 5); },
         "capture journal line 5: only ASCII control escapes are allowed"},
        {[] { parseJournalString("\"\\x41\"", 5); }, "capture journal line 5: unsupported string escape"},
        {[] { parseJournalString("\"\\U00000041\"", 5); }, "capture journal line 5: unsupported string escape"},
    };
    for (const auto& c : cases) EXPECT_EQ(errorOf(c.parse), c.message);
}

TEST(ReadCaptureJournalText, ChecksSizeExistenceAndNulBytes) {
    test::TempDir tmp;
    // The directory is new and holds no journal yet, so the first read fails on the missing file.
    const fs::path path = captureJournalPath(tmp.path());
    EXPECT_EQ(errorOf([&] { readCaptureJournal(tmp.path()); }),
              "failed to inspect capture journal: " + path.string() + ": No such file or directory");

    // Exactly 64 MiB passes: a real journal padded with comment lines.
    std::string text = baseText();
    // The pad is 2 + 1021 + 1 = 1024 bytes, a whole comment line, so the text can grow by it
    // without changing what is parsed.
    const std::string pad = "# " + std::string(1021, 'p') + "\n";
    while (text.size() + pad.size() <= kMaxCaptureJournalBytes) text += pad;
    // Fills what is left with one comment line: the "#" and the line feed take 2 bytes and the q's
    // the rest. With 1000 bytes left, that is 998 q's. At least 2 bytes must be left, or the
    // unsigned subtraction would wrap.
    text += "#" + std::string(kMaxCaptureJournalBytes - text.size() - 2, 'q') + "\n";
    // Stops the test here if the padding is off, since the next two checks mean something only at
    // the exact limit.
    ASSERT_EQ(text.size(), kMaxCaptureJournalBytes);
    { std::ofstream(path, std::ios::binary) << text; }
    // The file was written in a block of its own, which closes the stream and flushes it before
    // this read.
    EXPECT_EQ(readCaptureJournal(tmp.path()), test::sampleDriveJournal());
    { std::ofstream(path, std::ios::binary | std::ios::app) << "\n"; }
    // One appended line feed takes the file a single byte over the limit. It would be harmless to
    // the parser, so only the size can cause the refusal.
    EXPECT_EQ(errorOf([&] { readCaptureJournal(tmp.path()); }), "capture journal is unreasonably large");
    { std::ofstream(path, std::ios::binary | std::ios::trunc) << std::string("x\0y", 3); }
    // This call takes the file's path, whereas readCaptureJournal takes the directory and finds
    // the file in it.
    EXPECT_EQ(errorOf([&] { readCaptureJournalText(path); }), "capture journal contains a NUL byte");
    // The file has to go first, because a directory of the same name cannot be created beside it.
    fs::remove(path);
    fs::create_directory(path);
    // A directory in the journal's place must fail as well. Only the beginning of the message is
    // compared: rfind with position 0 can match nowhere but at the start, so a result of 0 means
    // the message begins with this text, and the reason after it is left open.
    EXPECT_EQ(errorOf([&] {
                  readCaptureJournal(tmp.path());
              }).rfind("failed to inspect capture journal: " + path.string() + ": ", 0),
              0u);
}

}  // namespace
}  // namespace ovl::capture
