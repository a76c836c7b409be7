#include "platform/failure_reason.h"

#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace platform {
namespace {

// Room for two file names of the file system's longest (255 bytes each)
// and a message.
constexpr size_t kReasonCapacity = 768;

thread_local char t_reason[kReasonCapacity];
thread_local bool t_noted = false;

void note(int error, const char* format, va_list args) {
    if (t_noted) return;
    const int written = std::vsnprintf(t_reason, sizeof t_reason, format, args);
    if (error != 0 && written >= 0 && static_cast<size_t>(written) < sizeof t_reason) {
        char message[128];
        // The GNU strerror_r returns the message, in `message` or elsewhere.
        const char* text = strerror_r(error, message, sizeof message);
        std::snprintf(t_reason + written, sizeof t_reason - static_cast<size_t>(written), ": %s", text);
    }
    t_noted = true;
}

}  // namespace

void note_failure(const char* format, ...) {
    va_list args;
    va_start(args, format);
    note(0, format, args);
    va_end(args);
}

void note_system_failure(int error, const char* format, ...) {
    va_list args;
    va_start(args, format);
    note(error, format, args);
    va_end(args);
}

void note_read_failure(int error, const char* name) {
    const char* changed = "changed by another program since it was checked";
    if (name == nullptr) {
        if (error != 0) {
            note_system_failure(error, "cannot be read");
        } else {
            note_failure("%s", changed);
        }
    } else if (error != 0) {
        note_system_failure(error, "%s: cannot be read", name);
    } else {
        note_failure("%s: %s", name, changed);
    }
}

void note_decode_failure(unsigned code, const char* reason, const char* name) {
    if (name == nullptr) {
        note_failure("%s (decoder error %u)", reason, code);
    } else {
        note_failure("%s: %s (decoder error %u)", name, reason, code);
    }
}

void clear_failure() { t_noted = false; }

const char* failure_reason() { return t_noted ? t_reason : nullptr; }

void say_about(const char* path, const char* reason) {
    char prefix[] = "varpi: ";
    char between[] = ": ";
    char end[] = "\n";
    iovec parts[] = {{prefix, sizeof prefix - 1},
                     {const_cast<char*>(path), std::strlen(path)},
                     {between, sizeof between - 1},
                     {const_cast<char*>(reason), std::strlen(reason)},
                     {end, sizeof end - 1}};
    while (writev(STDERR_FILENO, parts, 5) < 0 && errno == EINTR) {
    }
}

}  // namespace platform
