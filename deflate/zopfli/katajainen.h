// Length-limited Huffman code lengths by the boundary package-merge of
// Katajainen, Moffat and Turpin.
#pragma once

#include <cstdint>

namespace zopfli {

// Gives every symbol with a nonzero count a code length of at most maxbits
// (symbols with count 0 get length 0) such that the total coded size is
// minimal. n is at most 288 and maxbits at most 15. Equal counts are ranked
// by symbol number, so the result depends on the counts alone. Allocates
// nothing: the node pool lives on the stack.
void ZopfliLengthLimitedCodeLengths(const uint64_t* counts, int n, int maxbits, uint32_t* lengths);

}  // namespace zopfli
