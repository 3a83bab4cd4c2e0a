// Prints a text this build embeds to standard output, byte for byte as the program writes it:
// "recovery" the recovery text a capture writes into "RECOVERY.md", "usage" the usage text that
// "ostrandvale-cli help" prints. The build makes the external guide installed beside the program
// and the manual page from them, so that neither can differ from the program.
#include <cstdio>
#include <string>
#include <string_view>

#include "archive/archive_guides.h"
#include "commands/usage.h"

int main(int argc, char** argv) {
    const std::string_view which = argc == 2 ? argv[1] : "";
    std::string text;
    if (which == "recovery") {
        text = ovl::archive::recoveryText();
    } else if (which == "usage") {
        text = ovl::commands::usageText();
    } else {
        std::fputs("usage: print_build_text recovery|usage\n", stderr);
        return 2;
    }
    if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() || std::fflush(stdout) != 0) {
        std::perror("print_build_text: cannot write the text");
        return 1;
    }
    return 0;
}
