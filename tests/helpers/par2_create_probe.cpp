// A program for the tests of PAR2 creation under a real cancel request: it makes the process's
// cancel marker appear while a set is being made, the way a supervisor would.
//
//   par2_create_probe <control-dir> <output-dir> <input> <percent> [<cancel at progress call>]
//
// Prints each progress value, then "created" (exit 0), or the error's text (exit 4 for a
// cancel, 2 for any other failure).
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "base/tool_error.h"
#include "core/control.h"
#include "integrity/par2/par2.h"

int main(int argc, char** argv) {
    if (argc < 5) {
        std::fputs("usage: par2_create_probe <control-dir> <output-dir> <input> <percent> [<cancel at>]\n", stderr);
        return 1;
    }
    const std::filesystem::path controlDir = argv[1];
    ovl::core::setControlDirectory(controlDir);
    const int cancelAt = argc > 5 ? std::atoi(argv[5]) : -1;
    int calls = 0;
    try {
        ovl::integrity::par2::Par2::create(argv[2], {argv[3]}, std::atoi(argv[4]), [&](double percent) {
            std::printf("progress %.3f\n", percent);
            if (++calls == cancelAt) std::ofstream(controlDir / "cancel").put('\n');
        });
        std::puts("created");
        return 0;
    } catch (const ovl::CancelledError& e) {
        std::puts(e.what());
        return 4;
    } catch (const ovl::ToolError& e) {
        std::puts(e.what());
        return 2;
    }
}
