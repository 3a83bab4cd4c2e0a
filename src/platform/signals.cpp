#include "platform/signals.h"

#include <pthread.h>

#include <csignal>

namespace ovl::platform {
namespace {

// Touched by the handler only; a lock-free atomic store is safe inside a signal handler.
std::atomic<std::atomic<bool>*> latchedFlag{nullptr};
static_assert(std::atomic<bool>::is_always_lock_free);
static_assert(std::atomic<std::atomic<bool>*>::is_always_lock_free);

extern "C" void onCancelSignal(int) {
    std::atomic<bool>* flag = latchedFlag.load(std::memory_order_relaxed);
    if (flag != nullptr) flag->exchange(true);
}

sigset_t cancelSignals() {
    sigset_t set;
    sigemptyset(&set);
    for (int signal : {SIGINT, SIGQUIT, SIGTERM}) sigaddset(&set, signal);
    return set;
}

}  // namespace

void holdCancelSignals() {
    const sigset_t set = cancelSignals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

bool installCancelSignalHandlers(std::atomic<bool>& flag) {
    latchedFlag.store(&flag);
    struct sigaction action {};
    action.sa_handler = onCancelSignal;
    sigemptyset(&action.sa_mask);
    // Interrupted reads and writes resume; waits that poll (poll, nanosleep) still return early,
    // so a waiting loop sees the flag at once.
    action.sa_flags = SA_RESTART;
    bool ok = true;
    for (int signal : {SIGINT, SIGQUIT, SIGTERM}) {
        if (sigaction(signal, &action, nullptr) != 0) ok = false;
    }
    // Only now: a signal held back until here is delivered to the handler, not to the default
    // action. Children start from a mask of their own (the child runner clears it before exec).
    const sigset_t set = cancelSignals();
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    return ok;
}

}  // namespace ovl::platform
