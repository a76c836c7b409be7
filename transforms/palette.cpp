#include "transforms/palette.h"

#include <climits>
#include <cstdint>
#include <cstdlib>

#include "core/pixel_fills.h"
#include "platform/fatal.h"

namespace {

// libimagequant's speed 5 is its default balance of quality and time; 0.6 is
// a moderate dithering level that keeps flat areas calm.
constexpr int kSpeed = 5;
constexpr float kDitheringLevel = 0.6f;

// Quantises `pixels` (w x h RGBA, left unchanged) to at most `colours`
// colours: one palette index per pixel in `indices` and the palette in
// `palette`. Every call of the library is checked; on any refusal the
// function returns false and `indices` and `palette` mean nothing. Only the
// objects that were made are destroyed, each once.
bool quantize(const liq_calls& liq, const unsigned char* pixels, int w, int h, int colours,
              std::vector<unsigned char>& indices, liq_color (&palette)[256]) {
    liq_attr* attr = liq.attr_create();
    if (attr == nullptr) return false;
    liq_image* image = nullptr;
    liq_result* result = nullptr;

    bool ok = liq.set_speed(attr, kSpeed) == LIQ_OK && liq.set_max_colors(attr, colours) == LIQ_OK;
    if (ok) {
        image = liq.image_create_rgba(attr, pixels, w, h, 0.0);  // gamma 0: the library's default
        ok = image != nullptr;
    }
    if (ok) ok = liq.image_quantize(image, attr, &result) == LIQ_OK && result != nullptr;
    if (ok) ok = liq.set_dithering_level(result, kDitheringLevel) == LIQ_OK;
    if (ok) ok = liq.write_remapped_image(result, image, indices.data(), indices.size()) == LIQ_OK;
    if (ok) {
        // The palette belongs to the result: copy it before the result goes.
        const liq_palette* chosen = liq.get_palette(result);
        ok = chosen != nullptr && chosen->count >= 1 && chosen->count <= 256;
        if (ok) {
            for (unsigned i = 0; i < chosen->count; ++i) palette[i] = chosen->entries[i];
            for (unsigned char index : indices) {
                if (index >= chosen->count) {
                    ok = false;
                    break;
                }
            }
        }
    }

    if (result != nullptr) liq.result_destroy(result);
    if (image != nullptr) liq.image_destroy(image);
    liq.attr_destroy(attr);
    return ok;
}

// The library's objects take their memory through the program: the
// library does not stop on a failed allocation (it carries on with a
// different result, or crashes), so one ends the run instead.
liq_attr* attr_with_checked_memory() {
    return liq_attr_create_with_allocator(platform::malloc_or_end_run, std::free);
}

}  // namespace

int palette_max_colours(unsigned value) {
    if (value < 2) return 16;
    if (value >= 95) return 256;
    return static_cast<int>(16 + 12 * (value / 5 + 1));
}

const liq_calls& libimagequant_calls() {
    static const liq_calls calls = {
        attr_with_checked_memory, liq_set_speed,           liq_set_max_colors,
        liq_image_create_rgba,    liq_image_quantize,      liq_set_dithering_level,
        liq_write_remapped_image, liq_get_palette,         liq_result_destroy,
        liq_image_destroy,        liq_attr_destroy,
    };
    return calls;
}

void palette_convert(std::vector<unsigned char>& rgba, unsigned w, unsigned h, lodepng::State* state,
                     SortParams* sort, file_flags* opts) {
    palette_convert_with(libimagequant_calls(), rgba, w, h, state, sort, opts);
}

void palette_convert_with(const liq_calls& liq, std::vector<unsigned char>& rgba, unsigned w, unsigned h,
                          lodepng::State* state, SortParams* sort, file_flags* opts) {
    // The library takes the size as int; an empty image has nothing to reduce.
    if (w == 0 || h == 0 || w > INT_MAX || h > INT_MAX) return;
    const uint64_t count = uint64_t{w} * h;
    if (rgba.size() / 4 < count) return;
    const bool keep_alpha = opts->palpha != 0;

    // The image itself is not touched until the library has delivered: with
    // "-palpha" the library sees an opaque copy whose transparent pixels hold
    // the colours of their neighbours.
    std::vector<unsigned char> opaque;
    const unsigned char* source = rgba.data();
    if (keep_alpha) {
        opaque.assign(rgba.begin(), rgba.begin() + static_cast<ptrdiff_t>(count * 4));
        fill_cleared_rows_and_columns(opaque, w, h);
        for (uint64_t i = 0; i < count; ++i) opaque[i * 4 + 3] = 255;
        source = opaque.data();
    }

    std::vector<unsigned char> indices(count, 0);
    liq_color palette[256] = {};
    // Its OpenMP runtime ends the process when its own memory runs out.
    const platform::library_exit_section library;
    if (!quantize(liq, source, static_cast<int>(w), static_cast<int>(h), palette_max_colours(opts->palette),
                  indices, palette)) {
        return;
    }
    opaque = std::vector<unsigned char>();

    // An entry of alpha 0 writes 0, 0, 0, 0. With "-palpha" the pixel keeps
    // its own alpha, and a pixel that was fully transparent becomes 0, 0, 0, 0.
    for (uint64_t i = 0; i < count; ++i) {
        unsigned char* p = &rgba[i * 4];
        const liq_color& entry = palette[indices[i]];
        unsigned char alpha = entry.a;
        bool shown = alpha != 0;
        if (keep_alpha) {
            alpha = p[3];
            shown = shown && alpha != 0;
        }
        p[0] = shown ? entry.r : 0;
        p[1] = shown ? entry.g : 0;
        p[2] = shown ? entry.b : 0;
        p[3] = alpha;
    }
    state->encoder.clean_alpha = 0;
    sort->method = 0;
}
