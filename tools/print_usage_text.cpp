// Prints this build's usage text to standard output, byte for byte as "ostrandvale-cli help"
// prints it. The build makes the manual page from it, so that the two can never differ.
#include <cstdio>
#include <string>

#include "commands/usage.h"

int main() {
    const std::string text = ovl::usageText();
    if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() || std::fflush(stdout) != 0) {
        std::perror("print_usage_text: cannot write the usage text");
        return 1;
    }
    return 0;
}
