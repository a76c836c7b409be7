// The way back: an SVGZ file of this program turned into a PNG.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

// Decompresses `path` (at most svgz_max_text bytes of SVG text), cuts out
// the two base64 JPEGs of the SVGZ format (see writers/svgz.h), decodes them
// with the program's own baseline JPEG decoder and writes the colour with
// the mask as alpha to `png_name`: an 8-bit RGBA PNG, filter type 0 on every
// row, stored (uncompressed) DEFLATE blocks. The PNG is written whatever its
// size. Nothing is written when the gzip stream is corrupt or too large,
// when either JPEG does not decode, when the mask is not a grey image of the
// colour image's size, or when the PNG encode fails. `in_file_size` is the
// size of the SVGZ file (not needed: the stream is read in fixed chunks).
void read_svgz(const std::string& path, const std::string& png_name, uint64_t in_file_size);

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

// The image of an SVG text of the format: the colour JPEG's pixels with the
// mask JPEG's grey values as alpha, RGBA 8, rows without gaps. False, with
// *rgba empty, when either JPEG does not decode or the mask is not a grey
// image of the colour image's size. `alloc` is the decoders' allocation
// hook (a caller may bound what a hostile frame header can ask for).
bool svgz_to_rgba(const std::string& svg, std::vector<unsigned char>* rgba, unsigned* w, unsigned* h,
                  void* (*alloc)(size_t) = std::malloc);

// The reader's PNG of an RGBA image (w x h, rows without gaps): 8-bit RGBA
// as it stands, filter type 0 on every row, stored DEFLATE blocks. The
// codec's error number, 0 when *png holds the file.
unsigned svgz_png(const std::vector<unsigned char>& rgba, unsigned w, unsigned h, std::vector<unsigned char>* png);

// Reads the whole decompressed content of a gzip file into *text, in fixed
// chunks. False when the file cannot be opened, the stream is corrupt or
// truncated, or the content passes `max_size` bytes.
bool read_gzip_text(const std::string& path, uint64_t max_size, std::string* text);
