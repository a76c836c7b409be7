// The pseudo-random numbers of one file's transforms: the noise of
// "-atransform=" 2 and 3 and the random colour search for transparent
// pixels.
//
// The C library's `rand` keeps one state for the whole process, shared by
// every file worker, so its draws for one file would depend on which other
// files the other workers happen to be processing. Each stage instead makes
// a generator of its own from one fixed seed: the same input gives the same
// output in every run, alone or in a batch, with any number of workers.
#pragma once

#include <cstdint>

struct file_random {
    uint64_t state;
};

// A generator at the fixed starting point.
inline file_random make_file_random() { return file_random{1}; }

// The next draw, 0 to 2^31 - 1 (the range of the C library's rand).
// SplitMix64: one addition and a 64-bit mix per draw, every seed state gives
// a full-period sequence.
inline uint32_t next_random(file_random& r) {
    uint64_t z = (r.state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    z ^= z >> 31;
    return static_cast<uint32_t>(z >> 33);
}
