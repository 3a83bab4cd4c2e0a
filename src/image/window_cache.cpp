/*
 * Holds decoded stretches of the raw image in a map keyed by their base and gives them back
 * through copy. A window is filled in order: beginPass, open, then append until its last sector
 * has arrived; until then find does not return it. append cuts the trailing zeros off each sector
 * and notes where its stored bytes end, and copy uses these ends to put the zeros back. Budget,
 * eviction and reuse hang together through held_, which counts sector tables and pieces, spare
 * ones included.
 */
#include "image/window_cache.h"

#include <algorithm>
#include <cstring>

namespace ovl::image {
namespace {

// Sector tables of many small windows must neither fill the budget nor make eviction scans long.
constexpr std::size_t kMaxWindows = 256;

// The sector's length without its trailing zero bytes.
std::uint64_t storedLength(const std::uint8_t* sector, std::uint64_t length) {
    // With 512 bytes whose last non-zero byte is at 100, the block loop stops at 128 and the byte
    // loop then goes down to 101.
    std::uint64_t end = length;
    // Whole 64-byte blocks first: free space is mostly zero sectors.
    while (end >= 64) {
        std::uint64_t words[8];
        std::memcpy(words, sector + end - 64, sizeof words);
        std::uint64_t any = 0;
        for (const std::uint64_t word : words) any |= word;
        if (any != 0) break;
        end -= 64;
    }
    while (end > 0 && sector[end - 1] == 0) --end;
    return end;
}

// Rounds up, since a window's last sector may be short: 1000 bytes make 2 sectors.
std::uint64_t sectorCount(const WindowSpan& span) {
    return (span.length + kWindowSectorBytes - 1) / kWindowSectorBytes;
}

}  // namespace

// `offset` must not lie before the frame, as the subtraction is unsigned. A frame at 10 MiB with
// 100 MiB of raw data and an offset of 80 MiB give k = 64 MiB, so the window starts at 74 MiB and
// has the 36 MiB left.
WindowSpan windowSpanFor(const archive::FrameIndexEntry& frame, std::uint64_t offset) {
    const std::uint64_t k = (offset - frame.raw_offset) / kImageWindowBytes * kImageWindowBytes;
    return {frame.raw_offset + k, std::min(kImageWindowBytes, frame.raw_length - k)};
}

// The extra piece pays for the sector table: 64 MiB are 131072 sectors of 4 bytes each, 512 KiB.
WindowCache::WindowCache(std::uint64_t capacityBytes)
    : capacity_(std::max(capacityBytes, kImageWindowBytes + kWindowPieceBytes)) {}

WindowCache::~WindowCache() = default;

WindowCache::Window* WindowCache::find(std::uint64_t offset) {
    const auto holdsOffset = [offset](const Window& w) {
        return offset >= w.span.base && offset - w.span.base < w.span.length;
    };
    // last_ can be trusted without a lookup because remove clears it and an open window is never
    // stored in it.
    if (last_ != nullptr && holdsOffset(*last_)) return last_;
    auto it = windows_.upper_bound(offset);
    if (it == windows_.begin()) return nullptr;
    --it;
    // An open window has ends only for the sectors appended so far, so copy would index past its
    // table.
    if (it == open_ || !holdsOffset(it->second)) return nullptr;
    last_ = &it->second;
    return last_;
}

// `at` counts stored bytes, not image bytes. A run may cross pieces: 300 bytes from 100 before a
// piece's end take 100 there and 200 from the next.
void WindowCache::readStored(const Window& window, std::uint64_t at, std::uint8_t* destination, std::uint64_t length) {
    while (length > 0) {
        const std::uint64_t within = at % kWindowPieceBytes;
        const std::uint64_t n = std::min(length, kWindowPieceBytes - within);
        std::memcpy(destination, window.pieces[at / kWindowPieceBytes].get() + within, n);
        destination += n;
        at += n;
        length -= n;
    }
}

std::uint64_t WindowCache::copy(std::uint64_t offset, std::uint8_t* destination, std::uint64_t length) {
    Window* window = find(offset);
    if (window == nullptr) return 0;
    window->lastUse = ++clock_;
    const std::uint64_t start = offset - window->span.base;
    const std::uint64_t total = std::min(length, window->span.length - start);
    // Only a zero `length` gets here; without this return, `start + total - 1` would wrap at the
    // window's start.
    if (total == 0) return 0;
    const auto storedStart = [window](std::uint64_t sector) {
        return sector == 0 ? std::uint64_t{0} : std::uint64_t{window->sectorEnds[sector - 1]};
    };
    // Sectors kept whole lie one after the other: when all the read's sectors are, one copy does.
    const std::uint64_t first = start / kWindowSectorBytes;
    const std::uint64_t last = (start + total - 1) / kWindowSectorBytes;
    const std::uint64_t rawEnd = std::min((last + 1) * kWindowSectorBytes, window->span.length);
    // A sector never stores more than its raw length, so equal sums prove that none in the range
    // was trimmed. rawEnd is clipped because the window's last sector may be short.
    if (window->sectorEnds[last] - storedStart(first) == rawEnd - first * kWindowSectorBytes) {
        readStored(*window, storedStart(first) + start % kWindowSectorBytes, destination, total);
        return total;
    }
    for (std::uint64_t done = 0; done < total;) {
        const std::uint64_t at = start + done;
        const std::uint64_t sector = at / kWindowSectorBytes;
        const std::uint64_t within = at % kWindowSectorBytes;
        const std::uint64_t n = std::min(kWindowSectorBytes - within, total - done);
        const std::uint64_t kept = window->sectorEnds[sector] - storedStart(sector);
        // If a sector keeps 100 bytes and the read wants 200 from byte 40 on, 60 come from the
        // store and 140 are set to zero.
        const std::uint64_t fromStore = within < kept ? std::min(n, kept - within) : 0;
        if (fromStore != 0) readStored(*window, storedStart(sector) + within, destination + done, fromStore);
        std::memset(destination + done + fromStore, 0, n - fromStore);
        done += n;
    }
    return total;
}

void WindowCache::beginPass() {
    if (open_ != windows_.end()) abandonOpen();
    ++pass_;
}

void WindowCache::remove(Windows::iterator it) {
    if (last_ == &it->second) last_ = nullptr;
    if (it == open_) open_ = windows_.end();
    // Only the table's bytes leave held_: the pieces move to spare_ and still take up memory.
    held_ -= it->second.sectorEnds.capacity() * sizeof(std::uint32_t);
    for (platform::PageBuffer& piece : it->second.pieces) spare_.push_back(std::move(piece));
    windows_.erase(it);
}

void WindowCache::abandonOpen() { remove(open_); }

bool WindowCache::evictOne() {
    if (!openMayEvict_) return false;
    auto oldest = windows_.end();
    for (auto it = windows_.begin(); it != windows_.end(); ++it) {
        const Window& w = it->second;
        // A window not wanted may push out only those of earlier passes; the wanted one may also
        // take the unwanted ones of its own pass.
        if (it == open_ || (w.pass == pass_ && (w.wanted || !openWanted_))) continue;
        if (oldest == windows_.end() || w.lastUse < oldest->second.lastUse) oldest = it;
    }
    if (oldest == windows_.end()) return false;
    remove(oldest);
    return true;
}

// Spare pieces go first, as freeing them loses no data. An evicted window gives back its table at
// once and its pieces as spares, which the next rounds free.
bool WindowCache::makeRoom(std::uint64_t bytes) {
    while (held_ + bytes > capacity_) {
        if (!spare_.empty()) {
            spare_.pop_back();
            held_ -= kWindowPieceBytes;
        } else if (!evictOne()) {
            return false;
        }
    }
    return true;
}

// Taking a spare leaves held_ as it is, since it was counted already. The loop is needed because
// an evicted window of zeros alone has no piece to give.
platform::PageBuffer WindowCache::takePiece() {
    while (spare_.empty()) {
        if (held_ + kWindowPieceBytes <= capacity_) {
            held_ += kWindowPieceBytes;
            return platform::PageBuffer(static_cast<std::size_t>(kWindowPieceBytes));
        }
        if (!evictOne()) return {};
    }
    platform::PageBuffer piece = std::move(spare_.back());
    spare_.pop_back();
    return piece;
}

bool WindowCache::open(const WindowSpan& span, bool wanted, bool mayEvict) {
    if (open_ != windows_.end()) abandonOpen();
    if (const auto same = windows_.find(span.base); same != windows_.end()) remove(same);
    openWanted_ = wanted;
    openMayEvict_ = wanted || mayEvict;
    while (windows_.size() >= kMaxWindows) {
        if (!evictOne()) return false;
    }
    open_ = windows_.emplace(span.base, Window{}).first;
    Window& w = open_->second;
    w.span = span;
    w.pass = pass_;
    w.wanted = wanted;
    w.lastUse = ++clock_;
    const std::uint64_t sectors = sectorCount(span);
    if (!makeRoom(sectors * sizeof(std::uint32_t))) {
        // No table is reserved yet, so remove takes nothing off held_ for it.
        abandonOpen();
        return false;
    }
    // Reserving for all sectors keeps the capacity fixed while append fills the table, so remove
    // later subtracts just what is added here.
    w.sectorEnds.reserve(static_cast<std::size_t>(sectors));
    held_ += w.sectorEnds.capacity() * sizeof(std::uint32_t);
    return true;
}

bool WindowCache::append(const std::uint8_t* bytes, std::uint64_t length) {
    if (open_ == windows_.end()) return false;
    Window& w = open_->second;
    for (std::uint64_t done = 0; done < length;) {
        // Sectors are counted from the start of `bytes`, so a call ending inside a sector would
        // shift all that follow.
        const std::uint64_t n = std::min(kWindowSectorBytes, length - done);
        const std::uint64_t keep = storedLength(bytes + done, n);
        for (std::uint64_t copied = 0; copied < keep;) {
            // A new piece is needed only when the stored bytes fill the ones there: 4 MiB in 2
            // pieces ask for a third. A sector of zeros stores nothing and takes none.
            if (w.stored / kWindowPieceBytes == w.pieces.size()) {
                platform::PageBuffer piece = takePiece();
                if (!piece) {
                    // `w` refers to the window removed here and must not be used afterwards.
                    abandonOpen();
                    return false;
                }
                w.pieces.push_back(std::move(piece));
            }
            const std::uint64_t within = w.stored % kWindowPieceBytes;
            const std::uint64_t m = std::min(keep - copied, kWindowPieceBytes - within);
            std::memcpy(w.pieces.back().get() + within, bytes + done + copied, m);
            w.stored += m;
            copied += m;
        }
        w.sectorEnds.push_back(static_cast<std::uint32_t>(w.stored));
        done += n;
    }
    // From here on find can return the window.
    if (w.sectorEnds.size() == sectorCount(w.span)) open_ = windows_.end();
    return true;
}

void WindowCache::touch(std::uint64_t base) {
    const auto it = windows_.find(base);
    if (it != windows_.end()) it->second.lastUse = ++clock_;
}

void WindowCache::dropPass() {
    for (auto it = windows_.begin(); it != windows_.end();) {
        // remove erases `it`, so its successor is taken first.
        const auto next = std::next(it);
        if (it->second.pass == pass_) remove(it);
        it = next;
    }
    open_ = windows_.end();
}

}  // namespace ovl::image
