// The verify command: one verify pass over an archive directory, optionally with the full
// raw-image hash, signature requirements, a provider's hash listing and a health history.
#pragma once

#include "commands/options.h"

namespace ovl::commands {

// "verify <archive-dir> [options]"; 0 when everything passed, 2 when a provider listing
// differs. Every other failure is thrown.
int cmdVerify(const Args& args);

}  // namespace ovl::commands
