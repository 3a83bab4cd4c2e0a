/*
 * Pins down how manifest text becomes a record, from single values up to whole files. The parser
 * is lenient: odd numbers, strings, headers and unknown keys are converted or skipped, while bad
 * booleans and an unsupported schema are errors. Text cases go straight to the parser, and the
 * last two tests write manifest.toml into a temporary directory to cover opening, the size cap and
 * the separate check of the frame span. Expected messages are compared in full, so a change of
 * wording in the reader must be made here too.
 */
#include "archive/manifest_reader.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "archive/manifest_writer.h"
#include "base/tool_error.h"
#include "core/toml_escape.h"
#include "test_support/archive_tree.h"
#include "test_support/error_text.h"
#include "test_support/temp_dir.h"

namespace ovl::archive {
namespace {

const std::string kHeading =
    "# Ostrandvale archive manifest\n# This file is PLAIN TEXT TOML. Readable without any tool.\n"
    "# See RECOVERY.md in this directory for manual recovery steps.\n";

// Gives the error's text, or an empty string when the text parses without one.
std::string manifestError(std::string_view text) {
    return test::errorOf([&] { parseManifest(text); });
}

TEST(ParseManifest, CommentsOnlyGiveTheDefaultRecord) {
    const ArchiveManifest m = parseManifest(kHeading);
    EXPECT_TRUE(m == ArchiveManifest{});
    EXPECT_EQ(m.format.schema, "ostrandvale-manifest-v1");
    // The file's own default level, not the one a capture uses when none is named (12).
    EXPECT_EQ(m.format.compression_level, 19);
    EXPECT_EQ(m.source_drive.source_kind, "physical-drive");
    EXPECT_EQ(m.source_drive.physical_drive_number, -1);
    // The flag is optional, so a manifest that leaves the key out can be told from one that says
    // false.
    EXPECT_FALSE(m.par2.generated.has_value());
    EXPECT_TRUE(parseManifest("") == ArchiveManifest{});
}

// Every string the manifest's writer quotes reads back to itself, as do the short escapes \b and
// \f and lower-case hex digits that other TOML writers use.
TEST(UnquoteManifestString, ReadsBackEveryQuotedString) {
    struct Case {
        std::string text;
        std::string written;  // as the writer quotes it
        std::string other;    // as a writer with short escapes and lower-case digits would
    } cases[] = {
        {"", "\"\"", "\"\""},
        {"cms-detached-v1", "\"cms-detached-v1\"", "\"cms-detached-v1\""},
        {"a\bb\tc\nd\fe\rf", "\"a\\u0008b\\tc\\nd\\u000Ce\\rf\"", "\"a\\bb\\tc\\nd\\fe\\rf\""},
        {"q\"b\\", "\"q\\\"b\\\\\"", "\"q\\\"b\\\\\""},
        {std::string("\x01\x1b\x7f", 3), "\"\\u0001\\u001B\\u007F\"", "\"\\u0001\\u001b\\u007f\""},
        {std::string("\0", 1), "\"\\u0000\"", "\"\\u0000\""},
        {"caf\xC3\xA9", "\"caf\xC3\xA9\"", "\"caf\xC3\xA9\""},
    };
    for (const Case& c : cases) {
        // Checking the writer's output as well keeps this table in step with what is really
        // written.
        EXPECT_EQ(core::toml::quote(c.text), c.written);
        EXPECT_EQ(unquoteManifestString(c.written), c.text) << c.written;
        EXPECT_EQ(unquoteManifestString(c.other), c.text) << c.other;
    }
}

TEST(ParseManifest, NumbersConvertLeniently) {
    // One text is read at three widths. Reading takes an optional sign and the leading digits, so
    // "512 bytes" gives 512, "0x10" stops after the 0, and a quoted number gives 0. The 64-bit
    // field wraps small negatives and caps values too large for it; the sector size keeps the low
    // 32 bits, so 2^32 + 512 becomes 512; the signed drive number is clamped to its range instead.
    // The smallest drive number is spelled -2147483647 - 1 because 2147483648 does not fit a
    // 32-bit int.
    struct Case {
        const char* value;
        std::uint64_t size;
        std::uint32_t sector;
        std::int32_t drive;
    } cases[] = {
        {"\"512\"", 0, 0, 0},
        {"512 bytes", 512, 512, 512},
        {"-1", 18446744073709551615ull, 0xFFFFFFFFu, -1},
        {"4294967808", 4294967808ull, 512, 2147483647},  // 2^32 + 512
        {"+7", 7, 7, 7},
        {"99999999999999999999999", 18446744073709551615ull, 0xFFFFFFFFu, 2147483647},
        {"-99999999999999999999999", 18446744073709551615ull, 0xFFFFFFFFu, -2147483647 - 1},
        {"-2147483648", 18446744071562067968ull, 2147483648u, -2147483647 - 1},
        {"-2147483649", 18446744071562067967ull, 2147483647u, -2147483647 - 1},
        {"2147483647", 2147483647, 2147483647, 2147483647},
        {"0x10", 0, 0, 0},
        {"abc", 0, 0, 0},
        {"", 0, 0, 0},
        {"+-3", 0, 0, 0},
    };
    for (const auto& c : cases) {
        const std::string text = std::string("[source_drive]\nsize_bytes = ") + c.value + "\nsector_size = " + c.value +
                                 "\nphysical_drive_number = " + c.value + "\n";
        const ArchiveManifest m = parseManifest(text);
        EXPECT_EQ(m.source_drive.size_bytes, c.size) << c.value;
        EXPECT_EQ(m.source_drive.sector_size, c.sector) << c.value;
        EXPECT_EQ(m.source_drive.physical_drive_number, c.drive) << c.value;
    }
}

TEST(ParseManifest, StringValues) {
    struct Case {
        std::string value;
        std::string result;
    } cases[] = {
        {"\"plain\"", "plain"},
        {"unquoted text", "unquoted text"},
        {"\"x\" # note", "\"x\" # note"},
        {"\"a\\u001Bb\"",
         "a\x1b"
         "b"},
        {"\"a\\u00e9\\u20AC\"", "a\xc3\xa9\xe2\x82\xac"},
        {"\"\\uD800\"", "\xef\xbf\xbd"},
        {"\"a\\qb\"", "aqb"},
        {"\"\\n\\r\\t\\b\\f\\\"\\\\\"", "\n\r\t\b\f\"\\"},
        {"\"\\u12\"", "u12"},
        {"\"\\u12G4\"", "u12G4"},
        {"\"open only", "\"open only"},
        {"\"ends in backslash\\\"", "ends in backslash\\"},
        {"\"", "\""},
        {"\"\"", ""},
        {"\"raw\x01"
         "control\"",
         "raw\x01"
         "control"},
    };
    for (const auto& c : cases) {
        // Going through a table as well as the bare function shows that the parser passes the
        // value on unchanged.
        EXPECT_EQ(parseManifest("[tool]\nname = " + c.value + "\n").tool.name, c.result) << c.value;
        EXPECT_EQ(unquoteManifestString(c.value), c.result) << c.value;
    }
}

TEST(ParseManifest, HeadersAndRecordLists) {
    // A header counts only in its exact form. [[ chunks ]] with inner spaces opens no record, so
    // the keys after it are dropped. [format without its closing bracket is passed over and leaves
    // the current state alone: keys stay skipped after the first one, while after the second they
    // still go to [tool]. The single-bracket [chunks] does not reopen the last chunk either. The
    // last line has no line break, to show that it is still read.
    const ArchiveManifest m = parseManifest(
        "name = \"before any header\"\n"
        "[[chunks]]\n"
        "[[chunks]]\n"
        "  filename = \"b\"  \r\n"
        "compressed_size = 5\n"
        "[[ chunks ]]\n"
        "filename = \"skipped\"\n"
        "[format\n"
        "filename = \"still skipped\"\n"
        "[tool]\n"
        "[format\n"
        "name = \"tool name\"\n"
        "[[read_errors.regions]]\n"
        "offset = 10\n"
        "length = 20\n"
        "[[affected_files]]\n"
        "path = \"p\"\n"
        "[[capture_consistency.volumes]]\n"
        "volume = \"v\"\n"
        "[[capture_consistency.snapshots]]\n"
        "bitlocker = true\n"
        "from_raw_offset = 9\n"
        "[chunks]\n"
        "filename = \"no entry open\"\n"
        "[unknown.table]\n"
        "name = \"x\"\n"
        "[tool]\n"
        "unknown_key = 1\n"
        "no equals sign here\n"
        "version = \"1\"\n"
        "version = \"2\"\n"
        "[[chunks]]\n"
        "sha256 = \"last\"");
    ASSERT_EQ(m.chunks.size(), 3u);
    // The second [[chunks]] directly after the first opens a new record, so the first keeps its
    // defaults. Spaces and the carriage return around "b" are trimmed before it lands in the
    // second.
    EXPECT_TRUE(m.chunks[0] == ChunkRecord{});
    EXPECT_EQ(m.chunks[1].filename, "b");
    EXPECT_EQ(m.chunks[1].compressed_size, 5u);
    EXPECT_EQ(m.chunks[2].sha256, "last");
    EXPECT_EQ(m.tool.name, "tool name");
    // A repeated key overwrites the earlier value, and the unknown key and the line without an
    // equals sign before it do not end the table.
    EXPECT_EQ(m.tool.version, "2");
    ASSERT_EQ(m.read_errors.size(), 1u);
    EXPECT_EQ(m.read_errors[0], (sources::BadRegion{10, 20}));
    ASSERT_EQ(m.affected_files.size(), 1u);
    EXPECT_EQ(m.affected_files[0].path, "p");
    ASSERT_EQ(m.capture_consistency.volumes.size(), 1u);
    EXPECT_EQ(m.capture_consistency.volumes[0].volume, "v");
    ASSERT_EQ(m.capture_consistency.snapshots.size(), 1u);
    EXPECT_TRUE(m.capture_consistency.snapshots[0].bitlocker);
    EXPECT_EQ(m.capture_consistency.snapshots[0].from_raw_offset, 9u);
}

TEST(ParseManifest, DerivedKeysAreIgnoredAndCrLfReadsLikeLf) {
    std::string text = renderManifest([] {
        ArchiveManifest m;
        m.source_drive.source_kind = "image-file";
        m.host.os = "os";
        m.capture.machine = "pc";
        m.read_errors = {{1, 2}};
        return m;
    }());
    // These values contradict the record on purpose: the region count must still come from the one
    // listed region, and the host name must not replace the capture's machine.
    text += "[read_errors]\ncount = 99\n[host]\nname = \"other\"\n";
    std::string crlf;
    for (const char c : text) {
        if (c == '\n') crlf += '\r';
        crlf += c;
    }
    const ArchiveManifest lf = parseManifest(text);
    EXPECT_TRUE(parseManifest(crlf) == lf);
    EXPECT_EQ(lf.read_errors.size(), 1u);
    EXPECT_EQ(lf.capture.machine, "pc");
}

TEST(ParseManifest, Errors) {
    struct Case {
        // Booleans are accepted only as bare lower-case true or false; quoted, upper-case, yes and
        // 1 are refused. The message names the table and key, with the dotted name for a record
        // list.
        std::string text;
        std::string message;
    } cases[] = {
        {"[format]\ncompression_long_distance = \"true\"\n",
         "invalid boolean for [format].compression_long_distance in manifest.toml"},
        {"[par2]\ngenerated = TRUE\n", "invalid boolean for [par2].generated in manifest.toml"},
        {"[[capture_consistency.snapshots]]\nbitlocker = yes\n",
         "invalid boolean for [capture_consistency.snapshots].bitlocker in manifest.toml"},
        {"[format]\nschema = \"\"\n", "manifest [format].schema must not be empty"},
        {"[format]\nschema = \"ostrandvale-manifest-v2\"\n",
         "unsupported manifest [format].schema: ostrandvale-manifest-v2"},
        // The schema is checked after the whole file, so a later bad boolean wins.
        {"[format]\nschema = \"x\"\n[par2]\ngenerated = 1\n", "invalid boolean for [par2].generated in manifest.toml"},
    };
    for (const auto& c : cases) EXPECT_EQ(manifestError(c.text), c.message) << c.text;
    EXPECT_EQ(parseManifestBoolean("true", "t", "k"), true);
    EXPECT_EQ(parseManifestBoolean("false", "t", "k"), false);
    // A boolean key in a table where it means nothing is skipped, not checked.
    EXPECT_EQ(manifestError("[tool]\ngenerated = maybe\n"), "");
}

TEST(ReadManifest, FileErrorsAndSizeCap) {
    test::TempDir dir;
    // The inner catch checks the wording and throws again so that EXPECT_THROW can check the type.
    // Without the outer check, a read that raised nothing would pass unnoticed.
    EXPECT_THROW(
        {
            try {
                readManifest(dir.path());
            } catch (const ToolError& e) {
                EXPECT_EQ(std::string(e.what()),
                          "failed to open manifest.toml for reading: " + (dir.path() / "manifest.toml").string());
                throw;
            }
        },
        ToolError);

    // A directory in the file's place must end in the tool's own error type too. It is removed
    // afterwards so that the stream below can create a file of that name.
    std::filesystem::create_directory(dir.path() / "manifest.toml");
    EXPECT_THROW(readManifest(dir.path()), ToolError);
    std::filesystem::remove(dir.path() / "manifest.toml");

    {
        // The inner scope closes the stream, so all bytes are on disk before the size is taken.
        std::ofstream out(dir.path() / "manifest.toml", std::ios::binary);
        const std::string start = "[tool]\nname = \"n\"\n[format]\nchunk_size = 1073741824\n";
        // The text ends with a line break, so the padding forms one long comment line that fills
        // the file to exactly the limit without changing its values.
        out << start << std::string(kManifestSizeLimit - start.size(), '#');
    }
    EXPECT_EQ(std::filesystem::file_size(dir.path() / "manifest.toml"), kManifestSizeLimit);
    EXPECT_EQ(readManifest(dir.path()).tool.name, "n");
    {
        std::ofstream out(dir.path() / "manifest.toml", std::ios::binary | std::ios::app);
        // A single byte more takes the file over the limit, which shows that the limit itself is
        // still allowed.
        out << '\n';
    }
    try {
        readManifest(dir.path());
        ADD_FAILURE() << "no error";
    } catch (const ToolError& e) {
        EXPECT_EQ(std::string(e.what()),
                  "manifest.toml is larger than the 64.00 MiB limit: " + (dir.path() / "manifest.toml").string());
    }
}

// The frame span sizes what is read of the chunks, so one out of the rule of --frame-span-mib
// sizes nothing and is named as the file writes it; the chunk size and the chunks' coverage size nothing read and are
// taken as written, as a manifest whose hash is checked later may hold anything.
TEST(ReadManifest, FrameSpanOutOfTheCapturesRuleSizesNothingAndTheChunkSizeIsHeldToNone) {
    const std::string spanRule =
        " bytes; it must be 0 (one frame per chunk) or a whole number of MiB (1048576 bytes) up to 2147483647 MiB, "
        "as --frame-span-mib allows";
    // The largest span is 2147483647 times 1048576, or 2251799812636672; one MiB more is 2^51 and
    // is refused. Errors quote the digits from the file, without a trailing comment:
    // 18446744073709551617 is 2^64 + 1, which a converted 64-bit number could not give back. When
    // the key is repeated, the last value is judged, even after a valid one.
    const struct Case {
        const char* what;
        std::string format;  // the [format] lines
        std::string error;   // "" when it reads; else after "[format].frame_span_bytes in <path> is "
    } cases[] = {
        {"no chunk size, one frame per chunk", "", ""},
        {"a chunk size no capture writes, a chunk covering more", "chunk_size = 1073741825\n", ""},
        {"a span above the chunk size", "chunk_size = 1073741824\nframe_span_bytes = 2147483648\n", ""},
        {"the largest span", "frame_span_bytes = 2251799812636672\n", ""},
        {"a span of one byte", "frame_span_bytes = 1\n", "1" + spanRule},
        {"a span a byte past whole MiB", "frame_span_bytes = 1048577\n", "1048577" + spanRule},
        {"a span of 2^31 MiB", "frame_span_bytes = 2251799813685248\n", "2251799813685248" + spanRule},
        {"a negative span", "frame_span_bytes = -1048576\n", "-1048576" + spanRule},
        {"a span past 64 bits, then a comment", "frame_span_bytes = 18446744073709551617 # x\n",
         "18446744073709551617" + spanRule},
        {"a later span wins", "frame_span_bytes = 1048576\nframe_span_bytes = -1\n", "-1" + spanRule},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        test::TempDir dir;
        // The chunk covers 2 GiB, more than either chunk size in the cases, and must cause no
        // error.
        const std::string text = "[format]\n" + c.format + "[[chunks]]\nraw_covered = 2147483648\n";
        test::writeText(dir.path() / "manifest.toml", text);
        const std::string path = (dir.path() / "manifest.toml").string();
        // Reading succeeds even with a bad span; the problem comes back as text from the separate
        // call below, where an empty string means the span is fine.
        const ArchiveManifest m = readManifest(dir.path());
        EXPECT_EQ(frameSpanProblem(dir.path(), m),
                  c.error.empty() ? "" : "[format].frame_span_bytes in " + path + " is " + c.error);
        if (c.error.empty()) {
            EXPECT_TRUE(m == parseManifest(text));
        }
    }
}

}  // namespace
}  // namespace ovl::archive
