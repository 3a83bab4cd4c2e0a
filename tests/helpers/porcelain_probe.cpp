// Emits porcelain events built from its arguments, so tests can check that every line is JSON.
// Usage: porcelain_probe [--porcelain] value...
#include <cstring>
#include <string>
#include <vector>

#include "core/porcelain.h"

int main(int argc, char** argv) {
    int first = 1;
    if (argc > 1 && std::strcmp(argv[1], "--porcelain") == 0) {
        ovl::core::setPorcelainMode();
        first = 2;
    }
    std::vector<std::string> values(argv + first, argv + argc);
    ovl::core::emitHello();
    for (const auto& value : values) {
        std::string event = ovl::core::beginEvent(value);
        ovl::core::appendStringField(event, "value", value);
        ovl::core::appendStringField(event, value, "as key");
        ovl::core::appendStringArrayField(event, "list", {value, value});
        ovl::core::emitEvent(event);
        // Outside porcelain mode the event stays untouched and nothing is written.
        if (!ovl::core::porcelainMode() && event.empty()) return 9;
    }
    ovl::core::emitPhase(values.empty() ? "phase" : values.front(), 1, 3);
    ovl::core::emitProblem("code", "title", values.empty() ? "" : values.back(), values);
    ovl::core::emitProgress("imaging", 12.5, 1048576, 8388608);
    ovl::core::emitReadError(512, 4096, 1);
    ovl::core::emitCaptureState("capturing", values.empty() ? "/a" : values.front(), 42);
    ovl::core::emitDone(0);
    return 0;
}
