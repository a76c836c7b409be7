// libFuzzer target for the quick re-deflate passes on whole files: the input
// is a file, written to a temporary folder and run through the passes as the
// per-file driver runs them for "-qflate=1" or "-qflate=2" (the last input
// byte chooses). Besides "no crash, no leak, no undefined behaviour":
// - a file the passes find damaged (or animated) is never changed;
// - a file that was rewritten is smaller, and, whenever libpng reads the
//   original, libpng reads it to the same header, palette and samples
//   (16-bit samples and palette indices as they are).
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "core/flags.h"
#include "passes/qflate.h"
#include "tests/codec/test_support.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

using codec_test::Bytes;

using fuzz_support::check;

// One folder for the whole run, on tmpfs when there is one: every pass
// writes through a temporary file and flushes it. Each input's file is
// removed after it; the folder goes when the run ends normally.
std::string work_folder;

void remove_work_folder() { rmdir(work_folder.c_str()); }

const std::string& work_file() {
    static const std::string path = [] {
        const char* base = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
        std::string tmpl = std::string(base) + "/varpi-qflate-fuzz.XXXXXX";
        check(mkdtemp(tmpl.data()) != nullptr);
        work_folder = tmpl;
        atexit(remove_work_folder);
        return tmpl + "/f.png";
    }();
    return path;
}

bool same_image(const codec_test::RawImage& a, const codec_test::RawImage& b) {
    return a.w == b.w && a.h == b.h && a.bitdepth == b.bitdepth && a.colortype == b.colortype &&
           a.interlace == b.interlace && a.palette == b.palette && a.pixels == b.pixels;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const Bytes input(data, data + size);
    const std::string& path = work_file();
    codec_test::write_file(path, input);

    file_flags flags{};
    flags.qflate = size > 0 && (data[size - 1] & 1) ? 2 : 1;
    const qflate_outcome q = qflate_file(platform::path_place(path), &flags);

    const Bytes output = codec_test::read_file(path);
    unlink(path.c_str());
    // Only a sound file is rewritten.
    if (q != qflate_outcome::sound) check(output == input);
    if (output == input) return 0;
    check(output.size() < input.size());
    // A file that libpng rejects may still be rewritten: the stream
    // re-encode keeps damaged palette indices (or a missing palette) as they
    // are. What libpng reads must read the same afterwards.
    const codec_test::RawImage original = codec_test::libpng_read_raw(input);
    if (!original.ok) return 0;
    const codec_test::RawImage rewritten = codec_test::libpng_read_raw(output);
    check(rewritten.ok && same_image(original, rewritten));
    return 0;
}
