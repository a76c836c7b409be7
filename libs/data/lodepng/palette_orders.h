// Pieces shared by the palette orderings of sort_palette: the colour
// count, the index image, the nearest-colour base order, the application of
// an order to the palette, and the entry points of the co-occurrence
// methods. Not for users of the codec (they include sort_palette.h).
//
// Every routine takes the palette as `n` RGBA quadruples and the image as
// w x h RGBA 8-bit pixels, allocates its working memory with malloc/calloc,
// frees it before it returns and reports shortage by its result: an
// ordering that cannot run leaves the palette as it was.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <utility>

// Distinct RGBA colours of the image, counted until `limit` is reached (the
// result is then `limit`). Runs of equal pixels are counted once cheaply.
unsigned palette_count_colors(const unsigned char* image, unsigned w, unsigned h, unsigned limit);

// One byte per pixel: the index among the first n palette entries of the
// pixel's colour (n at most 256). Null when memory is short or a pixel's
// colour is not among those entries. The caller frees the result.
unsigned char* palette_index_image(const unsigned char* palette, unsigned n, const unsigned char* image,
                                   unsigned w, unsigned h);

// The order of the nearest-colour chain from entry 0 (d = dR^2 + dG^2 +
// dB^2 + 2 dA^2, first of equal distances), with the entries that are not
// fully opaque first and each group in chain order: order[i] is the entry
// that goes to place i. n is 1 to 256.
void palette_nearest_chain_order(const unsigned char* palette, unsigned n, unsigned char* order);

// New entry i = old entry order[i] for i < n. False (palette unchanged)
// when the copy it needs can't be allocated.
bool palette_apply_order(unsigned char* palette, const unsigned char* order, unsigned n);

// Methods 10 to 35: co-occurrence chains grown at both ends (10..22) or by
// best insertion (23..35), with the windowed swap refinement when the
// integer part of weight_a is 24. n is the number of entries ordered.
void palette_sort_chain(unsigned char* palette, unsigned n, const unsigned char* image, unsigned w,
                        unsigned h, unsigned method, float weight_a);

// Methods 36 to 44: the co-occurrence orders (chains of strongest pairs,
// greedy insertion, agglomerative merging, weighted chains).
void palette_sort_cooccurrence(unsigned char* palette, unsigned n, const unsigned char* image, unsigned w,
                               unsigned h, unsigned method);

// The linear arrangement cost of the partial order s[0..len) on the n x n
// touch matrix A: the sum over position pairs p < q of A[s_p][s_q] (q - p).
double palette_order_cost(const double* A, unsigned n, const unsigned char* s, unsigned len);

// The sum types of the order costs below: uint32_t wraps and is read as
// signed; int64_t is exact.
inline bool cost_less(uint32_t a, uint32_t b) { return static_cast<int32_t>(a) < static_cast<int32_t>(b); }
inline bool cost_less(int64_t a, int64_t b) { return a < b; }

// ---------------------------------------------------------------------------
// Best insertion
//
// Where the entry `a` goes in the order s[0..len) for the least cost under
// the n x n matrix M: sum over t of dist(t, q) M[a][s_t], plus C(q), the
// weight of the existing pairs that an insertion before s_q pulls apart.
// Both parts are carried from q to q + 1:
//   F(q+1) = F(q) + (sum over t < q of M[a][s_t]) - (sum over t > q of M[a][s_t])
//   C(q+1) = C(q) + (sum over t > q of M[s_q][s_t]) - (sum over t < q of M[s_t][s_q])
// In either sum type this gives the same value as summing each cost term
// by term. The first q of the least cost wins.
template <typename Sum>
unsigned best_insertion(const uint32_t* M, unsigned n, const unsigned char* s, unsigned len, unsigned a) {
    const uint32_t* row_a = M + static_cast<size_t>(a) * n;
    Sum F = 0, total = 0;
    for (unsigned t = 0; t < len; ++t) {
        F += static_cast<Sum>(t + 1) * row_a[s[t]];
        total += row_a[s[t]];
    }
    Sum C = 0, before = 0, best = 0;
    unsigned best_q = 0;
    for (unsigned q = 0; q <= len; ++q) {
        const Sum cost = F + C;
        if (q == 0 || cost_less(cost, best)) {
            best = cost;
            best_q = q;
        }
        if (q == len) break;
        const Sum x = row_a[s[q]];
        const Sum after = total - before - x;
        F += before - after;
        const uint32_t* row_q = M + static_cast<size_t>(s[q]) * n;
        for (unsigned t = q + 1; t < len; ++t) C += row_q[s[t]];
        for (unsigned t = 0; t < q; ++t) C -= M[static_cast<size_t>(s[t]) * n + s[q]];
        before += x;
    }
    return best_q;
}

// ---------------------------------------------------------------------------
// Swap refinement
//
// The change of the linear arrangement cost of an order s under a matrix M
// when the entries at places i < j trade places, d = j - i:
//   d * sum_{k<i} D_k + sum_{i<k<j} D_k (i + j - 2k) - d * sum_{k>j} D_k,
// with D_k = M[s_i][s_k] - M[s_j][s_k]. The refinements swap wherever it is
// negative. The sum type decides the arithmetic: uint32_t wraps (and is
// read as signed), int64_t and double are exact for the counts an image can
// produce, so the grouping above gives the same value as summing term by
// term.
//
// swap_matrix keeps Q[a][k] = M[a][s_k], the matrix with its columns in the
// order's places, and the prefix sums of its rows, so a delta costs only
// the places between i and j; a swap of two places swaps two columns and
// corrects the prefix sums between them.
template <typename Sum>
struct swap_matrix {
    Sum* q = nullptr;
    // prefix[k][a] = sum of Q[a][t] for t < k, stored by k so that the
    // correction after a swap runs over contiguous memory.
    Sum* prefix = nullptr;
    unsigned n = 0;

    // False when memory is short.
    template <typename Cell>
    bool init(const Cell* M, unsigned size, const unsigned char* s) {
        n = size;
        q = static_cast<Sum*>(malloc(sizeof(Sum) * n * n + 1));
        prefix = static_cast<Sum*>(malloc(sizeof(Sum) * (n + 1) * n + 1));
        if (!q || !prefix) return false;
        for (unsigned a = 0; a < n; ++a) {
            Sum* row = q + static_cast<size_t>(a) * n;
            prefix[a] = 0;
            for (unsigned k = 0; k < n; ++k) {
                row[k] = static_cast<Sum>(M[static_cast<size_t>(a) * n + s[k]]);
                prefix[static_cast<size_t>(k + 1) * n + a] = prefix[static_cast<size_t>(k) * n + a] + row[k];
            }
        }
        return true;
    }
    ~swap_matrix() {
        free(q);
        free(prefix);
    }

    Sum delta(const unsigned char* s, unsigned i, unsigned j) const {
        const Sum* qi = q + static_cast<size_t>(s[i]) * n;
        const Sum* qj = q + static_cast<size_t>(s[j]) * n;
        auto pre = [this](unsigned k, unsigned a) { return prefix[static_cast<size_t>(k) * n + a]; };
        const Sum before = pre(i, s[i]) - pre(i, s[j]);
        const Sum after = (pre(n, s[i]) - pre(j + 1, s[i])) - (pre(n, s[j]) - pre(j + 1, s[j]));
        Sum between = 0;
        for (unsigned k = i + 1; k < j; ++k) {
            between += (qi[k] - qj[k]) * (static_cast<Sum>(i) + static_cast<Sum>(j) - static_cast<Sum>(2) * static_cast<Sum>(k));
        }
        const Sum d = static_cast<Sum>(j - i);
        return before * d + between - after * d;
    }

    void swap_places(unsigned char* s, unsigned i, unsigned j) {
        std::swap(s[i], s[j]);
        Sum change[256];
        for (unsigned a = 0; a < n; ++a) {
            Sum* row = q + static_cast<size_t>(a) * n;
            change[a] = row[j] - row[i];
            std::swap(row[i], row[j]);
        }
        for (unsigned k = i + 1; k <= j; ++k) {
            Sum* pre = prefix + static_cast<size_t>(k) * n;
            for (unsigned a = 0; a < n; ++a) pre[a] += change[a];
        }
    }

    // One pass over the pairs i < j < i + window; returns the swaps made.
    unsigned pass(unsigned char* s, unsigned window) {
        unsigned swaps = 0;
        for (unsigned i = 0; i + 1 < n; ++i) {
            const unsigned end = i + window < n ? i + window : n;
            for (unsigned j = i + 1; j < end; ++j) {
                if (negative(delta(s, i, j))) {
                    swap_places(s, i, j);
                    ++swaps;
                }
            }
        }
        return swaps;
    }

    static bool negative(uint32_t v) { return static_cast<int32_t>(v) < 0; }
    static bool negative(int64_t v) { return v < 0; }
    static bool negative(double v) { return v < 0.0; }
};
