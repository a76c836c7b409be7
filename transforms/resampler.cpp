#include "transforms/resampler.h"

#include <algorithm>
#include <cmath>

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr double kLobes = 3.0;
// Below this distance from a sample the kernel takes its limit at 0.
constexpr double kZero = 2.2737367544323206e-13;  // 2^-42

}  // namespace

Resampler::Resampler(double r) {
    // Shrinking widens the kernel by r, so that every source sample takes
    // part; enlarging (or 1:1) keeps the plain three-lobe kernel.
    if (r > 1.0) {
        s = 1.0 / r;
        support = kLobes / s;
    } else {
        s = 1.0;
        support = kLobes;
    }
    pi_s = kPi * s;
    pi_s3 = kPi * s / kLobes;
    half = static_cast<int>(std::ceil(support));
    taps = 2 * half;
    step = r;
}

void Resampler::makeFilter(float* out, double d) const {
    // L(x) = sin(pi s x) sin(pi s x / 3) / x^2 at x = d + k, k = -half ..
    // half - 1. Both sines move by a fixed angle from tap to tap, so they
    // follow the recurrence sin(t + u) = 2 cos(u) sin(t) - sin(t - u) from
    // the first tap and the position one step before it.
    const double x0 = d - half;
    double sin1 = std::sin(pi_s * x0), sin1_before = std::sin(pi_s * (x0 - 1.0));
    double sin3 = std::sin(pi_s3 * x0), sin3_before = std::sin(pi_s3 * (x0 - 1.0));
    const double cos1 = 2.0 * std::cos(pi_s), cos3 = 2.0 * std::cos(pi_s3);
    double sum = 0.0;
    for (int t = 0; t < taps; ++t) {
        const double x = d + (t - half);
        double v;
        if (std::fabs(x) < kZero) {
            v = pi_s * pi_s3;  // the limit at the sample itself
        } else {
            v = sin1 * sin3 / (x * x);
        }
        // The outer taps can lie just beyond the kernel's reach.
        if ((t == 0 && d - half < -support) || (t == taps - 1 && d + half - 1 > support)) v = 0.0;
        out[t] = static_cast<float>(v);
        sum += out[t];
        const double next1 = cos1 * sin1 - sin1_before;
        sin1_before = sin1;
        sin1 = next1;
        const double next3 = cos3 * sin3 - sin3_before;
        sin3_before = sin3;
        sin3 = next3;
    }
    const double scale = 1.0 / sum;
    for (int t = 0; t < taps; ++t) out[t] = static_cast<float>(out[t] * scale);
}

const float* Resampler::getFilter(double frac) {
    const int k = std::clamp(static_cast<int>(frac * kLevels + 0.5), 0, kLevels);
    std::vector<float>& filter = cache_[k];
    if (filter.empty()) {
        filter.resize(static_cast<size_t>(taps));
        makeFilter(filter.data(), 1.0 - static_cast<double>(k) / kLevels);
    }
    return filter.data();
}

void Resampler::setupRun(ResampleRun* run, unsigned n_src, int n_out, double offset) {
    // The extended line repeats the edge samples, as many as the first and
    // the last filter reach beyond the source line.
    const double last_pos = (n_out - 1) * step + offset;
    run->pad_before = static_cast<unsigned>(std::max(0.0, half - 1 - std::floor(offset)));
    run->pad_after = static_cast<unsigned>(std::max(0.0, half + std::floor(last_pos) + 1 - n_src));
    run->entries.resize(static_cast<size_t>(std::max(n_out, 0)));
    for (int i = 0; i < n_out; ++i) {
        const double pos = i * step + offset;
        const double f = std::floor(pos);
        ResampleRun::Entry& e = run->entries[static_cast<size_t>(i)];
        e.first = static_cast<uint64_t>(run->pad_before + f - (half - 1));
        e.filter = getFilter(pos - f);
    }
}

unsigned resize_height(unsigned w, unsigned h, unsigned n) {
    if (n < 24 || n > 4096 || !(static_cast<float>(n) < static_cast<float>(w))) return 0;
    const float new_h = std::roundf(static_cast<float>(h) / static_cast<float>(w) * static_cast<float>(n));
    // A very wide image can round to no row at all: that is no image either.
    if (!(new_h < static_cast<float>(h)) || new_h < 1.0f) return 0;
    return static_cast<unsigned>(new_h);
}
