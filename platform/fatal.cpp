#include "platform/fatal.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "platform/console.h"
#include "platform/temp_files.h"

namespace platform {

namespace {

std::atomic<unsigned long long> g_run_total{0};
std::atomic<const std::atomic<unsigned long long>*> g_run_finished{nullptr};

// Sections of library calls that may end the process on their own.
std::atomic<int> g_library_sections{0};

// A thread is ending the run for lack of memory.
std::atomic<int> g_exiting_out_of_memory{0};

void on_exit_inside_library() {
    if (g_library_sections.load() > 0) exit_out_of_memory();
}

}  // namespace

void set_run_progress(unsigned long long total, const std::atomic<unsigned long long>* finished) {
    g_run_total.store(total);
    g_run_finished.store(finished);
}

library_exit_section::library_exit_section() {
    // Registered on first use, after every static object of the program is
    // made, so that it runs before their destructors.
    static const int registered = std::atexit(on_exit_inside_library);
    (void)registered;
    g_library_sections.fetch_add(1);
}

library_exit_section::~library_exit_section() { g_library_sections.fetch_sub(1); }

void* malloc_or_end_run(size_t size) {
    void* p = std::malloc(size);
    if (p == nullptr && size != 0) exit_out_of_memory();
    return p;
}

void exit_out_of_memory() {
    // One thread ends the run and says so. Another one that runs out of
    // memory meanwhile (the workers share it) waits for that end rather
    // than say it a second time.
    if (g_exiting_out_of_memory.exchange(1) != 0) {
        for (;;) pause();
    }
    // The files being written are removed first: the run ends here and no
    // one would finish them.
    remove_temp_files_now();
    std::fflush(stdout);
    // Formatted on the stack and written in one call: nothing here may
    // need memory.
    char message[128];
    const std::atomic<unsigned long long>* finished = g_run_finished.load();
    int length;
    if (finished) {
        const unsigned long long total = g_run_total.load();
        const unsigned long long done = finished->load();
        const unsigned long long left = done < total ? total - done : 0;
        length = std::snprintf(message, sizeof message,
                               "varpi: out of memory: the run stopped with %llu of %llu files not processed\n", left,
                               total);
    } else {
        length = std::snprintf(message, sizeof message, "varpi: out of memory: the run stopped\n");
    }
    if (length > 0) {
        const size_t size = std::min(static_cast<size_t>(length), sizeof message - 1);
        (void)!write(STDERR_FILENO, message, size);
    }
    restore_console_title();
    // Other threads may still be running inside an engine; _Exit ends them
    // with the process without running destructors under their feet.
    std::_Exit(1);
}

}  // namespace platform
