// Shared pieces of the codec tests: a PNG builder on zlib (independent of
// the codec), libpng as the reference decoder, the PNG test suite and the
// project's test images, pngcheck.
#pragma once

#include <string>
#include <vector>

#include "tests/support/zlib_reference.h"

struct LodePNGCompressSettings;

namespace codec_test {

using Bytes = std::vector<unsigned char>;

// One chunk with its length and CRC.
Bytes chunk(const char* type, const Bytes& data);
Bytes ihdr_data(unsigned w, unsigned h, unsigned depth, unsigned colortype, unsigned interlace = 0);
// zlib stream (header, DEFLATE, Adler-32) by zlib's own compress2.
Bytes zlib_compress(const Bytes& raw);
// Signature followed by the chunks, in order.
Bytes png_from_chunks(const std::vector<Bytes>& chunks);
// A complete PNG: IHDR, the extra chunks, one IDAT of `filtered` (scanlines
// with their filter bytes), IEND.
Bytes make_png(unsigned w, unsigned h, unsigned depth, unsigned colortype, const Bytes& filtered,
               const std::vector<Bytes>& before_idat = {}, unsigned interlace = 0);

// A PNG's header as libpng reports it.
struct PngHeader {
    unsigned w = 0, h = 0;
    unsigned bitdepth = 0, colortype = 0, interlace = 0;
};

// libpng's reading of a PNG as 8-bit RGBA (16-bit samples by their high
// byte, no gamma applied).
struct Reference : PngHeader {
    bool ok = false;
    std::string error;
    bool has_trns = false;
    Bytes rgba;
};
Reference libpng_read(const Bytes& png);

// libpng's reading of a PNG in the file's own layout: header, palette and
// every line's sample bytes (Adam7 passes combined), with the bits that pad
// a line of 1, 2 or 4-bit samples to a whole byte cleared.
struct RawImage : PngHeader {
    bool ok = false;
    Bytes palette;
    Bytes pixels;
};
RawImage libpng_read_raw(const Bytes& png);

// A compression callback of the encoder on zlib's deflate (level 9, raw
// stream): compressed PNGs that do not depend on the program's engines.
// 83 when zlib fails.
unsigned zlib_deflate_callback(unsigned char** out, size_t* outsize, const unsigned char* in, size_t insize,
                               const LodePNGCompressSettings* settings);

// The PNG test suite (its folder, and its valid or its corrupted files).
std::string pngsuite_dir();
std::vector<std::string> pngsuite_files(bool corrupted);
// Every PNG under tests/data, recursively.
std::vector<std::string> project_test_images();

using test_support::read_file;
void write_file(const std::string& path, const Bytes& data);
std::string base_name(const std::string& path);
// A fresh folder under the system's temporary folder, removed by the
// caller with remove_tree.
std::string make_temp_dir();
void remove_tree(const std::string& dir);
// Runs pngcheck -q on the files; true when it finds nothing wrong.
bool pngcheck_all(const std::vector<std::string>& files, std::string* output);

}  // namespace codec_test
