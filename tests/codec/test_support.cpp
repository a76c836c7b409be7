/*
 * Builds PNG byte streams from hand-made chunks using zlib alone, reads PNGs with libpng as a
 * reference decoder, and finds test files and runs pngcheck on them. make_png joins ihdr_data,
 * zlib_compress and chunk through png_from_chunks. libpng_read and libpng_read_raw both go through
 * read_frame, which pulls bytes from a ReadSource through read_data. On a libpng error, on_error
 * stores the text in that same ReadSource and jumps back to read_frame's setjmp. The file helpers
 * list PNGs under a folder in sorted order and split the test suite by whether a path lies in a
 * corrupted folder.
 */
#include "test_support.h"

#include <png.h>
#include <zlib.h>

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

namespace codec_test {

namespace fs = std::filesystem;

// Big-endian, as PNG stores integers: 13 becomes 00 00 00 0D.
static void put32(Bytes& out, unsigned v) {
    out.push_back(static_cast<unsigned char>(v >> 24));
    out.push_back(static_cast<unsigned char>(v >> 16));
    out.push_back(static_cast<unsigned char>(v >> 8));
    out.push_back(static_cast<unsigned char>(v));
}

Bytes chunk(const char* type, const Bytes& data) {
    Bytes out;
    put32(out, static_cast<unsigned>(data.size()));
    out.insert(out.end(), type, type + 4);
    out.insert(out.end(), data.begin(), data.end());
    // The CRC covers the type and the data but not the length; with empty data, as for IEND, it
    // covers the type alone.
    uLong crc = crc32(0L, reinterpret_cast<const Bytef*>(type), 4);
    if (!data.empty()) crc = crc32(crc, data.data(), static_cast<uInt>(data.size()));
    put32(out, static_cast<unsigned>(crc));
    return out;
}

// Thirteen bytes: width, height, depth, colour type, compression and filter methods both 0, then
// interlace.
Bytes ihdr_data(unsigned w, unsigned h, unsigned depth, unsigned colortype, unsigned interlace) {
    Bytes d;
    put32(d, w);
    put32(d, h);
    d.push_back(static_cast<unsigned char>(depth));
    d.push_back(static_cast<unsigned char>(colortype));
    d.push_back(0);
    d.push_back(0);
    d.push_back(static_cast<unsigned char>(interlace));
    return d;
}

Bytes zlib_compress(const Bytes& raw) {
    // compressBound is the worst-case size, so compress2 at level 9 fits in one call; the resize
    // trims to the bytes actually written.
    uLongf size = compressBound(static_cast<uLong>(raw.size()));
    Bytes out(size);
    compress2(out.data(), &size, raw.data(), static_cast<uLong>(raw.size()), 9);
    out.resize(size);
    return out;
}

unsigned zlib_deflate_callback(unsigned char** out, size_t* outsize, const unsigned char* in, size_t insize,
                               const LodePNGCompressSettings*) {
    *out = nullptr;
    *outsize = 0;
    z_stream s;
    memset(&s, 0, sizeof s);
    // Negative window bits give a raw DEFLATE stream with no zlib header or Adler-32; memLevel is
    // 9.
    if (deflateInit2(&s, 9, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY) != Z_OK) return 83;
    // The buffer is sized by deflateBound so a single Z_FINISH call can finish the stream; if it
    // does not, the result is 83.
    const uLong bound = deflateBound(&s, static_cast<uLong>(insize));
    *out = static_cast<unsigned char*>(malloc(bound));
    if (!*out) {
        deflateEnd(&s);
        return 83;
    }
    s.next_in = const_cast<unsigned char*>(in);
    s.avail_in = static_cast<uInt>(insize);
    s.next_out = *out;
    s.avail_out = static_cast<uInt>(bound);
    const int ret = deflate(&s, Z_FINISH);
    *outsize = s.total_out;
    deflateEnd(&s);
    return ret == Z_STREAM_END ? 0 : 83;
}

Bytes png_from_chunks(const std::vector<Bytes>& chunks) {
    // The eight-byte PNG signature.
    Bytes out = {137, 80, 78, 71, 13, 10, 26, 10};
    for (const Bytes& c : chunks) out.insert(out.end(), c.begin(), c.end());
    return out;
}

Bytes make_png(unsigned w, unsigned h, unsigned depth, unsigned colortype, const Bytes& filtered,
               const std::vector<Bytes>& before_idat, unsigned interlace) {
    // IHDR always comes first, then the caller's chunks, then a single IDAT and an IEND with empty
    // data.
    std::vector<Bytes> chunks = {chunk("IHDR", ihdr_data(w, h, depth, colortype, interlace))};
    chunks.insert(chunks.end(), before_idat.begin(), before_idat.end());
    chunks.push_back(chunk("IDAT", zlib_compress(filtered)));
    chunks.push_back(chunk("IEND", {}));
    return png_from_chunks(chunks);
}

// ---------------------------------------------------------------------------
// libpng

namespace {

// Serves as both libpng's I/O pointer and its error pointer; pos only grows, up to size, and
// message holds the last error text.
struct ReadSource {
    const unsigned char* data;
    size_t size;
    size_t pos;
    char message[256];
};

void read_data(png_structp png, png_bytep out, png_size_t n) {
    ReadSource* src = static_cast<ReadSource*>(png_get_io_ptr(png));
    // Because pos never exceeds size, the subtraction cannot wrap; a short read raises a libpng
    // error instead of copying past the end.
    if (n > src->size - src->pos) png_error(png, "read past end");
    memcpy(out, src->data + src->pos, n);
    src->pos += n;
}

void on_error(png_structp png, png_const_charp msg) {
    ReadSource* src = static_cast<ReadSource*>(png_get_error_ptr(png));
    // Truncated to 255 characters plus the terminator.
    snprintf(src->message, sizeof src->message, "%s", msg);
    // Does not return: control resumes at the setjmp in read_frame.
    png_longjmp(png, 1);
}

// Warnings are ignored so that they do not reach stderr or stop the read.
void on_warning(png_structp, png_const_charp) {}

// What one read gives, as plain data.
struct Frame {
    // Filled from the header even when the read later fails.
    PngHeader hd;
    int trns = 0, npal = 0;
    unsigned channels = 0;
    // Room for 256 entries of 3 bytes.
    unsigned char palette[768];
    unsigned char* pixels = nullptr;  // malloc'ed, `h` rows of `rowbytes`
    size_t rowbytes = 0;
};

// The whole image, as 8-bit RGBA when `rgba`, otherwise in the file's own
// sample layout (Adam7 passes combined). Only plain data lives in this
// frame: longjmp skips no destructor.
bool read_frame(ReadSource* src, bool rgba, Frame* f) {
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, src, on_error, on_warning);
    if (!png) return false;
    png_infop info = png_create_info_struct(png);
    // volatile keeps the values assigned after setjmp valid once longjmp returns there.
    png_bytep* volatile rows = nullptr;
    unsigned char* volatile buffer = nullptr;
    // Every libpng error lands here: free on a null pointer does nothing, so both buffers can be
    // freed whether or not they were allocated yet.
    if (!info || setjmp(png_jmpbuf(png))) {
        free(rows);
        free(buffer);
        png_destroy_read_struct(&png, info ? &info : nullptr, nullptr);
        return false;
    }
    png_set_read_fn(png, src, read_data);
    // Lifts libpng's per-dimension limits; the size check below sets the cap instead.
    png_set_user_limits(png, 0x7fffffff, 0x7fffffff);
    png_read_info(png, info);
    f->hd.w = png_get_image_width(png, info);
    f->hd.h = png_get_image_height(png, info);
    f->hd.bitdepth = png_get_bit_depth(png, info);
    f->hd.colortype = png_get_color_type(png, info);
    f->hd.interlace = png_get_interlace_type(png, info);
    f->trns = png_get_valid(png, info, PNG_INFO_tRNS) ? 1 : 0;
    png_colorp palette;
    int num = 0;
    // A zero return means there is no PLTE, so the count is reset.
    if (png_get_PLTE(png, info, &palette, &num) == 0) num = 0;
    f->npal = num;
    if (num > 0) memcpy(f->palette, palette, 3 * static_cast<size_t>(num));
    // The reference reader holds the whole image; headers announcing more
    // than it should allocate are refused here.
    if (static_cast<unsigned long long>(f->hd.w) * f->hd.h > (64ull << 20))
        png_error(png, "image too large for the test reader");
    // Expands palette, low-depth grey and tRNS to 8-bit samples, keeps the high byte of 16-bit
    // samples, turns grey into RGB and adds an opaque alpha where none exists, so every pixel
    // becomes 4 bytes.
    if (rgba) {
        png_set_expand(png);
        png_set_strip_16(png);
        png_set_gray_to_rgb(png);
        png_set_add_alpha(png, 0xff, PNG_FILLER_AFTER);
    }
    // Makes png_read_image run all Adam7 passes into whole rows.
    png_set_interlace_handling(png);
    // Must come after the transforms so that channels and rowbytes describe the transformed rows.
    png_read_update_info(png, info);
    f->channels = png_get_channels(png, info);
    f->rowbytes = png_get_rowbytes(png, info);
    // The extra byte keeps the request above zero when the height is 0.
    buffer = static_cast<unsigned char*>(malloc(f->rowbytes * f->hd.h + 1));
    rows = static_cast<png_bytep*>(malloc(sizeof(png_bytep) * f->hd.h));
    if (!buffer || !rows) png_error(png, "out of memory");
    // Rows are packed into one block, which callers copy as rowbytes times h bytes.
    for (unsigned y = 0; y < f->hd.h; ++y) rows[y] = buffer + f->rowbytes * y;
    png_read_image(png, rows);
    png_read_end(png, nullptr);
    free(rows);
    png_destroy_read_struct(&png, &info, nullptr);
    // Ownership passes to the caller, who frees the pixels.
    f->pixels = buffer;
    return true;
}

}  // namespace

Reference libpng_read(const Bytes& png) {
    Reference ref;
    // The zeroed message leaves error empty when the read succeeds.
    ReadSource src{png.data(), png.size(), 0, {0}};
    Frame f;
    ref.ok = read_frame(&src, true, &f);
    ref.error = src.message;
    // The header is copied even on failure, when it may be zero or partial.
    static_cast<PngHeader&>(ref) = f.hd;
    ref.has_trns = f.trns != 0;
    if (ref.ok) {
        // w times h times 4 bytes of RGBA.
        ref.rgba.assign(f.pixels, f.pixels + f.rowbytes * f.hd.h);
        free(f.pixels);
    }
    return ref;
}

RawImage libpng_read_raw(const Bytes& png) {
    RawImage img;
    ReadSource src{png.data(), png.size(), 0, {0}};
    Frame f;
    img.ok = read_frame(&src, false, &f);
    static_cast<PngHeader&>(img) = f.hd;
    if (img.ok) {
        // Three bytes per entry; empty when there is no PLTE.
        img.palette.assign(f.palette, f.palette + 3 * f.npal);
        img.pixels.assign(f.pixels, f.pixels + f.rowbytes * f.hd.h);
        free(f.pixels);
        // The bits that pad a line of 1, 2 or 4-bit samples to a whole byte
        // carry no pixel and may hold anything.
        const size_t line_bits = static_cast<size_t>(f.hd.w) * f.hd.bitdepth * f.channels;
        if (line_bits % 8 != 0) {
            // For example, w 3, depth 2 and one channel give 6 bits: 0xFF00 >> 6 is 0x3FC, and the
            // byte 0xFC keeps the six used high bits of each line's last byte.
            const unsigned char keep = static_cast<unsigned char>(0xFF00u >> (line_bits % 8));
            for (size_t y = 0; y < f.hd.h; ++y) img.pixels[y * f.rowbytes + f.rowbytes - 1] &= keep;
        }
    }
    return img;
}

// ---------------------------------------------------------------------------
// Files

std::string pngsuite_dir() {
    // A path fixed at build time through a macro.
    return VARPI_PNGSUITE;
}

static std::vector<std::string> pngs_under(const std::string& dir) {
    std::vector<std::string> files;
    // An empty or missing folder gives an empty list.
    if (dir.empty() || !fs::is_directory(dir)) return files;
    for (const auto& entry : fs::recursive_directory_iterator(dir)) {
        if (entry.is_regular_file() && entry.path().extension() == ".png") {
            files.push_back(entry.path().string());
        }
    }
    // Sorted so that tests see the files in a stable order.
    std::sort(files.begin(), files.end());
    return files;
}

std::vector<std::string> pngsuite_files(bool corrupted) {
    std::vector<std::string> result;
    const std::string dir = pngsuite_dir();
    for (const std::string& f : pngs_under(dir)) {
        // Only the path text decides which set a file belongs to.
        const bool bad = f.find("/corrupted/") != std::string::npos;
        if (bad == corrupted) result.push_back(f);
    }
    return result;
}

std::vector<std::string> project_test_images() {
    return pngs_under(VARPI_TEST_DATA);
}

void write_file(const std::string& path, const Bytes& data) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    // Overwrites any existing file; write errors are not reported.
    out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

std::string base_name(const std::string& path) {
    return fs::path(path).filename().string();
}

std::string make_temp_dir() {
    // mkdtemp replaces the trailing XXXXXX; on failure the result is an empty string.
    std::string pattern = (fs::temp_directory_path() / "varpi-codec-XXXXXX").string();
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back(0);
    if (!mkdtemp(buf.data())) return std::string();
    return std::string(buf.data());
}

void remove_tree(const std::string& dir) {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing.
    if (!dir.empty()) fs::remove_all(dir, ec);
}

bool pngcheck_all(const std::vector<std::string>& files, std::string* output) {
    // In batches, so the command line stays short.
    bool ok = true;
    // Batches of 100 files per pngcheck run.
    for (size_t start = 0; start < files.size(); start += 100) {
        std::string cmd = "/usr/bin/pngcheck -q";
        for (size_t i = start; i < files.size() && i < start + 100; ++i) cmd += " '" + files[i] + "'";
        // stderr is merged so that messages reach output.
        cmd += " 2>&1";
        FILE* p = popen(cmd.c_str(), "r");
        if (!p) return false;
        char line[512];
        while (fgets(line, sizeof line, p)) *output += line;
        // A nonzero exit from any batch makes the result false, but the later batches still run;
        // only a popen failure stops early.
        if (pclose(p) != 0) ok = false;
    }
    return ok;
}

}  // namespace codec_test
