// Console reporting: the run totals, the progress title and the summary.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <string>

// Process-wide state of one run.
struct run_report {
    std::atomic<unsigned long long> pngs_processed{0};
    std::atomic<unsigned long long> files_counted{0};
    std::atomic<unsigned long long> total_input_bytes{0};
    std::atomic<unsigned long long> total_saved_bytes{0};
    uint32_t queued_png_count = 0;  // names ending in "PNG" or "png"
    float elapsed_seconds = 0;
    bool cmdline_error = false;
    bool summary_printed = false;
    bool pause_wanted = false;
};

run_report& the_report();

// A byte count as a value and a unit letter ("K", "M" or "G").
struct size_text {
    double value;
    const char* unit;
};
size_text make_size_text(unsigned long long bytes);

// The progress title after a PNG, from the current totals.
std::string progress_title(const run_report& r);

// Sets the title to the program name.
void title_to_program_name();

// Formats the progress title and sets it (after each PNG).
void update_progress_title();

// Prints the summary or the error block once.
void print_summary(std::FILE* out = stdout);

// After the help text: the title back to the program name, and a wait for a
// key when the program was not started from a shell.
void pause_console();
