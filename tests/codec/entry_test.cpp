// Entry points on standard containers: decode and encode into vectors, the
// filter-type reader, and the file helpers.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "libs/data/lodepng/lodepng.h"
#include "test_support.h"

namespace {

using namespace codec_test;

std::string fixture(const char* name) {
    return std::string(VARPI_TEST_DATA) + "/codec/" + name;
}

TEST(CodecEntry, DecodeAndEncodeAppend) {
    const Bytes png = make_png(2, 1, 8, 2, {0, 1, 2, 3, 4, 5, 6});
    lodepng::State state;
    Bytes pixels = {42};
    unsigned w, h;
    ASSERT_EQ(lodepng::decode(pixels, w, h, state, png), 0u);
    EXPECT_EQ(pixels, (Bytes{42, 1, 2, 3, 255, 4, 5, 6, 255}));

    // One byte short of w x h x 4: 84, nothing appended, error untouched.
    Bytes out = {7};
    state.error = 1;
    const Bytes short_input(2 * 2 * 4 - 1, 0);
    EXPECT_EQ(lodepng::encode(out, short_input, 2, 2, state, SortParams()), 84u);
    EXPECT_EQ(out, Bytes{7});
    EXPECT_EQ(state.error, 1u);
}

// A 3 x 5 grey image, Adam7, whose lines carry chosen filter types. For 3
// columns the passes hold: pass 1 row 0 (1 pixel), pass 3 row 4 (1), pass 4
// rows 0 and 4 (1 each at column 2), pass 5 rows 2 (2 pixels: columns 0,
// 2), pass 6 rows 0, 2, 4 (column 1), pass 7 rows 1, 3 (3 pixels).
Bytes interlaced_3x5() {
    Bytes f;
    auto line = [&](unsigned char type, int pixels) {
        f.push_back(type);
        f.insert(f.end(), pixels, 0);
    };
    line(0, 1);                      // pass 1
    line(0, 1);                      // pass 3 (rows 4)
    line(0, 1), line(0, 1);          // pass 4: rows 0 and 4, column 2
    line(0, 2);                      // pass 5: row 2
    line(1, 1), line(2, 1), line(3, 1);  // pass 6: rows 0, 2, 4
    line(4, 3), line(0, 3);          // pass 7: rows 1, 3
    return make_png(3, 5, 8, 0, f, {}, 1);
}

TEST(CodecEntry, FilterTypes) {
    // Non-interlaced, five rows with types 0 to 4.
    Bytes f;
    for (unsigned char t = 0; t < 5; ++t) f.insert(f.end(), {t, 0, 0});
    const Bytes png = make_png(2, 5, 8, 0, f);
    Bytes types = {9, 9};
    ASSERT_EQ(lodepng::getFilterTypes(types, png, 5), 0u);
    EXPECT_EQ(types, (Bytes{0, 1, 2, 3, 4}));

    // Adam7: sixth-pass and seventh-pass lines interleaved.
    types.clear();
    ASSERT_EQ(lodepng::getFilterTypes(types, interlaced_3x5(), 5), 0u);
    EXPECT_EQ(types, (Bytes{1, 4, 2, 0, 3}));
    std::vector<Bytes> passes;
    ASSERT_EQ(lodepng::getFilterTypesInterlaced(passes, interlaced_3x5()), 0u);
    ASSERT_EQ(passes.size(), 7u);
    EXPECT_EQ(passes[5], (Bytes{1, 2, 3}));
    EXPECT_EQ(passes[6], (Bytes{4, 0}));

    // One pixel wide: no sixth pass, so even rows read 0.
    types.clear();
    ASSERT_EQ(lodepng::getFilterTypes(types, read_file(fixture("interlaced-one-wide.png")), 5), 0u);
    EXPECT_EQ(types, (Bytes{0, 2, 0, 2, 0}));
}

TEST(CodecEntry, FilterTypesAcceptWhatTheDecoderAccepts) {
    struct Case {
        const char* name;
        Bytes png;
        unsigned expected;
    };
    Bytes bad_crc = make_png(2, 1, 8, 0, {1, 5, 5});
    bad_crc[bad_crc.size() - 13] ^= 1;
    const Case cases[] = {
        // Bytes after IEND that are no chunk: the decoder ignores them.
        {"bytes after IEND", read_file(fixture("after-iend.png")), 0},
        // A chunk type that is no four letters, ancillary by its first byte.
        {"odd ancillary type", make_png(2, 1, 8, 0, {1, 5, 5}, {chunk("a#1!", {1, 2})}), 0},
        {"no IDAT", png_from_chunks({chunk("IHDR", ihdr_data(2, 1, 8, 0)), chunk("IEND", {})}), 1},
        {"IDAT CRC wrong", bad_crc, 1},
        {"animation", read_file(fixture("apng-two-frames.png")), 1},
        {"filter type 5", make_png(2, 1, 8, 0, {5, 5, 5}), 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes pixels;
        unsigned w = 0, h = 0;
        lodepng::State state;
        const unsigned decoded = lodepng::decode(pixels, w, h, state, c.png);
        Bytes types = {9};
        EXPECT_EQ(lodepng::getFilterTypes(types, c.png, h), c.expected);
        if (c.expected == 0) {
            EXPECT_EQ(decoded, 0u);
            EXPECT_EQ(types.size(), h);
        } else {
            EXPECT_NE(decoded, 0u);
            EXPECT_EQ(types, Bytes{9});  // left alone
        }
    }
}

TEST(CodecEntry, FileHelpers) {
    const std::string dir = make_temp_dir();
    ASSERT_FALSE(dir.empty());
    Bytes buffer = {1};
    EXPECT_EQ(lodepng::load_file(buffer, dir + "/missing.png"), 78u);
    EXPECT_TRUE(buffer.empty());
    buffer = {1};
    EXPECT_EQ(lodepng::load_file(buffer, dir), 78u);  // a folder
    EXPECT_TRUE(buffer.empty());

    // A rewrite keeps the permission bits.
    const std::string target = dir + "/a.png";
    write_file(target, {1, 2, 3});
    chmod(target.c_str(), 0640);
    ASSERT_EQ(lodepng::save_file({4, 5, 6, 7}, target), 0u);
    ASSERT_EQ(lodepng::load_file(buffer, target), 0u);
    EXPECT_EQ(buffer, (Bytes{4, 5, 6, 7}));
    struct stat st;
    ASSERT_EQ(stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);

    // Failed writes report it and leave what was there.
    const std::string folder = dir + "/folder.png";
    mkdir(folder.c_str(), 0755);
    EXPECT_EQ(lodepng::save_file({1}, folder), 79u);
    EXPECT_TRUE(S_ISDIR((stat(folder.c_str(), &st), st.st_mode)));
    EXPECT_EQ(lodepng::save_file({1}, dir + "/no/such/folder.png"), 79u);
    remove_tree(dir);
}

}  // namespace
