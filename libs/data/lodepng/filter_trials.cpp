// Filter strategies that judge the five candidates of a line by compressing
// them; the smallest wins.
//
// Per-line zlib trial (5, 9, 13, 20): each candidate alone, without its type
// byte, is compressed as a raw stream by the program's zlib-style deflate;
// one stream serves every candidate through deflateReset, which empties just
// the hash entries of the short input it had. It measures what a line costs
// by itself, blind to what the lines above offer for matches.
//
// Running-stream trial (10, 11, 12): one stream in size mode runs over the
// whole image and has been fed every chosen line so far, type bytes
// included: exactly the data the encoder will compress. For each candidate
// the running stream is copied into a trial stream (into the trial's own
// buffers, no allocation), the candidate is added and the stream finished;
// the count is what the image so far would cost ending with this line. The
// count of the lines before is the same for all five, so the comparison is
// of what this line adds given every earlier choice. Between the same two
// streams a copy moves only what the last trial and the last chosen line
// changed, so a line costs in proportion to its width, not to the window.
//
// Level-table trial (14 to 17, 21 and above): each candidate is compressed
// as a zlib stream by the level-table compressor at a fast level, alone
// (14, 15) or with its type byte (16, 17 and above). One compressor serves
// the whole image; after a short line it empties just the hash entries that
// line filed.
//
// A trial that fails (an error, or no size) counts as the largest size, so
// it never wins over one that worked.

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "deflate/levels/levels.h"
#include "deflate/zlibdeflate/zlibdeflate.h"
#include "libs/data/lodepng/filter_select.h"
#include "platform/fatal.h"

namespace {

constexpr uint64_t kFailed = UINT64_MAX;
constexpr unsigned kOutOfMemory = 83;

// The deflate settings of one zlib-trial strategy.
struct zlib_trial_settings {
    int level;
    int strategy;
    int good_length, max_lazy, nice_length, max_chain;
};

zlib_trial_settings zlib_settings_of(unsigned filter_strategy) {
    switch (filter_strategy) {
        case 5:
        case 10:
            return {9, Z_FILTERED, 4, 32, 32, 25};
        case 9:
        case 11:
            return {1, Z_RLE, 4, 32, 32, 25};
        case 13:
        case 12:
            return {1, Z_RLE, 1, 8, 8, 24};
        default:  // 20
            return {1, Z_RLE, 1, 1, 1, 1};
    }
}

// Window exponent for `size` bytes of data: its bit length, 9 to 15.
int window_bits_for(uint64_t size) {
    int bits = 0;
    while (bits < 64 && (size >> bits) != 0) ++bits;
    return bits < 9 ? 9 : bits > 15 ? 15 : bits;
}

// Opens a raw stream with memory level 9. The process ends when that fails:
// nothing sensible can be chosen without it.
void open_stream(z_stream* strm, const zlib_trial_settings& z, int window_bits) {
    memset(strm, 0, sizeof(*strm));
    if (zlibdeflate::deflateInit2_(strm, z.level, Z_DEFLATED, -window_bits, 9, z.strategy,
                                   zlibdeflate::kVersion, zlibdeflate::kStreamSize) != Z_OK) {
        platform::exit_out_of_memory();
    }
}

void tune(z_stream* strm, const zlib_trial_settings& z) {
    zlibdeflate::deflateTune(strm, z.good_length, z.max_lazy, z.nice_length, z.max_chain);
}

struct zlib_line_judge {
    static constexpr bool descending = false;
    static constexpr bool highest_wins = false;
    z_stream* strm;
    const zlib_trial_settings* z;
    unsigned char* buffer;
    uInt buffer_size;
    size_t linebytes;

    uint64_t score(unsigned, const unsigned char* candidate, unsigned char*) {
        // The reset of the previous trial restored the level's own limits.
        tune(strm, *z);
        strm->next_in = const_cast<unsigned char*>(candidate);
        strm->avail_in = static_cast<uInt>(linebytes);
        strm->next_out = buffer;
        strm->avail_out = buffer_size;
        const int result = zlibdeflate::deflate(strm, Z_FINISH);
        const uint64_t size = result == Z_STREAM_END ? strm->total_out : 0;
        zlibdeflate::deflateReset(strm);
        return size != 0 ? size : kFailed;
    }
    void chosen(unsigned char*) {}
};

unsigned per_line_zlib_trial(const filter_lines& f, unsigned strategy) {
    const zlib_trial_settings z = zlib_settings_of(strategy);
    z_stream strm;
    open_stream(&strm, z, window_bits_for(f.linebytes));
    const uLong bound = zlibdeflate::deflateBound(&strm, f.linebytes);
    unsigned char* buffer = bound <= UINT_MAX ? static_cast<unsigned char*>(malloc(bound)) : nullptr;
    if (!buffer) platform::exit_out_of_memory();

    zlib_line_judge judge{&strm, &z, buffer, static_cast<uInt>(bound), f.linebytes};
    const unsigned error = select_lines(f, judge);
    zlibdeflate::deflateEnd(&strm);
    free(buffer);
    return error;
}

struct running_stream_judge {
    static constexpr bool descending = true;
    static constexpr bool highest_wins = false;
    z_stream* running;
    z_stream* trial;
    size_t linebytes;
    // Size mode writes nothing; the streams still need somewhere to point.
    unsigned char never_written = 0;

    void feed(z_stream* strm, unsigned char* line) {
        strm->next_in = line;
        strm->avail_in = static_cast<uInt>(linebytes + 1);
        strm->next_out = &never_written;
        strm->avail_out = 1;
    }

    uint64_t score(unsigned t, const unsigned char* candidate, unsigned char* dest) {
        dest[0] = static_cast<unsigned char>(t);
        memcpy(dest + 1, candidate, linebytes);
        if (zlibdeflate::deflateCopy(trial, running, 0) != Z_OK) return kFailed;
        feed(trial, dest);
        if (zlibdeflate::deflateSize(trial, Z_FINISH) != Z_STREAM_END) return kFailed;
        return trial->total_out != 0 ? trial->total_out : kFailed;
    }

    void chosen(unsigned char* dest) {
        feed(running, dest);
        zlibdeflate::deflateSize(running, Z_NO_FLUSH);
    }
};

unsigned running_stream_trial(const filter_lines& f, unsigned strategy) {
    const zlib_trial_settings z = zlib_settings_of(strategy);
    z_stream running;
    z_stream trial;
    open_stream(&running, z, window_bits_for(static_cast<uint64_t>(f.linebytes + 1) * f.h));
    tune(&running, z);
    memset(&trial, 0, sizeof(trial));
    if (zlibdeflate::deflateCopy(&trial, &running, 1) != Z_OK) {
        zlibdeflate::deflateEnd(&running);
        return kOutOfMemory;
    }

    running_stream_judge judge{&running, &trial, f.linebytes};
    const unsigned error = select_lines(f, judge);
    zlibdeflate::deflateEnd(&trial);
    zlibdeflate::deflateEnd(&running);
    return error;
}

struct level_table_judge {
    bool descending;  // with the type byte: 4..0
    static constexpr bool highest_wins = false;
    levels::libdeflate_compressor* compressor;
    unsigned char* buffer;
    size_t buffer_size;
    size_t linebytes;

    uint64_t score(unsigned t, const unsigned char* candidate, unsigned char* dest) {
        size_t size;
        if (descending) {
            dest[0] = static_cast<unsigned char>(t);
            memcpy(dest + 1, candidate, linebytes);
            size = levels::libdeflate_zlib_compress(compressor, dest, linebytes + 1, buffer, buffer_size);
        } else {
            size = levels::libdeflate_zlib_compress(compressor, candidate, linebytes, buffer, buffer_size);
        }
        return size != 0 ? size : kFailed;
    }
    void chosen(unsigned char*) {}
};

unsigned level_table_trial(const filter_lines& f, unsigned strategy) {
    const bool with_type = strategy != 14 && strategy != 15;
    const int level = strategy == 15 || strategy == 17 ? 3 : 0;
    levels::libdeflate_compressor* compressor = levels::libdeflate_alloc_compressor(level);
    const size_t input = with_type ? f.linebytes + 1 : f.linebytes;
    const size_t bound = levels::libdeflate_zlib_compress_bound(compressor, input);
    unsigned char* buffer = static_cast<unsigned char*>(malloc(bound));
    unsigned error = kOutOfMemory;
    if (compressor && buffer) {
        level_table_judge judge{with_type, compressor, buffer, bound, f.linebytes};
        error = select_lines(f, judge);
    }
    free(buffer);
    levels::libdeflate_free_compressor(compressor);
    return error;
}

}  // namespace

unsigned filter_by_trials(const filter_lines& f, unsigned strategy) {
    if (strategy == 10 || strategy == 11 || strategy == 12) return running_stream_trial(f, strategy);
    if ((strategy >= 14 && strategy <= 17) || strategy >= 21) return level_table_trial(f, strategy);
    return per_line_zlib_trial(f, strategy);
}
