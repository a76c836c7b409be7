// Every level of the table on every kind of data at many sizes: zlib's inflate
// must give back the input exactly, from the raw stream and from the zlib
// stream, with an output buffer of exactly the bound.

#include <gtest/gtest.h>

#include <iterator>
#include <map>
#include <tuple>
#include <utility>
#include <vector>

#include "deflate/levels/levels.h"
#include "test_data.h"
#include "tests/support/test_subset.h"
#include "tests/support/zlib_reference.h"

namespace levels_test {
namespace {

const data_kind kKinds[] = {data_kind::random, data_kind::text, data_kind::runs, data_kind::two_symbols,
                            data_kind::image};
const size_t kSizes[] = {0, 1, 15, 16, 17, 258, 4096, 65535, 65536, 300001};
// Longer inputs (several blocks, many window slides) for one level of each
// parser and the two levels the program uses most.
const int kLevelsLarge[] = {0, 5, 9, 12, 77};
const size_t kSizesLarge[] = {1048577};

const std::vector<uint8_t>& cached_data(data_kind kind, size_t size) {
    static std::map<std::pair<data_kind, size_t>, std::vector<uint8_t>> cache;
    auto it = cache.find({kind, size});
    if (it == cache.end())
        it = cache.emplace(std::make_pair(kind, size), make_data(kind, size)).first;
    return it->second;
}

class RoundTrip : public ::testing::TestWithParam<std::tuple<int, data_kind, size_t>> {};

TEST_P(RoundTrip, ZlibInflateRestoresTheInput) {
    const auto [level, kind, size] = GetParam();
    const std::vector<uint8_t>& in = cached_data(kind, size);
    const exact_buffer input(in);
    compressor_ptr c(levels::libdeflate_alloc_compressor(level));
    ASSERT_NE(c, nullptr);

    // Raw DEFLATE into a buffer of exactly the bound: it must always fit.
    const size_t bound = levels::libdeflate_deflate_compress_bound(c.get(), size);
    std::vector<uint8_t> out(bound);
    const size_t n = levels::libdeflate_deflate_compress(c.get(), input.data(), size, out.data(), bound);
    ASSERT_GT(n, 0u);
    ASSERT_LE(n, bound - 8);
    const test_support::inflated back =
        test_support::zlib_inflate(out.data(), n, test_support::stream_format::raw, size);
    ASSERT_TRUE(back.clean());
    ASSERT_EQ(back.data, in);

    // The zlib stream: zlib checks the header and the Adler-32.
    const size_t zbound = levels::libdeflate_zlib_compress_bound(c.get(), size);
    std::vector<uint8_t> zout(zbound);
    const size_t zn = levels::libdeflate_zlib_compress(c.get(), input.data(), size, zout.data(), zbound);
    ASSERT_EQ(zn, n + 6);
    ASSERT_TRUE(std::equal(out.begin(), out.begin() + n, zout.begin() + 2));
    const test_support::inflated zback =
        test_support::zlib_inflate(zout.data(), zn, test_support::stream_format::zlib, size);
    ASSERT_TRUE(zback.clean());
    ASSERT_EQ(zback.data, in);
}

std::string case_name(const ::testing::TestParamInfo<RoundTrip::ParamType>& info) {
    return "L" + std::to_string(std::get<0>(info.param)) + "_" + data_kind_name(std::get<1>(info.param)) + "_" +
           std::to_string(std::get<2>(info.param));
}

// Every level with every kind and size. The subset run (test_subset.h)
// keeps every input up to 65536 bytes (the sizes around the bounds of a
// block and of the window) and one diagonal in three of the longer ones.
template <size_t L, size_t S>
std::vector<RoundTrip::ParamType> cases(const int (&levels)[L], const size_t (&sizes)[S]) {
    std::vector<RoundTrip::ParamType> all;
    for (size_t l = 0; l < L; ++l) {
        for (size_t k = 0; k < std::size(kKinds); ++k) {
            for (size_t s = 0; s < S; ++s) {
                if (sizes[s] <= 65536 || test_support::runs_case(l + k + s, 3)) {
                    all.emplace_back(levels[l], kKinds[k], sizes[s]);
                }
            }
        }
    }
    return all;
}

INSTANTIATE_TEST_SUITE_P(Levels, RoundTrip, ::testing::ValuesIn(cases(kAllLevels, kSizes)), case_name);
INSTANTIATE_TEST_SUITE_P(LevelsLarge, RoundTrip, ::testing::ValuesIn(cases(kLevelsLarge, kSizesLarge)), case_name);

}  // namespace
}  // namespace levels_test
