#include "platform/thread_interrupt.h"

#include <pthread.h>
#include <signal.h>

#include <csignal>
#include <mutex>

namespace ovl::platform {
namespace {

// SIGURG is ignored by default, so a stray one does no harm before the handler exists.
constexpr int interruptSignal = SIGURG;

thread_local volatile std::sig_atomic_t interruptedMark = 0;

extern "C" void onInterruptSignal(int) { interruptedMark = 1; }

void installHandler() {
    static std::once_flag once;
    std::call_once(once, [] {
        struct sigaction action {};
        action.sa_handler = onInterruptSignal;
        sigemptyset(&action.sa_mask);
        action.sa_flags = 0;  // no SA_RESTART: the blocked call must return
        sigaction(interruptSignal, &action, nullptr);
    });
}

}  // namespace

void interruptThread(std::thread& thread) {
    if (!thread.joinable()) return;
    installHandler();
    pthread_kill(thread.native_handle(), interruptSignal);
}

bool currentThreadInterrupted() { return interruptedMark != 0; }

}  // namespace ovl::platform
