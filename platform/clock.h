// Elapsed run time. A monotonic wall clock: the process CPU time would count
// every worker thread and overstate the run.
#pragma once

namespace platform {

// Seconds since an arbitrary fixed point; only differences are meaningful.
double monotonic_seconds();

}  // namespace platform
