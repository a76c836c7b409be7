#include "platform/signals.h"

#include <pthread.h>

#include <atomic>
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

// Async-signal-safe: atomics, sigaction, the renames and unlinks of the
// remover, write and raise. The three signals take their default action
// first, and none of them is blocked while the handler runs: a second one
// ends the process at once, also while the remover waits for a rename held
// up in the file system. The terminal gets its own title back, as at the
// end of a run, and the signal raised again here ends the process as soon
// as the handler returns.
void on_termination_signal(int sig) {
    const int saved_errno = errno;
    // A second signal that came in before the reset below ends the process
    // at once.
    static std::atomic<int> handling{0};
    if (handling.exchange(1) != 0) {
        signal(sig, SIG_DFL);
        raise(sig);
        return;
    }
    struct sigaction by_default = {};
    by_default.sa_handler = SIG_DFL;
    sigemptyset(&by_default.sa_mask);
    for (int s : kSignals) {
        struct sigaction now;
        if (sigaction(s, nullptr, &now) == 0 && now.sa_handler == on_termination_signal) {
            sigaction(s, &by_default, nullptr);
        }
    }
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
        // None of the three waits while the handler runs (it resets them to
        // their default action first); SA_RESTART keeps interrupted system
        // calls of the main thread going.
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESETHAND | SA_NODEFER | SA_RESTART;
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
