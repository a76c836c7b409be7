/*
 * Decodes a raw DEFLATE stream bit by bit and records, for each block, its type, final flag,
 * decoded length and, for Huffman blocks, the code lengths sent and symbol statistics.
 * walk_deflate drives one bit_reader through the block headers, builds a huffman decoder for each
 * code and passes both codes to decode_symbols. decode_symbols appends to the shared output
 * vector, so matches may reach back into earlier blocks. Malformed or truncated input returns
 * early, with ok still false and only the blocks decoded so far.
 */
#include "deflate_walker.h"

#include <algorithm>

namespace levels_test {

namespace {

// Reads bits least significant first within each byte, as DEFLATE packs them. Past the end it
// returns 0 and sets overrun, so callers must check overrun after reading.
struct bit_reader {
    const uint8_t* p;
    size_t size;
    size_t bitpos = 0;
    bool overrun = false;

    unsigned bit() {
        if (bitpos >= size * 8) {
            overrun = true;
            return 0;
        }
        const unsigned b = (p[bitpos >> 3] >> (bitpos & 7)) & 1;
        bitpos++;
        return b;
    }
    unsigned bits(unsigned n) {
        unsigned v = 0;
        for (unsigned i = 0; i < n; i++)
            v |= bit() << i;
        return v;
    }
};

// Canonical Huffman decoding one bit at a time: codes of each length are
// consecutive numbers, shorter lengths first, symbols in order within a
// length.
struct huffman {
    unsigned count[16] = {};
    std::vector<unsigned> symbols;
    bool empty = true;

    // Length-0 entries are counted and then dropped, so unused symbols take no codewords; symbols
    // is filled in (length, symbol) order.
    explicit huffman(const std::vector<uint8_t>& lens) {
        for (uint8_t l : lens)
            count[l]++;
        count[0] = 0;
        for (unsigned len = 1; len < 16; len++)
            for (unsigned s = 0; s < lens.size(); s++)
                if (lens[s] == len) {
                    symbols.push_back(s);
                    empty = false;
                }
    }

    // Builds the codeword most significant bit first, one bit per length; first is the first code
    // of the current length and index is where its symbols begin. Example, lengths {2,1,3,3}:
    // symbols is [1,0,2,3]; the bits 1,0 fail at length 1 (code 1, one code) and at length 2 give
    // code 2 minus first 2 = 0, so the result is symbols[1] = 0. Returns -1 if no length up to 15
    // matches or the input runs out.
    int decode(bit_reader& br) const {
        int code = 0, first = 0, index = 0;
        for (unsigned len = 1; len < 16; len++) {
            code |= static_cast<int>(br.bit());
            const int n = static_cast<int>(count[len]);
            if (code - first < n)
                return static_cast<int>(symbols[index + code - first]);
            index += n;
            first += n;
            first <<= 1;
            code <<= 1;
            if (br.overrun)
                return -1;
        }
        return -1;
    }
};

// Length and offset bases and extra-bit counts of RFC 1951; kPrecodeOrder is the order in which
// precode lengths are sent.
const unsigned kLengthBase[29] = {3, 4, 5, 6, 7, 8, 9, 10, 11, 13, 15, 17, 19, 23, 27,
                                  31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
const unsigned kLengthExtra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
const unsigned kOffsetBase[30] = {1, 2, 3, 4, 5, 7, 9, 13, 17, 25, 33, 49, 65, 97, 129,
                                  193, 257, 385, 513, 769, 1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
const unsigned kOffsetExtra[30] = {0, 0, 0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};
const unsigned kPrecodeOrder[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};

bool decode_symbols(bit_reader& br, const huffman& litlen, const huffman& offset, walked_block* blk,
                    std::vector<uint8_t>* out) {
    for (;;) {
        const int sym = litlen.decode(br);
        if (sym < 0 || br.overrun)
            return false;
        if (sym < 256) {
            out->push_back(static_cast<uint8_t>(sym));
            blk->num_literals++;
            blk->length++;
            continue;
        }
        if (sym == 256)
            return true;
        if (sym > 285)
            return false;
        // Example: symbol 265 has base 11 and one extra bit, so its length is 11 or 12.
        const unsigned len = kLengthBase[sym - 257] + br.bits(kLengthExtra[sym - 257]);
        const int osym = offset.decode(br);
        if (osym < 0 || osym > 29)
            return false;
        const unsigned dist = kOffsetBase[osym] + br.bits(kOffsetExtra[osym]);
        // out holds the data of all earlier blocks too, so an offset may cross blocks but not
        // reach before the start of the stream.
        if (dist > out->size())
            return false;
        // Copying byte by byte lets an overlapping match repeat itself: offset 1 with length 258
        // writes the last byte 258 more times.
        for (unsigned i = 0; i < len; i++)
            out->push_back((*out)[out->size() - dist]);
        blk->num_matches++;
        blk->length += len;
        blk->max_offset = std::max(blk->max_offset, dist);
        if (len == 258 && dist == 1)
            blk->num_258_at_offset_1++;
    }
}

}  // namespace

// Each nonzero length l adds 2^(15-l); two codes of length 1 give 16384 + 16384 = 32768.
uint32_t kraft_sum(const std::vector<uint8_t>& lens) {
    uint32_t sum = 0;
    for (uint8_t l : lens)
        if (l != 0)
            sum += 32768u >> l;
    return sum;
}

walk_result walk_deflate(const uint8_t* stream, size_t size) {
    walk_result r;
    bit_reader br{stream, size};
    for (;;) {
        walked_block blk;
        blk.final = br.bit() != 0;
        blk.type = br.bits(2);
        if (blk.type == 0) {
            // A stored block starts at the next byte boundary; the 4 bytes there are LEN and its
            // one's complement NLEN, little endian.
            br.bitpos = (br.bitpos + 7) & ~static_cast<size_t>(7);
            if (br.bitpos / 8 + 4 > size)
                return r;
            const uint8_t* p = stream + br.bitpos / 8;
            const unsigned len = p[0] | p[1] << 8, nlen = p[2] | p[3] << 8;
            if ((len ^ 0xFFFF) != nlen || br.bitpos / 8 + 4 + len > size)
                return r;
            r.data.insert(r.data.end(), p + 4, p + 4 + len);
            blk.length = len;
            br.bitpos += 8 * (4 + static_cast<size_t>(len));
        } else if (blk.type == 1) {
            // The fixed code lengths of RFC 1951: 8, 9, 7 and 8 over the litlen ranges, and 5 for
            // all 30 offsets.
            std::vector<uint8_t> litlen(288), offset(30, 5);
            std::fill(litlen.begin(), litlen.begin() + 144, 8);
            std::fill(litlen.begin() + 144, litlen.begin() + 256, 9);
            std::fill(litlen.begin() + 256, litlen.begin() + 280, 7);
            std::fill(litlen.begin() + 280, litlen.end(), 8);
            if (!decode_symbols(br, huffman(litlen), huffman(offset), &blk, &r.data))
                return r;
        } else if (blk.type == 2) {
            blk.num_litlen_lens = br.bits(5) + 257;
            blk.num_offset_lens = br.bits(5) + 1;
            blk.num_precode_lens = br.bits(4) + 4;
            blk.precode_lens.assign(19, 0);
            for (unsigned i = 0; i < blk.num_precode_lens; i++)
                blk.precode_lens[kPrecodeOrder[i]] = static_cast<uint8_t>(br.bits(3));
            const huffman precode(blk.precode_lens);
            std::vector<uint8_t> lens;
            while (lens.size() < blk.num_litlen_lens + blk.num_offset_lens) {
                const int sym = precode.decode(br);
                if (sym < 0 || br.overrun)
                    return r;
                if (sym < 16) {
                    lens.push_back(static_cast<uint8_t>(sym));
                } else if (sym == 16) {
                    if (lens.empty())
                        return r;
                    const unsigned n = 3 + br.bits(2);
                    // Symbol 16 repeats the previous length 3 to 6 times, 17 writes 3 to 10 zeros
                    // and 18 writes 11 to 138 zeros.
                    lens.insert(lens.end(), n, lens.back());
                } else {
                    const unsigned n = sym == 17 ? 3 + br.bits(3) : 11 + br.bits(7);
                    lens.insert(lens.end(), n, 0);
                }
            }
            // A repeat may overshoot the total count, which makes the header invalid.
            if (lens.size() != blk.num_litlen_lens + blk.num_offset_lens)
                return r;
            blk.litlen_lens.assign(lens.begin(), lens.begin() + blk.num_litlen_lens);
            blk.offset_lens.assign(lens.begin() + blk.num_litlen_lens, lens.end());
            if (!decode_symbols(br, huffman(blk.litlen_lens), huffman(blk.offset_lens), &blk, &r.data))
                return r;
        } else {
            return r;
        }
        // Bits read past the end came back as zeros, so a block that overran is not recorded.
        if (br.overrun)
            return r;
        r.blocks.push_back(blk);
        if (blk.final)
            break;
    }
    // The stream must end in its last byte.
    r.ok = (br.bitpos + 7) / 8 == size;
    return r;
}

}  // namespace levels_test
