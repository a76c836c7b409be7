// The palette-ordering trials ("-psorting=", "-psub=", "-psortb=") and the
// pre-optimisation pass ("-pre"), run on the per-file objects as the driver
// hands them over. A test build of the passes reports every trial encode
// (request, filter strategy, callback) and lets a test stand in for a
// trial's result, to make trials tie, fail or come out a chosen size.
// Results are checked with libpng: the final encode that the pass sets up
// must give back every pixel.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "core/callbacks.h"
#include "passes/pre_optimize.h"
#include "passes/psort.h"
#include "passes/trial_encode.h"
#include "tests/codec/test_support.h"

namespace {

using codec_test::Bytes;

// ---------------------------------------------------------------------------
// Observing trials

struct Trial {
    unsigned method, descending, alpha_mode;
    float weight_a;
    unsigned strategy;
    LodePNGCustomDeflate callback;
};

std::vector<Trial> g_trials;
// Stands in for the result of trial i (0-based), when set.
std::function<void(size_t i, Bytes& trial, unsigned& error)> g_stand_in;

void observe(Bytes& trial, unsigned& error, const SortParams& sort, const lodepng::State& state) {
    g_trials.push_back({sort.method, sort.descending, sort.alpha_mode, sort.weight_a, state.encoder.filter_strategy,
                        state.encoder.zlibsettings.custom_deflate});
    if (g_stand_in) g_stand_in(g_trials.size() - 1, trial, error);
}

std::vector<unsigned> methods_of(const std::vector<Trial>& trials) {
    std::vector<unsigned> m;
    for (const Trial& t : trials) m.push_back(t.method);
    return m;
}

// ---------------------------------------------------------------------------
// Images and the driver's objects

using Color = std::array<unsigned char, 4>;

Bytes image_of(unsigned w, unsigned h, const std::function<Color(unsigned, unsigned)>& at) {
    Bytes img;
    for (unsigned y = 0; y < h; ++y) {
        for (unsigned x = 0; x < w; ++x) {
            const Color c = at(x, y);
            img.insert(img.end(), c.begin(), c.end());
        }
    }
    return img;
}

// Twelve colours in blocks; with `alpha`, two of them are not opaque. The
// colours are listed so that their first-appearance order is no
// nearest-colour chain.
Bytes palette_picture(unsigned w, unsigned h, bool alpha) {
    static const Color colours[12] = {{{0, 0, 0, 255}},      {{250, 250, 250, 255}}, {{10, 0, 0, 255}},
                                      {{240, 240, 240, 255}}, {{20, 0, 0, 255}},      {{230, 230, 230, 255}},
                                      {{30, 0, 0, 255}},      {{220, 220, 220, 255}}, {{0, 90, 0, 255}},
                                      {{0, 0, 90, 255}},      {{0, 90, 90, 255}},     {{90, 0, 90, 255}}};
    return image_of(w, h, [&](unsigned x, unsigned y) {
        Color c = colours[((x / 3) + (y / 2) * 5) % 12];
        if (alpha && c[1] == 90 && c[2] == 0) c[3] = 0;
        if (alpha && c[0] == 90) c[3] = 128;
        return c;
    });
}

// A smooth RGB picture with far more than 256 colours.
Bytes photo_picture(unsigned w, unsigned h) {
    return image_of(w, h, [](unsigned x, unsigned y) {
        return Color{static_cast<unsigned char>(x * 7), static_cast<unsigned char>(y * 5),
                     static_cast<unsigned char>((x * y) % 256), 255};
    });
}

file_flags default_flags() {
    file_flags f;
    std::memset(&f, 0, sizeof f);
    f.level = 1;
    f.colortype = f.filter = f.bitdepth = 255;
    f.psorting = f.psub = 255;
    f.single_alpha = 1;
    f.is_gray = 1;
    return f;
}

// The per-file objects as the driver has them before the passes: the
// pixels decoded from a PNG (written here with stored blocks), the state of
// that decode, an unfilled ordering request, empty buffers.
struct FileObjects {
    Bytes pixels, best, trial;
    unsigned w = 0, h = 0;
    lodepng::State state;
    SortParams sort;
    file_flags flags = default_flags();

    FileObjects(const Bytes& rgba, unsigned width, unsigned height, unsigned interlace = 0) {
        lodepng::State writer;
        writer.encoder.zlibsettings.btype = 0;
        writer.info_png.interlace_method = interlace;
        Bytes png;
        EXPECT_EQ(lodepng::encode(png, rgba, width, height, writer, SortParams{}), 0u);
        EXPECT_EQ(lodepng::decode(pixels, w, h, state, png), 0u);
        for (size_t i = 3; i < pixels.size(); i += 4) {
            if (pixels[i] != 255) flags.has_alpha = 1;
        }
    }

    // The final encode as the driver runs it after the pass (stored blocks,
    // so that only the pass's settings shape it), read back by libpng.
    codec_test::Reference final_encode() {
        state.encoder.zlibsettings.btype = 0;
        Bytes out;
        codec_test::Reference none;
        if (lodepng::encode(out, pixels, w, h, state, sort) != 0) return none;
        return codec_test::libpng_read(out);
    }
};

// Equal pictures, where fully transparent pixels may differ in colour.
bool same_picture(const Bytes& a, const Bytes& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); i += 4) {
        if (a[i + 3] == 0 && b[i + 3] == 0) continue;
        if (std::memcmp(&a[i], &b[i], 4) != 0) return false;
    }
    return true;
}

Bytes palette_of(const LodePNGColorMode& m) {
    return Bytes(m.palette, m.palette + 4 * m.palettesize);
}

// The picture as a palette PNG whose palette the given method ordered, with
// stored blocks or (compressed) zlib's deflate, and the given fixed filter.
Bytes png_of(const Bytes& rgba, unsigned w, unsigned h, unsigned method, bool compressed, unsigned filter = 0,
             LodePNGColorMode* palette = nullptr) {
    lodepng::State s;
    s.encoder.filter_strategy = filter;
    if (compressed) {
        install_callback(&s.encoder.zlibsettings, codec_test::zlib_deflate_callback);
    } else {
        s.encoder.zlibsettings.btype = 0;
    }
    SortParams sort;
    sort.method = method;
    Bytes png;
    EXPECT_EQ(lodepng::encode(png, rgba, w, h, s, sort), 0u);
    if (palette) lodepng_color_mode_copy(palette, &s.encoded_color);
    return png;
}

// A PNG padded with a text chunk (which decoders skip) to `size` bytes.
Bytes padded_to(const Bytes& png, size_t size) {
    EXPECT_GE(size, png.size() + 12);
    Bytes text(size - png.size() - 12, 'x');
    text[0] = 'k';
    text[1] = 0;
    Bytes chunk = codec_test::chunk("tEXt", text);
    Bytes out = png;
    out.insert(out.begin() + 33, chunk.begin(), chunk.end());  // after the signature and IHDR
    return out;
}

class Passes : public ::testing::Test {
protected:
    void SetUp() override {
        g_trials.clear();
        g_stand_in = nullptr;
        test_trial_observer = observe;
    }
    void TearDown() override {
        test_trial_observer = nullptr;
        g_stand_in = nullptr;
    }
};

// ---------------------------------------------------------------------------
// psort_group

TEST_F(Passes, GroupTrialsBySubselection) {
    struct Case {
        unsigned group, psub;
        bool alpha;
        std::vector<unsigned> methods;
        std::vector<float> weight_a;  // checked when given
    };
    const unsigned none = 255;
    const Case cases[] = {
        {3, none, false, {3, 3}, {}},
        {3, none, true, {3, 3, 3, 3, 3, 3}, {}},
        {3, 4, true, {3, 3, 3, 3}, {}},
        {4, none, true, {5, 5, 7, 6}, {1, 24, 24, 24}},
        {4, none, false, {5, 7, 6}, {1, 1, 1}},
        {4, 1, true, {5, 5}, {1, 24}},
        {4, 2, true, {7}, {}},
        {4, 5, true, {6}, {}},
        {4, 0, true, {}, {}},
        {5, none, false, {10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22}, {}},
        {6, none, false, {10, 11, 12, 13, 14, 15, 16, 17, 18}, {24, 24, 24, 24, 24, 24, 24, 24, 24}},
        {7, 3, false, {23, 24, 25}, {1, 1, 1}},
        {7, 0, false, {23, 24, 25, 26, 27, 28, 29, 30, 31, 32, 33, 34, 35}, {}},
        {8, 8, false, {23, 24, 25, 26, 27, 28, 29, 30}, {24, 24, 24, 24, 24, 24, 24, 24}},
        {9, none, false, {36, 37}, {}},
        {10, 2, false, {39}, {}},
        {11, 0, false, {40}, {}},
        {11, 7, false, {40}, {}},
        {12, 5, false, {43}, {}},
        {12, 0, false, {}, {}},
        {13, none, false, {42, 44}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("group " + std::to_string(c.group) + " psub " + std::to_string(c.psub));
        g_trials.clear();
        FileObjects f(palette_picture(24, 16, c.alpha), 24, 16);
        f.flags.psorting = static_cast<uint8_t>(c.group);
        f.flags.psub = static_cast<uint8_t>(c.psub);
        psort_group(f.pixels, f.best, f.trial, f.w, f.h, &f.state, &f.sort, &f.flags);
        EXPECT_EQ(methods_of(g_trials), c.methods);
        for (size_t i = 0; i < c.weight_a.size() && i < g_trials.size(); ++i) {
            EXPECT_EQ(g_trials[i].weight_a, c.weight_a[i]) << i;
        }
        for (const Trial& t : g_trials) {
            EXPECT_EQ(t.strategy, 8u);
            EXPECT_EQ(t.callback, libdeflate_cb_7);
        }
        if (c.group == 3) {
            // descending 0 then 1; alpha_mode 0, 1, 2 or only 2.
            for (size_t i = 0; i < g_trials.size(); ++i) {
                const size_t per = c.alpha ? 3 : 1;
                EXPECT_EQ(g_trials[i].descending, i / per);
                EXPECT_EQ(g_trials[i].alpha_mode, c.alpha ? i % 3 : 2u);
            }
        }
        EXPECT_TRUE(f.best.empty());
        const codec_test::Reference back = f.final_encode();
        ASSERT_TRUE(back.ok);
        EXPECT_TRUE(same_picture(back.rgba, palette_picture(24, 16, c.alpha)));
    }
}

TEST_F(Passes, GroupsZeroToTwoOnlySetTheFinalOrdering) {
    struct Case {
        unsigned group, filter, method, strategy;
    };
    const Case cases[] = {{0, 255, 4, 0}, {1, 255, 2, 0}, {2, 255, 1, 8}, {1, 5, 2, 7}, {2, 0, 1, 0}};
    for (const Case& c : cases) {
        g_trials.clear();
        FileObjects f(palette_picture(24, 16, true), 24, 16);
        f.flags.psorting = static_cast<uint8_t>(c.group);
        f.flags.filter = static_cast<uint8_t>(c.filter);
        f.sort.descending = 1;
        psort_group(f.pixels, f.best, f.trial, f.w, f.h, &f.state, &f.sort, &f.flags);
        EXPECT_TRUE(g_trials.empty());
        EXPECT_EQ(f.sort.method, c.method);
        EXPECT_EQ(f.state.encoder.filter_strategy, c.strategy) << c.group;
        EXPECT_EQ(f.sort.descending, c.group == 2 ? 0u : 1u);
        EXPECT_EQ(f.state.encoder.clean_alpha, 0u);
        EXPECT_EQ(f.state.encoder.auto_convert, 1u);
    }
}

TEST_F(Passes, AnRgbPhotographEndsThePassAtTheProbe) {
    for (int all = 0; all <= 1; ++all) {
        g_trials.clear();
        const Bytes photo = photo_picture(40, 30);
        FileObjects f(photo, 40, 30);
        f.flags.psorting = 7;
        f.flags.psortb = 2;
        if (all) {
            psort_all(f.pixels, f.best, f.trial, f.w, f.h, &f.state, &f.sort, &f.flags);
        } else {
            psort_group(f.pixels, f.best, f.trial, f.w, f.h, &f.state, &f.sort, &f.flags);
        }
        EXPECT_TRUE(g_trials.empty());
        EXPECT_EQ(f.state.encoder.filter_strategy, 0u);
        EXPECT_EQ(f.sort.method, 0u);
        EXPECT_TRUE(f.best.empty());
        EXPECT_EQ(f.pixels, photo);
    }
}

TEST_F(Passes, ATrialAsLargeAsTheBestDoesNotReplaceIt) {
    // Group 3 on an opaque picture: two trials. The stand-ins are the same
    // picture with the palette ordered by method 4 (first appearance) and
    // by method 2 (a chain): with stored blocks both are equally large, and
    // the earlier stays; compressed, the second is smaller and wins.
    const Bytes rgba = palette_picture(24, 16, false);
    LodePNGColorMode first_mode, second_mode;
    lodepng_color_mode_init(&first_mode);
    lodepng_color_mode_init(&second_mode);
    const Bytes first = png_of(rgba, 24, 16, 4, false, 0, &first_mode);
    const Bytes second_stored = png_of(rgba, 24, 16, 2, false, 0, &second_mode);
    const Bytes second_small = png_of(rgba, 24, 16, 2, true);
    ASSERT_EQ(first.size(), second_stored.size());
    ASSERT_LT(second_small.size(), first.size());
    ASSERT_NE(palette_of(first_mode), palette_of(second_mode));
    for (const Bytes* second : {&second_stored, &second_small}) {
        g_trials.clear();
        g_stand_in = [&](size_t i, Bytes& trial, unsigned& error) {
            trial = i == 0 ? first : *second;
            error = 0;
        };
        FileObjects f(rgba, 24, 16);
        f.flags.psorting = 3;
        psort_group(f.pixels, f.best, f.trial, f.w, f.h, &f.state, &f.sort, &f.flags);
        ASSERT_EQ(g_trials.size(), 2u);
        EXPECT_EQ(palette_of(f.state.info_png.color),
                  palette_of(second == &second_stored ? first_mode : second_mode));
        EXPECT_EQ(f.state.encoder.auto_convert, 0u);
    }
    lodepng_color_mode_cleanup(&first_mode);
    lodepng_color_mode_cleanup(&second_mode);
}

TEST_F(Passes, AFailedTrialNeverWins) {
    // The first trial fails and leaves a few bytes (fewer than any PNG); the
    // second is a real PNG and must be the one kept.
    const Bytes rgba = palette_picture(24, 16, false);
    LodePNGColorMode second_mode;
    lodepng_color_mode_init(&second_mode);
    const Bytes second = png_of(rgba, 24, 16, 2, false, 0, &second_mode);
    g_stand_in = [&](size_t i, Bytes& trial, unsigned& error) {
        if (i == 0) {
            trial.resize(20);
            error = 98;
        } else {
            trial = second;
            error = 0;
        }
    };
    FileObjects f(rgba, 24, 16);
    f.flags.psorting = 3;
    psort_group(f.pixels, f.best, f.trial, f.w, f.h, &f.state, &f.sort, &f.flags);
    EXPECT_EQ(palette_of(f.state.info_png.color), palette_of(second_mode));
    const codec_test::Reference back = f.final_encode();
    ASSERT_TRUE(back.ok);
    EXPECT_EQ(back.rgba, rgba);
    lodepng_color_mode_cleanup(&second_mode);
}

TEST_F(Passes, WithoutAnyTrialPngTheGivenStateStays) {
    // A 4 x 3 picture of four colours: every PNG is larger than its 48 raw
    // bytes. And a "-psub=" that runs no trial.
    const Bytes tiny = image_of(4, 3, [](unsigned x, unsigned y) {
        return Color{static_cast<unsigned char>(60 * (x % 2)), static_cast<unsigned char>(60 * (y % 2)), 7, 255};
    });
    struct Case {
        const Bytes* rgba;
        unsigned w, h, group, psub, all;
    };
    const Bytes picture = palette_picture(24, 16, true);
    const Case cases[] = {{&tiny, 4, 3, 7, 255, 0}, {&tiny, 4, 3, 0, 0, 1}, {&picture, 24, 16, 12, 0, 0}};
    for (const Case& c : cases) {
        FileObjects f(*c.rgba, c.w, c.h);
        f.flags.psorting = static_cast<uint8_t>(c.group);
        f.flags.psub = static_cast<uint8_t>(c.psub);
        f.flags.psortb = static_cast<uint8_t>(c.all);
        const LodePNGEncoderSettings given = f.state.encoder;
        if (c.all) {
            psort_all(f.pixels, f.best, f.trial, f.w, f.h, &f.state, &f.sort, &f.flags);
        } else {
            psort_group(f.pixels, f.best, f.trial, f.w, f.h, &f.state, &f.sort, &f.flags);
        }
        EXPECT_EQ(f.flags.status, 0u);
        EXPECT_TRUE(f.best.empty());
        EXPECT_EQ(f.pixels, *c.rgba);
        EXPECT_EQ(f.state.encoder.auto_convert, given.auto_convert);
        EXPECT_EQ(f.state.encoder.filter_strategy, given.filter_strategy);
        EXPECT_EQ(f.state.encoder.clean_alpha, given.clean_alpha);
        EXPECT_EQ(f.state.encoder.zlibsettings.custom_deflate, given.zlibsettings.custom_deflate);
        EXPECT_EQ(f.sort.method, 0u);
        const codec_test::Reference back = f.final_encode();
        ASSERT_TRUE(back.ok);
        EXPECT_EQ(back.rgba, *c.rgba);
    }
}

// ---------------------------------------------------------------------------
// psort_all

TEST_F(Passes, AllOrderingsInTheirOrder) {
    const std::vector<unsigned> with_alpha = {4,  2,  1,  3,  3,  3,  3,  3,  3,  5,  5,  7,  6,  23, 24, 25, 26, 27,
                                              28, 29, 30, 31, 32, 33, 34, 35, 36, 37, 38, 39, 40, 41, 43, 42, 44};
    std::vector<unsigned> opaque = with_alpha;
    opaque.erase(opaque.begin() + 10);      // the second method 5 (weight_a 24)
    opaque.erase(opaque.begin() + 5, opaque.begin() + 9);  // method 3 with alpha_mode 0 and 1
    ASSERT_EQ(opaque.size(), 30u);
    struct Case {
        bool alpha;
        unsigned effort, filter;
        LodePNGCustomDeflate callback;
        unsigned first_strategy, strategy;
    };
    const Case cases[] = {
        {true, 1, 255, libdeflate_cb_7, 0, 8},
        {false, 2, 255, libdeflate_cb_9, 0, 8},
        {false, 3, 255, libdeflate_cb_12, 0, 8},
        {true, 1, 5, libdeflate_cb_7, 7, 7},
        {false, 1, 1, libdeflate_cb_7, 8, 8},
        {true, 2, 9, libdeflate_cb_9, 20, 20},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("effort " + std::to_string(c.effort) + " filter " + std::to_string(c.filter));
        g_trials.clear();
        FileObjects f(palette_picture(24, 16, c.alpha), 24, 16);
        f.flags.psortb = static_cast<uint8_t>(c.effort);
        f.flags.filter = static_cast<uint8_t>(c.filter);
        psort_all(f.pixels, f.best, f.trial, f.w, f.h, &f.state, &f.sort, &f.flags);
        EXPECT_EQ(methods_of(g_trials), c.alpha ? with_alpha : opaque);
        for (size_t i = 0; i < g_trials.size(); ++i) {
            EXPECT_EQ(g_trials[i].callback, c.callback);
            EXPECT_EQ(g_trials[i].strategy, i < 2 ? c.first_strategy : c.strategy) << i;
            if (g_trials[i].method >= 23 && g_trials[i].method <= 35) {
                EXPECT_EQ(g_trials[i].weight_a, 24.0f);
            }
        }
        EXPECT_EQ(f.flags.status, 0u);
        EXPECT_EQ(f.state.encoder.filter_strategy, 6u);
        EXPECT_EQ(f.state.encoder.predefined_filters, f.trial.data());
        EXPECT_EQ(f.trial.size(), f.h);
        EXPECT_TRUE(f.best.empty());
        const codec_test::Reference back = f.final_encode();
        ASSERT_TRUE(back.ok);
        EXPECT_TRUE(same_picture(back.rgba, palette_picture(24, 16, c.alpha)));
    }
}

TEST_F(Passes, TheFilterListOfAnInterlacedPictureHoldsOneTypePerRow) {
    // The list reader appends for interlaced PNGs: read into the buffer
    // that still held the last trial PNG, the list would start with PNG
    // bytes.
    const Bytes rgba = palette_picture(24, 16, true);
    FileObjects f(rgba, 24, 16, 1);
    ASSERT_EQ(f.state.info_png.interlace_method, 1u);
    f.flags.psortb = 1;
    psort_all(f.pixels, f.best, f.trial, f.w, f.h, &f.state, &f.sort, &f.flags);
    EXPECT_EQ(f.flags.status, 0u);
    ASSERT_EQ(f.trial.size(), 16u);
    for (unsigned char t : f.trial) EXPECT_LE(t, 4u);
    EXPECT_EQ(f.state.encoder.predefined_filters, f.trial.data());
    const codec_test::Reference back = f.final_encode();
    ASSERT_TRUE(back.ok);
    EXPECT_EQ(back.interlace, 1u);
    EXPECT_TRUE(same_picture(back.rgba, rgba));
}

TEST_F(Passes, AFilterListThatCannotBeReadSetsNoList) {
    lodepng::State state;
    state.encoder.filter_strategy = LFS_PREDEFINED;
    Bytes filter_types = {0x89, 'P', 'N', 'G', 1, 2, 3};
    state.encoder.predefined_filters = filter_types.data();
    const Bytes not_a_png(100, 7);
    EXPECT_EQ(reuse_line_filters(filter_types, not_a_png, 16, &state), 1u);
    EXPECT_TRUE(filter_types.empty());
    EXPECT_EQ(state.encoder.predefined_filters, nullptr);
    EXPECT_EQ(state.encoder.filter_strategy, static_cast<unsigned>(LFS_HISTOGRAM));
}

// ---------------------------------------------------------------------------
// pre_optimize

struct PreTrial {
    unsigned strategy, method;
};

std::vector<PreTrial> pre_trials() {
    std::vector<PreTrial> t;
    for (const Trial& x : g_trials) t.push_back({x.strategy, x.method});
    return t;
}

bool operator==(const PreTrial& a, const PreTrial& b) {
    return a.strategy == b.strategy && a.method == b.method;
}

TEST_F(Passes, PreOnAnRgbPictureAtLevelOne) {
    const Bytes photo = photo_picture(40, 30);
    FileObjects f(photo, 40, 30);
    f.flags.pre = 1;
    pre_optimize(f.pixels, f.best, f.trial, f.w, f.h, &f.state, &f.sort, &f.flags);
    EXPECT_EQ(pre_trials(), (std::vector<PreTrial>{{0, 4}, {8, 1}}));
    // More than 256 colours: the fastest level of the compressor.
    for (const Trial& t : g_trials) EXPECT_EQ(t.callback, libdeflate_cb_0);
    EXPECT_EQ(f.flags.status, 0u);
    EXPECT_EQ(f.flags.force, 1u);
    EXPECT_EQ(f.flags.level, 0u);
    EXPECT_EQ(f.state.encoder.auto_convert, 0u);
    EXPECT_EQ(f.state.encoder.filter_strategy, 6u);
    EXPECT_EQ(f.state.encoder.predefined_filters, f.trial.data());
    EXPECT_EQ(f.trial.size(), 30u);
    EXPECT_TRUE(f.best.empty());
    const codec_test::Reference back = f.final_encode();
    ASSERT_TRUE(back.ok);
    EXPECT_EQ(back.rgba, photo);
}

TEST_F(Passes, PreAtTheTopLevelTriesATrialCompressionFilterOnSmallerImages) {
    // Level 5, an RGBA picture with transparency and more than 256 colours:
    // the trials are stored (fastest level), so the second one (strategy
    // 11, method 24 with weight_a 24) is exactly as large as the first and
    // replaces it (r = 100 > 98); then images of up to 409,599 pixels get a
    // trial with strategy 9.
    for (const unsigned side : {639u, 640u}) {
        g_trials.clear();
        const unsigned w = side, h = 1280 - side;  // 639 x 641 = 409,599; 640 x 640 = 409,600
        const Bytes rgba = image_of(w, h, [](unsigned x, unsigned y) {
            const bool clear = (x / 40 + y / 40) % 3 == 0;
            return Color{static_cast<unsigned char>(x * 3), static_cast<unsigned char>(y * 5),
                         static_cast<unsigned char>(x * y), static_cast<unsigned char>(clear ? 0 : 255)};
        });
        FileObjects f(rgba, w, h);
        ASSERT_EQ(f.flags.has_alpha, 1u);
        f.flags.level = 5;
        pre_optimize(f.pixels, f.best, f.trial, f.w, f.h, &f.state, &f.sort, &f.flags);
        std::vector<PreTrial> expected = {{0, 4}, {11, 24}};
        if (side == 639) expected.push_back({9, 24});
        EXPECT_EQ(pre_trials(), expected) << side;
        ASSERT_GE(g_trials.size(), 2u);
        EXPECT_EQ(g_trials[1].weight_a, 24.0f);
        EXPECT_EQ(f.flags.status, 0u);
        EXPECT_EQ(f.state.encoder.filter_strategy, 6u);
        const codec_test::Reference back = f.final_encode();
        ASSERT_TRUE(back.ok);
        EXPECT_TRUE(same_picture(back.rgba, rgba));
    }
}

TEST_F(Passes, PreKeepsTheDeflateLevelWhenACountIsGiven) {
    FileObjects f(palette_picture(24, 16, false), 24, 16);
    f.flags.level = 4;
    f.flags.deflate = 10;
    pre_optimize(f.pixels, f.best, f.trial, f.w, f.h, &f.state, &f.sort, &f.flags);
    EXPECT_EQ(f.flags.level, 4u);
    EXPECT_EQ(f.flags.force, 1u);
    for (const Trial& t : g_trials) EXPECT_EQ(t.callback, libdeflate_cb_7);
}

TEST_F(Passes, PreOnAPaletteWhoseSecondTrialIsMuchLarger) {
    // Level 3: the second trial (method 24) stands in as a stored PNG, far
    // larger than the first: r <= 96, so a third trial runs, unfiltered with
    // method 2.
    const Bytes rgba = palette_picture(48, 32, false);
    const Bytes stored = png_of(rgba, 48, 32, 24, false, 8);
    g_stand_in = [&](size_t i, Bytes& trial, unsigned& error) {
        if (i == 1) {
            trial = stored;
            error = 0;
        }
    };
    FileObjects f(rgba, 48, 32);
    f.flags.level = 3;
    pre_optimize(f.pixels, f.best, f.trial, f.w, f.h, &f.state, &f.sort, &f.flags);
    EXPECT_EQ(pre_trials(), (std::vector<PreTrial>{{0, 4}, {8, 24}, {0, 2}}));
    const codec_test::Reference back = f.final_encode();
    ASSERT_TRUE(back.ok);
    EXPECT_EQ(back.rgba, rgba);
}

TEST_F(Passes, PreKeepsASecondTrialThatIsOnlySlightlyLarger) {
    // Non-palette picture, level 1. The second trial stands in as a PNG
    // whose lines all use filter type 1, padded to 1 % or 3 % above the
    // first trial: at r ~ 99 > 98 it replaces the first, at r ~ 97 it does
    // not. The final encode's line filters tell which one was kept.
    const Bytes photo = photo_picture(40, 30);
    const Bytes sub_png = png_of(photo, 40, 30, 0, true, 1);
    for (const double factor : {1.01, 1.03}) {
        g_trials.clear();
        size_t first_size = 0;
        g_stand_in = [&](size_t i, Bytes& trial, unsigned& error) {
            if (i == 0) first_size = trial.size();
            if (i == 1) {
                trial = padded_to(sub_png, static_cast<size_t>(static_cast<double>(first_size) * factor));
                error = 0;
            }
        };
        FileObjects f(photo, 40, 30);
        pre_optimize(f.pixels, f.best, f.trial, f.w, f.h, &f.state, &f.sort, &f.flags);
        ASSERT_EQ(g_trials.size(), 2u);
        ASSERT_EQ(f.trial.size(), 30u);
        const unsigned char expected = factor < 1.02 ? 1 : 0;
        for (unsigned char t : f.trial) EXPECT_EQ(t, expected) << factor;
        const codec_test::Reference back = f.final_encode();
        ASSERT_TRUE(back.ok);
        EXPECT_EQ(back.rgba, photo);
    }
}

TEST_F(Passes, PreNeverKeepsAFailedTrial) {
    // A failed trial is never kept: not the first as the reference (the
    // second trial's PNG is kept instead), not an empty second one through
    // the size ratio (its size 0 would make the ratio infinite). When both
    // fail, the pass leaves the given state and forces nothing.
    enum { first_fails, second_fails, both_fail };
    const Bytes photo = photo_picture(40, 30);
    for (int which : {first_fails, second_fails, both_fail}) {
        g_trials.clear();
        g_stand_in = [&](size_t i, Bytes& trial, unsigned& error) {
            const bool fail = which == both_fail || (i == 0 && which == first_fails) ||
                              (i == 1 && which == second_fails);
            if (fail) {
                trial.resize(i == 0 ? 20 : 0);
                error = 98;
            }
        };
        FileObjects f(photo, 40, 30);
        const LodePNGEncoderSettings given = f.state.encoder;
        pre_optimize(f.pixels, f.best, f.trial, f.w, f.h, &f.state, &f.sort, &f.flags);
        EXPECT_EQ(g_trials.size(), 2u);
        EXPECT_EQ(f.flags.status, 0u);
        if (which == both_fail) {
            EXPECT_EQ(f.flags.force, 0u);
            EXPECT_EQ(f.flags.level, 1u);
            EXPECT_EQ(f.state.encoder.filter_strategy, given.filter_strategy);
            EXPECT_EQ(f.state.encoder.auto_convert, given.auto_convert);
        } else {
            EXPECT_EQ(f.flags.force, 1u);
            EXPECT_EQ(f.state.encoder.filter_strategy, 6u);
            ASSERT_EQ(f.trial.size(), 30u);
        }
        const codec_test::Reference back = f.final_encode();
        ASSERT_TRUE(back.ok) << which;
        EXPECT_EQ(back.rgba, photo);
    }
}

}  // namespace
