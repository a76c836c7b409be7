#include "platform/fatal.h"

#include <cstdio>
#include <cstdlib>

namespace platform {

void exit_out_of_memory() {
    std::fflush(stdout);
    // Other threads may still be running inside an engine; _Exit ends them
    // with the process without running destructors under their feet.
    std::_Exit(1);
}

}  // namespace platform
