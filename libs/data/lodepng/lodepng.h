// varpi's PNG codec: decoder, encoder, colour conversion and the records
// that carry everything about one image's coding.
//
// The codec is built from plain records with explicit init, copy and cleanup
// functions, buffers from malloc/realloc/free, and unsigned error numbers
// (0 = success) that are returned and, by decode and encode, also stored in
// the state. Only lodepng::State and the lodepng:: entry points at the end of
// this header work on standard containers.
//
// Error numbers:
//   24  zlib header: CMF * 256 + FLG is not a multiple of 31
//   25  zlib header: compression method not 8, or window field above 7
//   26  zlib header asks for a preset dictionary
//   27  PNG data shorter than 33 bytes
//   28  the first 8 bytes are not the PNG signature
//   29  the first chunk is not IHDR
//   30  a chunk header would lie past the end of the data (also: no IEND)
//   31  colour type not 0, 2, 3, 4 or 6
//   32  IHDR compression method not 0
//   33  IHDR filter method not 0
//   34  IHDR interlace method above 1
//   36  a scanline's filter type above 4 (decoder: a filter type byte;
//       encoder: an entry of predefined_filters, or no table for strategy 6)
//   37  bit depth not allowed for the colour type
//   38  PLTE with more than 256 entries, or tRNS with more alpha values than
//       the palette has entries
//   42  tRNS in a grey-with-alpha or RGBA image
//   48  no PNG data (null pointer or size 0)
//   53  zlib data shorter than 2 bytes
//   56  decode asked for a pixel layout that is neither RGB nor RGBA and not
//       8 bits per channel
//   57  a chunk's CRC does not match
//   58  the Adler-32 of the decompressed image data does not match
//   61  encoder btype above 2
//   63  chunk length above 2,147,483,647
//   64  chunk data reaches past the end of the PNG data
//   68  palette output with 0 or more than 256 palette entries; also adding
//       a 257th palette entry
//   69  unknown critical chunk
//   71  encoder: interlace_method of info_png above 1
//   77  appending a chunk would overflow the buffer size, or a chunk's data
//       would exceed 2,147,483,647 bytes
//   78  a file can't be opened, sized or read completely
//   79  a file can't be written (the target keeps its old content)
//   83  memory allocation failed; also the inflate step's set-up or close
//       failing
//   84  encode input smaller than the raw size of the image in info_raw
//   91  decompressed image data not of the size the header implies (the
//       inflate step stops as soon as it passes that size)
//   92  width x height overflows 32 bits or exceeds 268,435,455 (decoder and
//       encoder alike)
//   93  width or height is 0 (decoder and encoder alike)
//   94  IHDR length not 13
//   95  inflate failed for any reason but lack of memory (corrupt or
//       truncated data)
//   96  the PNG is an animation (it has an acTL chunk): only still images
//       are handled, so such a file is left as it is rather than rewritten
//       from its first frame
//   97  encoder btype 1 or 2 with no custom_deflate installed
//   99  the custom_deflate callback reported success but delivered no bytes
//  100  a palette image whose PLTE and first tRNS both hold more entries
//       than its bit depth indexes: libpng drops such a tRNS, browsers
//       apply it (refused by a decode to colours; without the conversion
//       only when the tRNS values past 2^depth are all 255)
//  101  a second PLTE before the image data (libpng refuses the file)
// The encoder also returns any nonzero number that its custom_deflate
// callback returns, unchanged.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "libs/data/lodepng/sort_palette.h"
#include "platform/files.h"

// ---------------------------------------------------------------------------
// Colour modes

// The PNG colour types.
enum LodePNGColorType : unsigned {
    LCT_GREY = 0,
    LCT_RGB = 2,
    LCT_PALETTE = 3,
    LCT_GREY_ALPHA = 4,
    LCT_RGBA = 6,
};

// The layout of pixels: colour type, bit depth, palette and colour key.
struct LodePNGColorMode {
    unsigned colortype;      // a colour type number
    unsigned bitdepth;       // bits per channel (per index for palettes)
    unsigned char* palette;  // RGBA quadruples, R first; room for 256 entries; or null
    size_t palettesize;      // entries in use, 0 to 256
    unsigned key_defined;    // 1: the key colour stands for full transparency (grey, RGB)
    unsigned key_r;          // the key colour in the mode's bit depth (grey uses key_r)
    unsigned key_g;
    unsigned key_b;
};

void lodepng_color_mode_init(LodePNGColorMode* info);
void lodepng_color_mode_cleanup(LodePNGColorMode* info);
// Releases dest's palette and copies every field; dest gets fresh storage
// for 256 entries when source has palette storage. 83 on allocation failure.
unsigned lodepng_color_mode_copy(LodePNGColorMode* dest, const LodePNGColorMode* source);
unsigned lodepng_color_mode_equal(const LodePNGColorMode* a, const LodePNGColorMode* b);
void lodepng_palette_clear(LodePNGColorMode* info);
// Appends one entry (storage for 256 entries is made on first use);
// 68 when the palette already holds 256 entries, 83 when storage fails.
unsigned lodepng_palette_add(LodePNGColorMode* info, unsigned char r, unsigned char g,
                             unsigned char b, unsigned char a);

// 0, 31 (bad colour type) or 37 (bit depth not allowed for the type).
unsigned checkColorValidity(unsigned colortype, unsigned bitdepth);
unsigned lodepng_get_bpp(const LodePNGColorMode* info);
// Bytes of a w x h raw image in `color`, pixels packed without padding
// (also across rows); 0 for a colour type above 6; SIZE_MAX when the size
// does not fit in size_t.
size_t lodepng_get_raw_size(unsigned w, unsigned h, const LodePNGColorMode* color);
unsigned lodepng_is_greyscale_type(const LodePNGColorMode* info);
unsigned lodepng_is_alpha_type(const LodePNGColorMode* info);
unsigned lodepng_has_palette_alpha(const LodePNGColorMode* info);

// ---------------------------------------------------------------------------
// The facts of one PNG file

struct LodePNGInfo {
    unsigned compression_method;
    unsigned filter_method;
    unsigned interlace_method;  // 0 none, 1 Adam7
    LodePNGColorMode color;     // the PNG's own colour mode, with PLTE and tRNS data

    unsigned background_defined;  // a bKGD colour (palette index in background_r)
    unsigned background_r;
    unsigned background_g;
    unsigned background_b;

    size_t text_num;
    char** text_keys;
    char** text_strings;
    size_t itext_num;
    char** itext_keys;
    char** itext_langtags;
    char** itext_transkeys;
    char** itext_strings;

    // Whole chunks (length, type, data, CRC) kept without interpretation:
    // 0 between IHDR and PLTE, 1 between PLTE and IDAT, 2 after IDAT.
    unsigned char* unknown_chunks_data[3];
    size_t unknown_chunks_size[3];
};

void lodepng_info_init(LodePNGInfo* info);
void lodepng_info_cleanup(LodePNGInfo* info);
// Deep copy (palette, text lists, kept chunks); dest is cleaned first. 83
// on allocation failure.
unsigned lodepng_info_copy(LodePNGInfo* dest, const LodePNGInfo* source);
unsigned lodepng_add_text(LodePNGInfo* info, const char* key, const char* str);
unsigned lodepng_add_itext(LodePNGInfo* info, const char* key, const char* langtag,
                           const char* transkey, const char* str);

// ---------------------------------------------------------------------------
// Settings

struct LodePNGDecompressSettings {
    unsigned ignore_adler32;  // 0: the Adler-32 of the image data is checked
};

struct LodePNGCompressSettings;

// The encoder's compression hook. Called once per encode with *out null and
// *outsize 0, `in` the complete filtered data; delivers a raw DEFLATE stream
// (no zlib header, no Adler-32) in a buffer from malloc, which the encoder
// releases (also when the callback reports an error). Returns 0 on success;
// any other number becomes the encode's error number.
typedef unsigned (*LodePNGCustomDeflate)(unsigned char** out, size_t* outsize,
                                         const unsigned char* in, size_t insize,
                                         const LodePNGCompressSettings* settings);

struct LodePNGCompressSettings {
    unsigned btype;  // 0: stored blocks, written by the encoder; 1, 2: custom_deflate
    unsigned minmatch;
    unsigned nicematch;
    unsigned lazymatching;
    LodePNGCustomDeflate custom_deflate;
    const void* custom_context;
};

struct LodePNGDecoderSettings {
    LodePNGDecompressSettings zlibsettings;
    unsigned ignore_crc;               // 0: chunk CRCs are checked
    unsigned color_convert;            // 1: decoded pixels are converted to info_raw
    unsigned read_text_chunks;         // not read by anything
    unsigned remember_unknown_chunks;  // 1: keep uninterpreted ancillary chunks
};

// Scanline filter strategies (encoder setting filter_strategy).
enum LodePNGFilterStrategy : unsigned {
    LFS_FIXED_NONE = 0,  // 0 to 4: every line gets that filter type
    LFS_FIXED_SUB = 1,
    LFS_FIXED_UP = 2,
    LFS_FIXED_AVERAGE = 3,
    LFS_FIXED_PAETH = 4,
    LFS_ZLIB_LINE_9 = 5,         // trial compression of each candidate alone
    LFS_PREDEFINED = 6,          // line y gets predefined_filters[y]
    LFS_RESIDUAL_SUM = 7,        // smallest sum of residual magnitudes
    LFS_HISTOGRAM = 8,           // most concentrated byte histogram (default)
    LFS_ZLIB_LINE_1 = 9,         // 9 to 17 and 20 and above: trial compression (21 and above as 16)
    LFS_RUNNING_9 = 10,
    LFS_RUNNING_1 = 11,
    LFS_RUNNING_1_FAST = 12,
    LFS_ZLIB_LINE_1_FAST = 13,
    LFS_LEVELS_LINE_0 = 14,
    LFS_LEVELS_LINE_3 = 15,
    LFS_LEVELS_TYPED_0 = 16,
    LFS_LEVELS_TYPED_3 = 17,
    LFS_DISTINCT_BYTES = 18,     // fewest distinct byte values
    LFS_DISTINCT_PAIRS = 19,     // fewest distinct byte pairs
    LFS_ZLIB_LINE_1_NOCLEAN = 20,
};

struct LodePNGEncoderSettings {
    LodePNGCompressSettings zlibsettings;
    unsigned auto_convert;     // 1: choose colour type, bit depth and palette from the pixels
    unsigned clean_alpha;      // 1: the filter selection may recolour fully transparent pixels
    unsigned filter_strategy;  // LodePNGFilterStrategy
    const unsigned char* predefined_filters;  // strategy 6: one type per line, borrowed
    unsigned force_palette;    // 1: use info_png.color as given, PLTE also for RGB(A)
};

void lodepng_decompress_settings_init(LodePNGDecompressSettings* settings);
void lodepng_compress_settings_init(LodePNGCompressSettings* settings);
void lodepng_decoder_settings_init(LodePNGDecoderSettings* settings);
void lodepng_encoder_settings_init(LodePNGEncoderSettings* settings);

// ---------------------------------------------------------------------------
// The state of one image's coding

struct LodePNGState {
    LodePNGDecoderSettings decoder;
    LodePNGEncoderSettings encoder;
    LodePNGColorMode info_raw;       // layout of the caller's pixels (RGBA 8)
    LodePNGInfo info_png;            // facts of the PNG, reset by every decode
    LodePNGColorMode encoded_color;  // colour mode the last choosing encode wrote
    unsigned error;                  // last error number; 1 before any operation

    LodePNGState() = default;
    // The state owns raw buffers: a copy would release them twice.
    LodePNGState(const LodePNGState&) = delete;
    LodePNGState& operator=(const LodePNGState&) = delete;
    virtual ~LodePNGState() {}
};

void lodepng_state_init(LodePNGState* state);
void lodepng_state_cleanup(LodePNGState* state);

// ---------------------------------------------------------------------------
// Chunks. A chunk is length (4 bytes, big-endian), type (4), data, CRC (4).

unsigned lodepng_chunk_length(const unsigned char* chunk);
unsigned char lodepng_chunk_type_equals(const unsigned char* chunk, const char* type);
unsigned char lodepng_chunk_ancillary(const unsigned char* chunk);
const unsigned char* lodepng_chunk_data_const(const unsigned char* chunk);
// 1 when the stored CRC differs from the CRC-32 over type and data.
unsigned lodepng_chunk_check_crc(const unsigned char* chunk);
void lodepng_chunk_generate_crc(unsigned char* chunk);
// Appends the whole chunk at `chunk` to the buffer (*out, *outsize): 77 when
// the size would overflow, 83 when the buffer can't grow.
unsigned lodepng_chunk_append(unsigned char** out, size_t* outsize, const unsigned char* chunk);

// ---------------------------------------------------------------------------
// Decoder

// Reads signature and IHDR into *w, *h and state->info_png.
unsigned lodepng_inspect(unsigned* w, unsigned* h, LodePNGState* state, const unsigned char* in,
                         size_t insize);
// The whole decode; *out receives a malloc buffer of the raw image in
// state->info_raw that the caller frees (also after an error).
unsigned lodepng_decode(unsigned char** out, unsigned* w, unsigned* h, LodePNGState* state,
                        const unsigned char* in, size_t insize);
// Why a decode that returned `error` did not give an image, in words for
// the user: the refusals of files that are not damaged have their own,
// every other number "cannot be decoded: a damaged or unsupported PNG".
const char* lodepng_decode_reason(unsigned error);
// The inflate step: a zlib stream to the bytes it holds, appended to the
// malloc buffer (*out, *outsize). `expected_size` is what the image needs;
// the step stops with 91 as soon as the output would pass it, and the
// buffer grows with what the stream produces, so nothing larger than the
// image, and nothing much larger than the data, is ever allocated. When the first output area can't be allocated the
// process ends (exit status 1).
unsigned lodepng_zlib_decompress(unsigned char** out, size_t* outsize, const unsigned char* in,
                                 size_t insize, const LodePNGDecompressSettings* settings,
                                 size_t expected_size);
// Reconstructs h filtered scanlines (each a type byte and ceil(w*bpp/8)
// bytes) into rows without type bytes; out may be the same buffer as in.
// 0 or 36.
unsigned unfilter(unsigned char* out, const unsigned char* in, unsigned w, unsigned h,
                  unsigned bpp);
void removePaddingBits(unsigned char* out, const unsigned char* in, size_t olinebits,
                       size_t ilinebits, unsigned h);
// Sizes and offsets of the seven Adam7 passes; entry 7 of each offset array
// is the total.
void Adam7_getpassvalues(unsigned passw[7], unsigned passh[7], size_t filter_passstart[8],
                         size_t padded_passstart[8], size_t passstart[8], unsigned w, unsigned h,
                         unsigned bpp);

// ---------------------------------------------------------------------------
// Encoder

unsigned lodepng_encode(unsigned char** out, size_t* outsize, const unsigned char* image,
                        unsigned w, unsigned h, LodePNGState* state, const SortParams* sort);
// Stored DEFLATE blocks of 65,535 bytes at most (the shape of custom_deflate).
unsigned lodepng_deflate(unsigned char** out, size_t* outsize, const unsigned char* in,
                         size_t insize, const LodePNGCompressSettings* settings);
// Converts, lays out (Adam7 when info->interlace_method is 1) and filters
// the image into a malloc buffer of filtered scanlines.
unsigned preProcessScanlines(unsigned char** out, size_t* outsize, const unsigned char* image,
                             unsigned w, unsigned h, const LodePNGInfo* info,
                             const LodePNGEncoderSettings* settings,
                             unsigned char clean_alpha_sub_paeth);
void addPaddingBits(unsigned char* out, const unsigned char* in, size_t olinebits,
                    size_t ilinebits, unsigned h);

// ---------------------------------------------------------------------------
// Colour conversion and colour profile

// Pixel i of `in` as 8-bit RGBA.
void getPixelColorRGBA8(unsigned char* r, unsigned char* g, unsigned char* b, unsigned char* a,
                        const unsigned char* in, size_t i, const LodePNGColorMode* mode);
// A run of pixels as RGBA (has_alpha 1) or RGB (0).
void getPixelColorsRGBA8(unsigned char* out, size_t numpixels, unsigned has_alpha,
                         const unsigned char* in, const LodePNGColorMode* mode);
// Pixel i of a 16-bit grey, RGB, grey-alpha or RGBA mode as 16-bit RGBA.
void getPixelColorRGBA16(unsigned short* r, unsigned short* g, unsigned short* b,
                         unsigned short* a, const unsigned char* in, size_t i,
                         const LodePNGColorMode* mode);
// Writes the low `bits` bits of value as pixel i of a 1, 2 or 4-bit buffer.
void addColorBits(unsigned char* out, size_t i, unsigned bits, unsigned value);

// Converts w x h pixels; `out` must hold the raw size of mode_out. 0, or 83
// when the colour tree can't be built.
unsigned lodepng_convert(unsigned char* out, const unsigned char* in,
                         const LodePNGColorMode* mode_out, const LodePNGColorMode* mode_in,
                         unsigned w, unsigned h);

// 1 unless the w x h pixels of `in`, in the palette mode `mode` (indices
// packed as a PNG holds them, without padding between rows), use an index
// past the end of the palette; 1 for any other colour type.
unsigned lodepng_palette_indices_fit(const unsigned char* in, unsigned w, unsigned h,
                                     const LodePNGColorMode* mode);

// The facts about an image on which the encoder's colour choice rests.
struct LodePNGColorProfile {
    unsigned colored;  // some pixel has R, G, B not all equal
    unsigned key;      // one fully transparent colour can serve as a colour key
    unsigned short key_r;
    unsigned short key_g;
    unsigned short key_b;
    unsigned alpha;      // an alpha channel (or palette alpha) is needed
    unsigned numcolors;  // distinct RGBA colours counted, up to 257
    unsigned char palette[1024];  // the first 256 distinct colours in order of appearance
    unsigned bits;       // bits per channel needed: 1, 2, 4, 8 or 16
};

void lodepng_color_profile_init(LodePNGColorProfile* profile);
// Fills an initialised profile; 0, or 83 when the colour tree can't grow.
unsigned lodepng_get_color_profile(LodePNGColorProfile* profile, const unsigned char* in,
                                   unsigned w, unsigned h, const LodePNGColorMode* mode);

// ---------------------------------------------------------------------------
// Entry points on standard containers

namespace lodepng {

// The codec state of one file, with the defaults of lodepng_state_init.
// Not copyable: it owns the palettes and buffers of its records.
class State : public LodePNGState {
public:
    State();
    ~State() override;
    State(const State&) = delete;
    State& operator=(const State&) = delete;
};

// Decodes a PNG and appends the raw image (in state.info_raw) to `out`.
// w and h hold what the header said, also after a failure.
unsigned decode(std::vector<unsigned char>& out, unsigned& w, unsigned& h, State& state,
                const unsigned char* in, size_t insize);
unsigned decode(std::vector<unsigned char>& out, unsigned& w, unsigned& h, State& state,
                const std::vector<unsigned char>& png);
// Decodes with a state of its own into the given colour type and depth.
unsigned decode(std::vector<unsigned char>& out, unsigned& w, unsigned& h,
                const unsigned char* in, size_t insize, LodePNGColorType colortype = LCT_RGBA,
                unsigned bitdepth = 8);
unsigned decode(std::vector<unsigned char>& out, unsigned& w, unsigned& h,
                const std::vector<unsigned char>& png, LodePNGColorType colortype = LCT_RGBA,
                unsigned bitdepth = 8);

// Encodes the w x h image `in` (in state.info_raw) and appends the PNG to
// `out`. After a nonzero result the appended bytes are no PNG and must not
// be written out. 84 (state.error untouched) when `in` is too short.
unsigned encode(std::vector<unsigned char>& out, const std::vector<unsigned char>& in, unsigned w,
                unsigned h, State& state, SortParams sort);
unsigned encode(std::vector<unsigned char>& out, const unsigned char* in, unsigned w, unsigned h,
                State& state, SortParams sort);

// Reads a whole regular file into `buffer`. On failure (missing, not a
// regular file, not readable completely, or, for a name the program watches,
// another file than the one stamped there: platform/atomic_file.h) `buffer`
// is empty and the result is 78; 83 when the buffer can't be allocated.
unsigned load_file(std::vector<unsigned char>& buffer, const platform::file_place& place);
unsigned load_file(std::vector<unsigned char>& buffer, const std::string& filename);
// Replaces the file at `place` with the bytes of `buffer` through the
// program's atomic writer. 0 on success; 79 when the file could not be
// written, in which case the target is left as it was.
unsigned save_file(const std::vector<unsigned char>& buffer, const platform::file_place& place);
unsigned save_file(const std::vector<unsigned char>& buffer, const std::string& filename);

// The filter type of every scanline of a PNG, per Adam7 pass (seven lists)
// or as one list for a non-interlaced PNG. 0 on success, 1 on any problem.
// It reads the PNG exactly as the decoder does (it stops at IEND, and it
// accepts every PNG that the decoder accepts). Callers must check the
// result: on 1 the lists are incomplete or empty.
[[nodiscard]] unsigned getFilterTypesInterlaced(std::vector<std::vector<unsigned char>>& filterTypes,
                                                const std::vector<unsigned char>& png);
// One filter type (0 to 4) per image row. Non-interlaced: `filterTypes` is
// replaced by the list. Adam7: one entry per row 0..h-1 is appended, from
// the sixth pass for even rows and the seventh for odd rows (0 for a row
// that no pass line covers). Returns 1 and leaves `filterTypes` alone on any
// problem; callers must check the result before they use the list.
[[nodiscard]] unsigned getFilterTypes(std::vector<unsigned char>& filterTypes,
                                      const std::vector<unsigned char>& png, unsigned h);

}  // namespace lodepng
