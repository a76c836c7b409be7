// Eight file workers re-encode their own files at once. A program of its
// own, so that the re-encoder's process-wide tables are first built by these
// racing threads; also run under ThreadSanitizer. Each file must come out as
// it does when the files are re-encoded one at a time, and libpng must read
// the same pixels from it as from the original.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "app/options.h"
#include "passes/qflate.h"
#include "tests/codec/test_support.h"

namespace {

using codec_test::Bytes;

// An 8-bit RGB or RGBA image of smooth rows with a little noise, every row
// with its own filter type byte, compressed by zlib and stored in IDAT
// chunks of 64 bytes (which the re-encoder merges into one).
Bytes test_png(unsigned i) {
    const unsigned w = 40 + 9 * i, h = 30 + 5 * i, colortype = i % 2 ? 2u : 6u;
    const unsigned channels = colortype == 2 ? 3 : 4;
    uint32_t seed = 1 + i;
    Bytes filtered;
    for (unsigned y = 0; y < h; ++y) {
        filtered.push_back(static_cast<unsigned char>(y % 5));
        for (unsigned x = 0; x < w * channels; ++x) {
            seed = seed * 1103515245u + 12345u;
            filtered.push_back(static_cast<unsigned char>((x + y) / 3 + (seed >> 29)));
        }
    }
    Bytes stream(compressBound(static_cast<uLong>(filtered.size())));
    uLongf size = static_cast<uLongf>(stream.size());
    EXPECT_EQ(compress2(stream.data(), &size, filtered.data(), static_cast<uLong>(filtered.size()), 1), Z_OK);
    stream.resize(size);
    std::vector<Bytes> chunks = {codec_test::chunk("IHDR", codec_test::ihdr_data(w, h, 8, colortype))};
    for (size_t at = 0; at < stream.size(); at += 64) {
        const size_t end = std::min(stream.size(), at + 64);
        chunks.push_back(codec_test::chunk("IDAT", Bytes(stream.begin() + long(at), stream.begin() + long(end))));
    }
    chunks.push_back(codec_test::chunk("IEND", {}));
    return codec_test::png_from_chunks(chunks);
}

// What the per-file driver runs for "-qflate=2".
void run_qflate2(const std::string& path) {
    file_flags flags = make_file_flags(default_user_flags(1));
    flags.qflate = 2;
    qflate_file(platform::path_place(path), &flags);
}

// The re-encode alone on the file at `path`, written back when smaller.
void recode_file(const std::string& path) {
    Bytes smaller;
    recode_idat(codec_test::read_file(path), &smaller);
    if (!smaller.empty()) codec_test::write_file(path, smaller);
}

template <typename Pass>
void run_at_once(const std::vector<std::string>& paths, Pass pass) {
    std::vector<std::thread> workers;
    for (const std::string& path : paths) workers.emplace_back([&pass, path] { pass(path); });
    for (std::thread& t : workers) t.join();
}

TEST(QflateRace, ConcurrentRecodesGiveTheSameFiles) {
    const std::string dir = codec_test::make_temp_dir();
    std::vector<Bytes> inputs;
    std::vector<std::string> paths;
    for (unsigned i = 0; i < 8; ++i) {
        inputs.push_back(test_png(i));
        paths.push_back(dir + "/" + std::to_string(i) + ".png");
        codec_test::write_file(paths.back(), inputs.back());
    }

    // The re-encode alone, all at once first, then one at a time.
    run_at_once(paths, recode_file);
    std::vector<Bytes> concurrent;
    for (const std::string& path : paths) concurrent.push_back(codec_test::read_file(path));
    for (size_t i = 0; i < paths.size(); ++i) {
        codec_test::write_file(paths[i], inputs[i]);
        recode_file(paths[i]);
        EXPECT_EQ(concurrent[i], codec_test::read_file(paths[i])) << "file " << i;
        EXPECT_LT(concurrent[i].size(), inputs[i].size()) << "file " << i;
    }

    // Both passes of "-qflate=2" at once keep every image.
    for (size_t i = 0; i < paths.size(); ++i) codec_test::write_file(paths[i], inputs[i]);
    run_at_once(paths, run_qflate2);
    for (size_t i = 0; i < paths.size(); ++i) {
        const codec_test::RawImage before = codec_test::libpng_read_raw(inputs[i]);
        const codec_test::RawImage after = codec_test::libpng_read_raw(codec_test::read_file(paths[i]));
        ASSERT_TRUE(before.ok && after.ok) << "file " << i;
        EXPECT_EQ(after.colortype, before.colortype) << "file " << i;
        EXPECT_TRUE(after.pixels == before.pixels) << "file " << i;
    }
    codec_test::remove_tree(dir);
}

}  // namespace
