/*
 * Writes the entropy-coded image data of a lossless stream: from one parse into backward
 * references it clusters histograms into groups, builds five prefix codes per group, stores those
 * codes, and then writes the pixels through a VP8LBitWriter. vp8l_encode_image_internal fills one
 * shared hash chain and runs each LZ77 trial. It writes every candidate parse into a scratch
 * writer through write_candidate, keeps the shortest, and copies that one into the caller's writer
 * with vp8l_append_bits. vp8l_encode_image_no_huffman writes a sub-image, such as the entropy
 * image, with one group and no cache. All scratch for the codes of one writing sits in one
 * group_codes block, allocated once the group count is known and released before returning.
 */
#include "writers/webp/vp8l_image_enc.h"

#include <cstdint>
#include <cstring>
#include <utility>

namespace {

// The five prefix codes of a group, in stream order.
enum { code_green = 0, code_red, code_blue, code_alpha, code_distance, codes_per_group };

// Order in which the code lengths of the code-length code are stored.
constexpr uint8_t code_length_order[CODE_LENGTH_CODES] = {17, 18, 0, 1, 2, 3, 4, 5, 16, 6,
                                                           7,  8,  9, 10, 11, 12, 13, 14, 15};

// Longest code the format allows, and the longest code-length code.
constexpr int max_code_length = MAX_ALLOWED_CODE_LENGTH;
// Limit for the code that codes the code-length tokens; it is passed to VP8LCreateHuffmanTree in
// store_full_code.
constexpr int max_code_length_code_length = 7;

// The green code also carries the length prefixes and the cache indices, so its alphabet grows
// with cache_bits.
int green_alphabet(int cache_bits) { return VP8LHistogramNumCodes(cache_bits); }

// Memory for the prefix codes of `groups` groups and the scratch that
// building and storing them needs, in one allocation.
struct group_codes {
    // Laid out group after group, in the enum order green, red, blue, alpha, distance; write_data
    // finds a group's codes at group * codes_per_group.
    HuffmanTreeCode* codes = nullptr;  // codes_per_group per group
    // The green alphabet is taken as the largest, so this pool and the single-code scratch below
    // are all sized by it.
    HuffmanTree* tree_pool = nullptr;  // 3 x the largest alphabet
    HuffmanTreeToken* tokens = nullptr;
    uint8_t* rle_scratch = nullptr;
    uint32_t* histogram = nullptr;  // a copy: building a code changes its counts
    void* memory = nullptr;
};

// Symbol count of code slot `which`: green depends on the cache, distance is fixed, and red, blue
// and alpha use the literal alphabet.
int alphabet_size(int which, int cache_bits) {
    switch (which) {
        case code_green:
            return green_alphabet(cache_bits);
        case code_distance:
            return NUM_DISTANCE_CODES;
        default:
            return NUM_LITERAL_CODES;
    }
}

// Sizes one block for every group's code and length arrays plus the scratch for one code at a
// time, and carves it in a fixed order. The total must match the carving below, or the last arrays
// run past the block. Returns false with nothing allocated when the block cannot be had; g is then
// left unchanged.
bool allocate_codes(group_codes* g, int groups, int cache_bits) {
    const int largest = green_alphabet(cache_bits);
    size_t symbols_per_group = 0;
    for (int i = 0; i < codes_per_group; ++i) symbols_per_group += static_cast<size_t>(alphabet_size(i, cache_bits));
    const uint64_t total_symbols = static_cast<uint64_t>(groups) * symbols_per_group;
    const uint64_t bytes = static_cast<uint64_t>(groups) * codes_per_group * sizeof(HuffmanTreeCode) +
                           3ull * largest * sizeof(HuffmanTree) + largest * sizeof(HuffmanTreeToken) +
                           largest * sizeof(uint32_t) + total_symbols * sizeof(uint16_t) + largest +
                           total_symbols;
    // Calloc zero-fills, so all code lengths start at 0 before any code is built.
    uint8_t* mem = static_cast<uint8_t*>(WebPSafeCalloc(1ull, bytes));
    if (mem == nullptr) return false;
    g->memory = mem;
    // Widest alignment first.
    g->codes = reinterpret_cast<HuffmanTreeCode*>(mem);
    mem += static_cast<size_t>(groups) * codes_per_group * sizeof(HuffmanTreeCode);
    g->tree_pool = reinterpret_cast<HuffmanTree*>(mem);
    mem += 3ull * largest * sizeof(HuffmanTree);
    g->histogram = reinterpret_cast<uint32_t*>(mem);
    mem += largest * sizeof(uint32_t);
    uint16_t* bits = reinterpret_cast<uint16_t*>(mem);
    mem += total_symbols * sizeof(uint16_t);
    g->tokens = reinterpret_cast<HuffmanTreeToken*>(mem);
    mem += largest * sizeof(HuffmanTreeToken);
    g->rle_scratch = mem;
    mem += largest;
    uint8_t* lengths = mem;
    // Hands each code its own slice of the shared bits and lengths arrays; slot i %
    // codes_per_group decides its size, so slices follow the enum order inside each group.
    for (int i = 0; i < groups * codes_per_group; ++i) {
        HuffmanTreeCode* c = &g->codes[i];
        c->num_symbols = alphabet_size(i % codes_per_group, cache_bits);
        c->codes = bits;
        c->code_lengths = lengths;
        bits += c->num_symbols;
        lengths += c->num_symbols;
    }
    return true;
}

// Frees the single block and resets every pointer, so g can be released again or reused with
// allocate_codes.
void release_codes(group_codes* g) {
    WebPSafeFree(g->memory);
    *g = group_codes{};
}

// Code lengths and codes (bit-reversed, ready for the LSB-first writer) for
// one histogram. Returns the number of symbols with a code.
int build_code(const uint32_t* counts, group_codes* g, HuffmanTreeCode* code) {
    // The tree builder works on the scratch copy, which leaves the caller's histogram counts
    // untouched for later use.
    std::memcpy(g->histogram, counts, static_cast<size_t>(code->num_symbols) * sizeof(uint32_t));
    std::memset(code->code_lengths, 0, static_cast<size_t>(code->num_symbols));
    std::memset(code->codes, 0, static_cast<size_t>(code->num_symbols) * sizeof(uint16_t));
    VP8LCreateHuffmanTree(g->histogram, max_code_length, g->rle_scratch, g->tree_pool, code);
    int used = 0;
    // The count of non-zero lengths decides both the storage form in store_code and whether
    // clear_if_single empties the code.
    for (int i = 0; i < code->num_symbols; ++i) used += code->code_lengths[i] != 0;
    return used;
}

// A code of at most one symbol is read without consuming any bit: its
// symbols are written with length 0.
void clear_if_single(HuffmanTreeCode* code, int used) {
    // With exactly one used symbol the stored code still names that symbol; only the in-memory
    // lengths are zeroed, so put_symbol later writes 0 bits for it.
    if (used > 1) return;
    std::memset(code->code_lengths, 0, static_cast<size_t>(code->num_symbols));
    std::memset(code->codes, 0, static_cast<size_t>(code->num_symbols) * sizeof(uint16_t));
}

// Tokens 0, 17 and 18 all stand for zero lengths, so a tail made only of them can be left out
// after a max_symbol count.
bool is_zero_token(const HuffmanTreeToken& t) { return t.code == 0 || t.code == 17 || t.code == 18; }

// The code lengths of `code` as a normal code length code: the run-length
// tokens, a code for the tokens (stored as 3-bit lengths in the fixed
// order), an optional count of tokens that leaves out trailing zeros, and
// the tokens with their extra bits.
void store_full_code(VP8LBitWriter* bw, group_codes* g, const HuffmanTreeCode* code) {
    // Run-length tokens of the code lengths; each token carries a code 0..18 and extra bits for
    // the repeat codes.
    const int num_tokens = VP8LCreateCompressedHuffmanTree(code, g->tokens, code->num_symbols);
    uint32_t token_counts[CODE_LENGTH_CODES] = {0};
    for (int i = 0; i < num_tokens; ++i) ++token_counts[g->tokens[i].code];

    uint8_t lengths[CODE_LENGTH_CODES] = {0};
    uint16_t codes[CODE_LENGTH_CODES] = {0};
    uint8_t rle[CODE_LENGTH_CODES];
    HuffmanTreeCode token_code;
    token_code.num_symbols = CODE_LENGTH_CODES;
    token_code.code_lengths = lengths;
    token_code.codes = codes;
    // Code for the 19 token kinds, limited to 7 bits so that every length fits the 3-bit fields
    // written below.
    VP8LCreateHuffmanTree(token_counts, max_code_length_code_length, rle, g->tree_pool, &token_code);
    int token_symbols = 0;
    for (int i = 0; i < CODE_LENGTH_CODES; ++i) token_symbols += lengths[i] != 0;

    VP8LPutBits(bw, 0, 1);  // normal code length code
    // Trailing zero lengths in storage order are dropped, but at least 4 are always written, since
    // the count is sent as stored - 4 in 4 bits.
    int stored = CODE_LENGTH_CODES;
    while (stored > 4 && lengths[code_length_order[stored - 1]] == 0) --stored;
    VP8LPutBits(bw, static_cast<uint32_t>(stored - 4), 4);
    for (int i = 0; i < stored; ++i) VP8LPutBits(bw, lengths[code_length_order[i]], 3);

    int written = num_tokens;
    // A max_symbol count is sent only when it removes tokens and leaves at least 2. Otherwise the
    // flag is 0 and every token is written.
    int trimmed = num_tokens;
    while (trimmed > 0 && is_zero_token(g->tokens[trimmed - 1])) --trimmed;
    if (trimmed >= 2 && trimmed < num_tokens) {
        // The decoder stops after max_symbol tokens; the lengths after them
        // are 0.
        VP8LPutBits(bw, 1, 1);
        const uint32_t value = static_cast<uint32_t>(trimmed - 2);
        const int nbits = value == 0 ? 0 : BitsLog2Floor(value) + 1;
        // Example: trimmed = 10 gives value 8, nbits 4 and pairs 2, so 1 goes out in 3 bits and 8
        // in 4 bits. With trimmed = 3, value 1 uses pairs 1 and a 2-bit field.
        const int pairs = nbits <= 2 ? 1 : (nbits + 1) / 2;  // length_nbits = 2 x pairs
        VP8LPutBits(bw, static_cast<uint32_t>(pairs - 1), 3);
        VP8LPutBits(bw, value, 2 * pairs);
        written = trimmed;
    } else {
        VP8LPutBits(bw, 0, 1);
    }
    for (int i = 0; i < written; ++i) {
        const HuffmanTreeToken& t = g->tokens[i];
        // When only one token kind has a length, its code takes no bits, so only the extra bits of
        // each token are written.
        if (token_symbols > 1) VP8LPutBits(bw, codes[t.code], lengths[t.code]);
        // Extra bits per repeat token: 2 for 16, 3 for 17 and 7 for 18.
        if (t.code == 16) {
            VP8LPutBits(bw, t.extra_bits, 2);
        } else if (t.code == 17) {
            VP8LPutBits(bw, t.extra_bits, 3);
        } else if (t.code == 18) {
            VP8LPutBits(bw, t.extra_bits, 7);
        }
    }
}

// One prefix code: as a simple code when it has at most two symbols below
// 256, else as a normal code.
void store_code(VP8LBitWriter* bw, group_codes* g, const HuffmanTreeCode* code) {
    // The scan stops at the third used symbol, because only the cases of 0, 1, 2 or more than 2
    // matter here.
    int count = 0;
    int symbols[2] = {0, 0};
    for (int i = 0; i < code->num_symbols && count < 3; ++i) {
        if (code->code_lengths[i] == 0) continue;
        if (count < 2) symbols[count] = i;
        ++count;
    }
    // Value 1 in 4 bits, LSB first, means: simple code, one symbol, 1-bit symbol field, symbol 0.
    if (count == 0) {
        // An empty code: a simple code of the one symbol 0.
        VP8LPutBits(bw, 0x01, 4);
    } else if (count <= 2 && symbols[0] < NUM_LITERAL_CODES && symbols[1] < NUM_LITERAL_CODES) {
        VP8LPutBits(bw, 1, 1);  // simple code
        VP8LPutBits(bw, static_cast<uint32_t>(count - 1), 1);
        // The first symbol takes 1 bit when it is 0 or 1, else 8 bits; a second symbol always
        // takes 8 bits.
        if (symbols[0] <= 1) {
            VP8LPutBits(bw, 0, 1);
            VP8LPutBits(bw, static_cast<uint32_t>(symbols[0]), 1);
        } else {
            VP8LPutBits(bw, 1, 1);
            VP8LPutBits(bw, static_cast<uint32_t>(symbols[0]), 8);
        }
        if (count == 2) VP8LPutBits(bw, static_cast<uint32_t>(symbols[1]), 8);
    } else {
        store_full_code(bw, g, code);
    }
}

// Builds and stores the five codes of one histogram into codes[0..4].
void build_and_store_group(VP8LBitWriter* bw, group_codes* g, const VP8LHistogram* h, HuffmanTreeCode* codes) {
    // The green slot is fed from literal_, which holds green values, length prefixes and cache
    // indices together.
    const uint32_t* counts[codes_per_group] = {h->literal_, h->red_, h->blue_, h->alpha_, h->distance_};
    for (int i = 0; i < codes_per_group; ++i) {
        // Storing comes before clearing, so the stream holds the real single symbol while the
        // in-memory code then writes it with no bits.
        const int used = build_code(counts[i], g, &codes[i]);
        store_code(bw, g, &codes[i]);
        clear_if_single(&codes[i], used);
    }
}

// Writes the symbol's prepared bit-reversed code; a zero length writes nothing.
inline void put_symbol(VP8LBitWriter* bw, const HuffmanTreeCode& code, int symbol) {
    VP8LPutBits(bw, code.codes[symbol], code.code_lengths[symbol]);
}

// The pixels: every literal, cache index and copy of `refs` with the codes
// of the group that the entropy image gives its first pixel.
void write_data(VP8LBitWriter* bw, const VP8LBackwardRefs* refs, int width, int histogram_bits,
                const uint16_t* histogram_symbols, const HuffmanTreeCode* codes) {
    // Blocks per row of the entropy image; with histogram_bits 0 this is 1 and the symbols
    // argument is null, so every pixel uses group 0.
    const int histogram_xsize = histogram_bits > 0 ? static_cast<int>(VP8LSubSampleSize(width, histogram_bits)) : 1;
    int x = 0, y = 0;
    VP8LRefsCursor c = VP8LRefsCursorInit(refs);
    while (VP8LRefsCursorOk(&c)) {
        const PixOrCopy* v = c.cur_pos;
        // The group is looked up at the position where each literal, cache index or copy starts,
        // and it serves that whole item.
        int group = 0;
        if (histogram_symbols != nullptr) {
            group = histogram_symbols[(y >> histogram_bits) * histogram_xsize + (x >> histogram_bits)];
        }
        const HuffmanTreeCode* group_codes = codes + static_cast<size_t>(group) * codes_per_group;
        if (PixOrCopyIsLiteral(v)) {
            // Literal components are written green, red, blue, alpha; components 1, 2, 0, 3 of the
            // ARGB value.
            put_symbol(bw, group_codes[code_green], static_cast<int>(PixOrCopyLiteral(v, 1)));
            put_symbol(bw, group_codes[code_red], static_cast<int>(PixOrCopyLiteral(v, 2)));
            put_symbol(bw, group_codes[code_blue], static_cast<int>(PixOrCopyLiteral(v, 0)));
            put_symbol(bw, group_codes[code_alpha], static_cast<int>(PixOrCopyLiteral(v, 3)));
        } else if (PixOrCopyIsCacheIdx(v)) {
            // Cache indices follow the 256 literals and the length prefixes in the green alphabet.
            put_symbol(bw, group_codes[code_green],
                       NUM_LITERAL_CODES + NUM_LENGTH_CODES + static_cast<int>(PixOrCopyCacheIdx(v)));
        } else {
            int code, n_bits, bits;
            // Length and distance each go out as a prefix symbol plus raw extra bits; the length
            // prefix sits in green after the 256 literals.
            VP8LPrefixEncode(static_cast<int>(PixOrCopyLength(v)), &code, &n_bits, &bits);
            put_symbol(bw, group_codes[code_green], NUM_LITERAL_CODES + code);
            VP8LPutBits(bw, static_cast<uint32_t>(bits), n_bits);
            VP8LPrefixEncode(static_cast<int>(PixOrCopyDistance(v)), &code, &n_bits, &bits);
            put_symbol(bw, group_codes[code_distance], code);
            VP8LPutBits(bw, static_cast<uint32_t>(bits), n_bits);
        }
        x += static_cast<int>(PixOrCopyLength(v));
        // A copy can run past several rows, so the column wraps as often as needed and the row
        // index advances each time.
        while (x >= width) {
            x -= width;
            ++y;
        }
        VP8LRefsCursorNext(&c);
    }
}

// Ceiling of width * height over MAX_REFS_BLOCK_PER_IMAGE, which is 1 for a one-pixel image.
int refs_block_size(int width, int height) { return (width * height - 1) / MAX_REFS_BLOCK_PER_IMAGE + 1; }

// One writing of the main image from one parse: cache bit, entropy image,
// prefix codes, pixels.
WebPEncodingError write_candidate(VP8LBitWriter* bw, const VP8LBackwardRefs* refs, int cache_bits, int width,
                                  int height, int quality, int low_effort, int histogram_bits,
                                  const WebPPicture* pic) {
    // Entropy image size in blocks of 1 << histogram_bits pixels, rounded up per axis.
    const int xsize = static_cast<int>(VP8LSubSampleSize(width, histogram_bits));
    const int ysize = static_cast<int>(VP8LSubSampleSize(height, histogram_bits));
    const int image_size = xsize * ysize;
    WebPEncodingError err = VP8_ENC_OK;
    int percent = 0;
    group_codes g;
    uint32_t* histogram_argb = nullptr;
    VP8LHistogramSet* set = VP8LAllocateHistogramSet(image_size, cache_bits);
    VP8LHistogram* tmp = VP8LAllocateHistogram(cache_bits);
    uint16_t* symbols = static_cast<uint16_t*>(WebPSafeMalloc(static_cast<uint64_t>(image_size), sizeof(uint16_t)));
    if (set == nullptr || tmp == nullptr || symbols == nullptr) {
        err = VP8_ENC_ERROR_OUT_OF_MEMORY;
        goto done;
    }
    VP8LHistogramSetClear(set);
    // Clustering sets set->size to the number of groups and fills symbols with one group index per
    // block; the codes can only be allocated after this.
    if (!VP8LGetHistoImageSymbols(width, height, refs, quality, low_effort, histogram_bits, cache_bits, set, tmp,
                                  symbols, pic, 0, &percent)) {
        // The library's own error code is kept when it set one; otherwise the failure is reported
        // as out of memory.
        err = pic->error_code != VP8_ENC_OK ? pic->error_code : VP8_ENC_ERROR_OUT_OF_MEMORY;
        goto done;
    }
    if (!allocate_codes(&g, set->size, cache_bits)) {
        err = VP8_ENC_ERROR_OUT_OF_MEMORY;
        goto done;
    }

    if (cache_bits > 0) {
        VP8LPutBits(bw, 1, 1);
        VP8LPutBits(bw, static_cast<uint32_t>(cache_bits), 4);
    } else {
        VP8LPutBits(bw, 0, 1);
    }
    if (set->size > 1) {
        // The entropy image: the group of each block in red and green.
        VP8LPutBits(bw, 1, 1);
        // The block size is sent as histogram_bits - 2 in 3 bits.
        VP8LPutBits(bw, static_cast<uint32_t>(histogram_bits - 2), 3);
        histogram_argb = static_cast<uint32_t*>(WebPSafeMalloc(static_cast<uint64_t>(image_size), sizeof(uint32_t)));
        if (histogram_argb == nullptr) {
            err = VP8_ENC_ERROR_OUT_OF_MEMORY;
            goto done;
        }
        // Shifting by 8 puts the group index in green, and anything above 255 in red.
        for (int i = 0; i < image_size; ++i) histogram_argb[i] = static_cast<uint32_t>(symbols[i]) << 8;
        // The entropy image is itself a sub-image with one group and no cache.
        err = vp8l_encode_image_no_huffman(bw, histogram_argb, xsize, ysize, quality, low_effort, pic);
        if (err != VP8_ENC_OK) goto done;
    } else {
        VP8LPutBits(bw, 0, 1);
    }
    for (int i = 0; i < set->size; ++i) {
        build_and_store_group(bw, &g, set->histograms[i], g.codes + static_cast<size_t>(i) * codes_per_group);
    }
    write_data(bw, refs, width, histogram_bits, set->size > 1 ? symbols : nullptr, g.codes);
    // A writer that failed to grow its buffer is reported as out of memory.
    if (bw->error_) err = VP8_ENC_ERROR_OUT_OF_MEMORY;

done:
    // Every exit comes through here; g and the null pointers start empty, so releasing parts never
    // allocated frees nothing.
    release_codes(&g);
    WebPSafeFree(histogram_argb);
    WebPSafeFree(symbols);
    VP8LFreeHistogram(tmp);
    VP8LFreeHistogramSet(set);
    return err;
}

// Written length in bits: whole bytes already flushed plus the bits still pending.
uint64_t bit_count(const VP8LBitWriter* bw) {
    return static_cast<uint64_t>(bw->cur_ - bw->buf_) * 8 + static_cast<uint64_t>(bw->used_);
}

// Stores an error in the picture only on failure, so an earlier code is not overwritten by
// success.
WebPEncodingError set_error(const WebPPicture* pic, WebPEncodingError err) {
    if (err != VP8_ENC_OK) const_cast<WebPPicture*>(pic)->error_code = err;
    return err;
}

}  // namespace

// Copies every whole byte, then the pending bits in chunks of up to 16, lowest first, so that `to`
// need not be byte-aligned. Example: 20 pending bits go as 16 then 4.
void vp8l_append_bits(VP8LBitWriter* to, const VP8LBitWriter* from) {
    const size_t bytes = static_cast<size_t>(from->cur_ - from->buf_);
    for (size_t i = 0; i < bytes; ++i) VP8LPutBits(to, from->buf_[i], 8);
    vp8l_atype_t bits = from->bits_;
    int used = from->used_;
    while (used > 0) {
        const int n = used > 16 ? 16 : used;
        VP8LPutBits(to, static_cast<uint32_t>(bits & ((1u << n) - 1)), n);
        bits >>= n;
        used -= n;
    }
}

// Writes a sub-image: one group, no colour cache and no entropy-image flag, with only the cache
// bit before the five codes. The error, if any, is also set in the picture.
WebPEncodingError vp8l_encode_image_no_huffman(VP8LBitWriter* bw, const uint32_t* argb, int width, int height,
                                               int quality, int low_effort, const WebPPicture* pic) {
    WebPEncodingError err = VP8_ENC_OK;
    int percent = 0;
    int cache_bits = 0;
    VP8LHashChain hash_chain;
    VP8LBackwardRefs refs[2];
    group_codes g;
    VP8LHistogram* histogram = nullptr;
    std::memset(&hash_chain, 0, sizeof(hash_chain));
    // The parse search needs two refs buffers; only the first is written here.
    for (VP8LBackwardRefs& r : refs) VP8LBackwardRefsInit(&r, refs_block_size(width, height));

    if (!VP8LHashChainInit(&hash_chain, width * height) || !allocate_codes(&g, 1, 0) ||
        (histogram = VP8LAllocateHistogram(0)) == nullptr) {
        err = VP8_ENC_ERROR_OUT_OF_MEMORY;
        goto done;
    }
    // A cache size limit of 0 keeps the parse free of cache indices, which matches the single 0
    // bit written below.
    if (!VP8LHashChainFill(&hash_chain, quality, argb, width, height, low_effort, pic, 0, &percent) ||
        !VP8LGetBackwardReferences(width, height, argb, quality, low_effort, kLZ77Standard | kLZ77RLE, 0, 0,
                                   &hash_chain, refs, &cache_bits, pic, 0, &percent)) {
        err = pic->error_code != VP8_ENC_OK ? pic->error_code : VP8_ENC_ERROR_OUT_OF_MEMORY;
        goto done;
    }
    VP8LHistogramCreate(histogram, &refs[0], 0);

    VP8LPutBits(bw, 0, 1);  // no colour cache
    build_and_store_group(bw, &g, histogram, g.codes);
    write_data(bw, &refs[0], width, 0, nullptr, g.codes);
    if (bw->error_) err = VP8_ENC_ERROR_OUT_OF_MEMORY;

done:
    VP8LFreeHistogram(histogram);
    release_codes(&g);
    for (VP8LBackwardRefs& r : refs) VP8LBackwardRefsClear(&r);
    VP8LHashChainClear(&hash_chain);
    return set_error(pic, err);
}

WebPEncodingError vp8l_encode_image_internal(VP8LBitWriter* bw, const uint32_t* argb, VP8LHashChain* hash_chain,
                                             VP8LBackwardRefs refs[3], int width, int height, int quality,
                                             int low_effort, const vp8l_lz77_trial* trials, int trial_count,
                                             int cache_bits_max, int histogram_bits, const WebPPicture* pic,
                                             int* cache_bits) {
    // Tries every parse listed in `trials` and appends to bw only the candidate with the fewest
    // bits. Its cache size goes to *cache_bits; with no trial, nothing is appended and *cache_bits
    // is unchanged. Errors stop the search and are also set in the picture.
    int percent = 0;
    VP8LBitWriter best, trial;
    std::memset(&best, 0, sizeof(best));
    std::memset(&trial, 0, sizeof(trial));
    bool have_best = false;
    uint64_t best_bits = 0;
    int best_cache_bits = 0;
    WebPEncodingError err = VP8_ENC_OK;
    // Starting capacity for each scratch writer in bytes; for 100x100 pixels it is 10000 / 4 + 256
    // = 2756.
    const size_t size_hint = static_cast<size_t>(width) * height / 4 + 256;

    // The hash chain is filled once and shared by all trials.
    if (!VP8LHashChainFill(hash_chain, quality, argb, width, height, low_effort, pic, 0, &percent)) {
        return set_error(pic, VP8_ENC_ERROR_OUT_OF_MEMORY);
    }
    for (int t = 0; t < trial_count && err == VP8_ENC_OK; ++t) {
        int parse_cache_bits = 0;
        if (!VP8LGetBackwardReferences(width, height, argb, quality, low_effort, trials[t].lz77_types,
                                       cache_bits_max, trials[t].do_no_cache, hash_chain, refs, &parse_cache_bits,
                                       pic, 0, &percent)) {
            err = pic->error_code != VP8_ENC_OK ? pic->error_code : VP8_ENC_ERROR_OUT_OF_MEMORY;
            break;
        }
        // The best parse with its cache size, and, when asked, the best
        // parse without cache (kept by the search in the second buffer).
        const int candidates = (trials[t].do_no_cache && parse_cache_bits > 0) ? 2 : 1;
        for (int c = 0; c < candidates; ++c) {
            const int candidate_cache_bits = c == 0 ? parse_cache_bits : 0;
            // The trial writer is set up again for every candidate, since the one before was
            // either swapped into best or wiped.
            if (!VP8LBitWriterInit(&trial, size_hint)) {
                err = VP8_ENC_ERROR_OUT_OF_MEMORY;
                break;
            }
            err = write_candidate(&trial, &refs[c], candidate_cache_bits, width, height, quality, low_effort,
                                  histogram_bits, pic);
            if (err != VP8_ENC_OK) break;
            const uint64_t bits = bit_count(&trial);
            // Only strictly fewer bits win, so on a tie the earlier candidate stays.
            if (!have_best || bits < best_bits) {
                // The old best buffer moves into trial and is wiped just below.
                std::swap(trial, best);
                have_best = true;
                best_bits = bits;
                best_cache_bits = candidate_cache_bits;
            }
            VP8LBitWriterWipeOut(&trial);
        }
    }
    if (err == VP8_ENC_OK && have_best) {
        vp8l_append_bits(bw, &best);
        if (bw->error_) err = VP8_ENC_ERROR_OUT_OF_MEMORY;
        *cache_bits = best_cache_bits;
    }
    // Both scratch writers are wiped on every exit from the loop, success or failure.
    VP8LBitWriterWipeOut(&trial);
    VP8LBitWriterWipeOut(&best);
    return set_error(pic, err);
}
