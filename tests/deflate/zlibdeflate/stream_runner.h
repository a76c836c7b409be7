// Runs whole streams through the program's zlib-style deflate and, for
// comparison, through Debian's zlib with the same settings.
#pragma once

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "deflate/zlibdeflate/zlibdeflate.h"

namespace zlibdeflate_test {

using bytes = std::vector<uint8_t>;

struct settings {
    int level = 9;
    int strategy = Z_DEFAULT_STRATEGY;
    int window_bits = -15;  // negative: raw stream
    int mem_level = 8;
    bool tuned = false;
    int good_length = 0, max_lazy = 0, nice_length = 0, max_chain = 0;
};

inline settings tuned(settings s, int good, int lazy, int nice, int chain) {
    s.tuned = true;
    s.good_length = good;
    s.max_lazy = lazy;
    s.nice_length = nice;
    s.max_chain = chain;
    return s;
}

// Points the stream at `in_size` bytes of input and `out_size` bytes of
// room for output.
inline void set_buffers(z_stream* strm, const uint8_t* in, size_t in_size, uint8_t* out, size_t out_size) {
    strm->next_in = const_cast<uint8_t*>(in);
    strm->avail_in = static_cast<uInt>(in_size);
    strm->next_out = out;
    strm->avail_out = static_cast<uInt>(out_size);
}

// Hands `in` to the stream in pieces of `chunk` bytes, calling `step` (the
// deflate call) after each.
template <typename Step>
void feed_pieces(z_stream* strm, const bytes& in, size_t chunk, Step step) {
    size_t pos = 0;
    while (pos < in.size()) {
        const size_t n = std::min(chunk, in.size() - pos);
        strm->next_in = const_cast<uint8_t*>(in.data() + pos);
        strm->avail_in = static_cast<uInt>(n);
        pos += n;
        step();
    }
}

// A stream of the program's deflate that is ended with its owner.
struct our_stream {
    z_stream strm{};
    bool open = false;
    our_stream() = default;
    explicit our_stream(const settings& s) { init(s); }
    int init(const settings& s) {
        const int r = zlibdeflate::deflateInit2_(&strm, s.level, Z_DEFLATED, s.window_bits, s.mem_level,
                                                 s.strategy, zlibdeflate::kVersion, zlibdeflate::kStreamSize);
        open = r == Z_OK;
        if (open && s.tuned)
            zlibdeflate::deflateTune(&strm, s.good_length, s.max_lazy, s.nice_length, s.max_chain);
        return r;
    }
    ~our_stream() {
        if (open) zlibdeflate::deflateEnd(&strm);
    }
    our_stream(const our_stream&) = delete;
    our_stream& operator=(const our_stream&) = delete;
};

// Feeds `in` in pieces of `chunk` bytes with Z_NO_FLUSH, then Z_FINISH,
// into an output buffer of `avail` bytes (the whole bound when 0), and
// returns what came out.
inline bytes emit(z_stream* strm, const bytes& in, size_t chunk, int* last_result = nullptr) {
    bytes out(zlibdeflate::deflateBound(strm, in.size()) + 64);
    strm->next_out = out.data();
    strm->avail_out = static_cast<uInt>(out.size());
    feed_pieces(strm, in, chunk, [&] { EXPECT_EQ(zlibdeflate::deflate(strm, Z_NO_FLUSH), Z_OK); });
    const int r = zlibdeflate::deflate(strm, Z_FINISH);
    if (last_result) *last_result = r;
    EXPECT_EQ(r, Z_STREAM_END);
    out.resize(static_cast<size_t>(strm->next_out - out.data()));
    return out;
}

inline bytes our_emit(const bytes& in, const settings& s, size_t chunk = SIZE_MAX) {
    our_stream st(s);
    EXPECT_TRUE(st.open);
    return emit(&st.strm, in, chunk);
}

// The same calls in size mode: the final total_out.
inline uLong count(z_stream* strm, const bytes& in, size_t chunk) {
    uint8_t never_written = 0x5A;
    strm->next_out = &never_written;
    strm->avail_out = 1;
    feed_pieces(strm, in, chunk, [&] { EXPECT_EQ(zlibdeflate::deflateSize(strm, Z_NO_FLUSH), Z_OK); });
    EXPECT_EQ(zlibdeflate::deflateSize(strm, Z_FINISH), Z_STREAM_END);
    EXPECT_EQ(never_written, 0x5A);
    return strm->total_out;
}

inline uLong our_count(const bytes& in, const settings& s, size_t chunk = SIZE_MAX) {
    our_stream st(s);
    EXPECT_TRUE(st.open);
    return count(&st.strm, in, chunk);
}

// Debian's zlib with the same settings and calls.
inline bytes zlib_emit(const bytes& in, const settings& s, size_t chunk = SIZE_MAX) {
    z_stream strm{};
    EXPECT_EQ(deflateInit2(&strm, s.level, Z_DEFLATED, s.window_bits, s.mem_level, s.strategy), Z_OK);
    if (s.tuned) deflateTune(&strm, s.good_length, s.max_lazy, s.nice_length, s.max_chain);
    bytes out(deflateBound(&strm, in.size()) + 64);
    strm.next_out = out.data();
    strm.avail_out = static_cast<uInt>(out.size());
    feed_pieces(&strm, in, chunk, [&] { deflate(&strm, Z_NO_FLUSH); });
    EXPECT_EQ(deflate(&strm, Z_FINISH), Z_STREAM_END);
    out.resize(strm.total_out);
    deflateEnd(&strm);
    return out;
}

}  // namespace zlibdeflate_test
