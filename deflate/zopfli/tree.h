// The Huffman layer of the engine: smoothing of counts so that code lengths
// run-length code well, canonical codes, the dynamic tree header of RFC 1951
// with its encoding switches, and the size estimates with which the parser,
// the block splitter and the driver compare alternatives. An estimate of a
// dynamic block is the exact number of bits the block writer produces for the
// same code lengths and header encoding.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zopfli {

// Replaces runs of nearly equal counts by their average (24.8 fixed point,
// 32-bit arithmetic), so that the resulting code lengths form runs the tree
// header codes cheaply.
void OptimizeHuffmanForRle(int n, uint64_t* counts);
// A plainer smoothing, tried only by the thorough block writer.
void OptimizeHuffmanForRleSimple(int n, uint64_t* counts);

// Canonical codes of RFC 1951 section 3.2.2 (lengths of 0 get no code).
void ZopfliLengthsToSymbols(const uint32_t* lengths, size_t n, unsigned maxbits, uint32_t* codes);

// Old decoders reject a distance code with fewer than two codes: make sure
// at least two of the 30 distance lengths are nonzero.
void PatchDistanceCodesForBuggyDecoders(uint32_t* d_lengths);

// Switches of one tree-header encoding.
struct TreeFlags {
    int use_16, use_17, use_18, fix_8, fix_7;
};
// The switches of variant v: bit 0 use_16, bit 1 use_17, bit 2 use_18,
// bit 3 fix_8, bit 4 fix_7; fix7_at_9 also sets fix_7 for v = 9 (the variant
// the nine-variant search measures that way).
TreeFlags TreeVariantFlags(unsigned v, bool fix7_at_9);

// Size in bits of the dynamic header for these lengths; writes it when out is
// not null.
size_t EncodeTree(const uint32_t* ll_lengths, const uint32_t* d_lengths, int use_16, int use_17, int use_18,
                  int fix_8, int fix_7, unsigned char* bp, unsigned char* out, size_t* outsize);

// Smallest header size among the variants of tree_search (0: variant 7 only;
// 1: 0..7 and 9; 2: twenty variants). Patches d_lengths in place first.
size_t CalculateTreeSize(const uint32_t* ll_lengths, uint32_t* d_lengths, unsigned char tree_search,
                         uint32_t* best_variant);

uint64_t CalculateBlockSymbolSizeGivenCounts(const uint64_t* ll_counts, const uint64_t* d_counts,
                                             const uint32_t* ll_lengths, const uint32_t* d_lengths);

// Code lengths (maximum 15) from smoothed copies of the counts; returns the
// bits of the symbols under the unsmoothed counts.
uint64_t GetDynamicLengths(uint32_t* ll_lengths, uint32_t* d_lengths, const uint64_t* ll_counts,
                           const uint64_t* d_counts);

// Estimated bits of entries [lstart, lend) of a store as one block of type
// btype (1: fixed code, unpacked stores only; otherwise dynamic).
double ZopfliCalculateBlockSize(const uint16_t* litlens, const void* dists, size_t lstart, size_t lend, int btype,
                                unsigned char tree_search, unsigned char packed);

}  // namespace zopfli
