/*
 * Brings a file's alpha and grey facts up to date from one pass over RGBA 8 pixels.
 */
#include "app/pixel_scan.h"

#include <cstddef>

void scan_rgba(const std::vector<unsigned char>& rgba, unsigned w, unsigned h, file_flags* flags) {
    const size_t n = static_cast<size_t>(w) * h;
    // Empty or short data leaves has_alpha and is_gray alone, clearing single_alpha unless alpha
    // is already known.
    if (n == 0 || rgba.size() < n * 4) {
        if (!flags->has_alpha) flags->single_alpha = 0;
        return;
    }
    bool any_translucent = false;
    bool one_alpha = true;
    unsigned char first_alpha = 0;
    bool gray = true;
    for (size_t i = 0; i < n; ++i) {
        const unsigned char* p = &rgba[i * 4];
        // Only non-opaque pixels count toward one alpha value: alphas 255, 0, 0 keep one_alpha.
        if (p[3] != 255) {
            if (!any_translucent) {
                any_translucent = true;
                first_alpha = p[3];
            } else if (p[3] != first_alpha) {
                one_alpha = false;
            }
        }
        if (p[0] != p[1] || p[0] != p[2]) gray = false;
    }
    if (any_translucent) flags->has_alpha = 1;
    if (!flags->has_alpha || !one_alpha) flags->single_alpha = 0;
    if (!gray) flags->is_gray = 0;
}
