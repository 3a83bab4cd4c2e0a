// The usage text printed for "help" and after a usage fault.
#pragma once

#include <cstdio>
#include <string>

namespace ovl {

std::string usageText();
void printUsage(std::FILE* stream);

}  // namespace ovl
