// Identifiers and host facts recorded in archives.
#pragma once

#include <string>

namespace ovl::core {

// A fresh random (version 4) UUID: 36 lower-case characters, no braces.
std::string newUuidText();
// The computer's name; "unknown-host" when it cannot be read.
std::string hostName();
// The operating system and its version, for example "Linux 6.1.0-18-amd64".
std::string osVersionText();

}  // namespace ovl::core
