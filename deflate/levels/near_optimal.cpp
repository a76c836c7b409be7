// Levels 8 to 13, 80, 88 and 89: the binary-tree match finder and the
// near-optimal parser.
//
// Match finder. Positions with the same hash of their next 4 bytes form a
// binary search tree ordered by the bytes that follow them, with the newest
// position at the root. Inserting the current position walks down from the
// root like a search: every node passed on the way is a candidate match, and
// the walk re-hangs the nodes into the left (smaller) and right (larger)
// subtrees of the new root as it goes. Because the tree is ordered, the
// common prefix with the current position only grows along the walk (bounded
// below by the shorter of the two sides' prefixes), so the walk meets longer
// and longer matches and reports each one that beats all before it: one
// search yields the best match for every length. A small 3-byte hash table,
// two positions per hash, adds near matches of length 3.
//
// Parser. Each block is first searched as a whole: every position's matches
// go into a cache. Then the cheapest way through the block is found by
// dynamic programming from the end backwards, over a model of what each
// literal, length and offset costs in bits (in eighths of a bit, so that the
// arithmetic stays in integers). The chosen literals and matches give symbol
// counts, from which Huffman codes and thus a better cost model follow; the
// search through the cache is repeated with that model as often as the level
// asks. The last choice goes to the block writer as a chain of items.

#include <algorithm>

#include "deflate/levels/compressor.h"
#include "deflate/levels/matchfinder.h"

namespace levels {

namespace {

// 4 bytes hashed at the current position and 4 at the next one.
constexpr u32 BT_MATCHFINDER_REQUIRED_NBYTES = 5;
constexpr u32 BT_WINDOW_MASK = MATCHFINDER_WINDOW_SIZE - 1;

void bt_matchfinder_init(bt_matchfinder* mf) {
    matchfinder_init(&mf->hash3_tab[0][0], std::size(mf->hash3_tab) * BT_MATCHFINDER_HASH3_WAYS);
    matchfinder_init(mf->hash4_tab, std::size(mf->hash4_tab));
}

void bt_matchfinder_slide_window(bt_matchfinder* mf) {
    matchfinder_rebase(&mf->hash3_tab[0][0], std::size(mf->hash3_tab) * BT_MATCHFINDER_HASH3_WAYS);
    matchfinder_rebase(mf->hash4_tab, std::size(mf->hash4_tab));
    matchfinder_rebase(mf->child_tab, std::size(mf->child_tab));
}

inline s16* bt_left_child(bt_matchfinder* mf, s32 node) {
    return &mf->child_tab[2 * (node & BT_WINDOW_MASK) + 0];
}

inline s16* bt_right_child(bt_matchfinder* mf, s32 node) {
    return &mf->child_tab[2 * (node & BT_WINDOW_MASK) + 1];
}

inline void bt_compute_next_hashes(u32 next_hashes[2], const u8* in_next) {
    const u32 seq = load_u32_unaligned(in_next);
    next_hashes[0] = lz_hash(seq & 0xFFFFFF, BT_MATCHFINDER_HASH3_ORDER);
    next_hashes[1] = lz_hash(seq, BT_MATCHFINDER_HASH4_ORDER);
}

// Inserts the position `in_next` (cur_pos from the window base) into the
// trees. With `record_matches`, every match longer than all before it is
// appended at `lz_matchptr` and *best_len_ret receives the best length (3 when
// nothing longer than the length-3 check was found, 0 when nothing was
// searched). Without, the walk only keeps the tree ordered, comparing up to
// nice_len bytes. Returns the end of the recorded matches.
template <bool record_matches>
inline lz_match* bt_matchfinder_advance_one_byte(bt_matchfinder* mf, const u8* in_base, s32 cur_pos,
                                                 const u8* in_next, u32 max_len, u32 nice_len,
                                                 u32 max_search_depth, u32 next_hashes[2], u32* best_len_ret,
                                                 lz_match* lz_matchptr) {
    if (max_len < BT_MATCHFINDER_REQUIRED_NBYTES) {
        *best_len_ret = 0;
        return lz_matchptr;
    }

    const s32 cutoff = cur_pos - static_cast<s32>(MATCHFINDER_WINDOW_SIZE);
    const u32 hash3 = next_hashes[0];
    const u32 hash4 = next_hashes[1];
    bt_compute_next_hashes(next_hashes, in_next + 1);
    __builtin_prefetch(&mf->hash3_tab[next_hashes[0]]);
    __builtin_prefetch(&mf->hash4_tab[next_hashes[1]]);

    // Length 3: the two most recent positions with the same 3-byte hash.
    const s32 cur_node3 = mf->hash3_tab[hash3][0];
    const s32 cur_node3_2 = mf->hash3_tab[hash3][1];
    mf->hash3_tab[hash3][0] = static_cast<s16>(cur_pos);
    mf->hash3_tab[hash3][1] = static_cast<s16>(cur_node3);
    if (record_matches && cur_node3 > cutoff) {
        const u32 seq3 = load_u24_unaligned(in_next);
        if (seq3 == load_u24_unaligned(in_base + cur_node3)) {
            lz_matchptr->length = 3;
            lz_matchptr->offset = static_cast<u16>(in_next - (in_base + cur_node3));
            lz_matchptr++;
        } else if (cur_node3_2 > cutoff && seq3 == load_u24_unaligned(in_base + cur_node3_2)) {
            lz_matchptr->length = 3;
            lz_matchptr->offset = static_cast<u16>(in_next - (in_base + cur_node3_2));
            lz_matchptr++;
        }
    }
    u32 best_len = 3;

    // The current position becomes the root of its 4-byte hash's tree; the
    // old tree is split into its two subtrees along the walk.
    s32 cur_node = mf->hash4_tab[hash4];
    mf->hash4_tab[hash4] = static_cast<s16>(cur_pos);
    s16* pending_lt_ptr = bt_left_child(mf, cur_pos);
    s16* pending_gt_ptr = bt_right_child(mf, cur_pos);

    if (cur_node <= cutoff) {
        *pending_lt_ptr = MATCHFINDER_INITVAL;
        *pending_gt_ptr = MATCHFINDER_INITVAL;
        *best_len_ret = best_len;
        return lz_matchptr;
    }

    u32 best_lt_len = 0;
    u32 best_gt_len = 0;
    u32 len = 0;
    u32 depth_remaining = max_search_depth;
    for (;;) {
        const u8* const matchptr = in_base + cur_node;

        if (matchptr[len] == in_next[len]) {
            len = lz_extend(in_next, matchptr, len + 1, record_matches ? max_len : nice_len);
            if (!record_matches || len > best_len) {
                if (record_matches) {
                    best_len = len;
                    lz_matchptr->length = static_cast<u16>(len);
                    lz_matchptr->offset = static_cast<u16>(in_next - matchptr);
                    lz_matchptr++;
                }
                if (len >= nice_len) {
                    // Long enough: the current position takes the node's
                    // place in the tree, with the node's two subtrees.
                    *pending_lt_ptr = *bt_left_child(mf, cur_node);
                    *pending_gt_ptr = *bt_right_child(mf, cur_node);
                    *best_len_ret = best_len;
                    return lz_matchptr;
                }
            }
        }

        // len < nice_len <= max_len: the byte at len exists on both sides.
        if (matchptr[len] < in_next[len]) {
            *pending_lt_ptr = static_cast<s16>(cur_node);
            pending_lt_ptr = bt_right_child(mf, cur_node);
            cur_node = *pending_lt_ptr;
            best_lt_len = len;
            if (best_gt_len < len)
                len = best_gt_len;
        } else {
            *pending_gt_ptr = static_cast<s16>(cur_node);
            pending_gt_ptr = bt_left_child(mf, cur_node);
            cur_node = *pending_gt_ptr;
            best_gt_len = len;
            if (best_lt_len < len)
                len = best_lt_len;
        }

        if (cur_node <= cutoff || --depth_remaining == 0) {
            *pending_lt_ptr = MATCHFINDER_INITVAL;
            *pending_gt_ptr = MATCHFINDER_INITVAL;
            *best_len_ret = best_len;
            return lz_matchptr;
        }
    }
}

// ---------------------------------------------------------------------------
// Cost model

// Costs before anything is known of the data: about 8.25 bits per literal,
// 7.5 bits per length symbol and about 5 bits per offset symbol, plus their
// extra bits.
constexpr u32 DEFAULT_LITERAL_COST = 66;
constexpr u32 DEFAULT_LENGTH_SLOT_COST = 60;
constexpr u32 DEFAULT_OFFSET_SLOT_COST = 39;

// Costs of symbols the current code leaves out: they were rare, so they are
// priced as long codewords.
constexpr u32 LITERAL_NOSTAT_BITS = 13;
constexpr u32 LENGTH_NOSTAT_BITS = 13;
constexpr u32 OFFSET_NOSTAT_BITS = 10;

// The cost of a path past the end of the block: more than any real path.
constexpr u32 INFINITE_COST = 0x80000000;

u32 default_length_cost(unsigned len) {
    return DEFAULT_LENGTH_SLOT_COST + 8 * deflate_extra_length_bits[deflate_length_slot[len]];
}

u32 default_offset_slot_cost(unsigned slot) {
    return slot < DEFLATE_NUM_OFFSET_SLOTS ? DEFAULT_OFFSET_SLOT_COST + 8 * deflate_extra_offset_bits[slot] : 0;
}

void set_default_costs(deflate_costs* costs) {
    for (unsigned i = 0; i < 256; i++)
        costs->literal[i] = DEFAULT_LITERAL_COST;
    for (unsigned len = DEFLATE_MIN_MATCH_LEN; len <= DEFLATE_MAX_MATCH_LEN; len++)
        costs->length[len] = default_length_cost(len);
    for (unsigned slot = 0; slot < DEFLATE_NUM_OFFSET_SYMS; slot++)
        costs->offset_slot[slot] = default_offset_slot_cost(slot);
}

// The previous block's costs are a better start than the defaults, but the
// new block may differ: move each cost halfway back to its default.
inline void adjust_cost(u32* cost, u32 default_cost) {
    *cost += static_cast<u32>(static_cast<s32>(default_cost - *cost) >> 1);
}

void adjust_costs(deflate_costs* costs) {
    for (unsigned i = 0; i < 256; i++)
        adjust_cost(&costs->literal[i], DEFAULT_LITERAL_COST);
    for (unsigned len = DEFLATE_MIN_MATCH_LEN; len <= DEFLATE_MAX_MATCH_LEN; len++)
        adjust_cost(&costs->length[len], default_length_cost(len));
    for (unsigned slot = 0; slot < DEFLATE_NUM_OFFSET_SYMS; slot++)
        adjust_cost(&costs->offset_slot[slot], default_offset_slot_cost(slot));
}

// Costs from the codeword lengths of a code built for this block.
void set_costs_from_codes(deflate_costs* costs, const deflate_lens* lens) {
    for (unsigned i = 0; i < 256; i++) {
        const u32 bits = lens->litlen[i] != 0 ? lens->litlen[i] : LITERAL_NOSTAT_BITS;
        costs->literal[i] = 8 * bits;
    }
    for (unsigned len = DEFLATE_MIN_MATCH_LEN; len <= DEFLATE_MAX_MATCH_LEN; len++) {
        const unsigned slot = deflate_length_slot[len];
        const u32 codeword_len = lens->litlen[DEFLATE_FIRST_LEN_SYM + slot];
        const u32 bits = (codeword_len != 0 ? codeword_len : LENGTH_NOSTAT_BITS) + deflate_extra_length_bits[slot];
        costs->length[len] = 8 * bits;
    }
    for (unsigned slot = 0; slot < DEFLATE_NUM_OFFSET_SLOTS; slot++) {
        const u32 codeword_len = lens->offset[slot];
        const u32 bits = (codeword_len != 0 ? codeword_len : OFFSET_NOSTAT_BITS) + deflate_extra_offset_bits[slot];
        costs->offset_slot[slot] = 8 * bits;
    }
}

// ---------------------------------------------------------------------------
// Block optimisation

// The cheapest path from every position to the end of the block, from the
// end backwards: at each position a literal, or any length up to that of a
// cached match. Each length is priced with the first (nearest) cached match
// that reaches it; only a strictly cheaper choice replaces the best so far, so
// ties go to the literal and then to the shorter length.
void find_min_cost_path(libdeflate_compressor* c, u32 block_length, const lz_match* cache_ptr) {
    deflate_optimum_node* const nodes = c->p.n.optimum_nodes;
    const deflate_costs& costs = c->p.n.costs;
    deflate_optimum_node* cur_node = nodes + block_length;

    cur_node->cost_to_end = 0;
    do {
        cur_node--;
        cache_ptr--;

        const u32 num_matches = cache_ptr->length;
        const u32 literal = cache_ptr->offset;

        u32 best_cost = costs.literal[literal] + (cur_node + 1)->cost_to_end;
        u32 best_item = (literal << OPTIMUM_OFFSET_SHIFT) | 1;

        if (num_matches != 0) {
            const lz_match* match = cache_ptr - num_matches;
            u32 len = DEFLATE_MIN_MATCH_LEN;
            do {
                const u32 offset = match->offset;
                const u32 offset_cost = costs.offset_slot[c->offset_slot_fast[offset]];
                const u32 offset_item = offset << OPTIMUM_OFFSET_SHIFT;
                const u32 match_len = match->length;
                do {
                    const u32 cost_to_end = offset_cost + costs.length[len] + cur_node[len].cost_to_end;
                    const bool cheaper = cost_to_end < best_cost;
                    best_cost = cheaper ? cost_to_end : best_cost;
                    best_item = cheaper ? (offset_item | len) : best_item;
                } while (++len <= match_len);
            } while (++match != cache_ptr);
            cache_ptr -= num_matches;
        }
        cur_node->cost_to_end = best_cost;
        cur_node->item = best_item;
    } while (cur_node != nodes);
}

// Counts the symbols of the chosen path into c->freqs.
void tally_item_list(libdeflate_compressor* c, u32 block_length) {
    std::memset(&c->freqs, 0, sizeof(c->freqs));
    const deflate_optimum_node* node = c->p.n.optimum_nodes;
    const deflate_optimum_node* const end_node = node + block_length;
    do {
        const u32 length = node->item & OPTIMUM_LEN_MASK;
        const u32 offset_or_literal = node->item >> OPTIMUM_OFFSET_SHIFT;
        if (length == 1) {
            c->freqs.litlen[offset_or_literal]++;
        } else {
            c->freqs.litlen[DEFLATE_FIRST_LEN_SYM + deflate_length_slot[length]]++;
            c->freqs.offset[c->offset_slot_fast[offset_or_literal]]++;
        }
        node += length;
    } while (node != end_node);
}

// Chooses the block's items over `num_optim_passes` rounds of path search and
// cost refinement; leaves the last round's counts in c->freqs.
void optimize_block(libdeflate_compressor* c, u32 block_length, const lz_match* cache_end, bool is_first_block) {
    LEVELS_CHECK(block_length <= MAX_BLOCK_LENGTH, "near-optimal block too long");

    // Matches at the last positions may reach past the block's end; such
    // paths must never win.
    deflate_optimum_node* const nodes = c->p.n.optimum_nodes;
    const u32 last_node = std::min(block_length + DEFLATE_MAX_MATCH_LEN - 1, MAX_BLOCK_LENGTH);
    for (u32 i = block_length; i <= last_node; i++)
        nodes[i].cost_to_end = INFINITE_COST;

    if (is_first_block)
        set_default_costs(&c->p.n.costs);
    else
        adjust_costs(&c->p.n.costs);

    for (u32 pass = 1;; pass++) {
        find_min_cost_path(c, block_length, cache_end);
        tally_item_list(c, block_length);
        if (pass >= c->p.n.num_optim_passes)
            break;
        deflate_make_huffman_codes(&c->freqs, &c->codes);
        set_costs_from_codes(&c->p.n.costs, &c->codes.lens);
    }
}

}  // namespace

size_t deflate_compress_near_optimal(libdeflate_compressor* c, const u8* in, size_t in_nbytes, u8* out,
                                     size_t out_nbytes_avail) {
    const u8* in_next = in;
    const u8* const in_end = in + in_nbytes;
    const u8* in_cur_base = in;
    const u8* in_next_slide = in + std::min<size_t>(in_nbytes, MATCHFINDER_WINDOW_SIZE);
    u32 max_len = DEFLATE_MAX_MATCH_LEN;
    u32 nice_len = std::min(c->nice_match_length, max_len);
    u32 next_hashes[2] = {0, 0};
    bt_matchfinder* mf = &c->p.n.bt_mf;
    lz_match* const cache = c->p.n.match_cache;
    bool is_first_block = true;

    deflate_output_bitstream os;
    deflate_init_output(&os, out, out_nbytes_avail);
    bt_matchfinder_init(mf);

    // The window slides when the position reaches base + 32768.
    auto slide_if_needed = [&] {
        if (in_next == in_next_slide) {
            bt_matchfinder_slide_window(mf);
            in_cur_base = in_next;
            in_next_slide = in_next + std::min<size_t>(static_cast<size_t>(in_end - in_next), MATCHFINDER_WINDOW_SIZE);
        }
    };

    do {
        const u8* const in_block_begin = in_next;
        const u8* const in_max_block_end = max_block_end(in_next, in_end);
        const u8* next_observation = in_next;
        lz_match* cache_ptr = cache;
        begin_block(c);

        // Search every position of the block into the cache.
        do {
            adjust_max_and_nice_len(&max_len, &nice_len, in_next, in_end);
            slide_if_needed();

            u32 best_len;
            lz_match* const matches = cache_ptr;
            cache_ptr = bt_matchfinder_advance_one_byte<true>(mf, in_cur_base,
                                                              static_cast<s32>(in_next - in_cur_base), in_next,
                                                              max_len, nice_len, c->max_search_depth, next_hashes,
                                                              &best_len, cache_ptr);

            // The block split heuristic sees the data roughly as a greedy
            // parse would: one observation per match of 4 or more, else per
            // literal.
            if (in_next >= next_observation) {
                if (best_len >= 4) {
                    observe_match(&c->split_stats, best_len);
                    next_observation = in_next + best_len;
                } else {
                    observe_literal(&c->split_stats, *in_next);
                    next_observation = in_next + 1;
                }
            }

            cache_ptr->length = static_cast<u16>(cache_ptr - matches);
            cache_ptr->offset = *in_next;
            cache_ptr++;
            in_next++;

            // Within a match of nice_len or more no position is searched: the
            // positions are only filed, and get headers without matches.
            if (best_len >= DEFLATE_MIN_MATCH_LEN && best_len >= nice_len) {
                for (u32 skip = best_len - 1; skip > 0; skip--) {
                    // The limits shrink at skipped positions too: near the
                    // end of the input the walk must not compare past it.
                    adjust_max_and_nice_len(&max_len, &nice_len, in_next, in_end);
                    slide_if_needed();
                    u32 ignored_len;
                    bt_matchfinder_advance_one_byte<false>(mf, in_cur_base, static_cast<s32>(in_next - in_cur_base),
                                                           in_next, max_len, nice_len, c->max_search_depth,
                                                           next_hashes, &ignored_len, nullptr);
                    cache_ptr->length = 0;
                    cache_ptr->offset = *in_next;
                    cache_ptr++;
                    in_next++;
                }
            }
            LEVELS_CHECK(cache_ptr <= cache + MATCH_CACHE_LENGTH + MATCH_CACHE_MARGIN, "match cache overrun");
        } while (in_next < in_max_block_end && cache_ptr < cache + MATCH_CACHE_LENGTH &&
                 !should_end_block(&c->split_stats, in_block_begin, in_next, in_end));

        const u32 block_length = static_cast<u32>(in_next - in_block_begin);
        optimize_block(c, block_length, cache_ptr, is_first_block);
        is_first_block = false;
        deflate_flush_block(c, &os, in_block_begin, block_length, in_next == in_end, nullptr);
    } while (in_next != in_end);

    return deflate_flush_output(&os);
}

}  // namespace levels
