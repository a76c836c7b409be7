#include "platform/cpu.h"

#include <sched.h>

#include <cerrno>
#include <thread>

namespace platform {

unsigned usable_processors() {
    // The kernel refuses a set smaller than its own; grow it until it fits.
    for (int count = 1024; count <= (1 << 20); count *= 2) {
        cpu_set_t* set = CPU_ALLOC(count);
        if (!set) break;
        const size_t size = CPU_ALLOC_SIZE(count);
        CPU_ZERO_S(size, set);
        if (sched_getaffinity(0, size, set) == 0) {
            const int n = CPU_COUNT_S(size, set);
            CPU_FREE(set);
            return static_cast<unsigned>(n);
        }
        CPU_FREE(set);
        if (errno != EINVAL) break;
    }
    return std::thread::hardware_concurrency();
}

}  // namespace platform
