#include "fs/fat/fat_reader.h"

#include <algorithm>
#include <string_view>
#include <unordered_set>
#include <utility>

#include "base/tool_error.h"
#include "core/control.h"
#include "fs/fat/chain_step_budget.h"
#include "fs/fat/fat_directory.h"
#include "fs/fat/fat_properties.h"
#include "fs/fat/fat_table.h"
#include "fs/filesystem_registry.h"
#include "fs/layout_state.h"
#include "image/allocated_ranges.h"

namespace ovl::fs::fat {
namespace {

// What a shared chain names when no listed entry starts in it.
constexpr const char* kAnotherChain = "another chain";
// Another entry that starts in a chain, where its path could not be read.
constexpr const char* kAnotherEntry = "another entry";

// How much of the FAT one chain step reads ahead.
constexpr std::uint64_t kFatPieceBytes = std::uint64_t{64} << 10;

std::string childPath(const std::string& directory, const std::string& name) {
    return directory.empty() ? name : directory + "/" + name;
}

}  // namespace

std::string probeFat(const fs::VolumeSource& volume) {
    if (volume.length() < kBootSectorBytes) return {};
    return isFatBootSector(volume.read(0, kBootSectorBytes)) ? "FAT" : "";
}

std::unique_ptr<fs::FilesystemReader> createFatReader(image::ImageSource& image, volumes::ImageVolume volume) {
    return std::make_unique<FatReader>(image, std::move(volume));
}

fs::FilesystemDriver fatDriver() { return {{"FAT"}, kOutsideVolume, probeFat, createFatReader, false}; }

FatReader::FatReader(image::ImageSource& image, volumes::ImageVolume volume) : volume_(image, volume, kOutsideVolume) {
    geometry_ = parseFatGeometry(volume_.read(0, kBootSectorBytes), volume_.length());
    steps_.budget = chainStepBudget(geometry_.clusterCount);
    againSteps_.budget = steps_.budget;
    namingSteps_.budget = steps_.budget;
}

template <typename Visit>
void FatReader::forEachFatEntry(const char* cancelStep, Visit visit) {
    volume_.requireInside(geometry_.activeFatOffset, geometry_.fatLength);
    // The FAT is read in pieces no larger than one image read, each starting at the first entry
    // the previous piece did not hold whole.
    std::vector<std::uint8_t> piece;
    std::uint64_t pieceStart = 0;
    const std::uint32_t width = fatEntryBytes(geometry_.fatWidth);
    const std::uint64_t lastCluster = std::uint64_t{geometry_.clusterCount} + 1;
    for (std::uint64_t n = 2; n <= lastCluster; ++n) {
        if ((n & 0xFFF) == 2) core::throwIfCancelled(cancelStep);
        const std::uint64_t position = fatEntryPosition(geometry_.fatWidth, n);
        if (position + width > geometry_.fatLength) throw ToolError("FAT entry outside the allocation table");
        if (position + width > pieceStart + piece.size()) {
            pieceStart = position;
            piece = volume_.read(geometry_.activeFatOffset + position,
                                 std::min(image::kMaxImageRead, geometry_.fatLength - position));
        }
        visit(n, fatEntryValue(geometry_.fatWidth, n, piece.data() + (position - pieceStart)));
    }
}

std::uint64_t FatReader::clusterOffset(std::uint64_t n) const {
    if (!geometry_.isValidCluster(n)) throw ToolError("invalid FAT cluster number");
    return geometry_.dataOffset + (n - 2) * geometry_.clusterSize;
}

std::uint32_t FatReader::nextCluster(std::uint64_t n) { return step(n, steps_); }

std::uint32_t FatReader::step(std::uint64_t n, ChainSteps& steps) {
    if (++steps.spent > steps.budget) throw ToolError("FAT traversal exceeds the reader limit");
    if (!geometry_.isValidCluster(n)) throw ToolError("invalid FAT cluster number");
    const std::uint64_t position = fatEntryPosition(geometry_.fatWidth, n);
    const std::uint32_t width = fatEntryBytes(geometry_.fatWidth);
    if (position + width > geometry_.fatLength) throw ToolError("FAT entry outside the allocation table");
    if (position < fatPieceStart_ || position + width > fatPieceStart_ + fatPiece_.size()) {
        fatPieceStart_ = position;
        fatPiece_.clear();
        try {
            fatPiece_ = volume_.read(geometry_.activeFatOffset + position,
                                     std::min(kFatPieceBytes, geometry_.fatLength - position));
        } catch (const ToolError&) {
            // Unreadable or missing bytes further on must not fail a step whose own entry is fine.
            fatPiece_ = volume_.read(geometry_.activeFatOffset + position, width);
        }
    }
    return nextClusterFromEntry(geometry_,
                                fatEntryValue(geometry_.fatWidth, n, fatPiece_.data() + (position - fatPieceStart_)));
}

fs::ImageFile FatReader::rootEntry() {
    fs::ImageFile root;
    root.directory = true;
    root.identity = geometry_.rootCluster;
    return root;
}

std::vector<fs::ImageFile> FatReader::list(const fs::ImageFile& directory) {
    std::vector<fs::ImageFile> entries = listNames(directory, steps_);
    noteNames(directory, entries);
    for (fs::ImageFile& entry : entries) entry.path = childPath(directory.path, entry.path);
    return entries;
}

void FatReader::forEachEntry(const fs::ImageFile& directory, const std::function<void(const fs::ImageFile&)>& visit) {
    visitEntries(directory, steps_, visit);
}

void FatReader::forEachEntryAgain(const fs::ImageFile& directory,
                                  const std::function<void(const fs::ImageFile&)>& visit) {
    visitEntries(directory, againSteps_, visit);
}

void FatReader::visitEntries(const fs::ImageFile& directory, ChainSteps& steps,
                             const std::function<void(const fs::ImageFile&)>& visit) {
    // The folder is read whole before the first entry is handed over, so `visit`'s own reads (a
    // file's layout, the folders below) spend the reader's steps, not these. Only the entry being
    // handed over carries its full path: in a deep tree each is many times longer than its name.
    for (fs::ImageFile& entry : listNames(directory, steps)) {
        entry.path = childPath(directory.path, entry.path);
        visit(entry);
        std::string().swap(entry.path);
    }
}

std::optional<fs::ImageFile> FatReader::findChild(const fs::ImageFile& directory, const std::string& path) {
    std::vector<fs::ImageFile> entries = listNames(directory, steps_);
    noteNames(directory, entries);
    const std::string_view name = std::string_view(path).substr(path.rfind('/') + 1);
    for (fs::ImageFile& entry : entries) {
        if (entry.path != name || childPath(directory.path, entry.path) != path) continue;
        entry.path = path;
        return std::move(entry);
    }
    return std::nullopt;
}

std::vector<fs::ImageFile> FatReader::listNames(const fs::ImageFile& directory, ChainSteps& steps) {
    if (!directory.directory) throw ToolError("path is not a directory");
    gatherHeads();
    return readDirectory(directory.identity, directory.path.empty(), steps);
}

void FatReader::noteNames(const fs::ImageFile& directory, const std::vector<fs::ImageFile>& entries) {
    lastNotedNames_.clear();
    for (const fs::ImageFile& entry : entries) {
        if (!entry.nameNote.empty()) {
            lastNotedNames_.push_back(childPath(directory.path, entry.path) + " (" + entry.nameNote + ")");
        }
    }
}

std::vector<fs::ImageFile> FatReader::readDirectory(std::uint64_t cluster, bool root, ChainSteps& steps) {
    FatDirectoryDecoder decoder(root, geometry_.fatWidth == 32);
    if (root && geometry_.fatWidth != 32) {
        decoder.decode(volume_.read(geometry_.rootDirectoryOffset, std::uint64_t{geometry_.rootEntryCount} * 32));
    } else {
        std::unordered_set<std::uint64_t> seen;
        // A directory has at least its first cluster: 0 there is refused as an invalid number.
        while (true) {
            if (!seen.insert(cluster).second) throw ToolError("cycle in FAT directory chain");
            if (!decoder.decode(volume_.read(clusterOffset(cluster), geometry_.clusterSize))) break;
            cluster = step(cluster, steps);
            if (cluster == 0) break;
        }
    }
    return std::move(decoder.entries());
}

template <typename OnEntry, typename OnFolder>
std::string FatReader::walkVolume(OnEntry onEntry, OnFolder onFolder) {
    // The walk counts its steps apart from the reader's: reading every folder once costs at most
    // one step per cluster of a healthy volume, and leaves the reader's budget whole for the reads
    // the commands make. Its own budget, the same size, still ends a walk of folders whose chains
    // run into each other over and over.
    ChainSteps steps{0, chainStepBudget(geometry_.clusterCount)};
    // A folder is read once, however many entries name it: an alias or a folder that names an
    // ancestor (a cycle) is met by its first cluster, whatever the depth.
    std::vector<bool> met(std::size_t{geometry_.clusterCount} + 2, false);
    struct Pending {
        std::uint32_t cluster;
        std::uint32_t tag;
        bool root;
    };
    std::vector<Pending> pending{{geometry_.rootCluster, 0, true}};
    if (geometry_.isValidCluster(geometry_.rootCluster)) met[geometry_.rootCluster] = true;
    while (!pending.empty()) {
        core::throwIfCancelledAtInterval("reading FAT entries");
        const Pending next = pending.back();
        pending.pop_back();
        std::vector<fs::ImageFile> entries;
        try {
            entries = readDirectory(next.cluster, next.root, steps);
        } catch (const ToolError& e) {
            // A directory that cannot be read holds no entry that any command reads. A spent step
            // budget is another matter: it leaves the rest of the tree unread.
            if (steps.spent > steps.budget) return e.what();
            continue;
        }
        const std::size_t firstChild = pending.size();
        for (std::size_t ordinal = 0; ordinal < entries.size(); ++ordinal) {
            const fs::ImageFile& entry = entries[ordinal];
            const auto place = static_cast<std::uint32_t>(ordinal);
            onEntry(next.tag, entry, place);
            // A folder whose first cluster is no cluster cannot be read by any command.
            if (!entry.directory || !geometry_.isValidCluster(entry.identity) || met[entry.identity]) continue;
            met[entry.identity] = true;
            pending.push_back({static_cast<std::uint32_t>(entry.identity), onFolder(next.tag, entry, place), false});
        }
        // The first subdirectory is read next, as a listing from the root meets it.
        std::reverse(pending.begin() + static_cast<std::ptrdiff_t>(firstChild), pending.end());
    }
    return {};
}

void FatReader::gatherHeads() {
    if (headsGathered_) return;
    FatEntryHeads heads(std::uint64_t{geometry_.clusterCount} + 2);
    headsIncomplete_ =
        walkVolume([&](std::uint32_t, const fs::ImageFile& entry, std::uint32_t) { heads.add(entry.identity); },
                   [](std::uint32_t, const fs::ImageFile&, std::uint32_t) { return std::uint32_t{0}; });
    heads_ = std::move(heads);
    headsGathered_ = true;
}

const FatReader::Starts& FatReader::ownersOf(std::uint32_t cluster) {
    if (!ownersGathered_) {
        // Only where a chain can meet an entry's start are its owners found: where two entries
        // start, and where a FAT entry leads to an entry's first cluster. Without the FAT's links,
        // every start is.
        std::vector<bool> linked;
        const std::vector<std::uint8_t>& counts = inbound();
        if (!counts.empty()) {
            linked.resize(counts.size());
            for (std::size_t n = 0; n < counts.size(); ++n) linked[n] = counts[n] != 0;
        }
        const auto wanted = [&](std::uint64_t n) {
            return heads_.startsAt(n) && (heads_.startsTwiceAt(n) || linked.empty() || linked[n]);
        };
        // Each folder read, by the tag the walk gives it: its parent's tag, its place there and its
        // first cluster, so that a path is read again from the folders on its way.
        std::vector<OwnerFolder> folders{{0, 0, geometry_.rootCluster}};
        FatEntryOwners owners;
        walkVolume(
            [&](std::uint32_t tag, const fs::ImageFile& entry, std::uint32_t ordinal) {
                if (wanted(entry.identity)) owners.add(static_cast<std::uint32_t>(entry.identity), {tag, ordinal});
            },
            [&](std::uint32_t tag, const fs::ImageFile& entry, std::uint32_t ordinal) {
                folders.push_back({tag, ordinal, static_cast<std::uint32_t>(entry.identity)});
                return static_cast<std::uint32_t>(folders.size() - 1);
            });
        owners_ = std::move(owners);
        ownerFolders_ = std::move(folders);
        ownersGathered_ = true;
    }
    const auto known = ownerPaths_.find(cluster);
    if (known != ownerPaths_.end()) return known->second;
    Starts starts;
    if (const FatEntryOwners::Places* places = owners_.placesAt(cluster)) {
        starts.first = ownerPath(places->first);
        if (places->second) starts.second = ownerPath(*places->second);
    }
    return ownerPaths_.emplace(cluster, std::move(starts)).first->second;
}

std::string FatReader::ownerName(std::uint32_t folder, std::uint32_t ordinal) {
    // The owners asked for one after another mostly stand in one folder: its entries are kept.
    if (listedFolder_ != folder) {
        listedFolder_.reset();
        listedEntries_ = readDirectory(ownerFolders_[folder].cluster, folder == 0, namingSteps_);
        listedFolder_ = folder;
    }
    // The same bytes read again give the same entries in the same order.
    if (ordinal >= listedEntries_.size()) throw ToolError("FAT directory reads differently on a second read");
    return listedEntries_[ordinal].path;
}

std::string FatReader::ownerPath(FatEntryOwners::Place place) {
    try {
        std::vector<std::string> names{ownerName(place.folder, place.ordinal)};
        for (std::uint32_t tag = place.folder; tag != 0; tag = ownerFolders_[tag].parent) {
            auto known = ownerFolderNames_.find(tag);
            if (known == ownerFolderNames_.end()) {
                // A folder's name is read once, from its parent, which is not kept.
                const OwnerFolder& folder = ownerFolders_[tag];
                std::vector<fs::ImageFile> siblings =
                    readDirectory(ownerFolders_[folder.parent].cluster, folder.parent == 0, namingSteps_);
                if (folder.ordinal >= siblings.size()) {
                    throw ToolError("FAT directory reads differently on a second read");
                }
                known = ownerFolderNames_.emplace(tag, std::move(siblings[folder.ordinal].path)).first;
            }
            names.push_back(known->second);
        }
        std::string path;
        for (auto at = names.rbegin(); at != names.rend(); ++at) {
            if (!path.empty()) path += '/';
            path += *at;
        }
        return path;
    } catch (const ToolError&) {
        // Naming has spent its budget (folders whose owners stand apart, read over and over) or
        // meets a folder it cannot read again: the entry is there all the same.
        return kAnotherEntry;
    }
}

const std::vector<std::uint8_t>& FatReader::inbound() {
    if (inboundRead_) return inbound_;
    inboundRead_ = true;
    if (geometry_.fatLength > kMaxAllocationFatBytes) return inbound_;
    std::vector<std::uint8_t> counts(std::size_t{geometry_.clusterCount} + 2, 0);
    try {
        forEachFatEntry("reading FAT chains", [&](std::uint64_t, std::uint32_t value) {
            if (isFatLink(geometry_, value) && counts[value] < 2) ++counts[value];
        });
    } catch (const ToolError&) {
        return inbound_;  // an unreadable FAT: chains are mapped without this check
    }
    inbound_ = std::move(counts);
    return inbound_;
}

FatReader::SharedCluster FatReader::sharedWith(const fs::ImageFile& file, std::uint32_t cluster, std::size_t index) {
    const bool first = index == 0;
    // A file's own start is its own unless another entry starts there too.
    if (heads_.startsAt(cluster) && (!first || heads_.startsTwiceAt(cluster))) {
        const Starts& starts = ownersOf(cluster);
        if (!starts.first.empty() && starts.first != file.path) {
            // Inside this chain another entry starts, or another entry started here first.
            if (!first || !starts.second.empty()) return {starts.first, true};
        } else if (first && !starts.second.empty()) {
            return {starts.second, true};
        }
    }
    // A cluster led to twice is where two chains meet: neither entry starts there, so neither
    // owns it. A FAT entry leading to a file's own first cluster is another chain running into
    // it, which leaves that file whole.
    const std::vector<std::uint8_t>& counts = inbound();
    if (!first && cluster < counts.size() && counts[cluster] >= 2) return {kAnotherChain, false};
    return {};
}

fs::FileLayout FatReader::layout(const fs::ImageFile& file) {
    gatherHeads();
    fs::FileLayout layout;
    if (file.directory) return layout;
    mapChain(file, layout);
    if (!headsIncomplete_.empty() && file.size > 0) {
        // An entry the walk did not reach may start anywhere in this chain, its first cluster
        // included.
        const std::string why =
            "not every entry of the volume was read (" + headsIncomplete_ + "), so the bytes may belong to another";
        layout.detail = layout.detail.empty() ? why : layout.detail + "; " + why;
        layout.gaps.assign(1, {0, file.size});
    }
    if (file.size > 0 && layout.segments.empty()) {
        layout.state = fs::kLayoutMetadataOnly;
    } else {
        fs::settleLayoutState(layout, file.size);
    }
    if (!file.nameNote.empty()) layout.detail = file.nameNote + (layout.detail.empty() ? "" : "; " + layout.detail);
    return layout;
}

void FatReader::mapChain(const fs::ImageFile& file, fs::FileLayout& layout) {
    std::uint64_t position = 0;
    std::string shared;
    std::uint64_t ranInAt = 0;  // the file offset where the chain ran into another entry's start
    bool ranIn = false;
    bool cyclic = false;
    try {
        std::unordered_set<std::uint64_t> seen;
        std::uint64_t cluster = file.identity;
        while (position < file.size) {
            if (cluster != 0 && seen.contains(cluster)) cyclic = true;
            if (cluster == 0 || !seen.insert(cluster).second) throw ToolError("short or cyclic FAT file chain");
            if (!ranIn) {
                SharedCluster here = sharedWith(file, static_cast<std::uint32_t>(cluster), seen.size() - 1);
                if (here.owned) {
                    ranIn = true;
                    ranInAt = position;
                    shared = std::move(here.other);
                } else if (shared.empty()) {
                    shared = std::move(here.other);
                }
            }
            fs::LayoutSegment segment;
            segment.imageOffset = volume_.imageOffset(clusterOffset(cluster));
            segment.fileOffset = position;
            segment.length = std::min<std::uint64_t>(geometry_.clusterSize, file.size - position);
            layout.segments.push_back(segment);
            fs::addSegmentGaps(volume_.image(), segment, layout);
            position += segment.length;
            // The entry after the last needed cluster is not read: a file fully mapped is whole
            // whatever its chain's tail holds.
            if (position < file.size) cluster = nextCluster(cluster);
        }
    } catch (const ToolError& e) {
        layout.detail = e.what();
        if (position < file.size) layout.gaps.push_back({position, file.size - position});
    }
    // A chain that runs back into itself leads to a cluster twice on its own.
    if (cyclic && shared == kAnotherChain) shared.clear();
    if (shared.empty()) return;
    const std::string why = "FAT chain shares clusters with " + shared + ", so the bytes may belong to it";
    layout.detail = layout.detail.empty() ? why : layout.detail + "; " + why;
    // Where chains meet further on, each file keeps the bytes its own chain gives. A chain that
    // runs into another entry's first cluster has left its own clusters: from there to the end
    // (chains that meet run on together) is one gap, which the gaps found there before become
    // part of.
    if (!ranIn) return;
    std::erase_if(layout.gaps, [&](const sources::BadRegion& gap) { return gap.offset >= ranInAt; });
    if (!layout.gaps.empty() && layout.gaps.back().offset + layout.gaps.back().length > ranInAt) {
        layout.gaps.back().length = ranInAt - layout.gaps.back().offset;
    }
    fs::appendGap(layout, {ranInAt, file.size - ranInAt});
}

std::vector<sources::BadRegion> FatReader::allocatedRanges() {
    if (geometry_.fatLength > kMaxAllocationFatBytes) throw ToolError("FAT allocation map exceeds reader limit");
    std::vector<sources::BadRegion> map;
    image::addAllocatedRange(map, volume_.imageOffset(0), geometry_.dataOffset);
    forEachFatEntry("reading FAT allocation", [&](std::uint64_t n, std::uint32_t value) {
        if (value != 0) image::addAllocatedRange(map, volume_.imageOffset(clusterOffset(n)), geometry_.clusterSize);
    });
    return map;
}

std::string FatReader::filesystemName() { return "FAT" + std::to_string(geometry_.fatWidth); }

fs::EntryProperties FatReader::properties(const fs::ImageFile& file) { return fatEntryProperties(file); }

std::string FatReader::browseNote() {
    return fs::namesNote("Listed under another name than the one stored: ", lastNotedNames_);
}

}  // namespace ovl::fs::fat
