#include "platform/console.h"

#include <poll.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>

namespace platform {
namespace {

// xterm's window operations: push the icon and window title on the title
// stack, pop them back.
constexpr char kSaveTitle[] = "\033[22;0t";
constexpr char kRestoreTitle[] = "\033[23;0t";

// The thread writing a title now (0: none). A plain atomic rather than a
// mutex, so that the restore in a signal handler can wait for it.
std::atomic<pid_t> g_writer{0};
// The save went out (or is going out with the title being written).
std::atomic<int> g_saved{0};
// The restore went out or is under way: no title after it.
std::atomic<int> g_restored{0};

void write_all(const char* p, size_t left) {
    while (left > 0) {
        ssize_t n = write(STDOUT_FILENO, p, left);
        if (n <= 0) return;  // a console that takes no title is ignored
        p += n;
        left -= static_cast<size_t>(n);
    }
}

}  // namespace

void set_console_title(const char* text) {
    if (!isatty(STDOUT_FILENO)) return;
    std::string seq = "\033]0;";
    seq += text;
    seq += '\007';
    // Anything printf has buffered goes first, so the sequence never lands
    // inside a line of the summary.
    std::fflush(stdout);
    const pid_t me = gettid();
    pid_t idle = 0;
    while (!g_writer.compare_exchange_weak(idle, me)) {
        idle = 0;
        sched_yield();
    }
    if (g_restored.load() == 0) {
        // The flag goes up before the write. A restore on another thread
        // waits for this write to end, so it follows the save; only a
        // signal handler that interrupts this thread before its write can
        // send a restore without a save, and the process then ends before
        // the save would have gone out.
        if (g_saved.exchange(1) == 0) seq.insert(0, kSaveTitle);
        write_all(seq.data(), seq.size());
    }
    g_writer.store(0);
}

void restore_console_title() {
    if (g_restored.exchange(1) != 0) return;
    // A title that another thread is writing goes out whole before the
    // restore; no other title starts after the flag above. The thread this
    // runs on may itself be inside a title write (a signal handler on it):
    // that write is not waited for.
    const pid_t me = gettid();
    for (pid_t w = g_writer.load(); w != 0 && w != me; w = g_writer.load()) poll(nullptr, 0, 1);
    if (g_saved.load() != 0) write_all(kRestoreTitle, sizeof kRestoreTitle - 1);
}

}  // namespace platform
