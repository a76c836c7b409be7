// The out-of-memory exit removes the temporary files being written, as a
// termination signal does (the signals are tested end to end), and says
// that the run stopped.
#include <dirent.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "platform/atomic_file.h"
#include "platform/fatal.h"
#include "platform/temp_files.h"
#include "tests/support/terminal_child.h"

namespace {

std::vector<std::string> temp_names(const std::string& dir) {
    std::vector<std::string> names;
    if (DIR* d = opendir(dir.c_str())) {
        while (const dirent* e = readdir(d)) {
            const std::string name = e->d_name;
            if (name.rfind(".varpi-", 0) == 0) names.push_back(name);
        }
        closedir(d);
    }
    return names;
}

TEST(OutOfMemoryExit, RemovesTheFilesBeingWritten) {
    char tmpl[] = "/tmp/varpi-temp-files-test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl;
    const std::string target = dir + "/a.png";

    // In a child process: a worker stops inside its write (the writer's
    // test hook), with its data in the temporary file; then the process runs
    // out of memory.
    EXPECT_EXIT(
        {
            setenv("VARPI_TEST_HOLD_IN_WRITE", "1", 1);
            static const std::vector<unsigned char> data(100000, 7);
            std::thread([&] { platform::write_file_atomic(platform::path_place(target), data.data(), data.size()); }).detach();
            // The hook counts a write as held once it has said so.
            while (platform::writes_held_for_test() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
            if (temp_names(dir).size() != 1) _exit(3);
            platform::exit_out_of_memory();
        },
        testing::ExitedWithCode(1), "holding in write");
    EXPECT_EQ(temp_names(dir), std::vector<std::string>{});
    EXPECT_NE(access(target.c_str(), F_OK), 0);
    rmdir(dir.c_str());
}

// Runs the out-of-memory exit in a child process, after `set_up`; returns
// what the child wrote on standard error, and its exit status in `status`.
template <typename F>
std::string stderr_of_exit(F set_up, int* status) {
    int pipe_fds[2];
    if (pipe(pipe_fds) != 0) return "no pipe";
    const pid_t child = fork();
    if (child == 0) {
        close(pipe_fds[0]);
        dup2(pipe_fds[1], STDERR_FILENO);
        set_up();
        platform::exit_out_of_memory();
    }
    close(pipe_fds[1]);
    std::string text;
    char buffer[256];
    ssize_t got;
    while ((got = read(pipe_fds[0], buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<size_t>(got));
    close(pipe_fds[0]);
    int raw = 0;
    waitpid(child, &raw, 0);
    *status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    return text;
}

// The files left are the run's files less those whose processing
// completed; the ones being processed count as left.
TEST(OutOfMemoryExit, SaysHowManyFilesWereNotProcessed) {
    const struct {
        unsigned long long total, finished;
        const char* message;
    } cases[] = {
        {12, 5, "varpi: out of memory: the run stopped with 7 of 12 files not processed\n"},
        {1, 0, "varpi: out of memory: the run stopped with 1 of 1 files not processed\n"},
        {300000, 299999, "varpi: out of memory: the run stopped with 1 of 300000 files not processed\n"},
    };
    for (const auto& c : cases) {
        int status = -1;
        const std::string text = stderr_of_exit(
            [&c] {
                static std::atomic<unsigned long long> finished;
                finished = c.finished;
                platform::set_run_progress(c.total, &finished);
            },
            &status);
        EXPECT_EQ(text, c.message);
        EXPECT_EQ(status, 1) << c.message;
    }
    // Outside a run there is nothing to count.
    int status = -1;
    EXPECT_EQ(stderr_of_exit([] {}, &status), "varpi: out of memory: the run stopped\n");
    EXPECT_EQ(status, 1);
}

// Two threads that run out of memory together: the run stops with one
// message. The first is held inside the exit (the renames of a set of files
// are waited for) while the second comes, and a title write that never ends
// holds up the restore of the terminal's title after the message.
TEST(OutOfMemoryExit, SaysItOnceWhenTwoThreadsRunOut) {
    const test_support::terminal_child child = test_support::run_on_terminal([] {
        static std::atomic<unsigned long long> finished{1};
        platform::set_run_progress(3, &finished);
        test_support::hold_a_title_write();
        {
            const platform::rename_section renaming;
            for (int i = 0; i < 2; ++i) {
                std::thread([] { platform::exit_out_of_memory(); }).detach();
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
        }
        for (;;) pause();
    });
    EXPECT_TRUE(child.ended);
    EXPECT_EQ(child.status, 1);
    EXPECT_EQ(child.errors, "varpi: out of memory: the run stopped with 2 of 3 files not processed\n");
    EXPECT_EQ(child.terminal, "\033[23;0t");
}

}  // namespace
