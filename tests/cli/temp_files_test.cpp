// The out-of-memory exit removes the temporary files being written, as a
// termination signal does (the signals are tested end to end).
#include <dirent.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "platform/atomic_file.h"
#include "platform/fatal.h"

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
            std::thread([&] { platform::write_file_atomic(target.c_str(), data.data(), data.size()); }).detach();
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

}  // namespace
