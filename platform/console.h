// Console services of the batch driver: the window title. On Linux it is a
// terminal escape sequence, written only when standard output is a terminal.
#pragma once

namespace platform {

// Sets the terminal title to `text` (when standard output is a terminal).
// The whole escape sequence goes out in one write, so titles written by
// different threads never interleave.
void set_console_title(const char* text);

}  // namespace platform
