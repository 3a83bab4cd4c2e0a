/*
 * Owns one descriptor opened for appending, with -1 meaning closed; opening again closes the
 * previous one first.
 */
#include "platform/append_file.h"

#include <unistd.h>
#include <cerrno>

#include "platform/durable_file.h"

namespace ovl::platform {

AppendFile::~AppendFile() { close(); }

int AppendFile::open(const std::filesystem::path& path, bool* created) {
    close();
    FileHandle file;
    bool made = false;
    const int error = openForAppend(path, file, made);
    // Ownership passes to fd_, so close() must end it from here on.
    if (error == 0) fd_ = file.release();
    if (created != nullptr) *created = error == 0 && made;
    return error;
}

void AppendFile::close() {
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

// After a partial write the loop continues with the remaining bytes. On failure, text already
// written stays in the file.
bool AppendFile::append(std::string_view text) {
    if (fd_ < 0) return false;
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd_, text.data() + done, text.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace ovl::platform
