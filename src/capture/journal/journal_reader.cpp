/*
 * Turns the bytes of a capture journal into a checked CaptureJournal, or throws at the first thing
 * it does not accept. Control runs from a size-bounded file read, through checks on the whole
 * text, to a line parser that sends each key to the table or array entry then open. Field tables
 * say which member a key fills, and the value functions near the end decide which spellings it may
 * have. Array entries are gathered one at a time and appended once the next header or the end of
 * the text closes them. Presence checks and validation of the tables come last.
 */
#include "capture/journal/journal_reader.h"

#include <cerrno>
#include <limits>
#include <memory>
#include <vector>

#include "archive/bounded_file.h"
#include "archive/manifest_fields.h"
#include "base/tool_error.h"
#include "capture/archive_folder/archive_member.h"
#include "capture/journal/capture_journal_fields.h"
#include "capture/journal/journal_validation.h"
#include "capture/options/capture_option_table.h"
#include "core/paths.h"
#include "core/text.h"
#include "core/toml_escape.h"
#include "core/toml_field_table.h"
#include "core/toml_line.h"
#include "core/toml_number.h"
#include "platform/folder_boundary.h"

namespace ovl::capture {
namespace {

namespace fields = journal_fields;
using core::toml::fieldSet;

[[noreturn]] void lineError(std::size_t line, std::string_view what) {
    throw ToolError("capture journal line " + std::to_string(line) + ": " + std::string(what));
}

[[noreturn]] void outOfRange(std::string_view key) {
    throw ToolError("capture journal value out of range: " + std::string(key));
}

// The journal's strict value forms; messages name the line being read.
class JournalValues : public core::toml::ValueReader {
public:
    // The ValueReader calls carry no line number, so the parser must set this before it assigns a
    // line's key.
    std::size_t line = 0;

    std::string text(std::string_view value) const override { return parseJournalString(value, line); }
    bool boolean(std::string_view value, std::string_view) const override { return parseJournalBoolean(value, line); }
    std::uint64_t unsigned64(std::string_view value) const override { return parseJournalUnsigned(value, line); }
    std::uint32_t unsigned32(std::string_view value, std::string_view key, std::uint32_t limit) const override {
        const std::uint32_t v = parseJournalUnsigned32(value, line, key);
        // A field may allow less than 32 bits hold. The parse above has already refused
        // 4294967296; this refuses a value that fits the type but exceeds the field's own limit.
        if (v > limit) outOfRange(key);
        return v;
    }
    std::int32_t signed32(std::string_view value, std::string_view key) const override {
        return parseJournalSigned32(value, line, key);
    }
};

// The keys of one table or array entry and which of them the file has given.
struct KeySet {
    std::string_view table;    // in "capture journal missing <table>.<key>"
    std::string_view unknown;  // in "unknown capture journal <word> key: "
    // Bound to the record it fills, which must therefore stay at its address for as long as this
    // set is used.
    core::toml::FieldSet fields;

    void assign(std::string_view key, std::string_view value, JournalValues& values) {
        // Neither a repeated nor an unknown key is passed over: the first value is not silently
        // replaced, and a journal with a key this program does not know is refused rather than
        // read in part.
        switch (fields.assign(key, value, values)) {
            case core::toml::FieldSet::Outcome::stored:
                return;
            case core::toml::FieldSet::Outcome::duplicate:
                lineError(values.line, "duplicate key " + std::string(key));
            case core::toml::FieldSet::Outcome::unknown:
                throw ToolError("unknown capture journal " + std::string(unknown) + " key: " + std::string(key));
        }
    }

    // Optional keys do not count as missing. An empty result means the table is complete.
    void requireAll() const {
        const std::string_view missing = fields.firstMissing();
        if (!missing.empty()) {
            throw ToolError("capture journal missing " + std::string(table) + "." + std::string(missing));
        }
    }
};

enum class EntryKind { Chunk, ReadError, Snapshot, ProvenanceFile };

// One [[...]] entry being read; completed when the next header or the end arrives.
struct PendingEntry {
    // All four record kinds are present in each entry, but only the one that kind names is bound
    // to keys and later moved into the journal.
    EntryKind kind;
    archive::ChunkRecord chunk;
    CaptureReadError readError;
    archive::ManifestSnapshotRecord snapshot;
    CaptureProvenanceFile provenanceFile;
    // Declared after the records on purpose: members are built in order of declaration, and keysOf
    // binds to a record that must already exist.
    KeySet keys;

    explicit PendingEntry(EntryKind k) : kind(k), keys(keysOf(k)) {}
    // A copy's keys would still fill the records of the entry it was copied from.
    PendingEntry(const PendingEntry&) = delete;
    PendingEntry& operator=(const PendingEntry&) = delete;

private:
    KeySet keysOf(EntryKind k) {
        switch (k) {
            case EntryKind::Chunk:
                return {"chunks", "chunk", fieldSet(archive::manifest_fields::kChunk, chunk)};
            case EntryKind::ReadError:
                return {"read_errors", "read-error", fieldSet(fields::kReadError, readError)};
            case EntryKind::Snapshot:
                return {"snapshots", "snapshot", fieldSet(fields::kSnapshot, snapshot)};
            case EntryKind::ProvenanceFile:
                break;
        }
        // Stands outside the switch so that the function returns on every path.
        return {"provenance_files", "provenance-file", fieldSet(fields::kProvenanceFile, provenanceFile)};
    }
};

// Accepts a lower-case letter followed by lower-case letters, digits and underscores: "sha256"
// passes, while "2nd", "_x" and "Model" do not. It runs before the key is looked up, so later
// messages that quote a key hold no other characters.
bool isValidKey(std::string_view key) {
    if (key.empty() || key[0] < 'a' || key[0] > 'z') return false;
    for (const char c : key) {
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
    }
    return true;
}

class JournalParser {
public:
    // Binds each table's keys to its part of journal_, which is declared before the key sets and
    // so is already built here.
    JournalParser()
        : root_{"root", "root", fieldSet(fields::kRoot, journal_)},
          source_{"source", "source", fieldSet(fields::kSource, journal_.source)},
          options_{"options", "options", capture_options::journalOptionsFieldSet(journal_.options)},
          rescue_{"rescue", "rescue", fieldSet(fields::kRescue, journal_.rescue)},
          consistency_{"consistency", "consistency", fieldSet(fields::kConsistency, journal_.consistency)},
          transaction_{"transaction", "transaction", fieldSet(fields::kTransaction, journal_.transaction)} {}

    // Good for one call per parser, as the result is moved out and the key sets keep what they
    // have seen.
    CaptureJournal parse(std::string_view text) {
        core::toml::forEachLine(text, [&](std::string_view raw, std::size_t number) { parseLine(raw, number); });
        // The last array entry has no header after it to close it, so without this call it would
        // be lost.
        completePending();
        // Tables are checked whether or not their header appeared, so a journal without [rescue]
        // is refused for a missing rescue key.
        for (const KeySet* table : {&root_, &source_, &options_, &rescue_, &consistency_, &transaction_}) {
            table->requireAll();
        }
        // Runs once the required keys are known to be there, so it does not mistake a member's
        // default for a value from the file.
        validateCaptureJournal(journal_);
        return std::move(journal_);
    }

private:
    void parseLine(std::string_view raw, std::size_t line) {
        const std::string_view text = core::trimWhiteSpace(raw);
        const core::toml::LineParts parts = core::toml::splitLine(text);
        values_.line = line;
        switch (parts.kind) {
            case core::toml::LineParts::Kind::blank:
                return;
            case core::toml::LineParts::Kind::header:
                header(text, line);
                return;
            case core::toml::LineParts::Kind::noEquals:
                lineError(line, "expected key = value");
            case core::toml::LineParts::Kind::assignment:
                break;
        }
        const std::string_view key = core::trimWhiteSpace(parts.key);
        if (!isValidKey(key)) lineError(line, "invalid key");
        // An open array entry takes precedence over the current table. After [source] and then
        // [[chunks]], a key goes to the chunk although current_ still points at the source table.
        KeySet& target = pending_ ? pending_->keys : *current_;
        target.assign(key, parts.value, values_);
    }
    void header(std::string_view text, std::size_t line) {
        struct Table {
            std::string_view header;
            std::string_view name;
            KeySet* keys;
        };
        // The whole trimmed line must match, so "[ source ]" is an unknown section. The root table
        // has no entry, which makes "[root]" unknown as well.
        const Table tables[] = {{"[source]", "source", &source_},
                                {"[options]", "options", &options_},
                                {"[rescue]", "rescue", &rescue_},
                                {"[consistency]", "consistency", &consistency_},
                                {"[transaction]", "transaction", &transaction_}};
        for (const Table& t : tables) {
            if (text != t.header) continue;
            // Must come before the keys of the new table: an entry left open would go on taking
            // them.
            completePending();
            // The key set outlives its section, so without this check two [source] sections with
            // different keys would merge into one table unnoticed.
            if (tableSeen(t.keys)) {
                throw ToolError("duplicate capture journal section: " + std::string(t.name));
            }
            seenTables_.push_back(t.keys);
            current_ = t.keys;
            return;
        }
        // Left unset here because each branch below either sets it or throws.
        EntryKind kind;
        if (text == "[[chunks]]") {
            kind = EntryKind::Chunk;
        } else if (text == "[[read_errors]]") {
            kind = EntryKind::ReadError;
        } else if (text == "[[snapshots]]") {
            kind = EntryKind::Snapshot;
        } else if (text == "[[provenance_files]]") {
            kind = EntryKind::ProvenanceFile;
        } else {
            lineError(line, "unknown section");
        }
        // Closes the entry before, even one of the same kind: two [[chunks]] headers in a row make
        // the first fail for its missing keys.
        completePending();
        pending_ = std::make_unique<PendingEntry>(kind);
    }

    bool tableSeen(const KeySet* keys) const {
        for (const KeySet* seen : seenTables_) {
            if (seen == keys) return true;
        }
        return false;
    }

    // Does nothing when no entry is open, so callers need not check. A complete entry is appended
    // to its list, which keeps the order of the file.
    void completePending() {
        if (!pending_) return;
        pending_->keys.requireAll();
        switch (pending_->kind) {
            case EntryKind::Chunk:
                journal_.chunks.push_back(std::move(pending_->chunk));
                break;
            case EntryKind::ReadError:
                journal_.read_errors.push_back(std::move(pending_->readError));
                break;
            case EntryKind::Snapshot:
                journal_.snapshots.push_back(std::move(pending_->snapshot));
                break;
            case EntryKind::ProvenanceFile:
                journal_.provenance_files.push_back(std::move(pending_->provenanceFile));
                break;
        }
        // The record has been moved from and its keys still point at it, so the entry is dropped
        // at once. This also hands later keys back to the current table.
        pending_.reset();
    }

    CaptureJournal journal_;
    JournalValues values_;
    KeySet root_, source_, options_, rescue_, consistency_, transaction_;
    // Stays on the root table until the first table header, which is how keys at the top of the
    // file find their place.
    KeySet* current_ = &root_;
    std::vector<const KeySet*> seenTables_;
    std::unique_ptr<PendingEntry> pending_;
};

}  // namespace

// The spelling is exact: "True", "1" and "yes" are refused.
bool parseJournalBoolean(std::string_view value, std::size_t line) {
    const std::string_view v = core::trimWhiteSpace(value);
    if (v == "true") return true;
    if (v == "false") return false;
    lineError(line, "invalid Boolean");
}

std::uint64_t parseJournalUnsigned(std::string_view value, std::size_t line) {
    const auto result = core::toml::parseDecimal(core::trimWhiteSpace(value));
    if (!result) lineError(line, "invalid unsigned integer");
    return *result;
}

std::int64_t parseJournalSigned(std::string_view value, std::size_t line) {
    const auto result = core::toml::parseSignedDecimal(core::trimWhiteSpace(value));
    if (!result) lineError(line, "invalid signed integer");
    return *result;
}

std::uint32_t parseJournalUnsigned32(std::string_view value, std::size_t line, std::string_view key) {
    const std::uint64_t v = parseJournalUnsigned(value, line);
    // Checked before the cast, which would turn 4294967296 into 0. The largest value let through
    // is 4294967295.
    if (v > std::numeric_limits<std::uint32_t>::max()) outOfRange(key);
    return static_cast<std::uint32_t>(v);
}

std::int32_t parseJournalSigned32(std::string_view value, std::size_t line, std::string_view key) {
    const std::int64_t v = parseJournalSigned(value, line);
    // Both ends are allowed: -2147483648 and 2147483647 pass, 2147483648 does not. The 64-bit
    // value is compared before it is narrowed.
    if (v < std::numeric_limits<std::int32_t>::min() || v > std::numeric_limits<std::int32_t>::max()) {
        outOfRange(key);
    }
    return static_cast<std::int32_t>(v);
}

std::string parseJournalString(std::string_view value, std::size_t line) {
    const std::string_view v = core::trimWhiteSpace(value);
    // The length test matters for a lone quote mark, which is both front and back of its text and
    // would make size() - 2 wrap around.
    if (v.size() < 2 || v.front() != '"' || v.back() != '"') lineError(line, "expected a quoted string");
    const std::string_view inner = v.substr(1, v.size() - 2);
    // Only the escapes the writer makes; \u only for ASCII control characters.
    static constexpr core::toml::UnescapeRules kStrict{.refuseRawControl = true, .maxCode = 0x7F};
    std::string out;
    out.reserve(inner.size());
    std::size_t at = 0;
    // Text gathered before a fault stays in out but is not returned, as every other case throws.
    // In "abc\" the last quote is taken as the closing one, so the inner text ends in a backslash
    // and is reported as an incomplete escape.
    switch (core::toml::unescape(inner, at, kStrict, out)) {
        case core::toml::EscapeFault::none:
            return out;
        case core::toml::EscapeFault::rawControl:
            lineError(line, "raw control character in string");
        case core::toml::EscapeFault::trailingBackslash:
            lineError(line, "incomplete string escape");
        case core::toml::EscapeFault::shortUnicode:
            lineError(line, "incomplete Unicode escape");
        case core::toml::EscapeFault::badHexDigit:
            throw ToolError("invalid hexadecimal escape in capture journal");
        case core::toml::EscapeFault::codeOutOfRange:
            lineError(line, "only ASCII control escapes are allowed");
        case core::toml::EscapeFault::unknownEscape:
            break;
    }
    lineError(line, "unsupported string escape");
}

std::string readCaptureJournalText(const std::filesystem::path& journalPath) {
    const std::string inspect = "failed to inspect capture journal: " + core::pathToUtf8(journalPath);
    platform::FileStatus status;
    const int statusError = platform::fileStatusRefusingLinks(journalPath, status);
    // This switch and the line before it rely on throwMemberError not returning; otherwise a
    // missing file would fall through to the next case. Things that are not files get an errno
    // value of their own, so the message tells a folder from an absent journal.
    if (statusError != 0) throwMemberError(statusError, inspect);
    switch (status.kind) {
        case platform::FileStatus::Kind::missing:
            throwMemberError(ENOENT, inspect);
        case platform::FileStatus::Kind::folder:
            throwMemberError(EISDIR, inspect);
        case platform::FileStatus::Kind::other:
            throwMemberError(EOPNOTSUPP, inspect);
        case platform::FileStatus::Kind::regular:
        case platform::FileStatus::Kind::link:  // outside a boundary, read where it leads as before
            break;
    }
    // Refuses a large file before any of it is read. The read below is bounded again because the
    // file can grow between the two steps; both give the same message.
    if (status.size > kMaxCaptureJournalBytes) throw ToolError("capture journal is unreasonably large");
    std::string text;
    int error = 0;
    switch (archive::readOwnFileBounded(journalPath.parent_path(), core::pathToUtf8(journalPath.filename()),
                                        kMaxCaptureJournalBytes, text, error)) {
        case archive::BoundedReadStatus::ok:
            break;
        case archive::BoundedReadStatus::tooLarge:
            throw ToolError("capture journal is unreasonably large");
        case archive::BoundedReadStatus::cannotOpen:
            throw ToolError("failed to open capture journal: " + core::pathToUtf8(journalPath));
        case archive::BoundedReadStatus::readError:
            throw ToolError("failed to read capture journal: " + core::pathToUtf8(journalPath));
    }
    if (text.find('\0') != std::string::npos) throw ToolError("capture journal contains a NUL byte");
    return text;
}

CaptureJournal parseCaptureJournal(std::string_view bytes) {
    // The size and NUL checks are made here again because this function also takes bytes that did
    // not come through readCaptureJournalText.
    if (bytes.size() > kMaxCaptureJournalBytes) throw ToolError("capture journal is unreasonably large");
    if (bytes.find('\0') != std::string_view::npos) {
        throw ToolError("capture journal contains a NUL byte");
    }
    // These three bytes are the UTF-8 byte order mark. Left in, they would become part of the
    // first line and cause a message about that line that hides the real reason.
    if (bytes.size() >= 3 && bytes.substr(0, 3) == "\xEF\xBB\xBF") {
        throw ToolError("capture journal must be UTF-8 without a BOM");
    }
    return JournalParser().parse(bytes);
}

// Reading and parsing stay separate functions, so a caller can keep the exact text or parse bytes
// it already holds.
CaptureJournal readCaptureJournal(const std::filesystem::path& archiveDir) {
    return parseCaptureJournal(readCaptureJournalText(captureJournalPath(archiveDir)));
}

}  // namespace ovl::capture
