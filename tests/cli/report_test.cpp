// Size texts, the progress title and the summary texts.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "app/report.h"

namespace {

std::string size_string(unsigned long long bytes) {
    size_text s = make_size_text(bytes);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%0.2f %s", s.value, s.unit);
    return buf;
}

TEST(SizeText, Examples) {
    struct {
        unsigned long long bytes;
        const char* text;
    } cases[] = {
        {0, "0.00 K"},
        {500, "0.49 K"},
        {1024, "1.00 K"},
        {1025, "1.00 K"},
        {12636, "12.34 K"},
        {1048576, "1.00 M"},
        {1572864, "1.50 M"},
        {3ull << 30, "3.00 G"},
        {2ull << 40, "2048.00 G"},
    };
    for (const auto& c : cases) EXPECT_EQ(size_string(c.bytes), c.text) << c.bytes;
}

// `the_report()` gives one shared object, so every test zeroes it before and after use; clearing
// `summary_printed` lets the summary be printed again.
void reset(run_report& r) {
    r.pngs_processed = 0;
    r.files_counted = 0;
    r.total_input_bytes = 0;
    r.total_saved_bytes = 0;
    r.total_grown_bytes = 0;
    r.queued_png_count = 0;
    r.elapsed_seconds = 0;
    r.cmdline_error = false;
    r.summary_printed = false;
}

TEST(ProgressTitle, Texts) {
    run_report& r = the_report();
    reset(r);
    r.queued_png_count = 5;
    r.pngs_processed = 2;
    // Percent is processed / queued, 2 / 5 = 40%; with no net saving the title shows the program
    // name.
    EXPECT_EQ(progress_title(r), "(40%)  -  varpi");
    r.total_saved_bytes = 12636;
    EXPECT_EQ(progress_title(r), "(40%)  -  12.34 KB saved");
    // More PNGs than queued ".png" names, or none queued: never above 100.
    r.pngs_processed = 7;
    EXPECT_EQ(progress_title(r), "(100%)  -  12.34 KB saved");
    // With nothing queued, the percent is 100 rather than a division by zero.
    r.queued_png_count = 0;
    EXPECT_EQ(progress_title(r), "(100%)  -  12.34 KB saved");
    // Growth is subtracted; no net saving shows the program name.
    r.total_grown_bytes = 12636;
    EXPECT_EQ(progress_title(r), "(100%)  -  varpi");
    reset(r);
}

std::string summary_text() {
    char* buf = nullptr;
    size_t len = 0;
    // Uses POSIX open_memstream; `buf` and `len` are valid after `fclose`, and the buffer must be
    // freed by the caller.
    std::FILE* out = open_memstream(&buf, &len);
    print_summary(out);
    std::fclose(out);
    std::string s(buf, len);
    std::free(buf);
    return s;
}

const std::string dashes = "  -----------------------------------------------------------------\n";

TEST(Summary, PrintedOnce) {
    run_report& r = the_report();
    reset(r);
    r.files_counted = 1;
    EXPECT_NE(summary_text(), "");
    // The first call sets `summary_printed`, so a second call prints nothing.
    EXPECT_EQ(summary_text(), "");
    reset(r);
}

TEST(Summary, Texts) {
    const std::string error_head = "\n  error:                                 \n" + dashes;
    // Worked numbers: 500 / 2000 = 25%; 1572864 / 6706500 = 23.45%; with growth, 500 − 200 = 300
    // bytes = 0.29 KB and 300 / 2000 = 15%. Zero files gives the not-found error, and
    // `cmdline_error` gives its error even with 4 files counted.
    const struct {
        const char* what;
        unsigned long long files, input, saved, grown;
        float seconds;
        bool cmdline_error;
        std::string text;
    } cases[] = {
        {"one file", 1, 2000, 500, 0, 3.25f, false,
         "\n  varpi - (3.25s):\n" + dashes + "  1 file => 0.49 KB - (25.00%) saved\n" + dashes},
        {"no savings", 3, 0, 0, 0, 0.5f, false,
         "\n  varpi - (0.50s):\n" + dashes + "  3 files => no savings\n" + dashes},
        {"megabytes", 12, 6706500, 1572864, 0, 3.25f, false,
         "\n  varpi - (3.25s):\n" + dashes + "  12 files => 1.50 MB - (23.45%) saved\n" + dashes},
        // Files written larger count against the savings.
        {"some growth", 2, 2000, 500, 200, 0, false,
         "\n  varpi - (0.00s):\n" + dashes + "  2 files => 0.29 KB - (15.00%) saved\n" + dashes},
        {"growth as large as the savings", 2, 2000, 500, 500, 0, false,
         "\n  varpi - (0.00s):\n" + dashes + "  2 files => no savings\n" + dashes},
        {"no file", 0, 0, 0, 0, 0, false, error_head + "  not found, not supported or already exists\n" + dashes},
        {"command-line error", 4, 0, 0, 0, 0, true,
         error_head + "  incorrect command-line or processing\n" + dashes},
    };
    run_report& r = the_report();
    for (const auto& c : cases) {
        reset(r);
        r.files_counted = c.files;
        r.total_input_bytes = c.input;
        r.total_saved_bytes = c.saved;
        r.total_grown_bytes = c.grown;
        r.elapsed_seconds = c.seconds;
        r.cmdline_error = c.cmdline_error;
        EXPECT_EQ(summary_text(), c.text) << c.what;
    }
    reset(r);
}

}  // namespace
