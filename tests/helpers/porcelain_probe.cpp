// Emits porcelain events built from its arguments, so tests can check that every line is JSON.
// Usage: porcelain_probe [--porcelain] value...
#include <cstring>
#include <string>
#include <vector>

#include "core/porcelain.h"

int main(int argc, char** argv) {
    int first = 1;
    if (argc > 1 && std::strcmp(argv[1], "--porcelain") == 0) {
        ovl::setPorcelainMode();
        first = 2;
    }
    std::vector<std::string> values(argv + first, argv + argc);
    ovl::emitHello();
    for (const auto& value : values) {
        std::string event = ovl::beginEvent(value);
        ovl::appendStringField(event, "value", value);
        ovl::appendStringField(event, value, "as key");
        ovl::appendStringArrayField(event, "list", {value, value});
        ovl::emitEvent(event);
        // Outside porcelain mode the event stays untouched and nothing is written.
        if (!ovl::porcelainMode() && event.empty()) return 9;
    }
    ovl::emitPhase(values.empty() ? "phase" : values.front(), 1, 3);
    ovl::emitProblem("code", "title", values.empty() ? "" : values.back(), values);
    ovl::emitProgress("imaging", 12.5, 1048576, 8388608);
    ovl::emitReadError(512, 4096, 1);
    ovl::emitCaptureState("capturing", values.empty() ? "/a" : values.front(), 42);
    ovl::emitDone(0);
    return 0;
}
