/*
 * Adapts the two DEFLATE engines to the PNG encoder's `custom_deflate` callback shape.
 * level_table_deflate makes a fresh compressor on every call, compresses into a malloc'd buffer
 * sized by the engine's bound, and hands that buffer to the caller through `out`.
 * ZopfliCustomDeflate reads its engine settings from the compress settings' `custom_context`. Both
 * installers set `btype` to 2 and the callback; install_callback also clears any context that an
 * earlier install_zopfli left behind.
 */
#include "core/callbacks.h"

#include <cstdlib>

#include "deflate/levels/levels.h"
#include "deflate/zopfli/deflate.h"
#include "deflate/zopfli/options.h"

namespace {

// Error number of the codec for memory that cannot be had.
constexpr unsigned out_of_memory = 83;

}  // namespace

// `out` and `outsize` are cleared first, so a failing call leaves the caller no buffer to free.
unsigned level_table_deflate(int level, unsigned char** out, size_t* outsize, const unsigned char* in,
                             size_t insize) {
    *out = nullptr;
    *outsize = 0;
    levels::libdeflate_compressor* c = levels::libdeflate_alloc_compressor(level);
    // Any failure to make a compressor, including a level it does not accept, is reported as out
    // of memory.
    if (!c) return out_of_memory;
    size_t bound = levels::libdeflate_deflate_compress_bound(c, insize);
    unsigned char* buffer = static_cast<unsigned char*>(std::malloc(bound));
    if (!buffer) {
        levels::libdeflate_free_compressor(c);
        return out_of_memory;
    }
    size_t size = levels::libdeflate_deflate_compress(c, in, insize, buffer, bound);
    levels::libdeflate_free_compressor(c);
    if (size == 0) {
        // A buffer of the bound always fits; a zero size would be a fault of
        // the compressor, and an empty stream is no valid DEFLATE data.
        std::free(buffer);
        return out_of_memory;
    }
    *out = buffer;
    *outsize = size;
    return 0;
}

unsigned ZopfliCustomDeflate(unsigned char** out, size_t* outsize, const unsigned char* in, size_t insize,
                             const LodePNGCompressSettings* settings) {
    // A call without settings, or without a context, uses default-built settings: 0 iterations, 1
    // thread, mode 6.
    static const zopfli_encode_settings fallback;
    const zopfli_encode_settings* engine =
        settings && settings->custom_context
            ? static_cast<const zopfli_encode_settings*>(settings->custom_context)
            : &fallback;
    zopfli::Zopflioptions options;
    zopfli::ZopfliInitOptions(&options, engine->mode, engine->threads, 1, engine->iterations, 0);
    unsigned char bp = 0;
    zopfli::ZopfliDeflate(&options, 1, in, insize, &bp, out, outsize);
    // Success is always reported; the result is whatever ZopfliDeflate wrote to `out` and
    // `outsize`.
    return 0;
}

void install_callback(LodePNGCompressSettings* settings, LodePNGCustomDeflate callback) {
    settings->btype = 2;
    settings->custom_deflate = callback;
    settings->custom_context = nullptr;
}

void install_zopfli(LodePNGCompressSettings* settings, const zopfli_encode_settings* engine) {
    settings->btype = 2;
    settings->custom_deflate = ZopfliCustomDeflate;
    settings->custom_context = engine;
}
