// The Windows dynamic-disk (LDM) private region at the end of a drive: its PRIVHEAD, TOCBLOCK
// and VMDB copies and the disk group a PRIVHEAD names, as lines of the inspection report.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace ovl::sources {

// `tailOffset` is the disk offset of the tail buffer's first byte; never fails.
void describeLdmPrivateRegion(std::string& report, const std::uint8_t* tail, std::size_t length,
                              std::uint64_t tailOffset, std::uint32_t sectorSize);

}  // namespace ovl::sources
