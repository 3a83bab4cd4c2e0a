/*
 * Works on the manifest as plain bytes, with a line scanner to find the places to change. One pass
 * only validates the text; a second pass walks the lines, follows which table each belongs to and
 * records edits as byte ranges of the unedited text. Values that exist become replacements, and
 * whatever is absent becomes one insertion at the end of the table or of the text. Because nothing
 * is modified while scanning, the recorded offsets stay correct until assemble() splices the edits
 * into a new string. An error at any stage throws before that string exists.
 */
#include "archive/manifest_signature_table.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <vector>

#include "archive/certificate_fingerprint.h"
#include "archive/toml_line_scanner.h"
#include "base/tool_error.h"
#include "core/toml_escape.h"

namespace ovl::archive {
namespace {

// One edit of the manifest: the bytes [start, end) of the original text give way to `text`. For
// example {207, 210, "x"} drops three bytes and puts one in their place. Offsets refer to the text
// before any edit, so edits can be collected without correcting for each other.
struct TextReplacement {
    std::uint64_t start = 0;
    std::uint64_t end = 0;  // equal to start for an insertion
    std::string text;
};

// Being [[noreturn]], it lets the checks below stand as single statements with no return after
// them. It takes fixed messages; a message that has to be put together is thrown directly.
[[noreturn]] void fail(const char* message) { throw ToolError(message); }

// Space and tab are the only blanks of TOML within a line. Any other byte after a value, a stray
// carriage return included, counts as trailing syntax in locateSignatureValue.
bool isBlank(char c) { return c == ' ' || c == '\t'; }

// The length test comes first and guards the three index accesses. An empty string followed by a
// blank or by the end of the line does not match, so "" remains an ordinary single-line value.
bool startsWithThree(std::string_view line, std::size_t at, char quote) {
    return at + 3 <= line.size() && line[at] == quote && line[at + 1] == quote && line[at + 2] == quote;
}

// The extent [first, second) of the value's string token, quotes included.
std::pair<std::size_t, std::size_t> locateSignatureValue(std::string_view line, std::size_t equals) {
    // `equals` is the offset of the equals sign within the line, and the result is relative to the
    // line too. For the line file = "a" it is 5; the scan finds the opening quote at 7 and the
    // closing one at 9, and returns {7, 10}.
    std::size_t i = equals + 1;
    while (i < line.size() && isBlank(line[i])) ++i;
    // A missing value, a number, a boolean, an array or an inline table all end here, since only a
    // quoted token can be exchanged as one piece.
    if (i >= line.size() || (line[i] != '"' && line[i] != '\'')) {
        fail("manifest [signature] values must be single-line strings");
    }
    // The opening quote decides two things below: which character closes the string and whether a
    // backslash escapes.
    const char quote = line[i];
    // Without this test the scan below would stop at the second of the three quotes, take the
    // value for an empty string and complain about trailing syntax instead.
    if (startsWithThree(line, i, quote)) fail("manifest [signature] values must not use multiline strings");
    // In a double-quoted string a backslash skips the byte after it as well, so an escaped quote
    // does not end the value; a single-quoted string has no escapes. In "a\"b" the scan visits
    // offsets 1 and 2, jumps to 4 and stops at the closing quote at 5.
    std::size_t close = i + 1;
    while (close < line.size() && line[close] != quote) close += quote == '"' && line[close] == '\\' ? 2 : 1;
    // The comparison is >= because a backslash as the last byte of the line moves `close` one past
    // the end.
    if (close >= line.size()) fail("manifest [signature] contains an unterminated string value");
    std::size_t after = close + 1;
    while (after < line.size() && isBlank(line[after])) ++after;
    // Only blanks and a comment may follow the value. The returned range stops at the closing
    // quote, so such a comment survives the replacement.
    if (after < line.size() && line[after] != '#') fail("manifest [signature] value has ambiguous trailing syntax");
    return {i, close + 1};
}

// The position in this array ties a key to its entry in `values` and `keySeen` of
// patchManifestSignatureTable, so a reordering here must be made in `values` too. It is also the
// order in which missing keys are written.
constexpr std::array<std::string_view, 3> kSignatureKeys = {"scheme", "file", "signer_fingerprint"};

// Copies the stretches between the edits and puts each edit's text in its place. With "abcdef" and
// the edits {1, 3, "X"} and {6, 6, "Y"} the result is "aXdefY". The edits may touch but must not
// overlap.
std::string assemble(std::string_view text, std::vector<TextReplacement> replacements) {
    // The loop only moves forward, so it needs ascending starts. Edits that start at the same
    // offset keep the order in which they were collected.
    std::stable_sort(replacements.begin(), replacements.end(),
                     [](const TextReplacement& a, const TextReplacement& b) { return a.start < b.start; });
    std::string out;
    // Only a size hint with some room for added lines; a longer result still grows by itself.
    out.reserve(text.size() + 256);
    std::uint64_t at = 0;
    for (const TextReplacement& r : replacements) {
        // Refuses overlapping, reversed and out-of-range edits. The first comparison also keeps
        // the unsigned difference r.start - at below from wrapping round to a huge length.
        if (r.start < at || r.end < r.start || r.end > text.size()) {
            fail("internal error while patching manifest [signature]");
        }
        out.append(text.substr(static_cast<std::size_t>(at), static_cast<std::size_t>(r.start - at)));
        out.append(r.text);
        at = r.end;
    }
    // The rest after the last edit; with no edits at all this is the whole text.
    out.append(text.substr(static_cast<std::size_t>(at)));
    return out;
}

}  // namespace

// The three values are prepared before the text is looked at, so a bad fingerprint is reported
// ahead of any fault in the manifest. Their order must be that of kSignatureKeys.
std::string patchManifestSignatureTable(std::string_view text, std::string_view fingerprintText) {
    // Quoted as the manifest's writer quotes every string.
    const std::array<std::string, 3> values = {core::toml::quote(kSignatureScheme),
                                               core::toml::quote(kDetachedSignatureFileName),
                                               core::toml::quote(normalizeFingerprint(fingerprintText))};
    // The whole text is validated before any line is interpreted, so that a fault anywhere is
    // reported the same way wherever the [signature] table stands.
    ManifestLine scanned;
    // The loop body is empty on purpose: only the scanner's own checks matter in this pass, and
    // `scanned` is overwritten by the second one. That pass starts over with a new scanner and
    // relies on finish() having been called here.
    ManifestLineScanner validation(text);
    while (validation.next(scanned)) {
    }
    validation.finish();

    // True until the first table header. Only there would a key named signature stand for the same
    // name as the [signature] table; under another header it is just a key of that table.
    bool inRoot = true;
    bool inSignature = false;
    bool signatureSeen = false;
    // Indexed like kSignatureKeys. An entry still false after the walk is a key that has to be
    // added.
    std::array<bool, 3> keySeen = {false, false, false};
    // The end of the text doubles as "no later header found": when [signature] is the last table,
    // its end and the end of the text are the same place.
    std::uint64_t insertionPoint = text.size();
    std::string headerLineEnding;
    std::vector<TextReplacement> replacements;

    ManifestLineScanner walk(text);
    while (walk.next(scanned)) {
        // The line is a view without its line ending, so an offset within it plus scanned.start is
        // an offset in the text.
        const std::string_view line = text.substr(static_cast<std::size_t>(scanned.start),
                                                  static_cast<std::size_t>(scanned.contentEnd - scanned.start));
        if (const auto header = parseTableHeaderLine(line, scanned)) {
            inRoot = false;
            // The table ends where the next header line begins. Added keys therefore go directly
            // above that header, below any blank or comment lines that precede it.
            if (inSignature && insertionPoint == text.size()) insertionPoint = scanned.start;
            // Only the first part of the path is compared, so a header such as [other.signature]
            // is passed over like any other table.
            if (header->path.front() == "signature") {
                // Refuses [signature.x] and [[signature]], which use the name for something other
                // than one plain table.
                if (header->path.size() > 1 || header->isArray) {
                    fail("manifest.toml contains an ambiguous [signature] namespace");
                }
                if (signatureSeen) fail("manifest.toml contains duplicate [signature] tables");
                signatureSeen = true;
                inSignature = true;
                // The bytes between the header's content and the next line are its line ending,
                // kept so that added lines end the same way. It is empty when the header is the
                // last line and has no ending.
                headerLineEnding =
                    std::string(text.substr(static_cast<std::size_t>(scanned.contentEnd),
                                            static_cast<std::size_t>(scanned.nextStart - scanned.contentEnd)));
            } else {
                inSignature = false;
            }
            continue;
        }
        const auto assignment = parseAssignmentLine(line, scanned);
        // A line that is neither a header nor an assignment yields no edit, so assemble() copies
        // it as it stands.
        if (!assignment) continue;
        const std::string& first = assignment->path.front();
        // Before any header, both signature = ... and signature.file = ... would define the name
        // that the table needs.
        if (inRoot && first == "signature") fail("manifest.toml contains an ambiguous dotted signature declaration");
        if (!inSignature) continue;
        const auto key = std::find(kSignatureKeys.begin(), kSignatureKeys.end(), first);
        // Other keys in [signature] are left untouched.
        if (key == kSignatureKeys.end()) continue;
        // The distance from the start of the array is the index shared with `values` and
        // `keySeen`, for example 1 for "file".
        const auto index = static_cast<std::size_t>(key - kSignatureKeys.begin());
        // A dotted key such as file.name would make `file` a table, where a string has to stand.
        if (assignment->path.size() > 1) fail("manifest.toml contains an ambiguous nested [signature] key");
        if (keySeen[index]) throw ToolError("manifest.toml contains a duplicate [signature]." + first);
        keySeen[index] = true;
        const auto [valueBegin, valueEnd] = locateSignatureValue(line, assignment->equals);
        // Moves the range from the line to the text. When the line file = "a" starts at offset
        // 200, the range {7, 10} becomes {207, 210}.
        replacements.push_back({scanned.start + valueBegin, scanned.start + valueEnd, values[index]});
    }

    // The ending of the first line is taken for the whole text, and a text without a line feed
    // gets "\n". The test firstFeed > 0 protects the look at the byte before it when the text
    // begins with a line feed.
    const std::size_t firstFeed = text.find('\n');
    const std::string newline =
        firstFeed != std::string_view::npos && firstFeed > 0 && text[firstFeed - 1] == '\r' ? "\r\n" : "\n";
    if (signatureSeen) {
        // Happens when the text stops right after "[signature]"; the first line's ending then
        // serves instead.
        if (headerLineEnding.empty()) headerLineEnding = newline;
        std::string added;
        for (std::size_t k = 0; k < kSignatureKeys.size(); ++k) {
            if (keySeen[k]) continue;
            added.append(kSignatureKeys[k]).append(" = ").append(values[k]).append(headerLineEnding);
        }
        if (!added.empty()) {
            // The table runs to the end of a text that lacks a final line ending, so one is put in
            // front; otherwise the first added key would continue the last line.
            if (insertionPoint > 0 && text[static_cast<std::size_t>(insertionPoint - 1)] != '\n') {
                added.insert(0, headerLineEnding);
            }
            // The insertion may start exactly where a replaced value ends. If the text is
            // "[signature]", a line feed and file = "a", the value is {19, 22} and the insertion
            // {22, 22}, which assemble() accepts because 22 is not below 22.
            replacements.push_back({insertionPoint, insertionPoint, std::move(added)});
        }
    } else {
        std::string added;
        // Ends an unfinished last line before the new header. An empty text gets no leading line
        // ending, so its first byte is the bracket of "[signature]".
        if (!text.empty() && text.back() != '\n') added += newline;
        added += "[signature]" + newline;
        for (std::size_t k = 0; k < kSignatureKeys.size(); ++k) {
            added.append(kSignatureKeys[k]).append(" = ").append(values[k]).append(newline);
        }
        replacements.push_back({text.size(), text.size(), std::move(added)});
    }
    return assemble(text, std::move(replacements));
}

}  // namespace ovl::archive
