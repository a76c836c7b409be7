/* Allocation failures on demand, for the end-to-end tests: a library loaded
 * into the program with LD_PRELOAD (never linked into it) that takes the
 * place of malloc, calloc, realloc and the aligned allocators, hands every
 * request on to the C library's own allocator, and makes one of them fail
 * by a rule read from the environment:
 *
 *   VARPI_TEST_ALLOC_MIN   requests of at least this many bytes are counted
 *                          (the others are never failed)
 *   VARPI_TEST_ALLOC_FAIL  the K-th counted request (1 = the first) returns
 *                          null, as when memory runs out; 0 or unset: none
 *   VARPI_TEST_ALLOC_LOG   a file that receives "failed K" when the request
 *                          is failed and "counted C" when the process ends
 *                          through exit()
 *   VARPI_TEST_ALLOC_SIZE  every request of exactly this many bytes fails,
 *                          whatever the rules above say (the copy of one
 *                          value of a known size, say)
 *   VARPI_TEST_ALLOC_TRIGGER  a file: once it exists, every counted request
 *                          fails (a test makes it while the program is
 *                          stopped at a known moment)
 *
 * Operator new allocates through malloc, so it throws std::bad_alloc for
 * the failed request, and C code sees a null pointer. Memory is released by
 * the C library's free, which this library leaves alone. With one worker the
 * order of the large requests of a small image is the same on every run, so
 * a test can fail each of them in turn.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdatomic.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

extern void* __libc_malloc(size_t size);
extern void* __libc_calloc(size_t count, size_t size);
extern void* __libc_realloc(void* p, size_t size);
extern void* __libc_memalign(size_t alignment, size_t size);

static atomic_int g_ready;
static size_t g_min_size = SIZE_MAX;
static size_t g_failed_size;
static unsigned long g_fail_at;
static const char* g_log;
static const char* g_trigger;
static atomic_int g_triggered;
static atomic_ulong g_counted;

/* getenv and strtoul do not allocate, so the rule can be read in the first
 * request, which may come before any constructor has run. The first request
 * comes before the program starts its threads. */
static void read_rule(void) {
    if (atomic_load(&g_ready)) return;
    const char* min = getenv("VARPI_TEST_ALLOC_MIN");
    const char* fail = getenv("VARPI_TEST_ALLOC_FAIL");
    if (min && *min) g_min_size = strtoul(min, NULL, 10);
    if (fail && *fail) g_fail_at = strtoul(fail, NULL, 10);
    const char* exact = getenv("VARPI_TEST_ALLOC_SIZE");
    if (exact && *exact) g_failed_size = strtoul(exact, NULL, 10);
    g_log = getenv("VARPI_TEST_ALLOC_LOG");
    g_trigger = getenv("VARPI_TEST_ALLOC_TRIGGER");
    atomic_store(&g_ready, 1);
}

/* One line appended to the log with plain system calls: no allocation, and
 * safe from any thread. */
static void log_line(const char* word, unsigned long value) {
    if (!g_log || !*g_log) return;
    char line[64];
    const int n = snprintf(line, sizeof line, "%s %lu\n", word, value);
    const int fd = open(g_log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return;
    if (n > 0) (void)!write(fd, line, (size_t)n);
    close(fd);
}

/* Whether this request is the one to fail. */
static int fails(size_t size) {
    read_rule();
    if (g_failed_size != 0 && size == g_failed_size) return 1;
    if (size < g_min_size) return 0;
    if (g_trigger && *g_trigger && (atomic_load(&g_triggered) || access(g_trigger, F_OK) == 0)) {
        atomic_store(&g_triggered, 1);
        return 1;
    }
    const unsigned long k = atomic_fetch_add(&g_counted, 1) + 1;
    if (k != g_fail_at) return 0;
    log_line("failed", k);
    return 1;
}

__attribute__((destructor)) static void report_count(void) { log_line("counted", atomic_load(&g_counted)); }

void* malloc(size_t size) {
    if (fails(size)) {
        errno = ENOMEM;
        return NULL;
    }
    return __libc_malloc(size);
}

void* calloc(size_t count, size_t size) {
    size_t total = 0;
    if (!__builtin_mul_overflow(count, size, &total) && fails(total)) {
        errno = ENOMEM;
        return NULL;
    }
    return __libc_calloc(count, size);
}

void* realloc(void* p, size_t size) {
    if (fails(size)) {
        errno = ENOMEM;
        return NULL;
    }
    return __libc_realloc(p, size);
}

void* memalign(size_t alignment, size_t size) {
    if (fails(size)) {
        errno = ENOMEM;
        return NULL;
    }
    return __libc_memalign(alignment, size);
}

void* aligned_alloc(size_t alignment, size_t size) { return memalign(alignment, size); }

int posix_memalign(void** out, size_t alignment, size_t size) {
    if (alignment < sizeof(void*) || (alignment & (alignment - 1)) != 0) return EINVAL;
    void* p = memalign(alignment, size);
    if (!p) return ENOMEM;
    *out = p;
    return 0;
}
