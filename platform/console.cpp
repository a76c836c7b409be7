#include "platform/console.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace platform {

void set_console_title(const char* text) {
    if (!isatty(STDOUT_FILENO)) return;
    std::string seq = "\033]0;";
    seq += text;
    seq += '\007';
    // Anything printf has buffered goes first, so the sequence never lands
    // inside a line of the summary.
    std::fflush(stdout);
    const char* p = seq.data();
    size_t left = seq.size();
    while (left > 0) {
        ssize_t n = write(STDOUT_FILENO, p, left);
        if (n <= 0) return;  // a console that takes no title is ignored
        p += n;
        left -= static_cast<size_t>(n);
    }
}

}  // namespace platform
