// A stand-in for the thread starts behind a test seam: the starts numbered
// `failing_thread_start_from` and up fail as the system's would, for want of
// threads or (with `failing_thread_start_without_memory`) of memory.
#pragma once

#include <new>
#include <system_error>

namespace test_support {

inline unsigned failing_thread_start_from = 0;
inline bool failing_thread_start_without_memory = false;

inline void failing_thread_start(unsigned index) {
    if (index < failing_thread_start_from) return;
    if (failing_thread_start_without_memory) throw std::bad_alloc();
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
}

}  // namespace test_support
