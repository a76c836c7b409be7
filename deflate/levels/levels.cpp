// The level table, the compressor record's life cycle, the framing that all
// parsers share, and the zlib wrapper.

#include <cstdlib>
#include <cstring>

#include "deflate/levels/compressor.h"

namespace levels {

// ---------------------------------------------------------------------------
// Aligned allocation
//
// The block from malloc is larger by the alignment plus 7 bytes; the result is
// the first aligned address at least 8 bytes into it, and the 8 bytes just
// before the result keep malloc's pointer for the release.

void* libdeflate_aligned_malloc(size_t alignment, size_t size) noexcept {
    if (size > SIZE_MAX - alignment - 7)
        return nullptr;
    void* ptr = std::malloc(size + alignment + 7);
    if (ptr == nullptr)
        return nullptr;
    const uintptr_t first = reinterpret_cast<uintptr_t>(ptr) + 8;
    const uintptr_t aligned = (first + alignment - 1) & ~static_cast<uintptr_t>(alignment - 1);
    void* result = reinterpret_cast<void*>(aligned);
    std::memcpy(static_cast<u8*>(result) - sizeof(void*), &ptr, sizeof(void*));
    return result;
}

void libdeflate_aligned_free(void* p) noexcept {
    if (p == nullptr)
        return;
    void* ptr;
    std::memcpy(&ptr, static_cast<u8*>(p) - sizeof(void*), sizeof(void*));
    std::free(ptr);
}

// ---------------------------------------------------------------------------
// Level table

namespace {

enum class parser_kind { none, greedy, lazy, near_optimal, huffman_only };

struct level_params {
    parser_kind parser;
    u32 nice_match_length;
    u32 max_search_depth;
    u32 num_optim_passes;
};

// Levels 0 to 89; a level whose parser is `none` is not accepted. Level 0 is
// a compressing level (greedy, one candidate), not a stored-only one.
level_params level_table_entry(int level) {
    switch (level) {
    case 0: return {parser_kind::greedy, 1, 1, 0};
    case 1: return {parser_kind::greedy, 8, 2, 0};
    case 2: return {parser_kind::greedy, 10, 6, 0};
    case 3: return {parser_kind::greedy, 14, 12, 0};
    case 4: return {parser_kind::greedy, 24, 24, 0};
    case 5: return {parser_kind::lazy, 30, 20, 0};
    case 6: return {parser_kind::lazy, 65, 40, 0};
    case 7: return {parser_kind::lazy, 130, 100, 0};
    case 8: return {parser_kind::near_optimal, 20, 10, 2};
    case 9: return {parser_kind::near_optimal, 50, 30, 2};
    case 10: return {parser_kind::near_optimal, 50, 30, 4};
    case 11: return {parser_kind::near_optimal, 80, 60, 4};
    case 12: return {parser_kind::near_optimal, 133, 100, 4};
    case 13: return {parser_kind::near_optimal, 166, 133, 6};
    case 77: return {parser_kind::huffman_only, 0, 0, 0};
    case 80: return {parser_kind::near_optimal, 13, 8, 2};
    case 88: return {parser_kind::near_optimal, 26, 16, 2};
    case 89: return {parser_kind::near_optimal, 34, 28, 2};
    default: return {parser_kind::none, 0, 0, 0};
    }
}

// offset_slot_fast: the slot of every offset 1 to 32768.
void init_offset_slot_fast(libdeflate_compressor* c) {
    for (unsigned slot = 0; slot < DEFLATE_NUM_OFFSET_SLOTS; slot++) {
        const u32 first = deflate_offset_slot_base[slot];
        const u32 count = 1u << deflate_extra_offset_bits[slot];
        for (u32 offset = first; offset < first + count; offset++)
            c->offset_slot_fast[offset] = static_cast<u8>(slot);
    }
}

// The fixed code of RFC 1951 comes from the ordinary code builder: counts in
// the ratio of 2^-length give exactly the lengths 8, 9, 7, 8 and 5.
void init_static_codes(libdeflate_compressor* c) {
    deflate_freqs freqs;
    unsigned sym = 0;
    for (; sym < 144; sym++)
        freqs.litlen[sym] = 1u << (9 - 8);
    for (; sym < 256; sym++)
        freqs.litlen[sym] = 1u << (9 - 9);
    for (; sym < 280; sym++)
        freqs.litlen[sym] = 1u << (9 - 7);
    for (; sym < 288; sym++)
        freqs.litlen[sym] = 1u << (9 - 8);
    for (unsigned i = 0; i < DEFLATE_NUM_OFFSET_SYMS; i++)
        freqs.offset[i] = 1u << (5 - 5);
    deflate_make_huffman_codes(&freqs, &c->static_codes);
}

}  // namespace

libdeflate_compressor* libdeflate_alloc_compressor(int compression_level) noexcept {
    const level_params params = level_table_entry(compression_level);
    if (params.parser == parser_kind::none)
        return nullptr;

    // Only the layout of the level's parser is allocated: the hash chains of
    // the greedy and lazy levels are much smaller than the near-optimal
    // parser's tail, and the Huffman-only level uses no tail at all (its
    // blocks go to deflate_flush_block as a sequence record on the stack).
    size_t size;
    switch (params.parser) {
    case parser_kind::greedy:
    case parser_kind::lazy:
        size = offsetof(libdeflate_compressor, p.g) + sizeof(libdeflate_compressor::p.g);
        break;
    case parser_kind::huffman_only: size = offsetof(libdeflate_compressor, p); break;
    default: size = sizeof(libdeflate_compressor); break;
    }
    auto* c = static_cast<libdeflate_compressor*>(libdeflate_aligned_malloc(alignof(libdeflate_compressor), size));
    if (c == nullptr)
        return nullptr;

    c->compression_level = compression_level;
    c->nice_match_length = params.nice_match_length;
    c->max_search_depth = params.max_search_depth;
    switch (params.parser) {
    case parser_kind::greedy:
        c->impl = deflate_compress_greedy;
        c->p.g.hc_tables_empty = false;
        break;
    case parser_kind::lazy:
        c->impl = deflate_compress_lazy;
        c->p.g.hc_tables_empty = false;
        break;
    case parser_kind::huffman_only: c->impl = deflate_compress_huffman_only; break;
    default:
        c->impl = deflate_compress_near_optimal;
        c->p.n.num_optim_passes = params.num_optim_passes;
        break;
    }

    init_offset_slot_fast(c);
    init_static_codes(c);
    return c;
}

void libdeflate_free_compressor(libdeflate_compressor* c) noexcept {
    libdeflate_aligned_free(c);
}

int libdeflate_get_compression_level(const libdeflate_compressor* c) noexcept {
    return c->compression_level;
}

// ---------------------------------------------------------------------------
// Raw DEFLATE framing

size_t libdeflate_deflate_compress(libdeflate_compressor* c, const u8* in, size_t in_nbytes, u8* out,
                                   size_t out_nbytes_avail) noexcept {
    if (out_nbytes_avail < 8)
        return 0;

    // Too little to be worth parsing: one final stored block.
    if (in_nbytes < 16) {
        deflate_output_bitstream os;
        deflate_init_output(&os, out, out_nbytes_avail);
        deflate_write_uncompressed_block(&os, in, static_cast<u16>(in_nbytes), true);
        return deflate_flush_output(&os);
    }

    return c->impl(c, in, in_nbytes, out, out_nbytes_avail);
}

// No block is written larger than its stored form, a stored form costs at
// most 5 bytes per 65,535 bytes, and every block but the last holds at least
// 10,000 bytes (the near-optimal parser's blocks cut short by a full match
// cache are far smaller than stored). Then 1 byte for the last partial byte
// and the 8 bytes of slack.
size_t libdeflate_deflate_compress_bound(libdeflate_compressor* /*c*/, size_t in_nbytes) noexcept {
    const size_t max_num_blocks = in_nbytes == 0 ? 1 : (in_nbytes + MIN_BLOCK_LENGTH - 1) / MIN_BLOCK_LENGTH;
    return 5 * max_num_blocks + in_nbytes + 1 + 8;
}

// ---------------------------------------------------------------------------
// zlib wrapper (RFC 1950)

constexpr size_t ZLIB_HEADER_SIZE = 2;
constexpr size_t ZLIB_FOOTER_SIZE = 4;

size_t libdeflate_zlib_compress(libdeflate_compressor* c, const u8* in, size_t in_nbytes, u8* out,
                                size_t out_nbytes_avail) noexcept {
    if (out_nbytes_avail <= ZLIB_HEADER_SIZE + ZLIB_FOOTER_SIZE)
        return 0;

    // CMF 0x78: DEFLATE with a 32 KB window. FLG: the level class in FLEVEL,
    // no preset dictionary, and the check bits that make the pair a multiple
    // of 31.
    const int level = libdeflate_get_compression_level(c);
    u8 flg;
    if (level < 2)
        flg = 0x01;
    else if (level < 6)
        flg = 0x5E;
    else if (level < 8)
        flg = 0x9C;
    else
        flg = 0xDA;
    out[0] = 0x78;
    out[1] = flg;

    const size_t deflate_size = libdeflate_deflate_compress(c, in, in_nbytes, out + ZLIB_HEADER_SIZE,
                                                            out_nbytes_avail - ZLIB_HEADER_SIZE - ZLIB_FOOTER_SIZE);
    if (deflate_size == 0)
        return 0;

    const u32 adler = libdeflate_adler32(1, in, in_nbytes);
    u8* footer = out + ZLIB_HEADER_SIZE + deflate_size;
    footer[0] = static_cast<u8>(adler >> 24);
    footer[1] = static_cast<u8>(adler >> 16);
    footer[2] = static_cast<u8>(adler >> 8);
    footer[3] = static_cast<u8>(adler);
    return ZLIB_HEADER_SIZE + deflate_size + ZLIB_FOOTER_SIZE;
}

size_t libdeflate_zlib_compress_bound(libdeflate_compressor* c, size_t in_nbytes) noexcept {
    return ZLIB_HEADER_SIZE + libdeflate_deflate_compress_bound(c, in_nbytes) + ZLIB_FOOTER_SIZE;
}

}  // namespace levels
