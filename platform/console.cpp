#include "platform/console.h"

#include <poll.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>

namespace platform {
namespace {

// xterm's window operations: push the icon and window title on the title
// stack, pop them back; and the start and end of a title.
constexpr char kSaveTitle[] = "\033[22;0t";
constexpr char kRestoreTitle[] = "\033[23;0t";
constexpr char kTitleStart[] = "\033]0;";
constexpr char kTitleEnd = '\007';

// The longest title sent, as the consoles keep it; a longer text is cut.
constexpr size_t kTitleLimit = 259;

// How long a restore waits for a title that another thread is writing, in
// milliseconds, before it goes out anyway.
constexpr int kRestoreWaitMs = 100;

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

// Whether standard output is a terminal: asked once, as nothing in a run
// changes it, rather than once for every file's title.
bool output_is_terminal() {
    static const bool terminal = isatty(STDOUT_FILENO) != 0;
    return terminal;
}

}  // namespace

#ifdef VARPI_TEST_HOOKS
void (*test_title_write_hook)() = nullptr;
#endif

void set_console_title(const char* text) noexcept {
    if (!output_is_terminal()) return;
    // The whole sequence is made on the stack before the lock is taken, the
    // save of the terminal's own title in front: with the lock held nothing
    // allocates or throws, so nothing can leave it held. A title that needs
    // no save goes out from just after it.
    constexpr size_t save_size = sizeof kSaveTitle - 1;
    constexpr size_t start_size = sizeof kTitleStart - 1;
    char seq[save_size + start_size + kTitleLimit + 1];
    const size_t text_size = strnlen(text, kTitleLimit);
    std::memcpy(seq, kSaveTitle, save_size);
    std::memcpy(seq + save_size, kTitleStart, start_size);
    std::memcpy(seq + save_size + start_size, text, text_size);
    seq[save_size + start_size + text_size] = kTitleEnd;
    const size_t seq_size = save_size + start_size + text_size + 1;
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
        const size_t skip = g_saved.exchange(1) == 0 ? 0 : save_size;
#ifdef VARPI_TEST_HOOKS
        if (test_title_write_hook) test_title_write_hook();
#endif
        write_all(seq + skip, seq_size - skip);
    }
    g_writer.store(0);
}

void restore_console_title() {
    if (g_restored.exchange(1) != 0) return;
    // A title that another thread is writing goes out whole before the
    // restore; no other title starts after the flag above. The thread this
    // runs on may itself be inside a title write (a signal handler on it):
    // that write is not waited for. Nor is one that takes longer than a
    // moment (a terminal that does not read its output): the process is
    // ending, and its end must not hang on a title.
    const pid_t me = gettid();
    for (int waited = 0; waited < kRestoreWaitMs; ++waited) {
        const pid_t w = g_writer.load();
        if (w == 0 || w == me) break;
        poll(nullptr, 0, 1);
    }
    if (g_saved.load() != 0) write_all(kRestoreTitle, sizeof kRestoreTitle - 1);
}

}  // namespace platform
