/*
 * Builds deterministic test inputs. make_data draws every kind from one Mersenne Twister seeded by
 * the caller, so the same kind, size and seed give the same bytes, and it trims the result to
 * exactly the size asked. The image kind, like the ratio test, reads PNG scanlines from the folder
 * in kSixelImages. exact_buffer owns a new[] copy of its bytes and frees it in its destructor.
 */
#include "test_data.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <stdexcept>
#include <utility>

#include "tests/support/zlib_reference.h"

namespace levels_test {

const char* const kSixelImages = VARPI_TEST_IMAGES;

const char* data_kind_name(data_kind kind) {
    switch (kind) {
    case data_kind::random: return "random";
    case data_kind::text: return "text";
    case data_kind::runs: return "runs";
    case data_kind::two_symbols: return "twosym";
    case data_kind::image: return "image";
    }
    // Reached only for a value outside the named enumerators.
    return "?";
}

std::vector<uint8_t> make_data(data_kind kind, size_t size, uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<uint8_t> d;
    // The extra room covers most overshoot before the final resize: a run adds up to 600 bytes and
    // a copy up to 702.
    d.reserve(size + 1024);
    switch (kind) {
    case data_kind::random:
        while (d.size() < size)
            d.push_back(static_cast<uint8_t>(rng()));
        break;
    case data_kind::text: {
        static const char* const words[] = {"the ", "quick ", "brown ", "fox ", "jumps ", "over ", "a ",
                                            "lazy ", "dog ", "and ", "runs ", "far ", "away. ", "\n"};
        while (d.size() < size) {
            const char* w = words[rng() % std::size(words)];
            d.insert(d.end(), w, w + std::strlen(w));
        }
        break;
    }
    case data_kind::runs:
        while (d.size() < size) {
            const uint32_t r = rng();
            // Copies begin only after 1000 bytes exist; the distance is 1 to min(size, 33000).
            // When the length exceeds the distance, the byte-by-byte loop rereads bytes it just
            // pushed, repeating them like an overlapping match.
            if (r % 4 == 0 && d.size() > 1000) {
                // A copy of something seen before, up to 32 KB back.
                const size_t dist = 1 + rng() % std::min<size_t>(d.size(), 33000);
                const size_t len = 3 + rng() % 700;
                const size_t from = d.size() - dist;
                for (size_t i = 0; i < len; i++)
                    d.push_back(d[from + i]);
            } else {
                // A run of 1 to 600 copies of the byte in bits 8 to 15 of the same draw.
                d.insert(d.end(), 1 + rng() % 600, static_cast<uint8_t>(r >> 8));
            }
        }
        break;
    case data_kind::two_symbols:
        while (d.size() < size)
            d.push_back((rng() & 1) != 0 ? 'a' : 'b');
        break;
    case data_kind::image: {
        test_support::inflated scanlines = test_support::png_scanlines(std::string(kSixelImages) + "/snake.png");
        // The set-up installs the example images: a missing one is an error.
        if (!scanlines.ended) throw std::runtime_error(std::string("cannot read ") + kSixelImages + "/snake.png");
        std::vector<uint8_t> photo = std::move(scanlines.data);
        while (d.size() < size)
            d.insert(d.end(), photo.begin(), photo.end());
        break;
    }
    }
    // Cuts off the overshoot of the last step; a size of 0 gives an empty vector.
    d.resize(size);
    return d;
}

exact_buffer::exact_buffer(const std::vector<uint8_t>& data)
    : bytes(new uint8_t[data.size()]), length(data.size()) {
    std::copy(data.begin(), data.end(), bytes);
}

exact_buffer::~exact_buffer() {
    delete[] bytes;
}

size_t zlib_compressed_size(const std::vector<uint8_t>& data, int level) {
    uLongf size = compressBound(static_cast<uLong>(data.size()));
    std::vector<uint8_t> out(size);
    // On success compress2 replaces the bound in size with the real compressed length; any failure
    // reports 0.
    if (compress2(out.data(), &size, data.data(), static_cast<uLong>(data.size()), level) != Z_OK)
        return 0;
    return size;
}

}  // namespace levels_test
