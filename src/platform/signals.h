// The console's interrupt signals, turned into a latched flag.
#pragma once

#include <atomic>

namespace ovl::platform {

// Holds SIGINT, SIGQUIT and SIGTERM back from now on: one that arrives stays pending, so that it
// becomes a cancel once installCancelSignalHandlers lets them through, instead of ending the
// process by its default action before the handler stands. Only async-signal-safe calls: it
// runs before any library has initialised itself.
void holdCancelSignals();

// From now on SIGINT (Ctrl+C), SIGQUIT (Ctrl+\) and SIGTERM store true into `flag` and do
// nothing else; the process keeps running. Then lets the three through, whether
// holdCancelSignals or the process's starter held them back: one that arrived meanwhile is a
// cancel now. SIGHUP keeps its default action. Returns false when a handler could not be
// installed. `flag` must live until the process ends.
bool installCancelSignalHandlers(std::atomic<bool>& flag);

}  // namespace ovl::platform
