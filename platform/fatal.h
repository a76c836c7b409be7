// The end of the process on an allocation failure that the program cannot
// recover from (the engines' work buffers). The temporary files being
// written are removed and standard output is flushed first, so nothing is
// left behind and nothing already reported is lost.
#pragma once

namespace platform {

[[noreturn]] void exit_out_of_memory();

}  // namespace platform
