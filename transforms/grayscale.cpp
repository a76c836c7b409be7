#include "transforms/grayscale.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <new>
#include <system_error>
#include <thread>

namespace {

// The channel weights wR, wG, wB of each "-graycolor=" choice.
constexpr float kWeightSets[3][3] = {
    {0.587f, 0.299f, 0.114f},  // 1: red
    {0.299f, 0.587f, 0.114f},  // 2: green
    {0.114f, 0.299f, 0.587f},  // 3: blue
};

// The pixels are always cut into four sections; below this many pixels the
// calling thread runs them one after another, since starting threads would
// cost more than the conversion.
constexpr uint64_t kThreadedPixels = 1u << 16;

// What the threads of one conversion share: the image, the settings, the
// pixel count of each of the four sections, and the next section that no
// thread has taken yet.
struct gray_sections_args {
    std::vector<unsigned char>* rgba;
    const file_flags* opts;
    uint64_t counts[4];
    std::atomic<unsigned> next{0};
};

float weighted_gray(unsigned r, unsigned g, unsigned b, unsigned char mode, float wR, float wG, float wB) {
    switch (mode) {
        case 1:
            return (static_cast<float>(r) * wR + static_cast<float>(g) * wG) + static_cast<float>(b) * wB;
        case 2:
            return linear_luma(static_cast<float>(r), static_cast<float>(g), static_cast<float>(b));
        default:
            return static_cast<float>((r + g) + b) / 3.0f;
    }
}

// The work of one thread: sections, taken one at a time, until none is left.
void to_grayscale_sections(gray_sections_args* args) {
    const file_flags* f = args->opts;
    for (unsigned s; (s = args->next.fetch_add(1)) < 4;) {
        uint64_t first = 0;
        for (unsigned i = 0; i < s; ++i) first += args->counts[i];
        gray_range(args->rgba, first, first + args->counts[s], f->grayscale, f->gray_weights[0], f->gray_weights[1],
                   f->gray_weights[2]);
    }
}

}  // namespace

#ifdef VARPI_TEST_SEAMS
void (*test_gray_thread_start)(unsigned index) = nullptr;
#endif

unsigned choose_gray_color(uint64_t sum_r, uint64_t sum_g, uint64_t sum_b) {
    // Red close to both others (within 5 %) but not the largest still picks
    // the red weights. A sum of 0 cannot be compared this way: the rule is
    // then not met (pixels like (10, 0, 200) have no green at all).
    if (sum_r < std::max(sum_g, sum_b) && sum_g != 0 && sum_b != 0 && 100 * sum_r / sum_g > 95 &&
        100 * sum_r / sum_b > 95) {
        return 1;
    }
    if (sum_r > sum_g && sum_r > sum_b) return 1;
    if (sum_g > sum_r && sum_g > sum_b) return 2;
    if (sum_b > sum_r && sum_b > sum_g) return 3;
    return 0;  // a tie for the largest sum
}

float linear_luma(float r, float g, float b) {
    // Each channel to linear light with a plain 2.2 power, the Rec. 709
    // luminance weights, and back with the power 0.454545.
    const float red = static_cast<float>(0.212655 * std::pow(static_cast<double>(r), 2.2));
    const float green = static_cast<float>(0.715158 * std::pow(static_cast<double>(g), 2.2));
    const float blue = static_cast<float>(0.072187 * std::pow(static_cast<double>(b), 2.2));
    const float sum = (red + green) + blue;
    const float v = static_cast<float>(std::round(std::pow(static_cast<double>(sum), 0.454545)));
    return std::clamp(v, 0.0f, 255.0f);
}

void gray_range(std::vector<unsigned char>* rgba, uint64_t first, uint64_t last, unsigned char mode, float wR,
                float wG, float wB) {
    unsigned char* p = rgba->data();
    // A run of one colour reuses the value of its first pixel.
    int last_key = -1;
    unsigned char last_value = 0;
    for (uint64_t i = first; i < last; ++i) {
        unsigned char* px = p + i * 4;
        const unsigned r = px[0], g = px[1], b = px[2];
        if (px[3] == 0 || (r == g && r == b)) continue;
        const int key = static_cast<int>((r << 16) | (g << 8) | b);
        if (key != last_key) {
            const float v = std::clamp(weighted_gray(r, g, b, mode, wR, wG, wB), 0.0f, 255.0f);
            last_value = static_cast<unsigned char>(v);  // truncated toward zero
            last_key = key;
        }
        px[0] = px[1] = px[2] = last_value;
    }
}

void to_grayscale(std::vector<unsigned char>& rgba, unsigned w, unsigned h, lodepng::State* state, file_flags* opts) {
    const uint64_t n = std::min<uint64_t>(static_cast<uint64_t>(w) * h, rgba.size() / 4);

    // The weights: those of "-graycolor=", else a choice by the channel sums
    // over the visible pixels that are clearly coloured (R differs from both
    // G and B). The choice is made whatever the mode; only mode 1 uses it.
    if (opts->graycolor >= 1 && opts->graycolor <= 3) {
        std::copy(kWeightSets[opts->graycolor - 1], kWeightSets[opts->graycolor - 1] + 3, opts->gray_weights);
    } else if (n > 0) {
        uint64_t sum_r = 0, sum_g = 0, sum_b = 0;
        for (uint64_t i = 0; i < n; ++i) {
            const unsigned char* px = &rgba[i * 4];
            if (px[0] == px[1] || px[0] == px[2] || px[3] == 0) continue;
            sum_r += px[0];
            sum_g += px[1];
            sum_b += px[2];
        }
        const unsigned choice = choose_gray_color(sum_r, sum_g, sum_b);
        if (choice != 0) {
            opts->graycolor = static_cast<uint8_t>(choice);
            std::copy(kWeightSets[choice - 1], kWeightSets[choice - 1] + 3, opts->gray_weights);
        }
    }

    // Four sections, the last taking the remainder, shared by a small fixed
    // team: this thread and at most three more, whatever the core count,
    // since every file worker may be converting at the same time. The
    // settings are final before the team starts and only read by it.
    const uint64_t q = n / 4;
    gray_sections_args args{&rgba, opts, {q, q, q, n - 3 * q}};
    std::thread team[3];
    if (n >= kThreadedPixels) {
        // A thread the system cannot start (no thread, or no memory for
        // one) is not needed: the threads running take its sections.
        for (unsigned i = 0; i < 3; ++i) {
            try {
#ifdef VARPI_TEST_SEAMS
                if (test_gray_thread_start) test_gray_thread_start(i);
#endif
                team[i] = std::thread(to_grayscale_sections, &args);
            } catch (const std::system_error&) {
                break;
            } catch (const std::bad_alloc&) {
                break;
            }
        }
    }
    to_grayscale_sections(&args);
    for (std::thread& t : team) {
        if (t.joinable()) t.join();
    }

    // The encoder writes 8-bit grey, with alpha when the image has any
    // transparency. The decoded file's bit depth and colour key do not
    // apply to the new pixels: a depth below 8 cannot hold them, and a key
    // would make one grey level transparent.
    state->encoder.filter_strategy = LFS_HISTOGRAM;
    state->encoder.auto_convert = 0;
    state->encoder.clean_alpha = 0;
    state->info_png.color.colortype = opts->has_alpha ? LCT_GREY_ALPHA : LCT_GREY;
    state->info_png.color.bitdepth = 8;
    state->info_png.color.key_defined = 0;
}
