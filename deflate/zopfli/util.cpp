/*
 * Backs the engine's always-on consistency check, which flushes standard output, reports the
 * failed condition and its source location on standard error, then aborts, and its three
 * allocators.
 */
#include "deflate/zopfli/util.h"

#include <cstdio>
#include <cstdlib>

#include "platform/fatal.h"

namespace zopfli {

void CheckFailed(const char* text, const char* file, int line) {
    std::fflush(stdout);
    std::fprintf(stderr, "varpi: internal error in the DEFLATE engine: %s (%s:%d)\n", text, file, line);
    std::fflush(stderr);
    std::abort();
}

void* ZopfliMalloc(size_t size) {
    // A size of 0 is requested as 1 byte, so a successful call never yields null.
    void* p = std::malloc(size ? size : 1);
    if (!p) platform::exit_out_of_memory();
    return p;
}

void* ZopfliRealloc(void* ptr, size_t size) {
    void* p = std::realloc(ptr, size ? size : 1);
    if (!p) platform::exit_out_of_memory();
    return p;
}

void* ZopfliCalloc(size_t count, size_t size) {
    void* p = std::calloc(count ? count : 1, size ? size : 1);
    if (!p) platform::exit_out_of_memory();
    return p;
}

}  // namespace zopfli
