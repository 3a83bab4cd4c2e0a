/*
 * Holds the patching of a manifest's [signature] table to exact bytes, together with the
 * fingerprint clean-up, TOML key parsing and line scanning around it. patchManifestSignatureTable
 * is compared with whole expected texts, so the bytes it has to leave alone are checked as
 * strictly as those it adds. renderManifest supplies realistic input, and parseManifest confirms
 * that a patched text reads back. Failures are compared by their full message, so rewording an
 * error means changing the tables here. The last test feeds line records from scanManifestLines to
 * the header and assignment parsers, which take them as their second argument.
 */
#include "archive/manifest_signature_table.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "archive/certificate_fingerprint.h"
#include "archive/manifest_reader.h"
#include "archive/manifest_writer.h"
#include "archive/toml_line_scanner.h"
#include "base/tool_error.h"
#include "test_support/error_text.h"
#include "test_support/manifest_samples.h"

namespace ovl::archive {
namespace {

// Lower-case digits without separators are the form normalizeFingerprint returns, so both
// constants serve as input and as expected output. Their lengths, 40 and 64, are the two accepted
// sizes.
const std::string kFp40 = "0123456789abcdef0123456789abcdef01234567";
const std::string kFp64 = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

// The three lines the patch writes for kFp40, each ended by `nl`.
std::string declaration(const std::string& nl, const std::string& fp = kFp40) {
    // The spacing and the key order scheme, file, signer_fingerprint are part of what is tested.
    // With a one-byte line end the first line takes 26 + 1 characters, so substr(27) on the result
    // drops exactly the scheme line; with CR LF that offset would be 28.
    return "scheme = \"cms-detached-v1\"" + nl + "file = \"manifest.toml.p7s\"" + nl + "signer_fingerprint = \"" + fp +
           "\"" + nl;
}

// Drops the patched text and keeps only the error's message. The fingerprint defaults to a good
// one, which leaves the manifest text as the only cause of a failure.
std::string patchError(const std::string& text, const std::string& fp = kFp40) {
    return test::errorOf([&] { patchManifestSignatureTable(text, fp); });
}

TEST(NormalizeFingerprint, AcceptsTheFormsPeopleCopyAndRefusesTheRest) {
    // Input first, normalised form second. Letter case, surrounding white space, one algorithm
    // prefix and the separators colon, dash and space all go away: "Sha-1:0123 4567 ..." loses its
    // prefix and nine spaces and comes out as the 40 digits of kFp40.
    const std::pair<std::string, std::string> accepted[] = {
        {kFp40, kFp40},
        {" \t" + kFp64 + "\r\n", kFp64},
        {"SHA256:00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF:00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF",
         kFp64},
        {"sha1:01:23:45:67:89:ab:cd:ef:01:23:45:67:89:ab:cd:ef:01:23:45:67", kFp40},
        {"Sha-1:0123 4567 89AB CDEF 0123 4567 89ab cdef 0123 4567", kFp40},
        {"sha-256:" + kFp64, kFp64},
        {"01-23-45-67-89-ab-cd-ef-01-23-45-67-89-ab-cd-ef-01-23-45-67", kFp40},
    };
    for (const auto& [text, expected] : accepted) EXPECT_EQ(normalizeFingerprint(text), expected) << text;

    const std::string nonHex = "certificate fingerprint contains a non-hexadecimal character";
    const std::string length = "certificate fingerprint must contain 40 SHA-1 or 64 SHA-256 hexadecimal digits";
    // The character check outranks the length check: 39 digits plus "g" has a valid length and the
    // 41 characters with "_" do not, yet both report nonHex. The length message is left for input
    // made of hex digits alone, or of nothing, as "sha1:" is once its prefix is dropped.
    const std::pair<std::string, std::string> refused[] = {
        {kFp40.substr(0, 39), length},
        {kFp40 + "0", length},
        {"", length},
        {"sha1:", length},
        {kFp40.substr(0, 39) + "g", nonHex},
        {"md5:" + kFp40, nonHex},        // only the four known prefixes are dropped
        {"sha1:sha1:" + kFp40, nonHex},  // and only one of them
        {kFp40.substr(0, 20) + "_" + kFp40.substr(20), nonHex},
    };
    for (const auto& c : refused) {
        EXPECT_EQ(test::errorOf([&] { normalizeFingerprint(c.first); }), c.second) << c.first;
    }
}

TEST(PatchManifestSignatureTable, AppendsATableToAManifestWithout) {
    ArchiveManifest record = test::fullManifest();
    // An empty signature makes renderManifest leave the table out, so the patch has to append one
    // instead of editing one in place.
    record.signature = {};
    const std::string text = renderManifest(record);
    // The expected text below is a plain concatenation. That holds only if the last line is
    // already ended; otherwise the patch inserts a line end before the header.
    ASSERT_TRUE(text.ends_with("\n"));
    const std::string patched = patchManifestSignatureTable(text, kFp40);
    EXPECT_EQ(patched, text + "[signature]\n" + declaration("\n"));

    // Reading the patched text back must equal a record whose signature was filled in directly, so
    // the reader accepts the added lines and no other field has changed.
    record.signature = {"cms-detached-v1", "manifest.toml.p7s", kFp40};
    EXPECT_EQ(parseManifest(patched), record);
}

TEST(PatchManifestSignatureTable, PlacesAndEndsTheAddedLinesLikeTheText) {
    // Input first, whole expected output second. Only keys the table lacks are added, in the order
    // scheme, file, signer_fingerprint: with just file = '' present, that value is replaced where
    // it stands and the other two follow it. The multi-line array case puts the insertion point
    // behind the closing bracket, not inside the array.
    const std::pair<std::string, std::string> cases[] = {
        // Line ends follow the first line's; a text without a final line feed gets one first.
        {"", "[signature]\n" + declaration("\n")},
        {"[tool]\r\nname = \"x\"\r\n", "[tool]\r\nname = \"x\"\r\n[signature]\r\n" + declaration("\r\n")},
        {"[tool]\nname = \"x\"", "[tool]\nname = \"x\"\n[signature]\n" + declaration("\n")},
        {"[tool]\r\nname = \"x\"", "[tool]\r\nname = \"x\"\r\n[signature]\r\n" + declaration("\r\n")},
        // A value token is replaced where it stands; key, spacing, comment and other keys stay.
        {"[signature]\ncomment_by = \"me\"\nscheme   =  'x' # note\n",
         "[signature]\ncomment_by = \"me\"\nscheme   =  \"cms-detached-v1\" # note\nfile = \"manifest.toml.p7s\"\n"
         "signer_fingerprint = \"" +
             kFp40 + "\"\n"},
        {"[signature]\nscheme = \"a\\\"b\"\t# \"quoted\"\n",
         "[signature]\nscheme = \"cms-detached-v1\"\t# \"quoted\"\nfile = \"manifest.toml.p7s\"\n"
         "signer_fingerprint = \"" +
             kFp40 + "\"\n"},
        // Missing keys go right before the next header, after the blank and comment lines.
        {"[signature]\nscheme = \"cms-detached-v1\"\n\n# next\n[provenance]\nowner = \"a\"\n",
         "[signature]\nscheme = \"cms-detached-v1\"\n\n# next\nfile = \"manifest.toml.p7s\"\nsigner_fingerprint = \"" +
             kFp40 + "\"\n[provenance]\nowner = \"a\"\n"},
        {"[signature]\nother = [\n  1,\n]\n[next]\n",
         "[signature]\nother = [\n  1,\n]\n" + declaration("\n") + "[next]\n"},
        // ... ended like the header line, or by the file's newline when the header ends the text.
        {"[a]\nx = 1\n[signature]\r\nfile = ''\r\n",
         "[a]\nx = 1\n[signature]\r\nfile = \"manifest.toml.p7s\"\r\nscheme = "
         "\"cms-detached-v1\"\r\nsigner_fingerprint = \"" +
             kFp40 + "\"\r\n"},
        {"[a]\r\nx = 1\r\n[signature]", "[a]\r\nx = 1\r\n[signature]\r\n" + declaration("\r\n")},
        {"[signature]\nscheme = 'x'", "[signature]\nscheme = \"cms-detached-v1\"\n" + declaration("\n").substr(27)},
        // Other spellings of the same header count as the table.
        {"[\"signature\"]\n", "[\"signature\"]\n" + declaration("\n")},
        {"[ 'signature' ] # signed\n", "[ 'signature' ] # signed\n" + declaration("\n")},
        // What only looks like the table inside strings and comments is not it.
        {"[notes]\ntext = \"\"\"\n[signature]\nscheme = 1\n\"\"\"\n# [signature]\n",
         "[notes]\ntext = \"\"\"\n[signature]\nscheme = 1\n\"\"\"\n# [signature]\n[signature]\n" + declaration("\n")},
        {"[provenance]\nsignature.scheme = \"x\"\n",
         "[provenance]\nsignature.scheme = \"x\"\n[signature]\n" + declaration("\n")},
        {"[other.signature]\nscheme = 1\n", "[other.signature]\nscheme = 1\n[signature]\n" + declaration("\n")},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(patchManifestSignatureTable(text, kFp40), expected) << text;
}

TEST(PatchManifestSignatureTable, RepeatingThePatchChangesNothingOrOnlyTheFingerprint) {
    const std::string written = renderManifest(test::fullManifest());  // declares 40 'd's
    const std::string patched = patchManifestSignatureTable(written, kFp40);
    std::string expected = written;
    // The run of 40 'd's occurs once in the sample, as the signer_fingerprint, so swapping it
    // yields the only permitted change; scheme and file already hold the values the patch writes.
    expected.replace(expected.find(std::string(40, 'd')), 40, kFp40);
    EXPECT_EQ(patched, expected);
    // The table stores the normalised form, so the same fingerprint given with a prefix must leave
    // the text as it is.
    EXPECT_EQ(patchManifestSignatureTable(patched, "SHA1:" + kFp40), patched);

    // The new value may differ in length: 64 digits take the place of 40, and the closing quote
    // moves by 24.
    const std::string longer = patchManifestSignatureTable(patched, kFp64);
    std::string expectedLonger = patched;
    expectedLonger.replace(expectedLonger.find(kFp40), 40, kFp64);
    EXPECT_EQ(longer, expectedLonger);

    const std::string crlf = "[tool]\r\nname = \"x\"\r\n";
    // The first call appends a table with CR LF line ends. The second has to recognise it despite
    // them, or it would append another.
    const std::string once = patchManifestSignatureTable(crlf, kFp64);
    EXPECT_EQ(patchManifestSignatureTable(once, kFp64), once);
}

TEST(PatchManifestSignatureTable, RefusesWhatWouldMakeTheDeclarationAmbiguous) {
    // The first rows are general faults in strings, brackets, keys and headers; the later ones are
    // other ways to declare the signature, or values that cannot be replaced with certainty. In
    // TOML a top-level signature.scheme or an inline table defines the same table as [signature],
    // so both are refused. Under [provenance] the same dotted key belongs to that table, which is
    // why the placement cases accept it. Duplicates are found on the decoded key, so 'file' and
    // "file" clash.
    const std::pair<std::string, std::string> cases[] = {
        {"a = \"x\n", "manifest.toml contains an unterminated basic string"},
        {"a = \"x\\\"\n", "manifest.toml contains an unterminated basic string"},
        {"a = 'x\n", "manifest.toml contains an unterminated literal string"},
        {"a = ]\n", "manifest.toml contains an unmatched array bracket"},
        {"a = [1]]\n", "manifest.toml contains an unmatched array bracket"},
        {"a = }\n", "manifest.toml contains an unmatched inline-table brace"},
        {"a = \"\"\"x\n", "manifest.toml contains an unterminated multiline string"},
        {"a = '''x\n[signature]\n", "manifest.toml contains an unterminated multiline string"},
        {"a = \"\"\"x\\\"\"\"\n", "manifest.toml contains an unterminated multiline string"},
        {"a = [1,\n", "manifest.toml contains an unterminated array or inline table"},
        {"a = { b = 1\n", "manifest.toml contains an unterminated array or inline table"},
        {"[]\n", "manifest.toml contains an empty TOML key"},
        {"[a.]\n", "manifest.toml contains an empty TOML key"},
        {"\"\\u12\"= 1\n", "manifest.toml contains a short Unicode key escape"},
        {"\"\\u12zz\" = 1\n", "manifest.toml contains an invalid Unicode key escape"},
        {"\"\\uD800\" = 1\n", "manifest.toml contains an invalid Unicode key"},
        {"\"\\U00110000\" = 1\n", "manifest.toml contains an invalid Unicode key"},
        {"\"\\q\" = 1\n", "manifest.toml contains an unsupported quoted key escape"},
        {"a.$ = 1\n", "manifest.toml contains an invalid bare key"},
        {"a b = 1\n", "manifest.toml contains an invalid dotted key"},
        {"[signature]]\n", "manifest.toml contains an invalid dotted key"},
        {"  = 1\n", "manifest.toml contains an empty assignment key"},
        {"[a] x\n", "manifest.toml contains an ambiguous table header"},
        {"[[a]\n", "manifest.toml contains an ambiguous table header"},
        {"[[signature]]\n", "manifest.toml contains an ambiguous [signature] namespace"},
        {"[signature.extra]\n", "manifest.toml contains an ambiguous [signature] namespace"},
        {"[\"signature\".'x']\n", "manifest.toml contains an ambiguous [signature] namespace"},
        {"[signature]\n[a]\n[signature]\n", "manifest.toml contains duplicate [signature] tables"},
        {"signature.scheme = \"x\"\n[signature]\n", "manifest.toml contains an ambiguous dotted signature declaration"},
        {"signature = { scheme = \"x\" }\n", "manifest.toml contains an ambiguous dotted signature declaration"},
        {"[signature]\nscheme.x = \"a\"\n", "manifest.toml contains an ambiguous nested [signature] key"},
        {"[signature]\nscheme = \"a\"\nscheme = \"a\"\n", "manifest.toml contains a duplicate [signature].scheme"},
        {"[signature]\n'file' = \"a\"\n\"file\" = \"a\"\n", "manifest.toml contains a duplicate [signature].file"},
        {"[signature]\nscheme = cms\n", "manifest [signature] values must be single-line strings"},
        {"[signature]\nscheme = 1\n", "manifest [signature] values must be single-line strings"},
        {"[signature]\nscheme =\n", "manifest [signature] values must be single-line strings"},
        {"[signature]\nscheme = [\"x\"]\n", "manifest [signature] values must be single-line strings"},
        {"[signature]\nscheme = \"\"\"x\"\"\"\n", "manifest [signature] values must not use multiline strings"},
        {"[signature]\nfile = '''x'''\n", "manifest [signature] values must not use multiline strings"},
        {"[signature]\nscheme = \"x\" y\n", "manifest [signature] value has ambiguous trailing syntax"},
        {"[signature]\nscheme = \"x\" \"y\"\n", "manifest [signature] value has ambiguous trailing syntax"},
        // A fault anywhere in the text refuses the patch, not only near [signature].
        {"[signature]\nscheme = \"x\"\n[z]\nv = \"open\n", "manifest.toml contains an unterminated basic string"},
    };
    for (const auto& [text, message] : cases) EXPECT_EQ(patchError(text), message) << text;
    // An empty manifest can be patched, as the placement cases show, so these messages can only
    // come from the fingerprint: first 39 digits, then 40 characters led by a non-hex one.
    EXPECT_EQ(patchError("", kFp40.substr(1)),
              "certificate fingerprint must contain 40 SHA-1 or 64 SHA-256 hexadecimal digits");
    EXPECT_EQ(patchError("", "x" + kFp40.substr(1)), "certificate fingerprint contains a non-hexadecimal character");
}

TEST(TomlKey, ReadsEveryKeyFormAndNamesEachFault) {
    using Path = std::vector<std::string>;
    const std::pair<std::string, Path> keys[] = {
        {"signature", {"signature"}},
        {" a . 'b.c' . \"d\\te\" ", {"a", "b.c", "d\te"}},
        {"\"\\u00e9\\U0001F600\\\\\\\"\"", {"\xC3\xA9\xF0\x9F\x98\x80\\\""}},
        {"\"\\uE000\\U0010FFFF\\uD7FF\"", {"\xEE\x80\x80\xF4\x8F\xBF\xBF\xED\x9F\xBF"}},
        {"''", {""}},
        {"A-z_09", {"A-z_09"}},
    };
    for (const auto& [text, path] : keys) EXPECT_EQ(parseTomlKey(text), path) << text;

    // Faults that the line scanner keeps from ever reaching a key inside a manifest.
    const std::pair<std::string, std::string> faults[] = {
        {"\"a\\", "manifest.toml contains an invalid quoted key escape"},
        {"\"abc", "manifest.toml contains an unterminated quoted key"},
        {"'abc", "manifest.toml contains an unterminated literal key"},
        {"a.", "manifest.toml contains an empty TOML key"},
        {"", "manifest.toml contains an empty TOML key"},
    };
    for (const auto& c : faults) EXPECT_EQ(test::errorOf([&] { parseTomlKey(c.first); }), c.second) << c.first;
}

TEST(TomlLineScanner, MasksStringsAndCommentsAndCarriesMultilineState) {
    // maskTomlLine takes the state at the start of a line as its second argument and stores the
    // state at the end in its third, so lines have to be scanned in order, each result feeding the
    // next call.
    int state = kTomlOutside;
    // The mask keeps the line's length, so columns in it match the original. Here "a =" stays and
    // the other 12 characters turn into blanks, hiding the brackets in the string and the braces
    // in the comment.
    EXPECT_EQ(maskTomlLine("a = \"[x]\" # {y}", kTomlOutside, state), "a =" + std::string(12, ' '));
    EXPECT_EQ(state, kTomlOutside);
    // An opening ''' without an end on the same line blanks the rest, bracket included, and leaves
    // the scanner inside the literal string.
    EXPECT_EQ(maskTomlLine("k = '''[", kTomlOutside, state), "k =     ");
    EXPECT_EQ(state, kTomlInLiteral);
    // Up to two extra quotes before the closing three belong to the string.
    EXPECT_EQ(maskTomlLine("x''''' ]", kTomlInLiteral, state), "       ]");
    EXPECT_EQ(state, kTomlOutside);
    // In a basic string the backslash escapes the first quote, and the two that remain are too few
    // to close it, so the whole line is blanked and the state stays.
    EXPECT_EQ(maskTomlLine("\\\"\"\" still", kTomlInBasic, state), std::string(10, ' '));
    EXPECT_EQ(state, kTomlInBasic);

    // The first line has 3 bytes of content and its CR LF takes two more, so the next line starts
    // at 5.
    const auto lines = scanManifestLines("[a]\r\nb = [\n 1 ]\nc = 2");
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0].contentEnd, 3u);
    EXPECT_EQ(lines[0].nextStart, 5u);
    // This is the depth at the start of the line: the bracket from "b = [" is still open, although
    // this same line closes it. The line continues a value and yields no assignment.
    EXPECT_EQ(lines[2].arrayDepth, 1);
    EXPECT_FALSE(parseAssignmentLine(" 1 ]", lines[2]));
    // With no line end after the last line there is nothing to skip, so both offsets meet at the
    // end of the text.
    EXPECT_EQ(lines[3].contentEnd, lines[3].nextStart);
    const auto assignment = parseAssignmentLine("c = 2", lines[3]);
    ASSERT_TRUE(assignment);
    EXPECT_EQ(assignment->equals, 2u);
    const auto header = parseTableHeaderLine("[a]", lines[0]);
    ASSERT_TRUE(header);
    EXPECT_FALSE(header->isArray);
    EXPECT_EQ(header->path, std::vector<std::string>{"a"});
}

}  // namespace
}  // namespace ovl::archive
