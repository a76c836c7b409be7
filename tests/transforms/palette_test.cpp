// "-palette=": the reduction through libimagequant, and what it does when
// the library refuses a step.
#include "transforms/palette.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <set>
#include <vector>

#include "transform_helpers.h"

namespace {

using transform_test::Image;

// A w x h image of many colours; every `transparent_every`-th pixel (when
// nonzero) fully transparent with colour 0, others with alphas from 1 to 255
// when `varied_alpha` is set.
Image noisy_image(unsigned w, unsigned h, unsigned transparent_every, bool varied_alpha, unsigned seed = 7) {
    // A fixed seed makes the image the same on every run.
    std::mt19937 rng(seed);
    Image img(size_t{w} * h * 4);
    for (size_t i = 0; i < size_t{w} * h; ++i) {
        unsigned char* p = &img[i * 4];
        // Red follows the column and blue the row, with random green, so a 64 x 64 image has more
        // than 2000 colours (asserted below).
        p[0] = static_cast<unsigned char>((i % w) * 255 / w);
        p[1] = static_cast<unsigned char>(rng() & 0xFF);
        p[2] = static_cast<unsigned char>((i / w) * 255 / h);
        // 1 + rng() % 255 gives 1..255, never 0, so only the transparent_every pixels are fully
        // transparent.
        p[3] = varied_alpha ? static_cast<unsigned char>(1 + rng() % 255) : 255;
        // i % transparent_every == 0 includes pixel 0; a value of 0 makes no pixel transparent.
        if (transparent_every && i % transparent_every == 0) p[0] = p[1] = p[2] = p[3] = 0;
    }
    return img;
}

// Each pixel's four bytes are read as one 32-bit value, so alpha counts: the same colour at two
// alphas gives two entries.
size_t distinct_colours(const Image& img) {
    std::set<uint32_t> seen;
    for (size_t i = 0; i < img.size(); i += 4) {
        uint32_t v;
        std::memcpy(&v, &img[i], 4);
        seen.insert(v);
    }
    return seen.size();
}

file_flags options(unsigned value, bool palpha) {
    file_flags f{};
    f.palette = static_cast<uint8_t>(value);
    f.palpha = palpha ? 1 : 0;
    return f;
}

// The table gives 16 for value 1, and 16 + 12 x (value / 5 + 1) from 2 upward, held to 256. For
// example, 4 gives 16 + 12 x 1 = 28 and 49 gives 16 + 12 x 10 = 136. 100 would give 268 and stays
// 256.
TEST(Palette, MostColoursByValue) {
    const struct {
        unsigned value;
        int colours;
    } cases[] = {{1, 16},   {2, 28},   {4, 28},   {5, 40},   {9, 40},   {10, 52},  {49, 136},
                 {50, 148}, {54, 148}, {90, 244}, {94, 244}, {95, 256}, {99, 256}, {100, 256}};
    for (const auto& c : cases) EXPECT_EQ(palette_max_colours(c.value), c.colours) << c.value;
}

TEST(Palette, ColoursStayWithinTheLimit) {
    const Image start = noisy_image(64, 64, 0, false);
    ASSERT_GT(distinct_colours(start), 2000u);
    for (unsigned value : {1u, 4u, 50u, 95u, 100u}) {
        Image img = start;
        lodepng::State state;
        // Presets let the test see palette_convert set clean_alpha and sort.method to 0.
        state.encoder.clean_alpha = 1;
        SortParams sort;
        sort.method = 9;
        file_flags f = options(value, false);
        palette_convert(img, 64, 64, &state, &sort, &f);
        EXPECT_LE(distinct_colours(img), static_cast<size_t>(palette_max_colours(value))) << value;
        // More than one colour must remain, so the limit is not met by collapsing the image.
        EXPECT_GT(distinct_colours(img), 1u) << value;
        EXPECT_EQ(state.encoder.clean_alpha, 0u);
        EXPECT_EQ(sort.method, 0u);
    }
}

TEST(Palette, PalphaKeepsEveryAlphaAndClearsTransparentPixels) {
    const Image start = noisy_image(48, 40, 5, true);
    Image img = start;
    lodepng::State state;
    SortParams sort;
    file_flags f = options(20, true);
    palette_convert(img, 48, 40, &state, &sort, &f);
    // With value 20, the limit is 16 + 12 x 5 = 76 colours.
    const std::set<uint32_t> colours = transform_test::palpha_visible_colours(start, img);
    // The colours alone went through the palette.
    EXPECT_LE(colours.size(), static_cast<size_t>(palette_max_colours(20)));
}

TEST(Palette, FullyTransparentImageWithPalphaEndsTransparentBlack) {
    // Every byte is 0, so every pixel is transparent black, and it must stay exactly that.
    Image img(16 * 16 * 4, 0);
    lodepng::State state;
    SortParams sort;
    file_flags f = options(100, true);
    palette_convert(img, 16, 16, &state, &sort, &f);
    EXPECT_EQ(img, Image(16 * 16 * 4, 0));
}

TEST(Palette, WithoutPalphaTransparentPixelsAreOneColour) {
    Image img = noisy_image(32, 32, 3, false);
    lodepng::State state;
    SortParams sort;
    file_flags f = options(100, false);
    palette_convert(img, 32, 32, &state, &sort, &f);
    // Every third pixel was made transparent, 342 of 1024. So more than 300 must still have alpha
    // 0, each with colour bytes 0.
    size_t transparent = 0;
    for (size_t i = 0; i < img.size(); i += 4) {
        if (img[i + 3] != 0) continue;
        ++transparent;
        EXPECT_EQ(img[i] | img[i + 1] | img[i + 2], 0) << i / 4;
    }
    EXPECT_GT(transparent, 300u);
}

TEST(Palette, EmptyImageIsLeftAlone) {
    transform_test::expect_empty_image_left_alone(palette_convert, options(50, true));
}

// A stand-in for the library that refuses one step, mostly by handing the
// real library a value it rejects, and checks every destroy call.
enum class refuse {
    nothing,
    attr,
    speed,
    max_colours,
    image,
    quantize,
    dithering,
    remap,
    palette_missing,
    palette_empty,
    index_outside
};

// These counters are reset before each case. g_null_destroys counts destroy calls made with null,
// which the test expects never to happen.
refuse g_refuse = refuse::nothing;
int g_null_destroys = 0;
int g_made = 0;       // objects the library made
int g_destroyed = 0;  // objects destroyed

liq_attr* fake_attr_create() {
    // No attribute object, so the first step fails before anything is made.
    if (g_refuse == refuse::attr) return nullptr;
    liq_attr* a = liq_attr_create();
    if (a) ++g_made;
    return a;
}
liq_error fake_set_speed(liq_attr* a, int speed) {
    // Speed 0 is below libimagequant's range of 1 to 10, so liq_set_speed returns an error.
    return liq_set_speed(a, g_refuse == refuse::speed ? 0 : speed);
}
liq_error fake_set_max_colors(liq_attr* a, int colours) {
    // 1000 is above the library's most of 256 colours, so it is rejected.
    return liq_set_max_colors(a, g_refuse == refuse::max_colours ? 1000 : colours);
}
liq_image* fake_image_create(const liq_attr* a, const void* bitmap, int w, int h, double gamma) {
    // A width of 0 makes image creation fail. Only images actually returned are counted as made.
    liq_image* img = liq_image_create_rgba(a, bitmap, g_refuse == refuse::image ? 0 : w, h, gamma);
    if (img) ++g_made;
    return img;
}
liq_error fake_quantize(liq_image* img, liq_attr* a, liq_result** out) {
    // A quality the noisy test image cannot reach: the library gives no result.
    if (g_refuse == refuse::quantize && liq_set_quality(a, 100, 100) != LIQ_OK) return LIQ_VALUE_OUT_OF_RANGE;
    liq_error e = liq_image_quantize(img, a, out);
    // A result counts as made only when quantizing succeeds and hands one back.
    if (e == LIQ_OK && *out) ++g_made;
    return e;
}
liq_error fake_dithering(liq_result* r, float level) {
    // A level of 2.0 is outside the dithering range of 0 to 1.
    return liq_set_dithering_level(r, g_refuse == refuse::dithering ? 2.0f : level);
}
unsigned g_highest_index = 0;
liq_error fake_remap(liq_result* r, liq_image* img, void* buffer, size_t size) {
    // A buffer one byte smaller than the caller's size makes the remap fail. The largest index is
    // recorded only when the remap succeeds, for the index_outside case.
    liq_error e = liq_write_remapped_image(r, img, buffer, g_refuse == refuse::remap ? size - 1 : size);
    g_highest_index = 0;
    for (size_t i = 0; e == LIQ_OK && i < size; ++i)
        g_highest_index = std::max<unsigned>(g_highest_index, static_cast<unsigned char*>(buffer)[i]);
    return e;
}
liq_palette g_odd_palette;
const liq_palette* fake_get_palette(liq_result* r) {
    // palette_missing returns null. The two other odd cases return a shrunk copy held in
    // g_odd_palette, leaving the library's own palette unchanged.
    if (g_refuse == refuse::palette_missing) return nullptr;
    const liq_palette* real = liq_get_palette(r);
    if (g_refuse == refuse::palette_empty || g_refuse == refuse::index_outside) {
        g_odd_palette = *real;
        // Without entries, or with one entry fewer than the indices use.
        g_odd_palette.count = g_refuse == refuse::palette_empty ? 0 : g_highest_index;
        return &g_odd_palette;
    }
    return real;
}
// The library's destroy call for one kind of object, counted.
template <typename T, void (*destroy)(T*)>
void fake_destroy(T* object) {
    if (!object) {
        ++g_null_destroys;
        return;
    }
    ++g_destroyed;
    destroy(object);
}

// This is positional initialisation, so the order must match the fields of liq_calls that
// palette_convert_with calls.
const liq_calls kFake = {fake_attr_create,
                         fake_set_speed,
                         fake_set_max_colors,
                         fake_image_create,
                         fake_quantize,
                         fake_dithering,
                         fake_remap,
                         fake_get_palette,
                         fake_destroy<liq_result, liq_result_destroy>,
                         fake_destroy<liq_image, liq_image_destroy>,
                         fake_destroy<liq_attr, liq_attr_destroy>};

TEST(Palette, RefusedStepLeavesImageAsItWas) {
    const refuse cases[] = {refuse::attr,         refuse::speed,           refuse::max_colours,
                            refuse::image,        refuse::quantize,        refuse::dithering,
                            refuse::remap,        refuse::palette_missing, refuse::palette_empty,
                            refuse::index_outside};
    // 40 x 30 pixels with every fourth pixel transparent and varied alphas.
    const Image start = noisy_image(40, 30, 4, true);
    for (bool palpha : {false, true}) {
        for (refuse r : cases) {
            SCOPED_TRACE(testing::Message() << "step " << static_cast<int>(r) << " palpha " << palpha);
            g_refuse = r;
            g_null_destroys = g_made = g_destroyed = 0;
            Image img = start;
            lodepng::State state;
            // clean_alpha 1 and sort.method 3 are presets. A refused step must leave them, like
            // the pixels, as they were.
            state.encoder.clean_alpha = 1;
            SortParams sort;
            sort.method = 3;
            file_flags f = options(100, palpha);
            palette_convert_with(kFake, img, 40, 30, &state, &sort, &f);
            EXPECT_EQ(img, start);
            EXPECT_EQ(state.encoder.clean_alpha, 1u);
            EXPECT_EQ(sort.method, 3u);
            EXPECT_EQ(g_null_destroys, 0);
            // Every object made must be destroyed, and no destroy call may receive null.
            EXPECT_EQ(g_destroyed, g_made);
        }
    }
    // The same stand-in with nothing refused reduces the image.
    g_refuse = refuse::nothing;
    g_null_destroys = g_made = g_destroyed = 0;
    Image img = start;
    lodepng::State state;
    SortParams sort;
    // Value 1 limits the image to 16 colours.
    file_flags f = options(1, false);
    palette_convert_with(kFake, img, 40, 30, &state, &sort, &f);
    EXPECT_LE(distinct_colours(img), 16u);
    // Three objects are made and destroyed: the attribute, the image and the result.
    EXPECT_EQ(g_made, 3);
    EXPECT_EQ(g_destroyed, 3);
    EXPECT_EQ(g_null_destroys, 0);
}

}  // namespace
