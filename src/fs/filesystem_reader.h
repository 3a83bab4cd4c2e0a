// The one interface through which every filesystem inside an image is read. A reader is made
// for one volume as (ImageSource&, ImageVolume), keeps a reference to the image source (which
// its owner keeps alive longer than the reader) and is used from one thread at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "fs/file_layout.h"
#include "fs/image_file.h"
#include "sources/bad_region.h"

namespace ovl::fs {

using EntryProperties = std::vector<std::pair<std::string, std::string>>;

class FilesystemReader {
public:
    FilesystemReader() = default;
    virtual ~FilesystemReader() = default;
    FilesystemReader(const FilesystemReader&) = delete;
    FilesystemReader& operator=(const FilesystemReader&) = delete;

    // The entry at `path` (through normalizeImagePath first); the empty path and "/" give the
    // root: a directory record with an empty path. One walk for every reader (fs/path_walk.cpp):
    // component by component from rootEntry() through findChild, at most kMaxPathComponents; a
    // component below a file is refused naming the file (kPathNotDirectory), before findChild.
    ImageFile resolve(const std::string& path);
    // The directory's entries with their full paths, without "." and "..". A failure throws;
    // a partial list is never returned.
    virtual std::vector<ImageFile> list(const ImageFile& directory) = 0;
    // The entries list gives, handed to `visit` one at a time, for a caller that needs no more:
    // a reader may then hold only the entry being handed over with its full path. The directory
    // is read whole first, so a failure to read it throws before any entry is handed over; what
    // `visit` throws passes through. Default: list, then each entry.
    virtual void forEachEntry(const ImageFile& directory, const std::function<void(const ImageFile&)>& visit);
    // forEachEntry for a walk that reads again what an earlier walk through this reader read (the
    // writing of an extraction after its plan). A reader whose reads spend one budget for its whole
    // life spends a second one, of the same size, on these, so that what was read within its
    // limits is not counted twice while every read stays bounded. Default: forEachEntry.
    virtual void forEachEntryAgain(const ImageFile& directory, const std::function<void(const ImageFile&)>& visit);
    // A directory gives an empty "intact" layout; an entry with an unsupportedReason throws
    // that text.
    virtual FileLayout layout(const ImageFile& file) = 0;
    // One record per named stream: a copy of the entry with streamName and size set and
    // namedStreamCount 0. Default: none.
    virtual std::vector<ImageFile> namedStreams(const ImageFile& file);
    // Absolute image ranges the filesystem uses: ascending, non-overlapping, non-adjacent, at
    // most 100,000 (built with addAllocatedRange or mergeAllocatedRanges).
    virtual std::vector<sources::BadRegion> allocatedRanges() = 0;
    // The filesystem's name for display (for example "FAT32").
    virtual std::string filesystemName() = 0;
    // Filesystem-specific timestamps and attributes as name/value pairs, values in decimal.
    // Default: ("modified_unix_seconds", modifiedUnix).
    virtual EntryProperties properties(const ImageFile& file);
    // One sentence browse prints about what the reader does not show, or empty (the default).
    virtual std::string browseNote();

protected:
    // The directory record a path is walked from, with an empty path.
    virtual ImageFile rootEntry() = 0;
    // The entry in `directory` whose full path is `path`, or none. Default: the entry of
    // list(directory) with that path.
    virtual std::optional<ImageFile> findChild(const ImageFile& directory, const std::string& path);
    // The refusal of the normalized `path` whose first part `prefix` names no entry.
    // Default: kPathNotFound followed by `prefix`.
    virtual std::string pathNotFound(const std::string& path, const std::string& prefix);
    // The refusal of a path longer than kMaxPathComponents. Default: "filesystem path is too deep".
    virtual std::string pathTooDeep();
};

// A browse note's sentence naming entries of a listing: empty without names; else `lead`, the
// first 20 names, how many more there are, and a full stop.
std::string namesNote(const std::string& lead, const std::vector<std::string>& names);

}  // namespace ovl::fs
