// The options record of a run, its per-file copy, and the command line that
// fills them.
#pragma once

#include <cstdint>
#include <cstdio>
#include <vector>

// Filled once by main from the command line and never changed afterwards;
// every worker holds a copy. One byte per option: 255 means "not given" for the
// options where 0 is a valid value, 0 means "off" for the others.
struct user_flags {
    uint8_t worker_threads;
    uint8_t deflate_threads;
    uint8_t level;
    uint8_t force;
    uint8_t rgb[3];
    uint8_t scan_after_decode;
    uint8_t zero_transparent;
    uint8_t colortype;
    uint8_t filter;
    uint8_t bitdepth;
    uint8_t psorting;
    uint8_t psub;
    uint8_t psortb;
    uint8_t pre;
    uint8_t reset;
    uint8_t reflate;
    uint8_t qflate;
    uint8_t deflate;
    uint8_t aalpha;
    uint8_t atransform;
    uint8_t apremul;
    uint8_t anotrans;
    uint8_t aedges;
    uint8_t aextract;
    uint8_t acombine;
    uint8_t alpha;
    uint8_t grayscale;
    uint8_t graycolor;
    float gray_weights[3];
    uint16_t resize;
    uint8_t rotate;
    uint8_t crop;
    uint8_t posterize;
    uint8_t predicter;
    uint8_t quantizer;
    uint8_t palette;
    uint8_t spalette;
    uint8_t palpha;
    uint8_t jpeg;
    uint8_t jsample;
    uint8_t jprogressive;
    uint8_t webp;
    uint8_t wsample;
    uint8_t wpal;
    uint8_t webpl;
    uint8_t svgz;
    uint8_t pngbr;
};

// The per-file record handed by pointer to every stage: the options (all but
// the worker count), a status byte, and three facts about the image that the
// pixel scan keeps up to date.
struct file_flags {
    uint8_t status;
    uint8_t deflate_threads;
    uint8_t level;
    uint8_t force;
    uint8_t rgb[3];
    uint8_t scan_after_decode;
    uint8_t zero_transparent;
    uint8_t has_alpha;     // some pixel's alpha is not 255
    uint8_t single_alpha;  // every non-opaque pixel shares one alpha value
    uint8_t is_gray;       // every pixel has red == green == blue
    uint8_t colortype;
    uint8_t filter;
    uint8_t bitdepth;
    uint8_t psorting;
    uint8_t psub;
    uint8_t psortb;
    uint8_t pre;
    uint8_t reset;
    uint8_t reflate;
    uint8_t qflate;
    uint8_t deflate;
    uint8_t aalpha;
    uint8_t atransform;
    uint8_t apremul;
    uint8_t anotrans;
    uint8_t aedges;
    uint8_t aextract;
    uint8_t acombine;
    uint8_t alpha;
    uint8_t grayscale;
    uint8_t graycolor;
    float gray_weights[3];
    uint16_t resize;
    uint8_t rotate;
    uint8_t crop;
    uint8_t posterize;
    uint8_t predicter;
    uint8_t quantizer;
    uint8_t palette;
    uint8_t spalette;
    uint8_t palpha;
    uint8_t jpeg;
    uint8_t jsample;
    uint8_t jprogressive;
    uint8_t webp;
    uint8_t wsample;
    uint8_t wpal;
    uint8_t webpl;
    uint8_t svgz;
    uint8_t pngbr;
};

// The defaults of every field; `threads` is the worker count T (1 to 16).
user_flags default_user_flags(uint8_t threads);

// What reading the command line found besides the options.
struct command_line {
    std::vector<int> input_words;  // argv positions of the words that are no option
    bool incorrect = false;        // some value was out of range or missing
};

// Reads argv[1] .. argv[argc-1] into `flags` word by word; a later word
// overrides an earlier one. Reading goes on after an out-of-range value so
// that every word is seen; the caller ends the run when `incorrect` is set.
command_line parse_command_line(int argc, const char* const* argv, user_flags* flags);

// The per-file copy of the options, with status 0 and the image facts at
// their starting values (no alpha, single alpha, grey). The fix-ups of
// fix_file_flags are not applied yet.
file_flags make_file_flags(const user_flags& flags);

// Option fix-ups for one file, applied before any stage. Always returns 0,
// which the caller stores in `status`.
unsigned char fix_file_flags(file_flags* flags);

// The help text printed when the program is started without arguments.
void print_help(std::FILE* out);
