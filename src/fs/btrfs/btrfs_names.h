// The entry name of a Btrfs directory entry's name bytes.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace ovl::fs::btrfs {

// The shared byte-name escaping; throws "unrepresentable Btrfs filename".
std::string safeBtrfsName(std::span<const std::uint8_t> name);

}  // namespace ovl::fs::btrfs
