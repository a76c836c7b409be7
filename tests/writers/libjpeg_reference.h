// libjpeg-turbo as the reference codec of the writer tests: JPEGs made with
// chosen sampling factors, restart intervals and quality, and decoded with
// the slow integer transform (what "djpeg -dct int" does).
#pragma once

#include <string>
#include <vector>

struct reference_jpeg_settings {
    int components = 3;       // 1 grey, 3 YCbCr from RGB (or RGB itself), 4 CMYK
    bool rgb = false;         // 3 components stored as R, G, B (what "cjpeg -rgb" writes)
    int luma_h = 1, luma_v = 1;  // sampling factors of the first component; the others stay 1 x 1
    int quality = 90;
    int restart_interval = 0;  // in MCUs
    bool progressive = false;
};

// Encodes `pixels` (w x h, `components` bytes per pixel). Empty on failure.
// libjpeg marks the colour space the usual way: a JFIF marker for grey and
// YCbCr, an Adobe marker for RGB (transform 0, component ids 'R', 'G', 'B')
// and CMYK.
std::string reference_encode(const std::vector<unsigned char>& pixels, int w, int h,
                             const reference_jpeg_settings& settings);

// Decodes to `components` bytes per pixel (1 for a grey JPEG, else RGB).
// False when libjpeg refuses the data or warns about it.
bool reference_decode(const std::string& jpeg, std::vector<unsigned char>* pixels, int* w, int* h, int* components);

// A smooth test picture with coloured gradients and soft shapes, RGB or
// grey, so that the different chroma upsamplers of decoders stay close.
std::vector<unsigned char> smooth_picture(int w, int h, int components);

// The JPEG's segments as (marker, offset of the marker) up to the first SOS.
struct jpeg_segment {
    int marker;
    size_t offset;
    size_t length;  // the segment's length field (0 for markers without one)
};
std::vector<jpeg_segment> jpeg_segments(const std::string& jpeg);
