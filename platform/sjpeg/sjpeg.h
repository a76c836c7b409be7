// The JPEG encoder interface the writers call ("sjpeg"), a small layer of
// this program over libjpeg-turbo.
//
// Encode turns packed 8-bit RGB into a baseline sequential JPEG (SOF0,
// Huffman coding) with a JFIF header, in one of four chroma layouts:
// 4:4:4, 4:2:0, a sharp 4:2:0 and grey (one component). Quality follows
// libjpeg's scale (the standard tables scaled by quality, all values kept
// within 8 bits), and Huffman_compress gives optimised Huffman tables.
//
// Settings accepted for their meaning elsewhere but without effect here
// (libjpeg-turbo has no equivalent): adaptive_quantization, adaptive_bias,
// use_trellis.
#pragma once

#include <cstdint>
#include <string>

// Chroma layout of the encoded JPEG.
enum SjpegYUVMode {
    SJPEG_YUV_AUTO = 0,   // taken as SJPEG_YUV_420
    SJPEG_YUV_420 = 1,    // chroma averaged over 2 x 2 pixels
    SJPEG_YUV_SHARP = 2,  // 4:2:0 with luma and chroma fitted to the decoder's upsampling
    SJPEG_YUV_444 = 3,    // full-resolution chroma
    SJPEG_YUV_400 = 4,    // grey: luma only
};

namespace sjpeg {

struct EncoderParam {
    EncoderParam();

    // Quality 0..100 (clamped; rounded to the nearest integer).
    void SetQuality(float quality);
    float quality() const { return quality_; }

    SjpegYUVMode yuv_mode;
    bool Huffman_compress;       // optimised Huffman tables
    bool adaptive_quantization;  // no effect
    bool adaptive_bias;          // no effect
    bool use_trellis;            // no effect

private:
    float quality_;
};

// Encodes the W x H image `rgb` (R, G, B bytes per pixel, rows `stride`
// bytes apart) and replaces *output with the JPEG. Returns false, with
// *output empty, for a size JPEG cannot hold (W or H outside 1..65535), a
// stride below 3 x W, or a failure inside the library (out of memory, or a
// side above 65500 pixels, the most libjpeg-turbo encodes).
bool Encode(const uint8_t* rgb, int W, int H, int stride, const EncoderParam& param, std::string* output);

}  // namespace sjpeg
