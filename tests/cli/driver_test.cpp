// The per-file driver's own rules: output names, the pixel scan and the
// choice of DEFLATE engine; the batch's groups of files with shared outputs.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/engine_choice.h"
#include "app/options.h"
#include "app/pixel_scan.h"
#include "app/process_file.h"
#include "app/run.h"
#include "core/pixel_fills.h"

namespace {

TEST(FileNames, ExtensionAndBase) {
    file_names n = make_file_names("dir.v2/pic.png");
    EXPECT_EQ(n.ext, "png");
    EXPECT_EQ(n.base, "dir.v2/pic");
    EXPECT_EQ(n.pngbr, "dir.v2/pic.pngbr");
    EXPECT_EQ(n.svgz_png, "dir.v2/pic-svgz.png");
    n = make_file_names("noext");
    EXPECT_EQ(n.ext, "noext");
    EXPECT_EQ(n.jpg, "noext.jpg");
}

using Pixels = std::vector<unsigned char>;

file_flags fresh_flags() { return make_file_flags(default_user_flags(4)); }

TEST(PixelScan, Facts) {
    struct {
        const char* name;
        Pixels rgba;
        uint8_t has_alpha, single_alpha, is_gray;
    } cases[] = {
        {"opaque grey", {9, 9, 9, 255, 1, 1, 1, 255}, 0, 0, 1},
        {"opaque colour", {9, 8, 9, 255, 1, 1, 1, 255}, 0, 0, 0},
        {"one alpha value", {9, 9, 9, 0, 1, 1, 1, 255, 5, 5, 5, 0}, 1, 1, 1},
        {"two alpha values", {9, 9, 9, 0, 1, 1, 1, 128}, 1, 0, 1},
        {"blue differs", {9, 9, 8, 255}, 0, 0, 0},
    };
    for (const auto& c : cases) {
        file_flags f = fresh_flags();
        scan_rgba(c.rgba, static_cast<unsigned>(c.rgba.size() / 4), 1, &f);
        EXPECT_EQ(f.has_alpha, c.has_alpha) << c.name;
        EXPECT_EQ(f.single_alpha, c.single_alpha) << c.name;
        EXPECT_EQ(f.is_gray, c.is_gray) << c.name;
    }
}

TEST(PixelScan, FactsAreSticky) {
    file_flags f = fresh_flags();
    scan_rgba({1, 2, 3, 7}, 1, 1, &f);
    EXPECT_EQ(f.has_alpha, 1);
    EXPECT_EQ(f.single_alpha, 1);
    EXPECT_EQ(f.is_gray, 0);
    // An opaque grey image later: nothing comes back.
    scan_rgba({5, 5, 5, 255}, 1, 1, &f);
    EXPECT_EQ(f.has_alpha, 1);
    EXPECT_EQ(f.single_alpha, 1);
    EXPECT_EQ(f.is_gray, 0);
    // An empty image withdraws single alpha only without alpha.
    file_flags g = fresh_flags();
    scan_rgba({}, 0, 0, &g);
    EXPECT_EQ(g.single_alpha, 0);
    scan_rgba({}, 0, 0, &f);
    EXPECT_EQ(f.single_alpha, 1);
}

// The first step after the decode.
TEST(PixelScan, TransparentPixelsLoseTheirColour) {
    Pixels p = {10, 20, 30, 0, 10, 20, 30, 1};
    clear_transparent_colours(p);
    EXPECT_EQ(p, (Pixels{0, 0, 0, 0, 10, 20, 30, 1}));
}

struct engine_case {
    const char* name;
    std::vector<std::string> words;
    uint8_t threads;
    unsigned png_colortype;
    unsigned btype;
    LodePNGCustomDeflate callback;
    uint16_t iterations;
    uint8_t engine_threads;
    uint8_t mode;
};

TEST(EngineChoice, Table) {
    const engine_case cases[] = {
        {"default", {}, 8, LCT_RGB, 2, libdeflate_cb_9, 0, 1, 6},
        {"-s0", {"-s0"}, 8, LCT_RGB, 2, libdeflate_cb_9, 0, 1, 6},
        {"-s1", {"-s1"}, 8, LCT_RGB, 2, libdeflate_cb_12, 0, 1, 6},
        {"-s2", {"-s2"}, 8, LCT_RGB, 2, ZopfliCustomDeflate, 6, 8, 6},
        {"-s4", {"-s4"}, 8, LCT_RGB, 2, ZopfliCustomDeflate, 8, 8, 6},
        {"-s4 palette", {"-s4"}, 8, LCT_PALETTE, 2, ZopfliCustomDeflate, 8, 1, 7},
        {"-nodeflate -deflate=20", {"-nodeflate", "-deflate=20"}, 8, LCT_RGB, 0, ZopfliCustomDeflate, 43, 8, 6},
        {"-s0 -deflate=50 -quantizer", {"-s0", "-deflate=50", "-quantizer=50"}, 8, LCT_RGB, 2,
         ZopfliCustomDeflate, 60, 8, 6},
        {"two threads cap", {"-s0", "-deflate=50", "-quantizer=50"}, 2, LCT_RGB, 2, ZopfliCustomDeflate, 40, 2,
         6},
        {"-s0 -deflate=35", {"-s0", "-deflate=35"}, 8, LCT_RGB, 2, ZopfliCustomDeflate, 74, 8, 8},
        {"-s0 -deflate=44", {"-s0", "-deflate=44"}, 8, LCT_RGB, 2, ZopfliCustomDeflate, 92, 8, 9},
        {"-reflate=10", {"-reflate=10"}, 8, LCT_RGB, 2, ZopfliCustomDeflate, 24, 8, 6},
        {"-psorting", {"-s2", "-psorting=3"}, 8, LCT_RGB, 2, ZopfliCustomDeflate, 6, 1, 7},
        {"-psortb", {"-psortb=1"}, 8, LCT_RGB, 2, libdeflate_cb_9, 0, 1, 7},
    };
    for (const engine_case& c : cases) {
        std::vector<const char*> argv = {"varpi"};
        for (const std::string& w : c.words) argv.push_back(w.c_str());
        user_flags u = default_user_flags(c.threads);
        parse_command_line(static_cast<int>(argv.size()), argv.data(), &u);
        file_flags f = make_file_flags(u);
        fix_file_flags(&f);
        lodepng::State state;
        state.info_png.color.colortype = static_cast<LodePNGColorType>(c.png_colortype);
        zopfli_encode_settings engine;
        choose_engine(f, state, &engine);
        const LodePNGCompressSettings& z = state.encoder.zlibsettings;
        EXPECT_EQ(z.btype, c.btype) << c.name;
        EXPECT_EQ(z.custom_deflate, c.callback) << c.name;
        if (c.callback == ZopfliCustomDeflate) {
            EXPECT_EQ(z.custom_context, &engine) << c.name;
            EXPECT_EQ(engine.iterations, c.iterations) << c.name;
        }
        EXPECT_EQ(engine.threads, c.engine_threads) << c.name;
        EXPECT_EQ(engine.mode, c.mode) << c.name;
    }
}

TEST(EngineChoice, PaletteChosenByTheLastEncode) {
    user_flags u = default_user_flags(8);
    u.level = 5;
    file_flags f = make_file_flags(u);
    lodepng::State state;
    state.info_png.color.colortype = LCT_RGBA;
    state.encoded_color.colortype = LCT_PALETTE;
    zopfli_encode_settings engine;
    choose_engine(f, state, &engine);
    EXPECT_EQ(engine.mode, 7);
    EXPECT_EQ(engine.threads, 1);
}

// The worker count follows the processors this process may run on, not the
// machine's: here the test narrows its own affinity to one processor.
TEST(WorkerCount, FollowsTheAffinity) {
    cpu_set_t all;
    ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
    const int allowed = CPU_COUNT(&all);
    EXPECT_EQ(worker_count(), allowed > 16 ? 16 : allowed);

    int first = 0;
    while (!CPU_ISSET(first, &all)) ++first;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(first, &one);
    ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
    EXPECT_EQ(worker_count(), 1);
    ASSERT_EQ(sched_setaffinity(0, sizeof all, &all), 0);
}

// Files whose output names coincide, however their paths are spelled, go to
// one group in list order; the others stay apart, in the order of their
// first file.
TEST(BatchGroups, FilesWhoseOutputsCoincideShareAGroup) {
    char folder[] = "/tmp/varpi-groups-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    const std::string d = folder;
    ASSERT_EQ(mkdir((d + "/sub").c_str(), 0755), 0);
    for (const char* name : {"/a.png", "/a.PNG", "/b.png", "/c.png", "/a-rgb.png"}) {
        std::FILE* f = std::fopen((d + name).c_str(), "wb");
        ASSERT_NE(f, nullptr);
        std::fclose(f);
    }
    ASSERT_EQ(symlink("c.png", (d + "/link.png").c_str()), 0);
    const std::vector<std::string> files = {
        d + "/a.png",         // 0
        d + "/b.png",         // 1
        d + "/sub/../a.PNG",  // 2: writes what 0 writes
        d + "/notes.txt",     // 3: writes nothing
        d + "/c.png",         // 4
        d + "/./a.png",       // 5: 0 again
        d + "/link.png",      // 6: rewrites 4's file
        d + "/a-rgb.png",     // 7: 0's "-aextract" colour plane
    };
    const batch_list batch = group_by_outputs(files);
    const batch_list expected = {
        {files[0], files[2], files[5], files[7]},
        {files[1]},
        {files[3]},
        {files[4], files[6]},
    };
    EXPECT_EQ(batch, expected);
    for (const char* name : {"/a.png", "/a.PNG", "/b.png", "/c.png", "/a-rgb.png", "/link.png"}) {
        std::remove((d + name).c_str());
    }
    rmdir((d + "/sub").c_str());
    rmdir(folder);
}

}  // namespace
