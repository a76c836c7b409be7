// The end of the process on an allocation failure that the program cannot
// recover from (the engines' work buffers). The temporary files being
// written are removed and standard output is flushed first, so nothing is
// left behind and nothing already reported is lost; then standard error
// says that the run stopped, and how many of its files were not processed.
#pragma once

#include <atomic>

namespace platform {

// The run whose files the message counts: `total` files in its list, and
// the count of those whose processing completed, which the caller keeps up
// to date for as long as the process lives. Before a call, the message says
// no count.
void set_run_progress(unsigned long long total, const std::atomic<unsigned long long>* finished);

// Writes the message without allocating: it runs where memory has run out.
[[noreturn]] void exit_out_of_memory();

}  // namespace platform
