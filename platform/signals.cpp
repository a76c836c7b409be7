#include "platform/signals.h"

#include <pthread.h>

#include <cerrno>

#include "platform/console.h"
#include "platform/temp_files.h"

namespace platform {
namespace {

constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP};

sigset_t termination_set() {
    sigset_t set;
    sigemptyset(&set);
    for (int sig : kSignals) sigaddset(&set, sig);
    return set;
}

// Async-signal-safe: atomics, unlinkat, write and raise. The terminal gets
// its own title back, as at the end of a run. The handler was installed
// with SA_RESETHAND, so the signal raised again here takes its default
// action (the end of the process) as soon as the handler returns.
void on_termination_signal(int sig) {
    const int saved_errno = errno;
    remove_temp_files_now();
    restore_console_title();
    raise(sig);
    errno = saved_errno;
}

}  // namespace

void remove_temp_files_on_termination() {
    for (int sig : kSignals) {
        struct sigaction old_action;
        if (sigaction(sig, nullptr, &old_action) != 0 || old_action.sa_handler == SIG_IGN) continue;
        struct sigaction action = {};
        action.sa_handler = on_termination_signal;
        // The other two wait while the handler runs; SA_RESTART keeps
        // interrupted system calls of the main thread going.
        action.sa_mask = termination_set();
        action.sa_flags = SA_RESETHAND | SA_RESTART;
        sigaction(sig, &action, nullptr);
    }
}

void fail_writes_past_file_size_limit() {
    struct sigaction action = {};
    action.sa_handler = SIG_IGN;
    sigemptyset(&action.sa_mask);
    sigaction(SIGXFSZ, &action, nullptr);
}

sigset_t block_termination_signals() {
    const sigset_t set = termination_set();
    sigset_t old;
    pthread_sigmask(SIG_BLOCK, &set, &old);
    return old;
}

void restore_signal_mask(const sigset_t& mask) { pthread_sigmask(SIG_SETMASK, &mask, nullptr); }

}  // namespace platform
