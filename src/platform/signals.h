// The console's interrupt signals, turned into a latched flag.
#pragma once

#include <atomic>

namespace ovl::platform {

// From now on SIGINT (Ctrl+C), SIGQUIT (Ctrl+\) and SIGTERM store true into `flag` and do
// nothing else; the process keeps running. SIGHUP keeps its default action. Returns false when
// a handler could not be installed. `flag` must live until the process ends.
bool installCancelSignalHandlers(std::atomic<bool>& flag);

}  // namespace ovl::platform
