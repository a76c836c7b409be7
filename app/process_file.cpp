#include "app/process_file.h"

#include <brotli/encode.h>

#include <cstdint>
#include <cstdio>
#include <vector>

#include "app/engine_choice.h"
#include "app/pixel_scan.h"
#include "app/report.h"
#include "libs/data/lodepng/lodepng.h"
#include "libs/data/lodepng/sort_palette.h"
#include "passes/qflate.h"
#include "passes/reencode.h"
#include "platform/atomic_file.h"
#include "platform/files.h"

file_names make_file_names(const std::string& path) {
    file_names n;
    size_t dot = path.find_last_of('.');
    if (dot == std::string::npos) {
        n.ext = path;
        n.base = path;
    } else {
        n.ext = path.substr(dot + 1);
        n.base = path.substr(0, dot);
    }
    n.svgz = n.base + ".svgz";
    n.jpg = n.base + ".jpg";
    n.webp = n.base + ".webp";
    n.pngbr = n.base + ".pngbr";
    n.svgz_png = n.base + "-svgz.png";
    return n;
}

namespace {

enum class input_kind { png, svgz, unknown };

// Only the first three bytes decide; the extension does not.
input_kind read_signature(const char* path) {
    std::FILE* f = std::fopen(path, "rb");
    if (!f) return input_kind::unknown;
    unsigned char head[12] = {};
    size_t got = std::fread(head, 1, sizeof head, f);
    std::fclose(f);
    if (got >= 3 && head[0] == 0x89 && head[1] == 'P' && head[2] == 'N') return input_kind::png;
    if (got >= 3 && head[0] == 0x1F && head[1] == 0x8B && head[2] == 0x08) return input_kind::svgz;
    return input_kind::unknown;
}

// The name this file's flow writes, judged from the options after the
// fix-ups: the first writer of the stage chain that is asked for.
const std::string& output_name(const std::string& path, const file_names& n, const file_flags& f) {
    if (f.qflate) return path;
    if (f.reflate) return f.pngbr ? n.pngbr : path;
    if (f.svgz) return n.svgz;
    if (f.jpeg) return n.jpg;
    if (f.webp || f.webpl) return n.webp;
    if (f.pngbr) return n.pngbr;
    return path;
}

uint64_t existing_size(const std::string& name) {
    uint64_t size = 0;
    if (!platform::file_size(name.c_str(), &size)) return 0;
    return size;
}

// The whole PNG as one brotli stream, written when it is smaller than an
// existing ".pngbr" file or, when there is none, than the input.
void write_pngbr(const std::vector<unsigned char>& png, const std::string& out_name, uint64_t in_size,
                 const file_flags& f) {
    size_t capacity = BrotliEncoderMaxCompressedSize(png.size());
    if (capacity == 0) return;
    std::vector<unsigned char> stream(capacity);
    size_t size = capacity;
    const int quality = f.level == 5 ? 11 : 10;
    if (!BrotliEncoderCompress(quality, 22, BROTLI_MODE_GENERIC, png.size(), png.data(), &size,
                               stream.data())) {
        return;
    }
    uint64_t limit = existing_size(out_name);
    if (limit == 0) limit = in_size;
    if (size < limit) platform::write_file_atomic(out_name.c_str(), stream.data(), size);
}

// Decode, stage chain, engine choice, encode, keep or drop (everything
// between the checks and the statistics).
void optimise_png(const std::string& path, const std::string& out_name, file_flags& flags) {
    std::vector<unsigned char> input;
    if (lodepng::load_file(input, path) != 0) return;
    const uint64_t in_size = input.size();

    lodepng::State state;
    // A re-encode keeps the input's colour mode, so its pixels stay in the
    // PNG's own layout (palette indices, 16-bit samples) and every sample
    // is written back exactly; the other roads work on RGBA 8.
    if (flags.reflate) state.decoder.color_convert = 0;
    std::vector<unsigned char> pixels;
    unsigned w = 0, h = 0;
    if (lodepng::decode(pixels, w, h, state, input) != 0) return;

    SortParams sort;
    // Second PNG buffer of the passes; also holds the per-line filter types
    // that the encoder reads, so it lives until the final encode.
    std::vector<unsigned char> work;
    std::vector<unsigned char> out_png;
    zopfli_encode_settings engine;

    bool encode_now = false;  // straight to the encode, past the engine choice
    if (flags.reflate) {
        reflate_setup(pixels, input, out_png, work, w, h, &state, &sort, &flags);
    } else {
        if (flags.zero_transparent) zero_transparent_pixels(pixels);
        // No stage changes the pixels after this yet, so one scan serves the
        // encoder's steering below.
        if (flags.scan_after_decode) scan_rgba(pixels, w, h, &flags);

        // The image stays a PNG: the encoder is steered for the final encode.
        if (flags.reset) {
            reset_optimization(pixels, w, h, &state, &sort, &flags);
            // Without a "-deflate=" count the reset state is stored as it is.
            encode_now = flags.deflate == 0;
        }
        if (!encode_now && !flags.pre && flags.alpha) {
            state.info_png.color.colortype = flags.is_gray ? LCT_GREY_ALPHA : LCT_RGBA;
            state.encoder.auto_convert = 0;
        }
    }
    if (!encode_now) choose_engine(flags, state, &engine);

    out_png.clear();
    if (lodepng::encode(out_png, pixels, w, h, state, sort) != 0) return;  // nothing is written

    if (flags.pngbr) {
        write_pngbr(out_png, out_name, in_size, flags);
    } else if ((out_png.size() > 37 && out_png.size() < in_size) || flags.force) {
        lodepng::save_file(out_png, out_name);
    }
}

int process_checked_file(const std::string& path, const user_flags& uflags) {
    const file_names names = make_file_names(path);
    if (names.ext != "PNG" && names.ext != "png" && names.ext != "svgz") return 0;

    // All-ones when the file system does not give the size.
    uint64_t in_file_size = UINT32_MAX;
    bool have_size = platform::file_size(path.c_str(), &in_file_size);
    if (have_size && in_file_size <= 37) return 1;
    if (!platform::file_writable(path.c_str())) return 1;
    input_kind kind = read_signature(path.c_str());
    if (kind == input_kind::unknown) return 1;

    file_flags flags = make_file_flags(uflags);
    flags.status = fix_file_flags(&flags);
    const std::string out_name = output_name(path, names, flags);
    const uint64_t old_size = existing_size(out_name);

    run_report& report = the_report();
    if (kind == input_kind::svgz) {
        report.files_counted += 1;
        return 0;
    }

    if (flags.qflate != 0) {
        // The quick passes alone, each rewriting the file in place.
        qflate_pass(path.c_str(), &flags);
        if (flags.qflate == 2) recode_idat(path.c_str());
    } else {
        optimise_png(path, out_name, flags);
    }

    if (flags.status != 0) return flags.status;
    report.pngs_processed += 1;
    report.total_input_bytes += in_file_size;
    if (platform::file_exists(out_name.c_str())) {
        uint64_t new_size = existing_size(out_name);
        uint64_t before = old_size != 0 ? old_size : in_file_size;
        if (new_size < before) report.total_saved_bytes += before - new_size;
    }
    report.files_counted += 1;
    update_progress_title();
    return 0;
}

}  // namespace

int process_file(const char* path, const user_flags& flags) {
    // Whatever a stage throws (an allocation failure, a size it cannot
    // handle), the file is left as it was and the batch goes on.
    try {
        return process_checked_file(path, flags);
    } catch (...) {
        return 1;
    }
}
