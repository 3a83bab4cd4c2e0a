// Facts about the machine and the running program.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>

namespace ovl::platform {

// The host name; "unknown-host" when it cannot be read.
std::string hostName();

// "Linux " + the kernel release (for example "Linux 6.1.0-18-amd64"); "Linux" when unknown.
std::string osVersionText();

// Full path of the running executable; empty when it cannot be read.
std::filesystem::path executablePath();

// Bytes of physical memory in the machine; 0 when it cannot be read.
std::uint64_t physicalMemoryBytes();

// Fills the buffer from the kernel's random source; throws ToolError when it cannot.
void fillRandom(void* buffer, std::size_t length);

}  // namespace ovl::platform
