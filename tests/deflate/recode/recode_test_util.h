// Helpers of the re-encoder tests: zlib as the independent reference (raw
// deflate and inflate, and a block walker on zlib's Z_BLOCK stops), test
// data, and a token expander.
#pragma once

#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "deflate/recode/recode.h"
#include "tests/support/zlib_reference.h"

namespace recode_test {

using bytes = std::vector<uint8_t>;

// How zlib makes a raw stream: level, strategy, memLevel (1 gives small
// symbol buffers and so many blocks) and, when nonzero, a Z_FULL_FLUSH after
// every `flush_every` input bytes.
struct zlib_setup {
    int level;
    int strategy;
    int mem_level;
    size_t flush_every;
};

inline bytes zlib_deflate_raw(const bytes& in, const zlib_setup& setup) {
    z_stream z = {};
    if (deflateInit2(&z, setup.level, Z_DEFLATED, -15, setup.mem_level, setup.strategy) != Z_OK) return {};
    bytes out;
    uint8_t buf[16384];
    size_t pos = 0;
    bool ok = true;
    for (bool last = false; !last && ok;) {
        size_t step = setup.flush_every ? setup.flush_every : in.size();
        size_t n = std::min(step, in.size() - pos);
        z.next_in = const_cast<Bytef*>(in.data() + pos);
        z.avail_in = static_cast<uInt>(n);
        pos += n;
        last = pos == in.size();
        int flush = last ? Z_FINISH : Z_FULL_FLUSH;
        int r;
        do {  // until zlib leaves room in the buffer: then it has written all
            z.next_out = buf;
            z.avail_out = sizeof(buf);
            r = deflate(&z, flush);
            out.insert(out.end(), buf, buf + (sizeof(buf) - z.avail_out));
        } while (r == Z_OK && z.avail_out == 0);
        ok = last ? r == Z_STREAM_END : r == Z_OK;
    }
    deflateEnd(&z);
    return ok ? out : bytes();
}

// True when zlib decodes the raw stream to its end (bytes after the end are
// allowed); `out` gets the data.
inline bool zlib_inflate_raw(const uint8_t* data, size_t size, bytes* out) {
    test_support::inflated result =
        test_support::zlib_inflate(data, size, test_support::stream_format::raw, 64 << 20);
    *out = std::move(result.data);
    return result.ended;
}

inline bool zlib_inflate_raw(const bytes& data, bytes* out) {
    return zlib_inflate_raw(data.data(), data.size(), out);
}

// Bit `pos` of a stream, least significant first.
inline uint32_t stream_bits(const bytes& s, size_t pos, int n) {
    uint32_t v = 0;
    for (int i = 0; i < n; ++i, ++pos) v |= ((s[pos / 8] >> (pos % 8)) & 1u) << i;
    return v;
}

// Block headers of a raw stream as zlib finds them: the bit position of each
// block's header, in order. zlib stops at every block boundary on Z_BLOCK and
// tells how many bits of the last byte it took are still unused. Empty when
// zlib cannot decode the stream.
inline std::vector<size_t> zlib_block_positions(const bytes& s) {
    std::vector<size_t> positions;
    z_stream z = {};
    if (inflateInit2(&z, -15) != Z_OK) return positions;
    uint8_t buf[65536];
    z.next_in = const_cast<Bytef*>(s.data());
    z.avail_in = static_cast<uInt>(s.size());
    bool at_header = true;
    for (;;) {
        if (at_header) {
            size_t taken = static_cast<size_t>(z.next_in - s.data());
            positions.push_back(taken * 8 - (z.data_type & 7));
        }
        z.next_out = buf;
        z.avail_out = sizeof(buf);
        int r = inflate(&z, Z_BLOCK);
        if (r == Z_STREAM_END) break;
        if (r != Z_OK) {
            positions.clear();
            break;
        }
        at_header = (z.data_type & 128) != 0 && (z.data_type & 64) == 0;
    }
    inflateEnd(&z);
    return positions;
}

// Block types (0 stored, 1 fixed, 2 dynamic) of a raw stream, from zlib.
inline std::vector<int> zlib_block_types(const bytes& s) {
    std::vector<int> types;
    for (size_t pos : zlib_block_positions(s)) types.push_back(static_cast<int>(stream_bits(s, pos + 1, 2)));
    return types;
}

inline bool has_type(const std::vector<int>& types, int type) {
    for (int t : types)
        if (t == type) return true;
    return false;
}

// The bytes the tokens stand for; false when a match reaches before the
// first byte.
inline bool expand_tokens(const recode_tokens& tokens, bytes* out) {
    out->clear();
    for (size_t i = 0; i < tokens.count; ++i) {
        const recode_token& t = tokens.data[i];
        if (t.length == 0) {
            out->push_back(t.literal);
            continue;
        }
        if (t.distance == 0 || t.distance > out->size()) return false;
        size_t from = out->size() - t.distance;
        for (size_t k = 0; k < t.length; ++k) out->push_back((*out)[from + k]);
    }
    return true;
}

inline bool same_tokens(const recode_tokens& a, const recode_tokens& b) {
    if (a.count != b.count) return false;
    for (size_t i = 0; i < a.count; ++i) {
        const recode_token& x = a.data[i];
        const recode_token& y = b.data[i];
        if (x.length != y.length || x.distance != y.distance || x.literal != y.literal) return false;
    }
    return true;
}

// Token list that frees itself.
struct token_list {
    recode_tokens t;
    token_list() { recode_tokens_init(&t); }
    ~token_list() { recode_tokens_free(&t); }
    token_list(const token_list&) = delete;
    token_list& operator=(const token_list&) = delete;
    void push(const recode_token& token) {
        if (recode_tokens_push(&t, &token) != 0) abort();
    }
};

// Runs the re-encoder into a new byte vector; empty on failure.
inline bytes recode_to_bytes(const recode_tokens& tokens, int* result = nullptr) {
    recode_bitwriter w;
    bytes out;
    int r = recode_bitwriter_init(&w);
    if (r == 0) r = recode_deflate(&tokens, &w);
    if (r == 0) {
        recode_bitwriter_flush(&w);
        out.assign(w.data, w.data + w.size);
    }
    recode_bitwriter_free(&w);
    if (result) *result = r;
    return out;
}

// Filtered image-like scanlines as a PNG encoder hands them to DEFLATE: a
// filter byte per row, then Sub, Up or Average deltas of pixels made of
// gradients, flat areas, repeated tiles and a little noise.
inline bytes image_like(int width, int height, int bpp, uint32_t seed) {
    std::mt19937 rng(seed);
    size_t stride = static_cast<size_t>(width) * bpp;
    bytes prev(stride, 0), cur(stride), out;
    out.reserve((stride + 1) * height);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            for (int c = 0; c < bpp; ++c) {
                int v;
                if (((x / 24) + (y / 16)) % 4 == 0)
                    v = 40 * c + 17;  // flat area
                else if (((x / 8) + (y / 8)) % 5 == 1)
                    v = ((x % 8) * 31 + (y % 8) * 7 + c * 50);  // repeated tile
                else
                    v = x * (c + 1) / 2 + y + static_cast<int>(rng() % 6);  // gradient with noise
                cur[static_cast<size_t>(x) * bpp + c] = static_cast<uint8_t>(v);
            }
        }
        int filter = static_cast<int>(rng() % 4);
        out.push_back(static_cast<uint8_t>(filter));
        for (size_t i = 0; i < stride; ++i) {
            int left = i >= static_cast<size_t>(bpp) ? cur[i - bpp] : 0;
            int pred = filter == 1 ? left : filter == 2 ? prev[i] : filter == 3 ? (left + prev[i]) / 2 : 0;
            out.push_back(static_cast<uint8_t>(cur[i] - pred));
        }
        prev = cur;
    }
    return out;
}

inline bytes random_bytes(size_t n, uint32_t seed, int range = 256) {
    std::mt19937 rng(seed);
    bytes out(n);
    for (auto& b : out) b = static_cast<uint8_t>(rng() % range);
    return out;
}

// A short phrase repeated with occasional changes: long matches, some close,
// some far.
inline bytes repetitive(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    const std::string phrase = "the quick brown fox jumps over the lazy dog; ";
    bytes out;
    while (out.size() < n) {
        for (char ch : phrase) out.push_back(static_cast<uint8_t>(rng() % 97 == 0 ? 'A' + rng() % 26 : ch));
        if (rng() % 50 == 0) out.insert(out.end(), 300 + rng() % 700, static_cast<uint8_t>(rng()));
    }
    out.resize(n);
    return out;
}

}  // namespace recode_test
