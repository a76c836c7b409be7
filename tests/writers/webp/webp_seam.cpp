// Test seam of the WebP encoder extension: encodes a raw RGBA file with the
// settings given on the command line and prints what the lossless encoder
// chose, so that the tests can decode the output with independent decoders
// and look at the decisions behind it.
//
//   webp_seam IN.rgba WIDTH HEIGHT OUT.webp [NAME=VALUE ...]
//
// Settings: lossless, method, quality, exact, near_lossless, use_sharp_yuv
// (libwebp's fields) and force_palette, force_predictor, palette_sorting,
// try_no_cache, transform_mode (the added ones); palette=AARRGGBB,... hands
// a caller palette over; palette_size=N overrides its length. Prints one
// NAME=VALUE line per decision; exit status 1 and "error=N" when the encode
// fails.
#include <webp/encode.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "writers/webp/encode_ext.h"

namespace {

bool read_file(const char* path, std::vector<unsigned char>& out) {
    std::FILE* f = std::fopen(path, "rb");
    if (f == nullptr) return false;
    unsigned char buffer[65536];
    size_t got;
    while ((got = std::fread(buffer, 1, sizeof buffer, f)) > 0) out.insert(out.end(), buffer, buffer + got);
    std::fclose(f);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 5) {
        std::fprintf(stderr, "usage: webp_seam IN.rgba WIDTH HEIGHT OUT.webp [NAME=VALUE ...]\n");
        return 2;
    }
    std::vector<unsigned char> rgba;
    const int w = std::atoi(argv[2]), h = std::atoi(argv[3]);
    if (!read_file(argv[1], rgba) || w <= 0 || h <= 0 || rgba.size() != static_cast<size_t>(w) * h * 4) {
        std::fprintf(stderr, "bad input\n");
        return 2;
    }

    WebPConfigExt config;
    if (!WebPConfigExtInit(&config, WEBP_PRESET_DEFAULT, 75.f, webp_abi_version)) return 2;
    config.base.lossless = 1;
    std::vector<uint32_t> palette;
    int palette_size = -1;
    for (int i = 5; i < argc; ++i) {
        const std::string arg = argv[i];
        const size_t eq = arg.find('=');
        if (eq == std::string::npos) return 2;
        const std::string name = arg.substr(0, eq);
        const std::string value = arg.substr(eq + 1);
        if (name == "palette") {
            size_t pos = 0;
            while (pos < value.size()) {
                palette.push_back(static_cast<uint32_t>(std::strtoul(value.c_str() + pos, nullptr, 16)));
                const size_t comma = value.find(',', pos);
                if (comma == std::string::npos) break;
                pos = comma + 1;
            }
            continue;
        }
        const int v = std::atoi(value.c_str());
        if (name == "lossless") config.base.lossless = v;
        else if (name == "method") config.base.method = v;
        else if (name == "quality") config.base.quality = static_cast<float>(std::atof(value.c_str()));
        else if (name == "exact") config.base.exact = v;
        else if (name == "near_lossless") config.base.near_lossless = v;
        else if (name == "use_sharp_yuv") config.base.use_sharp_yuv = v;
        else if (name == "force_palette") config.force_palette = v;
        else if (name == "force_predictor") config.force_predictor = v;
        else if (name == "palette_sorting") config.palette_sorting = v;
        else if (name == "try_no_cache") config.try_no_cache = v;
        else if (name == "transform_mode") config.transform_mode = v;
        else if (name == "palette_size") palette_size = v;
        else return 2;
    }
    if (palette_size < 0) palette_size = static_cast<int>(palette.size());
    if (palette.size() < static_cast<size_t>(palette_size)) palette.resize(static_cast<size_t>(palette_size), 0);

    WebPPicture picture;
    if (!WebPPictureInitInternal(&picture, webp_abi_version)) return 2;
    picture.use_argb = 1;
    picture.width = w;
    picture.height = h;
    if (!WebPPictureImportRGBA(&picture, rgba.data(), 4 * w)) return 2;
    WebPMemoryWriter memory;
    WebPMemoryWriterInit(&memory);
    picture.writer = WebPMemoryWrite;
    picture.custom_ptr = &memory;

    vp8l_trace trace;
    std::memset(&trace, 0, sizeof(trace));
    const int ok = WebPEncodeExt(&config, &picture, palette.empty() ? nullptr : palette.data(),
                                 static_cast<uint16_t>(palette_size), &trace);
    int status = 0;
    if (!ok) {
        std::printf("error=%d\n", static_cast<int>(picture.error_code));
        status = 1;
    } else {
        std::FILE* out = std::fopen(argv[4], "wb");
        if (out == nullptr || std::fwrite(memory.mem, 1, memory.size, out) != memory.size) status = 2;
        if (out != nullptr) std::fclose(out);
        std::printf("entropy_mode=%d\npalette_sorting=%d\nuse_palette=%d\nuse_predict=%d\nuse_cross_color=%d\n"
                    "use_subtract_green=%d\ncache_bits=%d\nhistogram_bits=%d\ntransform_bits=%d\npalette=",
                    trace.entropy_mode, trace.palette_sorting, trace.use_palette, trace.use_predict,
                    trace.use_cross_color, trace.use_subtract_green, trace.cache_bits, trace.histogram_bits,
                    trace.transform_bits);
        for (int i = 0; i < trace.palette_size; ++i) std::printf("%s%08X", i ? "," : "", trace.palette[i]);
        std::printf("\n");
    }
    WebPMemoryWriterClear(&memory);
    WebPPictureFree(&picture);
    return status;
}
