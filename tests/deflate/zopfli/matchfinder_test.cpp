/*
 * Checks the match finder against a brute-force scan of every distance. Each test points cur and
 * end at a buffer and calls ZopfliFindMatches or its run and until variants once per position;
 * each call moves cur forward by one. The list of length and distance words is paired up and
 * compared with Reference. The finder leaves the last two positions alone, so the tests step cur,
 * pos and ring there by hand. Further tests cover the window limit, run skipping, a single-byte
 * run, and continuing from a copy.
 */
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "deflate/zopfli/matchfinder.h"
#include "tests/deflate/zopfli/zopfli_test_util.h"

using namespace zopfli;
using zopfli_test::Bytes;

namespace {

using Pairs = std::vector<std::pair<unsigned, unsigned>>;

// Brute force: every candidate from the nearest back to 32,767 bytes (or the
// start); a candidate is reported when it beats every nearer one.
Pairs Reference(const Bytes& in, size_t p, size_t end) {
    Pairs pairs;
    // Lengths are capped at 258 or at the bytes remaining.
    const size_t max = std::min<size_t>(end - p, 258);
    // Fewer than 3 bytes left can hold no match of the minimum length 3.
    if (end - p < 3) return pairs;
    unsigned best = 2;
    // Distances go nearest first and a candidate is kept only when strictly longer, so lengths and
    // distances both rise along the list. In "abcabcab" at p = 3, distances 1 and 2 give 0 and
    // distance 3 gives 5, so the result is {(5, 3)}.
    for (size_t d = 1; d <= p && d <= 32767; ++d) {
        unsigned l = 0;
        while (l < max && in[p - d + l] == in[p + l]) ++l;
        if (l > best) {
            pairs.push_back({l, unsigned(d)});
            best = l;
        }
    }
    return pairs;
}

Pairs ToPairs(const uint16_t* words, unsigned n) {
    Pairs pairs;
    // Words alternate length then distance, and n counts words, so n / 2 pairs result.
    for (unsigned i = 0; i + 1 < n; i += 2) pairs.push_back({words[i], words[i + 1]});
    return pairs;
}

// Runs, periodic stretches and noise from a small alphabet.
Bytes RunsAndPatterns(size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    Bytes b;
    while (b.size() < n) {
        switch (rng() % 4) {
            case 0:
                // A run of 1 to 700 equal bytes, long enough for a full 258-byte match at distance
                // 1.
                b.insert(b.end(), 1 + rng() % 700, static_cast<unsigned char>(rng() % 3));
                break;
            case 1: {
                const unsigned period = 2 + rng() % 5;
                const size_t len = 200 + rng() % 600;
                const size_t base = b.size();
                // After period random bytes, each byte copies the one period back, giving 200 to
                // 799 periodic bytes.
                for (size_t i = 0; i < len; ++i) b.push_back(i < period ? static_cast<unsigned char>(rng() % 3) : b[base + i - period]);
                break;
            }
            default:
                for (unsigned i = rng() % 40; i > 0; --i) b.push_back(static_cast<unsigned char>(rng() % 3));
        }
    }
    // The last piece can overshoot, so the buffer is trimmed to exactly n.
    b.resize(n);
    return b;
}

class FullSearch : public ::testing::TestWithParam<int> {};

TEST_P(FullSearch, MatchesBruteForce) {
    const int which = GetParam();
    Bytes in;
    switch (which) {
        case 0: in = zopfli_test::RandomBytes(3000, 1, 2); break;
        case 1: in = zopfli_test::RandomBytes(3000, 2, 4); break;
        case 2: in = RunsAndPatterns(4000, 3); break;
        case 3: in = zopfli_test::RepetitiveBytes(3000, 4); break;
        case 4: in = Bytes(700, 0); break;
        case 5: in = zopfli_test::SyntheticFilteredImage(40, 30, 5); break;
    }
    ZopfliMatchFinder f;
    ZopfliInitMatchFinder(&f);
    f.cur = in.data();
    f.end = in.data() + in.size();
    uint16_t out[ZOPFLI_MATCH_LIST_WORDS];
    for (size_t p = 0; p < in.size(); ++p) {
        // Each call advances cur by one, so cur must track p.
        ASSERT_EQ(f.cur, in.data() + p);
        const unsigned n = ZopfliFindMatches(&f, out);
        ASSERT_EQ(ToPairs(out, n), Reference(in, p, in.size())) << "input " << which << " position " << p;
        if (in.size() - p < 3) {
            EXPECT_EQ(f.cur, in.data() + p);  // the last two positions are not inserted
            ++f.cur;
            ++f.pos;
            // ring wraps at 32,768 through the mask.
            f.ring = (f.ring + 1) & 32767;
        }
    }
    ZopfliCleanMatchFinder(&f);
}

INSTANTIATE_TEST_SUITE_P(Inputs, FullSearch, ::testing::Range(0, 6));

TEST(MatchFinder, WindowOfLargeInput) {
    // Beyond 32,767 bytes back nothing is reported: sampled positions of an
    // input larger than the window.
    Bytes in = RunsAndPatterns(45000, 9);
    ZopfliMatchFinder f;
    ZopfliInitMatchFinder(&f);
    f.cur = in.data();
    f.end = in.data() + in.size();
    uint16_t out[ZOPFLI_MATCH_LIST_WORDS];
    // Every position is queried so the finder state keeps advancing, but only samples around the
    // 32,767 window edge are compared.
    for (size_t p = 0; p + 3 <= in.size(); ++p) {
        const unsigned n = ZopfliFindMatches(&f, out);
        if (p % 997 == 0 || p == 32767 || p == 32768 || p == 40000) {
            ASSERT_EQ(ToPairs(out, n), Reference(in, p, in.size())) << p;
        }
    }
    ZopfliCleanMatchFinder(&f);
}

// Walks an input the way the shortest-path search does, using the run and
// until variants and the run skip wherever their conditions hold, and checks
// every reported list against the brute force.
TEST(MatchFinder, FastVariantsAgreeWithBruteForce) {
    for (unsigned seed = 20; seed < 26; ++seed) {
        const Bytes in = RunsAndPatterns(6000, seed);
        const size_t end = in.size();
        ZopfliMatchFinder f;
        ZopfliInitMatchFinder(&f);
        f.cur = in.data();
        f.end = in.data() + end;
        uint16_t out[ZOPFLI_MATCH_LIST_WORDS];
        // state picks the next call: 1 uses the run variant after a distance-1 match of at least 4
        // bytes, 2 uses the until variant with remembered, and 3 follows a full 258-byte match at
        // distance 1.
        int state = 0;
        unsigned remembered = 0;
        size_t used_run = 0, used_until = 0, used_skip = 0;
        for (size_t p = 0; p < end; ++p) {
            bool skipped = false;
            if (state == 3) {
                size_t r = 0;
                while (p + r < end && in[p + r] == in[p + r - 1]) ++r;
                // r counts bytes equal to their predecessor from p. Skipping r - 257 positions
                // leaves 257 run bytes ahead; for example, r = 300 skips 43.
                if (r >= 258) {
                    const size_t m = r - 257;
                    ZopfliSkipRun(&f, m);
                    p += m;
                    skipped = true;
                    ++used_skip;
                }
            }
            ASSERT_EQ(f.cur, in.data() + p);
            unsigned n;
            // The run variant after a skip is used only when more than 258 bytes remain; otherwise
            // a later branch handles the position.
            if ((skipped || state == 3) && p + 258 < end) {
                n = ZopfliFindMatchesRun(&f, out);
                ++used_run;
            } else if (state == 1) {
                n = ZopfliFindMatchesRun(&f, out);
                ++used_run;
            } else if (state == 2) {
                n = ZopfliFindMatchesUntil(&f, out, remembered);
                ++used_until;
            } else {
                n = ZopfliFindMatches(&f, out);
            }
            const Pairs got = ToPairs(out, n);
            ASSERT_EQ(got, Reference(in, p, end)) << "seed " << seed << " position " << p << " state " << state;
            if (end - p < 3) {
                ++f.cur;
                ++f.pos;
                f.ring = (f.ring + 1) & 32767;
            }
            state = 0;
            if (!got.empty()) {
                const auto& last = got.back();
                // got[0] is the nearest match. If it is already 258 bytes, either it is a run at
                // distance 1 or the until variant is armed when the match continues past 258.
                if (got[0].first == 258) {
                    const unsigned d = got[0].second;
                    if (d == 1) {
                        state = 3;
                    } else if (p + 258 < end && in[p + 258] == in[p + 258 - d]) {
                        state = 2;
                        remembered = d;
                    }
                } else if (last.first == 258 && p + 258 < end && in[p + 258] == in[p + 258 - last.second]) {
                    state = 2;
                    remembered = last.second;
                } else if (got[0].second == 1 && got[0].first >= 4 && p + 258 < end) {
                    state = 1;
                }
            }
        }
        // Each seed must reach every fast path at least once.
        EXPECT_GT(used_run, 0u);
        EXPECT_GT(used_until, 0u);
        EXPECT_GT(used_skip, 0u);
        ZopfliCleanMatchFinder(&f);
    }
}

TEST(MatchFinder, RunOfOneByteReportsOnlyFullMatch) {
    const Bytes in(1000, 42);
    ZopfliMatchFinder f;
    ZopfliInitMatchFinder(&f);
    f.cur = in.data();
    f.end = in.data() + in.size();
    uint16_t out[ZOPFLI_MATCH_LIST_WORDS];
    EXPECT_EQ(ZopfliFindMatches(&f, out), 0u);  // position 0: heads of 0 are no candidates
    // At position 1 every distance gives a length of 258, so only the nearest, distance 1, is
    // reported.
    EXPECT_EQ(ZopfliFindMatches(&f, out), 2u);
    EXPECT_EQ(ToPairs(out, 2), (Pairs{{258, 1}}));
    EXPECT_EQ(ZopfliFindMatchesRun(&f, out), 2u);
    EXPECT_EQ(ToPairs(out, 2), (Pairs{{258, 1}}));
    ZopfliCleanMatchFinder(&f);
}

TEST(MatchFinder, CopyContinuesIdentically) {
    const Bytes in = RunsAndPatterns(3000, 31);
    ZopfliMatchFinder a, b;
    ZopfliInitMatchFinder(&a);
    a.cur = in.data();
    a.end = in.data() + in.size();
    // a is advanced 1,500 positions before the copy, so b must continue from the same hashed
    // history.
    ZopfliSkipPositions(&a, 1500);
    ZopfliCopyMatchFinder(&a, &b);
    b.end = a.end;
    uint16_t oa[ZOPFLI_MATCH_LIST_WORDS], ob[ZOPFLI_MATCH_LIST_WORDS];
    // The loop stops before the last two positions, so no manual stepping is needed.
    for (size_t p = 1500; p + 3 <= in.size(); ++p) {
        const unsigned na = ZopfliFindMatches(&a, oa);
        const unsigned nb = ZopfliFindMatches(&b, ob);
        ASSERT_EQ(ToPairs(oa, na), ToPairs(ob, nb));
        ASSERT_EQ(ToPairs(oa, na), Reference(in, p, in.size()));
    }
    ZopfliCleanMatchFinder(&a);
    ZopfliCleanMatchFinder(&b);
}

}  // namespace
