// Stream to tokens: the decoding half of the DEFLATE re-encoder.
//
// This is a plain canonical-Huffman decoder that reads one bit at a time. It
// does not produce bytes: it records the stream's own literals and matches,
// which is all the writing half needs to rebuild the stream with new blocks
// and codes. Speed matters little here (the image data of one PNG), bounds
// matter a lot: the input is whatever a file holds. So every read is checked,
// a stream that ends before its final block is an error, and the bytes the
// tokens stand for are counted against a limit the caller takes from the PNG
// header, which also bounds the token list.
#include <cstdlib>
#include <cstring>

#include "deflate/recode/recode.h"
#include "deflate/recode/recode_internal.h"

namespace {

// Input bits, least significant first. Between reads fewer than 8 bits stay
// loaded, all from the last byte taken, so dropping them reaches the next
// byte boundary.
struct recode_bitreader {
    const uint8_t* data;
    size_t size;
    size_t pos;
    uint32_t bitbuf;
    int32_t bitcount;
    int32_t error;  // 1 once the reader ran past the end or the data is malformed
};

// The decoding table of one canonical code: the number of codes of each
// length 1-15, then the symbols ordered by code length and symbol value.
struct recode_decode_table {
    uint16_t count[16];
    uint16_t symbol[RECODE_LITLEN_SYMBOLS];
};

// Reads n bits (0-16). Past the end of the data it sets `error` and returns
// 0; callers check `error` after every read.
uint32_t recode_get_bits(recode_bitreader* br, int n) {
    while (br->bitcount < n) {
        if (br->pos >= br->size) {
            br->error = 1;
            return 0;
        }
        br->bitbuf |= static_cast<uint32_t>(br->data[br->pos++]) << br->bitcount;
        br->bitcount += 8;
    }
    uint32_t value = br->bitbuf & ((1u << n) - 1);
    br->bitbuf >>= n;
    br->bitcount -= n;
    return value;
}

// Builds the table for `n` code lengths (0-15, at most 288). Incomplete and
// over-subscribed codes are taken as they are: a missing code shows only
// when a symbol that needs it cannot be decoded.
void recode_build_table(recode_decode_table* table, const uint8_t* lengths, int n) {
    memset(table->count, 0, sizeof(table->count));
    for (int s = 0; s < n; ++s) table->count[lengths[s]]++;
    table->count[0] = 0;

    uint16_t offset[16];
    offset[1] = 0;
    for (int len = 1; len < 15; ++len) offset[len + 1] = offset[len] + table->count[len];
    for (int s = 0; s < n; ++s)
        if (lengths[s] != 0) table->symbol[offset[lengths[s]]++] = static_cast<uint16_t>(s);
}

// Decodes one symbol bit by bit. Canonical codes of one length are
// consecutive numbers starting at `first`; `index` is where that length's
// symbols begin in the table. Returns -1 (with `error` set) when the data
// ends or no code of up to 15 bits matches.
//
// `code` never falls below `first`: a code not taken at one length is at
// least first + count, and both double on the way to the next length.
int recode_decode_symbol(recode_bitreader* br, const recode_decode_table* table) {
    int code = 0;
    int first = 0;
    int index = 0;
    for (int len = 1; len <= 15; ++len) {
        code |= static_cast<int>(recode_get_bits(br, 1));
        if (br->error) return -1;
        int count = table->count[len];
        if (code - first < count) return table->symbol[index + code - first];
        index += count;
        first = (first + count) << 1;
        code <<= 1;
    }
    br->error = 1;
    return -1;
}

// Decodes the symbols of one Huffman-coded block up to its end-of-block
// symbol. `decoded` counts the bytes the tokens stand for; the block fails
// as soon as a token would take it past `max_decoded`. -1 for a block that
// does not decode, -2 when the token list cannot grow.
int recode_inflate_block(recode_bitreader* br, const recode_decode_table* litlen,
                         const recode_decode_table* dist, recode_tokens* out, size_t* decoded,
                         size_t max_decoded) {
    for (;;) {
        int sym = recode_decode_symbol(br, litlen);
        if (sym < 0) return -1;
        if (sym < 256) {
            if (*decoded >= max_decoded) return -1;
            recode_token token = {0, 0, static_cast<uint8_t>(sym)};
            if (recode_tokens_push(out, &token) != 0) return -2;
            ++*decoded;
            continue;
        }
        if (sym == RECODE_END_OF_BLOCK) return 0;
        if (sym > 285) {  // 286 and 287 have codes in the fixed table but no meaning
            br->error = 1;
            return -1;
        }
        int lcode = sym - 257;
        uint32_t length = recode_length_base[lcode] + recode_get_bits(br, recode_length_extra[lcode]);
        if (br->error) return -1;

        int dcode = recode_decode_symbol(br, dist);
        if (dcode < 0 || dcode >= RECODE_DISTANCE_SYMBOLS) {
            br->error = 1;
            return -1;
        }
        uint32_t distance = recode_distance_base[dcode] + recode_get_bits(br, recode_distance_extra[dcode]);
        if (br->error) return -1;

        if (length > max_decoded - *decoded) return -1;
        recode_token token = {static_cast<uint16_t>(length), static_cast<uint16_t>(distance), 0};
        if (recode_tokens_push(out, &token) != 0) return -2;
        *decoded += length;
    }
}

// Reads a dynamic block's header and builds its two tables.
int recode_read_dynamic_tables(recode_bitreader* br, recode_decode_table* litlen, recode_decode_table* dist) {
    int nlit = static_cast<int>(recode_get_bits(br, 5)) + 257;  // up to 288 accepted
    int ndist = static_cast<int>(recode_get_bits(br, 5)) + 1;   // up to 32 accepted
    int nclen = static_cast<int>(recode_get_bits(br, 4)) + 4;
    if (br->error) return -1;

    uint8_t clen_lengths[19] = {0};
    for (int i = 0; i < nclen; ++i) {
        clen_lengths[recode_clen_order[i]] = static_cast<uint8_t>(recode_get_bits(br, 3));
        if (br->error) return -1;
    }
    recode_decode_table clen;
    recode_build_table(&clen, clen_lengths, 19);

    // The literal/length and distance lengths are one run; a repetition may
    // cross from one to the other, and one running past the last length is
    // cut there.
    uint8_t lengths[288 + 32];
    int n = nlit + ndist;
    int i = 0;
    while (i < n) {
        int sym = recode_decode_symbol(br, &clen);
        if (sym < 0) return -1;
        if (sym < 16) {
            lengths[i++] = static_cast<uint8_t>(sym);
            continue;
        }
        uint8_t value = 0;
        int repeat;
        if (sym == 16) {
            if (i == 0) return -1;  // nothing to repeat
            value = lengths[i - 1];
            repeat = 3 + static_cast<int>(recode_get_bits(br, 2));
        } else if (sym == 17) {
            repeat = 3 + static_cast<int>(recode_get_bits(br, 3));
        } else {
            repeat = 11 + static_cast<int>(recode_get_bits(br, 7));
        }
        if (br->error) return -1;
        while (repeat-- > 0 && i < n) lengths[i++] = value;
    }
    recode_build_table(litlen, lengths, nlit);
    recode_build_table(dist, lengths + nlit, ndist);
    return 0;
}

void recode_build_fixed_tables(recode_decode_table* litlen, recode_decode_table* dist) {
    uint8_t lengths[RECODE_LITLEN_SYMBOLS];
    memset(lengths, 8, 144);
    memset(lengths + 144, 9, 256 - 144);
    memset(lengths + 256, 7, 280 - 256);
    memset(lengths + 280, 8, 288 - 280);
    recode_build_table(litlen, lengths, RECODE_LITLEN_SYMBOLS);
    // 30 codes of 5 bits: the two unused 5-bit codes stay out of the table.
    memset(lengths, 5, RECODE_DISTANCE_SYMBOLS);
    recode_build_table(dist, lengths, RECODE_DISTANCE_SYMBOLS);
}

}  // namespace

void recode_tokens_init(recode_tokens* tokens) {
    tokens->data = nullptr;
    tokens->count = 0;
    tokens->capacity = 0;
}

void recode_tokens_free(recode_tokens* tokens) {
    free(tokens->data);
    tokens->data = nullptr;
    tokens->count = 0;
    tokens->capacity = 0;
}

int recode_tokens_push(recode_tokens* tokens, const recode_token* token) {
    if (tokens->count == tokens->capacity) {
        size_t capacity = tokens->capacity == 0 ? 4096 : tokens->capacity * 2;
        if (capacity < tokens->capacity || capacity > SIZE_MAX / sizeof(recode_token)) return -1;
        void* grown = realloc(tokens->data, capacity * sizeof(recode_token));
        if (!grown) return -1;
        tokens->data = static_cast<recode_token*>(grown);
        tokens->capacity = capacity;
    }
    tokens->data[tokens->count++] = *token;
    return 0;
}

int recode_inflate(const uint8_t* data, size_t size, recode_tokens* out, size_t max_decoded,
                   size_t* stream_size) {
    recode_bitreader br = {data, size, 0, 0, 0, 0};
    size_t decoded = 0;

    // Tables live in this frame; the fixed pair is built at the first fixed
    // block only.
    recode_decode_table litlen, dist, fixed_litlen, fixed_dist;
    bool have_fixed = false;

    for (;;) {
        uint32_t final_block = recode_get_bits(&br, 1);
        uint32_t type = recode_get_bits(&br, 2);
        if (br.error) return -1;

        if (type == 0) {
            // Stored: LEN, NLEN (not checked), LEN bytes, from the next byte boundary.
            br.bitbuf = 0;
            br.bitcount = 0;
            if (br.size - br.pos < 4) return -1;
            size_t len = data[br.pos] | static_cast<size_t>(data[br.pos + 1]) << 8;
            br.pos += 4;
            if (br.size - br.pos < len) return -1;
            if (len > max_decoded - decoded) return -1;
            for (size_t i = 0; i < len; ++i) {
                recode_token token = {0, 0, data[br.pos + i]};
                if (recode_tokens_push(out, &token) != 0) return -2;
            }
            br.pos += len;
            decoded += len;
        } else if (type == 1) {
            if (!have_fixed) {
                recode_build_fixed_tables(&fixed_litlen, &fixed_dist);
                have_fixed = true;
            }
            const int result =
                recode_inflate_block(&br, &fixed_litlen, &fixed_dist, out, &decoded, max_decoded);
            if (result != 0) return result;
        } else if (type == 2) {
            if (recode_read_dynamic_tables(&br, &litlen, &dist) != 0) return -1;
            const int result = recode_inflate_block(&br, &litlen, &dist, out, &decoded, max_decoded);
            if (result != 0) return result;
        } else {
            return -1;  // block type 3 is reserved
        }

        if (final_block) {
            // Whatever follows the final block is not ours. The bits still
            // loaded all come from the last byte taken: the stream ends
            // with that byte.
            if (stream_size) *stream_size = br.pos;
            return 0;
        }
    }
}
