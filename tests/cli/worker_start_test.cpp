// The batch when file workers cannot be started: the workers that did start
// (or, without any, the calling thread) work through the whole list, and the
// run ends normally with the termination signals unblocked again.
#include <gtest/gtest.h>
#include <signal.h>

#include <string>
#include <vector>

#include "app/run.h"
#include "tests/codec/test_support.h"
#include "tests/support/failing_thread_start.h"

using namespace codec_test;

namespace {

constexpr int kFiles = 6;

// A PNG the program can make smaller: a smooth RGB gradient without
// filters, compressed by zlib.
Bytes gradient_png(unsigned seed) {
    const unsigned w = 96, h = 64;
    Bytes filtered;
    for (unsigned y = 0; y < h; ++y) {
        filtered.push_back(0);
        for (unsigned x = 0; x < w; ++x) {
            filtered.push_back(static_cast<unsigned char>(x * 2 + seed));
            filtered.push_back(static_cast<unsigned char>(y * 3));
            filtered.push_back(static_cast<unsigned char>(x + y));
        }
    }
    return make_png(w, h, 8, 2, filtered);
}

// A folder with kFiles PNGs; returns its path.
std::string make_batch() {
    const std::string dir = make_temp_dir();
    for (int i = 0; i < kFiles; ++i) {
        write_file(dir + "/" + std::to_string(i) + ".png", gradient_png(static_cast<unsigned>(i)));
    }
    return dir;
}

std::vector<Bytes> run_batch(const std::string& dir, int* status) {
    const char* argv[] = {"varpi", dir.c_str()};
    *status = run_varpi(2, argv);
    std::vector<Bytes> files;
    for (int i = 0; i < kFiles; ++i) files.push_back(read_file(dir + "/" + std::to_string(i) + ".png"));
    remove_tree(dir);
    return files;
}

bool termination_signals_blocked() {
    sigset_t mask;
    pthread_sigmask(SIG_SETMASK, nullptr, &mask);
    return sigismember(&mask, SIGINT) || sigismember(&mask, SIGTERM) || sigismember(&mask, SIGHUP);
}

// The seams go back to their defaults after the test, also when it stops
// half way.
class WorkerStart : public testing::Test {
protected:
    void TearDown() override {
        test_worker_start = nullptr;
        test_worker_count = 0;
        test_support::failing_thread_start_from = 0;
        test_support::failing_thread_start_without_memory = false;
    }
};

TEST_F(WorkerStart, WorkersThatCannotStartLeaveTheirFilesToTheOthers) {
    // Four workers whatever the machine has, so that a failure of the
    // second and third start leaves workers that did start.
    test_worker_count = 4;
    int status = -1;
    const std::vector<Bytes> reference = run_batch(make_batch(), &status);
    ASSERT_EQ(status, 0);
    for (int i = 0; i < kFiles; ++i) {
        ASSERT_LT(reference[i].size(), gradient_png(static_cast<unsigned>(i)).size()) << "file " << i;
    }

    for (bool bad_alloc : {false, true}) {
        for (unsigned from : {0u, 1u, 2u}) {
            test_support::failing_thread_start_from = from;
            test_support::failing_thread_start_without_memory = bad_alloc;
            test_worker_start = test_support::failing_thread_start;
            const std::vector<Bytes> got = run_batch(make_batch(), &status);
            test_worker_start = nullptr;
            const std::string what =
                "workers from " + std::to_string(from) + (bad_alloc ? " without memory" : " without threads");
            EXPECT_EQ(status, 0) << what;
            EXPECT_TRUE(got == reference) << what;
            EXPECT_FALSE(termination_signals_blocked()) << what;
        }
    }
}

}  // namespace
