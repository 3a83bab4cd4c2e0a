#include "files/image_catalog.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <functional>
#include <string_view>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "base/tool_error.h"
#include "core/byte_block.h"
#include "fs/image_path.h"
#include "platform/page_memory.h"

namespace ovl::files {
namespace {

constexpr char kUpperHex[] = "0123456789ABCDEF";

int upperHexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Equality with a literal, as a fixed number of bytes the compiler compares in place: these
// comparisons run several times for each of a catalog's rows.
template <std::size_t N>
bool is(std::string_view text, const char (&literal)[N]) {
    return text.size() == N - 1 && std::memcmp(text.data(), literal, N - 1) == 0;
}

bool isKind(std::string_view kind) { return is(kind, "file") || is(kind, "directory") || is(kind, "stream"); }

bool isState(std::string_view state) {
    return is(state, "intact") || is(state, "partial") || is(state, "missing") || is(state, "metadata-only");
}

bool recoverabilityHolds(const ImageCatalogRow& entry) {
    if (is(entry.state, "intact")) return entry.missingBytes == 0;
    if (is(entry.state, "partial")) return entry.missingBytes > 0 && entry.missingBytes < entry.size;
    if (is(entry.state, "missing")) return entry.size > 0 && entry.missingBytes == entry.size;
    return true;
}

// One key per (volume, path, stream name).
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

std::string_view withoutCarriageReturn(std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line;
}

// parseCatalogNumber without the throw: false for a field it refuses.
bool readCatalogNumber(std::string_view field, std::uint64_t& value) {
    if (field.empty()) return false;
    value = 0;
    for (const char c : field) {
        if (c < '0' || c > '9') return false;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        if (value > (UINT64_MAX - digit) / 10) return false;
        value = value * 10 + digit;
    }
    return true;
}

// How many LF bytes the text holds, sixteen bytes at a time where the processor allows (the
// compiler's own loop widens every byte to a 64-bit counter).
std::size_t countLineFeeds(std::string_view text) {
    std::size_t count = 0;
    std::size_t at = 0;
#if defined(__SSE2__)
    for (; text.size() - at >= 16; at += 16) {
        unsigned valid = 0;
        const __m128i block = core::loadByteBlock(text, at, valid);
        count += static_cast<std::size_t>(__builtin_popcount(core::byteBlockMatches(block, '\n')));
    }
#endif
    for (; at < text.size(); ++at) count += text[at] == '\n' ? 1 : 0;
    return count;
}

// A row split at its tabs: at most 10 fields (the most a row has), `count` 11 for more, and
// which fields hold a '%' or a NUL and so must be unescaped (bit i for field i).
struct RowFields {
    std::string_view field[10];
    std::size_t count = 0;
    std::uint32_t escaped = 0;
};

// Fills a RowFields from the positions of the row's tabs and escapes, met in order.
class RowSplitter {
public:
    RowSplitter(std::string_view text, std::size_t start, RowFields& row)
        : text_(text), fieldStart_(start), row_(row) {}

    void escape() { escaped_ |= 1u << count_; }

    void tab(std::size_t at) {
        if (count_ == 10) return;
        if (count_ == 9) {  // a tab after the tenth field
            count_ = 10;
            more_ = true;
            return;
        }
        row_.field[count_++] = text_.substr(fieldStart_, at - fieldStart_);
        fieldStart_ = at + 1;
    }

    // The fields beyond `count` keep what an earlier row left.
    void finish(std::size_t lineEnd) {
        if (!more_) row_.field[count_++] = text_.substr(fieldStart_, lineEnd - fieldStart_);
        row_.count = more_ ? 11 : count_;
        row_.escaped = escaped_;
    }

private:
    std::string_view text_;
    std::size_t fieldStart_;
    RowFields& row_;
    std::size_t count_ = 0;
    std::uint32_t escaped_ = 0;
    bool more_ = false;
};

// The line that starts at `start` (up to the next LF or the end, without its CR), split into
// `row`; `end` is where its LF is (npos for a last line without one). One pass over the bytes,
// sixteen at a time where the processor allows.
std::string_view readRow(std::string_view text, std::size_t start, RowFields& row, std::size_t& end) {
    RowSplitter split(text, start, row);
    std::size_t at = start;
    end = std::string_view::npos;
#if defined(__SSE2__)
    const __m128i lineFeed = _mm_set1_epi8('\n');
    const __m128i tab = _mm_set1_epi8('\t');
    const __m128i percent = _mm_set1_epi8('%');
    const __m128i nul = _mm_setzero_si128();
    while (end == std::string_view::npos && text.size() - at >= 16) {
        const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + at));
        const auto feeds = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, lineFeed)));
        // Only the bytes before the line's LF count.
        const unsigned within = feeds != 0 ? (feeds & (0u - feeds)) - 1 : 0xFFFFu;
        unsigned tabs = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, tab))) & within;
        unsigned escapes = static_cast<unsigned>(_mm_movemask_epi8(
                               _mm_or_si128(_mm_cmpeq_epi8(bytes, percent), _mm_cmpeq_epi8(bytes, nul)))) &
                           within;
        while (tabs != 0) {
            const unsigned before = (tabs & (0u - tabs)) - 1;
            if ((escapes & before) != 0) split.escape();
            escapes &= ~before;
            split.tab(at + static_cast<std::size_t>(__builtin_ctz(tabs)));
            tabs &= tabs - 1;
        }
        if (escapes != 0) split.escape();
        if (feeds != 0) {
            end = at + static_cast<std::size_t>(__builtin_ctz(feeds));
        } else {
            at += 16;
        }
    }
#endif
    for (; end == std::string_view::npos && at < text.size(); ++at) {
        const char c = text[at];
        if (c == '\n') {
            end = at;
        } else if (c == '\t') {
            split.tab(at);
        } else if (c == '%' || c == '\0') {
            split.escape();
        }
    }
    std::size_t lineEnd = end == std::string_view::npos ? text.size() : end;
    if (lineEnd > start && text[lineEnd - 1] == '\r') --lineEnd;
    split.finish(lineEnd);
    return text.substr(start, lineEnd - start);
}

// The field's text unescaped, as a view of the field itself where it holds no escape (nor NUL,
// which unescaping refuses), else of `scratch`; the errors are unescapeCatalogField's.
std::string_view unescapedView(const RowFields& row, std::size_t index, std::string& scratch) {
    if ((row.escaped & (1u << index)) == 0) return row.field[index];
    scratch = unescapeCatalogField(row.field[index]);
    return scratch;
}

// The keys met so far, in an open-addressing table kept at most half full. A slot holds where
// the key's row starts in the text and the high half of the key's hash; the key is read again
// from its row only when those halves agree, so the slots are all the memory the check takes,
// with about one cache miss per row and no allocation.
class EntryKeyTable {
public:
    // `rows`: at most how many keys will be inserted.
    EntryKeyTable(std::string_view text, std::size_t rows, platform::PageBuffer& memory) : text_(text) {
        std::size_t size = 16;
        while (size < rows * 2) size *= 2;
        if (memory.size() < size * sizeof(std::uint64_t)) memory = platform::PageBuffer(size * sizeof(std::uint64_t));
        slots_ = reinterpret_cast<std::uint64_t*>(memory.get());
        std::fill_n(slots_, size, 0);
        mask_ = size - 1;
    }

    // Brings the key's first slot into the cache while the row is checked on.
    void prefetch(std::size_t hash) const { __builtin_prefetch(&slots_[hash & mask_]); }

    // False when the key was there already. `row` is where the key's row starts.
    bool insert(const EntryKey& key, std::size_t hash, std::size_t row) {
        const std::uint64_t tag = hash >> 32;
        for (std::size_t at = hash & mask_;; at = (at + 1) & mask_) {
            const std::uint64_t slot = slots_[at];
            if (slot == 0) {
                slots_[at] = (tag << 32) | (row + 1);
                return true;
            }
            if ((slot >> 32) == tag && keyOfRow((slot & 0xFFFFFFFFu) - 1) == key) return false;
        }
    }

private:
    // The key of a row that has been read and checked before, so nothing in it fails.
    EntryKey keyOfRow(std::size_t start) {
        std::size_t end = 0;
        readRow(text_, start, fields_, end);
        return {static_cast<std::uint32_t>(parseCatalogNumber(fields_.field[1])),
                unescapedView(fields_, 3, scratch_[0]), unescapedView(fields_, 4, scratch_[1])};
    }

    std::string_view text_;
    std::uint64_t* slots_ = nullptr;
    std::size_t mask_ = 0;
    RowFields fields_;
    std::string scratch_[2];
};

bool needsEscape(char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte > 0x7E || byte == '%';
}

std::size_t escapedBytes(std::string_view text) {
    return text.size() + 2 * static_cast<std::size_t>(std::count_if(text.begin(), text.end(), needsEscape));
}

void appendEscapedField(std::string& out, std::string_view text) {
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (needsEscape(c)) {
            out += '%';
            out += kUpperHex[byte >> 4];
            out += kUpperHex[byte & 0x0F];
        } else {
            out += c;
        }
    }
}

void appendLine(std::string& text, const std::string& line) {
    if (text.size() + line.size() + 1 > kMaxImageCatalogBytes) throw ToolError(kImageCatalogTooLarge);
    text += line;
    text += '\n';
}

// The fields are read in one fixed order, so a row with several faults names the same one.
ImageCatalogRow parseEntry(const RowFields& row, std::uint32_t volume, std::string (&scratch)[4]) {
    ImageCatalogRow entry;
    entry.volume = volume;
    entry.filesystem = unescapedView(row, 2, scratch[0]);
    entry.path = unescapedView(row, 3, scratch[1]);
    entry.streamName = unescapedView(row, 4, scratch[2]);
    entry.kind = row.field[5];
    entry.size = parseCatalogNumber(row.field[6]);
    entry.state = row.field[7];
    entry.missingBytes = parseCatalogNumber(row.field[8]);
    entry.detail = unescapedView(row, 9, scratch[3]);
    return entry;
}

// A row read ahead of its checks.
struct PendingRow {
    RowFields fields;
    std::string_view line;
    std::size_t start = 0;
    std::size_t end = 0;  // where its LF is, npos for none
    bool hashed = false;  // the key is in the fields as they stand, and `hash` is its hash
    std::size_t hash = 0;
};

void readAhead(std::string_view text, std::size_t start, PendingRow& row, const EntryKeyTable& keys) {
    row.start = start;
    row.line = readRow(text, start, row.fields, row.end);
    std::uint64_t volume = 0;
    row.hashed = row.fields.count == 10 && (row.fields.escaped & 0b11000u) == 0 &&
                 readCatalogNumber(row.fields.field[1], volume) && volume <= kMaxImageCatalogVolume;
    if (!row.hashed) return;
    row.hash = hashEntryKey({static_cast<std::uint32_t>(volume), row.fields.field[3], row.fields.field[4]});
    keys.prefetch(row.hash);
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
    std::uint64_t value = 0;
    if (!readCatalogNumber(field, value)) throw ToolError("invalid image catalog number");
    return value;
}

std::size_t imageCatalogHeaderBytes() { return std::string_view(kImageCatalogHeader).size() + 1 + 64 + 1; }

std::size_t imageCatalogEntryBytes(const ImageCatalogEntry& e) {
    // "entry", the nine tabs between the ten fields, and the line feed.
    return 5 + 10 + std::to_string(e.volume).size() + escapedBytes(e.filesystem) + escapedBytes(e.path) +
           escapedBytes(e.streamName) + e.kind.size() + std::to_string(e.size).size() + e.state.size() +
           std::to_string(e.missingBytes).size() + escapedBytes(e.detail);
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
    ImageCatalogScanMemory memory;
    return scanImageCatalog(text, visit, memory);
}

ImageCatalogSummary scanImageCatalog(std::string_view text, const std::function<void(const ImageCatalogRow&)>& visit,
                                     ImageCatalogScanMemory& memory) {
    if (text.size() > kMaxImageCatalogBytes) throw ToolError(kImageCatalogTooLarge);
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
    // Every entry takes a line of its own, so the lines bound the keys.
    const std::size_t lines = countLineFeeds(text);
    EntryKeyTable seen(text, std::min(lines, kMaxImageCatalogEntries), memory.keySlots);
    std::string scratch[4];
    // Each row is split one row ahead, and the slot of its key (where the key is there as it
    // stands) brought into the cache, so that the table's cache miss overlaps the row before.
    PendingRow rows[2];
    bool more = at + 1 < text.size();
    if (more) readAhead(text, at + 1, rows[0], seen);
    for (std::size_t current = 0; more; current ^= 1) {
        const PendingRow& pending = rows[current];
        const RowFields& row = pending.fields;
        const std::size_t start = pending.start;
        const std::string_view line = pending.line;
        at = pending.end;
        more = at != std::string_view::npos && at + 1 < text.size();
        if (more) readAhead(text, at + 1, rows[current ^ 1], seen);
        if (trailer || line.size() > kMaxImageCatalogLineBytes) {
            throw ToolError("invalid image catalog trailer or row size");
        }
        const std::string_view* fields = row.field;
        if (is(fields[0], "complete") && row.count == 3) {
            if (parseCatalogNumber(fields[1]) != catalog.entries || (fields[2] != "0" && fields[2] != "1")) {
                throw ToolError("invalid image catalog completion");
            }
            catalog.partial = fields[2] == "1";
            trailer = true;
            continue;
        }
        if (row.count < 2) throw ToolError("invalid image catalog row");
        const std::uint64_t volume = parseCatalogNumber(fields[1]);
        if (volume < 1 || volume > kMaxImageCatalogVolume) throw ToolError("invalid image catalog volume");

        if (is(fields[0], "issue") && row.count == 4) {
            if (catalog.issues.size() >= kMaxImageCatalogIssues) throw ToolError("too many image catalog issues");
            catalog.issues.push_back(
                {static_cast<std::uint32_t>(volume), unescapeCatalogField(fields[2]), unescapeCatalogField(fields[3])});
            continue;
        }
        if (!is(fields[0], "entry") || row.count != 10 || catalog.entries >= kMaxImageCatalogEntries) {
            throw ToolError("invalid image catalog entry");
        }
        const ImageCatalogRow entry = parseEntry(row, static_cast<std::uint32_t>(volume), scratch);
        const EntryKey key{entry.volume, entry.path, entry.streamName};
        const std::size_t hash = pending.hashed ? pending.hash : hashEntryKey(key);
        const bool consistent = fs::isNormalImagePath(entry.path) && isKind(entry.kind) &&
                                entry.streamName.empty() == !is(entry.kind, "stream") &&
                                !(entry.path.empty() && is(entry.kind, "file")) && entry.missingBytes <= entry.size &&
                                isState(entry.state);
        if (!consistent) throw ToolError("inconsistent image catalog entry");
        if (!seen.insert(key, hash, start)) throw ToolError("inconsistent image catalog entry");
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
        catalog.entries.reserve(std::min(countLineFeeds(text), kMaxImageCatalogEntries));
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

}  // namespace ovl::files
