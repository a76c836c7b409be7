/*
 * Runs zlib's inflate over a buffer, reads whole files, and extracts a PNG's IDAT data to feed
 * that inflate. png_scanlines chains read_file, png_idat and zlib_inflate.
 */
#include "tests/support/zlib_reference.h"

#include <zlib.h>

#include <cstdio>
#include <cstring>

namespace test_support {

inflated zlib_inflate(const uint8_t* stream, size_t size, stream_format format, size_t max_out) {
    inflated result;
    z_stream z{};
    // Window bits of -15 select raw DEFLATE; 15 expects the zlib header and Adler-32.
    if (inflateInit2(&z, format == stream_format::raw ? -15 : 15) != Z_OK) return result;
    z.next_in = const_cast<Bytef*>(stream);
    z.avail_in = static_cast<uInt>(size);
    uint8_t buf[65536];
    int ret;
    do {
        z.next_out = buf;
        z.avail_out = sizeof(buf);
        ret = inflate(&z, Z_NO_FLUSH);
        // Each round's output is kept even on an error. The loop ends on anything but Z_OK, or
        // once output passes max_out, after a whole round of up to 64 KiB.
        result.data.insert(result.data.end(), buf, buf + (sizeof(buf) - z.avail_out));
    } while (ret == Z_OK && result.data.size() <= max_out);
    result.ended = ret == Z_STREAM_END;
    result.unused = z.avail_in;
    inflateEnd(&z);
    return result;
}

bytes read_file(const std::string& path) {
    bytes data;
    FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) return data;
    uint8_t buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof(buf), f)) > 0) data.insert(data.end(), buf, buf + n);
    std::fclose(f);
    return data;
}

bytes png_idat(const bytes& png) {
    bytes idat;
    // Each chunk is a 4-byte length, a 4-byte type, its data and a 4-byte CRC. For example, a
    // 100-byte chunk at position 33 has its data at 41..140, and the next chunk starts at 145.
    for (size_t pos = 8; pos + 12 <= png.size();) {
        const size_t len = static_cast<size_t>(png[pos]) << 24 | static_cast<size_t>(png[pos + 1]) << 16 |
                           static_cast<size_t>(png[pos + 2]) << 8 | png[pos + 3];
        // Comparing against a difference keeps a huge length from overflowing pos + 12 + len.
        if (len > png.size() - pos - 12) break;
        if (std::memcmp(&png[pos + 4], "IDAT", 4) == 0)
            idat.insert(idat.end(), png.begin() + pos + 8, png.begin() + pos + 8 + len);
        pos += 12 + len;
    }
    return idat;
}

bytes png_file_idat(const std::string& path) {
    return png_idat(read_file(path));
}

inflated png_scanlines(const std::string& path) {
    return zlib_inflate(png_file_idat(path), stream_format::zlib);
}

}  // namespace test_support
