#include "passes/qflate.h"

#include <zlib.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "core/callbacks.h"
#include "deflate/recode/recode.h"
#include "libs/data/lodepng/lodepng.h"
#include "libs/data/lodepng/sort_palette.h"
#include "passes/reencode.h"
#include "platform/failure_reason.h"

namespace {

// Like every PNG this program writes, a re-encoded one must be larger than
// 37 bytes; anything shorter cannot be a whole image.
constexpr size_t kMinPngSize = 38;

// The largest chunk length PNG allows.
constexpr uint64_t kMaxChunkLength = 0x7fffffffu;

// The decoder refuses images with more pixels (its error 92). A file it
// would refuse is not touched here either, and the limit keeps every size
// computed from the header far below 2^64.
constexpr uint64_t kMaxPixels = 268435455u;

constexpr unsigned char kSignature[8] = {137, 80, 78, 71, 13, 10, 26, 10};

uint32_t read_be32(const unsigned char* p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

void append_be32(std::vector<unsigned char>& out, uint32_t v) {
    out.push_back(static_cast<unsigned char>(v >> 24));
    out.push_back(static_cast<unsigned char>(v >> 16));
    out.push_back(static_cast<unsigned char>(v >> 8));
    out.push_back(static_cast<unsigned char>(v));
}

// "-qflate=2" leaves a file alone when it is already smaller than a rough
// figure for a well-compressed image of its size: width x height x bytes per
// pixel of the header's colour type, divided by a factor per type. A header
// that cannot be read also ends the pass: the decode would fail as well.
bool looks_compact(const std::vector<unsigned char>& input, lodepng::State& state) {
    unsigned w = 0, h = 0;
    if (lodepng_inspect(&w, &h, &state, input.data(), input.size()) != 0) return true;
    uint64_t bytes_per_pixel = 1;
    float divisor = 2.5f;
    switch (state.info_png.color.colortype) {
        case LCT_GREY_ALPHA:
            bytes_per_pixel = 2;
            divisor = 2.5f;
            break;
        case LCT_RGB:
            bytes_per_pixel = 3;
            divisor = 3.5f;
            break;
        case LCT_RGBA:
            bytes_per_pixel = 4;
            divisor = 4.5f;
            break;
        default:
            break;
    }
    const uint64_t raw = uint64_t{w} * h * bytes_per_pixel;
    return static_cast<float>(raw) / divisor > static_cast<float>(input.size());
}

// Bytes of one filtered line of `w` pixels: the filter type byte and the
// packed samples.
uint64_t filtered_line_bytes(uint64_t w, unsigned bpp) {
    return 1 + (w * bpp + 7) / 8;
}

// The size of the filtered image data (every line with its filter byte, all
// seven passes for an Adam7 image) that the file's IHDR implies: exactly what
// its zlib stream must expand to. 0 when the IHDR cannot be read or is
// invalid.
uint64_t filtered_size_from_header(const std::vector<unsigned char>& file) {
    lodepng::State state;
    unsigned w = 0, h = 0;
    if (lodepng_inspect(&w, &h, &state, file.data(), file.size()) != 0) return 0;
    if (uint64_t{w} * h > kMaxPixels) return 0;
    const unsigned bpp = lodepng_get_bpp(&state.info_png.color);
    if (state.info_png.interlace_method == 0) return uint64_t{h} * filtered_line_bytes(w, bpp);

    // Adam7: each pass is a small image of its own; empty passes have no
    // lines at all, not even filter bytes.
    static constexpr unsigned ix[7] = {0, 4, 0, 2, 0, 1, 0};
    static constexpr unsigned iy[7] = {0, 0, 4, 0, 2, 0, 1};
    static constexpr unsigned dx[7] = {8, 8, 4, 4, 2, 2, 1};
    static constexpr unsigned dy[7] = {8, 8, 8, 4, 4, 2, 2};
    uint64_t total = 0;
    for (int i = 0; i < 7; ++i) {
        const uint64_t pass_w = (uint64_t{w} + dx[i] - ix[i] - 1) / dx[i];
        const uint64_t pass_h = (uint64_t{h} + dy[i] - iy[i] - 1) / dy[i];
        if (pass_w != 0 && pass_h != 0) total += pass_h * filtered_line_bytes(pass_w, bpp);
    }
    return total;
}

// Expands the tokens as an inflater would, to learn the length and the
// Adler-32 of the data they stand for without holding all of it: a match
// reaches at most 32,768 bytes back, so a ring of 64 KiB suffices, and its
// older half is summed each time the newer half has filled. False when a
// match reaches back before the first byte.
bool measure_tokens(const recode_tokens& tokens, uint64_t* size, uint32_t* adler) {
    constexpr uint64_t ring_size = 65536;
    constexpr uint64_t mask = ring_size - 1;
    constexpr uint64_t half = ring_size / 2;
    std::vector<unsigned char> ring(ring_size);
    uint64_t pos = 0;     // bytes produced
    uint64_t summed = 0;  // bytes already in the checksum, a multiple of `half`
    uLong sum = adler32(0L, Z_NULL, 0);

    for (size_t i = 0; i < tokens.count; ++i) {
        // Fewer than half + 258 bytes are waiting, so none of them has been
        // overwritten yet, and a chunk of `half` starts at 0 or at `half`.
        if (pos - summed >= half) {
            sum = adler32(sum, &ring[summed & mask], static_cast<uInt>(half));
            summed += half;
        }
        const recode_token& t = tokens.data[i];
        if (t.length == 0) {
            ring[pos & mask] = t.literal;
            ++pos;
            continue;
        }
        if (t.distance == 0 || t.distance > pos) return false;
        // One byte at a time: a match may overlap the bytes it produces.
        for (unsigned k = 0; k < t.length; ++k, ++pos) ring[pos & mask] = ring[(pos - t.distance) & mask];
    }
    while (summed < pos) {
        const uint64_t start = summed & mask;
        const uint64_t n = pos - summed < ring_size - start ? pos - summed : ring_size - start;
        sum = adler32(sum, &ring[start], static_cast<uInt>(n));
        summed += n;
    }
    *size = pos;
    *adler = static_cast<uint32_t>(sum);
    return true;
}

// The re-encoder's token list and output, released on every way out.
struct recode_work {
    recode_tokens tokens;
    recode_bitwriter stream{};  // data stays null until recode_bitwriter_init

    recode_work() { recode_tokens_init(&tokens); }
    ~recode_work() {
        recode_tokens_free(&tokens);
        recode_bitwriter_free(&stream);
    }
    recode_work(const recode_work&) = delete;
    recode_work& operator=(const recode_work&) = delete;
};

// The file's chunks split for the rewrite: every chunk but the IDAT chunks,
// whole and in file order (signature first, ending with IEND), the IDAT data
// joined, and where in `others` the first IDAT stood.
struct png_parts {
    std::vector<unsigned char> others;
    std::vector<unsigned char> idat;
    size_t first_idat = 0;
    bool has_idat = false;
    bool animated = false;  // an acTL chunk
};

// True when the four bytes of a chunk type are all ASCII letters, as PNG
// requires; libpng refuses a file with any other chunk type.
bool chunk_type_ok(const unsigned char* chunk) {
    for (int i = 4; i < 8; ++i) {
        const unsigned char c = chunk[i];
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'))) return false;
    }
    return true;
}

// Notes that the file fails for the chunk whose type is not four letters,
// naming the type: printable characters as they are, any other byte (and
// the quote and backslash) as \xNN.
void note_bad_chunk_type(const unsigned char* chunk) {
    char type[4 * 4 + 1];
    char* p = type;
    for (int i = 4; i < 8; ++i) {
        const unsigned char c = chunk[i];
        if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\') {
            *p++ = static_cast<char>(c);
        } else {
            p += std::snprintf(p, 5, "\\x%02x", c);
        }
    }
    *p = 0;
    platform::note_failure("cannot be decoded: chunk \"%s\" has a type that is not four letters", type);
}

// Walks the chunks of `file`. Every length is checked against the bytes that
// are left before anything is read. False, and the file is to stay as it is,
// when a chunk is longer than PNG allows, its type is not four letters (the
// reason noted names it) or its CRC is wrong, or when the walk ends before a
// whole IEND: a damaged or truncated file is not rewritten, not even with
// its other chunks copied as they are. Bytes after IEND are not kept.
bool split_chunks(const std::vector<unsigned char>& file, png_parts* parts) {
    parts->others.assign(file.begin(), file.begin() + 8);
    size_t pos = 8;
    while (file.size() - pos >= 12) {
        const unsigned char* chunk = file.data() + pos;
        const uint64_t length = lodepng_chunk_length(chunk);
        if (length > kMaxChunkLength || length + 12 > file.size() - pos) return false;
        if (!chunk_type_ok(chunk)) {
            note_bad_chunk_type(chunk);
            return false;
        }
        if (lodepng_chunk_check_crc(chunk)) return false;
        const size_t whole = static_cast<size_t>(length) + 12;
        if (lodepng_chunk_type_equals(chunk, "IDAT")) {
            if (!parts->has_idat) {
                parts->has_idat = true;
                parts->first_idat = parts->others.size();
            }
            parts->idat.insert(parts->idat.end(), chunk + 8, chunk + 8 + length);
        } else {
            parts->others.insert(parts->others.end(), chunk, chunk + whole);
            if (lodepng_chunk_type_equals(chunk, "acTL")) parts->animated = true;
            if (lodepng_chunk_type_equals(chunk, "IEND")) return true;
        }
        pos += whole;
    }
    return false;
}

// A zlib header the decoder accepts: method 8, a window of at most 32 KiB,
// a valid check value, no preset dictionary.
bool zlib_header_ok(const unsigned char* h) {
    return (h[0] & 15) == 8 && (h[0] >> 4) <= 7 && (h[0] * 256u + h[1]) % 31 == 0 && (h[1] & 32) == 0;
}

}  // namespace

qflate_outcome qflate_pass(const std::vector<unsigned char>& input, file_flags* flags,
                           std::vector<unsigned char>* smaller) {
    smaller->clear();
    lodepng::State state;
    const bool compact = flags->qflate >= 2 && looks_compact(input, state);

    // The image is decoded in its own layout (palette indices, 16-bit
    // samples, colour key) and written back in the same one, so every sample
    // survives exactly; only the filters and the compression change. A file
    // that already looks compact is decoded too, though not re-encoded: the
    // second pass checks only the chunks and the stream, and a file the
    // decoder refuses (a filter type it does not know, a tRNS longer than
    // the palette) must fail here as it does with "-qflate=1".
    state.decoder.color_convert = 0;
    std::vector<unsigned char> image;
    unsigned w = 0, h = 0;
    const unsigned error = lodepng::decode(image, w, h, state, input);
    if (error == 96) return qflate_outcome::animation;
    if (error == 83) {
        platform::note_failure("out of memory");
        return qflate_outcome::not_encoded;
    }
    if (error != 0) {
        platform::note_decode_failure(error, lodepng_decode_reason(error));
        return qflate_outcome::failed;
    }
    // Without the conversion the decoder has not looked at the indices: one
    // past the palette (or a palette image without one) is a damaged file,
    // whichever pass would rewrite it.
    if (!palette_indices_fit(image, w, h, state.info_png.color)) {
        platform::note_failure("cannot be decoded: a palette index past the end of its palette");
        return qflate_outcome::failed;
    }
    if (compact) return qflate_outcome::unchecked;

    state.encoder.filter_strategy = LFS_HISTOGRAM;
    install_callback(&state.encoder.zlibsettings, libdeflate_cb_77);
    state.encoder.auto_convert = 0;
    state.encoder.clean_alpha = 0;
    // Not consulted: without auto_convert the palette keeps its order.
    const SortParams sort{};

    // The image decoded, so an encode in its own mode fails only when its
    // stream outgrows one IDAT chunk (error 77: the file stays as it is, as
    // it does when the re-encode is not smaller) or when memory runs out
    // (the re-encode asked for cannot be made).
    std::vector<unsigned char> png;
    const unsigned encoded = lodepng::encode(png, image, w, h, state, sort);
    if (encoded == 77) return qflate_outcome::sound;
    if (encoded != 0 || png.size() < kMinPngSize) {
        platform::note_failure("out of memory for its re-encode");
        return qflate_outcome::not_encoded;
    }
    if (png.size() < input.size()) smaller->swap(png);
    return qflate_outcome::sound;
}

qflate_outcome recode_idat(const std::vector<unsigned char>& file, std::vector<unsigned char>* smaller) {
    constexpr qflate_outcome failed = qflate_outcome::failed;
    smaller->clear();
    if (file.size() < 16 || std::memcmp(file.data(), kSignature, 8) != 0) return failed;

    // The stream may expand to exactly this much; anything else is no image
    // of this header, and the cap keeps a small file from blowing up the
    // token list.
    const uint64_t expected = filtered_size_from_header(file);
    if (expected == 0 || expected > SIZE_MAX) return failed;

    png_parts parts;
    if (!split_chunks(file, &parts)) return failed;
    if (parts.animated) return qflate_outcome::animation;
    if (!parts.has_idat || parts.idat.size() <= 5) return failed;
    const std::vector<unsigned char>& joined = parts.idat;
    if (!zlib_header_ok(joined.data())) return failed;

    // The raw DEFLATE stream follows the 2-byte header, and the 4-byte
    // Adler-32 follows the stream. The tokens must rebuild data of the
    // header's size with the stream's own checksum; otherwise the stream is
    // damaged and the file stays as it is. A token list that cannot grow
    // says nothing about the stream: the re-encode cannot be made. Bytes
    // after the checksum are no part of the image (the decoder reads past
    // them, as libpng does): the rewrite drops them.
    recode_work work;
    const size_t cap = static_cast<size_t>(expected);
    size_t deflate_size = 0;
    const int inflated =
        recode_inflate(joined.data() + 2, joined.size() - 2, &work.tokens, cap, &deflate_size);
    if (inflated == -2) {
        platform::note_failure("out of memory for its re-encode");
        return qflate_outcome::not_encoded;
    }
    if (inflated != 0 || joined.size() - 2 - deflate_size < 4) return failed;
    const size_t zlib_size = 2 + deflate_size + 4;
    uint64_t decoded = 0;
    uint32_t adler = 0;
    if (!measure_tokens(work.tokens, &decoded, &adler)) return failed;
    if (decoded != expected || adler != read_be32(joined.data() + zlib_size - 4)) return failed;
    parts.idat.resize(zlib_size);

    // From here on the file is known sound. Its tokens are all in range
    // (the inflater makes no others, and they rebuilt the data whole), so
    // the re-encoder fails only when its output cannot be allocated.
    // recode_deflate keeps its state in its arguments, so workers re-encode
    // side by side.
    if (recode_bitwriter_init(&work.stream) != 0 || recode_deflate(&work.tokens, &work.stream) != 0) {
        platform::note_failure("out of memory for its re-encode");
        return qflate_outcome::not_encoded;
    }
    recode_bitwriter_flush(&work.stream);

    // The new zlib stream, unless it is no smaller than the old one: then the
    // old stream moves into the single IDAT as it is.
    std::vector<unsigned char> rebuilt;
    const std::vector<unsigned char>* stream = &joined;
    if (uint64_t{work.stream.size} + 6 < joined.size()) {
        rebuilt.reserve(work.stream.size + 6);
        rebuilt.push_back(0x78);
        rebuilt.push_back(0x01);
        rebuilt.insert(rebuilt.end(), work.stream.data, work.stream.data + work.stream.size);
        append_be32(rebuilt, adler);
        stream = &rebuilt;
    }
    // One IDAT chunk cannot hold it: the file stays as it is.
    if (stream->size() > kMaxChunkLength) return qflate_outcome::sound;

    // The file again, with one IDAT chunk where the first one stood.
    std::vector<unsigned char> out;
    out.reserve(parts.others.size() + stream->size() + 12);
    out.insert(out.end(), parts.others.begin(), parts.others.begin() + parts.first_idat);
    const size_t chunk_start = out.size();
    append_be32(out, static_cast<uint32_t>(stream->size()));
    out.insert(out.end(), {'I', 'D', 'A', 'T'});
    out.insert(out.end(), stream->begin(), stream->end());
    append_be32(out, 0);
    lodepng_chunk_generate_crc(out.data() + chunk_start);
    out.insert(out.end(), parts.others.begin() + parts.first_idat, parts.others.end());

    if (out.size() < file.size()) smaller->swap(out);
    return qflate_outcome::sound;
}

qflate_outcome qflate_file(const platform::file_place& place, file_flags* flags) {
    std::vector<unsigned char> file;
    errno = 0;
    if (const unsigned loaded = lodepng::load_file(file, place); loaded != 0) {
        if (loaded == 83) {
            platform::note_failure("out of memory");
            return qflate_outcome::not_encoded;
        }
        platform::note_read_failure(errno);
        return qflate_outcome::failed;
    }
    bool rewritten = false;
    std::vector<unsigned char> smaller;
    qflate_outcome q = qflate_pass(file, flags, &smaller);
    if (!smaller.empty()) {
        file.swap(smaller);
        rewritten = true;
    }
    // The second pass works on what the first one left, and its verdict
    // counts for a file that the first pass decoded but left alone; a
    // re-encode it cannot make fails the file in any case.
    if (flags->qflate == 2 && (q == qflate_outcome::sound || q == qflate_outcome::unchecked)) {
        const qflate_outcome r = recode_idat(file, &smaller);
        if (q == qflate_outcome::unchecked || r == qflate_outcome::not_encoded) q = r;
        if (!smaller.empty()) {
            file.swap(smaller);
            rewritten = true;
        }
    }
    if (q != qflate_outcome::sound || !rewritten) return q;
    return lodepng::save_file(file, place) == 0 ? q : qflate_outcome::not_written;
}
