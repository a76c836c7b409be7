// A child process whose standard output is a pseudo-terminal, for the tests
// of the window title and of the ends of the process that give the terminal
// its own title back; and a title write that never ends, through the
// console's test hook. The parent reads the terminal and the child's
// standard error until the child ends, and ends it itself after a time
// limit, so that a child that hangs fails its test instead of the run.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "platform/console.h"

namespace test_support {

struct terminal_child {
    bool ended = false;     // by itself, within the time limit
    int status = -1;        // its exit status; -1 when a signal ended it
    std::string terminal;   // what it wrote on the terminal
    std::string errors;     // what it wrote on standard error
};

// Runs `body` in a child process with the terminal as its standard output
// and a pipe as its standard error; the child ends with status 0 when
// `body` returns.
template <typename F>
terminal_child run_on_terminal(F body, std::chrono::seconds limit = std::chrono::seconds(20)) {
    terminal_child result;
    const int master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return result;
    const int slave = open(ptsname(master), O_RDWR | O_NOCTTY);
    int errors[2];
    if (slave < 0 || pipe(errors) != 0) return result;
    const pid_t child = fork();
    if (child == 0) {
        dup2(slave, STDOUT_FILENO);
        dup2(errors[1], STDERR_FILENO);
        close(master);
        close(slave);
        close(errors[0]);
        close(errors[1]);
        body();
        _exit(0);
    }
    close(slave);
    close(errors[1]);
    // The terminal reports its end (EIO) once the child is gone and what it
    // wrote is read; the pipe its end of file.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    pollfd fds[2] = {{master, POLLIN, 0}, {errors[0], POLLIN, 0}};
    std::string* texts[2] = {&result.terminal, &result.errors};
    int open_ends = 2;
    while (open_ends > 0 && std::chrono::steady_clock::now() < deadline) {
        if (poll(fds, 2, 100) <= 0) continue;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            char buffer[512];
            const ssize_t got = read(fds[i].fd, buffer, sizeof buffer);
            if (got > 0) {
                texts[i]->append(buffer, static_cast<size_t>(got));
            } else {
                fds[i].fd = -1;
                --open_ends;
            }
        }
    }
    result.ended = open_ends == 0;
    if (!result.ended) kill(child, SIGKILL);
    int raw = 0;
    waitpid(child, &raw, 0);
    result.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    close(master);
    close(errors[0]);
    return result;
}

inline std::atomic<bool> title_write_held{false};

inline void hold_title_write() {
    title_write_held = true;
    for (;;) pause();
}

// Starts a thread whose title write stops for good with the console's lock
// held, as a write to a terminal that reads nothing would, and returns once
// it has stopped. Its title carries the save of the terminal's own title.
inline void hold_a_title_write() {
    platform::test_title_write_hook = hold_title_write;
    std::thread([] { platform::set_console_title("held"); }).detach();
    while (!title_write_held) usleep(1000);
}

}  // namespace test_support
