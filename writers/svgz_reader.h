// The way back: an SVGZ file of this program turned into a PNG.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/files.h"

// Decompresses the file at `in` (at most svgz_max_text bytes of SVG text),
// cuts out the two base64 JPEGs of the SVGZ format (see writers/svgz.h),
// decodes them with the program's own baseline JPEG decoder and writes the
// colour with the mask as alpha to `png_out` through the atomic writer: an
// 8-bit RGBA PNG, filter type 0 on every row, stored (uncompressed) DEFLATE
// blocks, whatever its size. The colour JPEG may hold YCbCr, RGB (as
// "cjpeg -rgb" writes it) or grey, told apart as libjpeg tells them apart.
// True when the PNG was written. False, with nothing written, when the
// file cannot be read (a gzip stream that is corrupt, truncated or too
// large, a text without the two images, a text that may show a viewer
// other images (see svgz_to_png), a JPEG that does not decode or is
// of a kind the decoder does not read, CMYK or an unknown colour transform
// among them, a mask that is not a grey image of the colour image's size,
// memory that runs out) or the PNG cannot be written. The file's descriptor
// and gzip handle are closed on every way out, a failed allocation
// included.
bool read_svgz(const platform::file_place& in, const platform::file_place& png_out);

// The decompressed SVG text this reader accepts at most (a gzip bomb stops
// there).
constexpr uint64_t svgz_max_text = uint64_t{256} << 20;

// The payload finders: the text after the first occurrence of the mask's or
// the image's data-URL opening, up to the first double quote, "'" or ">" (or
// the end); empty when the opening does not occur.
std::string svgz_mask_payload(const std::string& svg);
std::string svgz_image_payload(const std::string& svg);

// Base64 decoding: characters are taken while they are letters, digits,
// "+" or "/"; the first other character ("=" included) ends the input. A
// remainder of 2 or 3 characters gives 1 or 2 bytes, of 1 character none.
std::string base64_decode(const std::string& text);

// The reader's PNG of an SVG text of the format (released as soon as the
// payloads are cut out): the colour JPEG's pixels with the mask JPEG's grey
// values as alpha, in the layout read_svgz writes. False, with *png empty,
// when either JPEG does not decode or the mask is not a grey image of the
// colour image's size, and, noting why, when the text may show a viewer
// other images than the ones it would cut out: it holds a comment, a CDATA
// section, a DOCTYPE or a processing instruction ("<!", "<?"), or either
// opening more than once. The PNG is built in one buffer of its final size,
// the colour first and the mask after it, each decoder released once its
// samples are in place, so that at most one decoded image lives beside it.
// `alloc` is the decoders' allocation hook (a caller may bound what a
// hostile frame header can ask for); the PNG buffer itself may throw
// std::bad_alloc.
bool svgz_to_png(std::string svg, std::vector<unsigned char>* png, void* (*alloc)(size_t) = std::malloc);

// Reads the whole decompressed content of a gzip file into *text, in fixed
// chunks; the descriptor and the gzip handle are closed when it returns or
// throws (std::bad_alloc). False when the file cannot be opened (the open never waits; a
// name that holds no regular file, or not the file the program stamped
// there, is refused), the stream is corrupt or truncated, or the content
// passes `max_size` bytes.
bool read_gzip_text(const platform::file_place& place, uint64_t max_size, std::string* text);
