// Quick re-deflate ("-qflate=N"): recompresses a PNG in place without any of
// the other optimisations.
//
// "-qflate=1" and "-qflate=2" run qflate_pass, which re-encodes the image in
// its own colour mode with a Huffman-only DEFLATE (for sources that are
// hardly compressed); "-qflate=2" skips that for a file that already looks
// compact and then runs recode_idat, which keeps the existing stream's own
// literals and matches and only chooses new blocks and Huffman codes.
//
// Both passes work on the file's bytes in memory and hand back a result
// only when it is smaller; qflate_file reads the file once, runs them one
// after the other and writes the last result once, through the atomic
// writer, so the file either gets it whole or stays byte for byte as it
// was. The caller measures the savings on the file; the passes only say
// what they found the file to be.
#pragma once

#include <vector>

#include "core/flags.h"
#include "platform/files.h"

// What a pass learned about the file.
enum class qflate_outcome {
    sound,        // read whole and in order (whether rewritten or not)
    unchecked,    // decoded, but left alone as already compact
    animation,    // an animated PNG: left alone on purpose
    failed,       // damaged, truncated or unreadable: left alone
    not_encoded,  // sound, but its re-encode could not be made (memory ran
                  // out): the file fails and is left alone
    not_written,  // re-encoded smaller, but the rewrite failed (the reason
                  // noted): the file fails and is left as it was
};

// Re-encodes the PNG `file` with the level-77 callback, keeping its colour
// type, bit depth, palette order and interlacing; `smaller` receives the
// new file when it is smaller, and is emptied otherwise. With a "-qflate="
// value of 2 or more, a file smaller than its header's estimate of a
// well-compressed image is decoded but left alone (`unchecked`). A palette
// image with indices past the end of its palette, or without a palette, is
// `failed`.
qflate_outcome qflate_pass(const std::vector<unsigned char>& file, file_flags* flags,
                           std::vector<unsigned char>* smaller);

// Re-encodes the image data of the PNG `file` from its own LZ77 parse and
// merges all IDAT chunks into one at the place of the first, bytes after
// IEND and after the zlib stream's Adler-32 dropped; `smaller` receives the
// new file when it is smaller, and is emptied otherwise. A file whose
// header, chunks (lengths, types of four letters, CRCs, a closing IEND) or
// stream (zlib header, size, Adler-32) do not check out is `failed` (a
// chunk type that is not four letters is noted as the reason, by name); an
// animation is `animation`; a stream whose new IDAT would pass the chunk
// length limit is left as it is (`sound`).
qflate_outcome recode_idat(const std::vector<unsigned char>& file, std::vector<unsigned char>* smaller);

// "-qflate=N" on the file at `place`: qflate_pass, then with N = 2 recode_idat
// on what the first pass left (its verdict counts when the first pass left
// the file alone as compact). The file is rewritten once, when a pass made
// it smaller and neither failed: a file that cannot be read is `failed`, a
// re-encode that cannot be made, in either pass, gives `not_encoded` with
// nothing written, and a rewrite that fails `not_written`.
qflate_outcome qflate_file(const platform::file_place& place, file_flags* flags);
