// Encodes every PNG of a folder with each filter strategy at the default
// compression (the level-table compressor at level 9, as the program's
// default level) and prints, per strategy, the total encoded size and the
// total encode time beside those of strategy 8, the program's default.
// Strategy 6 is given the input's own filter types. Every output is
// decoded again and compared with the input's pixels
// (transparent pixels only by their alpha, since cleaning may recolour them).
//
//   filters_bench [-j THREADS] [--all-depths] FOLDER [STRATEGY...]
//
// Only images of at most 8 bits per sample are taken unless --all-depths is
// given. Files are shared among THREADS workers (3 by default); the times
// are the sums of the single encodes, so they do not depend on THREADS.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/callbacks.h"
#include "libs/data/lodepng/lodepng.h"

namespace {

struct totals {
    uint64_t bytes = 0;
    double seconds = 0;
    unsigned failures = 0;
};

double now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

bool same_pixels(const std::vector<unsigned char>& a, const std::vector<unsigned char>& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); i += 4) {
        if (a[i + 3] == 0 ? b[i + 3] != 0 : std::memcmp(&a[i], &b[i], 4) != 0) return false;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    unsigned threads = 3;
    bool all_depths = false;
    std::string folder;
    std::vector<unsigned> strategies;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "-j" && i + 1 < argc) {
            threads = static_cast<unsigned>(std::max(1, std::atoi(argv[++i])));
        } else if (arg == "--all-depths") {
            all_depths = true;
        } else if (folder.empty()) {
            folder = arg;
        } else {
            strategies.push_back(static_cast<unsigned>(std::atoi(arg.c_str())));
        }
    }
    std::error_code ec;
    if (folder.empty() || !std::filesystem::is_directory(folder, ec)) {
        std::fprintf(stderr, "usage: %s [-j THREADS] [--all-depths] FOLDER [STRATEGY...]\n", argv[0]);
        return 2;
    }
    if (strategies.empty()) {
        for (unsigned s = 0; s <= 21; ++s) strategies.push_back(s);
    }
    if (std::find(strategies.begin(), strategies.end(), 8u) == strategies.end()) strategies.push_back(8);

    std::vector<std::string> files;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
        const std::string ext = entry.path().extension().string();
        if (entry.is_regular_file() && (ext == ".png" || ext == ".PNG"))
            files.push_back(entry.path().string());
    }
    std::sort(files.begin(), files.end());

    std::vector<totals> sums(strategies.size());
    std::mutex lock;
    std::atomic<size_t> next{0};
    std::atomic<unsigned> taken{0}, skipped{0};
    uint64_t input_bytes = 0;

    auto worker = [&] {
        std::vector<totals> mine(strategies.size());
        uint64_t my_input = 0;
        for (size_t f; (f = next++) < files.size();) {
            std::vector<unsigned char> png;
            if (lodepng::load_file(png, files[f]) != 0) continue;
            std::vector<unsigned char> rgba;
            unsigned w = 0, h = 0;
            lodepng::State input;
            if (lodepng::decode(rgba, w, h, input, png) != 0 ||
                (!all_depths && input.info_png.color.bitdepth > 8)) {
                ++skipped;
                continue;
            }
            ++taken;
            my_input += png.size();
            // Strategy 6 takes the input's own filter types.
            std::vector<unsigned char> own_filters;
            if (lodepng::getFilterTypes(own_filters, png, h) != 0) own_filters.assign(h, 0);
            for (size_t k = 0; k < strategies.size(); ++k) {
                lodepng::State state;
                install_callback(&state.encoder.zlibsettings, libdeflate_cb_9);
                state.encoder.filter_strategy = strategies[k];
                state.encoder.predefined_filters = own_filters.data();
                state.info_png.interlace_method = input.info_png.interlace_method;
                std::vector<unsigned char> out;
                const double start = now();
                const unsigned error = lodepng::encode(out, rgba, w, h, state, SortParams());
                mine[k].seconds += now() - start;
                std::vector<unsigned char> back;
                unsigned bw = 0, bh = 0;
                if (error || lodepng::decode(back, bw, bh, out) != 0 || bw != w || bh != h ||
                    !same_pixels(rgba, back)) {
                    ++mine[k].failures;
                    std::fprintf(stderr, "%s: strategy %u failed (error %u)\n", files[f].c_str(),
                                 strategies[k], error);
                    continue;
                }
                mine[k].bytes += out.size();
            }
        }
        std::lock_guard<std::mutex> guard(lock);
        input_bytes += my_input;
        for (size_t k = 0; k < strategies.size(); ++k) {
            sums[k].bytes += mine[k].bytes;
            sums[k].seconds += mine[k].seconds;
            sums[k].failures += mine[k].failures;
        }
    };
    std::vector<std::thread> pool;
    for (unsigned t = 0; t < threads; ++t) pool.emplace_back(worker);
    for (auto& t : pool) t.join();

    const size_t base = std::find(strategies.begin(), strategies.end(), 8u) - strategies.begin();
    std::printf("%u PNGs (%u skipped), %llu bytes in; level-table compressor at level 9\n", taken.load(),
                skipped.load(), static_cast<unsigned long long>(input_bytes));
    std::printf("| strategy | bytes | vs 8 | encode s | vs 8 | failures |\n");
    std::printf("|---:|---:|---:|---:|---:|---:|\n");
    for (size_t k = 0; k < strategies.size(); ++k) {
        std::printf("| %u | %llu | %.4f | %.2f | %.2f | %u |\n", strategies[k],
                    static_cast<unsigned long long>(sums[k].bytes),
                    static_cast<double>(sums[k].bytes) / static_cast<double>(sums[base].bytes),
                    sums[k].seconds, sums[k].seconds / sums[base].seconds, sums[k].failures);
    }
    return 0;
}
