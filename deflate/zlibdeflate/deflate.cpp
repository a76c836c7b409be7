// The stream layer of the zlib-style deflate: opening, resetting, copying
// and closing streams, the sliding window with its hash chains, the greedy
// and lazy parsers, and the `deflate` / `deflateSize` entry points.
//
// Window. Input is read into a buffer of two window sizes. Matches reach back
// at most one window size less kMinLookahead bytes; when the position gets so
// far into the upper half that a full match might not fit, the upper half is
// copied down and every stored position is lowered by one window size (what
// falls out becomes "none", position 0).
//
// Hash chains. Every position is filed under a hash of its next three bytes,
// updated one byte at a time (shifting older bytes out after three steps):
// `head` holds the newest position of each hash and `prev` links each
// position to the previous one with the same hash, so a chain visits
// candidates from the nearest back. The search follows at most
// `max_chain_length` links, a quarter of that when the match in hand is
// already `good_match` long, and stops at once at `nice_match`.
//
// Parsers. The greedy parser (levels 2 and 3) takes the longest match at
// each position; strings inside a match are hashed only when the match is
// short (`max_lazy_match`), else skipped. The lazy parser (every other
// level) first looks one position further: if the match there is longer, the
// current byte goes out as a literal and the later match is kept in hand;
// the search is skipped once a match of `max_lazy_match` is in hand. With
// Z_FILTERED it ignores matches of 5 bytes or less, which pay little on
// filtered image data.
//
// Blocks end when the symbol lists are full, at a flush and at the end; the
// block layer (trees.cpp) chooses their coding and, in size mode, only
// counts their bytes.

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstdlib>
#include <cstring>

#include "deflate/zlibdeflate/deflate_state.h"
#include "deflate/zlibdeflate/fixed_tables.h"
#include "deflate/zlibdeflate/zlibdeflate.h"

namespace zlibdeflate {

namespace {

enum block_state {
    need_more,       // more input or more output space is needed
    block_done,      // the flush asked for is done
    finish_started,  // the last block is written, but not all of it went out
    finish_done,     // the last block went out
};

// counter null: emit; otherwise the total_out of the stream being measured.
using compress_func = block_state (*)(deflate_state* s, int flush, uLong* counter);

block_state deflate_fast(deflate_state* s, int flush, uLong* counter);
block_state deflate_slow(deflate_state* s, int flush, uLong* counter);

struct config {
    uint16_t good_length;  // a match this long cuts the next search to a quarter
    uint16_t max_lazy;     // greedy: hash inside matches up to this length; lazy: no search beyond it
    uint16_t nice_length;  // stop searching at a match this long
    uint16_t max_chain;    // most chain links followed
    compress_func func;
};

const config kConfigurationTable[10] = {
    {16, 258, 258, 2048, deflate_slow},  // 0: parsed like 1, every block stored
    {16, 258, 258, 4096, deflate_slow},  // 1
    {4, 5, 16, 8, deflate_fast},         // 2
    {4, 6, 32, 32, deflate_fast},        // 3
    {4, 4, 16, 16, deflate_slow},        // 4
    {8, 16, 32, 32, deflate_slow},       // 5
    {8, 16, 128, 128, deflate_slow},     // 6
    {8, 32, 128, 256, deflate_slow},     // 7
    {32, 258, 258, 2048, deflate_slow},  // 8
    {32, 258, 258, 4096, deflate_slow},  // 9
};

constexpr unsigned kNil = 0;  // no position: the end of a hash chain
constexpr int kDefaultMemLevel = 8;
constexpr int kMaxMemLevel = 9;
constexpr int kMaxWBits = 15;

// zlib's message texts.
constexpr const char kStreamErrorText[] = "stream error";
constexpr const char kBufErrorText[] = "buffer error";
constexpr const char kMemErrorText[] = "insufficient memory";

void set_msg(z_stream* strm, const char* text) {
    strm->msg = const_cast<decltype(strm->msg)>(text);
}

int err_return(z_stream* strm, int err) {
    set_msg(strm, err == Z_BUF_ERROR ? kBufErrorText : err == Z_MEM_ERROR ? kMemErrorText : kStreamErrorText);
    return err;
}

// A stream whose state exists, belongs to this very record and is in a
// known status. A record copied byte for byte from another shares that
// one's state and fails here, so it can neither run nor free it.
bool stream_ok(z_stream* strm) {
    if (strm == nullptr || strm->state == nullptr || strm->zalloc == nullptr || strm->zfree == nullptr) {
        return false;
    }
    const deflate_state* s = state_of(strm);
    return s->strm == strm &&
           (s->status == kInitState || s->status == kBusyState || s->status == kFinishState);
}

// Orders the flush values by strength: Z_BLOCK (5) lies between
// Z_NO_FLUSH and Z_PARTIAL_FLUSH.
int rank(int f) {
    return (f << 1) - (f > 4 ? 9 : 0);
}

inline unsigned max_dist(const deflate_state* s) {
    return s->w_size - kMinLookahead;
}

inline void update_hash(const deflate_state* s, unsigned& h, uint8_t c) {
    h = ((h << s->hash_shift) ^ c) & s->hash_mask;
}

// Files the string at `str` under its hash; returns the previous head of
// that chain.
inline unsigned insert_string(deflate_state* s, unsigned str) {
    update_hash(s, s->ins_h, s->window[str + (kMinMatch - 1)]);
    const unsigned match_head = s->head[s->ins_h];
    s->prev[str & s->w_mask] = static_cast<uint16_t>(match_head);
    s->head[s->ins_h] = static_cast<uint16_t>(str);
    return match_head;
}

// The hash under which the string at `p` is filed: what insert_string
// computes there, its three bytes shifted in one after the other (three
// shifts push any older byte out of the mask).
inline unsigned hash_at(const deflate_state* s, const uint8_t* p) {
    unsigned h = p[0];
    update_hash(s, h, p[1]);
    update_hash(s, h, p[2]);
    return h;
}

// The end of the data in the window; every string filed so far starts at
// least three bytes before it.
inline unsigned data_end(const deflate_state* s) {
    return s->strstart + s->lookahead;
}

// Empties the hash table. Every string is filed under the hash of its own
// three bytes, and those bytes stay where they are until a slide moves them
// down together with the positions that point at them; so every nonzero head
// is the hash of the string at a position before data_end - 2. When the
// window holds little data, emptying the heads of just those strings is far
// cheaper than clearing the whole table, and a stream reset for every short
// input (a filter trial per candidate line) then costs in proportion to the
// input. The table must already hold only such heads: deflateInit2_ clears
// it whole first.
void clear_hash(deflate_state* s) {
    const unsigned end = data_end(s);
    if (end <= s->hash_size / 8) {
        for (unsigned p = 0; p + kMinMatch <= end; p++) s->head[hash_at(s, s->window + p)] = kNil;
    } else {
        std::memset(s->head, 0, static_cast<size_t>(s->hash_size) * sizeof(s->head[0]));
    }
    s->mark_lost = true;
}

void lm_init(deflate_state* s) {
    s->window_size = 2 * static_cast<uint64_t>(s->w_size);
    clear_hash(s);
    const config& row = kConfigurationTable[s->level];
    s->max_lazy_match = row.max_lazy;
    s->good_match = row.good_length;
    s->nice_match = row.nice_length;
    s->max_chain_length = row.max_chain;

    s->strstart = 0;
    s->block_start = 0;
    s->lookahead = 0;
    s->insert = 0;
    s->match_length = s->prev_length = kMinMatch - 1;
    s->match_available = 0;
    s->ins_h = 0;
}

void put_byte(deflate_state* s, unsigned c) {
    s->pending_buf[s->pending++] = static_cast<uint8_t>(c);
}

// Two bytes, most significant first (zlib header and trailer).
void put_short_msb(deflate_state* s, unsigned b) {
    put_byte(s, (b >> 8) & 0xff);
    put_byte(s, b & 0xff);
}

// Copies as much pending output as fits to next_out. Emit mode only.
void flush_pending(z_stream* strm) {
    deflate_state* s = state_of(strm);
    _tr_flush_bits(s);
    const uint64_t len = std::min<uint64_t>(s->pending, strm->avail_out);
    if (len == 0) return;
    std::memcpy(strm->next_out, s->pending_out, len);
    strm->next_out += len;
    s->pending_out += len;
    strm->total_out += len;
    strm->avail_out -= static_cast<uInt>(len);
    s->pending -= len;
    if (s->pending == 0) s->pending_out = s->pending_buf;
}

// Reads up to `size` bytes of input into buf; updates the Adler-32 of a
// zlib-wrapped stream.
unsigned read_buf(z_stream* strm, uint8_t* buf, unsigned size) {
    unsigned len = std::min(strm->avail_in, size);
    if (len == 0) return 0;
    strm->avail_in -= len;
    std::memcpy(buf, strm->next_in, len);
    if (state_of(strm)->wrap == 1) strm->adler = adler32(strm->adler, buf, len);
    strm->next_in += len;
    strm->total_in += len;
    return len;
}

// Lowers every stored position by one window size; those that fall out of
// the window become kNil.
void slide_hash(deflate_state* s) {
    const unsigned wsize = s->w_size;
    for (unsigned n = 0; n < s->hash_size; n++) {
        const unsigned m = s->head[n];
        s->head[n] = static_cast<uint16_t>(m >= wsize ? m - wsize : kNil);
    }
    for (unsigned n = 0; n < wsize; n++) {
        const unsigned m = s->prev[n];
        s->prev[n] = static_cast<uint16_t>(m >= wsize ? m - wsize : kNil);
    }
}

// Fills the window when the lookahead is short: slides it when the position
// is too far up, reads input, hashes the strings whose bytes were missing,
// and makes sure the kMaxMatch bytes after the data have a defined value
// (the match search may read there, never use them).
void fill_window(deflate_state* s) {
    const unsigned wsize = s->w_size;
    do {
        unsigned more = static_cast<unsigned>(s->window_size - s->lookahead - s->strstart);

        if (s->strstart >= wsize + max_dist(s)) {
            s->mark_lost = true;
            std::memcpy(s->window, s->window + wsize, wsize);
            s->match_start -= wsize;
            s->strstart -= wsize;
            s->block_start -= static_cast<long>(wsize);
            slide_hash(s);
            more += wsize;
        }
        if (s->strm->avail_in == 0) break;

        const unsigned n = read_buf(s->strm, s->window + s->strstart + s->lookahead, more);
        s->lookahead += n;

        // Hash the strings left unhashed at the end of the previous input
        // now that their bytes are here.
        if (s->lookahead + s->insert >= kMinMatch) {
            unsigned str = s->strstart - s->insert;
            s->ins_h = s->window[str];
            update_hash(s, s->ins_h, s->window[str + 1]);
            while (s->insert) {
                update_hash(s, s->ins_h, s->window[str + kMinMatch - 1]);
                s->prev[str & s->w_mask] = s->head[s->ins_h];
                s->head[s->ins_h] = static_cast<uint16_t>(str);
                str++;
                s->insert--;
                if (s->lookahead + s->insert < kMinMatch) break;
            }
        }
    } while (s->lookahead < kMinLookahead && s->strm->avail_in != 0);

    // Zero the kMaxMatch bytes after the data where they were never written.
    if (s->high_water < s->window_size) {
        const uint64_t curr = static_cast<uint64_t>(s->strstart) + s->lookahead;
        if (s->high_water < curr) {
            const uint64_t init = std::min<uint64_t>(s->window_size - curr, kMaxMatch);
            std::memset(s->window + curr, 0, init);
            s->high_water = curr + init;
        } else if (s->high_water < curr + kMaxMatch) {
            const uint64_t init =
                std::min<uint64_t>(curr + kMaxMatch - s->high_water, s->window_size - s->high_water);
            std::memset(s->window + s->high_water, 0, init);
            s->high_water += init;
        }
    }
}

// Number of equal bytes at a and b, at most `limit` (a multiple of 8),
// compared eight at a time.
inline unsigned common_length(const uint8_t* a, const uint8_t* b, unsigned limit) {
    unsigned len = 0;
    while (len < limit) {
        uint64_t x, y;
        std::memcpy(&x, a + len, 8);
        std::memcpy(&y, b + len, 8);
        const uint64_t diff = x ^ y;
        if (diff != 0) {
            if constexpr (std::endian::native == std::endian::little) {
                return len + static_cast<unsigned>(__builtin_ctzll(diff) >> 3);
            } else {
                return len + static_cast<unsigned>(__builtin_clzll(diff) >> 3);
            }
        }
        len += 8;
    }
    return limit;
}

// The longest match at strstart along the chain from cur_match that is
// longer than prev_length; sets match_start. Returns its length, or
// prev_length when none is longer, at most the lookahead.
unsigned longest_match(deflate_state* s, unsigned cur_match) {
    unsigned chain_length = s->max_chain_length;
    const uint8_t* scan = s->window + s->strstart;
    unsigned best_len = s->prev_length;
    int nice_match = s->nice_match;
    const unsigned limit = s->strstart > max_dist(s) ? s->strstart - max_dist(s) : kNil;
    const uint16_t* prev = s->prev;
    const unsigned wmask = s->w_mask;

    uint8_t scan_end1 = scan[best_len - 1];
    uint8_t scan_end = scan[best_len];

    if (s->prev_length >= s->good_match) chain_length >>= 2;
    if (static_cast<unsigned>(nice_match) > s->lookahead) nice_match = static_cast<int>(s->lookahead);

    do {
        const uint8_t* match = s->window + cur_match;
        // A candidate can beat best_len only if it agrees at best_len and
        // best_len - 1; the first two bytes rule out hash collisions.
        if (match[best_len] != scan_end || match[best_len - 1] != scan_end1 || match[0] != scan[0] ||
            match[1] != scan[1]) {
            continue;
        }
        const unsigned len = 2 + common_length(scan + 2, match + 2, kMaxMatch - 2);
        if (len > best_len) {
            s->match_start = cur_match;
            best_len = len;
            if (static_cast<int>(len) >= nice_match) break;
            scan_end1 = scan[best_len - 1];
            scan_end = scan[best_len];
        }
    } while ((cur_match = prev[cur_match & wmask]) > limit && --chain_length != 0);

    return best_len <= s->lookahead ? best_len : s->lookahead;
}

// Ends the current block at strstart: writes it (emit) or counts it.
void flush_block_only(deflate_state* s, int last, uLong* counter) {
    _tr_flush_block(s, s->block_start >= 0 ? s->window + s->block_start : nullptr,
                    static_cast<uint64_t>(static_cast<long>(s->strstart) - s->block_start), last, counter);
    s->block_start = s->strstart;
    if (counter == nullptr) flush_pending(s->strm);
}

// The output is full when emitting stopped short of the pending data.
inline bool out_full(const deflate_state* s) {
    return s->strm->avail_out == 0;
}

// The input in hand is used up: the last block is ended (a final one when
// finishing), or the one under way is flushed for the caller's flush.
block_state end_of_input(deflate_state* s, int flush, uLong* counter) {
    s->insert = s->strstart < kMinMatch - 1 ? s->strstart : kMinMatch - 1;
    if (flush == Z_FINISH) {
        flush_block_only(s, 1, counter);
        return out_full(s) ? finish_started : finish_done;
    }
    if (s->last_lit) {
        flush_block_only(s, 0, counter);
        if (out_full(s)) return need_more;
    }
    return block_done;
}

block_state deflate_fast(deflate_state* s, int flush, uLong* counter) {
    for (;;) {
        // Keep a full match's worth of input ahead, or stop for more.
        if (s->lookahead < kMinLookahead) {
            fill_window(s);
            if (s->lookahead < kMinLookahead && flush == Z_NO_FLUSH) return need_more;
            if (s->lookahead == 0) break;
        }

        unsigned hash_head = kNil;
        if (s->lookahead >= kMinMatch) hash_head = insert_string(s, s->strstart);

        if (hash_head != kNil && s->strstart - hash_head <= max_dist(s)) {
            s->match_length = longest_match(s, hash_head);
        }
        bool bflush;
        if (s->match_length >= kMinMatch) {
            bflush = _tr_tally_dist(s, s->strstart - s->match_start, s->match_length - kMinMatch);
            s->lookahead -= s->match_length;
            if (s->match_length <= s->max_lazy_match && s->lookahead >= kMinMatch) {
                // Hash the strings inside a short match too.
                s->match_length--;
                do {
                    s->strstart++;
                    insert_string(s, s->strstart);
                } while (--s->match_length != 0);
                s->strstart++;
            } else {
                s->strstart += s->match_length;
                s->match_length = 0;
                s->ins_h = s->window[s->strstart];
                update_hash(s, s->ins_h, s->window[s->strstart + 1]);
            }
        } else {
            bflush = _tr_tally_lit(s, s->window[s->strstart]);
            s->lookahead--;
            s->strstart++;
        }
        if (bflush) {
            flush_block_only(s, 0, counter);
            if (out_full(s)) return need_more;
        }
    }
    return end_of_input(s, flush, counter);
}

block_state deflate_slow(deflate_state* s, int flush, uLong* counter) {
    for (;;) {
        if (s->lookahead < kMinLookahead) {
            fill_window(s);
            if (s->lookahead < kMinLookahead && flush == Z_NO_FLUSH) return need_more;
            if (s->lookahead == 0) break;
        }

        unsigned hash_head = kNil;
        if (s->lookahead >= kMinMatch) hash_head = insert_string(s, s->strstart);

        // The match found at the previous position is in hand; look for a
        // longer one here.
        s->prev_length = s->match_length;
        s->prev_match = s->match_start;
        s->match_length = kMinMatch - 1;

        if (hash_head != kNil && s->prev_length < s->max_lazy_match &&
            s->strstart - hash_head <= max_dist(s)) {
            s->match_length = longest_match(s, hash_head);
            if (s->match_length <= 5 && s->strategy == Z_FILTERED) s->match_length = kMinMatch - 1;
        }

        if (s->prev_length >= kMinMatch && s->match_length <= s->prev_length) {
            // The match in hand is at least as good: emit it.
            const unsigned max_insert = s->strstart + s->lookahead - kMinMatch;
            const bool bflush =
                _tr_tally_dist(s, s->strstart - 1 - s->prev_match, s->prev_length - kMinMatch);
            // Hash the strings inside it; two are already hashed.
            s->lookahead -= s->prev_length - 1;
            s->prev_length -= 2;
            do {
                if (++s->strstart <= max_insert) insert_string(s, s->strstart);
            } while (--s->prev_length != 0);
            s->match_available = 0;
            s->match_length = kMinMatch - 1;
            s->strstart++;
            if (bflush) {
                flush_block_only(s, 0, counter);
                if (out_full(s)) return need_more;
            }
        } else if (s->match_available) {
            // The match here is longer: the previous byte goes as a literal.
            if (_tr_tally_lit(s, s->window[s->strstart - 1])) flush_block_only(s, 0, counter);
            s->strstart++;
            s->lookahead--;
            if (out_full(s)) return need_more;
        } else {
            // Nothing in hand yet: hold this position and look at the next.
            s->match_available = 1;
            s->strstart++;
            s->lookahead--;
        }
    }
    if (s->match_available) {
        _tr_tally_lit(s, s->window[s->strstart - 1]);
        s->match_available = 0;
    }
    return end_of_input(s, flush, counter);
}

// deflate and deflateSize: counter null emits, else measures into it.
int deflate_run(z_stream* strm, int flush, uLong* counter) {
    if (!stream_ok(strm) || flush > Z_BLOCK || flush < 0) return Z_STREAM_ERROR;
    deflate_state* s = state_of(strm);

    if (strm->next_out == nullptr || (strm->next_in == nullptr && strm->avail_in != 0) ||
        (s->status == kFinishState && flush != Z_FINISH)) {
        return err_return(strm, Z_STREAM_ERROR);
    }
    // Size mode measures whole blocks of a raw stream: no header, trailer
    // or flush marker, and no output of an earlier emit.
    if (counter != nullptr) {
        if (s->wrap != 0 || (flush != Z_NO_FLUSH && flush != Z_FINISH) || s->emitted || s->pending != 0) {
            return err_return(strm, Z_STREAM_ERROR);
        }
    } else if (s->counted) {
        return err_return(strm, Z_STREAM_ERROR);
    }
    if (strm->avail_out == 0) return err_return(strm, Z_BUF_ERROR);
    if (counter != nullptr) {
        s->counted = true;
    } else {
        s->emitted = true;
    }

    const int old_flush = s->last_flush;
    s->last_flush = flush;

    if (s->status == kInitState) {
        // zlib header: method 8, window size, level class, check bits.
        unsigned header = (Z_DEFLATED + ((s->w_bits - 8) << 4)) << 8;
        unsigned level_flags;
        if (s->strategy >= Z_HUFFMAN_ONLY || s->level < 2) {
            level_flags = 0;
        } else if (s->level < 6) {
            level_flags = 1;
        } else if (s->level == 6) {
            level_flags = 2;
        } else {
            level_flags = 3;
        }
        header |= level_flags << 6;
        header += 31 - (header % 31);
        s->status = kBusyState;
        put_short_msb(s, header);
        strm->adler = adler32(0L, nullptr, 0);
    }

    if (s->pending != 0) {
        flush_pending(strm);
        if (strm->avail_out == 0) {
            // Come back with more room; the same flush is not an error then.
            s->last_flush = -1;
            return Z_OK;
        }
    } else if (strm->avail_in == 0 && rank(flush) <= rank(old_flush) && flush != Z_FINISH) {
        // Nothing new to do.
        return err_return(strm, Z_BUF_ERROR);
    }

    if (s->status == kFinishState && strm->avail_in != 0) return err_return(strm, Z_BUF_ERROR);

    if (strm->avail_in != 0 || s->lookahead != 0 || (flush != Z_NO_FLUSH && s->status != kFinishState)) {
        const block_state bstate = kConfigurationTable[s->level].func(s, flush, counter);
        if (bstate == finish_started || bstate == finish_done) s->status = kFinishState;
        if (bstate == need_more || bstate == finish_started) {
            if (strm->avail_out == 0) s->last_flush = -1;
            return Z_OK;
        }
        if (bstate == block_done) {
            if (flush == Z_PARTIAL_FLUSH) {
                _tr_align(s);
            } else if (flush != Z_BLOCK) {
                // Sync and full flush: an empty stored block ends on a byte.
                _tr_stored_block(s, nullptr, 0, 0);
                if (flush == Z_FULL_FLUSH) {
                    clear_hash(s);
                    if (s->lookahead == 0) {
                        s->strstart = 0;
                        s->block_start = 0;
                        s->insert = 0;
                    }
                }
            }
            if (counter == nullptr) {
                flush_pending(strm);
                if (strm->avail_out == 0) {
                    s->last_flush = -1;
                    return Z_OK;
                }
            }
        }
    }

    if (flush != Z_FINISH) return Z_OK;
    if (s->wrap <= 0) return Z_STREAM_END;

    // The Adler-32 trailer, once.
    put_short_msb(s, static_cast<unsigned>(strm->adler >> 16));
    put_short_msb(s, static_cast<unsigned>(strm->adler & 0xffff));
    flush_pending(strm);
    s->wrap = -s->wrap;
    return s->pending != 0 ? Z_OK : Z_STREAM_END;
}

// Points the state's inner references at its own trees.
void bind_trees(deflate_state* s) {
    s->l_desc.dyn_tree = s->dyn_ltree;
    s->d_desc.dyn_tree = s->dyn_dtree;
    s->bl_desc.dyn_tree = s->bl_tree;
}

// The pending buffer with the symbol lists behind it, in one allocation.
struct pending_layout {
    uint64_t pending_size;  // bytes for output, a multiple of 8
    uint64_t total;
};

pending_layout layout_of(unsigned lit_bufsize, unsigned w_size) {
    pending_layout l;
    l.pending_size = (pending_capacity(lit_bufsize, w_size) + 7) & ~static_cast<uint64_t>(7);
    l.total = l.pending_size + static_cast<uint64_t>(lit_bufsize) * (sizeof(uint16_t) + 1);
    return l;
}

void bind_symbol_lists(deflate_state* s) {
    s->d_buf = reinterpret_cast<uint16_t*>(s->pending_buf + s->pending_buf_size);
    s->l_buf =
        s->pending_buf + s->pending_buf_size + static_cast<uint64_t>(s->lit_bufsize) * sizeof(uint16_t);
}

// Allocates the four buffers of a state whose sizes are set; false when one
// of them cannot be had (those that were made stay for deflateEnd).
bool allocate_buffers(z_stream* strm, deflate_state* s) {
    const pending_layout l = layout_of(s->lit_bufsize, s->w_size);
    s->window = static_cast<uint8_t*>(strm->zalloc(strm->opaque, s->w_size, 2 * sizeof(uint8_t)));
    s->prev = static_cast<uint16_t*>(strm->zalloc(strm->opaque, s->w_size, sizeof(uint16_t)));
    s->head = static_cast<uint16_t*>(strm->zalloc(strm->opaque, s->hash_size, sizeof(uint16_t)));
    s->pending_buf = static_cast<uint8_t*>(strm->zalloc(strm->opaque, static_cast<uInt>(l.total), 1));
    s->pending_buf_size = l.pending_size;
    if (s->pending_buf != nullptr) bind_symbol_lists(s);
    return s->window != nullptr && s->prev != nullptr && s->head != nullptr && s->pending_buf != nullptr;
}

// Copies of one stream into another (deflateCopy)
//
// A running stream and the trial stream that is made a copy of it before
// every trial differ, after a short trial and a short step of the running
// stream, only in a few hundred bytes of their window, chains and heads; a
// full copy would move the whole window and hash table every time. So the
// two remember, from the copy that made them equal, where each has written
// since (start_mark), and the next copy between the same two moves only
// that (copy_changes), unless either slid its window or cleared its table.

std::atomic<uint64_t> copy_tokens{0};

uint64_t next_copy_token() {
    return copy_tokens.fetch_add(1, std::memory_order_relaxed) + 1;
}

void start_mark(deflate_state* s, uint64_t token) {
    s->copy_token = token;
    // fill_window may still file the strings of up to kMinMatch - 1 bytes
    // left unhashed before strstart.
    s->mark_start = s->strstart >= kMinMatch - 1 ? s->strstart - (kMinMatch - 1) : 0;
    s->mark_end = data_end(s);
    s->mark_lost = false;
}

// dest was made equal to source by the last copy between the two, and
// neither has since changed more than its marks say.
bool only_changes_differ(const deflate_state* ds, const deflate_state* ss) {
    return ds->copy_token != 0 && ds->copy_token == ss->copy_token && !ds->mark_lost && !ss->mark_lost &&
           ds->mark_start == ss->mark_start && ds->mark_end == ss->mark_end;
}

void copy_buffers(deflate_state* ds, const deflate_state* ss) {
    std::memcpy(ds->window, ss->window, 2 * static_cast<size_t>(ss->w_size));
    std::memcpy(ds->prev, ss->prev, static_cast<size_t>(ss->w_size) * sizeof(uint16_t));
    std::memcpy(ds->head, ss->head, static_cast<size_t>(ss->hash_size) * sizeof(uint16_t));
}

// Brings dest's window, chains and heads back to source's where either of
// the two has written since their marks (the same in both). Strings were
// filed only at positions from mark_start on, each under the hash of its own
// bytes, which stay in place without a slide: the heads either one changed
// are found again by hashing those positions in its own window. Their chain
// links sit at the same positions; window bytes were written only from
// mark_end on, data and the zeroed bytes after it (at most kMaxMatch).
void copy_changes(deflate_state* ds, const deflate_state* ss) {
    const unsigned start = ss->mark_start;
    const unsigned dest_end = data_end(ds);
    const unsigned source_end = data_end(ss);
    for (unsigned p = start; p + kMinMatch <= dest_end; p++) {
        const unsigned h = hash_at(ds, ds->window + p);
        ds->head[h] = ss->head[h];
    }
    for (unsigned p = start; p + kMinMatch <= source_end; p++) {
        const unsigned h = hash_at(ss, ss->window + p);
        ds->head[h] = ss->head[h];
    }

    const unsigned end = std::max(dest_end, source_end);
    if (end > start) {
        if (end - start >= ss->w_size) {
            std::memcpy(ds->prev, ss->prev, static_cast<size_t>(ss->w_size) * sizeof(uint16_t));
        } else {
            // The positions' links, by position & w_mask: one run, or two
            // where it wraps round.
            const unsigned first = start & ss->w_mask;
            const unsigned count = end - start;
            const unsigned before_wrap = std::min(count, ss->w_size - first);
            std::memcpy(ds->prev + first, ss->prev + first,
                        static_cast<size_t>(before_wrap) * sizeof(uint16_t));
            std::memcpy(ds->prev, ss->prev, static_cast<size_t>(count - before_wrap) * sizeof(uint16_t));
        }
    }

    const uint64_t written_end = std::min<uint64_t>(ss->window_size, static_cast<uint64_t>(end) + kMaxMatch);
    if (written_end > ss->mark_end) {
        std::memcpy(ds->window + ss->mark_end, ss->window + ss->mark_end, written_end - ss->mark_end);
    }
}

}  // namespace

voidpf zcalloc(voidpf, uInt items, uInt size) {
    return std::calloc(items, size);
}

void zcfree(voidpf, voidpf ptr) {
    std::free(ptr);
}

int deflateInit2_(z_stream* strm, int level, int method, int windowBits, int memLevel, int strategy,
                  const char* version, int stream_size) {
    if (version == nullptr || version[0] != kVersion[0] || stream_size != kStreamSize) return Z_VERSION_ERROR;
    if (strm == nullptr) return Z_STREAM_ERROR;

    strm->msg = nullptr;
    if (strm->zalloc == nullptr) {
        strm->zalloc = zcalloc;
        strm->opaque = nullptr;
    }
    if (strm->zfree == nullptr) strm->zfree = zcfree;

    if (level == Z_DEFAULT_COMPRESSION) level = 6;
    int wrap = 1;
    if (windowBits < 0) {
        if (windowBits < -kMaxWBits) return Z_STREAM_ERROR;
        wrap = 0;
        windowBits = -windowBits;
    }
    if (memLevel < 1 || memLevel > kMaxMemLevel || method != Z_DEFLATED || windowBits < 8 ||
        windowBits > kMaxWBits || level < 0 || level > 9 || strategy < 0 || strategy > Z_FIXED) {
        return Z_STREAM_ERROR;
    }
    if (windowBits == 8) windowBits = 9;

    deflate_state* s = static_cast<deflate_state*>(strm->zalloc(strm->opaque, 1, sizeof(deflate_state)));
    if (s == nullptr) return Z_MEM_ERROR;
    std::memset(static_cast<void*>(s), 0, sizeof(deflate_state));
    strm->state = reinterpret_cast<internal_state*>(s);
    s->strm = strm;
    s->status = kInitState;

    s->wrap = wrap;
    s->w_bits = static_cast<unsigned>(windowBits);
    s->w_size = 1u << s->w_bits;
    s->w_mask = s->w_size - 1;

    s->hash_bits = static_cast<unsigned>(memLevel) + 7;
    s->hash_size = 1u << s->hash_bits;
    s->hash_mask = s->hash_size - 1;
    s->hash_shift = (s->hash_bits + kMinMatch - 1) / kMinMatch;
    s->high_water = 0;
    s->lit_bufsize = 1u << (memLevel + 6);

    if (!allocate_buffers(strm, s)) {
        s->status = kFinishState;
        set_msg(strm, kMemErrorText);
        zlibdeflate::deflateEnd(strm);
        return Z_MEM_ERROR;
    }
    // The one full clear: from here on the table is emptied by what was
    // filed (clear_hash), whatever the allocator handed out.
    std::memset(s->head, 0, static_cast<size_t>(s->hash_size) * sizeof(s->head[0]));

    s->level = level;
    s->strategy = strategy;
    return zlibdeflate::deflateReset(strm);
}

int deflateReset(z_stream* strm) {
    if (!stream_ok(strm)) return Z_STREAM_ERROR;
    deflate_state* s = state_of(strm);

    strm->total_in = strm->total_out = 0;
    strm->msg = nullptr;
    strm->data_type = Z_UNKNOWN;

    s->pending = 0;
    s->pending_out = s->pending_buf;
    if (s->wrap < 0) s->wrap = -s->wrap;
    s->status = s->wrap ? kInitState : kBusyState;
    strm->adler = adler32(0L, nullptr, 0);
    s->last_flush = Z_NO_FLUSH;
    s->emitted = false;
    s->counted = false;

    _tr_init(s);
    lm_init(s);
    return Z_OK;
}

int deflateTune(z_stream* strm, int good_length, int max_lazy, int nice_length, int max_chain) {
    if (!stream_ok(strm)) return Z_STREAM_ERROR;
    deflate_state* s = state_of(strm);
    s->good_match = static_cast<unsigned>(good_length);
    s->max_lazy_match = static_cast<unsigned>(max_lazy);
    s->nice_match = nice_length;
    s->max_chain_length = static_cast<unsigned>(max_chain);
    return Z_OK;
}

uLong deflateBound(z_stream* strm, uLong sourceLen) {
    const uLong complen = sourceLen + ((sourceLen + 7) >> 3) + ((sourceLen + 63) >> 6) + 5;
    if (!stream_ok(strm)) return complen + 6;

    const deflate_state* s = state_of(strm);
    // A zlib header with a dictionary id is 4 bytes longer.
    uLong wraplen = 6;
    if (s->wrap == 0) wraplen = 0;
    if (s->wrap == 1 && s->strstart != 0) wraplen += 4;

    // The tight bound holds only for the default window and memory level.
    if (s->w_bits != kMaxWBits || s->hash_bits != kDefaultMemLevel + 7) return complen + wraplen;
    return sourceLen + (sourceLen >> 12) + (sourceLen >> 14) + (sourceLen >> 25) + 13 - 6 + wraplen;
}

int deflate(z_stream* strm, int flush) {
    return deflate_run(strm, flush, nullptr);
}

int deflateSize(z_stream* strm, int flush) {
    if (!stream_ok(strm)) return Z_STREAM_ERROR;
    return deflate_run(strm, flush, &strm->total_out);
}

int deflateCopy(z_stream* dest, z_stream* source, int alloc) {
    if (dest == nullptr || !stream_ok(source)) return Z_STREAM_ERROR;
    deflate_state* ss = state_of(source);
    deflate_state* ds;

    if (alloc != 0) {
        *dest = *source;
        ds = static_cast<deflate_state*>(dest->zalloc(dest->opaque, 1, sizeof(deflate_state)));
        if (ds == nullptr) {
            // dest must not be left holding source's state.
            dest->state = nullptr;
            return Z_MEM_ERROR;
        }
        dest->state = reinterpret_cast<internal_state*>(ds);
        *ds = *ss;
        ds->strm = dest;
        if (!allocate_buffers(dest, ds)) {
            zlibdeflate::deflateEnd(dest);
            return Z_MEM_ERROR;
        }
        bind_trees(ds);
        copy_buffers(ds, ss);
    } else {
        // Into dest's own state and buffers, which must fit source's sizes.
        if (!stream_ok(dest)) return Z_STREAM_ERROR;
        ds = state_of(dest);
        if (ds == ss || ds->w_bits != ss->w_bits || ds->hash_bits != ss->hash_bits ||
            ds->lit_bufsize != ss->lit_bufsize) {
            return Z_STREAM_ERROR;
        }
        // Before dest's positions are overwritten: they say what it changed.
        if (only_changes_differ(ds, ss)) {
            copy_changes(ds, ss);
        } else {
            copy_buffers(ds, ss);
        }
        const z_stream own = *dest;
        *dest = *source;
        dest->state = own.state;
        dest->zalloc = own.zalloc;
        dest->zfree = own.zfree;
        dest->opaque = own.opaque;

        uint8_t* const window = ds->window;
        uint16_t* const prev = ds->prev;
        uint16_t* const head = ds->head;
        uint8_t* const pending_buf = ds->pending_buf;
        *ds = *ss;
        ds->strm = dest;
        ds->window = window;
        ds->prev = prev;
        ds->head = head;
        ds->pending_buf = pending_buf;
        bind_symbol_lists(ds);
        bind_trees(ds);
    }

    // Output not yet taken and the symbols of the open block. A stream in
    // size mode holds neither (its blocks are measured from the
    // frequencies), so copying it costs no more than its window and chains.
    ds->pending_out = ds->pending_buf + (ss->pending_out - ss->pending_buf);
    if (ss->pending != 0) std::memcpy(ds->pending_out, ss->pending_out, ss->pending);
    if (!ss->counted && ss->last_lit != 0) {
        std::memcpy(ds->d_buf, ss->d_buf, static_cast<size_t>(ss->last_lit) * sizeof(uint16_t));
        std::memcpy(ds->l_buf, ss->l_buf, ss->last_lit);
    }

    // The two are equal now: both start recording their changes afresh.
    const uint64_t token = next_copy_token();
    start_mark(ss, token);
    start_mark(ds, token);
    return Z_OK;
}

int deflateEnd(z_stream* strm) {
    if (!stream_ok(strm)) return Z_STREAM_ERROR;
    deflate_state* s = state_of(strm);
    const int status = s->status;

    if (s->pending_buf) strm->zfree(strm->opaque, s->pending_buf);
    if (s->head) strm->zfree(strm->opaque, s->head);
    if (s->prev) strm->zfree(strm->opaque, s->prev);
    if (s->window) strm->zfree(strm->opaque, s->window);
    strm->zfree(strm->opaque, s);
    strm->state = nullptr;
    return status == kBusyState ? Z_DATA_ERROR : Z_OK;
}

}  // namespace zlibdeflate
