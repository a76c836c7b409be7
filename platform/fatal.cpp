#include "platform/fatal.h"

#include <cstdio>
#include <cstdlib>

#include "platform/console.h"
#include "platform/temp_files.h"

namespace platform {

void exit_out_of_memory() {
    // The files being written are removed first: the run ends here and no
    // one would finish them.
    remove_temp_files_now();
    std::fflush(stdout);
    restore_console_title();
    // Other threads may still be running inside an engine; _Exit ends them
    // with the process without running destructors under their feet.
    std::_Exit(1);
}

}  // namespace platform
