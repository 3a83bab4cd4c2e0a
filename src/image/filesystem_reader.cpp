#include "image/filesystem_reader.h"

namespace ovl::image {

std::vector<ImageFile> FilesystemReader::namedStreams(const ImageFile&) { return {}; }

EntryProperties FilesystemReader::properties(const ImageFile& file) {
    return {{"modified_unix_seconds", std::to_string(file.modifiedUnix)}};
}

std::string FilesystemReader::browseNote() { return {}; }

}  // namespace ovl::image
