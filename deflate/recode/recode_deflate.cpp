// Block split and output: the writing half of the DEFLATE re-encoder.
//
// The tokens are fixed; what is left to choose is where blocks begin and end,
// the type of each block and its Huffman codes. Two passes decide the blocks:
//
// 1. An entropy split walks the tokens in chunks of 4,096. The ideal cost of
//    a histogram (T log2 T - sum of n log2 n, plus extra bits) is cheap to
//    compute; a chunk starts a new segment when coding it together with the
//    current segment would cost more than 400 bits above coding the two
//    apart, a margin that stands for the header of a new block.
// 2. A merge walks the segments left to right and joins neighbours whenever
//    the real cost of one block (the cheapest of stored, fixed and dynamic)
//    is no more than that of two. This undoes splits the estimate made too
//    eagerly, since it ignores real header and code-length costs.
//
// Each segment is then written as the cheapest of the three block types.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "deflate/recode/recode.h"
#include "deflate/recode/recode_internal.h"

namespace {

// Process-wide tables, each built once, on first use, by the thread-safe
// initialisation of a function-local static.
struct symbol_tables {
    uint8_t length_code[259];    // length 3-258 to code 0-28
    uint8_t distance_code[512];  // distance 1-512 (at distance - 1) to code 0-29
};

symbol_tables build_symbol_tables() {
    symbol_tables t = {};
    // Code 27 would reach 258 with its 5 extra bits; 258 has code 28 of its own.
    for (int code = 0; code < 29; ++code) {
        int end = code == 28 ? 259 : recode_length_base[code] + (1 << recode_length_extra[code]);
        for (int len = recode_length_base[code]; len < end && len < 259; ++len)
            t.length_code[len] = static_cast<uint8_t>(code);
    }
    for (int d = 1; d <= 512; ++d) {
        int code = 0;
        while (code + 1 < RECODE_DISTANCE_SYMBOLS && recode_distance_base[code + 1] <= d) ++code;
        t.distance_code[d - 1] = static_cast<uint8_t>(code);
    }
    return t;
}

const symbol_tables& symbols() {
    static const symbol_tables tables = build_symbol_tables();
    return tables;
}

// n log2 n for n below 4,096, computed in double and stored as float.
struct log_table {
    float n_log2_n[4096];
};

log_table build_log_table() {
    log_table t;
    t.n_log2_n[0] = 0.0f;
    for (int n = 1; n < 4096; ++n) t.n_log2_n[n] = static_cast<float>(n * log2(static_cast<double>(n)));
    return t;
}

const log_table& logs() {
    static const log_table table = build_log_table();
    return table;
}

// n log2 n: from the table for small counts, in double otherwise.
double n_log2_n(const log_table& table, uint64_t n) {
    if (n < 4096) return table.n_log2_n[n];
    double x = static_cast<double>(n);
    return x * log2(x);
}

// Fixed-code length of a literal/length symbol.
int fixed_litlen_length(int sym) {
    if (sym < 144) return 8;
    if (sym < 256) return 9;
    if (sym < 280) return 7;
    return 8;
}

// Token histogram of tokens[begin..end).
void count_range(const recode_tokens* tokens, size_t begin, size_t end, uint32_t* hist) {
    memset(hist, 0, RECODE_HIST_SIZE * sizeof(uint32_t));
    for (size_t i = begin; i < end; ++i) recode_count_token(hist, &tokens->data[i]);
}

size_t count_matches(const recode_tokens* tokens, size_t begin, size_t end) {
    size_t matches = 0;
    for (size_t i = begin; i < end; ++i) matches += tokens->data[i].length != 0;
    return matches;
}

// Size of a stored block of n literals, counted high: 8 bits a byte, the
// 3-bit block header, up to 7 bits to the byte boundary and LEN and NLEN.
// A stored block holds only literals, at most 65,535 of them.
uint64_t stored_cost(size_t n) {
    return 8 * static_cast<uint64_t>(n) + 42;
}
bool storable(size_t tokens, size_t matches) {
    return matches == 0 && tokens <= 65535;
}

// Cost of a segment as the merge step sees it; `hist` includes the
// end-of-block symbol.
uint64_t segment_cost(const uint32_t* hist, size_t tokens, size_t matches, recode_dynamic_code* scratch) {
    uint64_t cost = std::min(recode_dynamic_cost(hist, scratch), recode_fixed_cost(hist));
    if (storable(tokens, matches)) cost = std::min(cost, stored_cost(tokens));
    return cost;
}

uint32_t reverse_bits(uint32_t code, int len) {
    uint32_t r = 0;
    for (int i = 0; i < len; ++i) {
        r = (r << 1) | (code & 1);
        code >>= 1;
    }
    return r;
}

void put_byte(recode_bitwriter* w, uint8_t byte) {
    if (w->error) return;
    if (w->size == w->capacity) {
        size_t capacity = w->capacity == 0 ? 65536 : w->capacity * 2;
        void* grown = capacity > w->capacity ? realloc(w->data, capacity) : nullptr;
        if (!grown) {
            w->error = 1;
            return;
        }
        w->data = static_cast<uint8_t*>(grown);
        w->capacity = capacity;
    }
    w->data[w->size++] = byte;
}

// Writes one token with the given codes; the length and distance codes are
// indexed by symbol (literal/length) and distance code.
void put_token(recode_bitwriter* w, const recode_token* t, const uint8_t* litlen_lengths,
               const uint16_t* litlen_codes, const uint8_t* dist_lengths, const uint16_t* dist_codes) {
    if (t->length == 0) {
        recode_put_bits(w, litlen_codes[t->literal], litlen_lengths[t->literal]);
        return;
    }
    int lcode = recode_length_code(t->length);
    recode_put_bits(w, litlen_codes[257 + lcode], litlen_lengths[257 + lcode]);
    recode_put_bits(w, t->length - recode_length_base[lcode], recode_length_extra[lcode]);
    int dcode = recode_distance_code(t->distance);
    recode_put_bits(w, dist_codes[dcode], dist_lengths[dcode]);
    recode_put_bits(w, t->distance - recode_distance_base[dcode], recode_distance_extra[dcode]);
}

// The fixed code of RFC 1951, bit-reversed.
struct fixed_code {
    uint8_t litlen_lengths[RECODE_LITLEN_SYMBOLS];
    uint16_t litlen_codes[RECODE_LITLEN_SYMBOLS];
    uint8_t dist_lengths[RECODE_DISTANCE_SYMBOLS];
    uint16_t dist_codes[RECODE_DISTANCE_SYMBOLS];
};

void make_fixed_code(fixed_code* f) {
    for (int s = 0; s < RECODE_LITLEN_SYMBOLS; ++s)
        f->litlen_lengths[s] = static_cast<uint8_t>(fixed_litlen_length(s));
    recode_make_codes(f->litlen_lengths, RECODE_LITLEN_SYMBOLS, 15, f->litlen_codes);
    memset(f->dist_lengths, 5, sizeof(f->dist_lengths));
    recode_make_codes(f->dist_lengths, RECODE_DISTANCE_SYMBOLS, 15, f->dist_codes);
}

// Writes tokens[begin..end) as one block, of the cheapest type.
void write_block(const recode_tokens* tokens, size_t begin, size_t end, bool final_block,
                 const fixed_code* fixed, recode_bitwriter* w) {
    uint32_t hist[RECODE_HIST_SIZE];
    count_range(tokens, begin, end, hist);
    hist[RECODE_END_OF_BLOCK] = 1;
    recode_dynamic_code code;
    uint64_t dynamic = recode_dynamic_cost(hist, &code);
    uint64_t fixed_bits = recode_fixed_cost(hist);
    size_t n = end - begin;

    if (storable(n, count_matches(tokens, begin, end)) && std::min(dynamic, fixed_bits) >= stored_cost(n)) {
        recode_put_bits(w, final_block, 1);
        recode_put_bits(w, 0, 2);
        recode_bitwriter_flush(w);
        recode_put_bits(w, static_cast<uint32_t>(n), 16);
        recode_put_bits(w, static_cast<uint32_t>(~n) & 0xffff, 16);
        for (size_t i = begin; i < end; ++i) recode_put_bits(w, tokens->data[i].literal, 8);
        return;
    }

    if (dynamic < fixed_bits) {
        recode_put_bits(w, final_block, 1);
        recode_put_bits(w, 2, 2);
        recode_put_bits(w, code.nlit - 257, 5);
        recode_put_bits(w, code.ndist - 1, 5);
        recode_put_bits(w, code.nclen - 4, 4);
        for (int i = 0; i < code.nclen; ++i) recode_put_bits(w, code.clen_lengths[recode_clen_order[i]], 3);
        for (int i = 0; i < code.nitems; ++i) {
            const recode_clen_item& item = code.items[i];
            recode_put_bits(w, code.clen_codes[item.symbol], code.clen_lengths[item.symbol]);
            recode_put_bits(w, item.extra_value, item.extra_bits);
        }
        for (size_t i = begin; i < end; ++i)
            put_token(w, &tokens->data[i], code.litlen_lengths, code.litlen_codes, code.distance_lengths,
                      code.distance_codes);
        recode_put_bits(w, code.litlen_codes[RECODE_END_OF_BLOCK], code.litlen_lengths[RECODE_END_OF_BLOCK]);
        return;
    }

    recode_put_bits(w, final_block, 1);
    recode_put_bits(w, 1, 2);
    for (size_t i = begin; i < end; ++i)
        put_token(w, &tokens->data[i], fixed->litlen_lengths, fixed->litlen_codes, fixed->dist_lengths,
                  fixed->dist_codes);
    recode_put_bits(w, fixed->litlen_codes[RECODE_END_OF_BLOCK], fixed->litlen_lengths[RECODE_END_OF_BLOCK]);
}

bool token_in_range(const recode_token* t) {
    if (t->length == 0) return true;
    return t->length >= 3 && t->length <= 258 && t->distance >= 1 && t->distance <= 32768;
}

}  // namespace

void recode_init_tables() {
    symbols();
}

int recode_length_code(unsigned length) {
    return symbols().length_code[length];
}

int recode_distance_code(unsigned distance) {
    if (distance <= 512) return symbols().distance_code[distance - 1];
    // The largest base not above the distance.
    int lo = 0, hi = RECODE_DISTANCE_SYMBOLS - 1;
    while (lo < hi) {
        int mid = (lo + hi + 1) / 2;
        if (recode_distance_base[mid] <= distance)
            lo = mid;
        else
            hi = mid - 1;
    }
    return lo;
}

void recode_count_token(uint32_t* hist, const recode_token* token) {
    if (token->length == 0) {
        hist[token->literal]++;
        return;
    }
    hist[257 + recode_length_code(token->length)]++;
    hist[RECODE_LITLEN_SYMBOLS + recode_distance_code(token->distance)]++;
}

double recode_entropy(const uint32_t* hist) {
    const log_table& table = logs();
    double bits = 0.0;

    uint64_t total = 0;
    double sum = 0.0;
    for (int s = 0; s < RECODE_LITLEN_SYMBOLS; ++s) {
        total += hist[s];
        sum += n_log2_n(table, hist[s]);
    }
    if (total != 0) bits += n_log2_n(table, total) - sum;

    const uint32_t* dist = hist + RECODE_LITLEN_SYMBOLS;
    total = 0;
    sum = 0.0;
    for (int d = 0; d < RECODE_DISTANCE_SYMBOLS; ++d) {
        total += dist[d];
        sum += n_log2_n(table, dist[d]);
    }
    if (total != 0) bits += n_log2_n(table, total) - sum;

    uint64_t extra = 0;
    for (int c = 0; c < 29; ++c) extra += static_cast<uint64_t>(hist[257 + c]) * recode_length_extra[c];
    for (int d = 0; d < RECODE_DISTANCE_SYMBOLS; ++d)
        extra += static_cast<uint64_t>(dist[d]) * recode_distance_extra[d];
    return bits + static_cast<double>(extra);
}

uint64_t recode_cost_with_lengths(const uint32_t* hist, const uint8_t* litlen_lengths,
                                  const uint8_t* distance_lengths) {
    uint64_t bits = 0;
    for (int s = 0; s < RECODE_LITLEN_SYMBOLS; ++s)
        bits += static_cast<uint64_t>(hist[s]) * litlen_lengths[s];
    for (int c = 0; c < 29; ++c) bits += static_cast<uint64_t>(hist[257 + c]) * recode_length_extra[c];
    const uint32_t* dist = hist + RECODE_LITLEN_SYMBOLS;
    for (int d = 0; d < RECODE_DISTANCE_SYMBOLS; ++d)
        bits += static_cast<uint64_t>(dist[d]) * (distance_lengths[d] + recode_distance_extra[d]);
    return bits;
}

uint64_t recode_fixed_cost(const uint32_t* hist) {
    uint8_t litlen[RECODE_LITLEN_SYMBOLS];
    uint8_t dist[RECODE_DISTANCE_SYMBOLS];
    for (int s = 0; s < RECODE_LITLEN_SYMBOLS; ++s) litlen[s] = static_cast<uint8_t>(fixed_litlen_length(s));
    memset(dist, 5, sizeof(dist));
    return 3 + recode_cost_with_lengths(hist, litlen, dist);
}

uint64_t recode_dynamic_cost(const uint32_t* hist, recode_dynamic_code* code) {
    recode_limited_lengths(hist, RECODE_LITLEN_SYMBOLS, 15, code->litlen_lengths);
    recode_limited_lengths(hist + RECODE_LITLEN_SYMBOLS, RECODE_DISTANCE_SYMBOLS, 15, code->distance_lengths);
    // A block without matches still sends one distance code.
    bool any_distance = false;
    for (int d = 0; d < RECODE_DISTANCE_SYMBOLS; ++d) any_distance |= code->distance_lengths[d] != 0;
    if (!any_distance) code->distance_lengths[0] = 1;
    recode_make_codes(code->litlen_lengths, RECODE_LITLEN_SYMBOLS, 15, code->litlen_codes);
    recode_make_codes(code->distance_lengths, RECODE_DISTANCE_SYMBOLS, 15, code->distance_codes);

    code->nlit = RECODE_LITLEN_SYMBOLS;
    while (code->nlit > 257 && code->litlen_lengths[code->nlit - 1] == 0) --code->nlit;
    code->ndist = RECODE_DISTANCE_SYMBOLS;
    while (code->ndist > 1 && code->distance_lengths[code->ndist - 1] == 0) --code->ndist;

    // Run-length code the two length lists as one sequence.
    uint8_t seq[RECODE_HIST_SIZE];
    int total = code->nlit + code->ndist;
    memcpy(seq, code->litlen_lengths, code->nlit);
    memcpy(seq + code->nlit, code->distance_lengths, code->ndist);
    uint32_t clen_hist[19] = {0};
    code->nitems = 0;
    auto add_item = [&](int symbol, int extra_value, int extra_bits) {
        code->items[code->nitems++] = {static_cast<uint8_t>(symbol), static_cast<uint8_t>(extra_value),
                                       static_cast<uint8_t>(extra_bits)};
        clen_hist[symbol]++;
    };
    for (int i = 0; i < total;) {
        uint8_t value = seq[i];
        int run = 1;
        while (i + run < total && seq[i + run] == value) ++run;
        i += run;
        if (value != 0) {
            add_item(value, 0, 0);
            int left = run - 1;
            while (left >= 3) {
                int k = std::min(left, 6);
                add_item(16, k - 3, 2);
                left -= k;
            }
            while (left-- > 0) add_item(value, 0, 0);
        } else {
            int left = run;
            while (left >= 11) {
                int k = std::min(left, 138);
                add_item(18, k - 11, 7);
                left -= k;
            }
            if (left >= 3) {
                add_item(17, left - 3, 3);
            } else {
                while (left-- > 0) add_item(0, 0, 0);
            }
        }
    }

    recode_limited_lengths(clen_hist, 19, 7, code->clen_lengths);
    recode_make_codes(code->clen_lengths, 19, 7, code->clen_codes);
    code->nclen = 19;
    while (code->nclen > 4 && code->clen_lengths[recode_clen_order[code->nclen - 1]] == 0) --code->nclen;

    uint64_t bits = 17 + 3 * static_cast<uint64_t>(code->nclen);
    for (int i = 0; i < code->nitems; ++i)
        bits += code->clen_lengths[code->items[i].symbol] + code->items[i].extra_bits;
    return bits + recode_cost_with_lengths(hist, code->litlen_lengths, code->distance_lengths);
}

// Huffman code lengths by a binary min-heap of the used symbols, then, when
// the tree is deeper than `maxbits`, a length limit that keeps the code
// complete: the codes past the limit are counted at the limit, which
// over-fills the code space; each step takes one code away at the limit and
// splits a shorter leaf into two, which lowers the Kraft sum by exactly one
// unit until the code fits. The shortest limited lengths then go to the
// symbols that had the shortest lengths before.
void recode_limited_lengths(const uint32_t* counts, int n, int maxbits, uint8_t* lengths) {
    constexpr int kMaxSymbols = RECODE_LITLEN_SYMBOLS;
    memset(lengths, 0, n);

    int leaf_symbol[kMaxSymbols];
    uint64_t weight[2 * kMaxSymbols];
    int parent[2 * kMaxSymbols];
    int m = 0;
    for (int s = 0; s < n; ++s) {
        if (counts[s] == 0) continue;
        leaf_symbol[m] = s;
        weight[m] = counts[s];
        ++m;
    }
    if (m == 0) return;
    if (m == 1) {
        lengths[leaf_symbol[0]] = 1;
        return;
    }

    // Min-heap of node ids keyed by weight. Sifting compares strictly: a node
    // stays above an equal child, and the left child wins over an equal right.
    int heap[kMaxSymbols];
    int heap_size = m;
    for (int i = 0; i < m; ++i) heap[i] = i;
    auto sift_down = [&](int i) {
        for (;;) {
            int smallest = i;
            int left = 2 * i + 1;
            int right = left + 1;
            if (left < heap_size && weight[heap[left]] < weight[heap[smallest]]) smallest = left;
            if (right < heap_size && weight[heap[right]] < weight[heap[smallest]]) smallest = right;
            if (smallest == i) return;
            std::swap(heap[i], heap[smallest]);
            i = smallest;
        }
    };
    for (int i = m / 2 - 1; i >= 0; --i) sift_down(i);

    int next = m;  // internal nodes follow the leaves, each above its children
    while (heap_size > 1) {
        int a = heap[0];
        heap[0] = heap[--heap_size];
        sift_down(0);
        int b = heap[0];
        weight[next] = weight[a] + weight[b];
        parent[a] = next;
        parent[b] = next;
        heap[0] = next++;
        sift_down(0);
    }

    // Depths, from the root (the last node) down; a tree of m leaves is at most
    // m - 1 deep.
    int depth[2 * kMaxSymbols];
    int root = next - 1;
    depth[root] = 0;
    int max_depth = 0;
    for (int node = root - 1; node >= 0; --node) {
        depth[node] = depth[parent[node]] + 1;
        if (node < m) max_depth = std::max(max_depth, depth[node]);
    }
    if (max_depth <= maxbits) {
        for (int i = 0; i < m; ++i) lengths[leaf_symbol[i]] = static_cast<uint8_t>(depth[i]);
        return;
    }

    int per_length[16] = {0};
    for (int i = 0; i < m; ++i) per_length[std::min(depth[i], maxbits)]++;
    uint64_t kraft = 0;
    for (int len = 1; len <= maxbits; ++len)
        kraft += static_cast<uint64_t>(per_length[len]) << (maxbits - len);
    const uint64_t full = 1ull << maxbits;
    while (kraft > full) {
        int len = maxbits - 1;
        while (len > 0 && per_length[len] == 0) --len;
        if (len == 0) break;  // cannot happen: fewer symbols than 2^maxbits
        per_length[maxbits]--;
        per_length[len]--;
        per_length[len + 1] += 2;
        kraft--;
    }

    // Used symbols by unlimited length, then by symbol (the leaves are in
    // symbol order, and the sort is stable).
    int order[kMaxSymbols];
    for (int i = 0; i < m; ++i) order[i] = i;
    std::stable_sort(order, order + m, [&](int x, int y) { return depth[x] < depth[y]; });
    int k = 0;
    for (int len = 1; len <= maxbits; ++len)
        for (int c = 0; c < per_length[len] && k < m; ++c)
            lengths[leaf_symbol[order[k++]]] = static_cast<uint8_t>(len);
}

void recode_make_codes(const uint8_t* lengths, int n, int maxbits, uint16_t* codes) {
    int per_length[16] = {0};
    for (int s = 0; s < n; ++s) per_length[lengths[s]]++;
    per_length[0] = 0;
    uint32_t next_code[16] = {0};
    uint32_t code = 0;
    for (int len = 1; len <= maxbits; ++len) {
        code = (code + per_length[len - 1]) << 1;
        next_code[len] = code;
    }
    for (int s = 0; s < n; ++s) {
        int len = lengths[s];
        codes[s] = len == 0 ? 0 : static_cast<uint16_t>(reverse_bits(next_code[len]++, len));
    }
}

size_t recode_split(const recode_tokens* tokens, size_t* starts, size_t max_segments) {
    if (tokens->count == 0 || max_segments == 0) return 0;
    uint32_t current[RECODE_HIST_SIZE];
    uint32_t chunk[RECODE_HIST_SIZE];
    uint32_t merged[RECODE_HIST_SIZE];

    size_t nseg = 0;
    starts[nseg++] = 0;
    count_range(tokens, 0, std::min(RECODE_CHUNK, tokens->count), current);
    double current_cost = recode_entropy(current);

    for (size_t pos = RECODE_CHUNK; pos < tokens->count; pos += RECODE_CHUNK) {
        count_range(tokens, pos, std::min(pos + RECODE_CHUNK, tokens->count), chunk);
        for (int s = 0; s < RECODE_HIST_SIZE; ++s) merged[s] = current[s] + chunk[s];
        double merged_cost = recode_entropy(merged);
        double chunk_cost = recode_entropy(chunk);
        if (merged_cost > current_cost + chunk_cost + 400.0) {
            // Past the segment limit the current segment simply goes on.
            if (nseg < max_segments) starts[nseg++] = pos;
            memcpy(current, chunk, sizeof(current));
            current_cost = chunk_cost;
        } else {
            memcpy(current, merged, sizeof(current));
            current_cost = merged_cost;
        }
    }
    starts[nseg] = tokens->count;
    return nseg;
}

size_t recode_merge(const recode_tokens* tokens, size_t* starts, size_t nseg) {
    if (nseg < 2) return nseg;
    uint32_t* hists = static_cast<uint32_t*>(malloc(nseg * RECODE_HIST_SIZE * sizeof(uint32_t)));
    size_t* matches = static_cast<size_t*>(malloc(nseg * sizeof(size_t)));
    if (!hists || !matches) {
        free(hists);
        free(matches);
        return nseg;
    }
    for (size_t k = 0; k < nseg; ++k) {
        uint32_t* h = hists + k * RECODE_HIST_SIZE;
        count_range(tokens, starts[k], starts[k + 1], h);
        h[RECODE_END_OF_BLOCK] = 1;
        matches[k] = count_matches(tokens, starts[k], starts[k + 1]);
    }

    // Segment i (kept, compacted to the front) meets its right neighbour j.
    recode_dynamic_code scratch;
    uint32_t both[RECODE_HIST_SIZE];
    size_t i = 0;
    uint64_t cost_i = segment_cost(hists, starts[1] - starts[0], matches[0], &scratch);
    for (size_t j = 1; j < nseg; ++j) {
        const uint32_t* hj = hists + j * RECODE_HIST_SIZE;
        uint32_t* hi = hists + i * RECODE_HIST_SIZE;
        size_t tokens_i = starts[i + 1] - starts[i];
        size_t tokens_j = starts[j + 1] - starts[j];
        uint64_t cost_j = segment_cost(hj, tokens_j, matches[j], &scratch);
        for (int s = 0; s < RECODE_HIST_SIZE; ++s) both[s] = hi[s] + hj[s];
        both[RECODE_END_OF_BLOCK] = 1;
        uint64_t cost_both = segment_cost(both, tokens_i + tokens_j, matches[i] + matches[j], &scratch);
        if (cost_i + cost_j >= cost_both) {
            memcpy(hi, both, sizeof(both));
            matches[i] += matches[j];
            starts[i + 1] = starts[j + 1];
            cost_i = cost_both;
        } else {
            ++i;
            if (i != j) memcpy(hists + i * RECODE_HIST_SIZE, hj, sizeof(both));
            matches[i] = matches[j];
            starts[i] = starts[j];
            starts[i + 1] = starts[j + 1];
            cost_i = cost_j;
        }
    }
    free(hists);
    free(matches);
    return i + 1;
}

int recode_bitwriter_init(recode_bitwriter* writer) {
    writer->data = static_cast<uint8_t*>(malloc(65536));
    writer->size = 0;
    writer->capacity = writer->data ? 65536 : 0;
    writer->bitbuf = 0;
    writer->bitcount = 0;
    writer->error = writer->data ? 0 : 1;
    return writer->error ? -1 : 0;
}

void recode_bitwriter_free(recode_bitwriter* writer) {
    free(writer->data);
    writer->data = nullptr;
    writer->size = 0;
    writer->capacity = 0;
}

void recode_put_bits(recode_bitwriter* writer, uint32_t value, int count) {
    writer->bitbuf |= (value & ((1u << count) - 1)) << writer->bitcount;
    writer->bitcount += count;
    while (writer->bitcount >= 8) {
        put_byte(writer, static_cast<uint8_t>(writer->bitbuf));
        writer->bitbuf >>= 8;
        writer->bitcount -= 8;
    }
}

void recode_bitwriter_flush(recode_bitwriter* writer) {
    if (writer->bitcount > 0) put_byte(writer, static_cast<uint8_t>(writer->bitbuf));
    writer->bitbuf = 0;
    writer->bitcount = 0;
}

int recode_deflate(const recode_tokens* tokens, recode_bitwriter* out) {
    recode_init_tables();
    if (out->error) return -1;
    // Histogram counts are 32-bit.
    if (tokens->count >= UINT32_MAX) return -1;
    for (size_t i = 0; i < tokens->count; ++i)
        if (!token_in_range(&tokens->data[i])) return -1;

    fixed_code fixed;
    make_fixed_code(&fixed);

    if (tokens->count == 0) {
        // One empty fixed block: the bytes 03 00.
        recode_put_bits(out, 1, 1);
        recode_put_bits(out, 1, 2);
        recode_put_bits(out, fixed.litlen_codes[RECODE_END_OF_BLOCK],
                        fixed.litlen_lengths[RECODE_END_OF_BLOCK]);
        recode_bitwriter_flush(out);
        return out->error ? -1 : 0;
    }

    size_t* starts = static_cast<size_t*>(malloc((RECODE_MAX_SEGMENTS + 1) * sizeof(size_t)));
    if (!starts) return -1;
    size_t nseg = recode_split(tokens, starts, RECODE_MAX_SEGMENTS);
    if (nseg <= RECODE_MAX_MERGE_SEGMENTS) nseg = recode_merge(tokens, starts, nseg);

    for (size_t k = 0; k < nseg; ++k)
        write_block(tokens, starts[k], starts[k + 1], k + 1 == nseg, &fixed, out);
    free(starts);
    recode_bitwriter_flush(out);
    return out->error ? -1 : 0;
}
