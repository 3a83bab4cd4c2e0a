// The reader's answers about names: listings, paths, named streams and properties, all from the
// maps built at open.
#include <set>

#include "base/tool_error.h"
#include "fs/byte_entry_name.h"
#include "fs/ntfs/ntfs_reader.h"

namespace ovl::fs::ntfs {

namespace {

constexpr const char* kAmbiguousName = "unsafe or ambiguous NTFS filename";

}  // namespace

// Returns a reference into records_, not a copy. Extension records are not stored there, so their
// numbers throw too.
const NtfsEntry& NtfsReader::entryOf(std::uint64_t identity) const {
    const auto found =
        identity > kRecordNumberMask ? records_.end() : records_.find(static_cast<std::uint32_t>(identity));
    // Only identities this reader handed out come back here.
    if (found == records_.end()) throw ToolError("NTFS record is not in the file table");
    return found->second;
}

// The path stays empty, which list() takes as the sign to build child paths without a leading
// slash.
fs::ImageFile NtfsReader::rootEntry() {
    fs::ImageFile root;
    root.directory = true;
    root.identity = kRootRecord;
    return root;
}

std::string NtfsReader::pathNotFound(const std::string&, const std::string& prefix) {
    return "path not found; use spelling returned by browse: " + prefix;
}

// Refuses the folder if either the caller's copy or the stored record carries an unsupported
// reason. Each link is its own item, so a file with two names here appears twice with the same
// identity.
std::vector<fs::ImageFile> NtfsReader::list(const fs::ImageFile& directory) {
    if (!directory.directory) throw ToolError("path is not a directory");
    if (!directory.unsupportedReason.empty()) throw ToolError(directory.unsupportedReason);
    const NtfsEntry& entry = entryOf(directory.identity);
    if (!entry.unsupportedReason.empty()) throw ToolError(entry.unsupportedReason);
    std::vector<fs::ImageFile> files;
    const auto found = children_.find(static_cast<std::uint32_t>(directory.identity));
    // buildChildren makes a key only for folders that have children, so no key means an empty
    // folder.
    if (found == children_.end()) return files;
    // Names that differ only in letter case are distinct on this host and keep their bytes; only
    // the same name twice (a damaged table) is ambiguous.
    std::set<std::string> seen;
    std::vector<std::string> escaped;
    const std::string prefix = directory.path.empty() ? "" : directory.path + "/";
    for (const NtfsChild& child : found->second) {
        const NtfsEntry& childEntry = entryOf(child.record);
        // The top 16 bits of a parent reference hold the folder's sequence number at the time of
        // linking. Reference 0x0003000000000029 means record 41 with sequence 3; if record 41 now
        // has sequence 4, it was reused and the link is stale.
        if ((child.parentReference >> 48) != entry.sequence) throw ToolError("stale NTFS parent reference");
        const std::string decoded = decodeNtfsName(child.name);
        const std::string name = escapeDecodedName(decoded, kAmbiguousName);
        // Compared after escaping, since that is the form that ends up in the path and must
        // identify one child.
        if (!seen.insert(name).second) throw ToolError(std::string(kAmbiguousName) + ": " + prefix + name);
        if (name != decoded) escaped.push_back(prefix + name);
        fs::ImageFile file;
        file.path = prefix + name;
        file.size = childEntry.unnamedStream.dataSize;
        file.directory = childEntry.directory;
        file.identity = child.record;
        // An unreadable child is still listed with its reason, so it does not hide its siblings;
        // the error comes when its data is asked for.
        file.unsupportedReason = childEntry.unsupportedReason;
        file.ntfsModified = childEntry.modified;
        file.ntfsAttributes = childEntry.attributes;
        file.namedStreamCount = childEntry.namedStreams.size();
        files.push_back(std::move(file));
    }
    // Replaced only once the whole folder has passed, so a listing that throws leaves the earlier
    // names in place.
    lastEscapedNames_ = std::move(escaped);
    return files;
}

// Each result is the file's own entry with a stream name and size put in. The identity stays the
// same, because layout() uses it to find the record and then the stream name to find the stream.
// Results follow the map's order, sorted by name.
std::vector<fs::ImageFile> NtfsReader::namedStreams(const fs::ImageFile& file) {
    const NtfsEntry& entry = entryOf(file.identity);
    if (!entry.unsupportedReason.empty()) throw ToolError(entry.unsupportedReason);
    std::vector<fs::ImageFile> streams;
    for (const auto& [name, stream] : entry.namedStreams) {
        fs::ImageFile copy = file;
        // A folder's stream is plain data, so it must not pass for a folder that list() would
        // accept.
        copy.directory = false;
        copy.streamName = name;
        copy.size = stream.dataSize;
        copy.namedStreamCount = 0;
        streams.push_back(std::move(copy));
    }
    return streams;
}

// Values come from the entry passed in, as raw decimal numbers. Streams report their file's
// values, since namedStreams copies them.
fs::EntryProperties NtfsReader::properties(const fs::ImageFile& file) {
    return {{"ntfs_modified_filetime", std::to_string(file.ntfsModified)},
            {"ntfs_attributes", std::to_string(file.ntfsAttributes)}};
}

std::string NtfsReader::filesystemName() { return "NTFS"; }

// The escape note depends on the names kept by list(), so it changes from folder to folder.
std::string NtfsReader::browseNote() {
    const std::string escaped = fs::namesNote(
        "Names that cannot stand as written in a file name here (a final dot or space, a reserved character, a "
        "device name, a control character, or text that reads as an escape) are shown and extracted with %XX "
        "escapes: ",
        lastEscapedNames_);
    return "NTFS browsing lists user-file records; reserved filesystem metadata records are excluded." +
           (escaped.empty() ? "" : " " + escaped);
}

}  // namespace ovl::fs::ntfs
