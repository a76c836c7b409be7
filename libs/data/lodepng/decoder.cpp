// The PNG decoder: signature and IHDR, the chunk walk, the inflate step,
// scanline reconstruction, Adam7 and the conversion to the caller's layout.
//
// Every size read from the file is checked before it is used: chunk
// lengths against the data that is really there, the image size against a
// fixed pixel limit, and the inflated data against the size the header
// implies, so that no file can make the decoder allocate more than its
// image needs.
#include <zlib.h>

#include <climits>
#include <cstdlib>
#include <cstring>

#include "libs/data/lodepng/codec_internal.h"
#include "libs/data/lodepng/lodepng.h"
#include "platform/fatal.h"

const unsigned ADAM7_IX[7] = {0, 4, 0, 2, 0, 1, 0};
const unsigned ADAM7_IY[7] = {0, 0, 4, 0, 2, 0, 1};
const unsigned ADAM7_DX[7] = {8, 8, 4, 4, 2, 2, 1};
const unsigned ADAM7_DY[7] = {8, 8, 8, 4, 4, 2, 2};

const unsigned char PNG_SIGNATURE[8] = {137, 80, 78, 71, 13, 10, 26, 10};

void Adam7_getpassvalues(unsigned passw[7], unsigned passh[7], size_t filter_passstart[8],
                         size_t padded_passstart[8], size_t passstart[8], unsigned w, unsigned h,
                         unsigned bpp) {
    for (int i = 0; i < 7; ++i) {
        // 64-bit sums: w + 7 does not fit in 32 bits for the widest images.
        passw[i] = static_cast<unsigned>((static_cast<uint64_t>(w) + ADAM7_DX[i] - ADAM7_IX[i] - 1) /
                                         ADAM7_DX[i]);
        passh[i] = static_cast<unsigned>((static_cast<uint64_t>(h) + ADAM7_DY[i] - ADAM7_IY[i] - 1) /
                                         ADAM7_DY[i]);
        if (passw[i] == 0 || passh[i] == 0) passw[i] = passh[i] = 0;
    }
    filter_passstart[0] = padded_passstart[0] = passstart[0] = 0;
    for (int i = 0; i < 7; ++i) {
        const size_t linebytes = lodepng_linebytes(passw[i], bpp);
        filter_passstart[i + 1] =
            filter_passstart[i] + ((passw[i] && passh[i]) ? passh[i] * (1 + linebytes) : 0);
        padded_passstart[i + 1] = padded_passstart[i] + passh[i] * linebytes;
        passstart[i + 1] =
            passstart[i] + (static_cast<size_t>(passh[i]) * passw[i] * bpp + 7) / 8;
    }
}

// ---------------------------------------------------------------------------
// Scanline reconstruction

// Reconstructs one row. `recon` may lie before `scanline` in the same
// buffer (in-place reconstruction): every byte of scanline is read before
// the write that could reach it.
static unsigned unfilter_scanline(unsigned char* recon, const unsigned char* scanline,
                                  const unsigned char* precon, size_t bytewidth,
                                  unsigned char filterType, size_t length) {
    switch (filterType) {
        case 0:
            memmove(recon, scanline, length);
            return 0;
        case 1:
            for (size_t i = 0; i < length; ++i) {
                unsigned char left = i >= bytewidth ? recon[i - bytewidth] : 0;
                recon[i] = static_cast<unsigned char>(scanline[i] + left);
            }
            return 0;
        case 2:
            for (size_t i = 0; i < length; ++i) {
                unsigned char up = precon ? precon[i] : 0;
                recon[i] = static_cast<unsigned char>(scanline[i] + up);
            }
            return 0;
        case 3:
            for (size_t i = 0; i < length; ++i) {
                unsigned left = i >= bytewidth ? recon[i - bytewidth] : 0;
                unsigned up = precon ? precon[i] : 0;
                recon[i] = static_cast<unsigned char>(scanline[i] + ((left + up) >> 1));
            }
            return 0;
        case 4:
            for (size_t i = 0; i < length; ++i) {
                int left = i >= bytewidth ? recon[i - bytewidth] : 0;
                int up = precon ? precon[i] : 0;
                int upleft = (precon && i >= bytewidth) ? precon[i - bytewidth] : 0;
                recon[i] = static_cast<unsigned char>(scanline[i] + paeth_predictor(left, up, upleft));
            }
            return 0;
        default:
            return 36;
    }
}

unsigned unfilter(unsigned char* out, const unsigned char* in, unsigned w, unsigned h,
                  unsigned bpp) {
    const size_t bytewidth = (bpp + 7) / 8;
    const size_t linebytes = lodepng_linebytes(w, bpp);
    const unsigned char* prevline = nullptr;
    for (unsigned y = 0; y < h; ++y) {
        const size_t inindex = (1 + linebytes) * y;
        const size_t outindex = linebytes * y;
        unsigned error = unfilter_scanline(out + outindex, in + inindex + 1, prevline, bytewidth,
                                           in[inindex], linebytes);
        if (error) return error;
        prevline = out + outindex;
    }
    return 0;
}

void removePaddingBits(unsigned char* out, const unsigned char* in, size_t olinebits,
                       size_t ilinebits, unsigned h) {
    // Output bits never pass input bits, so out may be in.
    const size_t diff = ilinebits - olinebits;
    size_t ibp = 0;
    size_t obp = 0;
    for (unsigned y = 0; y < h; ++y) {
        for (size_t x = 0; x < olinebits; ++x) write_bit(obp++, out, read_bit(ibp++, in));
        ibp += diff;
    }
}

// Puts the pixels of the seven reduced images (packed at passstart) at
// their places in the full image.
static void adam7_deinterlace(unsigned char* out, const unsigned char* in, unsigned w, unsigned h,
                              unsigned bpp) {
    unsigned passw[7], passh[7];
    size_t filter_passstart[8], padded_passstart[8], passstart[8];
    Adam7_getpassvalues(passw, passh, filter_passstart, padded_passstart, passstart, w, h, bpp);
    if (bpp >= 8) {
        const size_t bytewidth = bpp / 8;
        for (int i = 0; i < 7; ++i) {
            for (size_t y = 0; y < passh[i]; ++y) {
                for (size_t x = 0; x < passw[i]; ++x) {
                    const size_t src = passstart[i] + (y * passw[i] + x) * bytewidth;
                    const size_t dst =
                        ((ADAM7_IY[i] + y * ADAM7_DY[i]) * w + ADAM7_IX[i] + x * ADAM7_DX[i]) * bytewidth;
                    memcpy(out + dst, in + src, bytewidth);
                }
            }
        }
    } else {
        for (int i = 0; i < 7; ++i) {
            const size_t ilinebits = static_cast<size_t>(bpp) * passw[i];
            const size_t olinebits = static_cast<size_t>(bpp) * w;
            for (size_t y = 0; y < passh[i]; ++y) {
                for (size_t x = 0; x < passw[i]; ++x) {
                    size_t ibp = 8 * passstart[i] + y * ilinebits + x * bpp;
                    size_t obp = (ADAM7_IY[i] + y * ADAM7_DY[i]) * olinebits +
                                 (ADAM7_IX[i] + x * ADAM7_DX[i]) * bpp;
                    for (unsigned b = 0; b < bpp; ++b) write_bit(obp++, out, read_bit(ibp++, in));
                }
            }
        }
    }
}

// Filtered data to the raw image in info's colour mode. A non-interlaced
// image is reconstructed in place, so *filtered becomes the raw image and
// no second buffer of the image's size is needed; an Adam7 image goes to a
// new zero-filled buffer. On success *raw holds the image (and *filtered is
// null when it was taken over); the caller frees both in every case.
static unsigned post_process_scanlines(unsigned char** raw, unsigned char** filtered, unsigned w,
                                       unsigned h, const LodePNGInfo* info) {
    unsigned char* in = *filtered;
    const unsigned bpp = lodepng_get_bpp(&info->color);
    const size_t rawsize = lodepng_get_raw_size(w, h, &info->color);
    if (info->interlace_method == 0) {
        unsigned error = unfilter(in, in, w, h, bpp);
        if (error) return error;
        const size_t linebits = static_cast<size_t>(w) * bpp;
        if (bpp < 8 && linebits % 8 != 0) {
            removePaddingBits(in, in, linebits, lodepng_linebytes(w, bpp) * 8, h);
            // The bits after the last pixel read 0, as in a fresh buffer.
            const size_t usedbits = linebits * h;
            for (size_t bit = usedbits; bit < rawsize * 8; ++bit) write_bit(bit, in, 0);
        }
        *raw = in;
        *filtered = nullptr;
        return 0;
    }
    unsigned char* out = static_cast<unsigned char*>(calloc(rawsize ? rawsize : 1, 1));
    if (!out) return 83;
    unsigned passw[7], passh[7];
    size_t filter_passstart[8], padded_passstart[8], passstart[8];
    Adam7_getpassvalues(passw, passh, filter_passstart, padded_passstart, passstart, w, h, bpp);
    for (int i = 0; i < 7; ++i) {
        unsigned error = unfilter(in + padded_passstart[i], in + filter_passstart[i], passw[i],
                                  passh[i], bpp);
        if (error) {
            free(out);
            return error;
        }
        if (bpp < 8) {
            removePaddingBits(in + passstart[i], in + padded_passstart[i],
                              static_cast<size_t>(passw[i]) * bpp,
                              lodepng_linebytes(passw[i], bpp) * 8, passh[i]);
        }
    }
    adam7_deinterlace(out, in, w, h, bpp);
    *raw = out;
    return 0;
}

// ---------------------------------------------------------------------------
// Inflate step

// zlib inflates straight into the output buffer. The buffer starts at a
// size the compressed data can plausibly fill (DEFLATE rarely expands
// image data more than a few times) and doubles as needed, but it never
// grows past what the image can hold: a header may announce gigabytes, the
// memory taken follows what the stream really produces.
static size_t first_output_size(size_t insize, size_t expected_size) {
    uint64_t first = 8 * static_cast<uint64_t>(insize) + 65536;
    if (first > expected_size) first = expected_size;
    return static_cast<size_t>(first);
}

unsigned lodepng_zlib_decompress(unsigned char** out, size_t* outsize, const unsigned char* in,
                                 size_t insize, const LodePNGDecompressSettings* settings,
                                 size_t expected_size) {
    if (insize < 2) return 53;
    const unsigned cmf = in[0];
    const unsigned flg = in[1];
    if ((cmf * 256 + flg) % 31 != 0) return 24;
    if ((cmf & 15) != 8 || (cmf >> 4) > 7) return 25;
    if ((flg >> 5) & 1) return 26;

    const size_t start = *outsize;
    const size_t limit = expected_size > SIZE_MAX - start ? SIZE_MAX : start + expected_size;
    size_t cap = start + first_output_size(insize, expected_size);
    if (cap > start) {
        // The work area of the inflate: without it nothing can go on.
        void* p = realloc(*out, cap);
        if (!p) platform::exit_out_of_memory();
        *out = static_cast<unsigned char*>(p);
    }

    z_stream stream;
    memset(&stream, 0, sizeof stream);
    if (inflateInit2(&stream, -15) != Z_OK) return 83;

    // zlib counts its input and output in 32 bits; larger sizes go in pieces.
    // `next` is where the input not yet given to zlib starts.
    const unsigned char* next = in + 2;
    size_t remaining = insize - 2;
    unsigned char probe;  // where a stream that goes on past the limit is caught
    unsigned error = 0;
    for (;;) {
        if (stream.avail_in == 0 && remaining > 0) {
            const size_t piece = remaining > UINT_MAX ? UINT_MAX : remaining;
            stream.next_in = const_cast<unsigned char*>(next);
            stream.avail_in = static_cast<unsigned>(piece);
            next += piece;
            remaining -= piece;
        }
        if (*outsize == cap && cap < limit) {
            size_t grown = cap - start < (limit - start) / 2 ? start + 2 * (cap - start) : limit;
            if (grown == cap) grown = limit;
            void* p = realloc(*out, grown);
            if (!p) {
                error = 83;
                break;
            }
            *out = static_cast<unsigned char*>(p);
            cap = grown;
        }
        const bool full = *outsize == cap;
        const size_t room = full ? 1 : cap - *outsize;
        stream.next_out = full ? &probe : *out + *outsize;
        stream.avail_out = room > UINT_MAX ? UINT_MAX : static_cast<unsigned>(room);
        const unsigned before = stream.avail_out;
        const int ret = inflate(&stream, Z_SYNC_FLUSH);
        const size_t produced = before - stream.avail_out;
        if (full && produced > 0) {
            error = 91;  // more data than the image can hold
            break;
        }
        *outsize += produced;
        if (ret == Z_STREAM_END) break;
        if (ret == Z_OK) continue;
        error = ret == Z_MEM_ERROR ? 83 : 95;
        break;
    }
    // Where the DEFLATE stream ended: zlib stops at its final block and
    // leaves whatever follows unread.
    const size_t end = static_cast<size_t>(next - in) - stream.avail_in;
    if (inflateEnd(&stream) != Z_OK && !error) error = 83;
    if (error) return error;

    if (!settings->ignore_adler32) {
        // The checksum is the four bytes right after the stream; a stream
        // without room for them can't match. Bytes after the checksum (stray
        // data in the last IDAT, or a whole IDAT of it) are no part of the
        // image: libpng reads past them, and so does this.
        if (insize - end < 4) return 58;
        const unsigned stored = lodepng_read32bitInt(in + end);
        const unsigned long checksum = adler32_z(1L, *out + start, *outsize - start);
        if (checksum != stored) return 58;
    }
    return 0;
}

// ---------------------------------------------------------------------------
// Inspection and chunk walk

unsigned lodepng_inspect(unsigned* w, unsigned* h, LodePNGState* state, const unsigned char* in,
                         size_t insize) {
    LodePNGInfo* info = &state->info_png;
    if (!in || insize == 0) return state->error = 48;
    if (insize < 33) return state->error = 27;

    lodepng_info_cleanup(info);
    lodepng_info_init(info);

    if (memcmp(in, PNG_SIGNATURE, 8) != 0) return state->error = 28;
    if (lodepng_chunk_length(in + 8) != 13) return state->error = 94;
    if (!lodepng_chunk_type_equals(in + 8, "IHDR")) return state->error = 29;

    *w = lodepng_read32bitInt(in + 16);
    *h = lodepng_read32bitInt(in + 20);
    info->color.bitdepth = in[24];
    info->color.colortype = in[25];
    info->compression_method = in[26];
    info->filter_method = in[27];
    info->interlace_method = in[28];

    if (*w == 0 || *h == 0) return state->error = 93;
    if (!state->decoder.ignore_crc) {
        const unsigned stored = lodepng_read32bitInt(in + 29);
        if (crc32_z(0L, in + 12, 17) != stored) return state->error = 57;
    }
    if (info->compression_method != 0) return state->error = 32;
    if (info->filter_method != 0) return state->error = 33;
    if (info->interlace_method > 1) return state->error = 34;
    return state->error = checkColorValidity(info->color.colortype, info->color.bitdepth);
}

// Reads a PLTE chunk's data into the colour mode. Storage for all 256
// entries is made, so the palette can be appended to later like any other.
static unsigned read_chunk_PLTE(LodePNGColorMode* color, const unsigned char* data, size_t length) {
    lodepng_palette_clear(color);
    if (length > 770) return 38;  // more than 256 entries
    const size_t n = length / 3;
    if (n == 0) return 0;
    color->palette = static_cast<unsigned char*>(calloc(1024, 1));
    if (!color->palette) return 83;
    for (size_t i = 0; i < n; ++i) {
        color->palette[4 * i + 0] = data[3 * i + 0];
        color->palette[4 * i + 1] = data[3 * i + 1];
        color->palette[4 * i + 2] = data[3 * i + 2];
        color->palette[4 * i + 3] = 255;
    }
    color->palettesize = n;
    return 0;
}

// A tRNS chunk: checked against the colour type wherever it stands, and
// taken into the colour mode only when `use` is set (the tRNS counts). A
// palette's tRNS that counts must not be longer than the palette (nor stand
// before PLTE, when there is none yet); one that does not count changes no
// pixel, and libpng reads past it whatever its length, so its length is not
// checked. *taken := true when it was taken, that is when it has the length
// the colour type needs (at least one alpha value for a palette); libpng
// skips a tRNS of another length and reads a later one instead, and so does
// this.
//
// A key is kept masked to the image's bit depth: libpng compares the key
// with the samples by the bits the depth has, so a grey key of 256 in an
// 8-bit image stands for 0, not for a value no pixel has.
static unsigned read_chunk_tRNS(LodePNGColorMode* color, const unsigned char* data, size_t length,
                                bool use, bool* taken) {
    const unsigned mask = (1u << color->bitdepth) - 1;
    switch (color->colortype) {
        case LCT_PALETTE:
            if (!use) return 0;
            if (length > color->palettesize) return 38;
            if (length == 0) return 0;
            for (size_t i = 0; i < length; ++i) color->palette[4 * i + 3] = data[i];
            *taken = true;
            return 0;
        case LCT_GREY:
            if (!use || length != 2) return 0;
            color->key_defined = 1;
            color->key_r = color->key_g = color->key_b = (256u * data[0] + data[1]) & mask;
            *taken = true;
            return 0;
        case LCT_RGB:
            if (!use || length != 6) return 0;
            color->key_defined = 1;
            color->key_r = (256u * data[0] + data[1]) & mask;
            color->key_g = (256u * data[2] + data[3]) & mask;
            color->key_b = (256u * data[4] + data[5]) & mask;
            *taken = true;
            return 0;
        default:
            return 42;
    }
}

// Whether a palette image's tRNS of `length` values is one that viewers
// read two ways. A PLTE with more entries than the bit depth can index is
// cut by libpng to 2^depth entries, and a tRNS with more values than that
// is then dropped as invalid, so libpng shows every pixel opaque (or takes
// a later tRNS before IDAT in its place); browsers apply the first tRNS.
static bool trns_read_two_ways(const LodePNGColorMode* color, size_t length) {
    if (color->colortype != LCT_PALETTE || color->bitdepth >= 8) return false;
    const size_t indexed = size_t{1} << color->bitdepth;
    return color->palettesize > indexed && length > indexed;
}

// Whether a re-encode keeps every viewer's reading of a tRNS read two ways.
// It writes the palette back whole and the tRNS cut after its last value
// that is not opaque, which libpng still drops only while the cut tRNS is
// longer than the bit depth: while some value past 2^depth is below 255.
static bool trns_cut_read_as_before(const LodePNGColorMode* color, const unsigned char* data, size_t length) {
    for (size_t i = size_t{1} << color->bitdepth; i < length; ++i) {
        if (data[i] != 255) return true;
    }
    return false;
}

// Size of the filtered scanlines of a w x h image in `info`.
static size_t filtered_size(unsigned w, unsigned h, const LodePNGInfo* info) {
    const unsigned bpp = lodepng_get_bpp(&info->color);
    if (info->interlace_method == 0) return static_cast<size_t>(h) * (1 + lodepng_linebytes(w, bpp));
    unsigned passw[7], passh[7];
    size_t filter_passstart[8], padded_passstart[8], passstart[8];
    Adam7_getpassvalues(passw, passh, filter_passstart, padded_passstart, passstart, w, h, bpp);
    return filter_passstart[7];
}

unsigned lodepng_decode_filtered(unsigned char** filtered, size_t* filteredsize, unsigned* w,
                                 unsigned* h, LodePNGState* state, const unsigned char* in,
                                 size_t insize) {
    *filtered = nullptr;
    *filteredsize = 0;
    unsigned error = lodepng_inspect(w, h, state, in, insize);
    if (error) return error;
    if (static_cast<uint64_t>(*w) * *h > LODEPNG_MAX_PIXELS) return state->error = 92;

    LodePNGInfo* info = &state->info_png;
    ucvector idat;
    ucvector_init(&idat);
    size_t pos = 33;
    unsigned marker = 1;  // where uninterpreted chunks go: before PLTE, before IDAT, after
    bool idat_seen = false;
    bool plte_seen = false;
    bool trns_taken = false;
    bool trns_two_ways = false;  // the tRNS taken is one viewers read two ways
    bool iend = false;
    while (!iend && !error) {
        if (insize - pos < 12) {
            error = 30;  // also a file that ends without IEND
            break;
        }
        const unsigned char* chunk = in + pos;
        const size_t length = lodepng_chunk_length(chunk);
        if (length > 2147483647u) {
            error = 63;
            break;
        }
        if (length > insize - pos - 12) {
            error = 64;
            break;
        }
        const unsigned char* data = lodepng_chunk_data_const(chunk);
        bool check_crc = true;
        if (lodepng_chunk_type_equals(chunk, "IDAT")) {
            if (!ucvector_append(&idat, data, length)) error = 83;
            marker = 3;
            idat_seen = true;
        } else if (lodepng_chunk_type_equals(chunk, "IEND")) {
            iend = true;
        } else if (lodepng_chunk_type_equals(chunk, "PLTE")) {
            // Only the first PLTE before the image data counts, as libpng
            // and the browsers read it: one after IDAT changes nothing (only
            // its CRC is checked, as libpng does), and a second one before
            // IDAT makes libpng refuse the file, so it is refused here too.
            if (idat_seen) {
                // skipped
            } else if (plte_seen) {
                error = 101;
            } else {
                error = read_chunk_PLTE(&info->color, data, length);
                plte_seen = true;
                marker = 2;
            }
        } else if (lodepng_chunk_type_equals(chunk, "tRNS")) {
            // Only the first tRNS before the image data counts, as libpng
            // and the browsers read it: a second one, or one after IDAT,
            // changes no pixel; it is checked for its CRC and the colour
            // type alone, as libpng reads past it whatever its length.
            //
            // A tRNS that viewers read two ways is refused by a decode to
            // colours (none match every viewer), and by a re-encode whose
            // cut would change a viewer's reading. It is refused in every
            // mode when another tRNS follows it before IDAT: libpng takes
            // that one in its place, browsers keep the first, and no
            // rewrite can keep both readings.
            const bool use = !idat_seen && !trns_taken;
            if (!use && !idat_seen && trns_two_ways) {
                error = 100;
            } else {
                error = read_chunk_tRNS(&info->color, data, length, use, &trns_taken);
            }
            if (!error && use && trns_taken && trns_read_two_ways(&info->color, length)) {
                trns_two_ways = true;
                if (state->decoder.color_convert || !trns_cut_read_as_before(&info->color, data, length)) {
                    error = 100;
                }
            }
        } else if (lodepng_chunk_type_equals(chunk, "acTL")) {
            // An animation: rewriting it from its first frame would lose the
            // rest, so it is refused and the file stays as it is.
            error = 96;
        } else if (!lodepng_chunk_ancillary(chunk)) {
            error = 69;
        } else {
            // Ancillary chunks are dropped unchecked (or kept whole).
            check_crc = false;
            if (state->decoder.remember_unknown_chunks) {
                error = lodepng_chunk_append(&info->unknown_chunks_data[marker - 1],
                                             &info->unknown_chunks_size[marker - 1], chunk);
            }
        }
        if (!error && check_crc && !state->decoder.ignore_crc && lodepng_chunk_check_crc(chunk)) {
            error = 57;
        }
        pos += length + 12;
    }

    if (!error) {
        const size_t expected = filtered_size(*w, *h, info);
        error = lodepng_zlib_decompress(filtered, filteredsize, idat.data, idat.size,
                                        &state->decoder.zlibsettings, expected);
        if (!error && *filteredsize != expected) error = 91;
    }
    ucvector_cleanup(&idat);
    return state->error = error;
}

// ---------------------------------------------------------------------------
// Decode

const char* lodepng_decode_reason(unsigned error) {
    switch (error) {
        case 100:
            return "refused: its PLTE and tRNS are longer than its bit depth allows, so viewers disagree on "
                   "its transparency";
        case 101:
            return "cannot be decoded: a second PLTE chunk";
        default:
            return "cannot be decoded: a damaged or unsupported PNG";
    }
}

unsigned lodepng_decode_raw(unsigned char** raw, unsigned* w, unsigned* h, LodePNGState* state,
                            const unsigned char* in, size_t insize) {
    *raw = nullptr;
    unsigned char* filtered = nullptr;
    size_t filteredsize = 0;
    unsigned error = lodepng_decode_filtered(&filtered, &filteredsize, w, h, state, in, insize);
    if (!error) error = post_process_scanlines(raw, &filtered, *w, *h, &state->info_png);
    free(filtered);
    if (error) {
        free(*raw);
        *raw = nullptr;
    }
    return state->error = error;
}

unsigned lodepng_decode_conversion(LodePNGState* state, const unsigned char* raw, unsigned w, unsigned h,
                                   bool* convert) {
    *convert = false;
    if (!state->decoder.color_convert) {
        // The caller takes the PNG's own layout.
        return lodepng_color_mode_copy(&state->info_raw, &state->info_png.color);
    }
    if (lodepng_color_mode_equal(&state->info_raw, &state->info_png.color)) return 0;
    const LodePNGColorMode* mode = &state->info_raw;
    if (!(mode->colortype == LCT_RGB || mode->colortype == LCT_RGBA) && mode->bitdepth != 8) return 56;
    unsigned error = checkColorValidity(mode->colortype, mode->bitdepth);
    if (error) return error;
    // A palette index without an entry has no colour to convert to: such an
    // image is damaged, and any colour made up for it would be written back
    // as if it were the image's own.
    const LodePNGColorMode* own = &state->info_png.color;
    if (!lodepng_palette_indices_fit(raw, w, h, own)) return own->bitdepth == 8 ? 46 : 47;
    *convert = true;
    return 0;
}

unsigned lodepng_decode(unsigned char** out, unsigned* w, unsigned* h, LodePNGState* state,
                        const unsigned char* in, size_t insize) {
    *out = nullptr;
    unsigned char* raw = nullptr;
    unsigned error = lodepng_decode_raw(&raw, w, h, state, in, insize);
    bool convert = false;
    if (!error) error = lodepng_decode_conversion(state, raw, *w, *h, &convert);
    if (error) {
        free(raw);
        return state->error = error;
    }
    if (!convert) {
        *out = raw;
        return state->error = 0;
    }
    const size_t outsize = lodepng_get_raw_size(*w, *h, &state->info_raw);
    unsigned char* converted = static_cast<unsigned char*>(calloc(outsize ? outsize : 1, 1));
    if (!converted) {
        free(raw);
        return state->error = 83;
    }
    error = lodepng_convert(converted, raw, &state->info_raw, &state->info_png.color, *w, *h);
    free(raw);
    if (error) {
        free(converted);
        return state->error = error;
    }
    *out = converted;
    return state->error = 0;
}
