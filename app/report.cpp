/*
 * Keeps the run's single process-wide report and turns its totals into text: the console title
 * while files are processed, and the summary or error block at the end. Both views take the saving
 * from net_saved_bytes, so growth is subtracted alike, and make_size_text for the unit.
 * print_summary sets the title back to the program name and prints at most once, guarded by
 * summary_printed.
 */
#include "app/report.h"

#include <cstdio>

#include "platform/console.h"

namespace {

const char program_name[] = "varpi";
const char dashes[] = "  -----------------------------------------------------------------\n";

// Titles are cut at 259 characters, like the console's own buffer.
constexpr size_t title_capacity = 260;

}  // namespace

run_report& the_report() {
    static run_report report;
    return report;
}

unsigned long long net_saved_bytes(const run_report& r) {
    const unsigned long long saved = r.total_saved_bytes.load();
    const unsigned long long grown = r.total_grown_bytes.load();
    // Clamped at 0 because the subtraction is unsigned and would wrap when the files grew more
    // than they shrank.
    return saved > grown ? saved - grown : 0;
}

size_text make_size_text(unsigned long long bytes) {
    double x = static_cast<double>(bytes);
    // Sizes of 1024 bytes or less show as a fraction of a K: 512 bytes gives 0.5 K.
    if (x <= 1024) return {x / 1024, "K"};
    int divisions = 0;
    // Capped at three divisions, so sizes past G stay in G. For example, 3,000,000 bytes divides
    // twice to about 2.86 and gets "M".
    while (x >= 1024 && divisions < 3) {
        x /= 1024;
        ++divisions;
    }
    static const char* const units[] = {"K", "K", "M", "G"};
    return {x, units[divisions]};
}

std::string progress_title(const run_report& r) {
    // The processed count can pass the number of queued ".png" names (a file
    // of another accepted name can hold a PNG), and that number can be 0:
    // the percentage never shows more than 100.
    unsigned long long processed = r.pngs_processed.load();
    unsigned long long percent = 100;
    // 3 processed of 4 queued gives 75; the integer division truncates.
    if (r.queued_png_count > 0) percent = processed * 100 / r.queued_png_count;
    if (percent > 100) percent = 100;

    char title[title_capacity];
    unsigned long long saved = net_saved_bytes(r);
    if (saved == 0) {
        std::snprintf(title, sizeof title, "(%d%%)  -  %s", static_cast<int>(percent), program_name);
    } else {
        size_text s = make_size_text(saved);
        std::snprintf(title, sizeof title, "(%d%%)  -  %0.2f %sB saved", static_cast<int>(percent),
                      s.value, s.unit);
    }
    return title;
}

void title_to_program_name() { platform::set_console_title(program_name); }

void update_progress_title() { platform::set_console_title(progress_title(the_report()).c_str()); }

void print_summary(std::FILE* out) {
    run_report& r = the_report();
    title_to_program_name();
    unsigned long long files = r.files_counted.load();
    unsigned long long saved = net_saved_bytes(r);

    // Shows the error block for a command-line error, or when no file was counted and nothing has
    // been printed yet.
    if (r.cmdline_error || (files == 0 && !r.summary_printed)) {
        std::fprintf(out, "\n  error:%33s\n", "");
        std::fputs(dashes, out);
        std::fputs(r.cmdline_error ? "  incorrect command-line or processing\n"
                                   : "  not found, not supported or already exists\n",
                   out);
        std::fputs(dashes, out);
        r.summary_printed = true;
        return;
    }
    // Reached with zero files only after the error block was printed, so a second call prints
    // nothing.
    if (files == 0 || r.summary_printed) return;

    std::fprintf(out, "\n  %s - (%.2fs):\n", program_name, r.elapsed_seconds);
    std::fprintf(out, "  -----------------------------------------------------------------\n  %llu file%s => ",
                 files, files == 1 ? "" : "s");
    if (saved == 0) {
        std::fputs("no savings\n", out);
    } else {
        size_text s = make_size_text(saved);
        unsigned long long input = r.total_input_bytes.load();
        // Zero input bytes gives 0% instead of dividing by zero.
        double percent = input ? static_cast<double>(saved) * 100.0 / static_cast<double>(input) : 0.0;
        std::fprintf(out, "%0.2f %sB - (%0.2f%%) saved\n", s.value, s.unit, percent);
    }
    std::fputs(dashes, out);
    r.summary_printed = true;
}
