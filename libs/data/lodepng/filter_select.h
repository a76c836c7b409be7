// The loop that every comparing filter strategy shares: filter each line in
// all five ways against the same previous line, let a judge score the five
// candidates, write the winner to the output and keep the line a decoder
// will reconstruct as the next line's previous line. The strategies differ
// only in their judge (a statistic of the bytes, or a trial compression).
// Internal to the filter selection.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "libs/data/lodepng/filter.h"

// One call's image and output, and how alpha cleaning applies to it.
struct filter_lines {
    unsigned char* out;       // h lines of a type byte and linebytes filtered bytes
    const unsigned char* in;  // h lines of linebytes bytes
    unsigned h;
    size_t linebytes;
    size_t bytewidth;
    bool cleaning;            // transparent RGBA 8 pixels take the colour each candidate predicts
    unsigned char sub_paeth;  // cleaning acts on Sub and Paeth candidates too
};

// Gives the transparent pixels of `line` the colour that filter `type`
// predicts (type 0: transparent black).
void clean_for_type(unsigned char* line, const unsigned char* prev, size_t length, unsigned char type,
                    unsigned char sub_paeth);

// A judge of candidates:
//   bool descending:  try types 4..0 (ties keep the higher type), else 0..4
//   bool highest_wins: the highest score wins, else the lowest
//   uint64_t score(unsigned type, const unsigned char* candidate, unsigned char* dest):
//       the candidate's score; dest is the line's place in out (type byte
//       first), which the judge may use as scratch
//   void chosen(unsigned char* dest): the winner has been written to dest
// A later candidate replaces the best so far only when strictly better.
//
// Returns 0, or 83 (nothing written) when the line buffers cannot be had.
template <class Judge>
unsigned select_lines(const filter_lines& f, Judge& judge) {
    const size_t bufsize = f.linebytes ? f.linebytes : 1;
    unsigned char* candidates[5] = {nullptr, nullptr, nullptr, nullptr, nullptr};
    unsigned char* work = nullptr;   // the current line, cleaned for one candidate
    unsigned char* saved = nullptr;  // the previous line as stored (cleaned for its type)
    bool ok = true;
    for (int t = 0; t < 5; ++t) {
        candidates[t] = static_cast<unsigned char*>(malloc(bufsize));
        ok = ok && candidates[t];
    }
    if (f.cleaning) {
        work = static_cast<unsigned char*>(malloc(bufsize));
        saved = static_cast<unsigned char*>(malloc(bufsize));
        ok = ok && work && saved;
    }
    if (ok) {
        const unsigned char* prev = nullptr;
        for (unsigned y = 0; y < f.h; ++y) {
            const unsigned char* line = f.in + y * f.linebytes;
            unsigned char* dest = f.out + y * (f.linebytes + 1);
            unsigned best_type = 0;
            uint64_t best = 0;
            for (unsigned i = 0; i < 5; ++i) {
                const unsigned t = judge.descending ? 4 - i : i;
                const unsigned char* src = line;
                if (f.cleaning) {
                    memcpy(work, line, f.linebytes);
                    clean_for_type(work, prev, f.linebytes, static_cast<unsigned char>(t), f.sub_paeth);
                    src = work;
                }
                filterScanline(candidates[t], src, prev, f.linebytes, f.bytewidth,
                               static_cast<unsigned char>(t));
                const uint64_t score = judge.score(t, candidates[t], dest);
                const bool better = judge.highest_wins ? score > best : score < best;
                if (i == 0 || better) {
                    best = score;
                    best_type = t;
                }
            }
            dest[0] = static_cast<unsigned char>(best_type);
            memcpy(dest + 1, candidates[best_type], f.linebytes);
            judge.chosen(dest);
            if (f.cleaning) {
                // The stored line is the input cleaned for the chosen type.
                memcpy(work, line, f.linebytes);
                clean_for_type(work, prev, f.linebytes, static_cast<unsigned char>(best_type), f.sub_paeth);
                unsigned char* swap = saved;
                saved = work;
                work = swap;
                prev = saved;
            } else {
                prev = line;
            }
        }
    }
    for (int t = 0; t < 5; ++t) free(candidates[t]);
    free(work);
    free(saved);
    return ok ? 0 : 83;
}

// The trial-compression strategies (5, 9 to 17, 20, 21 and above): each
// candidate is judged by its compressed size. 83 when memory for the pass
// cannot be had.
unsigned filter_by_trials(const filter_lines& f, unsigned strategy);
