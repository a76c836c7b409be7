// Levels 0 to 7: the hash-chain match finder with the greedy parser (levels 0
// to 4) and the lazy parser (levels 5 to 7).
//
// Match finder. Every position is filed under a hash of its next 4 bytes;
// positions with the same hash are linked newest first, so walking a chain
// visits candidate matches from the nearest to the farthest. A second table,
// indexed by a hash of only 3 bytes, keeps just the most recent position per
// hash: length-3 matches are worth little unless they are near, and one entry
// finds the nearest cheaply. The walk visits at most `max_search_depth` nodes
// and stops early at a match of `nice_match_length`, which is how the levels
// trade speed for ratio.
//
// Positions are 16-bit offsets from a window base. When the current position
// reaches base + 32768, every table entry is lowered by 32768 (what falls out
// of the window saturates at the empty value) and the base moves forward, so
// the tables never need more than 16 bits and never need clearing mid-stream.
// A node counts only while it lies less than 32768 bytes back: offsets go up
// to 32,767.
//
// The hashes of the position after the current one are computed one step
// ahead, so their table lines can be fetched from memory while the current
// position is searched.

#include <algorithm>

#include "deflate/levels/compressor.h"
#include "deflate/levels/matchfinder.h"

namespace levels {

namespace {

// The finder reads 4 bytes at the current position and 4 bytes at the next
// one to hash it: it needs 5 readable bytes.
constexpr u32 HC_MATCHFINDER_REQUIRED_NBYTES = 5;
constexpr u32 HC_WINDOW_MASK = MATCHFINDER_WINDOW_SIZE - 1;

void hc_matchfinder_init(hc_matchfinder* mf) {
    matchfinder_init(mf->hash3_tab, std::size(mf->hash3_tab));
    matchfinder_init(mf->hash4_tab, std::size(mf->hash4_tab));
}

void hc_matchfinder_slide_window(hc_matchfinder* mf) {
    matchfinder_rebase(mf->hash3_tab, std::size(mf->hash3_tab));
    matchfinder_rebase(mf->hash4_tab, std::size(mf->hash4_tab));
    matchfinder_rebase(mf->next_tab, std::size(mf->next_tab));
}

inline void hc_compute_next_hashes(u32 next_hashes[2], const u8* in_next) {
    const u32 seq = load_u32_unaligned(in_next);
    next_hashes[0] = lz_hash(seq & 0xFFFFFF, HC_MATCHFINDER_HASH3_ORDER);
    next_hashes[1] = lz_hash(seq, HC_MATCHFINDER_HASH4_ORDER);
}

// Inputs up to this size put the tables back entry by entry when they are
// done, so that a run of small inputs (the lines of the filter trials) costs
// in proportion to their size, not to the 192 KB of the two tables. Far
// below the window size: no such input ever slides the window.
constexpr size_t HC_SMALL_INPUT = 8192;

// Empty tables for a new input: a full fill unless the last call left them
// empty.
void hc_matchfinder_start(libdeflate_compressor* c) {
    if (!c->p.g.hc_tables_empty)
        hc_matchfinder_init(&c->p.g.hc_mf);
    c->p.g.hc_tables_empty = false;
}

// At the end of a call on `in`: when the input was small, empties exactly the
// entries it can have filed. A position is filed under the hashes held in
// next_hashes, which are computed only from the 4 bytes at a position of the
// input that has 4 bytes to read (or are the 0, 0 they start with); the next
// chains need no clearing, since they are reached only from the heads.
void hc_matchfinder_finish(libdeflate_compressor* c, const u8* in, size_t in_nbytes) {
    if (in_nbytes > HC_SMALL_INPUT)
        return;
    hc_matchfinder* mf = &c->p.g.hc_mf;
    mf->hash3_tab[0] = MATCHFINDER_INITVAL;
    mf->hash4_tab[0] = MATCHFINDER_INITVAL;
    for (size_t i = 0; i + 4 <= in_nbytes; i++) {
        u32 hashes[2];
        hc_compute_next_hashes(hashes, in + i);
        mf->hash3_tab[hashes[0]] = MATCHFINDER_INITVAL;
        mf->hash4_tab[hashes[1]] = MATCHFINDER_INITVAL;
    }
    c->p.g.hc_tables_empty = true;
}

inline void hc_prefetch(const hc_matchfinder* mf, const u32 next_hashes[2]) {
    __builtin_prefetch(&mf->hash3_tab[next_hashes[0]]);
    __builtin_prefetch(&mf->hash4_tab[next_hashes[1]]);
}

// Finds the longest match at `in_next` that is longer than `best_len`, and
// files the position. Returns the best length (best_len itself when nothing
// longer was found) and its offset in *offset_ret.
inline u32 hc_matchfinder_longest_match(hc_matchfinder* mf, const u8** in_base_p, const u8* in_next,
                                        u32 best_len, u32 max_len, u32 nice_len, u32 max_search_depth,
                                        u32 next_hashes[2], u32* offset_ret) {
    u32 depth_remaining = max_search_depth;
    const u8* best_matchptr = in_next;

    s32 cur_pos = static_cast<s32>(in_next - *in_base_p);
    if (cur_pos >= static_cast<s32>(MATCHFINDER_WINDOW_SIZE)) {
        hc_matchfinder_slide_window(mf);
        *in_base_p += MATCHFINDER_WINDOW_SIZE;
        cur_pos -= MATCHFINDER_WINDOW_SIZE;
    }
    const u8* const in_base = *in_base_p;
    const s32 cutoff = cur_pos - static_cast<s32>(MATCHFINDER_WINDOW_SIZE);

    if (max_len < HC_MATCHFINDER_REQUIRED_NBYTES)
        goto out;

    {
        const u32 hash3 = next_hashes[0];
        const u32 hash4 = next_hashes[1];

        // The heads of both chains; the current position becomes the new head.
        const s32 cur_node3 = mf->hash3_tab[hash3];
        s32 cur_node4 = mf->hash4_tab[hash4];
        mf->hash3_tab[hash3] = static_cast<s16>(cur_pos);
        mf->hash4_tab[hash4] = static_cast<s16>(cur_pos);
        mf->next_tab[cur_pos] = static_cast<s16>(cur_node4);

        hc_compute_next_hashes(next_hashes, in_next + 1);
        hc_prefetch(mf, next_hashes);

        const u32 seq4 = load_u32_unaligned(in_next);
        const u8* matchptr;

        if (best_len < 4) {
            if (cur_node3 <= cutoff)
                goto out;

            // The nearest position with the same 3-byte hash.
            if (best_len < 3) {
                matchptr = in_base + cur_node3;
                if (load_u24_unaligned(matchptr) == (seq4 & 0xFFFFFF)) {
                    best_len = 3;
                    best_matchptr = matchptr;
                }
            }

            // The first node of the 4-byte chain whose first 4 bytes agree.
            if (cur_node4 <= cutoff)
                goto out;
            for (;;) {
                matchptr = in_base + cur_node4;
                if (load_u32_unaligned(matchptr) == seq4)
                    break;
                cur_node4 = mf->next_tab[cur_node4 & HC_WINDOW_MASK];
                if (cur_node4 <= cutoff || --depth_remaining == 0)
                    goto out;
            }

            best_matchptr = matchptr;
            best_len = lz_extend(in_next, matchptr, 4, max_len);
            if (best_len >= nice_len)
                goto out;
            cur_node4 = mf->next_tab[cur_node4 & HC_WINDOW_MASK];
            if (cur_node4 <= cutoff || --depth_remaining == 0)
                goto out;
        } else {
            if (cur_node4 <= cutoff || best_len >= nice_len)
                goto out;
        }

        // Longer matches. A candidate must agree on the 4 bytes that end at
        // the current best length (the likeliest place to differ) and on its
        // first 4 bytes before it is extended. best_len < nice_len <= max_len
        // here, so the read at best_len stays inside the input.
        for (;;) {
            for (;;) {
                matchptr = in_base + cur_node4;
                if (load_u32_unaligned(matchptr + best_len - 3) == load_u32_unaligned(in_next + best_len - 3) &&
                    load_u32_unaligned(matchptr) == seq4)
                    break;
                cur_node4 = mf->next_tab[cur_node4 & HC_WINDOW_MASK];
                if (cur_node4 <= cutoff || --depth_remaining == 0)
                    goto out;
            }

            const u32 len = lz_extend(in_next, matchptr, 4, max_len);
            if (len > best_len) {
                best_len = len;
                best_matchptr = matchptr;
                if (best_len >= nice_len)
                    goto out;
            }
            cur_node4 = mf->next_tab[cur_node4 & HC_WINDOW_MASK];
            if (cur_node4 <= cutoff || --depth_remaining == 0)
                goto out;
        }
    }
out:
    *offset_ret = static_cast<u32>(in_next - best_matchptr);
    return best_len;
}

// Files `count` positions from `in_next` without searching; returns the
// position after them. Near the end of the input they are only passed over:
// no search will follow there.
inline const u8* hc_matchfinder_skip_bytes(hc_matchfinder* mf, const u8** in_base_p, const u8* in_next,
                                           const u8* in_end, u32 count, u32 next_hashes[2]) {
    if (static_cast<size_t>(in_end - in_next) < count + HC_MATCHFINDER_REQUIRED_NBYTES)
        return in_next + count;

    s32 cur_pos = static_cast<s32>(in_next - *in_base_p);
    do {
        if (cur_pos >= static_cast<s32>(MATCHFINDER_WINDOW_SIZE)) {
            hc_matchfinder_slide_window(mf);
            *in_base_p += MATCHFINDER_WINDOW_SIZE;
            cur_pos -= MATCHFINDER_WINDOW_SIZE;
        }
        const u32 hash3 = next_hashes[0];
        const u32 hash4 = next_hashes[1];
        mf->hash3_tab[hash3] = static_cast<s16>(cur_pos);
        mf->next_tab[cur_pos] = mf->hash4_tab[hash4];
        mf->hash4_tab[hash4] = static_cast<s16>(cur_pos);

        in_next++;
        cur_pos++;
        hc_compute_next_hashes(next_hashes, in_next);
        hc_prefetch(mf, next_hashes);
    } while (--count != 0);
    return in_next;
}

// ---------------------------------------------------------------------------
// Parsing

inline void choose_literal(libdeflate_compressor* c, u8 literal, u32* litrunlen) {
    c->freqs.litlen[literal]++;
    ++*litrunlen;
}

inline void choose_match(libdeflate_compressor* c, u32 length, u32 offset, u32* litrunlen,
                         deflate_sequence** next_seq) {
    const unsigned length_slot = deflate_length_slot[length];
    const unsigned offset_slot = c->offset_slot_fast[offset];
    c->freqs.litlen[DEFLATE_FIRST_LEN_SYM + length_slot]++;
    c->freqs.offset[offset_slot]++;

    deflate_sequence* seq = *next_seq;
    LEVELS_CHECK(seq < c->p.g.sequences + SEQ_STORE_LENGTH - 1, "sequence store full");
    seq->litrunlen_and_length = *litrunlen | (length << SEQ_LENGTH_SHIFT);
    seq->offset = static_cast<u16>(offset);
    seq->length_slot = static_cast<u8>(length_slot);
    seq->offset_symbol = static_cast<u8>(offset_slot);
    *next_seq = seq + 1;
    *litrunlen = 0;
}

inline void finish_sequences(deflate_sequence* seq, u32 litrunlen) {
    seq->litrunlen_and_length = litrunlen;  // length 0 closes the block
}

}  // namespace

// Greedy: take the longest match found at each position, else a literal.
size_t deflate_compress_greedy(libdeflate_compressor* c, const u8* in, size_t in_nbytes, u8* out,
                               size_t out_nbytes_avail) {
    const u8* in_next = in;
    const u8* const in_end = in + in_nbytes;
    const u8* in_cur_base = in;
    u32 max_len = DEFLATE_MAX_MATCH_LEN;
    u32 nice_len = std::min(c->nice_match_length, max_len);
    u32 next_hashes[2] = {0, 0};
    hc_matchfinder* mf = &c->p.g.hc_mf;

    deflate_output_bitstream os;
    deflate_init_output(&os, out, out_nbytes_avail);
    hc_matchfinder_start(c);

    do {
        const u8* const in_block_begin = in_next;
        const u8* const in_max_block_end = max_block_end(in_next, in_end);
        u32 litrunlen = 0;
        deflate_sequence* next_seq = c->p.g.sequences;
        begin_block(c);

        do {
            adjust_max_and_nice_len(&max_len, &nice_len, in_next, in_end);
            u32 offset;
            const u32 length = hc_matchfinder_longest_match(mf, &in_cur_base, in_next, DEFLATE_MIN_MATCH_LEN - 1,
                                                            max_len, nice_len, c->max_search_depth, next_hashes,
                                                            &offset);
            if (length >= DEFLATE_MIN_MATCH_LEN) {
                choose_match(c, length, offset, &litrunlen, &next_seq);
                observe_match(&c->split_stats, length);
                in_next = hc_matchfinder_skip_bytes(mf, &in_cur_base, in_next + 1, in_end, length - 1, next_hashes);
            } else {
                choose_literal(c, *in_next, &litrunlen);
                observe_literal(&c->split_stats, *in_next);
                in_next++;
            }
        } while (in_next < in_max_block_end && !should_end_block(&c->split_stats, in_block_begin, in_next, in_end));

        finish_sequences(next_seq, litrunlen);
        deflate_flush_block(c, &os, in_block_begin, static_cast<u32>(in_next - in_block_begin), in_next == in_end,
                            c->p.g.sequences);
    } while (in_next != in_end);

    hc_matchfinder_finish(c, in, in_nbytes);
    return deflate_flush_output(&os);
}

// Lazy: before taking a match, look one position further; when a longer match
// starts there, emit one literal and consider that one instead.
size_t deflate_compress_lazy(libdeflate_compressor* c, const u8* in, size_t in_nbytes, u8* out,
                             size_t out_nbytes_avail) {
    const u8* in_next = in;
    const u8* const in_end = in + in_nbytes;
    const u8* in_cur_base = in;
    u32 max_len = DEFLATE_MAX_MATCH_LEN;
    u32 nice_len = std::min(c->nice_match_length, max_len);
    u32 next_hashes[2] = {0, 0};
    hc_matchfinder* mf = &c->p.g.hc_mf;

    deflate_output_bitstream os;
    deflate_init_output(&os, out, out_nbytes_avail);
    hc_matchfinder_start(c);

    do {
        const u8* const in_block_begin = in_next;
        const u8* const in_max_block_end = max_block_end(in_next, in_end);
        u32 litrunlen = 0;
        deflate_sequence* next_seq = c->p.g.sequences;
        begin_block(c);

        do {
            adjust_max_and_nice_len(&max_len, &nice_len, in_next, in_end);
            u32 cur_offset;
            u32 cur_len = hc_matchfinder_longest_match(mf, &in_cur_base, in_next, DEFLATE_MIN_MATCH_LEN - 1,
                                                       max_len, nice_len, c->max_search_depth, next_hashes,
                                                       &cur_offset);
            in_next++;
            if (cur_len < DEFLATE_MIN_MATCH_LEN) {
                choose_literal(c, in_next[-1], &litrunlen);
                observe_literal(&c->split_stats, in_next[-1]);
                continue;
            }

            for (;;) {
                observe_match(&c->split_stats, cur_len);

                // A match this long is taken without looking further.
                if (cur_len >= nice_len) {
                    choose_match(c, cur_len, cur_offset, &litrunlen, &next_seq);
                    in_next = hc_matchfinder_skip_bytes(mf, &in_cur_base, in_next, in_end, cur_len - 1, next_hashes);
                    break;
                }

                // Does a longer match start at the next position? Half the
                // search depth is enough for this second look.
                adjust_max_and_nice_len(&max_len, &nice_len, in_next, in_end);
                u32 next_offset;
                const u32 next_len = hc_matchfinder_longest_match(mf, &in_cur_base, in_next, cur_len, max_len,
                                                                  nice_len, c->max_search_depth / 2, next_hashes,
                                                                  &next_offset);
                in_next++;
                if (next_len > cur_len) {
                    // Emit the byte where the current match started as a
                    // literal and go on with the longer match.
                    choose_literal(c, in_next[-2], &litrunlen);
                    cur_len = next_len;
                    cur_offset = next_offset;
                    continue;
                }

                choose_match(c, cur_len, cur_offset, &litrunlen, &next_seq);
                in_next = hc_matchfinder_skip_bytes(mf, &in_cur_base, in_next, in_end, cur_len - 2, next_hashes);
                break;
            }
        } while (in_next < in_max_block_end && !should_end_block(&c->split_stats, in_block_begin, in_next, in_end));

        finish_sequences(next_seq, litrunlen);
        deflate_flush_block(c, &os, in_block_begin, static_cast<u32>(in_next - in_block_begin), in_next == in_end,
                            c->p.g.sequences);
    } while (in_next != in_end);

    hc_matchfinder_finish(c, in, in_nbytes);
    return deflate_flush_output(&os);
}

}  // namespace levels
