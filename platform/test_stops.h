// Test builds only: named moments of a file's road at which the process can
// stop itself, so that a test changes the file system at exactly that moment
// and lets the process go on (SIGCONT). The program itself is built with the
// empty version and reads no test variable.
//
// VARPI_TEST_STOP_AT holds "MOMENT" (the first time the moment comes) or
// "MOMENT:NAME" (when it comes for the file called NAME, the last part of
// its path), or several of them separated by commas, each stopping once.
// The moments:
//   start      a file is taken up, before its folder is opened
//   checked    its checks are done, before its first bytes are read
//   read       its kind is known, before its data is read
//   grouping   the batch is about to read its first bytes to group it
//   leave      the walk has listed all of the folder called NAME and goes
//              back to its parent
//   write      an output called NAME is about to be written (before its
//              temporary file is made)
//   rename     the output's temporary file is whole and the name has passed
//              its check: the rename itself comes next (on a file system
//              that cannot rename without replacing, after one more check)
//   exchanged  the output has been exchanged with the file at its name,
//              which now stands at the temporary name: its check comes next
//   undo       a set of files failed, and the output NAME, new at its name,
//              is about to be removed again
// When it stops, the process says "varpi: stopped at MOMENT" on standard
// error.
#pragma once

#include <string_view>

namespace platform {

void stop_for_test(std::string_view moment, std::string_view name);

// Whether the test variable `variable` is set for the file called `name`
// (the last part of its path): it holds that name, or a comma-separated
// list with it, or "1" for every file.
// Always false in the program itself.
bool test_hook(const char* variable, std::string_view name);

}  // namespace platform
