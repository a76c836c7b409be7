// The program's own small JPEG decoder, used by the SVGZ reader to decode
// the colour JPEG and the alpha-mask JPEG of an SVGZ file.
//
// It reads the baseline sequential DCT process with Huffman coding and 8-bit
// samples, for 1 (grey) or 3 (YCbCr or RGB) components with power-of-two
// sampling factors, in a single scan over all components. Everything else
// (progressive, lossless, hierarchical and arithmetic-coded files, 12-bit
// samples, 16-bit quantisation tables, Huffman table ids 2 and 3, other
// component counts such as CMYK's four, colour transforms other than YCbCr
// and none) is refused. It produces RGB (3 components) or a grey plane (1
// component); subsampled planes are doubled with a smoothing filter until
// they cover the image.
//
// The JPEG standard does not say what three components are; the decoder
// reads it from the file as libjpeg does: a JFIF APP0 marker means YCbCr;
// else an Adobe APP14 marker's transform code 0 means RGB and 1 YCbCr (any
// other code is refused); else the component ids 'R', 'G', 'B' mean RGB
// and any others YCbCr.
//
// The input is untrusted: every length is checked against the bytes left,
// the frame size is capped before anything is allocated, and all arithmetic
// on values taken from the file is free of overflow.
//
// Use (the record is large, about 530 KiB: keep it on the heap):
//     jpeg_decoder_ptr d = jpeg_decoder_create();
//     jpeg_decode(d.get(), data, size);
//     if (d->error == 0) ... d->rgb_pixels or d->components[0].plane ...
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

// Result codes of jpeg_decode (field `error`).
enum : uint32_t {
    JPEG_OK = 0,
    JPEG_UNSUPPORTED = 2,  // a valid JPEG of a kind this decoder does not read
    JPEG_NO_MEMORY = 3,    // alloc_hook failed
    JPEG_SYNTAX = 5,       // malformed data
    JPEG_SCAN_DONE = 6,    // internal: the scan is complete
};

// What the planes of an image hold (field `colour`), known once the scan
// starts.
enum : uint32_t {
    JPEG_GREY = 1,   // one component
    JPEG_YCBCR = 2,  // three components, converted to RGB
    JPEG_RGB = 3,    // three components stored as R, G, B: no conversion
};

// Largest frame the decoder accepts, in pixels (width x height): the limit
// of the PNG codec, which the decoded image is written with.
constexpr uint64_t JPEG_MAX_PIXELS = 268435455u;

// Largest JPEG the decoder reads, in bytes: its byte counts are signed
// 32-bit.
constexpr size_t JPEG_MAX_BYTES = 0x7FFFFFFF;

struct jpeg_huffman_entry {
    uint8_t length;  // code length in bits, 0: no code starts with these bits
    uint8_t symbol;
};

struct jpeg_component {
    uint32_t id;
    uint32_t h_factor, v_factor;  // sampling factors
    uint32_t width, height;       // plane size in samples
    uint32_t stride;              // plane row length in bytes
    uint32_t quant_index;         // quantisation table
    uint32_t ac_table, dc_table;  // Huffman lookup tables (index into huffman_lookup)
    int32_t dc_predictor;
    unsigned char* plane;  // released once the colour conversion has used it
};

struct jpeg_decoder {
    uint32_t error;
    const unsigned char* cursor;  // next byte of the JPEG data
    int32_t bytes_left;           // bytes left from cursor
    int32_t segment_left;         // bytes left in the current segment
    uint32_t width, height;
    uint32_t mcus_across, mcus_down;
    uint32_t mcu_width, mcu_height;  // MCU size in pixels
    uint32_t component_count;        // 0 until the frame header is read, then 1 or 3
    jpeg_component components[3];
    uint32_t quant_used, quant_defined;  // bit masks of tables referenced / defined
    unsigned char quant[4][64];          // zigzag order, as stored in the file
    // Indexed by the next 16 bits of the data: 0 DC table 0, 1 DC table 1,
    // 2 AC table 0, 3 AC table 1.
    jpeg_huffman_entry huffman_lookup[4][65536];
    uint32_t bit_buffer, bit_count;
    int32_t coefficients[64];      // the block being decoded, natural order
    uint32_t restart_interval;     // in MCUs, 0: none
    unsigned char* rgb_pixels;     // width x height x 3 (3 components only)
    // The colour markers seen before the scan: a JFIF APP0 segment, an Adobe
    // APP14 segment and the colour transform code of the last one.
    bool jfif_marker, adobe_marker;
    uint8_t adobe_transform;
    uint32_t colour;  // JPEG_GREY, JPEG_YCBCR or JPEG_RGB; 0 until the scan
    unsigned char zigzag[64];      // natural position of each zigzag index
    void* (*alloc_hook)(size_t);   // every plane and buffer comes from here
    void (*release_hook)(void*);
};

// A zeroed record with the zigzag table and the hooks malloc and free.
void jpeg_decoder_init(jpeg_decoder* d);

// Releases the planes and rgb_pixels through release_hook; the record can
// be initialised again afterwards.
void jpeg_decoder_cleanup(jpeg_decoder* d);

// A record on the heap, initialised, that cleans up and frees itself; null
// when memory is short.
struct jpeg_decoder_release {
    void operator()(jpeg_decoder* d) const;
};
using jpeg_decoder_ptr = std::unique_ptr<jpeg_decoder, jpeg_decoder_release>;
jpeg_decoder_ptr jpeg_decoder_create();

// Decodes one JPEG; the result is d->error. On success width, height,
// component_count, colour and either rgb_pixels (3 components, YCbCr or RGB
// in the file; the component planes are then released) or
// components[0].plane (1 component, rows of exactly `width` bytes) hold the
// image. A JPEG of more than JPEG_MAX_BYTES is refused (JPEG_UNSUPPORTED)
// before a byte of it is read. A record whose error is not 0 decodes
// nothing.
void jpeg_decode(jpeg_decoder* d, const unsigned char* data, size_t size);

// Two steps of jpeg_decode, exposed for the tests: the Huffman tables of
// the DHT segment content at d->cursor (d->segment_left bytes), and the bit
// reader: the next n (0..16) bits, 0 for n = 0.
void jpeg_decode_dht(jpeg_decoder* d);
uint32_t jpeg_get_bits(jpeg_decoder* d, uint32_t n);

// The integer inverse DCT of the decoder: 64 dequantised coefficients in
// natural (row-major) order, changed in place by the row pass, to 8 x 8
// samples written `stride` bytes apart. Exposed for the tests.
void jpeg_idct_block(int32_t* coefficients, unsigned char* out, size_t stride);

// The doubling filter of the upsampler: n (at least 1) samples `step` apart
// to 2n outputs `out_step` apart. Exposed for the tests.
void jpeg_upsample_line(const unsigned char* s, size_t step, uint32_t n, unsigned char* out, size_t out_step);
