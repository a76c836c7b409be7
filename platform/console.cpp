#include "platform/console.h"

#include <termios.h>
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

void wait_for_key() {
    if (!isatty(STDIN_FILENO) || !isatty(STDOUT_FILENO)) return;
    std::fflush(stdout);
    termios old_mode;
    if (tcgetattr(STDIN_FILENO, &old_mode) != 0) return;
    termios raw = old_mode;
    raw.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    if (tcsetattr(STDIN_FILENO, TCSANOW, &raw) != 0) return;
    char c;
    (void)!read(STDIN_FILENO, &c, 1);
    tcsetattr(STDIN_FILENO, TCSANOW, &old_mode);
}

}  // namespace platform
