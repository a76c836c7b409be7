// The options records that every stage reads: `user_flags`, filled once
// from the command line, and `file_flags`, its per-file copy with the image
// facts and a status byte.
#pragma once

#include <cstdint>

// The option fields, in record order, as X(type, name, array suffix) lists:
// the first list stands before the image facts in file_flags, the second
// after them. Both records are built from these lists, so they can never
// disagree on a field.
#define VARPI_OPTIONS_HEAD(X) \
    X(uint8_t, deflate_threads, ) \
    X(uint8_t, level, ) \
    X(uint8_t, force, ) \
    X(uint8_t, rgb, [3]) \
    X(uint8_t, scan_after_decode, ) \
    X(uint8_t, zero_transparent, )

#define VARPI_OPTIONS_TAIL(X) \
    X(uint8_t, colortype, ) \
    X(uint8_t, filter, ) \
    X(uint8_t, bitdepth, ) \
    X(uint8_t, psorting, ) \
    X(uint8_t, psub, ) \
    X(uint8_t, psortb, ) \
    X(uint8_t, pre, ) \
    X(uint8_t, reset, ) \
    X(uint8_t, reflate, ) \
    X(uint8_t, qflate, ) \
    X(uint8_t, deflate, ) \
    X(uint8_t, aalpha, ) \
    X(uint8_t, atransform, ) \
    X(uint8_t, apremul, ) \
    X(uint8_t, anotrans, ) \
    X(uint8_t, aedges, ) \
    X(uint8_t, aextract, ) \
    X(uint8_t, acombine, ) \
    X(uint8_t, alpha, ) \
    X(uint8_t, grayscale, ) \
    X(uint8_t, graycolor, ) \
    X(float, gray_weights, [3]) \
    X(uint16_t, resize, ) \
    X(uint8_t, rotate, ) \
    X(uint8_t, crop, ) \
    X(uint8_t, posterize, ) \
    X(uint8_t, predicter, ) \
    X(uint8_t, quantizer, ) \
    X(uint8_t, palette, ) \
    X(uint8_t, spalette, ) \
    X(uint8_t, palpha, ) \
    X(uint8_t, jpeg, ) \
    X(uint8_t, jsample, ) \
    X(uint8_t, jprogressive, ) \
    X(uint8_t, webp, ) \
    X(uint8_t, wsample, ) \
    X(uint8_t, wpal, ) \
    X(uint8_t, webpl, ) \
    X(uint8_t, svgz, ) \
    X(uint8_t, pngbr, )

#define VARPI_DECLARE_FIELD(type, name, dims) type name dims;

// Filled once by main from the command line and never changed afterwards;
// every worker holds a copy. One byte per option: 255 means "not given" for the
// options where 0 is a valid value, 0 means "off" for the others.
struct user_flags {
    uint8_t worker_threads;
    VARPI_OPTIONS_HEAD(VARPI_DECLARE_FIELD)
    VARPI_OPTIONS_TAIL(VARPI_DECLARE_FIELD)
};

// The per-file record handed by pointer to every stage: the options (all but
// the worker count), a status byte, and three facts about the image that the
// pixel scan keeps up to date.
struct file_flags {
    uint8_t status;
    VARPI_OPTIONS_HEAD(VARPI_DECLARE_FIELD)
    uint8_t has_alpha;     // some pixel's alpha is not 255
    uint8_t single_alpha;  // every non-opaque pixel shares one alpha value
    uint8_t is_gray;       // every pixel has red == green == blue
    VARPI_OPTIONS_TAIL(VARPI_DECLARE_FIELD)
};

#undef VARPI_DECLARE_FIELD
