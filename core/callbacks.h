// The encoder's compression callbacks. The PNG encoder never compresses on
// its own: for compressed blocks it calls the `custom_deflate` installed in
// its compress settings, and each callback here binds one DEFLATE engine at a
// fixed level, or the Zopfli-style engine with one file's settings.
#pragma once

#include <cstddef>
#include <cstdint>

#include "libs/data/lodepng/lodepng.h"

// The level-table compressor at the level in the name. Nothing is kept
// between calls: the compressor is made and released on every call, so
// concurrent encodes share nothing. 83 when memory cannot be had.
unsigned libdeflate_cb_0(unsigned char** out, size_t* outsize, const unsigned char* in, size_t insize,
                         const LodePNGCompressSettings* settings);
unsigned libdeflate_cb_7(unsigned char** out, size_t* outsize, const unsigned char* in, size_t insize,
                         const LodePNGCompressSettings* settings);
unsigned libdeflate_cb_9(unsigned char** out, size_t* outsize, const unsigned char* in, size_t insize,
                         const LodePNGCompressSettings* settings);
unsigned libdeflate_cb_12(unsigned char** out, size_t* outsize, const unsigned char* in, size_t insize,
                          const LodePNGCompressSettings* settings);
unsigned libdeflate_cb_77(unsigned char** out, size_t* outsize, const unsigned char* in, size_t insize,
                          const LodePNGCompressSettings* settings);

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
