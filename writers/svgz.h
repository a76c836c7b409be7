// "-svgz=": an image with transparency written as an SVGZ document.
//
// The format, which the SVGZ reader reads back: one gzip member (RFC 1952)
// holding the one-line SVG text svgz_form below, without XML declaration or
// line break. The gzip header has no name, comment or extra field, MTIME
// the time of writing, XFL 2 and OS 3.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/flags.h"
#include "platform/files.h"

// The SVG text of the format, with a mark for each part that varies: \1
// the width and \2 the height in pixels (decimal, as std::to_string writes
// them), \3 the mask (a grey JPEG of the alpha channel) and \4 the colour
// image (the JPEG of the colour channels), both in base64. The writer fills
// the marks in; the reader takes only a text that matches it.
inline constexpr char svgz_form[] =
    "<svg width='\1' height='\2' xmlns='http://www.w3.org/2000/svg' "
    "xmlns:xlink='http://www.w3.org/1999/xlink'><defs><mask id='alpha'><image "
    "xlink:href='data:image/jpeg;base64,\3' width='\1' height='\2'></image></mask></defs><image "
    "mask='url(#alpha)' xlink:href='data:image/jpeg;base64,\4' width='\1' height='\2'></image></svg>";

// Encodes the colour at writer_quality("-svgz=") in the chroma layout of
// "-jsample=" (grey when the image is grey) and the alpha at quality 92 as a
// grey JPEG, builds the SVG text, and writes `out` compressed when the
// SVG text (uncompressed) is shorter than `limit` bytes (the caller's: the
// size of an existing file of that name or, when there is none, of the
// input PNG); "-force" writes regardless. Writes the gzip file once,
// through the atomic writer, or nothing. An image wider or higher than
// jpeg_max_side (writers/jpeg.h), a JPEG encode that fails (out of memory),
// a gzip member that cannot be made (out of memory) or a write that fails
// sets the flags' `status` to 1, so the file fails, and writes nothing.
// `rgba` is emptied (not when the size is refused); the "-svgz=" field
// receives the quality used.
void write_svgz(const platform::file_place& out, std::vector<unsigned char>& rgba, unsigned w, unsigned h, uint64_t limit,
                file_flags* opts);

// Standard base64 (RFC 4648 alphabet, "=" padding, no line breaks).
std::string base64_encode(const unsigned char* data, size_t len);

// The SVG text of the format: svgz_form with its marks filled in.
std::string svgz_text(unsigned w, unsigned h, const std::string& mask64, const std::string& rgb64);
