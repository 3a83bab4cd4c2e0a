// The verify command: one verify pass over an archive directory, optionally with the full
// raw-image hash, signature requirements, a provider's hash listing and a health history.
#pragma once

#include <string_view>
#include <vector>

#include "commands/options.h"

namespace ovl::commands {

// "verify <archive-dir> [options]"; 0 when everything passed, 2 when a provider listing
// differs. Every other failure is thrown.
int cmdVerify(const Args& args);

// The option words verify accepts, read from the table its parser uses.
std::vector<std::string_view> verifyOptionWords();

}  // namespace ovl::commands
