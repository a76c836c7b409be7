// Palette ordering by co-occurrence orders (methods 36 to 44).
//
// Each method reads a symmetric count of how often two colours touch in
// the image and builds an order by its own graph heuristic:
//   36, 37  chains of the strongest neighbour pairs, joined end to end;
//   38, 39  greedy insertion of the colour that touches the placed ones most;
//   40      agglomerative merging of colour clusters;
//   41..44  a chain grown at both ends with position weights (42: by plain
//           sums and a half test).
// Several finish with swap refinement, and 36 to 39 with a rotation that
// brings a colour covering about 15 % of the image or more to index 0 (the
// index DEFLATE then sees most is 0, and rows of it filter to zeros).
//
// Two matrices serve them: K, unsigned 32-bit counts of neighbour pairs
// including equal colours (36 to 39), and A, double counts of neighbour
// pairs of different colours (40 to 44). Every value A holds and every cost
// formed from it is an integer far below 2^53, so those double sums are
// exact whatever their order; K's costs are formed in signed 64 bits. Only
// the position weights of 41 to 44 are true fractions, and their sums run in
// the order written.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "libs/data/lodepng/palette_orders.h"

namespace {

// ---------------------------------------------------------------------------
// Matrices

// K from the index image: every neighbour pair (left or upper pixel e,
// later pixel f) adds 1 to K[e][f]; then K is made symmetric (K[i][j] =
// K[j][i] = their sum) and the diagonal doubled.
void count_touches(uint32_t* K, unsigned n, const unsigned char* index, unsigned w, unsigned h) {
    for (unsigned y = 0; y < h; ++y) {
        const unsigned char* row = index + static_cast<size_t>(y) * w;
        for (unsigned x = 0; x < w; ++x) {
            const unsigned f = row[x];
            if (x > 0) K[static_cast<size_t>(row[x - 1]) * n + f] += 1;
            if (y > 0) K[static_cast<size_t>(row[x - static_cast<size_t>(w)]) * n + f] += 1;
        }
    }
    for (unsigned i = 0; i < n; ++i) {
        for (unsigned j = 0; j < i; ++j) {
            const uint32_t sum = K[static_cast<size_t>(i) * n + j] + K[static_cast<size_t>(j) * n + i];
            K[static_cast<size_t>(i) * n + j] = sum;
            K[static_cast<size_t>(j) * n + i] = sum;
        }
        K[static_cast<size_t>(i) * n + i] *= 2;
    }
}

// A from the index image: each neighbour pair of different colours a, b
// adds 1.0 to A[a][b] and to A[b][a].
void count_different_touches(double* A, unsigned n, const unsigned char* index, unsigned w, unsigned h) {
    for (unsigned y = 0; y < h; ++y) {
        const unsigned char* row = index + static_cast<size_t>(y) * w;
        for (unsigned x = 0; x < w; ++x) {
            const unsigned f = row[x];
            if (x > 0 && row[x - 1] != f) {
                A[static_cast<size_t>(row[x - 1]) * n + f] += 1.0;
                A[static_cast<size_t>(f) * n + row[x - 1]] += 1.0;
            }
            if (y > 0) {
                const unsigned e = row[x - static_cast<size_t>(w)];
                if (e != f) {
                    A[static_cast<size_t>(e) * n + f] += 1.0;
                    A[static_cast<size_t>(f) * n + e] += 1.0;
                }
            }
        }
    }
}

void row_sums(const uint32_t* K, unsigned n, uint64_t* sums) {
    for (unsigned i = 0; i < n; ++i) {
        uint64_t s = 0;
        for (unsigned j = 0; j < n; ++j) s += K[static_cast<size_t>(i) * n + j];
        sums[i] = s;
    }
}

// Swap refinement: passes over the pairs within the window, repeated while
// the last pass made two or more swaps (a pass with one swap or none ends
// it). Every swap lowers the exact cost, so the passes end. False when
// memory is short.
template <typename Sum, typename Cell>
bool refine_by_swaps(const Cell* M, unsigned n, unsigned char* s, unsigned window) {
    swap_matrix<Sum> q;
    if (!q.init(M, n, s)) return false;
    while (q.pass(s, window) >= 2) {
    }
    return true;
}

// ---------------------------------------------------------------------------
// Methods 36 and 37: chains of the strongest pairs

struct touch_edge {
    uint32_t count;
    unsigned char i, j;
};

// The index image, K and the list of touching pairs, strongest first.
// Pairs of equal count keep the order in which they were listed (by j, then
// i), so the result never depends on the sort's treatment of ties. False
// when memory is short or a pixel's colour is not in the palette.
bool palette_cooccurrence_edges(const unsigned char* palette, unsigned n, const unsigned char* image,
                                unsigned w, unsigned h, uint32_t* K, touch_edge* edges, unsigned* count) {
    unsigned char* index = palette_index_image(palette, n, image, w, h);
    if (!index) return false;
    count_touches(K, n, index, w, h);
    free(index);
    unsigned c = 0;
    for (unsigned j = 1; j < n; ++j) {
        for (unsigned i = 0; i < j; ++i) {
            const uint32_t k = K[static_cast<size_t>(j) * n + i];
            if (k != 0) edges[c++] = {k, static_cast<unsigned char>(i), static_cast<unsigned char>(j)};
        }
    }
    std::stable_sort(edges, edges + c, [](const touch_edge& a, const touch_edge& b) { return a.count > b.count; });
    *count = c;
    return true;
}

// Joins the pairs, strongest first, into chains (no entry gets more than
// two neighbours, no chain closes into a ring), then lays the chains and
// the entries left alone end to end: first the segment with the largest
// sum of row sums, then each time the unused segment that touches the last
// entry laid most at one of its ends, turned so that end comes first.
void palette_chain_edges(const uint32_t* K, unsigned n, const touch_edge* edges, unsigned count,
                         unsigned char* order) {
    int next[256], prev[256];
    unsigned char degree[256];
    int chain_of[256];
    int head[256], tail[256];
    bool alive[256];
    unsigned chains = 0;
    for (unsigned e = 0; e < n; ++e) {
        next[e] = prev[e] = -1;
        degree[e] = 0;
        chain_of[e] = -1;
    }
    auto reverse = [&](int c) {
        for (int e = head[c]; e >= 0;) {
            const int following = next[e];
            std::swap(next[e], prev[e]);
            e = following;
        }
        std::swap(head[c], tail[c]);
    };
    for (unsigned k = 0; k < count; ++k) {
        const int a = edges[k].i, b = edges[k].j;
        if (degree[a] == 0 && degree[b] == 0) {
            const int c = static_cast<int>(chains++);
            head[c] = a;
            tail[c] = b;
            alive[c] = true;
            next[a] = b;
            prev[b] = a;
            chain_of[a] = chain_of[b] = c;
            degree[a] = degree[b] = 1;
        } else if ((degree[a] == 0 && degree[b] == 1) || (degree[a] == 1 && degree[b] == 0)) {
            const int free_one = degree[a] == 0 ? a : b;
            const int x = degree[a] == 0 ? b : a;
            const int c = chain_of[x];
            if (head[c] == x) {
                next[free_one] = x;
                prev[x] = free_one;
                head[c] = free_one;
            } else {
                prev[free_one] = x;
                next[x] = free_one;
                tail[c] = free_one;
            }
            chain_of[free_one] = c;
            degree[free_one] = 1;
            degree[x] = 2;
        } else if (degree[a] == 1 && degree[b] == 1 && chain_of[a] != chain_of[b]) {
            const int ca = chain_of[a], cb = chain_of[b];
            degree[a] = degree[b] = 2;
            if (head[ca] == a) reverse(ca);
            if (tail[cb] == b) reverse(cb);
            next[a] = b;
            prev[b] = a;
            for (int e = head[cb]; e >= 0; e = next[e]) chain_of[e] = ca;
            tail[ca] = tail[cb];
            alive[cb] = false;
        }
    }

    // Segments: the chains in order of creation, then the lone entries.
    int seg_head[256], seg_tail[256];
    unsigned segments = 0;
    for (unsigned c = 0; c < chains; ++c) {
        if (!alive[c]) continue;
        seg_head[segments] = head[c];
        seg_tail[segments] = tail[c];
        ++segments;
    }
    for (unsigned e = 0; e < n; ++e) {
        if (degree[e] != 0) continue;
        seg_head[segments] = seg_tail[segments] = static_cast<int>(e);
        ++segments;
    }

    uint64_t sums[256];
    row_sums(K, n, sums);
    unsigned first = 0;
    uint64_t best = 0;
    for (unsigned g = 0; g < segments; ++g) {
        uint64_t s = 0;
        if (seg_head[g] == seg_tail[g]) {
            s = sums[seg_head[g]];
        } else {
            for (int e = seg_head[g]; e >= 0; e = next[e]) s += sums[e];
        }
        if (s > best) {
            best = s;
            first = g;
        }
    }

    bool used[256] = {};
    unsigned placed = 0;
    auto lay = [&](unsigned g, bool backwards) {
        used[g] = true;
        if (seg_head[g] == seg_tail[g]) {
            order[placed++] = static_cast<unsigned char>(seg_head[g]);
            return;
        }
        if (backwards) {
            for (int e = seg_tail[g]; e >= 0; e = prev[e]) order[placed++] = static_cast<unsigned char>(e);
        } else {
            for (int e = seg_head[g]; e >= 0; e = next[e]) order[placed++] = static_cast<unsigned char>(e);
        }
    };
    lay(first, false);
    for (unsigned laid = 1; laid < segments; ++laid) {
        const unsigned e = order[placed - 1];
        const uint32_t* row = K + static_cast<size_t>(e) * n;
        int chosen = -1;
        uint32_t strongest = 0;
        for (unsigned g = 0; g < segments; ++g) {
            if (used[g]) continue;
            const uint32_t v = std::max(row[seg_head[g]], row[seg_tail[g]]);
            if (chosen < 0 || v > strongest) {
                chosen = static_cast<int>(g);
                strongest = v;
            }
        }
        lay(static_cast<unsigned>(chosen), row[seg_head[chosen]] < row[seg_tail[chosen]]);
    }
}

// ---------------------------------------------------------------------------
// Methods 38 and 39: greedy insertion

// Starts from the strongest pair (lower index first) and inserts, each
// time, the entry that touches the placed ones most where it costs least.
// Without any touching pair the order stays the identity.
void palette_greedy_chain(const uint32_t* K, unsigned n, unsigned char* order) {
    for (unsigned i = 0; i < n; ++i) order[i] = static_cast<unsigned char>(i);
    unsigned a = 0, b = 0;
    uint32_t strongest = 0;
    for (unsigned i = 1; i < n; ++i) {
        for (unsigned j = 0; j < i; ++j) {
            const uint32_t v = K[static_cast<size_t>(i) * n + j];
            if (v > strongest) {
                strongest = v;
                a = j;
                b = i;
            }
        }
    }
    if (strongest == 0) return;

    unsigned char s[256];
    bool placed[256] = {};
    uint64_t score[256];
    s[0] = static_cast<unsigned char>(a);
    s[1] = static_cast<unsigned char>(b);
    placed[a] = placed[b] = true;
    for (unsigned k = 0; k < n; ++k) {
        score[k] = static_cast<uint64_t>(K[static_cast<size_t>(k) * n + a]) + K[static_cast<size_t>(k) * n + b];
    }
    for (unsigned len = 2; len < n; ++len) {
        int x = -1;
        for (unsigned k = 0; k < n; ++k) {
            if (!placed[k] && (x < 0 || score[k] > score[x])) x = static_cast<int>(k);
        }
        const unsigned q = best_insertion<int64_t>(K, n, s, len, static_cast<unsigned>(x));
        memmove(s + q + 1, s + q, len - q);
        s[q] = static_cast<unsigned char>(x);
        placed[x] = true;
        for (unsigned k = 0; k < n; ++k) {
            if (!placed[k]) score[k] += K[static_cast<size_t>(x) * n + k];
        }
    }
    memcpy(order, s, n);
}

// Brings the entry with the largest row sum to place 0 when it covers
// about 15 % of the image or more (row sum / 4 at least floor(3 w h / 20)):
// by rotation when it sits in the first half, else by rotation and
// reversal, so that its neighbours in the order stay next to it.
void rotate_palette_order(unsigned char* order, const uint32_t* K, unsigned n, uint64_t numpixels) {
    uint64_t sums[256];
    row_sums(K, n, sums);
    unsigned m = 0;
    for (unsigned i = 1; i < n; ++i) {
        if (sums[i] > sums[m]) m = i;
    }
    if (sums[m] / 4 < 3 * numpixels / 20) return;
    unsigned p = 0;
    while (p < n && order[p] != m) ++p;
    if (p == 0 || p == n) return;
    unsigned char rotated[256];
    unsigned k = 0;
    rotated[k++] = static_cast<unsigned char>(m);
    if (p < n / 2) {
        for (unsigned i = p + 1; i < n; ++i) rotated[k++] = order[i];
        for (unsigned i = 0; i < p; ++i) rotated[k++] = order[i];
    } else {
        for (unsigned i = p; i-- > 0;) rotated[k++] = order[i];
        for (unsigned i = n - 1; i > p; --i) rotated[k++] = order[i];
    }
    memcpy(order, rotated, n);
}

// ---------------------------------------------------------------------------
// Method 40: agglomerative merging

// Every entry starts as a cluster of its own; n - 1 times the two clusters
// with the largest affinity merge, into whichever of their joined
// arrangements costs least on A, and their affinities add up. False when
// memory is short (the order is then the identity).
bool palette_cooccurrence_sort(const unsigned char* index, unsigned w, unsigned h, unsigned n,
                               unsigned char* order) {
    for (unsigned i = 0; i < n; ++i) order[i] = static_cast<unsigned char>(i);
    const size_t cells = static_cast<size_t>(n) * n;
    double* A = static_cast<double*>(calloc(cells, sizeof(double)));
    double* B = static_cast<double*>(malloc(cells * sizeof(double)));
    unsigned char* lists = static_cast<unsigned char*>(malloc(cells));
    if (!A || !B || !lists) {
        free(A);
        free(B);
        free(lists);
        return false;
    }
    count_different_touches(A, n, index, w, h);
    memcpy(B, A, cells * sizeof(double));
    unsigned length[256];
    bool active[256];
    for (unsigned i = 0; i < n; ++i) {
        lists[static_cast<size_t>(i) * n] = static_cast<unsigned char>(i);
        length[i] = 1;
        active[i] = true;
    }
    auto a_at = [A, n](unsigned x, unsigned y) { return A[static_cast<size_t>(x) * n + y]; };

    unsigned char candidate[256], best_list[256];
    for (unsigned merge = 0; merge + 1 < n; ++merge) {
        int ci = -1, cj = -1;
        double best = -1.0;
        for (unsigned i = 0; i < n; ++i) {
            if (!active[i]) continue;
            for (unsigned j = i + 1; j < n; ++j) {
                if (active[j] && B[static_cast<size_t>(i) * n + j] > best) {
                    best = B[static_cast<size_t>(i) * n + j];
                    ci = static_cast<int>(i);
                    cj = static_cast<int>(j);
                }
            }
        }
        if (ci < 0) break;
        unsigned char* X = lists + static_cast<size_t>(ci) * n;
        unsigned char* Y = lists + static_cast<size_t>(cj) * n;
        const unsigned lx = length[ci], ly = length[cj];
        const unsigned total = lx + ly;
        double best_cost = 0.0;
        bool have = false;
        if (lx == 1 || ly == 1) {
            // One entry e into the other list Z at every point, front to
            // end. cost(q) = cost(Z) + F(q) + C(q): F the distances of e to
            // every entry of Z, C the pairs of Z the insertion pulls apart;
            // both carried from q to q + 1 exactly (integers in doubles).
            const unsigned e = lx == 1 ? X[0] : Y[0];
            const unsigned char* Z = lx == 1 ? Y : X;
            const unsigned lz = lx == 1 ? ly : lx;
            const double base = palette_order_cost(A, n, Z, lz);
            double F = 0.0, all = 0.0;
            for (unsigned t = 0; t < lz; ++t) {
                F += static_cast<double>(t + 1) * a_at(e, Z[t]);
                all += a_at(e, Z[t]);
            }
            double C = 0.0, before = 0.0;
            unsigned best_q = 0;
            for (unsigned q = 0; q <= lz; ++q) {
                const double cost = base + F + C;
                if (!have || cost < best_cost) {
                    have = true;
                    best_cost = cost;
                    best_q = q;
                }
                if (q == lz) break;
                const double v = a_at(e, Z[q]);
                const double after = all - before - v;
                F += before - after;
                for (unsigned t = q + 1; t < lz; ++t) C += a_at(Z[q], Z[t]);
                for (unsigned t = 0; t < q; ++t) C -= a_at(Z[t], Z[q]);
                before += v;
            }
            memcpy(best_list, Z, best_q);
            best_list[best_q] = static_cast<unsigned char>(e);
            memcpy(best_list + best_q + 1, Z + best_q, lz - best_q);
        } else {
            // X+Y, reverse(X)+Y, Y+X, Y+reverse(X).
            for (int shape = 0; shape < 4; ++shape) {
                const bool x_first = shape < 2;
                const bool reversed = shape % 2 == 1;
                unsigned k = 0;
                auto put_x = [&] {
                    for (unsigned t = 0; t < lx; ++t) candidate[k++] = X[reversed ? lx - 1 - t : t];
                };
                auto put_y = [&] {
                    for (unsigned t = 0; t < ly; ++t) candidate[k++] = Y[t];
                };
                if (x_first) {
                    put_x();
                    put_y();
                } else {
                    put_y();
                    put_x();
                }
                const double cost = palette_order_cost(A, n, candidate, total);
                if (!have || cost < best_cost) {
                    have = true;
                    best_cost = cost;
                    memcpy(best_list, candidate, total);
                }
            }
        }
        memcpy(X, best_list, total);
        length[ci] = total;
        active[cj] = false;
        for (unsigned k = 0; k < n; ++k) {
            if (!active[k] || k == static_cast<unsigned>(ci)) continue;
            const double v = B[static_cast<size_t>(ci) * n + k] + B[static_cast<size_t>(cj) * n + k];
            B[static_cast<size_t>(ci) * n + k] = v;
            B[static_cast<size_t>(k) * n + ci] = v;
        }
    }
    for (unsigned i = 0; i < n; ++i) {
        if (active[i] && length[i] == n) memcpy(order, lists + static_cast<size_t>(i) * n, n);
    }
    free(A);
    free(B);
    free(lists);
    return true;
}

// ---------------------------------------------------------------------------
// Methods 41 to 44: chain grown at both ends

// From the strongest pair, each step adds the unplaced entry that touches
// the chain most, at the end it is nearer to. Mode 0 weighs the chain's
// places by w[k] = log2(1 + 1/k) counted from the end considered; mode 1
// takes plain sums and puts the entry in front when its touches lie mostly
// in the first half. An entry touching nothing goes in front, lowest index
// first. False (order unusable) when no two entries touch.
bool palette_weighted_chain(const double* A, unsigned n, int mode, unsigned char* order) {
    double weight[257];
    for (unsigned k = 1; k <= n; ++k) weight[k] = std::log(1.0 + 1.0 / k) / std::log(2.0);
    double best = -1.0;
    unsigned a = 0, b = 0;
    for (unsigned i = 0; i < n; ++i) {
        for (unsigned j = i + 1; j < n; ++j) {
            if (A[static_cast<size_t>(i) * n + j] > best) {
                best = A[static_cast<size_t>(i) * n + j];
                a = i;
                b = j;
            }
        }
    }
    if (!(best > 0.0)) return false;

    unsigned char chain[512];
    unsigned lo = n, hi = n;  // the chain is chain[lo..hi)
    chain[hi++] = static_cast<unsigned char>(a);
    chain[hi++] = static_cast<unsigned char>(b);
    bool placed[256] = {};
    placed[a] = placed[b] = true;
    while (hi - lo < n) {
        const unsigned L = hi - lo;
        const unsigned char* s = chain + lo;
        double step_best = -1.0;
        int chosen = -1;
        bool front = true;
        for (unsigned k = 0; k < n; ++k) {
            if (placed[k]) continue;
            const double* row = A + static_cast<size_t>(k) * n;
            if (mode == 0) {
                double to_front = 0.0, to_back = 0.0;
                for (unsigned r = 0; r < L; ++r) to_front += weight[r + 1] * row[s[r]];
                for (unsigned r = 0; r < L; ++r) to_back += weight[L - r] * row[s[r]];
                if (to_front > step_best) {
                    step_best = to_front;
                    chosen = static_cast<int>(k);
                    front = true;
                }
                if (to_back > step_best) {
                    step_best = to_back;
                    chosen = static_cast<int>(k);
                    front = false;
                }
            } else {
                double sum = 0.0;
                for (unsigned r = 0; r < L; ++r) sum += row[s[r]];
                if (sum > step_best) {
                    step_best = sum;
                    chosen = static_cast<int>(k);
                }
            }
        }
        if (mode != 0 && chosen >= 0) {
            const double* row = A + static_cast<size_t>(chosen) * n;
            double pull = 0.0;
            for (unsigned r = 0; r < L; ++r) {
                pull += (static_cast<double>(L) - 1.0 - 2.0 * r) * row[s[r]];
            }
            front = pull > 0.0;
        }
        if (!(step_best > 0.0)) {
            chosen = 0;
            while (placed[chosen]) ++chosen;
            front = true;
        }
        placed[chosen] = true;
        if (front) {
            chain[--lo] = static_cast<unsigned char>(chosen);
        } else {
            chain[hi++] = static_cast<unsigned char>(chosen);
        }
    }
    memcpy(order, chain + lo, n);
    return true;
}

}  // namespace

double palette_order_cost(const double* A, unsigned n, const unsigned char* s, unsigned len) {
    double cost = 0.0;
    for (unsigned p = 0; p < len; ++p) {
        const double* row = A + static_cast<size_t>(s[p]) * n;
        for (unsigned q = p + 1; q < len; ++q) {
            const double v = row[s[q]];
            if (v != 0.0) cost += v * static_cast<double>(q - p);
        }
    }
    return cost;
}

void palette_sort_cooccurrence(unsigned char* palette, unsigned n, const unsigned char* image, unsigned w,
                               unsigned h, unsigned method) {
    if (n < 2 || n > 256 || method < 36 || method > 44) return;
    const uint64_t numpixels = static_cast<uint64_t>(w) * h;
    unsigned char order[256];

    if (method <= 39) {
        uint32_t* K = static_cast<uint32_t*>(calloc(static_cast<size_t>(n) * n, sizeof(uint32_t)));
        if (!K) return;
        if (method <= 37) {
            touch_edge* edges = static_cast<touch_edge*>(malloc(sizeof(touch_edge) * (n * (n - 1) / 2 + 1)));
            unsigned count = 0;
            if (!edges || !palette_cooccurrence_edges(palette, n, image, w, h, K, edges, &count)) {
                free(edges);
                free(K);
                return;
            }
            palette_chain_edges(K, n, edges, count, order);
            free(edges);
            if (method == 37 && !refine_by_swaps<int64_t>(K, n, order, 256)) {
                free(K);
                return;
            }
        } else {
            unsigned char* index = palette_index_image(palette, n, image, w, h);
            if (!index) {
                free(K);
                return;
            }
            count_touches(K, n, index, w, h);
            free(index);
            palette_greedy_chain(K, n, order);
            if (!refine_by_swaps<int64_t>(K, n, order, method == 38 ? 2 : 256)) {
                free(K);
                return;
            }
        }
        rotate_palette_order(order, K, n, numpixels);
        free(K);
        palette_apply_order(palette, order, n);
        return;
    }

    unsigned char* index = palette_index_image(palette, n, image, w, h);
    if (!index) return;
    if (method == 40) {
        const bool ok = palette_cooccurrence_sort(index, w, h, n, order);
        free(index);
        if (ok) palette_apply_order(palette, order, n);
        return;
    }
    double* A = static_cast<double*>(calloc(static_cast<size_t>(n) * n, sizeof(double)));
    if (!A) {
        free(index);
        return;
    }
    count_different_touches(A, n, index, w, h);
    free(index);
    if (palette_weighted_chain(A, n, method == 42 ? 1 : 0, order)) {
        if ((method != 43 && method != 44) || refine_by_swaps<double>(A, n, order, 255)) {
            palette_apply_order(palette, order, n);
        }
    }
    free(A);
}
