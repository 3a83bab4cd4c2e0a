// A file opened for appending, shared with other processes, closed on destruction.
#pragma once

#include <filesystem>
#include <string_view>

namespace ovl::platform {

class AppendFile {
public:
    AppendFile() = default;
    ~AppendFile();
    AppendFile(const AppendFile&) = delete;
    AppendFile& operator=(const AppendFile&) = delete;

    // Opens for appending, creating the file when missing, never through a link and only when it
    // is a regular file (openForAppend); 0 or the error. `created` (when given) tells whether
    // the file was made.
    int open(const std::filesystem::path& path, bool* created = nullptr);
    void close();
    bool isOpen() const { return fd_ >= 0; }
    int descriptor() const { return fd_; }
    // One write call for the whole text; errors are returned, never thrown.
    bool append(std::string_view text);

private:
    int fd_ = -1;
};

}  // namespace ovl::platform
