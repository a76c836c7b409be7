// The processor count of the batch driver.
#pragma once

namespace platform {

// The number of processors this process may run on (its CPU affinity, which
// taskset, cpusets and container limits narrow), not the number the machine
// has. 0 when it cannot be told.
unsigned usable_processors();

}  // namespace platform
