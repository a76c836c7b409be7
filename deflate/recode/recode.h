// The DEFLATE re-encoder: rebuilds an existing raw DEFLATE stream (RFC 1951)
// from its own LZ77 parse. Every literal and every match (length, distance)
// is kept exactly as the stream has it; only the block boundaries, the block
// types and the Huffman codes are chosen anew.
//
// Use:
//   recode_tokens tokens;
//   recode_tokens_init(&tokens);
//   if (recode_inflate(data, size, &tokens, max_decoded) == 0) {
//     recode_bitwriter out;
//     if (recode_bitwriter_init(&out) == 0 && recode_deflate(&tokens, &out) == 0)
//       ... use out.data, out.size ...
//     recode_bitwriter_free(&out);
//   }
//   recode_tokens_free(&tokens);
//
// `recode_inflate` keeps all its state in its arguments; `recode_deflate`
// also reads process-wide tables that are built once, thread-safely, on first
// use. Neither throws.
#pragma once

#include <cstddef>
#include <cstdint>

// One LZ77 token of a stream: a literal byte (`length` 0, `distance` 0) or a
// match of `length` 3-258 bytes copied from `distance` 1-32768 bytes back
// (`literal` 0).
struct recode_token {
    uint16_t length;
    uint16_t distance;
    uint8_t literal;
};

// A growable token list (malloc/realloc; 4,096 tokens at the first push, then
// doubled).
struct recode_tokens {
    recode_token* data;
    size_t count;
    size_t capacity;
};

void recode_tokens_init(recode_tokens* tokens);
void recode_tokens_free(recode_tokens* tokens);

// Appends one token. Returns 0, or -1 when the list cannot grow (the list is
// then unchanged).
int recode_tokens_push(recode_tokens* tokens, const recode_token* token);

// Decodes the raw DEFLATE stream `data[0..size)` into tokens appended to
// `out`, up to and including its final block; bytes after the final block are
// ignored. `max_decoded` caps the number of bytes the tokens expand to (the
// caller sets it from the PNG header: the size of the filtered image data),
// so that a small stream cannot make the list grow without bound. When
// `stream_size` is given it receives the stream's length in bytes (its last
// byte is the one that holds the end of the final block), so the caller
// finds what follows the stream.
//
// Returns 0 when the stream was decoded whole, -1 when it is malformed, ends
// before its final block or would expand to more than `max_decoded` bytes,
// and -2 when the list cannot grow (memory ran out: the stream may be
// sound). On -1 and -2 the tokens decoded so far stay in `out`, and the
// caller discards them.
//
// The decoder is lenient where leniency costs nothing: NLEN is not checked,
// incomplete and over-subscribed codes are taken as they are, and distances
// are not checked against the data decoded so far (the caller, which expands
// the tokens, sees that).
int recode_inflate(const uint8_t* data, size_t size, recode_tokens* out, size_t max_decoded,
                   size_t* stream_size = nullptr);

// Output bit writer: bits go out least significant first; `data` grows with
// realloc from 65,536 bytes, doubling. After a failed allocation `error` is 1,
// the writer drops everything further, and what it holds is no valid stream.
struct recode_bitwriter {
    uint8_t* data;
    size_t size;
    size_t capacity;
    uint32_t bitbuf;
    int32_t bitcount;
    int32_t error;
};

// Returns 0, or -1 (with `error` set) when the first 65,536 bytes cannot be
// allocated.
int recode_bitwriter_init(recode_bitwriter* writer);
void recode_bitwriter_free(recode_bitwriter* writer);

// Appends the low `count` bits (0-16) of `value`.
void recode_put_bits(recode_bitwriter* writer, uint32_t value, int count);

// Writes pending bits as one last byte (high bits 0).
void recode_bitwriter_flush(recode_bitwriter* writer);

// Appends `tokens` to `out` as one complete raw DEFLATE stream (the last block
// with BFINAL) and flushes the last partial byte. Returns 0, or -1 when a
// match token is out of range (a length of 1, 2 or above 258, a distance
// outside 1-32768), the list has 2^32 tokens or more, or the output could not
// be allocated; on -1 `out` holds no usable stream.
int recode_deflate(const recode_tokens* tokens, recode_bitwriter* out);
