/*
 * Writes an RGBA image as an SVGZ document. write_svgz splits the pixels into a colour image and
 * an alpha mask, encodes each as a JPEG with sjpeg, base64-encodes both with base64_encode, fills
 * svgz_form's marks through svgz_text, and gzip_member compresses the text into one gzip member
 * with a CRC-32 and size trailer. Each buffer is released as soon as the next step no longer needs
 * it.
 */
#include "writers/svgz.h"

#include <zlib.h>

#include <cstdlib>
#include <cstring>
#include <ctime>

#include "deflate/zopfli/deflate.h"
#include "platform/atomic_file.h"
#include "platform/failure_reason.h"
#include "platform/sjpeg/sjpeg.h"
#include "writers/jpeg.h"
#include "writers/quality.h"

std::string base64_encode(const unsigned char* data, size_t len) {
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    // (len + 2) / 3 * 4 is the exact output length: 4 bytes give 2 groups, so 8 characters.
    out.reserve((len + 2) / 3 * 4);
    size_t i = 0;
    // Each full group of three bytes forms a 24-bit value cut into four 6-bit indices. For
    // example, "Man" (0x4D616E) gives 19, 22, 5 and 46, which is "TWFu".
    for (; i + 3 <= len; i += 3) {
        const uint32_t v = (uint32_t{data[i]} << 16) | (uint32_t{data[i + 1]} << 8) | data[i + 2];
        out += alphabet[v >> 18];
        out += alphabet[(v >> 12) & 63];
        out += alphabet[(v >> 6) & 63];
        out += alphabet[v & 63];
    }
    // A leftover byte gives two characters and "==", and two leftover bytes give three characters
    // and "=". For example, "M" alone encodes as "TQ==".
    if (len - i == 1) {
        const uint32_t v = uint32_t{data[i]} << 16;
        out += alphabet[v >> 18];
        out += alphabet[(v >> 12) & 63];
        out += "==";
    } else if (len - i == 2) {
        const uint32_t v = (uint32_t{data[i]} << 16) | (uint32_t{data[i + 1]} << 8);
        out += alphabet[v >> 18];
        out += alphabet[(v >> 12) & 63];
        out += alphabet[(v >> 6) & 63];
        out += '=';
    }
    return out;
}

std::string svgz_text(unsigned w, unsigned h, const std::string& mask64, const std::string& rgb64) {
    const std::string width = std::to_string(w), height = std::to_string(h);
    std::string svg;
    // The extra room covers the six side numbers, each width and height appearing three times, at
    // up to ten digits each.
    svg.reserve(mask64.size() + rgb64.size() + sizeof svgz_form + 6 * 10);
    for (const char* p = svgz_form; *p; ++p) {
        switch (*p) {
            case '\1': svg += width; break;
            case '\2': svg += height; break;
            case '\3': svg += mask64; break;
            case '\4': svg += rgb64; break;
            default: svg += *p; break;
        }
    }
    return svg;
}

namespace {

void put32le(unsigned char* p, uint32_t v) {
    p[0] = static_cast<unsigned char>(v);
    p[1] = static_cast<unsigned char>(v >> 8);
    p[2] = static_cast<unsigned char>(v >> 16);
    p[3] = static_cast<unsigned char>(v >> 24);
}

// The SVG text as one gzip member, compressed by the Zopfli-style engine
// (one thread, one iteration, the mode of palette images). The buffer comes
// from malloc; the caller releases it. Null when memory runs out.
unsigned char* gzip_member(const std::string& text, size_t* size) {
    // The header goes in first because ZopfliDeflate is handed the buffer with outsize 10, and the
    // trailer is later written at the outsize it returns.
    unsigned char* out = static_cast<unsigned char*>(std::malloc(10));
    if (!out) return nullptr;
    // The bytes are ID1 and ID2, CM 8 (deflate), FLG 0 (no name, comment or extra field), a zero
    // MTIME filled in below, XFL 2 and OS 3.
    const unsigned char header[10] = {0x1F, 0x8B, 0x08, 0x00, 0, 0, 0, 0, 0x02, 0x03};
    std::memcpy(out, header, 10);
    // MTIME is little-endian and holds only the low 32 bits of the time.
    put32le(out + 4, static_cast<uint32_t>(std::time(nullptr)));
    size_t outsize = 10;
    unsigned char bp = 0;
    Zopflioptions options;
    ZopfliInitOptions(&options, 7, 1, 0, 1, 0);
    const unsigned char* in = reinterpret_cast<const unsigned char*>(text.data());
    ZopfliDeflate(&options, 1, in, text.size(), &bp, &out, &outsize);
    // The 8 extra bytes are the trailer: the CRC-32 of the uncompressed text, then its size.
    unsigned char* grown = static_cast<unsigned char*>(std::realloc(out, outsize + 8));
    if (!grown) {
        std::free(out);
        return nullptr;
    }
    out = grown;
    // zlib's crc32 takes at most 4 GiB at once.
    uLong crc = crc32(0L, Z_NULL, 0);
    for (size_t done = 0; done < text.size();) {
        // Steps of 1 GiB keep each length within crc32's uInt.
        const size_t step = text.size() - done < (1u << 30) ? text.size() - done : (1u << 30);
        crc = crc32(crc, in + done, static_cast<uInt>(step));
        done += step;
    }
    put32le(out + outsize, static_cast<uint32_t>(crc));
    // ISIZE is the size modulo 2^32, as gzip defines it, so the cast keeps the low 32 bits.
    put32le(out + outsize + 4, static_cast<uint32_t>(text.size()));
    *size = outsize + 8;
    return out;
}

}  // namespace

void write_svgz(const platform::file_place& out, std::vector<unsigned char>& rgba, unsigned w, unsigned h, uint64_t limit,
                file_flags* opts) {
    // Both images are JPEGs of the image's size: a larger image than a
    // JPEG holds cannot become the document.
    if (w == 0 || h == 0 || w > jpeg_max_side || h > jpeg_max_side || rgba.size() / 4 / w < h) {
        platform::note_failure("%u x %u pixels are more than a JPEG holds (%u a side)", w, h, jpeg_max_side);
        opts->status = 1;
        return;
    }
    const size_t pixels = static_cast<size_t>(w) * h;

    // The colour as it is (transparent pixels keep their colour), and the
    // alpha three times over.
    std::vector<unsigned char> colour(pixels * 3), mask(pixels * 3);
    for (size_t i = 0; i < pixels; ++i) {
        const unsigned char* p = &rgba[i * 4];
        colour[i * 3] = p[0];
        colour[i * 3 + 1] = p[1];
        colour[i * 3 + 2] = p[2];
        // The mask keeps the colour image's 3-byte layout and stride, so it can go through the
        // same encode call and then be encoded as grey.
        mask[i * 3] = mask[i * 3 + 1] = mask[i * 3 + 2] = p[3];
    }
    // Swapping with an empty vector releases the storage, not just the size.
    std::vector<unsigned char>().swap(rgba);

    // For example, 90 becomes 88 and 50 becomes 60. The stored value tells the caller the quality
    // used.
    opts->svgz = writer_quality(opts->svgz);
    sjpeg::EncoderParam param =
        writer_jpeg_param(opts->is_gray ? SJPEG_YUV_400 : jpeg_sample_mode(opts->jsample), opts->svgz);
    const int width = static_cast<int>(w), height = static_cast<int>(h);

    std::string jpeg;
    // A document without one of its images would lose the picture: an
    // encode that fails (out of memory) fails the file.
    if (!sjpeg::Encode(colour.data(), width, height, width * 3, param, &jpeg)) {
        platform::note_failure("the JPEG encoder failed on the colour image (out of memory?)");
        opts->status = 1;
        return;
    }
    std::vector<unsigned char>().swap(colour);
    std::string rgb64 = base64_encode(reinterpret_cast<const unsigned char*>(jpeg.data()), jpeg.size());

    // The mask reuses the colour's parameters except for the grey layout and quality 92.
    param.yuv_mode = SJPEG_YUV_400;
    param.SetQuality(92.f);
    if (!sjpeg::Encode(mask.data(), width, height, width * 3, param, &jpeg)) {
        platform::note_failure("the JPEG encoder failed on the alpha mask (out of memory?)");
        opts->status = 1;
        return;
    }
    std::vector<unsigned char>().swap(mask);
    std::string mask64 = base64_encode(reinterpret_cast<const unsigned char*>(jpeg.data()), jpeg.size());
    std::string().swap(jpeg);

    std::string svg = svgz_text(w, h, mask64, rgb64);
    std::string().swap(mask64);
    std::string().swap(rgb64);

    // Keep or drop by the length of the uncompressed text.
    if (!(svg.size() < limit || opts->force)) return;

    size_t size = 0;
    unsigned char* gz = gzip_member(svg, &size);
    if (!gz) {
        platform::note_failure("out of memory for the compressed document");
        opts->status = 1;
        return;
    }
    if (!platform::write_file_atomic(out, gz, size)) opts->status = 1;
    // The buffer came from malloc in gzip_member, so it is released whether or not the write
    // succeeded.
    std::free(gz);
}
