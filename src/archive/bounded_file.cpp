#include "archive/bounded_file.h"

#include "platform/file_read.h"

namespace ovl {

BoundedReadStatus readFileBounded(const std::filesystem::path& path, std::uint64_t maxBytes, std::string& out,
                                  int& error) {
    out.clear();
    platform::FileHandle file;
    error = platform::openForReading(path, file);
    if (error != 0) return BoundedReadStatus::cannotOpen;
    std::uint64_t size = 0;
    error = platform::openFileSize(file.get(), size);
    if (error != 0) return BoundedReadStatus::readError;
    if (size > maxBytes) return BoundedReadStatus::tooLarge;
    // The size is a hint only (the file may grow); one byte more than the budget tells. The
    // expected size and one byte are read at once: growing step by step copies the text again
    // and again. A file that grew is read on in steps.
    constexpr std::size_t step = std::size_t{1} << 20;
    for (;;) {
        const std::uint64_t room = maxBytes + 1 - out.size();
        const std::uint64_t hint = out.empty() ? size + 1 : step;
        const std::size_t want = static_cast<std::size_t>(room < hint ? room : hint);
        const std::size_t at = out.size();
        out.resize(at + want);
        std::size_t got = 0;
        error = platform::readAt(file.get(), at, out.data() + at, want, got);
        out.resize(at + got);
        if (error != 0) return BoundedReadStatus::readError;
        if (out.size() > maxBytes) return BoundedReadStatus::tooLarge;
        if (got < want) return BoundedReadStatus::ok;
    }
}

}  // namespace ovl
