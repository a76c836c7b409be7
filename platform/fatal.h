// The end of the process on an allocation failure that the program cannot
// recover from (the engines' work buffers). Standard output is flushed first,
// so nothing already reported is lost.
#pragma once

namespace platform {

[[noreturn]] void exit_out_of_memory();

}  // namespace platform
