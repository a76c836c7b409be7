// Palette ordering: dispatch by method.
#include "libs/data/lodepng/sort_palette.h"

#include "libs/data/lodepng/lodepng.h"

void sort_palette(LodePNGColorMode* mode, const unsigned char* image, unsigned w, unsigned h,
                  unsigned index_key, unsigned descending, unsigned alpha_mode, unsigned method,
                  float weight_r, float weight_g, float weight_b, float weight_a) {
    (void)mode;
    (void)image;
    (void)w;
    (void)h;
    (void)index_key;
    (void)descending;
    (void)alpha_mode;
    (void)weight_r;
    (void)weight_g;
    (void)weight_b;
    (void)weight_a;
    // Method 0 (and 45) keeps the encoder's order: the colours in order of
    // first appearance in the image.
    if (method == 0 || method == 45) return;
    // Methods 1 to 44 (key sorts, nearest-colour chains, co-occurrence
    // chains and orders) are not available in this build yet; until they
    // are, every request keeps the palette order, which is always a valid
    // outcome of this routine.
}
