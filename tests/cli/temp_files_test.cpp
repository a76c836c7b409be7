// The temporary files of the writer: removed only while they are its own,
// on every path out of their scope; the remover that a termination signal
// or the out-of-memory exit runs removes the files being written, never
// waits long for a rename held up, and says that the run stopped (the
// signals are tested end to end).
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/atomic_file.h"
#include "platform/fatal.h"
#include "platform/files.h"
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

// A folder of its own, open, removed with everything in it at the end.
struct scratch_folder {
    std::string path;
    int fd = -1;
    scratch_folder() {
        char tmpl[] = "/tmp/varpi-temp-files-test.XXXXXX";
        if (mkdtemp(tmpl)) path = tmpl;
        fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    }
    ~scratch_folder() {
        for (const std::string& name : entries()) unlink((path + "/" + name).c_str());
        rmdir(path.c_str());
        if (fd >= 0) close(fd);
    }
    std::vector<std::string> entries() const {
        std::vector<std::string> names;
        if (DIR* d = opendir(path.c_str())) {
            while (const dirent* e = readdir(d)) {
                const std::string name = e->d_name;
                if (name != "." && name != "..") names.push_back(name);
            }
            closedir(d);
        }
        std::sort(names.begin(), names.end());
        return names;
    }
    void put(const std::string& name, const std::string& data) const {
        const int f = openat(fd, name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        EXPECT_EQ(write(f, data.data(), data.size()), static_cast<ssize_t>(data.size()));
        close(f);
    }
    std::string get(const std::string& name) const {
        std::string data;
        const int f = openat(fd, name.c_str(), O_RDONLY | O_CLOEXEC);
        char buffer[256];
        ssize_t got;
        while (f >= 0 && (got = read(f, buffer, sizeof buffer)) > 0) data.append(buffer, static_cast<size_t>(got));
        if (f >= 0) close(f);
        return data;
    }
    platform::file_id id_of(const std::string& name) const {
        platform::file_stamp st;
        EXPECT_TRUE(platform::stamp_file_at(fd, name.c_str(), &st));
        return st.id;
    }
};

// The one way a file is removed: moved aside, checked, then unlinked; any
// other file goes back to its name.
TEST(RemoveIfMine, RemovesOnlyTheFileItMeans) {
    scratch_folder f;
    f.put("other", "another program's file");
    const platform::file_id other = f.id_of("other");
    // (what stands at the name, the file meant, the result, what is left)
    f.put("mine", "the writer's own file");
    EXPECT_EQ(platform::remove_if_mine(f.fd, "mine", ".aside", f.id_of("mine")), platform::removal::removed);
    EXPECT_EQ(f.entries(), std::vector<std::string>{"other"});

    f.put("name", "what another program saved here");
    EXPECT_EQ(platform::remove_if_mine(f.fd, "name", ".aside", other), platform::removal::not_mine);
    EXPECT_EQ(f.entries(), (std::vector<std::string>{"name", "other"}));
    EXPECT_EQ(f.get("name"), "what another program saved here");

    EXPECT_EQ(platform::remove_if_mine(f.fd, "nothing", ".aside", other), platform::removal::absent);
    EXPECT_EQ(f.entries(), (std::vector<std::string>{"name", "other"}));
}

// A temporary file goes with its scope, however the scope is left: at its
// end, by an exception, or after a discard. More of them than the table
// has places, one after the other: none stays, and none keeps its place.
TEST(TempFile, EveryWayOutLeavesNothing) {
    scratch_folder f;
    for (int i = 0; i < 200; ++i) {
        if (i % 3 == 0) {
            platform::temp_file t;
            ASSERT_EQ(t.create(f.fd, "a.png"), 0);
            EXPECT_EQ(write(t.fd(), "abc", 3), 3);
        } else if (i % 3 == 1) {
            try {
                platform::temp_file t;
                ASSERT_EQ(t.create(f.fd, "a.png"), 0);
                throw std::runtime_error("out of memory, say");
            } catch (const std::runtime_error&) {
            }
        } else {
            platform::temp_file t;
            ASSERT_EQ(t.create(f.fd, "a.png"), 0);
            EXPECT_EQ(t.discard(), platform::removal::removed);
        }
        ASSERT_EQ(f.entries(), std::vector<std::string>{}) << i;
    }
}

// After an exchange the temporary name holds the file moved out; it goes
// only while it is that file. Something else put at the temporary name
// (by another program) stays.
TEST(TempFile, RemovesWhatItMovedOutOnlyWhileItIsThere) {
    for (const bool replaced : {false, true}) {
        scratch_folder f;
        f.put("a.png", "old");
        const platform::file_id old = f.id_of("a.png");
        platform::temp_file t;
        ASSERT_EQ(t.create(f.fd, "a.png"), 0);
        EXPECT_EQ(write(t.fd(), "new", 3), 3);
        ASSERT_EQ(t.exchange(), 0);
        ASSERT_EQ(temp_names(f.path).size(), 1u);
        const std::string swap = temp_names(f.path)[0];
        EXPECT_EQ(swap.substr(swap.size() - 5), ".swap");
        EXPECT_EQ(f.get(swap), "old");
        t.holds_old(old);
        if (replaced) {
            f.put("elsewhere", "another program's file");
            ASSERT_EQ(renameat(f.fd, "elsewhere", f.fd, swap.c_str()), 0);
        }
        EXPECT_EQ(t.discard(), replaced ? platform::removal::not_mine : platform::removal::removed);
        EXPECT_EQ(f.get("a.png"), "new");
        EXPECT_EQ(f.entries(), replaced ? (std::vector<std::string>{swap, "a.png"}) : std::vector<std::string>{"a.png"});
        if (replaced) {
            EXPECT_EQ(f.get(swap), "another program's file");
        }
    }
}

// A set whose renames are held up (in the file system, say) is waited for
// about a second at most: the remover then removes the other files and
// ends, leaving the held set's files as they are.
TEST(RemoveTempFilesNow, DoesNotWaitLongForARenameHeldUp) {
    scratch_folder f;
    EXPECT_EXIT(
        {
            static std::atomic<int> ready{0};
            static std::string held_name;
            std::thread([&f] {
                platform::temp_file t;
                if (t.create(f.fd, "held.png") != 0) _exit(4);
                held_name = temp_names(f.path).at(0);
                const platform::rename_section renaming;
                ready = 1;
                for (;;) pause();
            }).detach();
            while (ready.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
            platform::temp_file other;
            if (other.create(f.fd, "free.png") != 0) _exit(5);
            platform::remove_temp_files_now();
            // New files are refused from now on.
            platform::temp_file later;
            if (later.create(f.fd, "later.png") != ECANCELED) _exit(6);
            _exit(f.entries() == std::vector<std::string>{held_name} ? 0 : 3);
        },
        testing::ExitedWithCode(0), "");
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
