/*
 * Reads the steady clock and returns its count since the clock's epoch as fractional seconds.
 */
#include "platform/clock.h"

#include <chrono>

namespace platform {

double monotonic_seconds() {
    using clock = std::chrono::steady_clock;
    return std::chrono::duration<double>(clock::now().time_since_epoch()).count();
}

}  // namespace platform
