// The configuration and the top-level encode call of the program's WebP
// encoder: libwebp's defaults with six settings more, and the choice
// between libwebp's lossy encoder and the program's lossless one.
#include "writers/webp/encode_ext.h"

#include <cstring>

#include "writers/webp/libwebp_internal.h"
#include "writers/webp/vp8l_enc_ext.h"

static_assert(sizeof(WebPConfigExt) == sizeof(WebPConfig) + 6 * sizeof(int), "the six settings follow WebPConfig");

int WebPConfigExtInit(WebPConfigExt* config, WebPPreset preset, float quality, int version) {
    if (config == nullptr || (version >> 8) != 2) return 0;
    config->force_palette = 0;
    config->force_predictor = 0;
    config->palette_sorting = 0;
    config->try_no_cache = 0;
    config->transform_mode = 0;
    config->reserved = 0;
    // libwebp checks only the major version: 0x0210 passes its test for 0x020f.
    return WebPConfigInitInternal(&config->base, preset, quality, version);
}

int WebPEncodeExt(const WebPConfigExt* config, WebPPicture* picture, const uint32_t* palette,
                  uint16_t palette_size, vp8l_trace* trace) {
    if (picture == nullptr) return 0;
    picture->error_code = VP8_ENC_OK;
    if (config == nullptr) return WebPEncodingSetError(picture, VP8_ENC_ERROR_NULL_PARAMETER);
    if (!WebPValidateConfig(&config->base)) return WebPEncodingSetError(picture, VP8_ENC_ERROR_INVALID_CONFIGURATION);
    if (!config->base.lossless) return WebPEncode(&config->base, picture);

    if (picture->width <= 0 || picture->height <= 0 || picture->width > WEBP_MAX_DIMENSION ||
        picture->height > WEBP_MAX_DIMENSION) {
        return WebPEncodingSetError(picture, VP8_ENC_ERROR_BAD_DIMENSION);
    }
    if (picture->stats != nullptr) std::memset(picture->stats, 0, sizeof(*picture->stats));
    if (picture->argb == nullptr && !WebPPictureYUVAToARGB(picture)) return 0;
    // Invisible colours would cost bits: every fully transparent pixel
    // becomes the word 0, unless the caller wants them kept.
    if (!config->base.exact) WebPReplaceTransparentPixels(picture, 0x000000);
    return VP8LEncodeImageExt(config, picture, palette, palette_size, trace);
}
