// Compresses every file of a folder (PNG files: their filtered scanlines, as
// the PNG encoder hands them over) at each level of the level-table
// compressor and with zlib, and prints total sizes and times.
//
//   levels_bench FOLDER [LEVEL...]
//
// With NOZLIB set in the environment the zlib rows are left out.

#include <zlib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "deflate/levels/levels.h"
#include "tests/support/zlib_reference.h"

namespace {

// The IDAT data of a PNG inflated; the file itself for anything else.
std::vector<uint8_t> payload(const std::filesystem::path& path) {
    std::vector<uint8_t> file = test_support::read_file(path);
    // Files shorter than 8 bytes, or not starting with the PNG signature's opening bytes, are
    // measured as they are.
    if (file.size() < 8 || std::memcmp(file.data(), "\x89PNG", 4) != 0)
        return file;
    // The IDAT chunks are joined and inflated as one zlib stream, which gives the filtered
    // scanlines.
    test_support::inflated scanlines =
        test_support::zlib_inflate(test_support::png_idat(file), test_support::stream_format::zlib);
    // A stream that never reached its end yields an empty payload, which main drops like an empty
    // file.
    if (!scanlines.ended)
        return {};
    return std::move(scanlines.data);
}

double now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s FOLDER [LEVEL...]\n", argv[0]);
        return 2;
    }
    std::vector<std::vector<uint8_t>> inputs;
    size_t total_in = 0;
    std::error_code error;
    // This is checked first, because the directory iterator below is given no error_code.
    if (!std::filesystem::is_directory(argv[1], error)) {
        std::fprintf(stderr, "%s: not a folder\n", argv[1]);
        return 2;
    }
    for (const auto& entry : std::filesystem::recursive_directory_iterator(argv[1])) {
        if (!entry.is_regular_file())
            continue;
        std::vector<uint8_t> data = payload(entry.path());
        // Dropping empty payloads keeps empty files and unreadable PNGs out of `total_in` and the
        // ratios.
        if (data.empty())
            continue;
        total_in += data.size();
        inputs.push_back(std::move(data));
    }
    std::vector<int> levels_to_run;
    // atoi turns a word that is not a number into 0, so that word runs level 0.
    for (int i = 2; i < argc; i++)
        levels_to_run.push_back(std::atoi(argv[i]));
    if (levels_to_run.empty())
        levels_to_run = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 77, 80, 88, 89};

    std::printf("%zu inputs, %zu bytes\n", inputs.size(), total_in);
    std::printf("%-10s %12s %8s %9s %9s\n", "engine", "bytes", "ratio", "seconds", "MB/s");
    // The ratio is output over input in percent, and MB/s is input megabytes per second. For
    // example, 2,000,000 bytes in, 500,000 out and 0.5 s print 25.000% and 4.0 MB/s.
    auto report = [&](const char* name, size_t total_out, double seconds) {
        std::printf("%-10s %12zu %7.3f%% %9.3f %9.1f\n", name, total_out, 100.0 * total_out / total_in, seconds,
                    total_in / 1e6 / seconds);
    };

    for (int zlevel : {6, 9}) {
        // NOZLIB is tested inside the loop, so no zlib row is printed at all when it is set.
        if (std::getenv("NOZLIB")) break;
        size_t total_out = 0;
        const double t0 = now();
        for (const auto& in : inputs) {
            // compressBound always fits, and compress2 sets `size` to the stream's real length.
            uLongf size = compressBound(static_cast<uLong>(in.size()));
            std::vector<uint8_t> out(size);
            compress2(out.data(), &size, in.data(), static_cast<uLong>(in.size()), zlevel);
            total_out += size;
        }
        char name[32];
        std::snprintf(name, sizeof(name), "zlib-%d", zlevel);
        report(name, total_out, now() - t0);
    }

    // Each row's time includes making and freeing a compressor per input, as level_table_deflate
    // does on every call.
    for (int level : levels_to_run) {
        size_t total_out = 0;
        const double t0 = now();
        for (const auto& in : inputs) {
            levels::libdeflate_compressor* c = levels::libdeflate_alloc_compressor(level);
            if (c == nullptr) {
                std::fprintf(stderr, "level %d not accepted\n", level);
                return 1;
            }
            // The zlib bound and zlib output are used here, matching compress2's format, so the
            // two engines' rows compare like with like.
            const size_t bound = levels::libdeflate_zlib_compress_bound(c, in.size());
            std::vector<uint8_t> out(bound);
            const size_t n = levels::libdeflate_zlib_compress(c, in.data(), in.size(), out.data(), bound);
            levels::libdeflate_free_compressor(c);
            // A size of 0 means the output did not fit the bound, so the run stops instead of
            // printing a wrong total.
            if (n == 0) {
                std::fprintf(stderr, "level %d failed\n", level);
                return 1;
            }
            total_out += n;
        }
        char name[32];
        std::snprintf(name, sizeof(name), "level-%d", level);
        report(name, total_out, now() - t0);
    }
    return 0;
}
