#include "writers/svgz_reader.h"

#include <unistd.h>
#include <zlib.h>

#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "libs/data/lodepng/lodepng.h"
#include "platform/atomic_file.h"
#include "platform/descriptor.h"
#include "platform/failure_reason.h"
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

// Why the text may show a viewer other images than the ones the reader
// would cut out of it, or null when it cannot. The reader takes the first
// occurrence of each opening; that is the image a viewer shows only when
// the opening is markup and the only one of its kind. A comment, a CDATA
// section or a processing instruction can hold an opening that a viewer
// does not read as markup, a DOCTYPE can declare entities that bring in
// markup the text does not show, and a second opening is a second image
// drawn over the first, or a second mask. The program's own text has none
// of these (and base64 has no "<"), so such a text is not taken at all
// rather than read one way of several.
const char* unsure_text(const std::string& svg) {
    if (svg.find("<!") != std::string::npos || svg.find("<?") != std::string::npos) {
        return "its text holds a comment, a CDATA section, a DOCTYPE or a processing instruction";
    }
    for (const std::string* opening : {&mask_opening, &image_opening}) {
        const size_t at = svg.find(*opening);
        if (at != std::string::npos && svg.find(*opening, at + 1) != std::string::npos) {
            return opening == &mask_opening ? "its text holds the alpha mask more than once"
                                            : "its text holds the colour image more than once";
        }
    }
    return nullptr;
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
    jpeg_decode(d.get(), reinterpret_cast<const unsigned char*>(jpeg.data()), jpeg.size());
    return d;
}

// Decoding chunk size: large enough to keep the calls few, small enough
// that the cap is checked often.
constexpr unsigned kChunk = 1u << 16;

// The gzip handle, with the descriptor it was opened on: closed when it
// goes unless the reader has closed it itself to learn whether the stream
// ended whole.
struct gzip_close {
    void operator()(gzFile file) const { gzclose_r(file); }
};
using gzip_reader = std::unique_ptr<gzFile_s, gzip_close>;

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

bool read_gzip_text(const platform::file_place& place, uint64_t max_size, std::string* text) {
    text->clear();
    uint64_t size = 0;
    // Closed on every way out, unless its gzip handle has taken it over.
    platform::owned_descriptor fd(platform::open_watched_file(place, &size));
    if (!fd.open()) return false;
    gzip_reader file(gzdopen(fd.get(), "rb"));
    if (!file) return false;
    fd.release();  // gzclose_r closes it from here on
    std::vector<char> chunk(kChunk);
    bool ok = true;
    for (;;) {
        const int got = gzread(file.get(), chunk.data(), kChunk);
        if (got == 0) break;
        if (got < 0 || text->size() + static_cast<uint64_t>(got) > max_size) {
            ok = false;
            break;
        }
        text->append(chunk.data(), static_cast<size_t>(got));
    }
    // A stream that ends before its trailer reads as a clean end in gzread;
    // gzclose_r then reports the truncation.
    if (gzclose_r(file.release()) != Z_OK) ok = false;
    if (!ok) text->clear();
    return ok;
}

namespace {

// The reader's PNG: the signature, IHDR (8-bit RGBA, no interlace), one
// IDAT holding the zlib stream 78 DA, stored DEFLATE blocks of 65,535 bytes
// (the last one shorter) and the Adler-32 of the rows, then IEND. Each row
// is a filter byte 0 and the row's RGBA pixels. It is the file the codec's
// encoder writes for these settings; built here in place because the
// encoder would hold the rows three more times on the way.
constexpr size_t kStoredBlock = 65535;
constexpr size_t kIdatAt = 8 + 25;             // after the signature and IHDR
constexpr size_t kBlocksAt = kIdatAt + 8 + 2;  // after the IDAT length and type and the zlib header

struct stored_png {
    std::vector<unsigned char>* bytes;
    size_t row_size;  // 1 + 4 x width
    size_t rows_size;  // row_size x height: the data the stored blocks carry
};

inline void put32(unsigned char* p, uint32_t v) {
    p[0] = static_cast<unsigned char>(v >> 24);
    p[1] = static_cast<unsigned char>(v >> 16);
    p[2] = static_cast<unsigned char>(v >> 8);
    p[3] = static_cast<unsigned char>(v);
}

// Sizes the buffer and writes everything but the rows and the two checks
// that depend on them. False when the rows pass what one chunk can hold.
bool start_png(stored_png* png, unsigned w, unsigned h) {
    png->row_size = 1 + size_t{w} * 4;
    png->rows_size = png->row_size * h;
    const size_t blocks = (png->rows_size - 1) / kStoredBlock + 1;
    const size_t zlib_size = 2 + png->rows_size + 5 * blocks + 4;
    if (zlib_size > 2147483647u) return false;
    std::vector<unsigned char>& b = *png->bytes;
    b.assign(kBlocksAt - 2 + zlib_size + 4 + 12, 0);
    static const unsigned char signature[8] = {137, 80, 78, 71, 13, 10, 26, 10};
    std::memcpy(b.data(), signature, 8);
    unsigned char* ihdr = b.data() + 8;
    put32(ihdr, 13);
    std::memcpy(ihdr + 4, "IHDR", 4);
    put32(ihdr + 8, w);
    put32(ihdr + 12, h);
    ihdr[16] = 8;  // bit depth
    ihdr[17] = 6;  // RGBA; compression, filter and interlace methods 0
    lodepng_chunk_generate_crc(ihdr);
    unsigned char* idat = b.data() + kIdatAt;
    put32(idat, static_cast<uint32_t>(zlib_size));
    std::memcpy(idat + 4, "IDAT", 4);
    idat[8] = 0x78;
    idat[9] = 0xDA;
    unsigned char* block = b.data() + kBlocksAt;
    for (size_t i = 0, left = png->rows_size; i < blocks; ++i) {
        const size_t len = left < kStoredBlock ? left : kStoredBlock;
        const unsigned nlen = static_cast<unsigned>(kStoredBlock - len);
        block[0] = i + 1 == blocks ? 1 : 0;  // BFINAL, BTYPE 00
        block[1] = static_cast<unsigned char>(len);
        block[2] = static_cast<unsigned char>(len >> 8);
        block[3] = static_cast<unsigned char>(nlen);
        block[4] = static_cast<unsigned char>(nlen >> 8);
        block += 5 + len;
        left -= len;
    }
    unsigned char* iend = b.data() + b.size() - 12;
    std::memcpy(iend + 4, "IEND", 4);
    lodepng_chunk_generate_crc(iend);
    return true;
}

// Copies n bytes between `row` and the block data at offset `at` of the
// rows, across block headers.
template <bool into_png>
void copy_rows(stored_png* png, size_t at, unsigned char* row, size_t n) {
    unsigned char* blocks = png->bytes->data() + kBlocksAt;
    while (n > 0) {
        const size_t in_block = at % kStoredBlock;
        const size_t len = n < kStoredBlock - in_block ? n : kStoredBlock - in_block;
        unsigned char* p = blocks + at + 5 * (at / kStoredBlock + 1);
        if (into_png) {
            std::memcpy(p, row, len);
        } else {
            std::memcpy(row, p, len);
        }
        at += len;
        row += len;
        n -= len;
    }
}

// The Adler-32 of the rows after the last block, the CRC of the IDAT chunk.
void finish_png(stored_png* png) {
    unsigned char* blocks = png->bytes->data() + kBlocksAt;
    uLong adler = adler32_z(0L, nullptr, 0);
    size_t at = 0;
    while (at < png->rows_size) {
        const size_t len = png->rows_size - at < kStoredBlock ? png->rows_size - at : kStoredBlock;
        adler = adler32_z(adler, blocks + at + 5 * (at / kStoredBlock + 1), len);
        at += len;
    }
    const size_t blocks_size = png->rows_size + 5 * ((png->rows_size - 1) / kStoredBlock + 1);
    put32(blocks + blocks_size, static_cast<uint32_t>(adler));
    lodepng_chunk_generate_crc(png->bytes->data() + kIdatAt);
}

}  // namespace

bool svgz_to_png(std::string svg, std::vector<unsigned char>* png_bytes, void* (*alloc)(size_t)) {
    png_bytes->clear();
    if (const char* why = unsure_text(svg)) {
        platform::note_failure("cannot be read as an SVGZ of varpi's own form: %s", why);
        return false;
    }
    std::string mask_text = svgz_mask_payload(svg);
    std::string image_text = svgz_image_payload(svg);
    std::string().swap(svg);

    jpeg_decoder_ptr colour = decode_payload(std::move(image_text), alloc);
    if (colour->error != JPEG_OK) return false;
    const unsigned w = colour->width, h = colour->height;
    stored_png png = {png_bytes, 0, 0};
    if (!start_png(&png, w, h)) {
        png_bytes->clear();
        return false;
    }
    std::vector<unsigned char> row(png.row_size);
    // The colour: R, G, B of each pixel, or the grey value three times.
    for (unsigned y = 0; y < h; ++y) {
        unsigned char* out = row.data() + 1;
        if (colour->component_count == 3) {
            const unsigned char* rgb = colour->rgb_pixels + size_t{y} * w * 3;
            for (unsigned x = 0; x < w; ++x, out += 4, rgb += 3) {
                out[0] = rgb[0];
                out[1] = rgb[1];
                out[2] = rgb[2];
            }
        } else {
            const unsigned char* grey = colour->components[0].plane + size_t{y} * w;
            for (unsigned x = 0; x < w; ++x, out += 4) out[0] = out[1] = out[2] = grey[x];
        }
        copy_rows<true>(&png, y * png.row_size, row.data(), png.row_size);
    }
    colour.reset();

    // The alpha: the mask's grey values. The program's masks are grey
    // images of the colour image's size; any other mask would misplace or
    // lose the alpha.
    const jpeg_decoder_ptr mask = decode_payload(std::move(mask_text), alloc);
    if (mask->error != JPEG_OK || mask->component_count != 1 || mask->width != w || mask->height != h) {
        png_bytes->clear();
        return false;
    }
    for (unsigned y = 0; y < h; ++y) {
        copy_rows<false>(&png, y * png.row_size, row.data(), png.row_size);
        const unsigned char* alpha = mask->components[0].plane + size_t{y} * w;
        for (unsigned x = 0; x < w; ++x) row[4 + size_t{x} * 4] = alpha[x];
        copy_rows<true>(&png, y * png.row_size, row.data(), png.row_size);
    }
    finish_png(&png);
    return true;
}

bool read_svgz(const platform::file_place& in, const platform::file_place& png_out) {
    try {
        std::string svg;
        if (!read_gzip_text(in, svgz_max_text, &svg)) return false;
        std::vector<unsigned char> png;
        if (!svgz_to_png(std::move(svg), &png)) return false;
        return lodepng::save_file(png, png_out) == 0;
    } catch (const std::bad_alloc&) {
        return false;  // nothing has been written
    }
}
