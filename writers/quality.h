// The rule the JPEG, WebP and SVGZ writers share: the quality of a lossy
// encode.
#pragma once

#include <cstdint>

// An option value q of 61 or less gives 60, any larger one q - 2: every q up
// to 62 writes at 60 and q = 100 at 98. The writers store the result back
// into their option's field.
constexpr uint8_t writer_quality(uint8_t q) { return q <= 61 ? 60 : static_cast<uint8_t>(q - 2); }
