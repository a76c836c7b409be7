#include "deflate/zopfli/options.h"

namespace zopfli {
namespace {

// The presets by level 2 to 9.
const uint32_t kLevelPresets[8][6] = {
    // iterations, tree_search, split_min_bytes, fixed_try_symbols, fixed_block_max, split_min_symbols
    {1, 0, 800, 0, 80, 100},       // level 2
    {1, 1, 2000, 0, 180, 512},     // level 3
    {2, 1, 2000, 0, 180, 512},     // level 4
    {8, 1, 1300, 800, 80, 200},    // level 5
    {8, 1, 1300, 800, 80, 200},    // level 6
    {13, 1, 1000, 1800, 80, 200},  // level 7
    {60, 1, 800, 2000, 80, 120},   // level 8
    {60, 2, 800, 3000, 80, 100},   // level 9
};

}  // namespace

void ZopfliInitOptions(Zopflioptions* opts, unsigned mode, unsigned threads, int png, unsigned iterations,
                       unsigned char flag) {
    const unsigned r = mode % 10000;
    opts->numpasses = (mode - r) / 10000;

    unsigned level = r;
    if (level < 2) level = 2;
    if (level > 9) level = 9;
    const uint32_t* row = kLevelPresets[level - 2];

    if (r > 9) {
        opts->numiterations = r;
    } else if (iterations == 0xFFFFFFFFu) {
        opts->numiterations = row[0];
    } else {
        opts->numiterations = iterations;
    }
    // The parse needs at least one run; a count of 0 would leave every block
    // without a parse.
    if (opts->numiterations == 0) opts->numiterations = 1;

    opts->tree_search = row[1];
    opts->split_min_bytes = row[2];
    opts->fixed_try_symbols = row[3];
    opts->fixed_block_max = row[4];
    opts->split_min_symbols = row[5];
    opts->numthreads = threads ? threads : 1;
    opts->png = png ? 1 : 0;
    opts->skip_initial_stats = flag;

    opts->split_probes = level > 5 ? 9 : 3;
    opts->writer_rounds = level == 2 ? 1 : 1001;
    opts->writer_thorough = level >= 5 ? 1 : 0;

    if (png && level <= 6) {
        opts->shared_stats = 0;
    } else {
        opts->shared_stats = threads <= 1 ? 1 : 0;
    }
    opts->greedy_lazy_limit = (png && level == 3) ? 50 : 258;
}

}  // namespace zopfli
