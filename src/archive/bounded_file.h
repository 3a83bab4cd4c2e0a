// Reading a whole small file that the program does not trust, within a size budget.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/page_buffer.h"

namespace ovl::archive {

enum class BoundedReadStatus { ok, cannotOpen, readError, tooLarge };

// The file's bytes in `out`. Nothing beyond `maxBytes` is read: a larger file is tooLarge.
// `error` is the errno of a failed open or read.
BoundedReadStatus readFileBounded(const std::filesystem::path& path, std::uint64_t maxBytes, std::string& out,
                                  int& error);
// The same for the file `name` at the top of the archive folder, one that the command takes at
// its word: one of an account that does not count (archive_owners.h) is refused, by its owner as
// the descriptor read gives it (AnotherAccountsFileError), and so is one that is not the file the
// door saw there (checked_file.h); nothing past the size it had then is read.
BoundedReadStatus readOwnFileBounded(const std::filesystem::path& archiveDir, std::string_view name,
                                     std::uint64_t maxBytes, std::string& out, int& error);
// The same into a buffer kept from one file to the next (below).
BoundedReadStatus readOwnFileBounded(const std::filesystem::path& archiveDir, std::string_view name,
                                     std::uint64_t maxBytes, platform::PageBuffer& out, std::size_t& length,
                                     int& error);
// The same into a buffer kept from one file to the next, so that reading many files one after
// another touches fresh memory only to grow it; the file's bytes are its first `length`.
BoundedReadStatus readFileBounded(const std::filesystem::path& path, std::uint64_t maxBytes, platform::PageBuffer& out,
                                  std::size_t& length, int& error);

}  // namespace ovl::archive
