// The engine's bit writers. Output bits are packed least significant bit
// first, as RFC 1951 requires. `*outsize` counts the bytes in use and `*bp`
// the bits (0..7) already used in the last of them, 0 meaning the next bit
// starts a new byte. The writers OR bits in, so every byte not yet written
// must already be zero and inside the buffer; the block writer grows and
// clears the buffer before it writes a block.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace zopfli {

inline void AddBit(int bit, unsigned char* bp, unsigned char* out, size_t* outsize) {
    if (*bp == 0) (*outsize)++;
    out[*outsize - 1] |= static_cast<unsigned char>(bit << *bp);
    *bp = (*bp + 1) & 7;
}

// Appends `length` (1..25) bits of value with one unaligned 32-bit OR.
inline void AddBits(uint32_t value, uint32_t length, unsigned char* bp, unsigned char* out, size_t* outsize) {
    unsigned char* p = out + *outsize - (*bp ? 1 : 0);
    uint32_t word;
    std::memcpy(&word, p, 4);
    word |= value << *bp;
    std::memcpy(p, &word, 4);
    *outsize += ((length + *bp - 1) >> 3) + (*bp == 0 ? 1 : 0);
    *bp = (*bp + length) & 7;
}

// Writes `length` (0..25) bits of value at bit position *bitpos and advances it.
inline void AddBitsAt(uint32_t value, uint32_t length, unsigned char* out, uint64_t* bitpos) {
    if (length == 0) return;
    unsigned char* p = out + (*bitpos >> 3);
    uint32_t word;
    std::memcpy(&word, p, 4);
    word |= value << (*bitpos & 7);
    std::memcpy(p, &word, 4);
    *bitpos += length;
}

// The bit position of the next bit to write.
inline uint64_t BitPosition(size_t outsize, unsigned char bp) {
    return bp ? static_cast<uint64_t>(outsize) * 8 - 8 + bp : static_cast<uint64_t>(outsize) * 8;
}

// Reverses the low `bits` bits of a Huffman code: codes go out most
// significant bit first while everything else goes least significant first.
inline uint32_t ReverseBits(uint32_t code, uint32_t bits) {
    uint32_t r = 0;
    for (uint32_t i = 0; i < bits; ++i) {
        r = (r << 1) | (code & 1);
        code >>= 1;
    }
    return r;
}

}  // namespace zopfli
