// What the fuzz targets share: the check of a property that must hold, and
// an allocator for the readers that refuses large blocks.
#pragma once

#include <cstddef>
#include <cstdlib>

namespace fuzz_support {

// Ends the run when a property does not hold: libFuzzer reports the abort
// and keeps the input that caused it.
inline void check(bool condition) {
    if (!condition) abort();
}

// Large frames are legal but slow to fill; refusing blocks of more than
// 16 MB keeps the runs short (the readers answer as for memory they cannot
// have).
inline void* bounded_alloc(size_t size) { return size > (size_t{16} << 20) ? nullptr : std::malloc(size); }

}  // namespace fuzz_support
