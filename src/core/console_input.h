// The input of the interactive prompts as a stream buffer that a cancel ends: it waits for what
// is typed in short steps and looks for a cancel between them, so a prompt never holds a
// cancelled run for more than a fraction of a second. A cancel ends the input; the reader of a
// line that did not come throws it (core::throwIfCancelled), since a stream keeps to itself an
// exception its buffer throws.
#pragma once

#include <array>
#include <streambuf>

namespace ovl::core {

class CancellableInputBuffer final : public std::streambuf {
public:
    // Reads from the open descriptor `fd` (standard input for the console), which stays open.
    explicit CancellableInputBuffer(int fd) : fd_(fd) {}

protected:
    int_type underflow() override;

private:
    int fd_;
    std::array<char, 4096> buffer_{};
};

}  // namespace ovl::core
