#include "transforms/alpha_edges.h"

#include <cstddef>
#include <cstdint>

#include "transforms/file_random.h"

namespace {

// The set of colours that fully opaque pixels have: one bit per 24-bit RGB
// value (2 MiB), built in one pass, so every candidate is tested in
// constant time whatever the image's size and however many candidates the
// search needs.
class opaque_colours {
public:
    opaque_colours(const std::vector<unsigned char>& rgba, size_t n) : bits_(size_t{1} << 18) {
        for (size_t i = 0; i < n; ++i) {
            const unsigned char* p = &rgba[i * 4];
            if (p[3] != 255) continue;
            const uint32_t key = index(p[0], p[1], p[2]);
            bits_[key >> 6] |= uint64_t{1} << (key & 63);
        }
    }

    bool has(unsigned r, unsigned g, unsigned b) const {
        const uint32_t key = index(r, g, b);
        return (bits_[key >> 6] >> (key & 63)) & 1;
    }

private:
    static uint32_t index(unsigned r, unsigned g, unsigned b) { return (r << 16) | (g << 8) | b; }

    std::vector<uint64_t> bits_;
};

// A colour for the transparent pixels that no opaque pixel has. The search
// starts from the colour of the first visible pixel and walks each channel
// upwards from it in turn (red, then green, then blue, each up to 254 and
// only from a start inside 1..254), so the colour stays near the image's
// own and the key tends to compress well; only then does it try random
// colours. Returns false when none of the candidates is free.
bool choose_free_colour(const std::vector<unsigned char>& rgba, size_t n, unsigned char colour[3]) {
    unsigned start[3] = {0, 0, 0};
    for (size_t i = 0; i < n; ++i) {
        const unsigned char* p = &rgba[i * 4];
        if (p[3] == 0) continue;
        start[0] = p[0];
        start[1] = p[1];
        start[2] = p[2];
        break;
    }
    auto take = [colour](unsigned r, unsigned g, unsigned b) {
        colour[0] = static_cast<unsigned char>(r);
        colour[1] = static_cast<unsigned char>(g);
        colour[2] = static_cast<unsigned char>(b);
        return true;
    };
    const opaque_colours used(rgba, n);
    const unsigned sr = start[0], sg = start[1], sb = start[2];
    if (!used.has(sr, sg, sb)) return take(sr, sg, sb);

    auto searchable = [](unsigned v) { return v >= 1 && v <= 254; };
    if (searchable(sr)) {
        for (unsigned r = sr + 1; r <= 254; ++r)
            if (!used.has(r, sg, sb)) return take(r, sg, sb);
    }
    unsigned green = sg;
    if (searchable(sg)) {
        for (unsigned g = sg + 1; g <= 254; ++g)
            if (!used.has(sr, g, sb)) return take(sr, g, sb);
        green = 254;
    }
    if (searchable(sb)) {
        for (unsigned b = sb + 1; b <= 254; ++b)
            if (!used.has(sr, green, b)) return take(sr, green, b);
    }

    file_random random = make_file_random();
    for (unsigned tries = 0; tries < 65535; ++tries) {
        const unsigned r = next_random(random) % 255;
        const unsigned g = next_random(random) % 255;
        const unsigned b = next_random(random) % 255;
        if (!used.has(r, g, b)) return take(r, g, b);
    }
    return false;
}

}  // namespace

void alpha_edges(std::vector<unsigned char>& rgba, unsigned w, unsigned h, file_flags* opts) {
    const size_t n = static_cast<size_t>(w) * h;
    if (rgba.size() / 4 < n) return;
    bool any_transparent = false;
    for (size_t i = 0; i < n && !any_transparent; ++i) any_transparent = rgba[i * 4 + 3] == 0;
    if (!any_transparent) return;  // nothing would change, whatever the colour

    // A grey image keeps grey transparent pixels: black, tested or not.
    unsigned char colour[3] = {0, 0, 0};
    if (!opts->is_gray && !choose_free_colour(rgba, n, colour)) return;
    for (size_t i = 0; i < n; ++i) {
        unsigned char* p = &rgba[i * 4];
        if (p[3] != 0) continue;
        p[0] = colour[0];
        p[1] = colour[1];
        p[2] = colour[2];
    }
}
