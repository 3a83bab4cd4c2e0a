// Preloaded (LD_PRELOAD) into ostrandvale-cli by the tests: while the program's shared libraries
// are still initialising, before its main runs, it sends the program the signal numbered by
// OVL_RAISE_AT_LOAD, as a supervisor's signal that comes that early would. Any other program
// that loads it (a wrapper that starts the program as another account) is left alone.
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>

namespace {

[[gnu::constructor]] void raiseAtLoad() {
    if (std::strcmp(program_invocation_short_name, "ostrandvale-cli") != 0) return;
    const char* number = std::getenv("OVL_RAISE_AT_LOAD");
    if (number != nullptr) std::raise(std::atoi(number));
}

}  // namespace
