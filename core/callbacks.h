// The encoder's compression callbacks. The PNG encoder never compresses on
// its own: for compressed blocks it calls the `custom_deflate` installed in
// its compress settings, and each callback here binds one DEFLATE engine at a
// fixed level, or the Zopfli-style engine with one file's settings.
#pragma once

#include <cstddef>
#include <cstdint>

#include "libs/data/lodepng/lodepng.h"

// The level-table compressor at `level`, into a buffer from malloc. Nothing
// is kept between calls: the compressor is made and released on every
// call, so concurrent encodes share nothing. 83 when memory cannot be had.
unsigned level_table_deflate(int level, unsigned char** out, size_t* outsize, const unsigned char* in,
                             size_t insize);

// The callback of the level-table compressor at one level.
template <int level>
unsigned libdeflate_cb(unsigned char** out, size_t* outsize, const unsigned char* in, size_t insize,
                       const LodePNGCompressSettings*) {
    return level_table_deflate(level, out, outsize, in, insize);
}

// The levels the passes use, by the level in the name.
inline constexpr LodePNGCustomDeflate libdeflate_cb_0 = libdeflate_cb<0>;
inline constexpr LodePNGCustomDeflate libdeflate_cb_7 = libdeflate_cb<7>;
inline constexpr LodePNGCustomDeflate libdeflate_cb_9 = libdeflate_cb<9>;
inline constexpr LodePNGCustomDeflate libdeflate_cb_12 = libdeflate_cb<12>;
inline constexpr LodePNGCustomDeflate libdeflate_cb_77 = libdeflate_cb<77>;

// The Zopfli-style engine's settings for one encode. They travel in the
// compress settings' `custom_context`, so each encode sees exactly the values
// chosen for its own file, whichever worker runs it.
struct zopfli_encode_settings {
    uint16_t iterations = 0;
    uint8_t threads = 1;
    uint8_t mode = 6;
};

// The Zopfli-style engine with the `zopfli_encode_settings` that
// `settings->custom_context` points to (installed with install_zopfli).
unsigned ZopfliCustomDeflate(unsigned char** out, size_t* outsize, const unsigned char* in, size_t insize,
                             const LodePNGCompressSettings* settings);

// Compressed blocks from `callback` for the next encodes on these settings.
void install_callback(LodePNGCompressSettings* settings, LodePNGCustomDeflate callback);

// ZopfliCustomDeflate with `engine`, which must outlive the encodes.
void install_zopfli(LodePNGCompressSettings* settings, const zopfli_encode_settings* engine);
