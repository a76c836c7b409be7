#include "transforms/alpha_ops.h"

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <string>

#include "core/pixel_fills.h"
#include "platform/atomic_file.h"
#include "platform/failure_reason.h"
#include "platform/files.h"
#include "transforms/file_random.h"

namespace {

constexpr unsigned char not_given = 255;

// "-aalpha": the image as if it had been drawn over the backdrop colour C
// and C had been taken away again. Per pixel the largest alpha is found
// that, with some colour, explains the pixel over C, assuming the pixel is
// darker than C in every channel (a backdrop lighter than the pixels):
// a = 1 - min over the channels of c / C, and the colour is recovered by
// c' = (c - C) / a + C. All in single precision, in this order, so a result
// is the same on every machine; the 0.000001 keeps a zero channel of C from
// dividing by zero.
void colour_to_alpha(std::vector<unsigned char>& rgba, size_t n, const uint8_t backdrop[3]) {
    float scaled_backdrop[3];
    for (int c = 0; c < 3; ++c) scaled_backdrop[c] = static_cast<float>(backdrop[c]) / 255.0f + 0.000001f;
    for (size_t i = 0; i < n; ++i) {
        unsigned char* p = &rgba[i * 4];
        float least = 0.0f;
        for (int c = 0; c < 3; ++c) {
            const float q = (static_cast<float>(p[c]) / 255.0f) / scaled_backdrop[c];
            least = c == 0 ? q : std::min(least, q);
        }
        const float a = 1.0f - least;
        if (a < 0.000001f) {
            p[0] = p[1] = p[2] = p[3] = 0;
            continue;
        }
        p[3] = static_cast<unsigned char>(a * 255.0f);
        for (int c = 0; c < 3; ++c) {
            const float v = static_cast<float>(p[c] - backdrop[c]) / a + static_cast<float>(backdrop[c]);
            p[c] = v < 0.0f ? 0 : v > 255.0f ? 255 : static_cast<unsigned char>(v);
        }
    }
    // Invisible pixels lose their colour; visible channels are lifted by 2
    // (short of the top three values).
    for (size_t i = 0; i < n; ++i) {
        unsigned char* p = &rgba[i * 4];
        if (p[3] == 0) {
            p[0] = p[1] = p[2] = 0;
            continue;
        }
        for (int c = 0; c < 3; ++c)
            if (p[c] <= 252) p[c] += 2;
    }
}

// The colours of the transparent pixels that the "-filter=" (or, without it,
// "-atransform=" 1) asks for: each fill makes those bytes cheap under the
// matching scanline filter.
void extend_into_transparent(std::vector<unsigned char>& rgba, unsigned w, unsigned h, const file_flags& f) {
    switch (f.filter) {
    case not_given:
        if (f.atransform == 1) fill_transparent_rows(rgba, w, h);
        break;
    case 0:
        break;
    case 2:
        fill_transparent_columns(rgba, w, h);
        break;
    case 3:
        fill_transparent_average(rgba, w, h);
        break;
    case 4:
        fill_transparent_paeth(rgba, w, h);
        break;
    default:  // 1 and 5 to 11
        fill_transparent_rows(rgba, w, h);
        break;
    }
}

// "-atransform=" 2 (colour noise) and 3 (grey noise): three draws per
// transparent pixel in raster order, each taken modulo 255 (values 0..254).
void noise_into_transparent(std::vector<unsigned char>& rgba, size_t n, bool grey) {
    file_random random = make_file_random();
    for (size_t i = 0; i < n; ++i) {
        unsigned char* p = &rgba[i * 4];
        if (p[3] != 0) continue;
        const uint32_t r1 = next_random(random);
        const uint32_t r2 = next_random(random);
        const uint32_t r3 = next_random(random);
        if (grey) {
            p[0] = p[1] = p[2] = static_cast<unsigned char>(r3 % 255);
        } else {
            p[0] = static_cast<unsigned char>(r1 % 255);
            p[1] = static_cast<unsigned char>(r2 % 255);
            p[2] = static_cast<unsigned char>(r3 % 255);
        }
    }
}

// "-apremul=" 1 multiplies the colour by alpha, 0 divides it back out.
// Opaque pixels stay as they are, transparent ones become black.
void premultiply(std::vector<unsigned char>& rgba, size_t n, bool multiply) {
    for (size_t i = 0; i < n; ++i) {
        unsigned char* p = &rgba[i * 4];
        const unsigned alpha = p[3];
        if (alpha == 255) continue;
        for (int c = 0; c < 3; ++c) {
            if (alpha == 0) {
                p[c] = 0;
            } else if (multiply) {
                p[c] = static_cast<unsigned char>(alpha * p[c] / 255);
            } else {
                p[c] = static_cast<unsigned char>(std::min(255u, p[c] * 255u / alpha));
            }
        }
    }
}

// "-aedges": how light a pixel blended onto C must be in every channel to
// count as backdrop; a third of C's channel sum, less 15 (more 15 for a
// backdrop of channel sum 44 or less). 240 for white.
unsigned edge_threshold(const uint8_t backdrop[3]) {
    const unsigned sum = unsigned{backdrop[0]} + backdrop[1] + backdrop[2];
    return sum <= 44 ? sum / 3 + 15 : sum / 3 - 15;
}

// "-anotrans" flattens everything that is not opaque onto C; "-aedges"
// flattens the partly transparent pixels and then drops those that blend
// into the backdrop, so only sharp transparency stays.
void flatten_partial(std::vector<unsigned char>& rgba, size_t n, const file_flags& f) {
    const uint8_t* backdrop = f.rgb;
    if (f.anotrans) {
        flatten_onto(rgba, n, backdrop);
        return;  // the image is opaque: nothing is left for "-aedges"
    }
    const unsigned threshold = edge_threshold(backdrop);
    for (size_t i = 0; i < n; ++i) {
        unsigned char* p = &rgba[i * 4];
        const unsigned char alpha = p[3];
        if (alpha == 0 || alpha == 255) continue;
        bool backdrop_like = true;
        for (int c = 0; c < 3; ++c) {
            p[c] = blend_channel(p[c], alpha, backdrop[c]);
            if (p[c] <= threshold) backdrop_like = false;
        }
        p[3] = 255;
        if (backdrop_like) p[0] = p[1] = p[2] = p[3] = 0;
    }
}

// Encodes one plane; false when the encode fails or gives no sound PNG.
bool encode_plane(const std::vector<unsigned char>& plane, std::vector<unsigned char>& png_out, unsigned w,
                  unsigned h, lodepng::State* state, const SortParams* sort) {
    png_out.clear();
    const unsigned error = lodepng::encode(png_out, plane, w, h, *state, *sort);
    return error == 0 && png_out.size() >= 38;
}

// "-aextract": the colour as an RGB PNG and the alpha as a grey PNG, both
// 8 bits deep and without a colour key, whatever the input's own depth and
// key were (a 1-bit grey or a keyed input still gives a sound pair), in
// stored blocks so that a later optimisation pass compresses them fresh.
// The input's interlace method is kept. The two files are written together:
// one without the other is no use, so either both appear or neither does.
// False, with the reason noted, when either plane cannot be encoded (lack
// of memory, say): the pair asked for cannot be made, and nothing is
// written; or when the pair cannot be written.
bool extract_pair(const file_names& names, const std::vector<unsigned char>& rgba, std::vector<unsigned char>& png_out,
                  unsigned w, unsigned h, size_t n, lodepng::State* state, const SortParams* sort) {
    LodePNGColorMode& mode = state->info_png.color;
    state->encoder.zlibsettings.btype = 0;
    state->encoder.auto_convert = 0;
    lodepng_palette_clear(&mode);
    mode.key_defined = 0;
    mode.bitdepth = 8;

    std::vector<unsigned char> plane(n * 4);
    for (size_t i = 0; i < n; ++i) {
        for (int c = 0; c < 3; ++c) plane[i * 4 + c] = rgba[i * 4 + c];
        plane[i * 4 + 3] = 255;
    }
    mode.colortype = LCT_RGB;
    std::vector<unsigned char> colour_png;
    const auto not_encoded = [] {
        platform::note_failure("the pair could not be encoded (out of memory?)");
        return false;
    };
    if (!encode_plane(plane, colour_png, w, h, state, sort)) return not_encoded();

    for (size_t i = 0; i < n; ++i) {
        plane[i * 4] = plane[i * 4 + 1] = plane[i * 4 + 2] = rgba[i * 4 + 3];
        plane[i * 4 + 3] = 255;
    }
    mode.colortype = LCT_GREY;
    if (!encode_plane(plane, png_out, w, h, state, sort)) return not_encoded();

    const platform::file_data pair[2] = {{&names.rgb, colour_png.data(), colour_png.size()},
                                         {&names.alpha, png_out.data(), png_out.size()}};
    return platform::write_files_atomic(pair, 2);
}

// The codec's error number for memory that cannot be had.
constexpr unsigned out_of_memory = 83;

// How the read of one file of the pair went.
enum class plane_read {
    read,     // decoded, with its own width and height
    missing,  // gone since it was found: as when it was never there
    failed,   // cannot be read or decoded, or memory ran out: the reason is noted
};

// Reads one file of the pair as RGBA with a codec state of its own, so the
// file's own state (and with it the final encode) keeps the input's facts.
// A file that cannot be read (no right to read it, a fifo or a link put at
// the name since the checks) or decoded (cut short, damaged) notes why,
// naming the file of the pair.
plane_read load_plane(const platform::file_place& name, std::vector<unsigned char>& plane, unsigned* w,
                      unsigned* h) {
    std::vector<unsigned char> png;
    errno = 0;
    const unsigned loaded = lodepng::load_file(png, name);
    if (loaded == out_of_memory) {
        platform::note_failure("out of memory for the pair it reads");
        return plane_read::failed;
    }
    if (loaded != 0) {
        const int error = errno;
        if (error == ENOENT) return plane_read::missing;
        if (platform::is_special_file(name)) {
            platform::note_failure("%s: not a regular file", name.name.c_str());
        } else {
            platform::note_read_failure(error, name.name.c_str());
        }
        return plane_read::failed;
    }
    const unsigned decoded = lodepng::decode(plane, *w, *h, png);
    if (decoded == out_of_memory) {
        platform::note_failure("out of memory for the pair it reads");
        return plane_read::failed;
    }
    if (decoded != 0) {
        platform::note_decode_failure(decoded, lodepng_decode_reason(decoded), name.name.c_str());
        return plane_read::failed;
    }
    return plane_read::read;
}

// "-acombine": colour from the "-rgb.png" file, alpha from the grey (first)
// channel of the "-alpha.png" file. Returns false when a file of the pair is
// missing. A pair of another size than the image is not this image's pair:
// the image stays as it was. A file of the pair that is there but cannot be
// read or decoded sets `status` to 1: the image asked for cannot be made,
// and the file fails, left as it was.
bool combine_pair(const file_names& names, std::vector<unsigned char>& rgba, unsigned w, unsigned h, size_t n,
                  file_flags* opts) {
    if (!platform::file_exists(names.rgb) || !platform::file_exists(names.alpha)) return false;
    std::vector<unsigned char> colour, alpha;
    unsigned cw = 0, ch = 0, aw = 0, ah = 0;
    plane_read read = load_plane(names.rgb, colour, &cw, &ch);
    if (read == plane_read::read) read = load_plane(names.alpha, alpha, &aw, &ah);
    if (read == plane_read::failed) {
        opts->status = 1;
        return true;
    }
    if (read == plane_read::missing) return false;
    if (cw != w || ch != h || aw != w || ah != h) return true;
    for (size_t i = 0; i < n; ++i) {
        for (int c = 0; c < 3; ++c) rgba[i * 4 + c] = colour[i * 4 + c];
        rgba[i * 4 + 3] = alpha[i * 4];
    }
    return true;
}

// "-filter=" as the encoder's filter strategy: 0 to 4 fix one filter type
// for every line; the others pick per line by a histogram or by trial
// compression.
constexpr unsigned char filter_strategy_map[12] = {
    LFS_FIXED_NONE,    LFS_FIXED_SUB,      LFS_FIXED_UP,         LFS_FIXED_AVERAGE,
    LFS_FIXED_PAETH,   LFS_HISTOGRAM,      LFS_ZLIB_LINE_1,      LFS_RUNNING_1,
    LFS_LEVELS_LINE_0, LFS_LEVELS_TYPED_0, LFS_LEVELS_LINE_3,    LFS_LEVELS_TYPED_3};

// Filter type 0 keeps the colours of transparent pixels as they are, and so
// do the flattening options, whose colours were chosen here.
void map_filter(lodepng::State* state, const file_flags& f) {
    if (f.filter < 12) {
        state->encoder.filter_strategy = filter_strategy_map[f.filter];
        if (f.filter == 0) state->encoder.clean_alpha = 0;
    }
    if (f.anotrans || f.aedges) state->encoder.clean_alpha = 0;
}

}  // namespace

void alpha_ops(const file_names& names, std::vector<unsigned char>& rgba, std::vector<unsigned char>& png_out,
               unsigned w, unsigned h, lodepng::State* state, const SortParams* sort, file_flags* opts) {
    const file_flags& f = *opts;
    const size_t n = static_cast<size_t>(w) * h;
    if (rgba.size() / 4 < n) return;

    // An opaque image has no alpha to work on; it can only gain one.
    if (!f.has_alpha) {
        if (f.aalpha) colour_to_alpha(rgba, n, f.rgb);
        map_filter(state, f);
        return;
    }

    clear_transparent_colours(rgba);
    extend_into_transparent(rgba, w, h, f);
    if (f.atransform == 1) state->encoder.clean_alpha = 0;  // keep the extended colours
    if (f.atransform == 2 || f.atransform == 3) noise_into_transparent(rgba, n, f.atransform == 3);
    if (f.apremul != not_given) {
        premultiply(rgba, n, f.apremul == 1);
        state->encoder.clean_alpha = 0;
    }
    if (f.anotrans || f.aedges) flatten_partial(rgba, n, f);

    if (f.aextract) {
        if (!extract_pair(names, rgba, png_out, w, h, n, state, sort)) opts->status = 1;
        return;
    }
    if (f.acombine && !combine_pair(names, rgba, w, h, n, opts)) return;
    map_filter(state, f);
}
