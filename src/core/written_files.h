// The files this process has written, known by device and node, so that the checksum list a
// command rebuilds may take what the command itself put in place even where other accounts may
// add files: no other account made that file. Every file a command writes passes through
// inherited_ownership.h, which notes it here.
#pragma once

#include <cstdint>

namespace ovl::core {

// Notes the open file `fd`; a file whose status cannot be read is not noted.
void noteWrittenFile(int fd);
// Whether this process wrote the file with that identity.
bool wasWrittenHere(std::uint64_t device, std::uint64_t node);

}  // namespace ovl::core
