// libFuzzer target for the DEFLATE re-encoder behind "-qflate=2": the token
// decoder and the re-encoder, checked against zlib's inflate.
//
// The input is a raw DEFLATE stream; an input that starts with the PNG
// signature stands for the stream inside its IDAT chunks (zlib header and
// Adler-32 taken off), so that the PNG seeds start the search from real
// streams. For every input:
// - a stream that zlib inflates whole is decoded to tokens that expand to
//   exactly zlib's data;
// - tokens that expand without reaching back before the first byte are
//   re-encoded into a stream that zlib inflates, whole and with nothing left
//   over, to the same data.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "deflate/recode/recode.h"
#include "tests/deflate/recode/recode_test_util.h"
#include "tests/fuzz/fuzz_support.h"
#include "tests/support/zlib_reference.h"

namespace {

using test_support::bytes;

// The caller's cap on what a stream may expand to (the size of the image
// data of a PNG header); small here to keep each run quick.
constexpr size_t kCap = 1 << 20;

using fuzz_support::check;

struct work {
    recode_tokens tokens;
    recode_bitwriter stream{};
    work() { recode_tokens_init(&tokens); }
    ~work() {
        recode_tokens_free(&tokens);
        recode_bitwriter_free(&stream);
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const uint8_t signature[8] = {0x89, 'P', 'N', 'G', 0x0d, 0x0a, 0x1a, 0x0a};
    bytes stream(data, data + size);
    if (size >= 8 && std::memcmp(data, signature, 8) == 0) {
        const bytes idat = test_support::png_idat(stream);
        if (idat.size() < 6) return 0;
        stream.assign(idat.begin() + 2, idat.end() - 4);
    }

    work w;
    const int decoded = recode_inflate(stream.data(), stream.size(), &w.tokens, kCap);
    const test_support::inflated reference =
        test_support::zlib_inflate(stream, test_support::stream_format::raw, kCap);
    const bool zlib_whole = reference.ended && reference.data.size() <= kCap;
    if (decoded != 0) {
        // The token decoder is the more lenient of the two: what zlib reads
        // whole, it reads too.
        check(!zlib_whole);
        return 0;
    }

    bytes expanded;
    const bool valid = recode_test::expand_tokens(w.tokens, &expanded);
    check(expanded.size() <= kCap);
    if (zlib_whole) check(valid && expanded == reference.data);
    if (!valid) return 0;

    check(recode_bitwriter_init(&w.stream) == 0);
    check(recode_deflate(&w.tokens, &w.stream) == 0);
    recode_bitwriter_flush(&w.stream);
    const test_support::inflated again =
        test_support::zlib_inflate(w.stream.data, w.stream.size, test_support::stream_format::raw, kCap + 258);
    check(again.clean());
    check(again.data == expanded);
    return 0;
}
