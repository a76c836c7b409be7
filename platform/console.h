// Console services of the batch driver: the window title. On Linux it is a
// terminal escape sequence, written only when standard output is a terminal.
//
// The terminal's own title is pushed on its title stack (xterm's CSI 22;0 t,
// which saves the icon and the window title) before the first title of the
// run, and popped back (CSI 23;0 t) when the run ends, however it ends.
#pragma once

namespace platform {

// Sets the terminal title to `text` (when standard output is a terminal),
// cut at 259 characters. The first call sends the save of the terminal's own
// title in the same write. The whole escape sequence goes out in one write,
// so titles written by different threads never interleave. Once the title
// has been restored, no title goes out any more. Nothing here allocates.
void set_console_title(const char* text) noexcept;

// Gives the terminal its own title back when a save was sent, once, after
// any title being written by another thread (for about a tenth of a
// second: a title write that hangs does not hold up the end of the
// process).
// Async-signal-safe (write(2), poll(2) and atomics only), so the termination
// handler and the out-of-memory exit call it too. What stdio has buffered is
// not flushed: a caller outside a signal handler flushes standard output
// first.
void restore_console_title();

#ifdef VARPI_TEST_HOOKS
// Test builds only: called by a title write while it holds the lock, just
// before its write.
extern void (*test_title_write_hook)();
#endif

}  // namespace platform
