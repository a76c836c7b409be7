// The windowed-sinc filter bank of "-resize=": Lanczos with three lobes,
// widened by the scale factor when it shrinks, and the per-axis runs that
// say which source samples and which filter make each output sample.
//
// Output sample i of an axis sits at source position i x r + (r - 1) / 2,
// r being the source samples per output sample (pixel centres at integer
// positions). Its filter depends only on the fractional part of that
// position, rounded to 1/1000, so an axis needs at most 1001 filters
// whatever its length; they are made on first use and kept.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

struct ResampleRun;

class Resampler {
public:
    // A bank for r source samples per output sample.
    explicit Resampler(double r);

    // The filter of a fractional source position 0 <= frac < 1: `taps`
    // floats, for the source samples floor(pos) - (half - 1) up to
    // floor(pos) + half. The pointer stays valid as long as the bank.
    const float* getFilter(double frac);

    // Writes the taps for the offset d in 0..1 (the distance from the first
    // tap's sample to the output position is half - d), normalised so that
    // they sum to 1.
    void makeFilter(float* out, double d) const;

    // Fills `run` for n_out output samples at offset + i x r over a line of
    // n_src source samples.
    void setupRun(ResampleRun* run, unsigned n_src, int n_out, double offset);

    int taps;        // 2 x half
    double s;        // 1 / r when shrinking, else 1
    double pi_s;     // pi x s
    double pi_s3;    // pi x s / 3
    double support;  // 3 / s: the reach of the widened kernel in source samples
    int half;        // taps on each side: ceil(support)
    double step;     // r

private:
    static constexpr int kLevels = 1000;
    std::array<std::vector<float>, kLevels + 1> cache_;  // empty until made
};

// The source samples and the filter of every output sample of one axis.
// The line the filters run over is the source line extended by pad_before
// copies of its first sample and pad_after copies of its last.
struct ResampleRun {
    struct Entry {
        uint64_t first;       // index of the first tap's sample in the extended line
        const float* filter;  // `taps` floats
    };
    unsigned pad_before = 0;
    unsigned pad_after = 0;
    std::vector<Entry> entries;
};

// The height of a "-resize=" result of width n, or 0 when the step leaves
// the image as it is: n must lie in 24..4096 and below the width, and the
// new height, roundf(h / w x n) in single precision, below h and above 0.
unsigned resize_height(unsigned w, unsigned h, unsigned n);
