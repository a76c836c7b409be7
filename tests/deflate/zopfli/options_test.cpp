#include <gtest/gtest.h>

#include "deflate/zopfli/options.h"

using zopfli::Zopflioptions;
using zopfli::ZopfliInitOptions;

namespace {

struct OptionsCase {
    unsigned mode, threads;
    int png;
    unsigned iterations;
    // expected
    unsigned numiterations, numpasses, tree_search, split_probes, writer_rounds, writer_thorough,
        greedy_lazy_limit, shared_stats, split_min_bytes, fixed_try_symbols;
};

class OptionsTable : public ::testing::TestWithParam<OptionsCase> {};

TEST_P(OptionsTable, Fields) {
    const OptionsCase& c = GetParam();
    Zopflioptions o;
    ZopfliInitOptions(&o, c.mode, c.threads, c.png, c.iterations, 0);
    EXPECT_EQ(o.numiterations, c.numiterations);
    EXPECT_EQ(o.numpasses, c.numpasses);
    EXPECT_EQ(o.tree_search, c.tree_search);
    EXPECT_EQ(o.split_probes, c.split_probes);
    EXPECT_EQ(o.writer_rounds, c.writer_rounds);
    EXPECT_EQ(o.writer_thorough, c.writer_thorough);
    EXPECT_EQ(o.greedy_lazy_limit, c.greedy_lazy_limit);
    EXPECT_EQ(o.shared_stats, c.shared_stats);
    EXPECT_EQ(o.split_min_bytes, c.split_min_bytes);
    EXPECT_EQ(o.fixed_try_symbols, c.fixed_try_symbols);
    EXPECT_EQ(o.use_match_cache, 1u);
}

constexpr unsigned kPreset = 0xFFFFFFFFu;

INSTANTIATE_TEST_SUITE_P(
    Modes, OptionsTable,
    ::testing::Values(
        // mode threads png iterations | iters passes tree probes rounds thorough lazy shared minbytes fixedtry
        OptionsCase{6, 8, 1, 8, 8, 0, 1, 9, 1001, 1, 258, 0, 1300, 800},
        OptionsCase{6, 1, 1, 8, 8, 0, 1, 9, 1001, 1, 258, 0, 1300, 800},
        OptionsCase{7, 1, 1, kPreset, 13, 0, 1, 9, 1001, 1, 258, 1, 1000, 1800},
        OptionsCase{7, 2, 1, 13, 13, 0, 1, 9, 1001, 1, 258, 0, 1000, 1800},
        OptionsCase{8, 1, 1, kPreset, 60, 0, 1, 9, 1001, 1, 258, 1, 800, 2000},
        OptionsCase{9, 1, 1, kPreset, 60, 0, 2, 9, 1001, 1, 258, 1, 800, 3000},
        OptionsCase{7, 1, 0, 1, 1, 0, 1, 9, 1001, 1, 258, 1, 1000, 1800},      // the SVGZ writer
        OptionsCase{10006, 1, 1, 8, 8, 1, 1, 9, 1001, 1, 258, 0, 1300, 800},   // one extra pass
        OptionsCase{20009, 4, 1, 5, 5, 2, 2, 9, 1001, 1, 258, 0, 800, 3000},   // two extra passes
        OptionsCase{25, 1, 1, 3, 25, 0, 2, 9, 1001, 1, 258, 1, 800, 3000},     // level part is an iteration count
        OptionsCase{0, 1, 1, kPreset, 1, 0, 0, 3, 1, 0, 258, 0, 800, 0},       // modes 0 and 1 act as level 2
        OptionsCase{1, 1, 0, kPreset, 1, 0, 0, 3, 1, 0, 258, 1, 800, 0},
        OptionsCase{2, 1, 1, kPreset, 1, 0, 0, 3, 1, 0, 258, 0, 800, 0},
        OptionsCase{3, 1, 1, kPreset, 1, 0, 1, 3, 1001, 0, 50, 0, 2000, 0},    // PNG at level 3: lazy limit 50
        OptionsCase{3, 1, 0, kPreset, 1, 0, 1, 3, 1001, 0, 258, 1, 2000, 0},
        OptionsCase{4, 2, 1, kPreset, 2, 0, 1, 3, 1001, 0, 258, 0, 2000, 0},
        OptionsCase{5, 1, 1, kPreset, 8, 0, 1, 3, 1001, 1, 258, 0, 1300, 800},
        OptionsCase{6, 1, 1, 0, 1, 0, 1, 9, 1001, 1, 258, 0, 1300, 800}));     // iteration count 0 runs once

TEST(Options, PresetColumnsAndFlags) {
    Zopflioptions o;
    ZopfliInitOptions(&o, 8, 3, 1, 70, 1);
    EXPECT_EQ(o.fixed_block_max, 80u);
    EXPECT_EQ(o.split_min_symbols, 120u);
    EXPECT_EQ(o.numthreads, 3u);
    EXPECT_EQ(o.png, 1u);
    EXPECT_EQ(o.skip_initial_stats, 1);
    ZopfliInitOptions(&o, 3, 1, 0, 1, 0);
    EXPECT_EQ(o.fixed_block_max, 180u);
    EXPECT_EQ(o.split_min_symbols, 512u);
}

}  // namespace
