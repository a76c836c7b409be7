#include "writers/svgz_reader.h"

#include <zlib.h>

#include <memory>
#include <new>
#include <vector>

#include "libs/data/lodepng/lodepng.h"
#include "libs/data/lodepng/sort_palette.h"
#include "writers/jpeg_decoder.h"

namespace {

const std::string mask_opening = "id='alpha'><image xlink:href='data:image/jpeg;base64,";
const std::string image_opening = "<image mask='url(#alpha)' xlink:href='data:image/jpeg;base64,";

std::string payload_after(const std::string& svg, const std::string& opening) {
    const size_t at = svg.find(opening);
    if (at == std::string::npos) return std::string();
    const size_t start = at + opening.size();
    const size_t end = svg.find_first_of("\"'>", start);
    return svg.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

// The value of a base64 character, -1 for any other character.
int base64_value(unsigned char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

// A decoder record that has decoded the JPEG of a base64 payload (its
// `error` tells how). The base64 text goes before the decode, the JPEG
// bytes after it. The records hold large lookup tables: they live on the
// heap.
jpeg_decoder_ptr decode_payload(std::string payload, void* (*alloc)(size_t)) {
    const std::string jpeg = base64_decode(payload);
    std::string().swap(payload);
    jpeg_decoder_ptr d = jpeg_decoder_create();
    if (!d) throw std::bad_alloc();
    d->alloc_hook = alloc;
    jpeg_decode(d.get(), reinterpret_cast<const unsigned char*>(jpeg.data()), static_cast<unsigned>(jpeg.size()));
    return d;
}

// Decoding chunk size: large enough to keep the calls few, small enough
// that the cap is checked often.
constexpr unsigned kChunk = 1u << 16;

}  // namespace

std::string svgz_mask_payload(const std::string& svg) { return payload_after(svg, mask_opening); }

std::string svgz_image_payload(const std::string& svg) { return payload_after(svg, image_opening); }

std::string base64_decode(const std::string& text) {
    std::string out;
    out.reserve(text.size() / 4 * 3 + 2);
    uint32_t group = 0;
    int count = 0;
    for (unsigned char c : text) {
        const int v = base64_value(c);
        if (v < 0) break;
        group = (group << 6) | static_cast<uint32_t>(v);
        if (++count == 4) {
            out += static_cast<char>(group >> 16);
            out += static_cast<char>((group >> 8) & 0xFF);
            out += static_cast<char>(group & 0xFF);
            group = 0;
            count = 0;
        }
    }
    if (count == 2) {
        out += static_cast<char>(group >> 4);
    } else if (count == 3) {
        out += static_cast<char>(group >> 10);
        out += static_cast<char>((group >> 2) & 0xFF);
    }
    return out;
}

bool read_gzip_text(const std::string& path, uint64_t max_size, std::string* text) {
    text->clear();
    gzFile file = gzopen(path.c_str(), "rb");
    if (file == nullptr) return false;
    std::vector<char> chunk(kChunk);
    bool ok = true;
    for (;;) {
        const int got = gzread(file, chunk.data(), kChunk);
        if (got == 0) break;
        if (got < 0 || text->size() + static_cast<uint64_t>(got) > max_size) {
            ok = false;
            break;
        }
        text->append(chunk.data(), static_cast<size_t>(got));
    }
    // A stream that ends before its trailer reads as a clean end in gzread;
    // gzclose_r then reports the truncation.
    if (gzclose_r(file) != Z_OK) ok = false;
    if (!ok) text->clear();
    return ok;
}

bool svgz_to_rgba(const std::string& svg, std::vector<unsigned char>* rgba, unsigned* w, unsigned* h,
                  void* (*alloc)(size_t)) {
    rgba->clear();
    *w = *h = 0;
    const jpeg_decoder_ptr colour = decode_payload(svgz_image_payload(svg), alloc);
    if (colour->error != JPEG_OK) return false;
    const jpeg_decoder_ptr mask = decode_payload(svgz_mask_payload(svg), alloc);
    // The program's masks are grey images of the colour image's size; any
    // other mask would misplace or lose the alpha.
    if (mask->error != JPEG_OK || mask->component_count != 1 || mask->width != colour->width ||
        mask->height != colour->height) {
        return false;
    }

    const size_t pixels = static_cast<size_t>(colour->width) * colour->height;
    rgba->resize(pixels * 4);
    unsigned char* out = rgba->data();
    const unsigned char* alpha = mask->components[0].plane;
    if (colour->component_count == 3) {
        const unsigned char* rgb = colour->rgb_pixels;
        for (size_t i = 0; i < pixels; ++i) {
            out[i * 4] = rgb[i * 3];
            out[i * 4 + 1] = rgb[i * 3 + 1];
            out[i * 4 + 2] = rgb[i * 3 + 2];
            out[i * 4 + 3] = alpha[i];
        }
    } else {
        const unsigned char* grey = colour->components[0].plane;
        for (size_t i = 0; i < pixels; ++i) {
            out[i * 4] = out[i * 4 + 1] = out[i * 4 + 2] = grey[i];
            out[i * 4 + 3] = alpha[i];
        }
    }
    *w = colour->width;
    *h = colour->height;
    return true;
}

unsigned svgz_png(const std::vector<unsigned char>& rgba, unsigned w, unsigned h, std::vector<unsigned char>* png) {
    // 8-bit RGBA as it stands: no colour choice, filter type 0, stored blocks.
    lodepng::State state;
    state.info_png.color.colortype = LCT_RGBA;
    state.info_png.color.bitdepth = 8;
    state.encoder.auto_convert = 0;
    state.encoder.filter_strategy = LFS_FIXED_NONE;
    state.encoder.zlibsettings.btype = 0;
    state.encoder.zlibsettings.custom_deflate = nullptr;
    png->clear();
    return lodepng::encode(*png, rgba, w, h, state, SortParams());
}

void read_svgz(const std::string& path, const std::string& png_name, uint64_t in_file_size) {
    (void)in_file_size;
    std::string svg;
    if (!read_gzip_text(path, svgz_max_text, &svg)) return;
    std::vector<unsigned char> rgba;
    unsigned w = 0, h = 0;
    const bool decoded = svgz_to_rgba(svg, &rgba, &w, &h);
    std::string().swap(svg);
    if (!decoded) return;

    std::vector<unsigned char> png;
    if (svgz_png(rgba, w, h, &png) != 0) return;  // nothing is written
    lodepng::save_file(png, png_name);
}
