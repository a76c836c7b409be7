// The parts of libwebp's encoder that the program's WebP units call beyond
// the public API: the lossless bit writer, hash chain, backward references,
// histograms, Huffman code construction, transforms and dsp entries.
//
// Debian's libwebp-dev installs only the public headers and a static
// archive in which these functions are global. The build takes the internal
// headers from Debian's source package of the very same version (fetched by
// scripts/setup.sh into a cache outside the tree; the build checks the
// version) and links the archive. The record sizes below are those of that
// version on x86-64: a header of another version fails here, at compile
// time, instead of corrupting memory at run time.
#pragma once

#include <webp/encode.h>

#include "src/dsp/lossless.h"
#include "src/dsp/lossless_common.h"
#include "src/enc/backward_references_enc.h"
#include "src/enc/histogram_enc.h"
#include "src/enc/vp8i_enc.h"
#include "src/enc/vp8li_enc.h"
#include "src/utils/bit_writer_utils.h"
#include "src/utils/huffman_encode_utils.h"
#include "src/utils/thread_utils.h"
#include "src/utils/utils.h"

static_assert(WEBP_ENCODER_ABI_VERSION == 0x020f, "built for libwebp 1.2.4 (encoder ABI 0x020f)");
static_assert(sizeof(WebPConfig) == 116, "WebPConfig of libwebp 1.2.4");
static_assert(sizeof(WebPPicture) == 256, "WebPPicture of libwebp 1.2.4");
static_assert(sizeof(WebPAuxStats) == 188, "WebPAuxStats of libwebp 1.2.4");
static_assert(sizeof(WebPMemoryWriter) == 32, "WebPMemoryWriter of libwebp 1.2.4");
static_assert(sizeof(VP8LBitWriter) == 48, "VP8LBitWriter of libwebp 1.2.4");
static_assert(sizeof(VP8LHashChain) == 16, "VP8LHashChain of libwebp 1.2.4");
static_assert(sizeof(VP8LBackwardRefs) == 40, "VP8LBackwardRefs of libwebp 1.2.4");
static_assert(sizeof(VP8LRefsCursor) == 24, "VP8LRefsCursor of libwebp 1.2.4");
static_assert(sizeof(PixOrCopy) == 8, "PixOrCopy of libwebp 1.2.4");
static_assert(sizeof(VP8LHistogram) == 3272, "VP8LHistogram of libwebp 1.2.4");
static_assert(sizeof(VP8LHistogramSet) == 16, "VP8LHistogramSet of libwebp 1.2.4");
static_assert(sizeof(HuffmanTreeCode) == 24, "HuffmanTreeCode of libwebp 1.2.4");
static_assert(sizeof(HuffmanTreeToken) == 2, "HuffmanTreeToken of libwebp 1.2.4");
static_assert(sizeof(HuffmanTree) == 16, "HuffmanTree of libwebp 1.2.4");
static_assert(sizeof(WebPWorker) == 48, "WebPWorker of libwebp 1.2.4");
static_assert(MAX_PALETTE_SIZE == 256 && MAX_COLOR_CACHE_BITS == 10, "limits of libwebp 1.2.4");
