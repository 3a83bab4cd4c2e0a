#include "sources/drive_health_file.h"

#include <array>
#include <fstream>
#include <limits>
#include <optional>

#include "core/atomic_file.h"
#include "core/paths.h"
#include "core/text.h"
#include "base/tool_error.h"
#include "sources/drive_health_assessment.h"

namespace ovl {
namespace {

constexpr std::int32_t supportedSchemaVersion = 1;
// A file holds two snapshots of about 6 KiB each; anything far larger is not ours.
constexpr std::size_t maxFileBytes = 1024 * 1024;
constexpr std::string_view whiteSpace = " \t\n\v\f\r";

std::string_view trim(std::string_view text) {
    const auto first = text.find_first_not_of(whiteSpace);
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(whiteSpace);
    return text.substr(first, last - first + 1);
}

// ---- writing ----

void appendKey(std::string& out, std::string_view key, std::string_view value) {
    out += key;
    out += " = ";
    out += value;
    out += '\n';
}

std::string boolWord(bool value) { return value ? "true" : "false"; }

template <std::size_t N>
std::string quotedHex(const std::array<std::uint8_t, N>& bytes) {
    return tomlQuote(hexEncode(bytes.data(), bytes.size()));
}

void appendSnapshot(std::string& out, std::string_view side, const HealthSnapshot& s) {
    out += "\n[";
    out += side;
    out += "]\n";
    appendKey(out, "captured_utc", tomlQuote(s.capturedUtc));
    appendKey(out, "drive_number", std::to_string(s.driveNumber));
    appendKey(out, "ata_query_status", tomlQuote(healthQueryStatusName(s.ataQueryStatus)));
    appendKey(out, "ata_status_detail", tomlQuote(s.ataStatusDetail));
    appendKey(out, "predict_failure_known", boolWord(s.predictFailureKnown));
    appendKey(out, "predict_failure", boolWord(s.predictFailure));
    appendKey(out, "ata_smart_data_present", boolWord(s.ataSmartDataPresent));
    appendKey(out, "ata_smart_revision", std::to_string(s.ataSmartRevision));
    if (s.ataSmartDataPresent) appendKey(out, "ata_smart_data_hex", quotedHex(s.ataSmartData));
    appendKey(out, "nvme_query_status", tomlQuote(healthQueryStatusName(s.nvmeQueryStatus)));
    appendKey(out, "nvme_status_detail", tomlQuote(s.nvmeStatusDetail));
    appendKey(out, "nvme_health_log_present", boolWord(s.nvmeHealthLogPresent));
    if (s.nvmeHealthLogPresent) {
        appendKey(out, "nvme_health_log_hex", quotedHex(s.nvmeHealthLog));
        appendKey(out, "nvme_critical_warning", std::to_string(s.nvmeCriticalWarning));
        appendKey(out, "nvme_composite_temperature_kelvin", std::to_string(s.nvmeCompositeTemperatureKelvin));
        appendKey(out, "nvme_available_spare_percent", std::to_string(s.nvmeAvailableSparePercent));
        appendKey(out, "nvme_available_spare_threshold_percent",
                  std::to_string(s.nvmeAvailableSpareThresholdPercent));
        appendKey(out, "nvme_percentage_used", std::to_string(s.nvmePercentageUsed));
        appendKey(out, "nvme_data_units_read_le_hex", quotedHex(s.nvmeDataUnitsRead));
        appendKey(out, "nvme_data_units_written_le_hex", quotedHex(s.nvmeDataUnitsWritten));
        appendKey(out, "nvme_power_cycles_le_hex", quotedHex(s.nvmePowerCycles));
        appendKey(out, "nvme_power_on_hours_le_hex", quotedHex(s.nvmePowerOnHours));
        appendKey(out, "nvme_unsafe_shutdowns_le_hex", quotedHex(s.nvmeUnsafeShutdowns));
        appendKey(out, "nvme_media_data_errors_le_hex", quotedHex(s.nvmeMediaDataErrors));
        appendKey(out, "nvme_error_log_entries_le_hex", quotedHex(s.nvmeErrorLogEntries));
    }
    for (const auto& attribute : s.smartAttributes) {
        out += "\n[[";
        out += side;
        out += ".smart_attributes]]\n";
        appendKey(out, "id", std::to_string(attribute.id));
        appendKey(out, "flags", std::to_string(attribute.flags));
        appendKey(out, "current", std::to_string(attribute.current));
        appendKey(out, "worst", std::to_string(attribute.worst));
        appendKey(out, "raw_bytes_hex", quotedHex(attribute.rawBytes));
        appendKey(out, "raw_value", std::to_string(attribute.rawValue));
    }
}

// ---- reading ----

void appendUtf8(std::string& out, std::uint32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

// The four hexadecimal digits of a \u escape at `at`; empty when they are not there or name
// a surrogate.
std::optional<std::uint32_t> unicodeEscape(std::string_view inner, std::size_t at) {
    if (at + 4 > inner.size()) return std::nullopt;
    std::uint32_t c = 0;
    for (std::size_t i = at; i < at + 4; ++i) {
        const int digit = hexDigitValue(inner[i]);
        if (digit < 0) return std::nullopt;
        c = c * 16 + static_cast<std::uint32_t>(digit);
    }
    if (c >= 0xD800 && c <= 0xDFFF) return std::nullopt;
    return c;
}

template <std::size_t N>
void readHex(std::string_view value, std::array<std::uint8_t, N>& out) {
    const auto bytes = parseHexField(value, N);
    std::copy(bytes.begin(), bytes.end(), out.begin());
}

std::uint8_t smartByte(std::string_view value) {
    const std::uint64_t n = parseTomlUnsigned(value);
    if (n > 255) throw ToolError("drive-health.toml: SMART byte field is out of range");
    return static_cast<std::uint8_t>(n);
}

// A signed drive number: the file records -1 for a snapshot of no drive.
std::int32_t parseDriveNumber(std::string_view value) {
    const std::string_view text = trim(value);
    if (!text.empty() && text.front() == '-') {
        const std::string_view magnitude = text.substr(1);
        if (magnitude.empty() || magnitude.front() < '0' || magnitude.front() > '9') {
            throw ToolError("drive-health.toml: expected an unsigned integer");
        }
        const std::uint64_t n = parseTomlUnsigned(magnitude);
        if (n > 2147483648ULL) throw ToolError("drive-health.toml: drive_number is out of range");
        return static_cast<std::int32_t>(-static_cast<std::int64_t>(n));
    }
    const std::uint64_t n = parseTomlUnsigned(text);
    if (n > 2147483647ULL) throw ToolError("drive-health.toml: drive_number is out of range");
    return static_cast<std::int32_t>(n);
}

enum class Section { top, assessment, media, before, after, beforeAttribute, afterAttribute };

struct SideState {
    std::optional<HealthSnapshot>& snapshot;
    bool attributeTablesRead = false;
};

void readSnapshotKey(HealthSnapshot& s, std::string_view key, std::string_view value) {
    if (key == "captured_utc") s.capturedUtc = parseTomlQuotedString(value);
    else if (key == "drive_number") s.driveNumber = parseDriveNumber(value);
    else if (key == "ata_query_status") s.ataQueryStatus = parseHealthQueryStatus(value);
    else if (key == "nvme_query_status") s.nvmeQueryStatus = parseHealthQueryStatus(value);
    else if (key == "ata_status_detail") s.ataStatusDetail = parseTomlQuotedString(value);
    else if (key == "nvme_status_detail") s.nvmeStatusDetail = parseTomlQuotedString(value);
    else if (key == "predict_failure_known") s.predictFailureKnown = parseTomlBool(value);
    else if (key == "predict_failure") s.predictFailure = parseTomlBool(value);
    else if (key == "ata_smart_data_present") s.ataSmartDataPresent = parseTomlBool(value);
    else if (key == "nvme_health_log_present") s.nvmeHealthLogPresent = parseTomlBool(value);
    else if (key == "ata_smart_revision") s.ataSmartRevision = static_cast<std::uint16_t>(parseTomlUnsigned(value));
    else if (key == "ata_smart_data_hex") {
        readHex(value, s.ataSmartData);
        s.ataSmartDataPresent = true;
    } else if (key == "nvme_health_log_hex") {
        readHex(value, s.nvmeHealthLog);
        s.nvmeHealthLogPresent = true;
        parseNvmeHealthLog(s);
    }
}

void readAttributeKey(SmartAttribute& a, std::string_view key, std::string_view value) {
    if (key == "id") a.id = smartByte(value);
    else if (key == "current") a.current = smartByte(value);
    else if (key == "worst") a.worst = smartByte(value);
    else if (key == "flags") {
        const std::uint64_t n = parseTomlUnsigned(value);
        if (n > 65535) throw ToolError("drive-health.toml: SMART flags are out of range");
        a.flags = static_cast<std::uint16_t>(n);
    } else if (key == "raw_bytes_hex") {
        readHex(value, a.rawBytes);
    } else if (key == "raw_value") {
        a.rawValue = parseTomlUnsigned(value);
    }
}

}  // namespace

std::string tomlQuote(std::string_view text) {
    const std::string valid = sanitizeUtf8(text);
    std::string out = "\"";
    for (const char c : valid) {
        switch (c) {
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            default:
                if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
                    // TOML forbids raw control characters in strings.
                    static constexpr char digits[] = "0123456789abcdef";
                    out += "\\u00";
                    out += digits[(static_cast<unsigned char>(c) >> 4) & 0xF];
                    out += digits[static_cast<unsigned char>(c) & 0xF];
                } else {
                    out += c;
                }
        }
    }
    out += '"';
    return out;
}

std::string parseTomlQuotedString(std::string_view value) {
    const std::string_view text = trim(value);
    if (text.size() < 2 || text.front() != '"' || text.back() != '"') {
        throw ToolError("drive-health.toml: expected a quoted string");
    }
    const std::string_view inner = text.substr(1, text.size() - 2);
    std::string out;
    out.reserve(inner.size());
    for (std::size_t i = 0; i < inner.size(); ++i) {
        if (inner[i] != '\\') {
            out += inner[i];
            continue;
        }
        if (i + 1 == inner.size()) throw ToolError("drive-health.toml: invalid string escape");
        const char next = inner[++i];
        switch (next) {
            case '"': out += '"'; break;
            case '\\': out += '\\'; break;
            case 'n': out += '\n'; break;
            case 'r': out += '\r'; break;
            case 't': out += '\t'; break;
            case 'u': {
                const auto c = unicodeEscape(inner, i + 1);
                if (!c) throw ToolError("drive-health.toml: unsupported string escape");
                appendUtf8(out, *c);
                i += 4;
                break;
            }
            default: throw ToolError("drive-health.toml: unsupported string escape");
        }
    }
    return out;
}

bool parseTomlBool(std::string_view value) {
    const std::string_view text = trim(value);
    if (text == "true") return true;
    if (text == "false") return false;
    throw ToolError("drive-health.toml: expected true or false");
}

std::uint64_t parseTomlUnsigned(std::string_view value) {
    const std::string_view text = trim(value);
    if (text.empty() || text.front() == '-') throw ToolError("drive-health.toml: expected an unsigned integer");
    std::size_t i = text.front() == '+' ? 1 : 0;
    const std::size_t firstDigit = i;
    std::uint64_t n = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        const auto digit = static_cast<std::uint64_t>(text[i] - '0');
        if (n > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
            throw ToolError("drive-health.toml: invalid unsigned integer");
        }
        n = n * 10 + digit;
    }
    if (i == firstDigit) throw ToolError("drive-health.toml: invalid unsigned integer");
    if (i != text.size()) throw ToolError("drive-health.toml: invalid unsigned integer suffix");
    return n;
}

std::vector<std::uint8_t> parseHexField(std::string_view value, std::size_t byteCount) {
    const std::string text = parseTomlQuotedString(value);
    if (text.size() != byteCount * 2) throw ToolError("drive-health.toml: hexadecimal field has wrong length");
    std::vector<std::uint8_t> bytes(byteCount);
    for (std::size_t i = 0; i < byteCount; ++i) {
        const int high = hexDigitValue(text[2 * i]);
        const int low = hexDigitValue(text[2 * i + 1]);
        if (high < 0 || low < 0) throw ToolError("drive-health.toml: invalid hexadecimal data");
        bytes[i] = static_cast<std::uint8_t>(high * 16 + low);
    }
    return bytes;
}

std::string formatDriveHealthToml(const DriveHealthEvidence& evidence) {
    std::string out = "# Best-effort provenance; unavailable data does not imply a healthy drive.\n";
    appendKey(out, "schema_version", std::to_string(evidence.schemaVersion));
    out += "\n[assessment]\n";
    appendKey(out, "code", tomlQuote(assessmentCodeName(evidence.assessment.code)));
    appendKey(out, "detail", tomlQuote(evidence.assessment.detail));
    out += "\n[media]\n";
    appendKey(out, "kind", tomlQuote(mediaKindName(evidence.mediaKind)));
    appendKey(out, "bus", tomlQuote(evidence.bus));
    if (evidence.before) appendSnapshot(out, "before", *evidence.before);
    if (evidence.after) appendSnapshot(out, "after", *evidence.after);
    return out;
}

DriveHealthEvidence parseDriveHealthToml(std::string_view text) {
    DriveHealthEvidence evidence;
    SideState before{evidence.before};
    SideState after{evidence.after};
    Section section = Section::top;
    std::size_t lineNumber = 0;
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t end = std::min(text.find('\n', start), text.size());
        const std::string_view line = trim(text.substr(start, end - start));
        start = end + 1;
        ++lineNumber;
        if (line.empty() || line.front() == '#') continue;

        if (line.front() == '[') {
            if (line == "[assessment]") section = Section::assessment;
            else if (line == "[media]") section = Section::media;
            else if (line == "[before]" || line == "[after]") {
                SideState& side = line == "[before]" ? before : after;
                side.snapshot.emplace();
                side.attributeTablesRead = false;
                section = line == "[before]" ? Section::before : Section::after;
            } else if (line == "[[before.smart_attributes]]" || line == "[[after.smart_attributes]]") {
                const bool isBefore = line == "[[before.smart_attributes]]";
                SideState& side = isBefore ? before : after;
                if (!side.snapshot) side.snapshot.emplace();
                side.snapshot->smartAttributes.emplace_back();
                side.attributeTablesRead = true;
                section = isBefore ? Section::beforeAttribute : Section::afterAttribute;
            } else {
                throw ToolError("drive-health.toml: unknown section at line " + std::to_string(lineNumber));
            }
            continue;
        }

        const std::size_t equals = line.find('=');
        if (equals == std::string_view::npos) {
            throw ToolError("drive-health.toml: expected key = value at line " + std::to_string(lineNumber));
        }
        const std::string_view key = trim(line.substr(0, equals));
        const std::string_view value = trim(line.substr(equals + 1));
        switch (section) {
            case Section::top:
                if (key == "schema_version") {
                    const std::uint64_t version = parseTomlUnsigned(value);
                    if (version > 2147483647ULL) throw ToolError("drive-health.toml: schema_version is too large");
                    evidence.schemaVersion = static_cast<std::int32_t>(version);
                }
                break;
            case Section::assessment:
                if (key == "code") evidence.assessment.code = parseAssessmentCode(value);
                else if (key == "detail") evidence.assessment.detail = parseTomlQuotedString(value);
                break;
            case Section::media:
                if (key == "kind") evidence.mediaKind = parseMediaKind(parseTomlQuotedString(value));
                else if (key == "bus") evidence.bus = parseTomlQuotedString(value);
                break;
            case Section::before: readSnapshotKey(*evidence.before, key, value); break;
            case Section::after: readSnapshotKey(*evidence.after, key, value); break;
            case Section::beforeAttribute:
                readAttributeKey(evidence.before->smartAttributes.back(), key, value);
                break;
            case Section::afterAttribute:
                readAttributeKey(evidence.after->smartAttributes.back(), key, value);
                break;
        }
    }
    if (evidence.schemaVersion != supportedSchemaVersion) {
        throw ToolError("unsupported drive-health.toml schema version: " + std::to_string(evidence.schemaVersion));
    }
    for (SideState* side : {&before, &after}) {
        if (!side->snapshot) continue;
        HealthSnapshot& s = *side->snapshot;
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
    ensureDirectory(directory);
    DriveHealthEvidence copy = evidence;
    copy.assessment = summarizeDriveHealth(copy);
    writeStringAtomically(directory / driveHealthFileName, formatDriveHealthToml(copy), driveHealthFileName);
}

DriveHealthEvidence readDriveHealthFile(const std::filesystem::path& directory) {
    const std::filesystem::path path = directory / driveHealthFileName;
    std::error_code ignored;
    std::ifstream in;
    // A folder of that name would open and read as empty on this system.
    if (!std::filesystem::is_directory(path, ignored)) in.open(path, std::ios::binary);
    if (!in.is_open()) throw ToolError("failed to open drive-health.toml for reading: " + pathToUtf8(path));
    std::string text;
    std::array<char, 16384> chunk{};
    while (in.read(chunk.data(), chunk.size()) || in.gcount() > 0) {
        text.append(chunk.data(), static_cast<std::size_t>(in.gcount()));
        if (text.size() > maxFileBytes) {
            throw ToolError("drive-health.toml is larger than 1 MiB: " + pathToUtf8(path));
        }
    }
    if (in.bad()) throw ToolError("error while reading drive-health.toml: " + pathToUtf8(path));
    return parseDriveHealthToml(text);
}

}  // namespace ovl
