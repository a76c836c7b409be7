// Block splitting: where the DEFLATE blocks of one chunk begin and end.
//
// A block boundary pays when the two halves' symbol statistics differ enough
// that two Huffman codes (and two headers) cost less than one. The splitter
// works on an LZ77 picture of the chunk (a greedy parse, or the previous
// pass's optimal parse), finds the best split of a piece by probing its
// estimated two-block cost at a few positions and narrowing around the best
// probe, and repeats on the largest piece left. Each resulting block gets its
// starting statistics from the same parse.
#pragma once

#include <cstddef>

#include "deflate/zopfli/lz77.h"
#include "deflate/zopfli/options.h"
#include "deflate/zopfli/squeeze.h"

namespace zopfli {

// Appends the split points of [instart, inend) (byte positions, ascending) to
// *splitpoints / *npoints and one statistics record per block to *stats,
// indexed by block number over the whole input. With mode bit 1 (value 2)
// the parse in *store is used and its arrays are taken over and freed;
// otherwise a greedy parse of the range is made.
void ZopfliBlockSplit(const Zopflioptions* opts, const unsigned char* in, size_t instart, size_t inend,
                      size_t** splitpoints, size_t* npoints, SymbolStats** stats, unsigned mode,
                      ZopfliLZ77Store* store);

// Appends one split point, growing the array by doubling (room for 1 entry
// first, then twice the count whenever the count reaches a power of two).
void ZopfliAppendSplitPoint(size_t value, size_t** splitpoints, size_t* npoints);

}  // namespace zopfli
