// Helpers of the engine's tests: compressing with given settings, inflating
// with zlib (the independent reference), walking a stream's blocks with
// zlib's Z_BLOCK mode, and test inputs (random, repetitive, filtered PNG
// scanlines from real images).
#pragma once

#include <zlib.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "deflate/zopfli/deflate.h"
#include "tests/support/zlib_reference.h"

namespace zopfli_test {

using Bytes = std::vector<unsigned char>;

inline Bytes Compress(const Bytes& in, unsigned mode, unsigned threads, int png, unsigned iterations,
                      int final = 1) {
    Zopflioptions opts;
    ZopfliInitOptions(&opts, mode, threads, png, iterations, 0);
    unsigned char bp = 0;
    unsigned char* out = nullptr;
    size_t outsize = 0;
    ZopfliDeflate(&opts, final, in.data(), in.size(), &bp, &out, &outsize);
    Bytes result(out, out + outsize);
    std::free(out);
    return result;
}

// Raw inflate; ok is false unless the stream ends exactly at its last byte.
inline Bytes Inflate(const Bytes& stream, bool* ok) {
    test_support::inflated result = test_support::zlib_inflate(stream, test_support::stream_format::raw);
    *ok = result.clean();
    return std::move(result.data);
}

struct BlockInfo {
    size_t out_end;  // decoded bytes up to the end of this block
    int btype;
    int final;
};

// Walks the blocks of a raw stream with Z_BLOCK: zlib stops after every
// end-of-block code, where the next block's three header bits are read
// from the input at the bit position zlib reports.
inline std::vector<BlockInfo> Blocks(const Bytes& stream, bool* ok) {
    std::vector<BlockInfo> blocks;
    z_stream s;
    std::memset(&s, 0, sizeof(s));
    *ok = false;
    if (inflateInit2(&s, -15) != Z_OK) return blocks;
    Bytes sink(1 << 20);
    s.next_in = const_cast<unsigned char*>(stream.data());
    s.avail_in = static_cast<uInt>(stream.size());
    auto header_at = [&](size_t bitpos, int* btype, int* final) {
        auto bit = [&](size_t b) { return (stream[b >> 3] >> (b & 7)) & 1; };
        *final = bit(bitpos);
        *btype = bit(bitpos + 1) | (bit(bitpos + 2) << 1);
    };
    int btype = 0, final = 0;
    header_at(0, &btype, &final);
    for (;;) {
        s.next_out = sink.data();
        s.avail_out = static_cast<uInt>(sink.size());
        const int ret = inflate(&s, Z_BLOCK);
        if (ret == Z_STREAM_END) {
            blocks.push_back({s.total_out, btype, final});
            *ok = s.avail_in == 0;
            break;
        }
        if (ret != Z_OK) break;
        if ((s.data_type & 128) && s.total_in > 0 && !(s.data_type & 64)) {
            // Stopped after an end-of-block code of a non-final block.
            blocks.push_back({s.total_out, btype, final});
            const size_t bitpos = s.total_in * 8 - (s.data_type & 7);
            header_at(bitpos, &btype, &final);
        }
    }
    inflateEnd(&s);
    return blocks;
}

// True when one of the blocks ends after `out_end` decoded bytes.
inline bool BlockEndsAt(const std::vector<BlockInfo>& blocks, size_t out_end) {
    for (const BlockInfo& b : blocks)
        if (b.out_end == out_end) return true;
    return false;
}

inline Bytes RandomBytes(size_t n, unsigned seed, unsigned alphabet = 256) {
    std::mt19937 rng(seed);
    Bytes b(n);
    for (auto& c : b) c = static_cast<unsigned char>(rng() % alphabet);
    return b;
}

// Text-like data with repeats at many distances.
inline Bytes RepetitiveBytes(size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    static const char* words[] = {"alpha ", "beta ", "gamma ", "delta ", "epsilon ", "zeta ", "eta ", "theta "};
    Bytes b;
    while (b.size() < n) {
        const char* w = words[rng() % 8];
        b.insert(b.end(), w, w + std::strlen(w));
        if (rng() % 50 == 0) {
            const size_t run = rng() % 600;
            b.insert(b.end(), run, static_cast<unsigned char>(rng()));
        }
    }
    b.resize(n);
    return b;
}

// Zero bytes with a random byte every 1 to 20000 bytes: a large input that
// compresses quickly.
inline Bytes SparseBytes(size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    Bytes b(n, 0);
    for (size_t i = 0; i < b.size(); i += 1 + rng() % 20000) b[i] = static_cast<unsigned char>(rng());
    return b;
}

// The concatenated IDAT data of a PNG, inflated: filtered scanlines.
inline Bytes PngScanlines(const std::string& path) {
    return test_support::png_scanlines(path).data;
}

inline std::string PngSuite(const std::string& name) {
    return VARPI_PNGSUITE "/" + name;
}

// A synthetic RGB image (smooth gradients, noise, flat areas and edges),
// filtered with Paeth on every row: image data of realistic statistics.
inline Bytes SyntheticFilteredImage(unsigned w, unsigned h, unsigned seed) {
    std::mt19937 rng(seed);
    Bytes raw(size_t(w) * h * 3);
    for (unsigned y = 0; y < h; ++y) {
        for (unsigned x = 0; x < w; ++x) {
            unsigned char* px = &raw[(size_t(y) * w + x) * 3];
            const bool flat = ((x / 40) + (y / 30)) % 3 == 0;
            for (int c = 0; c < 3; ++c) {
                int v = flat ? 200 - 60 * c : int((x * (c + 1) + y * (3 - c)) / 2) + int(rng() % 7) - 3;
                px[c] = static_cast<unsigned char>(v);
            }
        }
    }
    const size_t stride = size_t(w) * 3;
    Bytes out;
    out.reserve((stride + 1) * h);
    for (unsigned y = 0; y < h; ++y) {
        out.push_back(4);
        for (size_t i = 0; i < stride; ++i) {
            const int a = i >= 3 ? raw[y * stride + i - 3] : 0;
            const int b = y ? raw[(y - 1) * stride + i] : 0;
            const int c = (i >= 3 && y) ? raw[(y - 1) * stride + i - 3] : 0;
            const int p = a + b - c;
            const int pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
            const int pred = (pa <= pb && pa <= pc) ? a : (pb <= pc ? b : c);
            out.push_back(static_cast<unsigned char>(raw[y * stride + i] - pred));
        }
    }
    return out;
}

}  // namespace zopfli_test
