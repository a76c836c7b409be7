// "-jprogressive=": a baseline JPEG re-encoded losslessly as a progressive
// JPEG (the same DCT coefficients, sent in several scans), through
// libjpeg-turbo's transcoding calls.
#pragma once

#include <string>

// Transcodes the JPEG `jpeg` into *out: progressive, with optimised Huffman
// tables, without JFIF APP0 and Adobe APP14 segments.
//   mode 1: a fixed script. For YCbCr: luma DC; both chroma DCs in one
//           scan; luma AC 1-8 and chroma AC 1-8; luma AC 9-63; luma
//           refined from two dropped bits to none; chroma AC 9-63 (10
//           scans). Luma is sent two bits short first (Al 2). For grey the
//           five luma scans of the same plan.
//   mode 2: the smallest of a search over scripts (DC layouts, frequency
//           splits, successive-approximation depths); never larger than the
//           fixed script.
// Returns false, with *out empty, when the library refuses the data or
// warns about it (not a JPEG, corrupt, out of memory).
bool jpeg_progressive(const std::string& jpeg, int mode, std::string* out);
