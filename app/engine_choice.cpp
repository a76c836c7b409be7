#include "app/engine_choice.h"

#include <algorithm>

void choose_engine(const file_flags& f, lodepng::State& state, zopfli_encode_settings* engine) {
    LodePNGCompressSettings& z = state.encoder.zlibsettings;

    // The level picks the engine; stored blocks need none.
    switch (f.level) {
        case 0:
            z.btype = 0;
            break;
        case 1:
            install_callback(&z, libdeflate_cb_9);
            break;
        case 2:
            install_callback(&z, libdeflate_cb_12);
            break;
        default:
            engine->iterations = static_cast<uint16_t>(f.level + 3);
            engine->threads = f.deflate_threads;
            engine->mode = 6;
            install_zopfli(&z, engine);
            break;
    }

    // Extra iterations take the Zopfli-style engine at any level (at level 0
    // the blocks stay stored: the encoder decides by the block type alone).
    if (f.deflate != 0) {
        const unsigned btype = z.btype;
        engine->iterations = static_cast<uint16_t>(f.level + 3 + 2 * f.deflate);
        engine->threads = f.deflate_threads;
        engine->mode = 6;
        install_zopfli(&z, engine);
        z.btype = btype;
        if (f.predicter || f.quantizer || f.palette || f.spalette) {
            // The lossy reductions already shaped the data: more iterations
            // gain little there.
            const uint16_t cap = f.deflate_threads <= 2 ? 40 : 60;
            engine->iterations = std::min(engine->iterations, cap);
        } else if (engine->iterations > 90) {
            engine->mode = 9;
        } else if (engine->iterations > 70) {
            engine->mode = 8;
        }
    }

    // Palette images and palette-ordering trials compress on one thread in
    // the palette mode.
    const bool palette_trials = f.psorting != 255 || f.psortb != 0;
    if (palette_trials || state.info_png.color.colortype == LCT_PALETTE ||
        state.encoded_color.colortype == LCT_PALETTE) {
        engine->mode = 7;
        engine->threads = 1;
    }
}
