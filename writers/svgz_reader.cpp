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
#include "writers/svgz.h"

namespace {

// The value of a base64 character, -1 for any other character.
int base64_value(unsigned char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

// The length of the number at the start of `text` as std::to_string writes
// an image side: 1 to 5 digits (a JPEG side is at most 65,535), no leading
// zero; 0 when there is none. *value := the number.
size_t side_at(std::string_view text, unsigned* value) {
    size_t n = 0;
    unsigned v = 0;
    while (n < text.size() && text[n] >= '0' && text[n] <= '9') {
        if ((n == 0 && text[n] == '0') || n == 5) return 0;
        v = v * 10 + static_cast<unsigned>(text[n] - '0');
        ++n;
    }
    *value = v;
    return n;
}

// The length of the base64 payload at the start of `text` as base64_encode
// writes it: base64 characters, then at most two "=", a multiple of 4 in
// all; 0 when there is none.
size_t payload_at(std::string_view text) {
    size_t n = 0;
    while (n < text.size() && base64_value(static_cast<unsigned char>(text[n])) >= 0) ++n;
    for (int pad = 0; pad < 2 && n < text.size() && text[n] == '='; ++pad) ++n;
    return n % 4 == 0 ? n : 0;
}

// A decoder record that has decoded `jpeg` (its `error` tells how); the
// JPEG bytes go when it returns. The records hold large lookup tables: they
// live on the heap.
jpeg_decoder_ptr decode_jpeg_bytes(std::string jpeg, void* (*alloc)(size_t)) {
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

bool svgz_form_parts(std::string_view svg, svgz_parts* parts, size_t* departs) {
    // The text is walked beside svgz_form: each fixed piece must stand
    // there byte for byte, and each mark's part be of its kind; a side must
    // be the same number wherever it stands.
    bool seen[2] = {false, false};
    unsigned side[2] = {0, 0};
    size_t at = 0;
    for (const char* p = svgz_form; *p; ++p) {
        const std::string_view rest = svg.substr(at);
        size_t n = 0;
        switch (*p) {
            case '\1':
            case '\2': {
                const int k = *p - '\1';
                unsigned v = 0;
                n = side_at(rest, &v);
                if (n != 0 && seen[k] && v != side[k]) n = 0;
                seen[k] = true;
                side[k] = v;
                break;
            }
            case '\3':
            case '\4':
                n = payload_at(rest);
                (*p == '\3' ? parts->mask : parts->colour) = rest.substr(0, n);
                break;
            default:
                n = !rest.empty() && rest[0] == *p ? 1 : 0;
                break;
        }
        if (n == 0) {
            *departs = at;
            return false;
        }
        at += n;
    }
    *departs = at;
    if (at != svg.size()) return false;
    parts->width = side[0];
    parts->height = side[1];
    return true;
}

std::string base64_decode(std::string_view text) {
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

bool read_gzip_text(const platform::file_place& place, uint64_t max_size, std::string* text, gzip_frame* frame) {
    text->clear();
    uint64_t size = 0;
    // Closed on every way out, unless its gzip handle has taken it over.
    platform::owned_descriptor fd(platform::open_watched_file(place, &size));
    if (!fd.open()) {
        platform::note_read_failure(errno);
        return false;
    }
    unsigned char head[10], tail[8];
    if (frame && size >= 18 && pread(fd.get(), head, 10, 0) == 10 &&
        pread(fd.get(), tail, 8, static_cast<off_t>(size - 8)) == 8) {
        frame->flags = head[3];
        frame->crc = uint32_t{tail[0]} | uint32_t{tail[1]} << 8 | uint32_t{tail[2]} << 16 | uint32_t{tail[3]} << 24;
        frame->size = uint32_t{tail[4]} | uint32_t{tail[5]} << 8 | uint32_t{tail[6]} << 16 | uint32_t{tail[7]} << 24;
    }
    gzip_reader file(gzdopen(fd.get(), "rb"));
    if (!file) throw std::bad_alloc();
    fd.release();  // gzclose_r closes it from here on
    std::vector<char> chunk(kChunk);
    const char* wrong = nullptr;
    for (;;) {
        const int got = gzread(file.get(), chunk.data(), kChunk);
        if (got == 0) break;
        if (got < 0 || text->size() + static_cast<uint64_t>(got) > max_size) {
            wrong = got < 0 ? "damaged" : "more than the reader takes";
            break;
        }
        text->append(chunk.data(), static_cast<size_t>(got));
    }
    // A stream that ends before its trailer reads as a clean end in gzread;
    // gzclose_r then reports the truncation.
    if (gzclose_r(file.release()) != Z_OK && !wrong) wrong = "damaged or cut short";
    if (!wrong) return true;
    text->clear();
    platform::note_failure("cannot be read: its gzip stream is %s", wrong);
    return false;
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

namespace {

// Notes why a JPEG of the text (`which`) gave no image; false.
bool note_jpeg_failure(const char* which, int error) {
    if (error == JPEG_NO_MEMORY) {
        platform::note_failure("out of memory");
    } else if (error == JPEG_UNSUPPORTED) {
        platform::note_failure("its %s is a JPEG of a kind the reader does not read (only baseline, 8-bit, grey, "
                               "YCbCr or RGB)", which);
    } else {
        platform::note_failure("its %s is a damaged JPEG", which);
    }
    return false;
}

}  // namespace

bool svgz_to_png(std::string svg, std::vector<unsigned char>* png_bytes, void* (*alloc)(size_t)) {
    png_bytes->clear();
    // Only the program's own text is read: any other (a comment, another
    // attribute, element or quoting) may show a viewer other images than
    // the two cut out here.
    svgz_parts parts;
    size_t departs = 0;
    if (!svgz_form_parts(svg, &parts, &departs)) {
        platform::note_failure(
            "not an SVGZ of varpi's own form: its SVG text departs from varpi's after %zu bytes", departs);
        return false;
    }
    // The JPEG bytes of both images, cut out in place, and the text gone.
    std::string mask_jpeg = base64_decode(parts.mask);
    std::string colour_jpeg = base64_decode(parts.colour);
    std::string().swap(svg);

    jpeg_decoder_ptr colour = decode_jpeg_bytes(std::move(colour_jpeg), alloc);
    if (colour->error != JPEG_OK) return note_jpeg_failure("colour image", colour->error);
    const unsigned w = colour->width, h = colour->height;
    if (w != parts.width || h != parts.height) {
        platform::note_failure(
            "not an SVGZ of varpi's own form: its colour image is %u x %u pixels, its text says %u x %u",
            w, h, parts.width, parts.height);
        return false;
    }
    stored_png png = {png_bytes, 0, 0};
    if (!start_png(&png, w, h)) {
        png_bytes->clear();
        platform::note_failure("%u x %u pixels are more than the PNG it writes holds", w, h);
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
    const jpeg_decoder_ptr mask = decode_jpeg_bytes(std::move(mask_jpeg), alloc);
    if (mask->error != JPEG_OK || mask->component_count != 1 || mask->width != w || mask->height != h) {
        png_bytes->clear();
        if (mask->error != JPEG_OK) return note_jpeg_failure("alpha mask", mask->error);
        platform::note_failure("not an SVGZ of varpi's own form: its alpha mask is not a grey image of %u x %u pixels",
                               w, h);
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
        gzip_frame frame;
        if (!read_gzip_text(in, svgz_max_text, &svg, &frame)) return false;
        // varpi writes one gzip member without a name, a comment or another
        // field; a viewer may read only the first member of several.
        if (frame.flags != 0 || frame.size != static_cast<uint32_t>(svg.size()) ||
            frame.crc != crc32_z(0, reinterpret_cast<const Bytef*>(svg.data()), svg.size())) {
            platform::note_failure("not an SVGZ of varpi's own form: its gzip stream is not one plain member");
            return false;
        }
        std::vector<unsigned char> png;
        if (!svgz_to_png(std::move(svg), &png)) return false;
        return lodepng::save_file(png, png_out) == 0;
    } catch (const std::bad_alloc&) {
        platform::note_failure("out of memory");  // nothing has been written
        return false;
    }
}
