// "-jpeg=", "-jsample=", "-jprogressive=": the image written as a JPEG file.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/flags.h"
#include "platform/files.h"
#include "platform/sjpeg/sjpeg.h"

// Flattens transparency onto the "-rgb:" colour (JPEG has no alpha),
// encodes at writer_quality("-jpeg=") in the chroma layout of "-jsample="
// (0: 4:4:4, 1: sharp 4:2:0, 2: 4:2:0, 3: grey), and writes `out` when
// the JPEG is smaller than `limit` bytes (the caller's: the size of an
// existing file of that name or, when there is none, of the input PNG);
// "-force" writes regardless.
// With "-jprogressive=" 1 or 2 the JPEG that is to be written is first
// transcoded losslessly into a progressive one, which is written instead
// when it is smaller (or with "-force"); when that transcoding fails the
// baseline JPEG is written. Writes one file or none, through the atomic
// writer. An image wider or higher than jpeg_max_side, an encode that fails
// (out of memory) or a write that fails sets the flags' `status` to 1, so
// the file fails, and writes nothing. `rgba` is emptied (not when the size
// is refused); the "-jpeg=" field receives the quality used.
void write_jpeg(const platform::file_place& out, std::vector<unsigned char>& rgba, unsigned w, unsigned h, uint64_t limit,
                file_flags* opts);

// The widest and highest JPEG the writers make: libjpeg-turbo encodes at
// most 65500 pixels a side (the format itself would hold 65535). A larger
// image fails the file with a reason that gives this limit.
constexpr unsigned jpeg_max_side = 65500;

// The chroma layout of a "-jsample=" value (0..3).
SjpegYUVMode jpeg_sample_mode(uint8_t jsample);

// The encoder settings of the JPEG and SVGZ writers: optimised Huffman
// tables, adaptive quantisation and bias, trellis, in the chroma layout
// `yuv_mode` at `quality`.
sjpeg::EncoderParam writer_jpeg_param(SjpegYUVMode yuv_mode, uint8_t quality);
