// The end of the process on an allocation failure that the program cannot
// recover from (the engines' work buffers, the libraries that end the
// process or cannot go on without the memory they asked for). The
// temporary files being written are removed and standard output is flushed
// first, so nothing is left behind and nothing already reported is lost;
// then standard error says that the run stopped, and how many of its files
// were not processed.
#pragma once

#include <atomic>
#include <cstddef>

namespace platform {

// The run whose files the message counts: the `total` files it processes
// (its list less the entries it skips), and the count of those whose
// processing completed, which the caller keeps up to date for as long as
// the process lives. Before a call, the message says no count.
void set_run_progress(unsigned long long total, const std::atomic<unsigned long long>* finished);

// Writes the message without allocating: it runs where memory has run out.
// It is written once: a thread that runs out of memory while another one is
// ending the run waits for that end.
[[noreturn]] void exit_out_of_memory();

// A call into a library that ends the process with exit() when its memory
// runs out (the brotli encoder as Debian builds it, the OpenMP runtime of
// the palette reduction): while any section lives, on any thread, an exit()
// of the process is taken for that and ends the run as exit_out_of_memory
// does (its message, the temporary files removed, the terminal's title
// back), not silently. The program's own exit never happens while a
// section lives: the batch returns only after every worker has finished.
class library_exit_section {
public:
    library_exit_section();
    ~library_exit_section();
    library_exit_section(const library_exit_section&) = delete;
    library_exit_section& operator=(const library_exit_section&) = delete;
};

// An allocation for a C library that cannot be trusted with a null result
// (libimagequant carries on without the memory, or crashes): malloc, or the
// end of the run by exit_out_of_memory when it fails.
void* malloc_or_end_run(size_t size);

}  // namespace platform
