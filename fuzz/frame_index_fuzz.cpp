// Any bytes as "image.index": the reader returns entries or throws ToolError. Every entry it
// returns names a chunk, and the lookup the image source makes over the entries answers each
// of their offsets without reading outside them.
//
// Seed: corpus/frame_index_fuzz/ (tools/make_archive_fuzz_seeds.sh), the index of an archive the
// program made of a small FAT volume in several frames.
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "archive/frame_index.h"
#include "base/tool_error.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
    std::vector<ovl::archive::FrameIndexEntry> entries;
    try {
        entries = ovl::archive::parseFrameIndex(in, "image.index");
    } catch (const ovl::ToolError&) {
        return 0;
    }
    for (const ovl::archive::FrameIndexEntry& entry : entries) {
        if (entry.chunk_file.empty()) __builtin_trap();
        const ovl::archive::FrameIndexEntry* found = ovl::archive::findFrameEntry(entries, entry.raw_offset);
        if (found != nullptr &&
            (entry.raw_offset < found->raw_offset || entry.raw_offset - found->raw_offset >= found->raw_length)) {
            __builtin_trap();
        }
    }
    return 0;
}
