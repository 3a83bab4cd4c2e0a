// The entry name of an ext directory record's name bytes.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace ovl::fs::ext {

// The shared byte-name escaping; throws "unrepresentable ext filename".
std::string safeExtName(std::span<const std::uint8_t> name);

}  // namespace ovl::fs::ext
