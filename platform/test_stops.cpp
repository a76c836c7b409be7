/*
 * Stops and hooks for test builds, driven by environment variables; without VARPI_TEST_HOOKS both
 * functions do nothing and read no variable.
 */
#include "platform/test_stops.h"

#ifdef VARPI_TEST_HOOKS
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <string>
#endif

namespace platform {

#ifdef VARPI_TEST_HOOKS
void stop_for_test(std::string_view moment, std::string_view name) {
    // The stops that came already, one bit for each entry of the list.
    static std::atomic<unsigned long> stopped{0};
    const char* v = std::getenv("VARPI_TEST_STOP_AT");
    if (v == nullptr) return;
    std::string_view list(v);
    // Only the first 8 * sizeof(unsigned long) entries can stop, one bit each; later entries are
    // never looked at.
    for (unsigned entry = 0; !list.empty() && entry < 8 * sizeof(unsigned long); ++entry) {
        const size_t comma = list.find(',');
        const std::string_view wanted = list.substr(0, comma);
        list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
        const size_t colon = wanted.find(':');
        if (wanted.substr(0, colon) != moment) continue;
        // An entry without a colon matches the moment for any name.
        if (colon != std::string_view::npos && wanted.substr(colon + 1) != name) continue;
        const unsigned long bit = 1ul << entry;
        // fetch_or marks the entry atomically, so it stops only once even when threads reach it
        // together.
        if (stopped.fetch_or(bit) & bit) continue;
        std::string message = "varpi: stopped at ";
        message += moment;
        message += '\n';
        (void)!write(STDERR_FILENO, message.data(), message.size());
        // The process halts here until a test sends SIGCONT.
        raise(SIGSTOP);
        return;
    }
}

bool test_hook(const char* variable, std::string_view name) {
    const char* v = std::getenv(variable);
    // Unset gives false and "1" gives true for every name; otherwise the list is matched entry by
    // entry.
    if (v == nullptr || std::string_view(v) == "1") return v != nullptr;
    for (std::string_view list(v); !list.empty();) {
        const size_t comma = list.find(',');
        if (list.substr(0, comma) == name) return true;
        list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    }
    return false;
}
#else
void stop_for_test(std::string_view, std::string_view) {}
bool test_hook(const char*, std::string_view) { return false; }
#endif

}  // namespace platform
