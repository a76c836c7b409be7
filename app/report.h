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
    // What each file's saving is measured against: the output it replaces
    // when one was there, else its input. The percentage of the summary
    // divides the savings by it, so both refer to the same files.
    std::atomic<unsigned long long> total_input_bytes{0};
    std::atomic<unsigned long long> total_saved_bytes{0};
    // What files that were written larger ("-force", "-inflate", "-reset")
    // grew by; the summary subtracts it from the savings.
    std::atomic<unsigned long long> total_grown_bytes{0};
    uint32_t queued_png_count = 0;  // names ending in "PNG" or "png"
    float elapsed_seconds = 0;
    bool cmdline_error = false;
    bool summary_printed = false;
};

run_report& the_report();

// The bytes saved over all files, growth subtracted; 0 when the files grew
// as much as they shrank, or more.
unsigned long long net_saved_bytes(const run_report& r);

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
