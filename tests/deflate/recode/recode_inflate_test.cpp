// Stream to tokens: streams made by zlib at every level and strategy decode
// to tokens that expand to the original data, and the re-encoded stream
// decodes (by zlib) to the same data and (by us) to the same tokens. Cut,
// corrupt and random streams give an error, never a crash, hang or unbounded
// growth.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "deflate/recode/recode.h"
#include "tests/deflate/recode/recode_test_util.h"
#include "tests/support/zlib_reference.h"

namespace {

using namespace recode_test;

// Bits for hand-made streams: header fields and extra bits go least
// significant first, Huffman codes most significant first.
struct bit_packer {
    bytes out;
    uint32_t buf = 0;
    int n = 0;
    void put(uint32_t value, int count) {
        for (int i = 0; i < count; ++i) bit((value >> i) & 1);
    }
    void code(uint32_t value, int len) {
        for (int i = len - 1; i >= 0; --i) bit((value >> i) & 1);
    }
    void bit(uint32_t b) {
        buf |= b << n;
        if (++n == 8) {
            out.push_back(static_cast<uint8_t>(buf));
            buf = 0;
            n = 0;
        }
    }
    bytes done() {
        bytes r = out;
        if (n) r.push_back(static_cast<uint8_t>(buf));
        return r;
    }
};

struct data_case {
    const char* name;
    bytes data;
};

const std::vector<data_case>& test_data() {
    static const std::vector<data_case> cases = {
        {"image_rgb", image_like(96, 64, 3, 1)},
        {"image_rgba", image_like(160, 120, 4, 2)},
        {"random", random_bytes(40000, 3)},
        {"repetitive", repetitive(60000, 4)},
        {"zeros", bytes(140000, 0)},  // length-258 matches; stored blocks above 65,535 bytes
    };
    return cases;
}

struct stream_case {
    const char* name;
    zlib_setup setup;
    int expect_only;  // -1, or the one block type every block must have
    int expect_some;  // -1, or a block type the image streams must contain
};

const stream_case kStreams[] = {
    {"level0", {0, Z_DEFAULT_STRATEGY, 8, 0}, 0, 0},
    {"level1", {1, Z_DEFAULT_STRATEGY, 8, 0}, -1, 2},
    {"level2", {2, Z_DEFAULT_STRATEGY, 8, 0}, -1, 2},
    {"level3", {3, Z_DEFAULT_STRATEGY, 8, 0}, -1, 2},
    {"level4", {4, Z_DEFAULT_STRATEGY, 8, 0}, -1, 2},
    {"level5", {5, Z_DEFAULT_STRATEGY, 8, 0}, -1, 2},
    {"level6", {6, Z_DEFAULT_STRATEGY, 8, 0}, -1, 2},
    {"level7", {7, Z_DEFAULT_STRATEGY, 8, 0}, -1, 2},
    {"level8", {8, Z_DEFAULT_STRATEGY, 8, 0}, -1, 2},
    {"level9", {9, Z_DEFAULT_STRATEGY, 8, 0}, -1, 2},
    {"fixed1", {1, Z_FIXED, 8, 0}, -1, 1},
    {"fixed9", {9, Z_FIXED, 8, 0}, -1, 1},
    {"full_flush", {6, Z_DEFAULT_STRATEGY, 8, 3000}, -1, 2},
    {"small_buffers", {9, Z_DEFAULT_STRATEGY, 1, 0}, -1, 2},
    {"huffman_only", {6, Z_HUFFMAN_ONLY, 8, 0}, -1, 2},
    {"rle", {6, Z_RLE, 8, 0}, -1, 2},
};

TEST(RecodeInflate, ZlibStreamsDecodeAndRoundTrip) {
    for (const stream_case& sc : kStreams) {
        for (const data_case& dc : test_data()) {
            SCOPED_TRACE(std::string(sc.name) + " / " + dc.name);
            bytes stream = zlib_deflate_raw(dc.data, sc.setup);
            ASSERT_FALSE(stream.empty());
            std::vector<int> types = zlib_block_types(stream);
            ASSERT_FALSE(types.empty());
            if (sc.expect_only >= 0) {
                for (int t : types) EXPECT_EQ(t, sc.expect_only);
            }
            if (sc.expect_some >= 0 && std::string(dc.name).rfind("image", 0) == 0) {
                EXPECT_TRUE(has_type(types, sc.expect_some));
            }
            if (sc.setup.flush_every || sc.setup.mem_level == 1) {
                EXPECT_GT(types.size(), 1u);
            }
            if (sc.setup.strategy == Z_FIXED) {
                EXPECT_FALSE(has_type(types, 2));
            }

            token_list tokens;
            ASSERT_EQ(recode_inflate(stream.data(), stream.size(), &tokens.t, dc.data.size()), 0);
            EXPECT_LE(tokens.t.count, dc.data.size());
            bytes expanded;
            ASSERT_TRUE(expand_tokens(tokens.t, &expanded));
            ASSERT_EQ(expanded, dc.data);

            // One byte less than the data is too little.
            token_list capped;
            EXPECT_EQ(recode_inflate(stream.data(), stream.size(), &capped.t, dc.data.size() - 1), -1);

            int result = -1;
            bytes rebuilt = recode_to_bytes(tokens.t, &result);
            ASSERT_EQ(result, 0);
            bytes inflated;
            ASSERT_TRUE(zlib_inflate_raw(rebuilt, &inflated));
            ASSERT_EQ(inflated, dc.data);
            token_list again;
            ASSERT_EQ(recode_inflate(rebuilt.data(), rebuilt.size(), &again.t, dc.data.size()), 0);
            EXPECT_TRUE(same_tokens(tokens.t, again.t));
        }
    }
}

// Real PNG image data: the joined IDAT chunks less the zlib header and
// Adler-32.
TEST(RecodeInflate, PngSuiteImageData) {
    const std::string dir = VARPI_PNGSUITE "/";
    const char* files[] = {"basic/basn0g01.png", "basic/basn0g08.png", "basic/basn2c08.png",
                           "basic/basn2c16.png", "basic/basn3p04.png", "basic/basn4a16.png",
                           "basic/basn6a08.png", "basic/basn6a16.png", "zlib/z00n2c08.png",
                           "zlib/z03n2c08.png",  "zlib/z06n2c08.png",  "zlib/z09n2c08.png"};
    int found = 0;
    for (const char* name : files) {
        SCOPED_TRACE(name);
        bytes idat = test_support::png_file_idat(dir + name);
        if (idat.size() <= 6) continue;
        ++found;
        bytes data;
        ASSERT_TRUE(zlib_inflate_raw(idat.data() + 2, idat.size() - 6, &data));
        token_list tokens;
        ASSERT_EQ(recode_inflate(idat.data() + 2, idat.size() - 6, &tokens.t, data.size()), 0);
        bytes expanded;
        ASSERT_TRUE(expand_tokens(tokens.t, &expanded));
        ASSERT_EQ(expanded, data);
        bytes rebuilt = recode_to_bytes(tokens.t);
        bytes inflated;
        ASSERT_TRUE(zlib_inflate_raw(rebuilt, &inflated));
        ASSERT_EQ(inflated, data);
    }
    EXPECT_EQ(found, static_cast<int>(std::size(files)));
}

// A stream cut anywhere before its end is incomplete: the decoder must say
// so, for streams of every block type, zlib's and our own, and must stop
// where the data ends rather than go on reading zero bits (the limit here is
// far above the data, so only the end of the data can stop it).
TEST(RecodeInflate, CutStreamsFail) {
    bytes image = image_like(40, 24, 3, 5);
    std::vector<bytes> streams = {
        zlib_deflate_raw(image, {6, Z_DEFAULT_STRATEGY, 8, 700}),  // dynamic, several blocks
        zlib_deflate_raw(image, {6, Z_FIXED, 8, 0}),
        zlib_deflate_raw(random_bytes(1500, 6), {0, Z_DEFAULT_STRATEGY, 8, 500}),  // stored
    };
    token_list tokens;
    ASSERT_EQ(recode_inflate(streams[0].data(), streams[0].size(), &tokens.t, image.size()), 0);
    streams.push_back(recode_to_bytes(tokens.t));
    for (size_t k = 0; k < streams.size(); ++k) {
        const bytes& s = streams[k];
        ASSERT_FALSE(s.empty());
        token_list whole;
        ASSERT_EQ(recode_inflate(s.data(), s.size(), &whole.t, 1 << 20), 0);
        for (size_t cut = 0; cut < s.size(); ++cut) {
            token_list part;
            ASSERT_EQ(recode_inflate(s.data(), cut, &part.t, 1 << 20), -1)
                << "stream " << k << " cut at " << cut;
            ASSERT_LE(part.t.count, whole.t.count) << "stream " << k << " cut at " << cut;
        }
    }
}

// Whenever zlib accepts bytes as a stream, so does the decoder, with the same
// data (it is more lenient, never stricter). Random bytes and valid streams
// with a few bytes changed; none may crash or hang.
TEST(RecodeInflate, RandomAndCorruptStreams) {
    std::mt19937 rng(7);
    const bytes valid = zlib_deflate_raw(image_like(48, 32, 3, 8), {6, Z_DEFAULT_STRATEGY, 8, 1500});
    int zlib_ok = 0;
    for (int trial = 0; trial < 4000; ++trial) {
        bytes s;
        if (trial % 2 == 0) {
            s = random_bytes(rng() % 300, static_cast<uint32_t>(rng()));
            if (!s.empty() && trial % 4 == 0) s[0] = static_cast<uint8_t>((s[0] & ~6) | 2);  // a fixed block
        } else {
            s = valid;
            for (int k = 1 + static_cast<int>(rng() % 3); k > 0; --k)
                s[rng() % s.size()] ^= static_cast<uint8_t>(1 + rng() % 255);
        }
        token_list tokens;
        int r = recode_inflate(s.data(), s.size(), &tokens.t, 1 << 20);
        ASSERT_TRUE(r == 0 || r == -1);
        bytes reference;
        if (zlib_inflate_raw(s.data(), s.size(), &reference)) {
            ++zlib_ok;
            ASSERT_EQ(r, 0) << "trial " << trial;
            bytes expanded;
            ASSERT_TRUE(expand_tokens(tokens.t, &expanded));
            ASSERT_EQ(expanded, reference);
        }
    }
    EXPECT_GT(zlib_ok, 0);
}

// A tiny stream that claims a lot of data stops at the limit, with a token
// list no longer than the limit.
TEST(RecodeInflate, DecodedSizeIsCapped) {
    const bytes zeros(4 << 20, 0);
    const bytes stream = zlib_deflate_raw(zeros, {9, Z_DEFAULT_STRATEGY, 8, 0});
    ASSERT_LT(stream.size(), 8000u);
    struct {
        size_t limit;
        int result;
    } cases[] = {{zeros.size(), 0}, {zeros.size() - 1, -1}, {65536, -1}, {0, -1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.limit);
        token_list tokens;
        EXPECT_EQ(recode_inflate(stream.data(), stream.size(), &tokens.t, c.limit), c.result);
        size_t decoded = 0;
        for (size_t i = 0; i < tokens.t.count; ++i)
            decoded += tokens.t.data[i].length ? tokens.t.data[i].length : 1;
        EXPECT_LE(decoded, c.limit);
    }
    // A stored block longer than the limit.
    const bytes stored = {0x01, 0x05, 0x00, 0xfa, 0xff, 'a', 'b', 'c', 'd', 'e'};
    token_list tokens;
    EXPECT_EQ(recode_inflate(stored.data(), stored.size(), &tokens.t, 4), -1);
    EXPECT_EQ(tokens.t.count, 0u);
}

// Fixed-code bits of RFC 1951: literal/length symbols and distance codes.
void fixed_symbol(bit_packer* b, int sym) {
    if (sym < 144)
        b->code(0x30 + sym, 8);
    else if (sym < 256)
        b->code(0x190 + sym - 144, 9);
    else if (sym < 280)
        b->code(sym - 256, 7);
    else
        b->code(0xc0 + sym - 280, 8);
}

// A dynamic header whose code-length code has two codes of 1 bit: `one`
// gets code 0 and `other` code 1 (`one` < `other`).
void two_symbol_clen_header(bit_packer* b, int hlit, int hdist) {
    b->put(hlit, 5);
    b->put(hdist, 5);
    b->put(14, 4);  // 18 code-length-code lengths, up to symbol 1 in the order
    const int order[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};
    for (int i = 0; i < 18; ++i) b->put(order[i] == 1 || order[i] == 18 ? 1 : 0, 3);
}
// With that header: a length of 1 (code 0) and a run of zeros (code 1).
void clen_one(bit_packer* b) {
    b->code(0, 1);
}
void clen_zeros(bit_packer* b, int n) {
    b->code(1, 1);
    b->put(n - 11, 7);
}

struct edge_case {
    const char* name;
    bytes stream;
    int result;
    std::vector<recode_token> tokens;  // checked when result is 0
};

std::vector<edge_case> edge_cases() {
    std::vector<edge_case> cases;
    cases.push_back({"empty_fixed_block", {0x03, 0x00}, 0, {}});
    cases.push_back({"empty_stored_block", {0x01, 0x00, 0x00, 0xff, 0xff}, 0, {}});
    cases.push_back({"stored_nlen_ignored",
                     {0x01, 0x03, 0x00, 0x00, 0x00, 'a', 'b', 'c'},
                     0,
                     {{0, 0, 'a'}, {0, 0, 'b'}, {0, 0, 'c'}}});
    cases.push_back({"stored_cut", {0x01, 0x05, 0x00, 0xfa, 0xff, 'a', 'b'}, -1, {}});
    cases.push_back({"stored_no_len", {0x01, 0x05, 0x00}, -1, {}});
    cases.push_back({"no_final_block", {0x00, 0x00, 0x00, 0xff, 0xff}, -1, {}});
    cases.push_back({"empty_input", {}, -1, {}});
    cases.push_back({"block_type_3", {0x07, 0x00, 0x00, 0x00}, -1, {}});
    cases.push_back({"trailing_bytes_ignored", {0x03, 0x00, 0xde, 0xad}, 0, {}});
    {
        // Length symbol 284 with extra bits 31: length 258.
        bit_packer b;
        b.put(1, 1);
        b.put(1, 2);
        fixed_symbol(&b, 'x');
        fixed_symbol(&b, 284);
        b.put(31, 5);
        b.code(0, 5);  // distance 1
        fixed_symbol(&b, 256);
        cases.push_back({"length_284_31", b.done(), 0, {{0, 0, 'x'}, {258, 1, 0}}});
    }
    {
        // Distance symbols reaching the far end: 29 with all extra bits is 32,768.
        bit_packer b;
        b.put(1, 1);
        b.put(1, 2);
        fixed_symbol(&b, 285);
        b.code(29, 5);
        b.put(8191, 13);
        fixed_symbol(&b, 256);
        cases.push_back({"distance_32768", b.done(), 0, {{258, 32768, 0}}});
    }
    for (int sym : {286, 287}) {
        bit_packer b;
        b.put(1, 1);
        b.put(1, 2);
        fixed_symbol(&b, sym);
        b.code(0, 5);
        fixed_symbol(&b, 256);
        b.put(0, 16);
        cases.push_back({sym == 286 ? "length_symbol_286" : "length_symbol_287", b.done(), -1, {}});
    }
    for (int dist : {30, 31}) {
        // Not in the fixed table: decoding fails after 15 bits.
        bit_packer b;
        b.put(1, 1);
        b.put(1, 2);
        fixed_symbol(&b, 257);
        b.code(dist, 5);
        b.put(0, 32);
        cases.push_back({dist == 30 ? "fixed_distance_30" : "fixed_distance_31", b.done(), -1, {}});
    }
    {
        // A dynamic header starting with a repeat of nothing.
        bit_packer b;
        b.put(1, 1);
        b.put(2, 2);
        b.put(0, 5);
        b.put(0, 5);
        b.put(0, 4);  // four code-length-code lengths: 16, 17, 18, 0
        b.put(1, 3);  // 16: code 1
        b.put(0, 3);
        b.put(0, 3);
        b.put(1, 3);  // 0: code 0
        b.code(1, 1);
        b.put(0, 2);
        b.put(0, 32);
        cases.push_back({"dynamic_first_repeat", b.done(), -1, {}});
    }
    {
        // 257 + 20 lengths; a run of 138 zeros asked for where 20 remain fills
        // those 20. Literal 'A' and end-of-block get one bit each.
        bit_packer b;
        b.put(1, 1);
        b.put(2, 2);
        two_symbol_clen_header(&b, 0, 19);
        clen_zeros(&b, 65);
        clen_one(&b);  // 'A'
        clen_zeros(&b, 138);
        clen_zeros(&b, 52);   // up to 256
        clen_one(&b);         // end of block
        clen_zeros(&b, 138);  // the 20 distance lengths, cut
        b.code(0, 1);
        b.code(0, 1);
        b.code(1, 1);
        cases.push_back({"dynamic_zero_run_cut", b.done(), 0, {{0, 0, 'A'}, {0, 0, 'A'}}});
    }
    for (int dist_code : {0, 1}) {
        // Distance symbols 30 and 31 sent in a dynamic header (HDIST 31).
        bit_packer b;
        b.put(1, 1);
        b.put(2, 2);
        two_symbol_clen_header(&b, 1, 31);
        clen_zeros(&b, 138);
        clen_zeros(&b, 118);
        clen_one(&b);  // 256: code 0
        clen_one(&b);  // 257: code 1
        clen_zeros(&b, 30);
        clen_one(&b);  // distance 30: code 0
        clen_one(&b);  // distance 31: code 1
        b.code(1, 1);  // length 3
        b.code(dist_code, 1);
        b.code(0, 1);
        cases.push_back({dist_code == 0 ? "dynamic_distance_30" : "dynamic_distance_31", b.done(), -1, {}});
    }
    return cases;
}

TEST(RecodeInflate, EdgeCases) {
    for (const edge_case& c : edge_cases()) {
        SCOPED_TRACE(c.name);
        token_list tokens;
        ASSERT_EQ(recode_inflate(c.stream.data(), c.stream.size(), &tokens.t, 1 << 20), c.result);
        if (c.result != 0) continue;
        ASSERT_EQ(tokens.t.count, c.tokens.size());
        for (size_t i = 0; i < c.tokens.size(); ++i) {
            EXPECT_EQ(tokens.t.data[i].length, c.tokens[i].length);
            EXPECT_EQ(tokens.t.data[i].distance, c.tokens[i].distance);
            EXPECT_EQ(tokens.t.data[i].literal, c.tokens[i].literal);
        }
    }
}

}  // namespace
