// Settings of one call of the Zopfli-style engine. A caller fills the record
// with ZopfliInitOptions from five numbers (mode, threads, PNG flag,
// iterations, flag byte); the engine only reads it, and all threads of one
// call share it.
#pragma once

#include <cstdint>

namespace zopfli {

struct Zopflioptions {
    // Optimal-parse runs per block. 1 selects the single-run parse (and, for
    // non-PNG data, smaller chunks); 51 or more lets the block splitter scan
    // short ranges position by position.
    uint32_t numiterations;
    // Blocks of at most this many bytes are parsed only against the fixed code.
    uint32_t fixed_block_max;
    // Optimally parsed blocks with fewer LZ77 symbols than this are also tried
    // against the fixed code; the cheaper parse is kept.
    uint32_t fixed_try_symbols;
    // Ranges shorter than this are not split; the threaded driver also needs
    // an input at least this long.
    uint32_t split_min_bytes;
    // Ranges of fewer LZ77 symbols than this are not split further.
    uint32_t split_min_symbols;
    // Probe positions per round of the split-point search.
    uint32_t split_probes;
    // Tree-header encodings tried: 0 one, 1 nine, 2 twenty.
    uint32_t tree_search;
    // 1: the thread's statistics model starts and carries between blocks.
    uint32_t shared_stats;
    // Worker threads of the block driver; more than 1 selects the threaded path.
    uint32_t numthreads;
    // 1: the input is filtered PNG image data.
    uint32_t png;
    // Rounds of the block writer's short-match refinement (0: none, and the
    // caller keeps ownership of a block's parse).
    uint32_t writer_rounds;
    // Extra passes that split and parse the input again from the previous parse.
    uint32_t numpasses;
    // The greedy parse emits a match at least this long at once.
    uint32_t greedy_lazy_limit;
    // 1: the block writer also tries smoothed counts and lower length limits.
    uint32_t writer_thorough;
    // 1: the multi-run parse starts without loading the block's statistics.
    unsigned char skip_initial_stats;
};

// mode = level + 10000 x extra passes; a level part above 9 is an iteration
// count on the level-9 row. iterations 0xFFFFFFFF takes the preset's count.
void ZopfliInitOptions(Zopflioptions* opts, unsigned mode, unsigned threads, int png, unsigned iterations,
                       unsigned char flag);

}  // namespace zopfli
