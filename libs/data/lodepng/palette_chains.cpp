// Palette ordering by co-occurrence chains (methods 10 to 35).
//
// Colours that often touch in the image should get nearby indices: the
// filtered index bytes then stay small and repeat, which DEFLATE rewards.
// The routine counts, by one of 13 counting kinds, how often a pixel and
// its left or upper neighbour hold given pairs of colours (matrix M), then
// grows an order from the strongest colour and its strongest partner, one
// colour at a time: methods 10 to 22 put each colour at the end of the
// chain it pulls towards, methods 23 to 35 insert it where the linear
// arrangement cost grows least. With weight_a 24 the finished order is
// improved by neighbour swaps in windows of 5 and 9.
//
// Everything works on positions in the base order (the nearest-colour chain
// of method 2), so two palettes with the same colours in another order give
// the same result. The cost sums are 32-bit two's complement sums that may
// wrap on very large images; they are formed in unsigned arithmetic (which
// wraps by definition) and compared as signed values, so the choices follow
// the wrapped values the same way on every machine.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "libs/data/lodepng/palette_orders.h"

namespace {

inline uint32_t rgba_value(const unsigned char* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

struct lookup_entry {
    uint32_t value;
    unsigned char position;
};

// Position of colour `value` in the base order by binary search; -1 when
// the palette does not hold it.
int find_position(const lookup_entry* table, unsigned n, uint32_t value) {
    unsigned lo = 0, hi = n;
    while (lo < hi) {
        const unsigned mid = lo + (hi - lo) / 2;
        if (table[mid].value < value) {
            lo = mid + 1;
        } else {
            hi = mid;
        }
    }
    if (lo < n && table[lo].value == value) return table[lo].position;
    return -1;
}

// Adds one pixel's neighbour pairs to M by the counting kind. p is the
// pixel's position, L and U those of its left and upper neighbours, valid
// when the neighbour exists and holds another colour.
inline void count_pixel(uint32_t* M, unsigned n, unsigned kind, unsigned p, unsigned L, bool left, unsigned U,
                        bool up) {
    auto at = [&](unsigned a, unsigned b) -> uint32_t& { return M[static_cast<size_t>(a) * n + b]; };
    // A pair counted in both directions.
    auto both = [&](unsigned a, unsigned b) {
        at(a, b) += 1;
        at(b, a) += 1;
    };
    switch (kind) {
        case 0:
            if (left) {
                at(p, L) += 1;
                at(L, p) += 2;
            }
            if (up) {
                at(p, U) += 1;
                at(U, p) += 2;
            }
            if (left && up) {
                at(L, p) += 1;
                at(U, p) += 1;
            }
            break;
        case 1:
            if (up) both(p, U);
            break;
        case 2:
            if (left) both(p, L);
            break;
        case 3:
        case 5:
        case 6:
            if (up) {
                both(p, U);
                if (left) both(p, L);
            }
            break;
        case 4:
        case 7:
        case 8:
            if (left) {
                both(p, L);
                if (up) both(p, U);
            }
            break;
        case 9:
            if (up) {
                at(U, p) += 1;
                if (left) at(L, p) += 1;
            }
            break;
        case 10:
            if (left) {
                at(L, p) += 1;
                if (up) at(U, p) += 1;
            }
            break;
        case 11:
            if (up) {
                at(p, U) += 1;
                if (left) at(L, p) += 1;
            }
            break;
        default:  // 12
            if (left) {
                at(p, L) += 1;
                if (up) at(p, U) += 1;
            }
            break;
    }
}

// Fills M (n x n, zeroed) from the image. False when a pixel's colour is not
// in the palette or memory is short.
bool count_pairs(uint32_t* M, unsigned n, unsigned kind, const unsigned char* base_colors,
                 const unsigned char* image, unsigned w, unsigned h) {
    lookup_entry table[256];
    for (unsigned i = 0; i < n; ++i) table[i] = {rgba_value(base_colors + 4 * i), static_cast<unsigned char>(i)};
    std::sort(table, table + n, [](const lookup_entry& a, const lookup_entry& b) { return a.value < b.value; });

    unsigned char* rows = static_cast<unsigned char*>(malloc(2 * static_cast<size_t>(w) + 1));
    if (!rows) return false;
    unsigned char* above = rows;
    unsigned char* current = rows + w;
    bool ok = true;
    uint32_t previous_value = 0;
    int position = -1;
    for (unsigned y = 0; y < h && ok; ++y) {
        const unsigned char* line = image + static_cast<size_t>(y) * w * 4;
        for (unsigned x = 0; x < w; ++x) {
            const uint32_t v = rgba_value(line + 4 * static_cast<size_t>(x));
            // The search runs only where the colour changes in raster order.
            if (position < 0 || v != previous_value) {
                previous_value = v;
                position = find_position(table, n, v);
                if (position < 0) {
                    ok = false;
                    break;
                }
            }
            const auto p = static_cast<unsigned>(position);
            current[x] = static_cast<unsigned char>(p);
            const bool left = x > 0 && current[x - 1] != p;
            const bool up = y > 0 && above[x] != p;
            if (left || up) count_pixel(M, n, kind, p, x > 0 ? current[x - 1] : 0, left, y > 0 ? above[x] : 0, up);
        }
        std::swap(above, current);
    }
    free(rows);
    return ok;
}

struct candidate {
    unsigned char position;
    uint32_t score;
};

// Index in the list of the first candidate with the largest score.
unsigned strongest(const candidate* list, unsigned count) {
    unsigned best = 0;
    for (unsigned i = 1; i < count; ++i) {
        if (list[i].score > list[best].score) best = i;
    }
    return best;
}

}  // namespace

void palette_sort_chain(unsigned char* palette, unsigned n, const unsigned char* image, unsigned w,
                        unsigned h, unsigned method, float weight_a) {
    if (n < 2 || n > 256 || method < 10 || method > 35) return;
    const unsigned kind = (method - 10) % 13;
    const bool both_ends = method <= 22;

    // Base order and its colours.
    unsigned char base[256];
    palette_nearest_chain_order(palette, n, base);
    unsigned char base_colors[256 * 4];
    for (unsigned i = 0; i < n; ++i) memcpy(base_colors + 4 * i, palette + 4 * base[i], 4);

    uint32_t* M = static_cast<uint32_t*>(calloc(static_cast<size_t>(n) * n, sizeof(uint32_t)));
    if (!M) return;
    if (!count_pairs(M, n, kind, base_colors, image, w, h)) {
        free(M);
        return;
    }
    auto at = [&](unsigned a, unsigned b) { return M[static_cast<size_t>(a) * n + b]; };

    // Start pair: the position with the largest row sum (only a sum above 0
    // counts, the lowest of equal ones), then its strongest partner. An
    // image without any counted pair starts with positions 0 and 1.
    unsigned i0 = 0;
    uint32_t best_sum = 0;
    for (unsigned i = 0; i < n; ++i) {
        uint32_t sum = 0;
        for (unsigned j = 0; j < n; ++j) sum += at(i, j);
        if (sum > best_sum) {
            best_sum = sum;
            i0 = i;
        }
    }
    unsigned j0 = i0 == 0 ? 1 : 0;
    uint32_t best_pair = 0;
    for (unsigned j = 0; j < n; ++j) {
        if (at(i0, j) > best_pair) {
            best_pair = at(i0, j);
            j0 = j;
        }
    }

    candidate list[256];
    unsigned count = 0;
    for (unsigned a = 0; a < n; ++a) {
        if (a == i0 || a == j0) continue;
        list[count++] = {static_cast<unsigned char>(a), at(a, i0) + at(a, j0)};
    }

    // The order: a ring of n slots (methods 10..22) or a plain sequence.
    unsigned char order[256];
    unsigned len = 2;
    unsigned first = 0, last = 1;
    order[0] = static_cast<unsigned char>(i0);
    order[1] = static_cast<unsigned char>(j0);
    while (len < n) {
        const unsigned current = strongest(list, count);
        const unsigned a = list[current].position;
        if (both_ends) {
            // Front when the colour pulls towards the first half of the
            // chain: S = sum over r of (len - 1 - 2r) M[a][s_r].
            uint32_t S = 0;
            for (unsigned r = 0; r < len; ++r) {
                S += (len - 1 - 2 * r) * at(a, order[(first + r) % n]);
            }
            if (static_cast<int32_t>(S) > 0) {
                first = (first + n - 1) % n;
                order[first] = static_cast<unsigned char>(a);
            } else {
                last = (last + 1) % n;
                order[last] = static_cast<unsigned char>(a);
            }
        } else {
            const unsigned q = best_insertion<uint32_t>(M, n, order, len, a);
            memmove(order + q + 1, order + q, len - q);
            order[q] = static_cast<unsigned char>(a);
        }
        ++len;
        list[current] = list[count - 1];
        --count;
        for (unsigned c = 0; c < count; ++c) list[c].score += at(a, list[c].position);
    }

    unsigned char s[256];
    for (unsigned r = 0; r < n; ++r) s[r] = order[both_ends ? (first + r) % n : r];

    // weight_a with integer part 24 asks for the swap refinement: passes
    // with window 5, then with window 9, each repeated while the last pass
    // swapped anything, at most n passes.
    if (weight_a >= 24.0f && weight_a < 25.0f) {
        swap_matrix<uint32_t> q;
        if (!q.init(M, n, s)) {
            free(M);
            return;
        }
        for (unsigned window : {5u, 9u}) {
            for (unsigned pass = 0; pass < n && q.pass(s, window) != 0; ++pass) {
            }
        }
    }
    free(M);

    for (unsigned c = 0; c < n; ++c) memcpy(palette + 4 * c, base_colors + 4 * s[c], 4);
}
