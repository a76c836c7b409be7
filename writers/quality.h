// The rules the JPEG, WebP and SVGZ writers share: the quality of a lossy
// encode and the size an output must stay below to be written.
#pragma once

#include <cstdint>
#include <string>

#include "platform/files.h"

// An option value q of 61 or less gives 60, any larger one q - 2: every q up
// to 62 writes at 60 and q = 100 at 98. The writers store the result back
// into their option's field.
constexpr uint8_t writer_quality(uint8_t q) { return q <= 61 ? 60 : static_cast<uint8_t>(q - 2); }

// The keep-or-drop limit of a writer: the size of an existing file at
// `out`, else (nothing there, or an empty file) the input's size.
inline uint64_t writer_size_limit(const platform::file_place& out, uint64_t in_size) {
    uint64_t size = 0;
    return platform::check_output(out, &size) == platform::output_state::existing ? size : in_size;
}
