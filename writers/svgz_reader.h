// The way back: an SVGZ file of this program turned into a PNG.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "platform/files.h"

// Decompresses the file at `in` (at most svgz_max_text bytes of SVG text),
// cuts out the two base64 JPEGs of the SVGZ format (svgz_form in
// writers/svgz.h), decodes them with the program's own baseline JPEG decoder and writes the
// colour with the mask as alpha to `png_out` through the atomic writer: an
// 8-bit RGBA PNG, filter type 0 on every row, stored (uncompressed) DEFLATE
// blocks, whatever its size. The colour JPEG may hold YCbCr, RGB (as
// "cjpeg -rgb" writes it) or grey, told apart as libjpeg tells them apart.
// True when the PNG was written. False, with nothing written, when the
// file cannot be read (a gzip stream that is corrupt, truncated or too
// large, a text other than the format's (see svgz_to_png), a JPEG that
// does not decode or is of a kind the decoder does not read, CMYK or an
// unknown colour transform among them, a colour image of another size than
// the text gives, a mask that is not a grey image of that size, memory that
// runs out) or the PNG cannot be written. The file's descriptor
// and gzip handle are closed on every way out, a failed allocation
// included.
bool read_svgz(const platform::file_place& in, const platform::file_place& png_out);

// The decompressed SVG text this reader accepts at most (a gzip bomb stops
// there).
constexpr uint64_t svgz_max_text = uint64_t{256} << 20;

// The parts of an SVG text of the format: the width and height it gives
// and the two base64 payloads, as views into the text.
struct svgz_parts {
    unsigned width = 0, height = 0;
    std::string_view mask, colour;
};

// Whether `svg` is an SVG text of the format, svgz_form byte for byte, with
// each mark filled in as the writer fills it: a side as 1 to 5 digits
// without a leading zero, the same number in its three places; a payload
// as base64 characters and at most two "=", a multiple of 4 long. Matched
// in place: nothing is copied. True with *parts filled in; false with
// *departs the offset where the text leaves the format: of the first byte
// that differs from a fixed piece, of a mark's part that is not of its
// kind, or the text's length when it ends early or goes on.
bool svgz_form_parts(std::string_view svg, svgz_parts* parts, size_t* departs);

// Base64 decoding: characters are taken while they are letters, digits,
// "+" or "/"; the first other character ("=" included) ends the input. A
// remainder of 2 or 3 characters gives 1 or 2 bytes, of 1 character none.
std::string base64_decode(std::string_view text);

// The reader's PNG of an SVG text of the format (released as soon as the
// two JPEGs are cut out): the colour JPEG's pixels with the mask JPEG's
// grey values as alpha, in the layout read_svgz writes. False, with *png
// empty, when either JPEG does not decode or the mask is not a grey image
// of the colour image's size, and, noting why, when the text is not one
// of the format (svgz_form_parts: any other text may show a viewer other
// images than the two cut out of it) or the colour image is not of the
// size the text gives. The PNG is built in one buffer of its final size,
// the colour first and the mask after it, each decoder released once its
// samples are in place, so that at most one decoded image lives beside it.
// `alloc` is the decoders' allocation hook (a caller may bound what a
// hostile frame header can ask for); the PNG buffer itself may throw
// std::bad_alloc.
bool svgz_to_png(std::string svg, std::vector<unsigned char>* png, void* (*alloc)(size_t) = std::malloc);

// What frames a gzip file: the first header's flags (names, comments,
// extra fields), and the CRC-32 and size of the text that its last eight
// bytes give, which a file of one member holds for all of its text.
struct gzip_frame {
    unsigned flags = 0xff;
    uint32_t crc = 0, size = 0;
};

// Reads the whole decompressed content of a gzip file into *text, in fixed
// chunks (every member of the file, one after the other); the descriptor
// and the gzip handle are closed when it returns or throws
// (std::bad_alloc). `frame` (may be null) receives the file's frame. False,
// noting why, when the file cannot be opened (the open never waits; a name
// that holds no regular file, or not the file the program stamped there,
// is refused), the stream is corrupt or truncated, or the content passes
// `max_size` bytes.
bool read_gzip_text(const platform::file_place& place, uint64_t max_size, std::string* text,
                    gzip_frame* frame = nullptr);
