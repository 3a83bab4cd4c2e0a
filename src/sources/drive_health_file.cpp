/*
 * Stores drive-health evidence as text and rebuilds it under strict checks. Writing goes from a
 * recomputed assessment through formatDriveHealthToml to an atomic file write; reading loads the
 * file within a size limit and hands the text to parseDriveHealthToml. That parser walks the lines
 * once, keeps the current table in a section variable and sends each key to the code for that
 * table. Decoded NVMe fields and SMART raw values are rebuilt from the stored bytes instead of
 * being taken from the file. Unknown keys are skipped, but unknown tables end the read with a
 * ToolError.
 */
#include "sources/drive_health_file.h"

#include <array>
#include <cerrno>
#include <limits>
#include <optional>

#include "base/tool_error.h"
#include "core/atomic_file.h"
#include "core/paths.h"
#include "core/text.h"
#include "core/toml_escape.h"
#include "core/toml_line.h"
#include "core/toml_line_writer.h"
#include "core/toml_number.h"
#include "platform/file_read.h"
#include "sources/drive_health_assessment.h"

namespace ovl::sources {
namespace {

// Checked by both the writer and the reader, so raising it makes files of the earlier version
// unreadable here.
constexpr std::int32_t supportedSchemaVersion = 1;
// A file holds two snapshots of about 6 KiB each; anything far larger is not ours.
constexpr std::size_t maxFileBytes = 1024 * 1024;
// ---- writing ----

template <std::size_t N>
void hexField(core::toml::LineWriter& w, std::string_view key, const std::array<std::uint8_t, N>& bytes) {
    // Bytes go out in array order, so the counters whose keys contain _le_ stay little-endian: 256
    // starts with 0001.
    w.string(key, core::hexEncode(bytes.data(), bytes.size()));
}

// The plain keys come before the attribute tables because in TOML a key belongs to the latest
// header; one written after [[...smart_attributes]] would be read as part of an attribute.
void appendSnapshot(core::toml::LineWriter& w, std::string_view side, const HealthSnapshot& s) {
    w.empty();
    w.line("[" + std::string(side) + "]");
    w.string("captured_utc", s.capturedUtc);
    w.signedNumber("drive_number", s.driveNumber);
    w.string("ata_query_status", healthQueryStatusName(s.ataQueryStatus));
    w.string("ata_status_detail", s.ataStatusDetail);
    w.boolean("predict_failure_known", s.predictFailureKnown);
    w.boolean("predict_failure", s.predictFailure);
    w.boolean("ata_smart_data_present", s.ataSmartDataPresent);
    w.unsignedNumber("ata_smart_revision", s.ataSmartRevision);
    // Left out when absent, not written as zeros: the reader sets the presence flag as soon as it
    // meets this key.
    if (s.ataSmartDataPresent) hexField(w, "ata_smart_data_hex", s.ataSmartData);
    w.string("nvme_query_status", healthQueryStatusName(s.nvmeQueryStatus));
    w.string("nvme_status_detail", s.nvmeStatusDetail);
    w.boolean("nvme_health_log_present", s.nvmeHealthLogPresent);
    if (s.nvmeHealthLogPresent) {
        hexField(w, "nvme_health_log_hex", s.nvmeHealthLog);
        // These decoded fields repeat what the raw log above holds. readSnapshotKey has no branch
        // for them, so editing one in the file has no effect on what is read back.
        w.unsignedNumber("nvme_critical_warning", s.nvmeCriticalWarning);
        w.unsignedNumber("nvme_composite_temperature_kelvin", s.nvmeCompositeTemperatureKelvin);
        w.unsignedNumber("nvme_available_spare_percent", s.nvmeAvailableSparePercent);
        w.unsignedNumber("nvme_available_spare_threshold_percent", s.nvmeAvailableSpareThresholdPercent);
        w.unsignedNumber("nvme_percentage_used", s.nvmePercentageUsed);
        hexField(w, "nvme_data_units_read_le_hex", s.nvmeDataUnitsRead);
        hexField(w, "nvme_data_units_written_le_hex", s.nvmeDataUnitsWritten);
        hexField(w, "nvme_power_cycles_le_hex", s.nvmePowerCycles);
        hexField(w, "nvme_power_on_hours_le_hex", s.nvmePowerOnHours);
        hexField(w, "nvme_unsafe_shutdowns_le_hex", s.nvmeUnsafeShutdowns);
        hexField(w, "nvme_media_data_errors_le_hex", s.nvmeMediaDataErrors);
        hexField(w, "nvme_error_log_entries_le_hex", s.nvmeErrorLogEntries);
    }
    for (const auto& attribute : s.smartAttributes) {
        w.empty();
        w.line("[[" + std::string(side) + ".smart_attributes]]");
        w.unsignedNumber("id", attribute.id);
        w.unsignedNumber("flags", attribute.flags);
        w.unsignedNumber("current", attribute.current);
        w.unsignedNumber("worst", attribute.worst);
        hexField(w, "raw_bytes_hex", attribute.rawBytes);
        // Written beside its bytes, but replaced on reading by smartRawValue of raw_bytes_hex.
        w.unsignedNumber("raw_value", attribute.rawValue);
    }
}

// ---- reading ----

template <std::size_t N>
void readHex(std::string_view value, std::array<std::uint8_t, N>& out) {
    // parseHexField returns exactly N bytes or throws, so the copy fills the array and cannot run
    // past it.
    const auto bytes = parseHexField(value, N);
    std::copy(bytes.begin(), bytes.end(), out.begin());
}

std::uint8_t smartByte(std::string_view value) {
    const std::uint64_t n = parseTomlUnsigned(value);
    // Checked before the cast, which would otherwise turn 256 into 0.
    if (n > 255) throw ToolError("drive-health.toml: SMART byte field is out of range");
    return static_cast<std::uint8_t>(n);
}

// A signed drive number: the file records -1 for a snapshot of no drive.
std::int32_t parseDriveNumber(std::string_view value) {
    const std::string_view text = core::trimWhiteSpace(value);
    if (!text.empty() && text.front() == '-') {
        const std::string_view magnitude = text.substr(1);
        // parseTomlUnsigned trims spaces and accepts a plus sign, so without this digit test "- 5"
        // and "-+5" would pass.
        if (magnitude.empty() || magnitude.front() < '0' || magnitude.front() > '9') {
            throw ToolError("drive-health.toml: expected an unsigned integer");
        }
        const std::uint64_t n = parseTomlUnsigned(magnitude);
        // The negative range reaches one further than the positive one. The sign is applied in 64
        // bits because 2147483648 does not fit an int32_t, while -2147483648 does.
        if (n > 2147483648ULL) throw ToolError("drive-health.toml: drive_number is out of range");
        return static_cast<std::int32_t>(-static_cast<std::int64_t>(n));
    }
    const std::uint64_t n = parseTomlUnsigned(text);
    if (n > 2147483647ULL) throw ToolError("drive-health.toml: drive_number is out of range");
    return static_cast<std::int32_t>(n);
}

// A quoted assessment word or query status word of the file.
std::int32_t parseAssessmentCode(std::string_view value) {
    const std::string word = parseTomlQuotedString(value);
    if (const std::optional<std::int32_t> code = assessmentCodeOfWord(word)) return *code;
    throw ToolError("drive-health.toml: unknown assessment: " + word);
}

HealthQueryStatus parseHealthQueryStatus(std::string_view value) {
    const std::string word = parseTomlQuotedString(value);
    if (const std::optional<HealthQueryStatus> status = healthQueryStatusOfWord(word)) return *status;
    throw ToolError("drive-health.toml: unknown query status: " + word);
}

// The table that the next key line belongs to. The two attribute values are set only after an
// attribute has been appended, which is what makes back() valid in the parser.
enum class Section { top, assessment, media, before, after, beforeAttribute, afterAttribute };

// Parsing state of one side. The reference points into the evidence being built, so filling the
// snapshot here fills the result directly; the flag records whether the file listed attributes
// itself.
struct SideState {
    std::optional<HealthSnapshot>& snapshot;
    bool attributeTablesRead = false;
};

// Unknown keys are ignored, so a file with additional keys still loads. A repeated key overwrites
// the earlier value.
void readSnapshotKey(HealthSnapshot& s, std::string_view key, std::string_view value) {
    if (key == "captured_utc")
        s.capturedUtc = parseTomlQuotedString(value);
    else if (key == "drive_number")
        s.driveNumber = parseDriveNumber(value);
    else if (key == "ata_query_status")
        s.ataQueryStatus = parseHealthQueryStatus(value);
    else if (key == "nvme_query_status")
        s.nvmeQueryStatus = parseHealthQueryStatus(value);
    else if (key == "ata_status_detail")
        s.ataStatusDetail = parseTomlQuotedString(value);
    else if (key == "nvme_status_detail")
        s.nvmeStatusDetail = parseTomlQuotedString(value);
    else if (key == "predict_failure_known")
        s.predictFailureKnown = parseTomlBool(value);
    else if (key == "predict_failure")
        s.predictFailure = parseTomlBool(value);
    else if (key == "ata_smart_data_present")
        s.ataSmartDataPresent = parseTomlBool(value);
    else if (key == "nvme_health_log_present")
        s.nvmeHealthLogPresent = parseTomlBool(value);
    else if (key == "ata_smart_revision")
        s.ataSmartRevision = static_cast<std::uint16_t>(parseTomlUnsigned(value));
    else if (key == "ata_smart_data_hex") {
        readHex(value, s.ataSmartData);
        // The data itself proves presence, so the flag is set even when its own key is missing.
        s.ataSmartDataPresent = true;
    } else if (key == "nvme_health_log_hex") {
        readHex(value, s.nvmeHealthLog);
        s.nvmeHealthLogPresent = true;
        // Must follow the copy, since the decoded NVMe fields come from the log bytes.
        parseNvmeHealthLog(s);
    }
}

void readAttributeKey(SmartAttribute& a, std::string_view key, std::string_view value) {
    if (key == "id")
        a.id = smartByte(value);
    else if (key == "current")
        a.current = smartByte(value);
    else if (key == "worst")
        a.worst = smartByte(value);
    else if (key == "flags") {
        const std::uint64_t n = parseTomlUnsigned(value);
        // The field is 16 bits wide; 65536 would become 0 in the cast.
        if (n > 65535) throw ToolError("drive-health.toml: SMART flags are out of range");
        a.flags = static_cast<std::uint16_t>(n);
    } else if (key == "raw_bytes_hex") {
        readHex(value, a.rawBytes);
    } else if (key == "raw_value") {
        a.rawValue = parseTomlUnsigned(value);
    }
}

}  // namespace

std::string parseTomlQuotedString(std::string_view value) {
    const std::string_view text = core::trimWhiteSpace(value);
    // The size test keeps a lone quote character from counting as both the opening and the closing
    // one.
    if (text.size() < 2 || text.front() != '"' || text.back() != '"') {
        throw ToolError("drive-health.toml: expected a quoted string");
    }
    const std::string_view inner = text.substr(1, text.size() - 2);
    std::string out;
    out.reserve(inner.size());
    std::size_t at = 0;
    // A fault throws, so text decoded up to that point is dropped together with out.
    switch (core::toml::unescape(inner, at, core::toml::UnescapeRules{}, out)) {
        case core::toml::EscapeFault::none:
            return out;
        case core::toml::EscapeFault::trailingBackslash:
            throw ToolError("drive-health.toml: invalid string escape");
        default:
            throw ToolError("drive-health.toml: unsupported string escape");
    }
}

bool parseTomlBool(std::string_view value) {
    const std::string_view text = core::trimWhiteSpace(value);
    if (text == "true") return true;
    if (text == "false") return false;
    throw ToolError("drive-health.toml: expected true or false");
}

std::uint64_t parseTomlUnsigned(std::string_view value) {
    std::string_view text = core::trimWhiteSpace(value);
    // Empty text is tested first because front() needs a character.
    if (text.empty() || text.front() == '-') throw ToolError("drive-health.toml: expected an unsigned integer");
    if (text.front() == '+') text.remove_prefix(1);
    // find_first_not_of gives npos for text made of digits alone, and min turns that into the full
    // length. For "12abc" digits is 2: 12 converts, then the leftover text is rejected as a
    // suffix.
    const std::size_t digits = std::min(text.find_first_not_of("0123456789"), text.size());
    const auto n = core::toml::parseDecimal(text.substr(0, digits));
    if (!n) throw ToolError("drive-health.toml: invalid unsigned integer");
    if (digits != text.size()) throw ToolError("drive-health.toml: invalid unsigned integer suffix");
    return *n;
}

std::vector<std::uint8_t> parseHexField(std::string_view value, std::size_t byteCount) {
    const std::string text = parseTomlQuotedString(value);
    // Checked before decoding, since the buffer holds byteCount bytes. A 16-byte counter needs 32
    // digits.
    if (text.size() != byteCount * 2) throw ToolError("drive-health.toml: hexadecimal field has wrong length");
    std::vector<std::uint8_t> bytes(byteCount);
    if (!core::toml::decodeHex(text, bytes.data(), byteCount))
        throw ToolError("drive-health.toml: invalid hexadecimal data");
    return bytes;
}

// Builds the text from top to bottom: schema_version has to precede the first header to stay a
// top-level key. A missing snapshot gets no table, so it reads back as missing and not as an empty
// one.
std::string formatDriveHealthToml(const DriveHealthEvidence& evidence) {
    core::toml::LineWriter w(core::toml::HexCase::lower);
    w.line("# Best-effort provenance; unavailable data does not imply a healthy drive.");
    w.signedNumber("schema_version", evidence.schemaVersion);
    w.empty();
    w.line("[assessment]");
    w.string("code", assessmentCodeName(evidence.assessment.code));
    w.string("detail", evidence.assessment.detail);
    w.empty();
    w.line("[media]");
    w.string("kind", mediaKindName(evidence.mediaKind));
    w.string("bus", evidence.bus);
    if (evidence.before) appendSnapshot(w, "before", *evidence.before);
    if (evidence.after) appendSnapshot(w, "after", *evidence.after);
    return w.take();
}

// Makes one pass over the lines, then a finishing step for each side. An exception on the way
// discards the partly filled evidence.
DriveHealthEvidence parseDriveHealthToml(std::string_view text) {
    DriveHealthEvidence evidence;
    SideState before{evidence.before};
    SideState after{evidence.after};
    Section section = Section::top;
    core::toml::forEachLine(text, [&](std::string_view raw, std::size_t lineNumber) {
        const std::string_view line = core::trimWhiteSpace(raw);
        const core::toml::LineParts parts = core::toml::splitLine(line);
        if (parts.kind == core::toml::LineParts::Kind::blank) return;

        if (parts.kind == core::toml::LineParts::Kind::header) {
            // Headers are matched as whole lines, so one that differs in spelling or case ends the
            // read.
            if (line == "[assessment]")
                section = Section::assessment;
            else if (line == "[media]")
                section = Section::media;
            else if (line == "[before]" || line == "[after]") {
                SideState& side = line == "[before]" ? before : after;
                // A repeated table starts this side afresh, attributes included, so the flag is
                // reset along with it.
                side.snapshot.emplace();
                side.attributeTablesRead = false;
                section = line == "[before]" ? Section::before : Section::after;
            } else if (line == "[[before.smart_attributes]]" || line == "[[after.smart_attributes]]") {
                const bool isBefore = line == "[[before.smart_attributes]]";
                SideState& side = isBefore ? before : after;
                // An attribute table may come without its [before] or [after] table; the snapshot
                // is then created with default values.
                if (!side.snapshot) side.snapshot.emplace();
                side.snapshot->smartAttributes.emplace_back();
                side.attributeTablesRead = true;
                section = isBefore ? Section::beforeAttribute : Section::afterAttribute;
            } else {
                throw ToolError("drive-health.toml: unknown section at line " + std::to_string(lineNumber));
            }
            return;
        }

        if (parts.kind == core::toml::LineParts::Kind::noEquals) {
            throw ToolError("drive-health.toml: expected key = value at line " + std::to_string(lineNumber));
        }
        const std::string_view key = core::trimWhiteSpace(parts.key);
        const std::string_view value = core::trimWhiteSpace(parts.value);
        switch (section) {
            case Section::top:
                if (key == "schema_version") {
                    const std::uint64_t version = parseTomlUnsigned(value);
                    // Keeps the cast from wrapping a large version onto the supported one:
                    // 4294967297 would become 1.
                    if (version > 2147483647ULL) throw ToolError("drive-health.toml: schema_version is too large");
                    evidence.schemaVersion = static_cast<std::int32_t>(version);
                }
                break;
            case Section::assessment:
                if (key == "code")
                    evidence.assessment.code = parseAssessmentCode(value);
                else if (key == "detail")
                    evidence.assessment.detail = parseTomlQuotedString(value);
                break;
            case Section::media:
                if (key == "kind")
                    evidence.mediaKind = parseMediaKind(parseTomlQuotedString(value));
                else if (key == "bus")
                    evidence.bus = parseTomlQuotedString(value);
                break;
            case Section::before:
                // This section is entered only after its header has created the snapshot, so the
                // dereference holds.
                readSnapshotKey(*evidence.before, key, value);
                break;
            case Section::after:
                readSnapshotKey(*evidence.after, key, value);
                break;
            case Section::beforeAttribute:
                readAttributeKey(evidence.before->smartAttributes.back(), key, value);
                break;
            case Section::afterAttribute:
                readAttributeKey(evidence.after->smartAttributes.back(), key, value);
                break;
        }
    });
    // Tested after the whole text is read. Without a schema_version key the default of 1 stands
    // and the file is accepted.
    if (evidence.schemaVersion != supportedSchemaVersion) {
        throw ToolError("unsupported drive-health.toml schema version: " + std::to_string(evidence.schemaVersion));
    }
    for (SideState* side : {&before, &after}) {
        if (!side->snapshot) continue;
        HealthSnapshot& s = *side->snapshot;
        // With a SMART page and no listed attributes, the list is derived from the page. Listed
        // attributes are kept, and each gets its raw value computed from its raw bytes, whatever
        // raw_value said. With neither, the loop has nothing to do.
        if (s.ataSmartDataPresent && !side->attributeTablesRead) {
            parseSmartAttributes(s);
        } else {
            for (auto& attribute : s.smartAttributes) attribute.rawValue = smartRawValue(attribute.rawBytes);
        }
    }
    return evidence;
}

void writeDriveHealthFile(const std::filesystem::path& directory, const DriveHealthEvidence& evidence) {
    // Refused before anything, the folder included, is created.
    if (evidence.schemaVersion != supportedSchemaVersion) {
        throw ToolError("cannot write unsupported drive-health.toml schema version: " +
                        std::to_string(evidence.schemaVersion));
    }
    core::ensureDirectory(directory);
    // The caller's evidence stays untouched; the copy gets the new verdict, so an outdated
    // assessment passed in cannot reach the file.
    DriveHealthEvidence copy = evidence;
    copy.assessment = summarizeDriveHealth(copy);
    core::writeStringAtomically(directory / driveHealthFileName, formatDriveHealthToml(copy), driveHealthFileName);
}

DriveHealthEvidence readDriveHealthFile(const std::filesystem::path& directory) {
    const std::filesystem::path path = directory / driveHealthFileName;
    // Through the platform, so that inside an archive folder's boundary a link on the way is
    // refused by name before anything behind it is read.
    platform::FileHandle in;
    const int opened = platform::openForReading(path, in);
    if (opened != 0) throw ToolError("failed to open drive-health.toml for reading: " + core::pathToUtf8(path));
    std::string text;
    std::array<char, 16384> chunk{};
    // Each read starts where the text collected so far ends. A short count is taken as the end of
    // the file; a file of exactly 16384 bytes therefore takes a second read that returns nothing.
    for (;;) {
        std::size_t got = 0;
        const int error = platform::readAt(in.get(), text.size(), chunk.data(), chunk.size(), got);
        // A folder of that name opens, and fails the first read.
        if (error == EISDIR) throw ToolError("failed to open drive-health.toml for reading: " + core::pathToUtf8(path));
        if (error != 0) throw ToolError("error while reading drive-health.toml: " + core::pathToUtf8(path));
        text.append(chunk.data(), got);
        // Tested after each chunk, so a huge file stops the loop at most one chunk past the limit.
        // Exactly 1048576 bytes is still accepted.
        if (text.size() > maxFileBytes) {
            throw ToolError("drive-health.toml is larger than 1 MiB: " + core::pathToUtf8(path));
        }
        if (got < chunk.size()) break;
    }
    return parseDriveHealthToml(text);
}

}  // namespace ovl::sources
