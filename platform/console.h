// Console services of the batch driver: the window title. On Linux it is a
// terminal escape sequence, written only when standard output is a terminal.
//
// The terminal's own title is pushed on its title stack (xterm's CSI 22;0 t,
// which saves the icon and the window title) before the first title of the
// run, and popped back (CSI 23;0 t) when the run ends, however it ends.
#pragma once

namespace platform {

// Sets the terminal title to `text` (when standard output is a terminal).
// The first call sends the save of the terminal's own title in the same
// write. The whole escape sequence goes out in one write, so titles written
// by different threads never interleave. Once the title has been restored,
// no title goes out any more.
void set_console_title(const char* text);

// Gives the terminal its own title back when a save was sent, once, after
// any title being written by another thread. Async-signal-safe (write(2) and
// atomics only), so the termination handler and the out-of-memory exit call
// it too. What stdio has buffered is not flushed: a caller outside a signal
// handler flushes standard output first.
void restore_console_title();

}  // namespace platform
