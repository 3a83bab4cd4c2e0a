// The usage text printed for "help" and after a usage fault, read from the command records.
#pragma once

#include <string>

namespace ovl::commands {

std::string usageText();
// The usage lines of one command (its synopses and its own options), or empty when the word is
// not a command the usage describes.
std::string commandUsageText(const std::string& word);

}  // namespace ovl::commands
