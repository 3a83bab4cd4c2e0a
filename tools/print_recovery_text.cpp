// Prints this build's recovery text to standard output, byte for byte as a capture writes it into
// "RECOVERY.md". The build runs it to make the external guide that is installed beside the
// program, so that the two can never differ.
#include <cstdio>
#include <string_view>

#include "archive/archive_guides.h"

int main() {
    const std::string_view text = ovl::recoveryText();
    if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() || std::fflush(stdout) != 0) {
        std::perror("print_recovery_text: cannot write the recovery text");
        return 1;
    }
    return 0;
}
