/*
 * Keeps one failure reason per thread in a fixed buffer. note_failure and note_system_failure
 * format a reason only when none is noted yet, while note_also appends after "; ". failure_reason
 * returns the text until clear_failure. All formatting goes through note_at, which adds the
 * system's message when given an error. say_about sends the finished line to standard error in a
 * single writev.
 */
#include "platform/failure_reason.h"

#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace platform {
namespace {

// Room for three file names of the file system's longest (255 bytes each)
// and their messages.
constexpr size_t kReasonCapacity = 1024;

// Meaningful only while t_noted is set, so clear_failure need not empty it.
thread_local char t_reason[kReasonCapacity];
thread_local bool t_noted = false;

// Formats the reason into t_reason from `at` on.
void note_at(size_t at, int error, const char* format, va_list args) {
    const int written = std::vsnprintf(t_reason + at, sizeof t_reason - at, format, args);
    // vsnprintf returns the length it would have written, so end can pass the buffer's end when
    // the text was cut. A failed format counts as zero.
    const size_t end = at + static_cast<size_t>(written < 0 ? 0 : written);
    // The system's message is added only when the formatted text fit, so it never starts past the
    // buffer.
    if (error != 0 && written >= 0 && end < sizeof t_reason) {
        char message[128];
        // The GNU strerror_r returns the message, in `message` or elsewhere.
        const char* text = strerror_r(error, message, sizeof message);
        std::snprintf(t_reason + end, sizeof t_reason - end, ": %s", text);
    }
    t_noted = true;
}

void note(int error, const char* format, va_list args) {
    // Only the first reason for a file is kept; later ones are dropped.
    if (!t_noted) note_at(0, error, format, args);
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

void note_also(int error, const char* format, ...) {
    size_t at = 0;
    if (t_noted) {
        at = std::strlen(t_reason);
        // The check needs room for "; ", one character and the terminator. For example, with 1021
        // bytes noted there is no room, and the addition is dropped.
        if (at + 3 >= sizeof t_reason) return;
        t_reason[at++] = ';';
        t_reason[at++] = ' ';
    }
    va_list args;
    va_start(args, format);
    note_at(at, error, format, args);
    va_end(args);
}

void note_read_failure(int error, const char* name) {
    // With no name, both the name and its separator are empty, so the reason starts with the verb.
    const char* sep = name ? ": " : "";
    if (error != 0) {
        note_system_failure(error, "%s%scannot be read", name ? name : "", sep);
    } else {
        note_failure("%s%schanged by another program since it was checked", name ? name : "", sep);
    }
}

void note_decode_failure(unsigned code, const char* reason, const char* name) {
    note_failure("%s%s%s (decoder error %u)", name ? name : "", name ? ": " : "", reason, code);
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
    // Retried while a signal interrupts the call; any other failure is ignored.
    while (writev(STDERR_FILENO, parts, 5) < 0 && errno == EINTR) {
    }
}

}  // namespace platform
