#include "transforms/posterize.h"

#include <cstddef>

void posterize(std::vector<unsigned char>& rgba, unsigned w, unsigned h, lodepng::State* state, file_flags* opts) {
    // Fewer than 40 levels bands visibly, 100 would change nothing.
    unsigned levels = opts->posterize;
    if (levels < 40) levels = 40;
    if (levels > 99) levels = 99;
    if (levels != opts->posterize) opts->posterize = static_cast<uint8_t>(levels);

    // Each channel goes to the nearest of `levels` evenly spaced values, in
    // single precision. The top level is (levels - 1) x scale truncated,
    // which for some level counts (42, 57, 64, 83, 92) comes to 254.99998
    // and so to 254.
    const float steps = static_cast<float>(levels - 1);
    const float scale = 255.0f / steps;
    const size_t n = static_cast<size_t>(w) * h;
    if (rgba.size() / 4 >= n) {
        for (size_t i = 0; i < n; ++i) {
            unsigned char* p = &rgba[i * 4];
            for (int c = 0; c < 3; ++c) {
                int k = static_cast<int>(static_cast<float>(p[c]) / 255.0f * steps + 0.5f);
                if (k < 0) k = 0;
                if (k > static_cast<int>(levels - 1)) k = static_cast<int>(levels - 1);
                p[c] = static_cast<unsigned char>(static_cast<float>(k) * scale);
            }
        }
    }
    state->encoder.clean_alpha = 0;
    state->encoder.filter_strategy = LFS_HISTOGRAM;
}
