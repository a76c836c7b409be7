#include "platform/signals.h"

#include <pthread.h>
#include <unistd.h>

#include <atomic>

#include "platform/console.h"
#include "platform/temp_files.h"

namespace platform {
namespace {

constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP};

// The other signals that end a process by default, but those a fault raises
// (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS): they end process 1 too.
constexpr int kOtherEnds[] = {SIGQUIT, SIGABRT,   SIGUSR1, SIGUSR2, SIGALRM, SIGPIPE,
                              SIGPOLL, SIGVTALRM, SIGPROF, SIGPWR,  SIGXCPU};

// Process 1 of a pid namespace (a container without an init): the kernel
// drops any signal left to its default action, a raise() of its own too.
bool g_process_one = false;

// Ends the process by `sig`, so that its parent sees how it ended; as
// process 1, where it is dropped, with status 128 + the signal number.
[[noreturn]] void end_by(int sig) {
    signal(sig, SIG_DFL);
    raise(sig);
    _exit(128 + sig);
}

// Async-signal-safe: atomics, sigaction, the renames and unlinks of the
// remover, write and raise. It never returns, so a write it cut off on its
// own thread never goes on. None of the three signals is blocked while it
// runs, and a second one ends the process at once: by its default action
// once the reset below is done (also while the remover waits for a rename
// held up in the file system), through this handler before it or always
// as process 1.
void on_termination_signal(int sig) {
    static std::atomic<int> handling{0};
    if (handling.exchange(1) != 0) end_by(sig);
    for (int s : kSignals) {
        struct sigaction now;
        if (!g_process_one && sigaction(s, nullptr, &now) == 0 && now.sa_handler == on_termination_signal) {
            signal(s, SIG_DFL);
        }
    }
    remove_temp_files_now();
    restore_console_title();
    end_by(sig);
}

// An ignored signal stays ignored. SA_RESTART keeps interrupted calls going.
void handle(int sig, void (*handler)(int)) {
    struct sigaction action;
    if (sigaction(sig, nullptr, &action) != 0 || action.sa_handler == SIG_IGN) return;
    action = {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_NODEFER | SA_RESTART;
    sigaction(sig, &action, nullptr);
}

}  // namespace

void remove_temp_files_on_termination() {
    g_process_one = getpid() == 1;
    for (int sig : kSignals) handle(sig, on_termination_signal);
    if (!g_process_one) return;
    for (int sig : kOtherEnds) handle(sig, end_by);
    for (int sig = SIGRTMIN; sig <= SIGRTMAX; ++sig) handle(sig, end_by);
}

void fail_writes_past_file_size_limit() { signal(SIGXFSZ, SIG_IGN); }

sigset_t block_termination_signals() {
    sigset_t set, old;
    sigemptyset(&set);
    for (int sig : kSignals) sigaddset(&set, sig);
    pthread_sigmask(SIG_BLOCK, &set, &old);
    return old;
}

void restore_signal_mask(const sigset_t& mask) { pthread_sigmask(SIG_SETMASK, &mask, nullptr); }

}  // namespace platform
