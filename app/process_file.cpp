#include "app/process_file.h"

#include <brotli/encode.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <new>
#include <string>
#include <vector>

#include "app/engine_choice.h"
#include "app/file_turns.h"
#include "app/output_plan.h"
#include "app/pixel_scan.h"
#include "app/report.h"
#include "core/pixel_fills.h"
#include "libs/data/lodepng/lodepng.h"
#include "libs/data/lodepng/sort_palette.h"
#include "passes/pre_optimize.h"
#include "passes/psort.h"
#include "passes/qflate.h"
#include "passes/reencode.h"
#include "platform/atomic_file.h"
#include "platform/failure_reason.h"
#include "platform/fatal.h"
#include "platform/files.h"
#include "platform/temp_files.h"
#include "platform/test_stops.h"
#include "transforms/alpha_edges.h"
#include "transforms/alpha_ops.h"
#include "transforms/grayscale.h"
#include "transforms/palette.h"
#include "transforms/posterize.h"
#include "transforms/predicter.h"
#include "transforms/quantizer.h"
#include "transforms/resize.h"
#include "transforms/rotate_crop.h"
#include "transforms/spalette.h"
#include "writers/jpeg.h"
#include "writers/svgz.h"
#include "writers/svgz_reader.h"
#include "writers/webp/webp_writer.h"

namespace {

// Notes why a check refused the file: the input itself, or, with `name`,
// one of its outputs or the pair it reads.
void note_refusal(const platform::refusal& why, const platform::file_place* name = nullptr) {
    // (an error number of 0 adds no system message)
    const char* reason = why.reason ? why.reason : "refused";
    if (name) {
        platform::note_system_failure(why.error, "%s: %s", name->name.c_str(), reason);
    } else {
        platform::note_system_failure(why.error, "%s", reason);
    }
}

// Whether every name the flow writes may be written: only where nothing, an
// empty file or a regular file that may be replaced stands, and never over
// the file that holds the input's data (whatever names lead to it, a hard
// link or the input's own name included), which only the input's own
// rewrite replaces. With "-acombine" the pair it reads must be regular
// files when they exist: a fifo there would block the read for good, and a
// link would read a file from anywhere into this one. The stamp each
// written name is judged by is the one it is watched by from then on.
// `input` is the name the file was listed under: an output of that very
// name (a PNG called "a.svgz" under "-svgz=") is not named again.
bool outputs_allowed(const flow_outputs& plan, const platform::file_place& input, const platform::file_id& input_id,
                     platform::watched_files* watched) {
    for (const platform::file_place* name : plan.writes) {
        platform::file_stamp stamp;
        if (!platform::stamp_file(*name, &stamp)) {
            note_refusal({"cannot be examined", errno}, name);
            return false;
        }
        platform::refusal why;
        if (platform::judge_output(*name, stamp, &why) == platform::output_state::refused) {
            note_refusal(why, name);
            return false;
        }
        // (a link there is refused above: the name itself is the file)
        if (stamp.exists && stamp.id == input_id) {
            if (name->folder == input.folder && name->name == input.name) {
                note_refusal({"its output would be the file itself", 0});
            } else {
                note_refusal({"the file that holds the input's data", 0}, name);
            }
            return false;
        }
        watched->watch(*name, stamp);
    }
    for (const platform::file_place* name : plan.reads) {
        if (platform::is_special_file(*name)) {
            note_refusal({"not a regular file", 0}, name);
            return false;
        }
    }
    return true;
}

// The whole PNG as one brotli stream, written when it is smaller than
// `limit` bytes (an existing ".pngbr" file, else the input). `level` is
// the compression level the file started with: the pre-optimisation pass
// lowers the flags' level to 0 so that the PNG inside is stored, and the
// strongest level ("-s4") asks for brotli's strongest quality. False when
// the stream cannot be made (no bound for a PNG that large, or brotli
// fails, as when its memory runs out), or when its write fails: the file
// then fails.
bool write_pngbr(const std::vector<unsigned char>& png, const platform::file_place& out_name, uint64_t limit,
                 unsigned level) {
    size_t capacity = BrotliEncoderMaxCompressedSize(png.size());
    if (capacity == 0) {
        platform::note_failure("the PNG is too large for a brotli stream");
        return false;
    }
    std::vector<unsigned char> stream(capacity);
    size_t size = capacity;
    const int quality = level == 5 ? 11 : 10;
    const platform::library_exit_section library;  // the encoder exits when its memory runs out
    if (!BrotliEncoderCompress(quality, 22, BROTLI_MODE_GENERIC, png.size(), png.data(), &size,
                               stream.data())) {
        platform::note_failure("the brotli encoder failed");
        return false;
    }
    return size >= limit || platform::write_file_atomic(out_name, stream.data(), size);
}

bool any_alpha_option(const file_flags& f) {
    return f.aalpha || f.atransform || f.apremul != 255 || f.anotrans || f.aedges || f.aextract || f.acombine;
}

// The encoder steering of a file that stays a PNG and ran no palette
// trials. Returns true when the file goes straight to the encode, past the
// engine choice ("-reset" without a "-deflate=" count).
bool steer_final_encode(std::vector<unsigned char>& pixels, unsigned w, unsigned h, lodepng::State& state,
                        SortParams& sort, std::vector<unsigned char>& work,
                        std::vector<unsigned char>& out_png, file_flags& flags) {
    scan_rgba(pixels, w, h, &flags);
    if (flags.single_alpha) {
        alpha_edges(pixels, w, h, &flags);
        state.encoder.clean_alpha = 0;
    }
    if (flags.reset) {
        reset_optimization(pixels, w, h, &state, &sort, &flags);
        // Without a "-deflate=" count the reset state is stored as it is.
        if (flags.deflate == 0) return true;
    }
    if (flags.pre) {
        pre_optimize(pixels, out_png, work, w, h, &state, &sort, &flags);
    } else if (flags.alpha) {
        scan_rgba(pixels, w, h, &flags);
        state.info_png.color.colortype = flags.is_gray ? LCT_GREY_ALPHA : LCT_RGBA;
        // An alpha channel has 8 or 16 bits; a 1, 2 or 4-bit input gets 8.
        if (state.info_png.color.bitdepth < 8) state.info_png.color.bitdepth = 8;
        state.encoder.auto_convert = 0;
    }
    return false;
}

// Where the stage chain leaves a file.
enum class chain_end {
    file_done,      // a writer or "-aextract" wrote its own output, or a pass failed
    engine_choice,  // the final encode follows, with the engine chosen for it
    encode_now,     // the final encode follows at once, past the engine choice
};

// The transforms, writers and passes between the decode and the engine
// choice, in their fixed order. A writer writes `out_name` when its output
// is smaller than `limit` bytes (or forced).
chain_end run_stage_chain(const file_names& names, flow_end end, const platform::file_place& out_name,
                          uint64_t limit, const std::vector<unsigned char>& input, std::vector<unsigned char>& pixels,
                          unsigned& w, unsigned& h, lodepng::State& state, SortParams& sort,
                          std::vector<unsigned char>& work, std::vector<unsigned char>& out_png,
                          file_flags& flags) {
    if (flags.zero_transparent) clear_transparent_colours(pixels);
    if (flags.scan_after_decode) scan_rgba(pixels, w, h, &flags);

    if (any_alpha_option(flags)) {
        alpha_ops(names, pixels, work, w, h, &state, &sort, &flags);
        // The pair is this file's output; an image that could not be made
        // (a plane of the pair not encoded or not read) ends the file.
        if (end == flow_end::pair || flags.status != 0) return chain_end::file_done;
        // The grey step below picks grey with or without alpha by what the
        // image holds now ("-aalpha" and "-acombine" add transparency).
        scan_rgba(pixels, w, h, &flags);
        if (flags.aedges) {
            alpha_edges(pixels, w, h, &flags);
            flags.single_alpha = 1;
            state.encoder.clean_alpha = 0;
        }
    }
    if (flags.grayscale != 255 && !flags.is_gray) {
        to_grayscale(pixels, w, h, &state, &flags);
        flags.is_gray = 1;
        scan_rgba(pixels, w, h, &flags);
    }
    if (flags.resize > 23) resize_image(pixels, w, h, &state, &flags);
    if (flags.rotate) rotate_image(pixels, w, h, &state, &flags);
    if (flags.crop) auto_crop(pixels, w, h, &state, &flags);

    // The writers of the lossy formats end the file here, before the lossy
    // reductions.
    switch (end) {
        case flow_end::svgz:
            if (flags.has_alpha) write_svgz(out_name, pixels, w, h, limit, &flags);
            return chain_end::file_done;
        case flow_end::jpeg:
            write_jpeg(out_name, pixels, w, h, limit, &flags);
            return chain_end::file_done;
        case flow_end::webp:
            write_webp(out_name, input, pixels, w, h, limit, &state, &sort, &flags);
            return chain_end::file_done;
        default:
            break;
    }

    // Lossy reductions, each on the result of the one before.
    if (flags.posterize) posterize(pixels, w, h, &state, &flags);
    if (flags.predicter) predictor_filter(pixels, w, h, &state, &flags);
    if (flags.quantizer) quantize_colors(pixels, w, h, &state, &flags);
    if (flags.spalette) spalette_convert(pixels, w, h, &state, &sort, &flags);
    if (flags.palette) palette_convert(pixels, w, h, &state, &sort, &flags);

    // Palette-ordering trials leave the best PNG's settings in `state`; a
    // lossless WebP then keeps that palette and its order.
    const bool group_trials = flags.psorting != 255;
    if (group_trials || flags.psortb) {
        if (end == flow_end::webp_lossless) flags.wpal = 1;
        if (group_trials) {
            psort_group(pixels, out_png, work, w, h, &state, &sort, &flags);
        } else {
            psort_all(pixels, out_png, work, w, h, &state, &sort, &flags);
        }
        // A pass that could not hand over its result writes nothing.
        if (flags.status != 0) return chain_end::file_done;
        if (end != flow_end::webp_lossless) return chain_end::engine_choice;
        write_webp(out_name, input, pixels, w, h, limit, &state, &sort, &flags);
        return chain_end::file_done;
    }
    if (end == flow_end::webp_lossless) {
        write_webp(out_name, input, pixels, w, h, limit, &state, &sort, &flags);
        return chain_end::file_done;
    }
    return steer_final_encode(pixels, w, h, state, sort, work, out_png, flags) ? chain_end::encode_now
                                                                               : chain_end::engine_choice;
}

// How the road of a PNG ended, for the statistics and the file's result.
enum class png_outcome {
    done,       // handled: counted, result 0 (also when nothing was written)
    animation,  // an animated PNG, left alone on purpose: not counted, result 0
    failed,     // could not be read, decoded or encoded: not counted, result 1
};

// Decode, stage chain, engine choice, encode, keep or drop (everything
// between the checks and the statistics). `input_file` is the file that
// holds the input's data; `out_name` the name the result is written to, and
// `old_size` the size of the file there before when it is another name (0
// for none or an empty one). A final encode or a ".pngbr" stream that cannot be made (for lack of
// memory, among other reasons) fails the file: nothing is written; so does
// a write that fails.
png_outcome optimise_png(const platform::file_place& input_file, const file_names& names, flow_end end,
                         const platform::file_place& out_name, uint64_t old_size, file_flags& flags) {
    std::vector<unsigned char> input;
    errno = 0;
    const unsigned loaded = lodepng::load_file(input, input_file);
    if (loaded != 0) {
        if (loaded == 83) {
            platform::note_failure("out of memory");
        } else {
            platform::note_read_failure(errno);
        }
        return png_outcome::failed;
    }
    const uint64_t in_size = input.size();
    // What an output other than the PNG itself must stay below: the file
    // there before, or the input.
    const uint64_t limit = old_size != 0 ? old_size : in_size;

    lodepng::State state;
    // A re-encode keeps the input's colour mode, so its pixels stay in the
    // PNG's own layout (palette indices, 16-bit samples) and every sample
    // is written back exactly; the other roads work on RGBA 8.
    if (flags.reflate) state.decoder.color_convert = 0;
    std::vector<unsigned char> pixels;
    unsigned w = 0, h = 0;
    const unsigned decode_error = lodepng::decode(pixels, w, h, state, input);
    if (decode_error == 96) return png_outcome::animation;
    if (decode_error != 0) {
        if (decode_error == 83) {
            platform::note_failure("out of memory");
        } else {
            platform::note_decode_failure(decode_error, lodepng_decode_reason(decode_error));
        }
        return png_outcome::failed;
    }
    // Without the conversion the decoder has not looked at the indices: one
    // past the palette (or a palette image without one) is a damaged file.
    if (flags.reflate && !palette_indices_fit(pixels, w, h, state.info_png.color)) {
        platform::note_failure("cannot be decoded: a palette index past the end of its palette");
        return png_outcome::failed;
    }

    SortParams sort;
    // Second PNG buffer of the passes; also holds the per-line filter types
    // that the encoder reads, so it lives until the final encode.
    std::vector<unsigned char> work;
    std::vector<unsigned char> out_png;
    zopfli_encode_settings engine;

    bool encode_now = false;  // straight to the encode, past the engine choice
    const unsigned start_level = flags.level;
    if (flags.reflate) {
        reflate_setup(pixels, input, out_png, work, w, h, &state, &sort, &flags);
    } else {
        const chain_end chain =
            run_stage_chain(names, end, out_name, limit, input, pixels, w, h, state, sort, work, out_png, flags);
        if (chain == chain_end::file_done) return png_outcome::done;
        encode_now = chain == chain_end::encode_now;
    }
    // A pass that could not hand over its result ("-psortb=", "-pre"), or a
    // re-encode that could not read the input's line filters, leaves
    // `status` set: nothing is written for this file.
    if (flags.status != 0) return png_outcome::done;
    if (!encode_now) choose_engine(flags, state, &engine);

    out_png.clear();
    // An encode that fails gives no PNG to write, also when forced: the
    // output asked for cannot be made, so the file fails.
    if (const unsigned error = lodepng::encode(out_png, pixels, w, h, state, sort); error != 0) {
        if (error == 83) {
            platform::note_failure("out of memory");
        } else {
            platform::note_failure("its PNG could not be encoded (encoder error %u)", error);
        }
        return png_outcome::failed;
    }

    if (end == flow_end::pngbr) {
        if (!write_pngbr(out_png, out_name, limit, start_level)) return png_outcome::failed;
    } else if ((out_png.size() > 37 && out_png.size() < in_size) || flags.force) {
        if (lodepng::save_file(out_png, out_name) != 0) return png_outcome::failed;
    }
    return png_outcome::done;
}

// The quick passes alone, rewriting the file in place at most once. A
// re-encode that cannot be made (lack of memory) fails the file like a
// damaged one: nothing is written and the file is not counted.
png_outcome quick_passes(const platform::file_place& input_file, file_flags& flags) {
    const qflate_outcome q = qflate_file(input_file, &flags);
    if (q == qflate_outcome::animation) return png_outcome::animation;
    if (q == qflate_outcome::failed) {
        platform::note_failure("cannot be decoded: a damaged or unsupported PNG");
        return png_outcome::failed;
    }
    if (q == qflate_outcome::not_encoded) {
        platform::note_failure("its image data could not be re-encoded (out of memory?)");
        return png_outcome::failed;
    }
    return q == qflate_outcome::not_written ? png_outcome::failed : png_outcome::done;
}

// `folder` holds the folder of the caller's previous file, if any: it is
// kept when this file is of the same folder.
int process_checked_file(const std::string& path, const platform::file_id* listed_folder,
                         const platform::link_target* link, const user_flags& uflags,
                         platform::open_folder& folder) {
    // The extension is that of the path, as the batch counts it: a file
    // named "png" has none.
    if (!is_processed_extension(extension_of(path))) return 0;
    const std::string name(platform::file_name_of(path));
    platform::stop_for_test("start", name);

    // Everything of this file happens in its folder as it was found, held
    // open from here on: a folder moved or replaced meanwhile fails the
    // file, and none of its names is looked up anywhere else.
    if (listed_folder == nullptr) {
        platform::note_failure("its folder could not be examined when it was listed");
        return 1;
    }
    errno = 0;
    if (!folder.open(std::string(platform::folder_of(path)), listed_folder)) {
        if (errno != 0) {
            platform::note_system_failure(errno, "cannot open its folder");
        } else {
            platform::note_failure("its folder is no longer the one it was found in (moved or replaced)");
        }
        return 1;
    }
    const platform::file_place input{&folder, name};
    const file_names names = make_file_names(name, &folder);

    // One look at the name serves every check below: what stands there, its
    // size, whether it may be rewritten, and which file it is.
    platform::file_stamp seen;
    if (!platform::stamp_file(input, &seen) || !seen.exists) {
        platform::note_system_failure(errno, "cannot be examined");
        return 1;
    }
    // The input is rewritten where its data is: at its own name, or at the
    // file a link given as a path points to (the link stays a link). Every
    // other output is written at its own name.
    platform::open_folder target_folder;
    platform::file_place input_file = input;
    if (S_ISLNK(seen.mode)) {
        if (!platform::write_target(input, link, &target_folder, &input_file)) {
            platform::note_failure(link ? "the symbolic link no longer leads to the file it led to when listed"
                                        : "a symbolic link was put in its place");
            return 1;
        }
        if (!platform::stamp_file(input_file, &seen) || !seen.exists) {
            platform::note_system_failure(errno, "cannot be examined");
            return 1;
        }
    }
    // A folder, a fifo or a device met in a walk under a processed name is
    // no file to read: it fails for what it is (as a fifo given on the
    // command line does), before its size, which means nothing, is looked at.
    if (!S_ISREG(seen.mode)) {
        platform::note_failure("not a regular file");
        return 1;
    }
    const uint64_t in_file_size = seen.size;
    if (in_file_size <= 37) {
        platform::note_failure("too small for a PNG or SVGZ (37 bytes or less)");
        return 1;
    }
    platform::refusal why;
    if (platform::judge_output(input_file, seen, &why) == platform::output_state::refused) {
        note_refusal(why);
        return 1;
    }
    platform::stop_for_test("checked", name);
    input_kind kind = read_signature(input_file, &why);
    if (kind == input_kind::unknown) {
        note_refusal(why);
        return 1;
    }

    file_flags flags = make_file_flags(uflags);
    flags.status = fix_file_flags(&flags);

    const flow_outputs plan = plan_outputs(kind, names, flags);
    const platform::file_place& out_name = plan.out_name ? *plan.out_name : input_file;

    // Temporary files that a run which did not finish left for any name of
    // this file go first, before the names are stamped: a leftover that is
    // a link of one of them changes that file's link count as it goes.
    platform::remove_leftover_temp_files(input_file);
    for (const platform::file_place* output : names.outputs()) platform::remove_leftover_temp_files(*output);

    // Names of one file (hard links) take turns, as names that coincide do:
    // a rename at one name changes the file's link count and inode time,
    // which a check at another name would take for a change by another
    // program. So the input, and every existing output with other names,
    // is worked on by one worker at a time.
    const platform::file_id target_id = seen.id;
    std::vector<platform::file_id> shared_files = {target_id};
    for (const platform::file_place* written : plan.writes) {
        platform::file_stamp stamp;
        if (platform::stamp_file(*written, &stamp) && stamp.exists && stamp.links > 1) {
            if (std::find(shared_files.begin(), shared_files.end(), stamp.id) == shared_files.end()) {
                shared_files.push_back(stamp.id);
            }
        }
    }
    const file_turn turn(std::move(shared_files));
    // Stamped before its data is read: a rewrite replaces only the file that
    // was read (see watched_files).
    platform::file_stamp input_stamp;
    if (!platform::stamp_file(input_file, &input_stamp)) {
        platform::note_system_failure(errno, "cannot be examined");
        return 1;
    }
    const platform::file_id input_id = input_stamp.id;
    if (!input_stamp.exists || !(input_id == target_id)) {
        platform::note_failure("replaced by another program while it was being checked");
        return 1;
    }
    // The input and every name its flow writes must still be what was read
    // or measured when they are replaced (or still be free when they were):
    // another program may save them while this file is being worked on,
    // and its newer data is never replaced by a result made from the old.
    platform::watched_files watched;
    watched.watch(input_file, input_stamp, true);
    // Anything that may not be written fails the file before anything is
    // touched.
    if (!outputs_allowed(plan, input, input_id, &watched)) return 1;

    // What stands at the output's name as far as this file knows (a write
    // stamps the name with the file it put there), and the size of the
    // output there before (0 for none, an empty one, or the input itself,
    // which is measured by its own size).
    const platform::file_stamp* there = watched.find(out_name);
    const platform::file_stamp stamped = there ? *there : platform::file_stamp{};
    const uint64_t old_size = plan.out_name && stamped.exists ? stamped.size : 0;
    platform::stop_for_test("read", name);

    run_report& report = the_report();
    if (kind == input_kind::svgz) {
        // A file that cannot be read fails like a PNG that cannot be
        // decoded: nothing is written and nothing is counted.
        if (!read_svgz(input_file, names.svgz_png)) {
            platform::note_failure("cannot be read as an SVGZ of varpi's own form");
            return 1;
        }
        report.files_counted += 1;
        return 0;
    }

    const png_outcome outcome = flags.qflate != 0 ? quick_passes(input_file, flags)
                                                  : optimise_png(input_file, names, plan.end, out_name, old_size, flags);
    if (outcome == png_outcome::animation) return 0;
    if (outcome == png_outcome::failed) return 1;
    // A stage whose output could not be made or written says so here.
    if (flags.status != 0) {
        platform::note_failure("an output could not be made");
        return flags.status;
    }
    // The saving and the input bytes of the percentage are measured against
    // the same file: the output that was there before, or the input when
    // there was none. A file that was not written saved nothing.
    const uint64_t before = old_size != 0 ? old_size : in_file_size;
    report.pngs_processed += 1;
    report.total_input_bytes += before;
    const platform::file_stamp* written = watched.find(out_name);
    if (written && written->exists && !platform::same_stamp(*written, stamped)) {
        // A file written larger ("-force" and the modes that set it) counts
        // its growth against the savings.
        const uint64_t new_size = written->size;
        if (new_size < before) report.total_saved_bytes += before - new_size;
        if (new_size > before) report.total_grown_bytes += new_size - before;
    }
    report.files_counted += 1;
    update_progress_title();
    return 0;
}

}  // namespace

namespace {

// Says on standard error why the file at `path` failed, in one line.
void say_failure(const char* path) {
    const char* reason = platform::failure_reason();
    platform::say_about(path, reason ? reason : "failed");
}

}  // namespace

int process_file(const char* path, const platform::file_id* folder, const platform::link_target* link,
                 const user_flags& flags, platform::open_folder* held) {
    // Whatever a stage throws (an allocation failure, a size it cannot
    // handle), the file is left as it was and the batch goes on.
    platform::clear_failure();
    int result = 1;
    try {
        platform::open_folder own;
        result = process_checked_file(path, folder, link, flags, held ? *held : own);
    } catch (const std::bad_alloc&) {
        platform::note_failure("out of memory");
    } catch (const std::exception& e) {
        platform::note_failure("%s", e.what());
    } catch (...) {
        platform::note_failure("could not be processed");
    }
    if (result != 0) say_failure(path);
    return result;
}

int process_file(const char* path, const user_flags& flags) {
    platform::file_id folder;
    platform::link_target target;
    bool known = false, link = false;
    try {
        known = platform::identify_folder(std::string(platform::folder_of(path)).c_str(), &folder);
        link = platform::resolve_link(platform::path_place(path), &target);
    } catch (...) {
        platform::clear_failure();
        platform::note_failure("out of memory");
        say_failure(path);
        return 1;
    }
    return process_file(path, known ? &folder : nullptr, link ? &target : nullptr, flags);
}
