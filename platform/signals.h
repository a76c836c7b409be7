// Termination signals (SIGINT, SIGTERM, SIGHUP): the temporary files being
// written are removed and the terminal gets its own title back, then the
// process ends by the same signal, so that its parent sees how it ended (a
// shell reports 128 + the signal number).
#pragma once

#include <signal.h>

namespace platform {

// Installs the handler for the three signals, and as process 1 of a pid
// namespace one that ends the process by any other that ends one elsewhere.
// A signal ignored at the start (nohup, a background job) stays ignored.
void remove_temp_files_on_termination();

// A write past the process's file-size limit (ulimit -f) raises SIGXFSZ,
// which ends the process by default; ignored, the write fails with EFBIG
// instead, like a write to a full disk, and only that file fails.
void fail_writes_past_file_size_limit();

// Blocks the three signals on the calling thread and returns the previous
// mask. Threads started while they are blocked inherit the block, so the
// handler runs on a thread that restored its mask; a write it cuts off
// there (never its renames: see rename_section) never goes on.
sigset_t block_termination_signals();
void restore_signal_mask(const sigset_t& mask);

}  // namespace platform
