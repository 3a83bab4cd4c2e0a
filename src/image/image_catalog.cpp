#include "image/image_catalog.h"

#include <algorithm>
#include <deque>
#include <functional>
#include <string_view>
#include <vector>

#include "base/tool_error.h"
#include "image/image_path.h"
#include "platform/page_memory.h"

namespace ovl::image {
namespace {

constexpr char kUpperHex[] = "0123456789ABCDEF";

int upperHexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool isKind(std::string_view kind) { return kind == "file" || kind == "directory" || kind == "stream"; }

bool isState(std::string_view state) {
    return state == "intact" || state == "partial" || state == "missing" || state == "metadata-only";
}

bool recoverabilityHolds(const ImageCatalogRow& entry) {
    if (entry.state == "intact") return entry.missingBytes == 0;
    if (entry.state == "partial") return entry.missingBytes > 0 && entry.missingBytes < entry.size;
    if (entry.state == "missing") return entry.size > 0 && entry.missingBytes == entry.size;
    return true;
}

// One key per (volume, path, stream name), viewing strings that outlive the scan's set.
struct EntryKey {
    std::uint32_t volume = 0;
    std::string_view path;
    std::string_view streamName;

    friend bool operator==(const EntryKey&, const EntryKey&) = default;
};

std::size_t hashEntryKey(const EntryKey& key) {
    const std::size_t path = std::hash<std::string_view>{}(key.path);
    const std::size_t stream = std::hash<std::string_view>{}(key.streamName);
    return path ^ (stream * 0x9E3779B97F4A7C15ull) ^ (static_cast<std::size_t>(key.volume) << 48);
}

// The keys met so far, in an open-addressing table kept at most half full: a catalog's 100,000
// keys are each checked with about one cache miss and no allocation of their own.
class EntryKeySet {
public:
    explicit EntryKeySet(std::size_t expected) {
        keys_.reserve(expected);
        rebuild(expected);
    }

    // False when the key was there already.
    bool insert(const EntryKey& key) {
        if ((keys_.size() + 1) * 2 > slots_.size()) rebuild(keys_.size() + 1);
        const std::size_t hash = hashEntryKey(key);
        const std::size_t mask = slots_.size() - 1;
        for (std::size_t at = hash & mask;; at = (at + 1) & mask) {
            Slot& slot = slots_[at];
            if (slot.index == 0) {
                keys_.push_back(key);
                slot = {static_cast<std::uint32_t>(keys_.size()), tagOf(hash)};
                return true;
            }
            if (slot.tag == tagOf(hash) && keys_[slot.index - 1] == key) return false;
        }
    }

private:
    // Eight bytes, so that the table of a whole catalog stays small.
    struct Slot {
        std::uint32_t index = 0;  // into keys_, plus one; 0 for an empty slot
        std::uint32_t tag = 0;    // the hash's high half
    };

    static std::uint32_t tagOf(std::size_t hash) { return static_cast<std::uint32_t>(hash >> 32); }

    void rebuild(std::size_t expected) {
        std::size_t size = 16;
        while (size < expected * 2) size *= 2;
        slots_.assign(size, Slot{});
        for (std::size_t i = 0; i < keys_.size(); ++i) {
            const std::size_t hash = hashEntryKey(keys_[i]);
            std::size_t at = hash & (size - 1);
            while (slots_[at].index != 0) at = (at + 1) & (size - 1);
            slots_[at] = {static_cast<std::uint32_t>(i + 1), tagOf(hash)};
        }
    }

    std::vector<EntryKey> keys_;
    std::vector<Slot> slots_;
};

void appendEscapedField(std::string& out, std::string_view text) {
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte > 0x7E || byte == '%') {
            out += '%';
            out += kUpperHex[byte >> 4];
            out += kUpperHex[byte & 0x0F];
        } else {
            out += c;
        }
    }
}

void appendLine(std::string& text, const std::string& line) {
    if (text.size() + line.size() + 1 > kMaxImageCatalogBytes) throw ToolError("image catalog exceeds 32 MiB");
    text += line;
    text += '\n';
}

std::string_view withoutCarriageReturn(std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line;
}

// The field's text unescaped, as a view of the field itself where it holds no escape (nor NUL,
// which unescaping refuses), else of `scratch`; the errors are unescapeCatalogField's.
std::string_view unescapedView(std::string_view field, std::string& scratch) {
    if (field.find('%') == std::string_view::npos && field.find('\0') == std::string_view::npos) return field;
    scratch = unescapeCatalogField(field);
    return scratch;
}

// The fields are read in one fixed order, so a row with several faults names the same one.
ImageCatalogRow parseEntry(const std::string_view (&fields)[10], std::uint32_t volume,
                           std::string (&scratch)[4]) {
    ImageCatalogRow entry;
    entry.volume = volume;
    entry.filesystem = unescapedView(fields[2], scratch[0]);
    entry.path = unescapedView(fields[3], scratch[1]);
    entry.streamName = unescapedView(fields[4], scratch[2]);
    entry.kind = fields[5];
    entry.size = parseCatalogNumber(fields[6]);
    entry.state = fields[7];
    entry.missingBytes = parseCatalogNumber(fields[8]);
    entry.detail = unescapedView(fields[9], scratch[3]);
    return entry;
}

// Splits into at most 10 fields (the most a row has); returns the count, or 11 for more.
std::size_t splitRowFields(std::string_view line, std::string_view (&fields)[10]) {
    std::size_t count = 0;
    std::size_t start = 0;
    for (;;) {
        const std::size_t tab = line.find('\t', start);
        if (count == 10) return 11;
        fields[count++] = line.substr(start, tab == std::string_view::npos ? tab : tab - start);
        if (tab == std::string_view::npos) return count;
        start = tab + 1;
    }
}

}  // namespace

std::string escapeCatalogField(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    appendEscapedField(out, text);
    return out;
}

std::string unescapeCatalogField(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '%') {
            if (text.size() - i < 3) throw ToolError("truncated catalog escape");
            const int high = upperHexValue(text[i + 1]);
            const int low = upperHexValue(text[i + 2]);
            if (high < 0 || low < 0) throw ToolError("invalid catalog escape");
            c = static_cast<char>(high * 16 + low);
            i += 2;
        }
        if (c == '\0') throw ToolError("NUL in image catalog");
        out += c;
    }
    return out;
}

std::vector<std::string_view> splitTabFields(std::string_view line) {
    std::vector<std::string_view> fields;
    std::size_t start = 0;
    for (;;) {
        const std::size_t tab = line.find('\t', start);
        if (tab == std::string_view::npos) break;
        fields.push_back(line.substr(start, tab - start));
        start = tab + 1;
    }
    fields.push_back(line.substr(start));
    return fields;
}

bool isSha256Hex(std::string_view text) {
    if (text.size() != 64) return false;
    for (const char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

std::uint64_t parseCatalogNumber(std::string_view field) {
    if (field.empty()) throw ToolError("invalid image catalog number");
    std::uint64_t value = 0;
    for (const char c : field) {
        if (c < '0' || c > '9') throw ToolError("invalid image catalog number");
        const auto digit = static_cast<std::uint64_t>(c - '0');
        if (value > (UINT64_MAX - digit) / 10) throw ToolError("invalid image catalog number");
        value = value * 10 + digit;
    }
    return value;
}

std::string writeImageCatalog(const ImageCatalog& catalog) {
    if (!isSha256Hex(catalog.imageSha256)) throw ToolError("image catalog requires an image SHA-256");
    // The whole text is reserved at once (escapes aside): it reaches megabytes, and growing it
    // step by step copies it and touches fresh memory each time.
    std::size_t expected = 256;
    for (const ImageCatalogEntry& e : catalog.entries) {
        expected += 64 + e.filesystem.size() + e.path.size() + e.streamName.size() + e.kind.size() + e.state.size() +
                    e.detail.size();
    }
    std::string text;
    text.reserve(std::min(expected, kMaxImageCatalogBytes));
    platform::adviseHugePages(text.data(), text.capacity());
    appendLine(text, std::string(kImageCatalogHeader) + "\t" + catalog.imageSha256);
    std::string line;
    for (const ImageCatalogEntry& e : catalog.entries) {
        line.assign("entry\t");
        line += std::to_string(e.volume);
        line += '\t';
        appendEscapedField(line, e.filesystem);
        line += '\t';
        appendEscapedField(line, e.path);
        line += '\t';
        appendEscapedField(line, e.streamName);
        line += '\t';
        line += e.kind;
        line += '\t';
        line += std::to_string(e.size);
        line += '\t';
        line += e.state;
        line += '\t';
        line += std::to_string(e.missingBytes);
        line += '\t';
        appendEscapedField(line, e.detail);
        appendLine(text, line);
    }
    for (const ImageCatalogIssue& issue : catalog.issues) {
        appendLine(text, "issue\t" + std::to_string(issue.volume) + "\t" + escapeCatalogField(issue.filesystem) + "\t" +
                             escapeCatalogField(issue.detail));
    }
    appendLine(text, "complete\t" + std::to_string(catalog.entries.size()) + "\t" + (catalog.partial ? "1" : "0"));
    return text;
}

ImageCatalogSummary scanImageCatalog(std::string_view text, const std::function<void(const ImageCatalogRow&)>& visit) {
    if (text.size() > kMaxImageCatalogBytes) throw ToolError("image catalog exceeds 32 MiB");
    if (text.empty()) throw ToolError("empty image catalog");
    ImageCatalogSummary catalog;

    std::size_t at = text.find('\n');
    const std::vector<std::string_view> header = splitTabFields(withoutCarriageReturn(text.substr(0, at)));
    if (header.size() != 2 || header[0] != kImageCatalogHeader || !isSha256Hex(header[1])) {
        throw ToolError("invalid image catalog header");
    }
    catalog.imageSha256 = std::string(header[1]);
    if (at == std::string_view::npos || at + 1 == text.size()) throw ToolError("incomplete image catalog");

    bool trailer = false;
    // The keys view the text; the few unescaped paths and stream names are kept here instead.
    std::deque<std::string> unescaped;
    const auto lines = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
    EntryKeySet seen(std::min(lines, kMaxImageCatalogEntries));
    std::string_view fields[10];
    std::string scratch[4];
    while (at != std::string_view::npos && at + 1 < text.size()) {
        const std::size_t start = at + 1;
        at = text.find('\n', start);
        const std::string_view line =
            withoutCarriageReturn(text.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
        if (trailer || line.size() > kMaxImageCatalogLineBytes) {
            throw ToolError("invalid image catalog trailer or row size");
        }
        const std::size_t count = splitRowFields(line, fields);
        if (fields[0] == "complete" && count == 3) {
            if (parseCatalogNumber(fields[1]) != catalog.entries || (fields[2] != "0" && fields[2] != "1")) {
                throw ToolError("invalid image catalog completion");
            }
            catalog.partial = fields[2] == "1";
            trailer = true;
            continue;
        }
        if (count < 2) throw ToolError("invalid image catalog row");
        const std::uint64_t volume = parseCatalogNumber(fields[1]);
        if (volume < 1 || volume > kMaxImageCatalogVolume) throw ToolError("invalid image catalog volume");

        if (fields[0] == "issue" && count == 4) {
            if (catalog.issues.size() >= kMaxImageCatalogIssues) throw ToolError("too many image catalog issues");
            catalog.issues.push_back({static_cast<std::uint32_t>(volume), unescapeCatalogField(fields[2]),
                                      unescapeCatalogField(fields[3])});
            continue;
        }
        if (fields[0] != "entry" || count != 10 || catalog.entries >= kMaxImageCatalogEntries) {
            throw ToolError("invalid image catalog entry");
        }
        ImageCatalogRow entry = parseEntry(fields, static_cast<std::uint32_t>(volume), scratch);
        const bool consistent = isNormalImagePath(entry.path) && isKind(entry.kind) &&
                                entry.streamName.empty() == (entry.kind != "stream") &&
                                !(entry.path.empty() && entry.kind == "file") && entry.missingBytes <= entry.size &&
                                isState(entry.state);
        if (!consistent) throw ToolError("inconsistent image catalog entry");
        EntryKey key{entry.volume, entry.path, entry.streamName};
        if (key.path.data() == scratch[1].data()) key.path = unescaped.emplace_back(scratch[1]);
        if (key.streamName.data() == scratch[2].data()) key.streamName = unescaped.emplace_back(scratch[2]);
        if (!seen.insert(key)) throw ToolError("inconsistent image catalog entry");
        if (!recoverabilityHolds(entry)) throw ToolError("inconsistent image catalog recoverability");
        ++catalog.entries;
        visit(entry);
    }
    if (!trailer) throw ToolError("incomplete image catalog");
    // A complete catalog may still hold "metadata-only" rows: entries with no data by nature.
    if (!catalog.partial && !catalog.issues.empty()) throw ToolError("incomplete image catalog");
    return catalog;
}

ImageCatalog parseImageCatalog(std::string_view text) {
    ImageCatalog catalog;
    if (text.size() <= kMaxImageCatalogBytes) {
        catalog.entries.reserve(std::min(static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')),
                                         kMaxImageCatalogEntries));
    }
    const ImageCatalogSummary summary = scanImageCatalog(text, [&catalog](const ImageCatalogRow& row) {
        catalog.entries.push_back({row.volume, std::string(row.filesystem), std::string(row.path),
                                   std::string(row.streamName), std::string(row.kind), std::string(row.state),
                                   std::string(row.detail), row.size, row.missingBytes});
    });
    catalog.imageSha256 = summary.imageSha256;
    catalog.issues = summary.issues;
    catalog.partial = summary.partial;
    return catalog;
}

}  // namespace ovl::image
