/*
 * Implements the two palette orderings declared in palette_orderings.h. The greedy ordering is a
 * selection walk over the colour array: it swaps the nearest remaining colour into each position
 * in turn. The co-occurrence ordering runs three helpers in a fixed order. count_pairs fills an n
 * x n table of neighbour counts, finding each pixel's index by binary search in the ascending
 * list. place_colours grows a permutation of list indices from that table, and refine improves it
 * by adjacent swaps. The permutation is mapped back to colours only when all three steps succeed;
 * otherwise the output keeps the ascending copy made first.
 */
#include "writers/webp/palette_orderings.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

// Channels as signed ints, so that the differences in greedy_distance can go negative before they
// are squared.
struct argb_channels {
    int a, r, g, b;
};

argb_channels split(uint32_t c) {
    return {static_cast<int>(c >> 24), static_cast<int>((c >> 16) & 0xff), static_cast<int>((c >> 8) & 0xff),
            static_cast<int>(c & 0xff)};
}

// The caller passes only orderings 1 to 5, so the default branch serves 5 alone. Every term is
// non-negative, so the caller's cast to an unsigned integer never sees a negative value. Example
// for ordering 2, from the opening white to opaque black 0xff000000: dA is 0 and each colour
// difference is -255, so the distance is 3 x 65025 = 195075.
double greedy_distance(const argb_channels& p, const argb_channels& c, int ordering) {
    const double da = c.a - p.a;
    const double dr = c.r - p.r;
    const double dg = c.g - p.g;
    const double db = c.b - p.b;
    switch (ordering) {
        case 1:
            return 0.299 * c.r + 0.587 * c.g + 0.114 * c.b + 12 * da * da;
        case 2:
            return dr * dr + dg * dg + db * db + 12 * da * da;
        case 3:
            return 0.299 * p.r + 0.587 * p.g + 0.114 * p.b + 12 * da * da;
        case 4:
            return 0.299 * c.r + 0.587 * c.g + 0.114 * c.b + da * da;
        default:  // 5
            return 0.299 * dr * dr + 0.587 * dg * dg + 0.114 * db * db + 12 * da * da;
    }
}

// Index of `colour` in the ascending list, or -1.
int find_sorted(const uint32_t* sorted, int n, uint32_t colour) {
    // `sorted` must be strictly ascending. With n = 0, hi is -1 and the loop does not run.
    int lo = 0, hi = n - 1;
    while (lo <= hi) {
        const int mid = (lo + hi) / 2;
        if (sorted[mid] == colour) return mid;
        if (sorted[mid] < colour) {
            lo = mid + 1;
        } else {
            hi = mid - 1;
        }
    }
    return -1;
}

// Counts the neighbour pairs of the picture into `c` (n x n, row i holds
// c[i][*]). Returns false when a pixel's colour is not in the list.
bool count_pairs(const uint32_t* argb, int width, int height, int stride, const uint32_t* sorted, int n, int mode,
                 uint32_t* c, uint8_t* previous_row, uint8_t* current_row) {
    auto at = [c, n](int i, int j) -> uint32_t& { return c[static_cast<size_t>(i) * n + j]; };
    bool have_previous_pixel = false;
    uint32_t previous_pixel = 0;
    int previous_index = 0;
    for (int y = 0; y < height; ++y) {
        const uint32_t* row = argb + static_cast<size_t>(y) * stride;
        for (int x = 0; x < width; ++x) {
            // The index of the last looked-up colour is kept across pixels and rows, so a run of
            // one colour costs a single search.
            if (!have_previous_pixel || row[x] != previous_pixel) {
                previous_index = find_sorted(sorted, n, row[x]);
                // A colour missing from the list stops the count, and the caller keeps the
                // ascending order.
                if (previous_index < 0) return false;
                previous_pixel = row[x];
                have_previous_pixel = true;
            }
            const int xi = previous_index;
            current_row[x] = static_cast<uint8_t>(xi);
            // A neighbour with the same index is no pair, so the table's diagonal stays 0.
            // place_colours relies on this when it picks a partner distinct from the seed.
            const bool left = x > 0 && current_row[x - 1] != xi;
            const bool up = y > 0 && previous_row[x] != xi;
            const int l = x > 0 ? current_row[x - 1] : 0;
            const int u = y > 0 ? previous_row[x] : 0;
            switch (mode) {
                // Example: index 3 with left neighbour 5 and upper neighbour 7 adds 1 to (3,5) and
                // to (3,7), and 2 + 1 = 3 to (5,3) and to (7,3).
                case cooccurrence_both:
                    if (left) {
                        at(xi, l) += 1;
                        at(l, xi) += 2;
                    }
                    if (up) {
                        at(xi, u) += 1;
                        at(u, xi) += 2;
                    }
                    if (left && up) {
                        at(l, xi) += 1;
                        at(u, xi) += 1;
                    }
                    break;
                case cooccurrence_upper:
                    if (up) {
                        at(xi, u) += 1;
                        at(u, xi) += 1;
                    }
                    break;
                case cooccurrence_left:
                    if (left) {
                        at(xi, l) += 1;
                        at(l, xi) += 1;
                    }
                    break;
                default:
                    break;
            }
        }
        // The row just written becomes the previous row. The old previous row is reused and is
        // fully overwritten during the next row.
        uint8_t* swap = previous_row;
        previous_row = current_row;
        current_row = swap;
    }
    return true;
}

// The list r (indices into the ascending colours) grown from the counts.
// Returns false when nothing was counted.
bool place_colours(const uint32_t* c, int n, int* r, uint64_t* sums, int* candidates) {
    auto at = [c, n](int i, int j) -> uint64_t { return c[static_cast<size_t>(i) * n + j]; };

    // Seed: the most connected colour and its strongest partner.
    int c1 = 0;
    uint64_t best_row = 0;
    for (int i = 0; i < n; ++i) {
        uint64_t row = 0;
        for (int j = 0; j < n; ++j) row += at(i, j);
        // The strict comparison keeps the lowest index on ties, for the seed here and for its
        // partner below.
        if (row > best_row) {
            best_row = row;
            c1 = i;
        }
    }
    // Without any count the seed would be colour 0 twice, and one colour
    // would be lost from the list.
    if (best_row == 0) return false;
    // The diagonal is 0 and row c1 holds a positive count, so c2 always differs from c1.
    int c2 = 0;
    uint64_t best_entry = 0;
    for (int j = 0; j < n; ++j) {
        if (at(c1, j) > best_entry) {
            best_entry = at(c1, j);
            c2 = j;
        }
    }
    int k = 0;
    r[k++] = c1;
    r[k++] = c2;

    int count = 0;
    for (int i = 0; i < n; ++i) {
        if (i == c1 || i == c2) continue;
        candidates[count] = i;
        sums[count] = at(i, c1) + at(i, c2);
        ++count;
    }
    auto best_slot = [&]() {
        int slot = 0;
        for (int s = 1; s < count; ++s) {
            if (sums[s] > sums[slot]) slot = s;
        }
        return slot;
    };

    int slot = best_slot();
    while (count > 0) {
        const int b = candidates[slot];
        // cost(p) = S(p) + W(p): S is the cost of cutting the list before
        // position p, W the distances from b, placed at p, to every colour
        // of the list weighted by how often b touches it. Both move by a
        // sum over the list from one position to the next.
        int64_t s_cost = 0;
        int64_t w_cost = 0;
        // This is the cost with b at position 0, where each r[j] sits j + 1 places from b.
        // Example: a list of two colours that b touches 4 and 1 times gives 1 x 4 + 2 x 1 = 6.
        for (int j = 0; j < k; ++j) w_cost += static_cast<int64_t>(j + 1) * static_cast<int64_t>(at(b, r[j]));
        int64_t best_cost = INT64_MAX;
        int best_p = 0;
        for (int p = 0; p <= k; ++p) {
            const int64_t cost = s_cost + w_cost;
            if (cost < best_cost) {
                best_cost = cost;
                best_p = p;
            }
            if (p == k) break;
            // Moving b from gap p to gap p + 1 puts r[p] in front of b. Colours before r[p] end up
            // one place further from b and colours after it one place nearer, while r[p] stays one
            // place away.
            int64_t after = 0, before = 0, w_before = 0, w_after = 0;
            for (int j = 0; j < k; ++j) {
                if (j > p) {
                    after += static_cast<int64_t>(at(r[p], r[j]));
                    w_after += static_cast<int64_t>(at(b, r[j]));
                } else if (j < p) {
                    before += static_cast<int64_t>(at(r[j], r[p]));
                    w_before += static_cast<int64_t>(at(b, r[j]));
                }
            }
            s_cost += after - before;
            w_cost += w_before - w_after;
        }
        // r has room for n entries and k < n here, so the shift by one stays inside it.
        std::memmove(r + best_p + 1, r + best_p, static_cast<size_t>(k - best_p) * sizeof(int));
        r[best_p] = b;
        ++k;

        --count;
        // The last candidate fills the freed slot, keeping candidates and sums packed in 0 to
        // count - 1.
        candidates[slot] = candidates[count];
        sums[slot] = sums[count];
        for (int s = 0; s < count; ++s) sums[s] += at(b, candidates[s]);
        if (count > 0) slot = best_slot();
    }
    return true;
}

// Neighbour swaps while they shorten the weighted distances: moving A = r[a]
// one place right brings it nearer to everything after the pair and further
// from everything before it, and B the other way round.
void refine(const uint32_t* c, int n, int* r) {
    auto at = [c, n](int i, int j) -> int64_t { return c[static_cast<size_t>(i) * n + j]; };
    for (int pass = 0; pass < n; ++pass) {
        bool swapped = false;
        for (int a = 0; a + 1 < n; ++a) {
            const int b = a + 1;
            const int ca = r[a], cb = r[b];
            // delta is the change in the weighted distances if r[a] and r[b] trade places. The
            // pair's own distance stays 1, so k skips both.
            int64_t delta = 0;
            for (int k = 0; k < n; ++k) {
                if (k == a || k == b) continue;
                const int64_t weight = (k < a) ? 1 : -1;  // |k - b| - |k - a|
                delta += (at(ca, r[k]) - at(cb, r[k])) * weight;
            }
            // Only a strict decrease swaps, so equal costs change nothing and let the loop end.
            if (delta < 0) {
                r[a] = cb;
                r[b] = ca;
                swapped = true;
            }
        }
        if (!swapped) break;
    }
}

}  // namespace

void greedy_palette_order(uint32_t* colours, int n, int ordering) {
    // Orderings 6 to 9 and lists of fewer than 2 colours keep their order.
    if (ordering < 1 || ordering > 5 || n < 2) return;
    argb_channels previous{255, 255, 255, 255};
    for (int i = 0; i < n; ++i) {
        int best = i;
        uint64_t best_distance = 0;
        for (int j = i; j < n; ++j) {
            const uint64_t d = static_cast<uint64_t>(greedy_distance(previous, split(colours[j]), ordering));
            if (j == i || d < best_distance) {
                best_distance = d;
                best = j;
            }
        }
        // This is a swap, not a shift: the colour at i moves to best's place, so later ties break
        // by this changed position rather than by ascending value.
        const uint32_t chosen = colours[best];
        colours[best] = colours[i];
        colours[i] = chosen;
        previous = split(chosen);
    }
}

int cooccurrence_palette_order(const uint32_t* argb, int width, int height, int stride, const uint32_t* sorted,
                               int n, uint32_t* out, int mode) {
    // out gets the ascending order first, so every early exit and failed step leaves a complete
    // palette. memmove also allows out and sorted to be the same array.
    std::memmove(out, sorted, static_cast<size_t>(n) * sizeof(uint32_t));
    if (n < 2 || width <= 0 || height <= 0) return 1;

    uint32_t* counts = static_cast<uint32_t*>(std::calloc(static_cast<size_t>(n) * n, sizeof(uint32_t)));
    uint8_t* rows = static_cast<uint8_t*>(std::malloc(2 * static_cast<size_t>(width)));
    int* r = static_cast<int*>(std::malloc(static_cast<size_t>(n) * sizeof(int)));
    int* candidates = static_cast<int*>(std::malloc(static_cast<size_t>(n) * sizeof(int)));
    uint64_t* sums = static_cast<uint64_t*>(std::malloc(static_cast<size_t>(n) * sizeof(uint64_t)));
    // ok records only the allocations. A missing colour or an empty table keeps the ascending
    // order and still returns 1.
    int ok = counts && rows && r && candidates && sums;
    if (ok && count_pairs(argb, width, height, stride, sorted, n, mode, counts, rows, rows + width) &&
        place_colours(counts, n, r, sums, candidates)) {
        refine(counts, n, r);
        for (int i = 0; i < n; ++i) out[i] = sorted[r[i]];
    }
    // free accepts null, so this also covers a partial allocation.
    std::free(counts);
    std::free(rows);
    std::free(r);
    std::free(candidates);
    std::free(sums);
    return ok;
}
