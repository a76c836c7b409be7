// The WebP writer called directly, where the driver cannot reach: the
// palette path whose re-encode fails. dwebp reads what was written.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/flags.h"
#include "libs/data/lodepng/lodepng.h"
#include "libs/data/lodepng/sort_palette.h"
#include "tests/codec/test_support.h"
#include "writers/webp/webp_writer.h"

namespace {

using Bytes = std::vector<unsigned char>;

struct TempDir {
    std::string path = codec_test::make_temp_dir();
    ~TempDir() { codec_test::remove_tree(path); }
};

// dwebp's RGBA of a WebP file; empty when it refuses the file.
Bytes dwebp_rgba(const std::string& path, unsigned* w, unsigned* h) {
    Bytes out;
    std::FILE* p = popen(("dwebp -quiet -pam '" + path + "' -o - 2>/dev/null").c_str(), "r");
    if (p == nullptr) return out;
    unsigned char buffer[4096];
    size_t got;
    while ((got = std::fread(buffer, 1, sizeof buffer, p)) > 0) out.insert(out.end(), buffer, buffer + got);
    if (pclose(p) != 0) return {};
    const std::string text(out.begin(), out.end());
    const size_t end = text.find("ENDHDR\n");
    if (end == std::string::npos || std::sscanf(text.c_str(), "P7\nWIDTH %u\nHEIGHT %u", w, h) != 2) return {};
    return Bytes(out.begin() + static_cast<long>(end + 7), out.end());
}

// Three colours in stripes, opaque.
Bytes stripes(unsigned w, unsigned h) {
    const unsigned char colours[3][4] = {{200, 10, 10, 255}, {10, 200, 10, 255}, {10, 10, 200, 255}};
    Bytes rgba;
    for (unsigned y = 0; y < h; ++y)
        for (unsigned x = 0; x < w; ++x) rgba.insert(rgba.end(), colours[(x / 3) % 3], colours[(x / 3) % 3] + 4);
    return rgba;
}

TEST(WebPWriter, FailedPaletteReencodeFallsBackToPlainLossless) {
    if (std::system("command -v dwebp >/dev/null 2>&1") != 0) GTEST_SKIP() << "dwebp is not installed";
    TempDir dir;
    ASSERT_FALSE(dir.path.empty());
    const std::string out = dir.path + "/a.webp";
    const unsigned w = 17, h = 9;
    const Bytes source = stripes(w, h);
    Bytes rgba = source;

    // An encoder setting that makes every encode fail: line filters from a
    // table that is not there.
    lodepng::State state;
    state.encoder.filter_strategy = LFS_PREDEFINED;
    state.encoder.predefined_filters = nullptr;
    SortParams sort;
    file_flags flags{};
    flags.level = 1;
    flags.psorting = 255;
    flags.psortb = 1;  // a palette ordering was asked for
    flags.webpl = 1;
    flags.wpal = 1;
    const Bytes input;  // the PNG is not read on this road

    write_webp(platform::path_place(out), input, rgba, w, h, 1u << 30, &state, &sort, &flags);

    EXPECT_EQ(flags.wpal, 0);
    EXPECT_TRUE(rgba.empty());
    unsigned dw = 0, dh = 0;
    const Bytes decoded = dwebp_rgba(out, &dw, &dh);
    ASSERT_FALSE(decoded.empty()) << "no WebP written";
    EXPECT_EQ(dw, w);
    EXPECT_EQ(dh, h);
    EXPECT_EQ(decoded, source);
}

TEST(WebPWriter, NothingToImportFailsTheFile) {
    TempDir dir;
    ASSERT_FALSE(dir.path.empty());
    const std::string out = dir.path + "/a.webp";
    lodepng::State state;
    SortParams sort;
    file_flags flags{};
    flags.level = 1;
    flags.psorting = 255;
    flags.webpl = 1;
    flags.force = 1;
    Bytes rgba(4 * 10 * 10 - 4, 255);  // one pixel short
    write_webp(platform::path_place(out), Bytes(), rgba, 10, 10, 1u << 30, &state, &sort, &flags);
    EXPECT_EQ(flags.status, 1);
    std::FILE* f = std::fopen(out.c_str(), "rb");
    EXPECT_EQ(f, nullptr);
    if (f != nullptr) std::fclose(f);
}

}  // namespace
