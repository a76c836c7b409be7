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
    static std::atomic<bool> stopped{false};
    const char* v = std::getenv("VARPI_TEST_STOP_AT");
    if (v == nullptr || stopped.load()) return;
    const std::string_view wanted(v);
    const size_t colon = wanted.find(':');
    if (wanted.substr(0, colon) != moment) return;
    if (colon != std::string_view::npos && wanted.substr(colon + 1) != name) return;
    if (stopped.exchange(true)) return;
    std::string message = "varpi: stopped at ";
    message += moment;
    message += '\n';
    (void)!write(STDERR_FILENO, message.data(), message.size());
    raise(SIGSTOP);
}
#else
void stop_for_test(std::string_view, std::string_view) {}
#endif

}  // namespace platform
