// Quick re-deflate ("-qflate=N"): recompresses a PNG in place without any of
// the other optimisations.
//
// "-qflate=1" and "-qflate=2" run qflate_pass, which re-encodes the image in
// its own colour mode with a Huffman-only DEFLATE (for sources that are
// hardly compressed); "-qflate=2" skips that for a file that already looks
// compact and then runs recode_idat, which keeps the existing stream's own
// literals and matches and only chooses new blocks and Huffman codes.
//
// Both passes read the file afresh, write it back through the atomic writer
// only when the result is smaller, and leave it byte for byte as it was on
// any problem. The caller measures the savings on the file; the passes only
// say what they found the file to be.
#pragma once

#include "core/flags.h"

// What a pass learned about the file.
enum class qflate_outcome {
    sound,      // read whole and in order (whether rewritten or not)
    unchecked,  // decoded, but left alone as already compact
    animation,  // an animated PNG: left alone on purpose
    failed,     // damaged, truncated or unreadable: left alone
};

// Re-encodes the image at `path` with the level-77 callback, keeping its
// colour type, bit depth, palette order and interlacing. With a "-qflate="
// value of 2 or more, a file smaller than its header's estimate of a
// well-compressed image is decoded but left alone (`unchecked`). A palette
// image with indices past the end of its palette, or without a palette, is
// `failed`.
qflate_outcome qflate_pass(const char* path, file_flags* flags);

// Re-encodes the image data at `path` from its own LZ77 parse and merges all
// IDAT chunks into one at the place of the first. Bytes after IEND are
// dropped. A file whose header, chunks (lengths, CRCs, a closing IEND) or
// stream (zlib header, size, Adler-32) do not check out is left as it is
// (`failed`); so is an animation.
qflate_outcome recode_idat(const char* path);
