// The command line that fills the options records, their defaults and the
// per-file fix-ups.
#pragma once

#include <cstdint>
#include <cstdio>
#include <vector>

#include "core/flags.h"

// The defaults of every field; `threads` is the worker count T (1 to 16).
user_flags default_user_flags(uint8_t threads);

// What reading the command line found besides the options.
struct command_line {
    std::vector<int> input_words;  // argv positions of the words that are no option
    // Some value was out of range, no number, or missing, or a level word
    // had more after its digit.
    bool incorrect = false;
};

// Reads argv[1] .. argv[argc-1] into `flags` word by word; a later word
// overrides an earlier one. Every word after the first "--" is an input
// word. Reading goes on after an incorrect word so that every word is seen;
// the caller ends the run when `incorrect` is set.
command_line parse_command_line(int argc, const char* const* argv, user_flags* flags);

// The per-file copy of the options, with status 0 and the image facts at
// their starting values (no alpha, single alpha, grey). The fix-ups of
// fix_file_flags are not applied yet.
file_flags make_file_flags(const user_flags& flags);

// Option fix-ups for one file, applied before any stage. Always returns 0,
// which the caller stores in `status`.
unsigned char fix_file_flags(file_flags* flags);

// The help text printed when the program is started without arguments.
void print_help(std::FILE* out);
