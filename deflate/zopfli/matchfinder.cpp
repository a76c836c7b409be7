#include "deflate/zopfli/matchfinder.h"

#include <cstdlib>
#include <cstring>

#include "deflate/zopfli/util.h"

namespace zopfli {

namespace {

constexpr size_t kHeads = ZOPFLI_WINDOW_SIZE;
constexpr size_t kBufferWords = kHeads + 2 * ZOPFLI_WINDOW_SIZE;  // 393,216 bytes

// The CRC-32 table of the reflected polynomial 0xEDB88320 spreads the middle
// byte over all 15 hash bits.
struct CrcTable {
    uint32_t t[256];
};
constexpr CrcTable MakeCrcTable() {
    CrcTable c{};
    for (uint32_t n = 0; n < 256; ++n) {
        uint32_t r = n;
        for (int k = 0; k < 8; ++k) r = (r & 1) ? 0xEDB88320u ^ (r >> 1) : r >> 1;
        c.t[n] = r;
    }
    return c;
}
constexpr CrcTable kCrc = MakeCrcTable();

inline uint32_t Hash3(const unsigned char* p) {
    return ((static_cast<uint32_t>(p[0]) * 256 + p[2]) ^ kCrc.t[p[1]]) & ZOPFLI_WINDOW_MASK;
}

inline void Advance(ZopfliMatchFinder* f) {
    f->cur++;
    f->pos++;
    f->ring = (f->ring + 1) & ZOPFLI_WINDOW_MASK;
}

// Extends a common length k of a and b up to max: two bytes singly (most
// candidates differ early), then eight at a time.
inline unsigned Extend(const unsigned char* a, const unsigned char* b, unsigned k, unsigned max) {
    for (int i = 0; i < 2 && k < max; ++i) {
        if (a[k] != b[k]) return k;
        ++k;
    }
    return static_cast<unsigned>(CommonLength(a, b, k, max));
}

// The walk shared by the full search, the skip and the search that stops at
// a known 258-byte match. Candidates come from the root of p's bucket down;
// each is linked to the smaller or greater side of p by the first byte that
// differs, and the walk goes on into its child on p's side. The common
// length already known on both sides lets the comparison start after it.
template <bool kReport, bool kUntil>
unsigned Walk(ZopfliMatchFinder* f, uint16_t* out, unsigned until) {
    const unsigned char* cur = f->cur;
    const size_t avail = static_cast<size_t>(f->end - cur);
    const unsigned max = avail < ZOPFLI_MAX_MATCH ? static_cast<unsigned>(avail) : ZOPFLI_MAX_MATCH;
    const uint32_t h = Hash3(cur);
    uint32_t cand = f->heads[h];
    f->heads[h] = f->pos;

    uint32_t* tree = f->tree;
    uint32_t* smaller = &tree[2 * f->ring];
    uint32_t* greater = &tree[2 * f->ring + 1];
    unsigned len_smaller = 0, len_greater = 0;
    unsigned best = 2;
    unsigned nout = 0;

    for (;;) {
        const uint32_t d = f->pos - cand;
        if (d > ZOPFLI_MAX_DISTANCE) {
            *smaller = 0;
            *greater = 0;
            break;
        }
        uint32_t* node = &tree[2 * (cand & ZOPFLI_WINDOW_MASK)];
        if (kUntil && d == until) {
            out[nout++] = ZOPFLI_MAX_MATCH;
            out[nout++] = static_cast<uint16_t>(d);
            *smaller = node[0];
            *greater = node[1];
            break;
        }
        const unsigned char* c = cur - d;
        const unsigned k = Extend(c, cur, len_smaller < len_greater ? len_smaller : len_greater, max);
        if (k > best) {
            if (kReport) {
                out[nout++] = static_cast<uint16_t>(k);
                out[nout++] = static_cast<uint16_t>(d);
            }
            best = k;
            if (k == max) {
                *smaller = node[0];
                *greater = node[1];
                break;
            }
        }
        if (c[k] < cur[k]) {
            *smaller = cand;
            smaller = &node[1];
            len_smaller = k;
            cand = node[1];
        } else {
            *greater = cand;
            greater = &node[0];
            len_greater = k;
            cand = node[0];
        }
    }
    Advance(f);
    return nout;
}

}  // namespace

void ZopfliInitMatchFinder(ZopfliMatchFinder* finder) {
    finder->heads = static_cast<uint32_t*>(ZopfliMalloc(kBufferWords * sizeof(uint32_t)));
    finder->tree = finder->heads + kHeads;
    std::memset(finder->heads, 0, kHeads * sizeof(uint32_t));
    finder->pos = ZOPFLI_WINDOW_SIZE;
    finder->ring = 0;
    finder->cur = nullptr;
    finder->end = nullptr;
}

void ZopfliCleanMatchFinder(ZopfliMatchFinder* finder) {
    std::free(finder->heads);
    finder->heads = nullptr;
    finder->tree = nullptr;
}

void ZopfliCopyMatchFinder(const ZopfliMatchFinder* source, ZopfliMatchFinder* dest) {
    dest->heads = static_cast<uint32_t*>(ZopfliMalloc(kBufferWords * sizeof(uint32_t)));
    dest->tree = dest->heads + kHeads;
    std::memcpy(dest->heads, source->heads, kBufferWords * sizeof(uint32_t));
    dest->cur = source->cur;
    dest->pos = source->pos;
    dest->ring = source->ring;
}

unsigned ZopfliFindMatches(ZopfliMatchFinder* finder, uint16_t* out) {
    if (finder->end - finder->cur < 3) return 0;
    return Walk<true, false>(finder, out, 0);
}

unsigned ZopfliFindMatchesUntil(ZopfliMatchFinder* finder, uint16_t* out, unsigned distance) {
    return Walk<true, true>(finder, out, distance);
}

void ZopfliSkipPositions(ZopfliMatchFinder* finder, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        // A position with fewer than three bytes left has no hash; it can
        // start no match, so it is only stepped over.
        if (finder->end - finder->cur < 3) {
            Advance(finder);
            continue;
        }
        Walk<false, false>(finder, nullptr, 0);
    }
}

void ZopfliSkipRun(ZopfliMatchFinder* finder, size_t n) {
    if (n == 0) return;
    const uint32_t h = Hash3(finder->cur);
    uint32_t* tree = finder->tree;
    for (size_t i = 0; i < n; ++i) {
        const uint32_t prev = (finder->ring - 1) & ZOPFLI_WINDOW_MASK;
        finder->heads[h] = finder->pos;
        tree[2 * finder->ring] = tree[2 * prev];
        tree[2 * finder->ring + 1] = tree[2 * prev + 1];
        Advance(finder);
    }
}

// Inside a run of one byte value x the previous position p-1 is the bucket's
// root and the match at distance 1 has length L1. A candidate c whose own
// common length k with p is below L1 differs from p inside p's run; if the
// bytes before c are x too, each older position c-j (for j up to L1 - k - 1)
// has common length k + j < L1 and lies on the same side of p as c. Such
// candidates are linked without comparing: they cannot give a match longer
// than L1, so the match list is unchanged, and the side is the one a full
// comparison would choose, so the tree is unchanged too.
unsigned ZopfliFindMatchesRun(ZopfliMatchFinder* f, uint16_t* out) {
    const unsigned char* cur = f->cur;
    const uint32_t h = Hash3(cur);
    f->heads[h] = f->pos;

    uint32_t* tree = f->tree;
    uint32_t* mynode = &tree[2 * f->ring];
    const uint32_t prev_pos = f->pos - 1;
    uint32_t* prevnode = &tree[2 * (prev_pos & ZOPFLI_WINDOW_MASK)];

    const unsigned l1 = Extend(cur - 1, cur, 0, ZOPFLI_MAX_MATCH);
    out[0] = static_cast<uint16_t>(l1);
    out[1] = 1;
    unsigned nout = 2;
    if (l1 == ZOPFLI_MAX_MATCH) {
        mynode[0] = prevnode[0];
        mynode[1] = prevnode[1];
        Advance(f);
        return nout;
    }

    unsigned best = l1;
    uint32_t* smaller = &mynode[0];
    uint32_t* greater = &mynode[1];
    unsigned len_smaller = 0, len_greater = 0;
    uint32_t cand;
    if (cur[l1 - 1] < cur[l1]) {
        *smaller = prev_pos;
        smaller = &prevnode[1];
        len_smaller = l1;
        cand = prevnode[1];
    } else {
        *greater = prev_pos;
        greater = &prevnode[0];
        len_greater = l1;
        cand = prevnode[0];
    }

    uint64_t pattern;
    {
        uint32_t four;
        std::memcpy(&four, cur - 1, 4);
        pattern = (static_cast<uint64_t>(four) << 32) | four;
    }
    const uint32_t window_start =
        f->pos - ZOPFLI_MAX_DISTANCE > ZOPFLI_WINDOW_SIZE ? f->pos - ZOPFLI_MAX_DISTANCE : ZOPFLI_WINDOW_SIZE;
    auto at = [cur, f](uint32_t q) { return cur - (f->pos - q); };

    for (;;) {
        const uint32_t d = f->pos - cand;
        if (d > ZOPFLI_MAX_DISTANCE) {
            *smaller = 0;
            *greater = 0;
            break;
        }
        uint32_t* node = &tree[2 * (cand & ZOPFLI_WINDOW_MASK)];
        const unsigned char* c = cur - d;
        const unsigned k = Extend(c, cur, len_smaller < len_greater ? len_smaller : len_greater, ZOPFLI_MAX_MATCH);
        if (k > best) {
            out[nout++] = static_cast<uint16_t>(k);
            out[nout++] = static_cast<uint16_t>(d);
            best = k;
            if (k == ZOPFLI_MAX_MATCH) {
                *smaller = node[0];
                *greater = node[1];
                break;
            }
        }
        const bool is_smaller = c[k] < cur[k];
        const uint32_t cpos = cand;
        if (is_smaller) {
            *smaller = cand;
            smaller = &node[1];
            len_smaller = k;
            cand = node[1];
        } else {
            *greater = cand;
            greater = &node[0];
            len_greater = k;
            cand = node[0];
        }

        if (k >= l1) continue;
        // Step back over the run of x before c, eight bytes at a time.
        const int64_t lower = static_cast<int64_t>(cpos) - static_cast<int64_t>(l1 - k);
        uint32_t point = cpos;
        while (static_cast<int64_t>(point) > lower && point > window_start + 8) {
            uint64_t before;
            std::memcpy(&before, at(point) - 8, 8);
            if (before != pattern) break;
            point -= 8;
        }
        uint32_t s = cpos - point;
        if (s == 0) continue;
        if (k + s > l1 - 1) s = l1 - k - 1;
        while (cand >= cpos - s && cand < cpos) {
            uint32_t* next = &tree[2 * (cand & ZOPFLI_WINDOW_MASK)];
            if (is_smaller) {
                *smaller = cand;
                smaller = &next[1];
                len_smaller++;
                cand = next[1];
            } else {
                *greater = cand;
                greater = &next[0];
                len_greater++;
                cand = next[0];
            }
        }
    }
    Advance(f);
    return nout;
}

}  // namespace zopfli
