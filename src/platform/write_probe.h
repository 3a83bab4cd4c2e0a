// A test write into a folder: a new file that is written, flushed to stable storage and removed
// again. It is created exclusively and never through a link, so a file or link planted under
// its name is neither followed nor changed.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

namespace ovl::platform {

struct WriteProbeOutcome {
    int createError = 0;        // errno of the exclusive create; nothing else was tried
    int writeError = 0;         // errno of the write
    std::uint64_t written = 0;  // bytes the write stored
    int flushError = 0;         // errno of the flush to stable storage
};

// Creates `file` (O_CREAT|O_EXCL|O_NOFOLLOW), writes `bytes`, flushes and closes it, and removes
// it whenever it was created.
WriteProbeOutcome writeProbeFile(const std::filesystem::path& file, std::string_view bytes);

}  // namespace ovl::platform
