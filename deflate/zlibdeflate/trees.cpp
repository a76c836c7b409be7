// The block layer of the zlib-style deflate: symbol statistics of the
// current block, the Huffman trees built from them, the choice between a
// stored block, the fixed codes and dynamic codes, and the bit output.
//
// Each block is coded in whichever of the three kinds is smallest. Building
// the dynamic trees yields the exact size of the block both with its own
// codes (`opt_len`) and with the fixed codes (`static_len`), so the choice
// costs nothing extra, and in size mode the same numbers are simply added to
// the stream's byte count instead of coding any symbol.
//
// Trees. The used symbols go into a binary heap keyed by frequency, with the
// depth of the subtree as tie-break so that of two equally frequent nodes the
// shallower is merged first; the two smallest are merged repeatedly into a
// new node. Code lengths are the depths of the leaves, limited to the tree's
// maximum: where a leaf would be deeper, it is cut to the maximum and the
// count of lengths is repaired by moving leaves down from the deepest level
// that has room, which keeps the code complete. Codes are then assigned in
// canonical order (RFC 1951) and stored bit-reversed, as DEFLATE sends
// Huffman codes most significant bit first into a least-significant-first
// bit stream.
//
// Bit output. Bits collect in a 64-bit accumulator; when it fills, all eight
// bytes go to the pending buffer in one store. The byte stream is the same
// as with any narrower accumulator.
//
// The fixed tables (fixed codes, length and distance code lookups) are
// computed at compile time, so no thread ever initialises anything.

#include <algorithm>
#include <cstring>

#include "deflate/zlibdeflate/deflate_state.h"
#include "deflate/zlibdeflate/fixed_tables.h"

namespace zlibdeflate {

namespace {

constexpr int kStoredBlock = 0;
constexpr int kStaticTrees = 1;
constexpr int kDynTrees = 2;

// Code-length alphabet: repeat the previous length 3 to 6 times (2 extra
// bits), a run of 3 to 10 zeros (3 extra bits), 11 to 138 zeros (7 bits).
constexpr int kRep3To6 = 16;
constexpr int kRepZ3To10 = 17;
constexpr int kRepZ11To138 = 18;

const static_tree_desc kStaticLDesc = {kFixed.ltree, kExtraLBits, kLiterals + 1, kLCodes, kMaxBits};
const static_tree_desc kStaticDDesc = {kFixed.dtree, kExtraDBits, 0, kDCodes, kMaxBits};
const static_tree_desc kStaticBLDesc = {nullptr, kExtraBLBits, 0, kBLCodes, kMaxBLBits};

// ---------------------------------------------------------------------------
// Bit output into the pending buffer.

inline void put_byte(deflate_state* s, unsigned c) {
    s->pending_buf[s->pending++] = static_cast<uint8_t>(c);
}

inline void put_short(deflate_state* s, unsigned w) {
    put_byte(s, w & 0xff);
    put_byte(s, (w >> 8) & 0xff);
}

inline void store_u64(uint8_t* p, uint64_t v) {
    for (int i = 0; i < 8; i++) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// Sends the low `length` bits of value (length at most 16).
inline void send_bits(deflate_state* s, unsigned value, int length) {
    s->bi_buf |= static_cast<uint64_t>(value) << s->bi_valid;
    s->bi_valid += length;
    if (s->bi_valid >= 64) {
        store_u64(s->pending_buf + s->pending, s->bi_buf);
        s->pending += 8;
        s->bi_valid -= 64;
        // The bits of value that did not fit.
        s->bi_buf = static_cast<uint64_t>(value) >> (length - s->bi_valid);
    }
}

inline void send_code(deflate_state* s, int c, const ct_data* tree) {
    send_bits(s, tree[c].fc, tree[c].dl);
}

// Writes every complete byte of the accumulator; fewer than 8 bits stay.
void bi_flush(deflate_state* s) {
    while (s->bi_valid >= 8) {
        put_byte(s, static_cast<unsigned>(s->bi_buf & 0xff));
        s->bi_buf >>= 8;
        s->bi_valid -= 8;
    }
}

// Writes what the accumulator holds, the last byte padded with zero bits.
void bi_windup(deflate_state* s) {
    bi_flush(s);
    if (s->bi_valid > 0) put_byte(s, static_cast<unsigned>(s->bi_buf & 0xff));
    s->bi_buf = 0;
    s->bi_valid = 0;
}

// ---------------------------------------------------------------------------
// Trees.

void init_block(deflate_state* s) {
    for (int n = 0; n < kLCodes; n++) s->dyn_ltree[n].fc = 0;
    for (int n = 0; n < kDCodes; n++) s->dyn_dtree[n].fc = 0;
    for (int n = 0; n < kBLCodes; n++) s->bl_tree[n].fc = 0;
    s->dyn_ltree[kEndBlock].fc = 1;
    s->opt_len = 0;
    s->static_len = 0;
    s->last_lit = 0;
    s->matches = 0;
}

constexpr int kSmallest = 1;  // the heap's top

inline bool smaller(const ct_data* tree, int n, int m, const uint8_t* depth) {
    return tree[n].fc < tree[m].fc || (tree[n].fc == tree[m].fc && depth[n] <= depth[m]);
}

// Restores the heap property by moving node k down.
void pqdownheap(deflate_state* s, const ct_data* tree, int k) {
    const int v = s->heap[k];
    int j = k << 1;
    while (j <= s->heap_len) {
        if (j < s->heap_len && smaller(tree, s->heap[j + 1], s->heap[j], s->depth)) j++;
        if (smaller(tree, v, s->heap[j], s->depth)) break;
        s->heap[k] = s->heap[j];
        k = j;
        j <<= 1;
    }
    s->heap[k] = v;
}

// Code lengths from the finished tree, limited to the tree's maximum, and
// the block's bits with these lengths and with the fixed code. heap[heap_max
// ..] holds the nodes in order of removal from the heap, root first.
void gen_bitlen(deflate_state* s, tree_desc* desc) {
    ct_data* tree = desc->dyn_tree;
    const int max_code = desc->max_code;
    const ct_data* stree = desc->stat_desc->static_tree;
    const int* extra = desc->stat_desc->extra_bits;
    const int base = desc->stat_desc->extra_base;
    const int max_length = desc->stat_desc->max_length;
    int overflow = 0;  // leaves cut to max_length

    for (int bits = 0; bits <= kMaxBits; bits++) s->bl_count[bits] = 0;

    // A node's length is its parent's plus one; the parent comes earlier.
    tree[s->heap[s->heap_max]].dl = 0;
    int h;
    for (h = s->heap_max + 1; h < kHeapSize; h++) {
        const int n = s->heap[h];
        int bits = tree[tree[n].dl].dl + 1;
        if (bits > max_length) {
            bits = max_length;
            overflow++;
        }
        tree[n].dl = static_cast<uint16_t>(bits);
        if (n > max_code) continue;  // not a leaf

        s->bl_count[bits]++;
        const int xbits = n >= base ? extra[n - base] : 0;
        const uint64_t f = tree[n].fc;
        s->opt_len += f * static_cast<uint64_t>(bits + xbits);
        if (stree) s->static_len += f * static_cast<uint64_t>(stree[n].dl + xbits);
    }
    if (overflow == 0) return;

    // Each cut leaf makes the code over-full. Take a leaf from the deepest
    // level below the maximum that has one and hang it, with an overflowed
    // leaf as its sibling, one level lower: that repairs two at a time.
    do {
        int bits = max_length - 1;
        while (s->bl_count[bits] == 0) bits--;
        s->bl_count[bits]--;
        s->bl_count[bits + 1] += 2;
        s->bl_count[max_length]--;
        overflow -= 2;
    } while (overflow > 0);

    // Give the lengths again in that distribution, the longest to the least
    // frequent leaves (removed from the heap first, so stored last).
    h = kHeapSize;
    for (int bits = max_length; bits != 0; bits--) {
        int n = s->bl_count[bits];
        while (n != 0) {
            const int m = s->heap[--h];
            if (m > max_code) continue;
            if (tree[m].dl != bits) {
                s->opt_len += (static_cast<uint64_t>(bits) - tree[m].dl) * tree[m].fc;
                tree[m].dl = static_cast<uint16_t>(bits);
            }
            n--;
        }
    }
}

// Builds the Huffman tree of one kind from the frequencies of the block,
// with lengths, codes and max_code, and adds the block's bits to opt_len
// and static_len.
void build_tree(deflate_state* s, tree_desc* desc) {
    ct_data* tree = desc->dyn_tree;
    const ct_data* stree = desc->stat_desc->static_tree;
    const int elems = desc->stat_desc->elems;
    int max_code = -1;

    s->heap_len = 0;
    s->heap_max = kHeapSize;
    for (int n = 0; n < elems; n++) {
        if (tree[n].fc != 0) {
            s->heap[++s->heap_len] = max_code = n;
            s->depth[n] = 0;
        } else {
            tree[n].dl = 0;
        }
    }

    // DEFLATE needs at least two codes: force symbols of frequency 1 (0 and
    // 1 where possible). Their bits are not in the block, so take them out of
    // the totals in advance.
    while (s->heap_len < 2) {
        const int node = s->heap[++s->heap_len] = (max_code < 2 ? ++max_code : 0);
        tree[node].fc = 1;
        s->depth[node] = 0;
        s->opt_len--;
        if (stree) s->static_len -= stree[node].dl;
    }
    desc->max_code = max_code;

    for (int n = s->heap_len / 2; n >= 1; n--) pqdownheap(s, tree, n);

    // Merge the two least frequent nodes until one is left.
    int node = elems;  // the next internal node
    do {
        const int n = s->heap[kSmallest];
        s->heap[kSmallest] = s->heap[s->heap_len--];
        pqdownheap(s, tree, kSmallest);
        const int m = s->heap[kSmallest];

        s->heap[--s->heap_max] = n;
        s->heap[--s->heap_max] = m;

        tree[node].fc = static_cast<uint16_t>(tree[n].fc + tree[m].fc);
        s->depth[node] = static_cast<uint8_t>(std::max(s->depth[n], s->depth[m]) + 1);
        tree[n].dl = tree[m].dl = static_cast<uint16_t>(node);
        s->heap[kSmallest] = node++;
        pqdownheap(s, tree, kSmallest);
    } while (s->heap_len >= 2);

    s->heap[--s->heap_max] = s->heap[kSmallest];

    gen_bitlen(s, desc);
    gen_codes(tree, max_code, s->bl_count);
}

// Walks one tree's code lengths as the run-length coding splits them: calls
// `run(curlen, count, min_count, prevlen)` for each run of `count` equal
// lengths, where prevlen is the length of the run before (-1 at the start)
// and a run shorter than min_count goes as single lengths. A run ends at a
// change of length or at its longest; the limits depend on what follows: up
// to 138 when zeros follow (min 3), 6 when the same length goes on (min 3),
// else 7 (min 4). The entry after max_code must hold the guard that
// scan_tree puts there.
template <typename Run>
void for_each_length_run(const ct_data* tree, int max_code, Run run) {
    int prevlen = -1;
    int nextlen = tree[0].dl;
    int count = 0;
    int max_count = 7;
    int min_count = 4;
    if (nextlen == 0) max_count = 138, min_count = 3;

    for (int n = 0; n <= max_code; n++) {
        const int curlen = nextlen;
        nextlen = tree[n + 1].dl;
        if (++count < max_count && curlen == nextlen) continue;
        run(curlen, count, min_count, prevlen);
        count = 0;
        prevlen = curlen;
        if (nextlen == 0) {
            max_count = 138, min_count = 3;
        } else if (curlen == nextlen) {
            max_count = 6, min_count = 3;
        } else {
            max_count = 7, min_count = 4;
        }
    }
}

// Counts the run-length coding of one tree's code lengths into the
// code-length tree's frequencies.
void scan_tree(deflate_state* s, ct_data* tree, int max_code) {
    tree[max_code + 1].dl = 0xffff;  // guard: ends the last run
    for_each_length_run(tree, max_code, [s](int curlen, int count, int min_count, int prevlen) {
        if (count < min_count) {
            s->bl_tree[curlen].fc = static_cast<uint16_t>(s->bl_tree[curlen].fc + count);
        } else if (curlen != 0) {
            if (curlen != prevlen) s->bl_tree[curlen].fc++;
            s->bl_tree[kRep3To6].fc++;
        } else if (count <= 10) {
            s->bl_tree[kRepZ3To10].fc++;
        } else {
            s->bl_tree[kRepZ11To138].fc++;
        }
    });
}

// Sends one tree's code lengths, run-length coded as scan_tree counted them
// (its guard is still in place).
void send_tree(deflate_state* s, const ct_data* tree, int max_code) {
    for_each_length_run(tree, max_code, [s](int curlen, int count, int min_count, int prevlen) {
        if (count < min_count) {
            do send_code(s, curlen, s->bl_tree);
            while (--count != 0);
        } else if (curlen != 0) {
            if (curlen != prevlen) {
                send_code(s, curlen, s->bl_tree);
                count--;
            }
            send_code(s, kRep3To6, s->bl_tree);
            send_bits(s, static_cast<unsigned>(count - 3), 2);
        } else if (count <= 10) {
            send_code(s, kRepZ3To10, s->bl_tree);
            send_bits(s, static_cast<unsigned>(count - 3), 3);
        } else {
            send_code(s, kRepZ11To138, s->bl_tree);
            send_bits(s, static_cast<unsigned>(count - 11), 7);
        }
    });
}

// Builds the code-length tree and returns the index in kBLOrder of the last
// code-length code to send (at least 3, so that 4 are sent).
int build_bl_tree(deflate_state* s) {
    scan_tree(s, s->dyn_ltree, s->l_desc.max_code);
    scan_tree(s, s->dyn_dtree, s->d_desc.max_code);
    build_tree(s, &s->bl_desc);

    int max_blindex;
    for (max_blindex = kBLCodes - 1; max_blindex >= 3; max_blindex--) {
        if (s->bl_tree[kBLOrder[max_blindex]].dl != 0) break;
    }
    // The header: 3 bits per code-length code, and the three counts.
    s->opt_len += 3 * (static_cast<uint64_t>(max_blindex) + 1) + 5 + 5 + 4;
    return max_blindex;
}

void send_all_trees(deflate_state* s, int lcodes, int dcodes, int blcodes) {
    send_bits(s, static_cast<unsigned>(lcodes - 257), 5);
    send_bits(s, static_cast<unsigned>(dcodes - 1), 5);
    send_bits(s, static_cast<unsigned>(blcodes - 4), 4);
    for (int rank = 0; rank < blcodes; rank++) send_bits(s, s->bl_tree[kBLOrder[rank]].dl, 3);
    send_tree(s, s->dyn_ltree, lcodes - 1);
    send_tree(s, s->dyn_dtree, dcodes - 1);
}

// Sends the block's symbols with the given codes, then the end of block.
void compress_block(deflate_state* s, const ct_data* ltree, const ct_data* dtree) {
    for (unsigned lx = 0; lx < s->last_lit; lx++) {
        unsigned dist = s->d_buf[lx];
        int lc = s->l_buf[lx];
        if (dist == 0) {
            send_code(s, lc, ltree);
            continue;
        }
        int code = kFixed.length_code[lc];
        send_code(s, code + kLiterals + 1, ltree);
        int extra = kExtraLBits[code];
        if (extra != 0) send_bits(s, static_cast<unsigned>(lc - kFixed.base_length[code]), extra);
        dist--;
        code = static_cast<int>(d_code(dist));
        send_code(s, code, dtree);
        extra = kExtraDBits[code];
        if (extra != 0) send_bits(s, dist - static_cast<unsigned>(kFixed.base_dist[code]), extra);
    }
    send_code(s, kEndBlock, ltree);
}

// Bits of the block's symbols with the fixed codes, end of block included,
// from the frequencies alone (level 0 builds no trees to learn static_len).
uint64_t fixed_code_bits(const deflate_state* s) {
    uint64_t bits = 0;
    for (int n = 0; n < kLCodes; n++) {
        const uint64_t f = s->dyn_ltree[n].fc;
        if (f == 0) continue;
        const int xbits = n > kLiterals ? kExtraLBits[n - kLiterals - 1] : 0;
        bits += f * static_cast<uint64_t>(kFixed.ltree[n].dl + xbits);
    }
    for (int n = 0; n < kDCodes; n++) {
        bits += static_cast<uint64_t>(s->dyn_dtree[n].fc) *
                static_cast<uint64_t>(kFixed.dtree[n].dl + kExtraDBits[n]);
    }
    return bits;
}

// Adds `bits` of coded block to the measured position.
inline void count_bits(deflate_state* s, uint64_t bits) {
    const uint64_t t = static_cast<uint64_t>(s->bi_valid) + bits;
    s->pending += t / 8;
    s->bi_valid = static_cast<int>(t % 8);
}

// Largest stored block: the DEFLATE format's limit.
constexpr uint64_t kMaxStored = 0xFFFF;

}  // namespace

uint64_t pending_capacity(unsigned lit_bufsize, unsigned w_size) {
    // A Huffman block holds at most lit_bufsize symbols of at most 48 bits
    // (15-bit length code, 5 extra bits, 15-bit distance code, 13 extra
    // bits); its header is at most 3 + 14 + 19 x 3 bits and 316 code lengths
    // of at most 14 bits each; the end of block at most 15 bits. A stored
    // block holds at most the window's two halves, never more than 65,535
    // bytes, behind up to 9 bytes of bits and header. Markers, the trailer and
    // the bit writer's last eight-byte store fit into the rest.
    const uint64_t huffman = (48 * static_cast<uint64_t>(lit_bufsize) + 3 + 14 + 57 + 316 * 14 + 15 + 63) / 8;
    const uint64_t stored = std::min<uint64_t>(kMaxStored, 2 * static_cast<uint64_t>(w_size)) + 16;
    return std::max(huffman, stored) + 64;
}

void _tr_init(deflate_state* s) {
    s->l_desc.dyn_tree = s->dyn_ltree;
    s->l_desc.stat_desc = &kStaticLDesc;
    s->d_desc.dyn_tree = s->dyn_dtree;
    s->d_desc.stat_desc = &kStaticDDesc;
    s->bl_desc.dyn_tree = s->bl_tree;
    s->bl_desc.stat_desc = &kStaticBLDesc;
    s->bi_buf = 0;
    s->bi_valid = 0;
    init_block(s);
}

void _tr_stored_block(deflate_state* s, const uint8_t* buf, uint64_t stored_len, int last) {
    send_bits(s, static_cast<unsigned>((kStoredBlock << 1) + last), 3);
    bi_windup(s);
    put_short(s, static_cast<unsigned>(stored_len));
    put_short(s, static_cast<unsigned>(~stored_len & 0xffff));
    if (stored_len != 0) {
        std::memcpy(s->pending_buf + s->pending, buf, stored_len);
        s->pending += stored_len;
    }
}

void _tr_flush_bits(deflate_state* s) {
    bi_flush(s);
}

void _tr_align(deflate_state* s) {
    send_bits(s, kStaticTrees << 1, 3);
    send_code(s, kEndBlock, kFixed.ltree);
    bi_flush(s);
}

void _tr_flush_block(deflate_state* s, const uint8_t* buf, uint64_t stored_len, int last, uLong* counter) {
    uint64_t opt_lenb;     // bytes of the cheapest coded form
    uint64_t static_lenb;  // bytes with the fixed codes
    int max_blindex = 0;

    if (s->level > 0) {
        build_tree(s, &s->l_desc);
        build_tree(s, &s->d_desc);
        max_blindex = build_bl_tree(s);
        // 3 bits of block header, rounded up to whole bytes.
        opt_lenb = (s->opt_len + 3 + 7) >> 3;
        static_lenb = (s->static_len + 3 + 7) >> 3;
        if (static_lenb <= opt_lenb) opt_lenb = static_lenb;
    } else {
        // Level 0 stores every block whose data is still in the window.
        opt_lenb = static_lenb = stored_len + 5;
    }

    enum { stored, fixed, dynamic } kind;
    if (stored_len + 4 <= opt_lenb && buf != nullptr && stored_len <= kMaxStored) {
        kind = stored;
    } else if (static_lenb == opt_lenb) {
        kind = fixed;
    } else {
        kind = dynamic;
    }

    if (counter == nullptr) {
        switch (kind) {
            case stored:
                _tr_stored_block(s, buf, stored_len, last);
                break;
            case fixed:
                send_bits(s, static_cast<unsigned>((kStaticTrees << 1) + last), 3);
                compress_block(s, kFixed.ltree, kFixed.dtree);
                break;
            case dynamic:
                send_bits(s, static_cast<unsigned>((kDynTrees << 1) + last), 3);
                send_all_trees(s, s->l_desc.max_code + 1, s->d_desc.max_code + 1, max_blindex + 1);
                compress_block(s, s->dyn_ltree, s->dyn_dtree);
                break;
        }
    } else {
        // Measure: advance the bit position by exactly what the emit branch
        // would write.
        switch (kind) {
            case stored:
                s->pending += (static_cast<uint64_t>(s->bi_valid) + 3 + 7) / 8 + 4 + stored_len;
                s->bi_valid = 0;
                break;
            case fixed:
                count_bits(s, 3 + (s->level > 0 ? s->static_len : fixed_code_bits(s)));
                break;
            case dynamic:
                count_bits(s, 3 + s->opt_len);
                break;
        }
    }

    init_block(s);

    if (last) {
        if (counter == nullptr) {
            bi_windup(s);
        } else {
            if (s->bi_valid > 0) s->pending++;
            s->bi_valid = 0;
        }
    }
    if (counter != nullptr) {
        *counter += s->pending;
        s->pending = 0;
    }
}

}  // namespace zlibdeflate
