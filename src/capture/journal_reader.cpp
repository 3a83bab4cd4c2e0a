/*
 * Reads a capture journal back into a record with a strict, line-based parser for a small part of
 * TOML. The text is checked as a whole first; then each line goes to the key set of the table or
 * array entry that is open. Key sets bind key names to members, so assigning a key parses its
 * value straight into place. An array entry joins the record when the next header or the end of
 * the text arrives. Required keys and then the consistency rules are checked last, and a failure
 * at any step throws instead of returning a partly filled record.
 */
#include "capture/journal_reader.h"

#include <fstream>
#include <limits>
#include <memory>
#include <optional>
#include <system_error>
#include <variant>
#include <vector>

#include "capture/journal_validation.h"
#include "core/paths.h"
#include "base/tool_error.h"
#include "core/text.h"

namespace ovl {
namespace {

constexpr std::string_view kWhitespace = " \t\n\v\f\r";
// The journal never records more than this many consecutive failures: the option it comes
// from is a signed 32-bit number, and a hand-edited larger value would silently turn negative
// where it is used again.
constexpr std::uint32_t kMaxConsecutiveFailures = 2147483647u;

// The result is a view into the same bytes, so it must not outlive them. Blank text gives an empty
// view.
std::string_view trim(std::string_view text) {
    const std::size_t first = text.find_first_not_of(kWhitespace);
    if (first == std::string_view::npos) return {};
    const std::size_t last = text.find_last_not_of(kWhitespace);
    return text.substr(first, last - first + 1);
}

[[noreturn]] void lineError(std::size_t line, std::string_view what) {
    throw ToolError("capture journal line " + std::to_string(line) + ": " + std::string(what));
}

[[noreturn]] void outOfRange(std::string_view key) {
    throw ToolError("capture journal value out of range: " + std::string(key));
}

// Takes digits only: a sign, a space or empty text fails, while leading zeros are accepted, so
// "007" gives 7. After a failure value may hold a partial number and must not be used. The limit
// has to be at least 9, or limit - digit could wrap around.
bool parseDecimal(std::string_view digits, std::uint64_t limit, std::uint64_t& value) {
    if (digits.empty()) return false;
    value = 0;
    for (const char c : digits) {
        if (c < '0' || c > '9') return false;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // Tests before multiplying, so value never overflows. With limit 255 and value 25, digit 5
        // passes because (255 - 5) / 10 is 25, but digit 6 fails because (255 - 6) / 10 is 24.
        if (value > (limit - digit) / 10) return false;
        value = value * 10 + digit;
    }
    return true;
}

// A field of a table or array entry, bound to the member it fills.
struct BoundedU32 {
    std::uint32_t* target;
    std::uint32_t max;
};
using FieldRef = std::variant<std::string*, bool*, std::uint64_t*, std::int32_t*, std::uint32_t*,
                              BoundedU32, CaptureState*>;

// The pointer in ref leads into a record owned elsewhere, which must stay at its address for as
// long as the field is used.
struct Field {
    std::string_view key;
    bool required;
    FieldRef ref;
};

// The pointer type held in ref picks the parser, so the C++ type of a member decides which text
// its key accepts. A new member type needs both an alternative in FieldRef and a branch here,
// since the last branch treats whatever is left as a CaptureState written as a quoted string.
void storeValue(const Field& field, std::string_view value, std::size_t line) {
    std::visit(
        [&](auto target) {
            using T = decltype(target);
            if constexpr (std::is_same_v<T, std::string*>) {
                *target = parseJournalString(value, line);
            } else if constexpr (std::is_same_v<T, bool*>) {
                *target = parseJournalBoolean(value, line);
            } else if constexpr (std::is_same_v<T, std::uint64_t*>) {
                *target = parseJournalUnsigned(value, line);
            } else if constexpr (std::is_same_v<T, std::int32_t*>) {
                *target = parseJournalSigned32(value, line, field.key);
            } else if constexpr (std::is_same_v<T, std::uint32_t*>) {
                *target = parseJournalUnsigned32(value, line, field.key);
            } else if constexpr (std::is_same_v<T, BoundedU32>) {
                const std::uint32_t v = parseJournalUnsigned32(value, line, field.key);
                // Checked before the store: 2147483647 is accepted, while 2147483648 throws even
                // though it fits in 32 unsigned bits.
                if (v > target.max) outOfRange(field.key);
                *target.target = v;
            } else {
                *target = parseCaptureState(parseJournalString(value, line));
            }
        },
        field.ref);
}

// The flag after each key says whether the file must give it. The pointers lead into the record
// passed in, here and in the lists below.
std::vector<Field> rootFields(CaptureJournal& j) {
    return {{"schema_version", true, &j.schema_version}, {"archive_id", true, &j.archive_id},
            {"created_utc", true, &j.created_utc},       {"updated_utc", true, &j.updated_utc},
            {"machine", true, &j.machine},               {"state", true, &j.state},
            {"state_detail", true, &j.state_detail},     {"raw_committed", true, &j.raw_committed}};
}

std::vector<Field> sourceFields(CaptureSourceIdentity& s) {
    return {{"drive_number", true, &s.drive_number},
            {"device_path", true, &s.device_path},
            {"model", true, &s.model},
            {"serial", true, &s.serial},
            {"bus_type", true, &s.bus_type},
            {"size_bytes", true, &s.size_bytes},
            {"sector_size", true, &s.sector_size},
            {"first_sample_sha256", true, &s.first_sample_sha256},
            {"last_sample_sha256", true, &s.last_sample_sha256}};
}

// A key marked false may be absent; its member is then left untouched and parsing goes on. Marking
// a new key true would make every journal written without it unreadable.
std::vector<Field> optionFields(CaptureJournalOptions& o) {
    return {{"compression", true, &o.compression},
            {"compression_level", true, &o.compression_level},
            {"compression_workers", false, &o.compression_workers},
            {"compression_long_distance", false, &o.compression_long_distance},
            {"frame_span_bytes", false, &o.frame_span_bytes},
            {"chunk_size", true, &o.chunk_size},
            {"image_base_name", true, &o.image_base_name},
            {"par2_redundancy_percent", true, &o.par2_redundancy_percent},
            {"skip_par2", true, &o.skip_par2},
            {"skip_verify", true, &o.skip_verify},
            {"allow_system_drive", true, &o.allow_system_drive},
            {"skip_drive_health", false, &o.skip_drive_health},
            {"signer_fingerprint", false, &o.signer_fingerprint},
            {"rescue_mode", true, &o.rescue_mode},
            {"allocation_priority", false, &o.allocation_priority},
            {"max_consecutive_block_failures", false,
             BoundedU32{&o.max_consecutive_block_failures, kMaxConsecutiveFailures}},
            {"snapshot_unlocked_bitlocker", false, &o.snapshot_unlocked_bitlocker},
            {"consistency_mode", true, &o.consistency_mode},
            {"source_image", false, &o.source_image},
            {"source_image_format", false, &o.source_image_format},
            {"source_map", false, &o.source_map},
            {"source_map_path", false, &o.source_map_path},
            {"label", true, &o.label},
            {"notes", true, &o.notes},
            {"provenance_owner", false, &o.provenance_owner},
            {"provenance_computer", false, &o.provenance_computer},
            {"provenance_in_use_from", false, &o.provenance_in_use_from},
            {"provenance_in_use_to", false, &o.provenance_in_use_to},
            {"provenance_why_archived", false, &o.provenance_why_archived},
            {"provenance_contents_summary", false, &o.provenance_contents_summary}};
}

std::vector<Field> rescueFields(CaptureRescueTotals& r) {
    return {{"mode", true, &r.mode},
            {"completed_passes", true, &r.completed_passes},
            {"read_attempts", true, &r.read_attempts},
            {"bytes_initially_unreadable", true, &r.bytes_initially_unreadable},
            {"bytes_recovered", true, &r.bytes_recovered},
            {"bytes_unrecoverable", true, &r.bytes_unrecoverable},
            {"timeouts", false, &r.timeouts},
            {"read_order", false, &r.read_order},
            {"priority_cached_bytes", false, &r.priority_cached_bytes},
            {"priority_failed_bytes", false, &r.priority_failed_bytes},
            {"last_pass", true, &r.last_pass},
            {"detail", true, &r.detail}};
}

std::vector<Field> consistencyFields(CaptureConsistencyRecord& c) {
    return {{"requested_mode", true, &c.requested_mode},
            {"effective_mode", true, &c.effective_mode},
            {"volumes_discovered", true, &c.volumes_discovered},
            {"volumes_locked", true, &c.volumes_locked},
            {"volumes_dismounted", true, &c.volumes_dismounted},
            {"fully_consistent", true, &c.fully_consistent},
            {"degraded", true, &c.degraded},
            {"detail", true, &c.detail}};
}

std::vector<Field> transactionFields(CaptureTransaction& t) {
    return {{"active", true, &t.active},
            {"sequence", true, &t.sequence},
            {"raw_offset", true, &t.raw_offset},
            {"intended_raw_bytes", true, &t.intended_raw_bytes},
            {"partial_filename", true, &t.partial_filename},
            {"final_filename", true, &t.final_filename}};
}

std::vector<Field> chunkFields(ChunkRecord& c) {
    return {{"filename", true, &c.filename},
            {"compressed_size", true, &c.compressed_size},
            {"raw_covered", true, &c.raw_covered},
            {"sha256", true, &c.sha256}};
}

std::vector<Field> readErrorFields(CaptureReadError& e) {
    return {{"offset", true, &e.offset},
            {"length", true, &e.length},
            {"attempts", true, &e.attempts},
            {"last_error", true, &e.last_error}};
}

// The file key "mount_points" fills the member mount_paths, so renaming the member must not change
// the key.
std::vector<Field> snapshotFields(ManifestSnapshotRecord& s) {
    return {{"volume", true, &s.volume},
            {"mount_points", true, &s.mount_paths},
            {"offset", true, &s.offset},
            {"length", true, &s.length},
            {"source", true, &s.source},
            {"taken_utc", true, &s.taken_utc},
            {"from_raw_offset", true, &s.from_raw_offset},
            {"bitlocker", true, &s.bitlocker},
            {"detail", true, &s.detail}};
}

// The keys of one table or array entry and which of them the file has given.
struct KeySet {
    std::string_view table;    // in "capture journal missing <table>.<key>"
    std::string_view unknown;  // in "unknown capture journal <word> key: "
    std::vector<Field> fields;
    // Runs parallel to fields: seen[i] tells whether the file has given fields[i].
    std::vector<bool> seen;

    // Members are initialized in declaration order, so fields must stay declared before seen,
    // which takes its size from it. By then f has been moved from and can't supply the count.
    KeySet(std::string_view tableName, std::string_view unknownWord, std::vector<Field> f)
        : table(tableName), unknown(unknownWord), fields(std::move(f)), seen(fields.size(), false) {}

    // An unknown key throws instead of being skipped, so a misspelt optional key can't pass for an
    // absent one.
    void assign(std::string_view key, std::string_view value, std::size_t line) {
        for (std::size_t i = 0; i < fields.size(); ++i) {
            if (fields[i].key != key) continue;
            // A repeated key is refused before its value is parsed, so a later line never
            // overwrites an earlier one.
            if (seen[i]) lineError(line, "duplicate key " + std::string(key));
            seen[i] = true;
            storeValue(fields[i], value, line);
            return;
        }
        throw ToolError("unknown capture journal " + std::string(unknown) +
                        " key: " + std::string(key));
    }

    // Reports the first missing required key in the order of the field list, not of the file.
    void requireAll() const {
        for (std::size_t i = 0; i < fields.size(); ++i) {
            if (fields[i].required && !seen[i]) {
                throw ToolError("capture journal missing " + std::string(table) + "." +
                                std::string(fields[i].key));
            }
        }
    }
};

enum class EntryKind { Chunk, ReadError, Snapshot };

// One [[...]] entry being read; completed when the next header or the end arrives.
struct PendingEntry {
    EntryKind kind;
    ChunkRecord chunk;
    CaptureReadError readError;
    ManifestSnapshotRecord snapshot;
    // Optional because the constructor body picks the field list by kind. Its pointers lead to the
    // records above, and just the one that matches kind is filled.
    std::optional<KeySet> keys;

    explicit PendingEntry(EntryKind k) : kind(k) {
        switch (kind) {
            case EntryKind::Chunk: keys.emplace("chunks", "chunk", chunkFields(chunk)); break;
            case EntryKind::ReadError:
                keys.emplace("read_errors", "read-error", readErrorFields(readError));
                break;
            case EntryKind::Snapshot:
                keys.emplace("snapshots", "snapshot", snapshotFields(snapshot));
                break;
        }
    }
    // A copy's key set would still point into the records of the original. Declaring these also
    // removes the implicit moves, so an entry stays at one address and is held through a pointer.
    PendingEntry(const PendingEntry&) = delete;
    PendingEntry& operator=(const PendingEntry&) = delete;
};

// Requires a lower-case ASCII letter, then such letters, digits or underscores.
// "par2_redundancy_percent" passes; "2par", "Label" and quoted or dotted keys fail.
bool isValidKey(std::string_view key) {
    if (key.empty() || key[0] < 'a' || key[0] > 'z') return false;
    for (const char c : key) {
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
    }
    return true;
}

// Good for one parse, since parse moves the record out at the end. The object must not be moved or
// copied either: its key sets and current_ point into the object itself.
class JournalParser {
public:
    JournalParser()
        : root_("root", "root", rootFields(journal_)),
          source_("source", "source", sourceFields(journal_.source)),
          options_("options", "options", optionFields(journal_.options)),
          rescue_("rescue", "rescue", rescueFields(journal_.rescue)),
          consistency_("consistency", "consistency", consistencyFields(journal_.consistency)),
          transaction_("transaction", "transaction", transactionFields(journal_.transaction)) {}

    CaptureJournal parse(std::string_view text) {
        std::size_t lineNumber = 0;
        std::size_t start = 0;
        // The <= lets text that ends in a newline yield one last empty line, which parseLine
        // ignores. Empty text also yields one line and then fails on the missing
        // root.schema_version.
        while (start <= text.size()) {
            const std::size_t end = text.find('\n', start);
            const std::size_t stop = end == std::string_view::npos ? text.size() : end;
            ++lineNumber;
            parseLine(text.substr(start, stop - start), lineNumber);
            if (end == std::string_view::npos) break;
            start = end + 1;
        }
        // The last array entry has no header after it, so it is closed here; otherwise it would be
        // lost without a check.
        completePending();
        // Tables the file never opened are checked as well: leaving out "[rescue]" fails with
        // "capture journal missing rescue.mode".
        for (const KeySet* table : {&root_, &source_, &options_, &rescue_, &consistency_, &transaction_}) {
            table->requireAll();
        }
        // Runs on the complete record, after the required keys are known to be present, so the
        // rules don't judge members the file failed to give.
        validateCaptureJournal(journal_);
        return std::move(journal_);
    }

private:
    void parseLine(std::string_view raw, std::size_t line) {
        if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
        const std::string_view text = trim(raw);
        // A # starts a comment only at the beginning of a line. After a value it counts as part of
        // that value, so "skip_par2 = true # note" fails as an invalid Boolean.
        if (text.empty() || text[0] == '#') return;
        if (text[0] == '[') {
            header(text, line);
            return;
        }
        // The first = splits the line, so a quoted value may contain more of them. The value is
        // passed on untrimmed because the value parsers trim it themselves.
        const std::size_t eq = text.find('=');
        if (eq == std::string_view::npos) lineError(line, "expected key = value");
        const std::string_view key = trim(text.substr(0, eq));
        if (!isValidKey(key)) lineError(line, "invalid key");
        // An open array entry takes the key ahead of the current table. This holds because header
        // closes the entry before it switches to another table.
        KeySet& target = pending_ ? *pending_->keys : *current_;
        target.assign(key, text.substr(eq + 1), line);
    }

    // The trimmed line must match a header exactly: "[ source ]" or a header followed by a comment
    // is an unknown section. Tables may come in any order but only once each, while array headers
    // may repeat.
    void header(std::string_view text, std::size_t line) {
        struct Table {
            std::string_view header;
            std::string_view name;
            KeySet* keys;
        };
        const Table tables[] = {{"[source]", "source", &source_},
                                {"[options]", "options", &options_},
                                {"[rescue]", "rescue", &rescue_},
                                {"[consistency]", "consistency", &consistency_},
                                {"[transaction]", "transaction", &transaction_}};
        for (const Table& t : tables) {
            if (text != t.header) continue;
            // Closing the open entry first means that its missing keys are reported before a
            // duplicate section is.
            completePending();
            if (tableSeen(t.keys)) {
                throw ToolError("duplicate capture journal section: " + std::string(t.name));
            }
            seenTables_.push_back(t.keys);
            current_ = t.keys;
            return;
        }
        EntryKind kind;
        if (text == "[[chunks]]") {
            kind = EntryKind::Chunk;
        } else if (text == "[[read_errors]]") {
            kind = EntryKind::ReadError;
        } else if (text == "[[snapshots]]") {
            kind = EntryKind::Snapshot;
        } else {
            lineError(line, "unknown section");
        }
        // Must come before the assignment below, which would otherwise destroy the previous entry
        // before it reached the journal.
        completePending();
        pending_ = std::make_unique<PendingEntry>(kind);
    }

    // Compares addresses, which is enough because each table has a single KeySet in the parser.
    bool tableSeen(const KeySet* keys) const {
        for (const KeySet* seen : seenTables_) {
            if (seen == keys) return true;
        }
        return false;
    }

    // Does nothing when no entry is open, so callers need not ask. Required keys are checked
    // before the move, so an incomplete entry never joins the journal, and entries of one kind
    // keep their file order.
    void completePending() {
        if (!pending_) return;
        pending_->keys->requireAll();
        switch (pending_->kind) {
            case EntryKind::Chunk: journal_.chunks.push_back(std::move(pending_->chunk)); break;
            case EntryKind::ReadError:
                journal_.read_errors.push_back(std::move(pending_->readError));
                break;
            case EntryKind::Snapshot:
                journal_.snapshots.push_back(std::move(pending_->snapshot));
                break;
        }
        pending_.reset();
    }

    // Must stay declared before the key sets, whose initializers take pointers to its members.
    CaptureJournal journal_;
    KeySet root_, source_, options_, rescue_, consistency_, transaction_;
    // Starts at the root table, and no header leads back to it, so root keys are accepted only
    // before the first header.
    KeySet* current_ = &root_;
    std::vector<const KeySet*> seenTables_;
    std::unique_ptr<PendingEntry> pending_;
};

}  // namespace

// Matches exact lower-case words only: "True", "1" and a quoted "true" all throw.
bool parseJournalBoolean(std::string_view value, std::size_t line) {
    const std::string_view v = trim(value);
    if (v == "true") return true;
    if (v == "false") return false;
    lineError(line, "invalid Boolean");
}

std::uint64_t parseJournalUnsigned(std::string_view value, std::size_t line) {
    std::uint64_t result = 0;
    if (!parseDecimal(trim(value), std::numeric_limits<std::uint64_t>::max(), result)) {
        lineError(line, "invalid unsigned integer");
    }
    return result;
}

// Splits off the minus and parses the magnitude against a limit that depends on it, as the
// negative range is one larger: 9223372036854775808 is accepted only after a minus. "-0" gives 0,
// while "+5" and "- 5" throw.
std::int64_t parseJournalSigned(std::string_view value, std::size_t line) {
    std::string_view v = trim(value);
    const bool negative = !v.empty() && v[0] == '-';
    if (negative) v.remove_prefix(1);
    const std::uint64_t limit = negative ? std::uint64_t{1} << 63 : (std::uint64_t{1} << 63) - 1;
    std::uint64_t magnitude = 0;
    if (!parseDecimal(v, limit, magnitude)) lineError(line, "invalid signed integer");
    if (!negative) return static_cast<std::int64_t>(magnitude);
    // A magnitude of 2^63 has no positive std::int64_t counterpart, so it can't go through the
    // cast and negation below.
    if (magnitude == std::uint64_t{1} << 63) return std::numeric_limits<std::int64_t>::min();
    return -static_cast<std::int64_t>(magnitude);
}

// Malformed text or a number beyond 64 bits fails with the line number; a number that is merely
// too wide fails with the key. So 4294967295 is returned and 4294967296 is reported as out of
// range for its key.
std::uint32_t parseJournalUnsigned32(std::string_view value, std::size_t line, std::string_view key) {
    const std::uint64_t v = parseJournalUnsigned(value, line);
    if (v > std::numeric_limits<std::uint32_t>::max()) outOfRange(key);
    return static_cast<std::uint32_t>(v);
}

// Parses at 64 bits first so that the range can be tested before narrowing: -2147483648 passes and
// -2147483649 throws.
std::int32_t parseJournalSigned32(std::string_view value, std::size_t line, std::string_view key) {
    const std::int64_t v = parseJournalSigned(value, line);
    if (v < std::numeric_limits<std::int32_t>::min() || v > std::numeric_limits<std::int32_t>::max()) {
        outOfRange(key);
    }
    return static_cast<std::int32_t>(v);
}

// Takes a double-quoted string on one line and resolves its escapes. Bytes from 0x80 up are copied
// unchanged, so UTF-8 text comes through as written.
std::string parseJournalString(std::string_view value, std::size_t line) {
    const std::string_view v = trim(value);
    // The length test keeps a lone quote from serving as both the opening and the closing one.
    if (v.size() < 2 || v.front() != '"' || v.back() != '"') lineError(line, "expected a quoted string");
    const std::string_view inner = v.substr(1, v.size() - 2);
    std::string out;
    out.reserve(inner.size());
    for (std::size_t i = 0; i < inner.size(); ++i) {
        const char c = inner[i];
        // The cast matters where char is signed: byte 0xC3 would be negative there and be taken
        // for a control character.
        if (static_cast<unsigned char>(c) < 0x20) lineError(line, "raw control character in string");
        if (c != '\\') {
            out.push_back(c);
            continue;
        }
        // Reached when the closing quote is itself preceded by an unpaired backslash, as in
        // "abc\", which leaves nothing after the backslash.
        if (i + 1 >= inner.size()) lineError(line, "incomplete string escape");
        const char e = inner[++i];
        switch (e) {
            case '"': out.push_back('"'); break;
            case '\\': out.push_back('\\'); break;
            case 'n': out.push_back('\n'); break;
            case 'r': out.push_back('\r'); break;
            case 't': out.push_back('\t'); break;
            case 'u': {
                if (i + 4 >= inner.size()) {
                    lineError(line, "incomplete Unicode escape");
                }
                int code = 0;
                for (std::size_t k = 1; k <= 4; ++k) {
                    const int h = hexDigitValue(inner[i + k]);
                    if (h < 0) throw ToolError("invalid hexadecimal escape in capture journal");
                    code = code * 16 + h;
                }
                if (code > 0x7F) lineError(line, "only ASCII control escapes are allowed");
                out.push_back(static_cast<char>(code));
                // Skips the four digits; the loop's own increment then steps past the last one.
                i += 4;
                break;
            }
            default: lineError(line, "unsupported string escape");
        }
    }
    return out;
}

std::string readCaptureJournalText(const std::filesystem::path& journalPath) {
    std::error_code ec;
    const std::uintmax_t size = std::filesystem::file_size(journalPath, ec);
    if (ec) {
        throw ToolError("failed to inspect capture journal: " + pathToUtf8(journalPath) + ": " +
                        ec.message());
    }
    // Tested before the buffer is allocated, so a huge file costs no memory.
    if (size > kMaxCaptureJournalBytes) throw ToolError("capture journal is unreasonably large");
    // Binary mode keeps the byte count equal to file_size. Text mode on Windows would fold CR LF
    // into one byte and make the count below fall short.
    std::ifstream in(journalPath, std::ios::binary);
    if (!in) throw ToolError("failed to open capture journal: " + pathToUtf8(journalPath));
    std::string text(static_cast<std::size_t>(size), '\0');
    in.read(text.data(), static_cast<std::streamsize>(size));
    // Catches a read error and a file that shrank after it was measured. Bytes appended in the
    // meantime are not read.
    if (static_cast<std::uintmax_t>(in.gcount()) != size) {
        throw ToolError("failed to read capture journal: " + pathToUtf8(journalPath));
    }
    if (text.find('\0') != std::string::npos) throw ToolError("capture journal contains a NUL byte");
    return text;
}

// Repeats the size and NUL checks because it can also be called with bytes that didn't come
// through readCaptureJournalText.
CaptureJournal parseCaptureJournal(std::string_view bytes) {
    if (bytes.size() > kMaxCaptureJournalBytes) throw ToolError("capture journal is unreasonably large");
    if (bytes.find('\0') != std::string_view::npos) {
        throw ToolError("capture journal contains a NUL byte");
    }
    // Without this test a BOM would stick to the first line and fail there as "invalid key" or
    // "expected key = value", which hides the cause.
    if (bytes.size() >= 3 && bytes.substr(0, 3) == "\xEF\xBB\xBF") {
        throw ToolError("capture journal must be UTF-8 without a BOM");
    }
    return JournalParser().parse(bytes);
}

CaptureJournal readCaptureJournal(const std::filesystem::path& archiveDir) {
    return parseCaptureJournal(readCaptureJournalText(captureJournalPath(archiveDir)));
}

}  // namespace ovl
