// Size and speed of the Zopfli-style engine on the image data of PNG files,
// against zlib's deflate at level 9: zopfli_bench [-iN] [-mN] file.png...
// Prints, per file, the filtered scanline bytes, zlib -9's raw stream size,
// the engine's size from the 1-thread run, and its wall time with 1, 2, 4 and
// 8 threads.
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "deflate/zopfli/deflate.h"
#include "platform/clock.h"
#include "tests/support/zlib_reference.h"

namespace {

using Bytes = std::vector<unsigned char>;

size_t ZlibRaw9(const Bytes& in) {
    z_stream s{};
    deflateInit2(&s, 9, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY);
    Bytes out(deflateBound(&s, in.size()));
    s.next_in = const_cast<unsigned char*>(in.data());
    s.avail_in = static_cast<uInt>(in.size());
    s.next_out = out.data();
    s.avail_out = static_cast<uInt>(out.size());
    deflate(&s, Z_FINISH);
    const size_t n = s.total_out;
    deflateEnd(&s);
    return n;
}

}  // namespace

int main(int argc, char** argv) {
    unsigned iterations = 8, mode = 6;
    std::printf("%-40s %10s %10s %10s %8s %8s %8s %8s\n", "file", "scanlines", "zlib-9", "engine", "t1", "t2", "t4", "t8");
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], "-i", 2) == 0) { iterations = std::atoi(argv[i] + 2); continue; }
        if (std::strncmp(argv[i], "-m", 2) == 0) { mode = std::atoi(argv[i] + 2); continue; }
        const Bytes in = test_support::png_scanlines(argv[i]).data;
        if (in.empty()) continue;
        size_t size = 0;
        double times[4];
        const unsigned threads[4] = {1, 2, 4, 8};
        for (int t = 0; t < 4; ++t) {
            Zopflioptions opts;
            ZopfliInitOptions(&opts, mode, threads[t], 1, iterations, 0);
            unsigned char bp = 0;
            unsigned char* out = nullptr;
            size_t outsize = 0;
            const double t0 = platform::monotonic_seconds();
            ZopfliDeflate(&opts, 1, in.data(), in.size(), &bp, &out, &outsize);
            times[t] = platform::monotonic_seconds() - t0;
            if (t == 0) size = outsize;
            std::free(out);
        }
        std::string name = argv[i];
        if (name.size() > 40) name = "..." + name.substr(name.size() - 37);
        std::printf("%-40s %10zu %10zu %10zu %8.2f %8.2f %8.2f %8.2f\n", name.c_str(), in.size(), ZlibRaw9(in), size,
                    times[0], times[1], times[2], times[3]);
    }
    return 0;
}
