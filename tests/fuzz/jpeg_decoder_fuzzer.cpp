// libFuzzer target for the baseline JPEG decoder of the SVGZ reader.
//
// Besides "no crash, no leak, no undefined behaviour" it checks what must
// hold for every JPEG the decoder accepts: a size within the limits, one or
// three components, and output buffers of exactly the image's size (every
// byte is read, so the address sanitizer sees any shortfall).
#include <cstdint>
#include <cstdlib>

#include "tests/fuzz/fuzz_support.h"
#include "writers/jpeg_decoder.h"

namespace {

// Refused large frames end with the decoder's code 3.
using fuzz_support::bounded_alloc;
using fuzz_support::check;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const jpeg_decoder_ptr d = jpeg_decoder_create();
    check(d != nullptr);
    d->alloc_hook = bounded_alloc;
    jpeg_decode(d.get(), data, size);
    if (d->error != JPEG_OK) return 0;
    check(d->width > 0 && d->height > 0);
    check(uint64_t{d->width} * d->height <= JPEG_MAX_PIXELS);
    check(d->component_count == 1 || d->component_count == 3);
    const unsigned char* out = d->component_count == 3 ? d->rgb_pixels : d->components[0].plane;
    const size_t bytes = size_t{d->width} * d->height * d->component_count;
    check(out != nullptr);
    if (d->component_count == 1) check(d->components[0].stride == d->width);
    // Every output byte is read; the sum goes to a store the compiler must
    // keep, so the reads stay.
    unsigned sum = 0;
    for (size_t i = 0; i < bytes; ++i) sum += out[i];
    volatile unsigned sink = sum;
    (void)sink;
    return 0;
}
