// What every use of libjpeg-turbo in this program shares: an error manager
// that prints nothing and never returns into the library, and a destination
// that collects the compressed bytes in a malloc buffer.
//
// libjpeg reports a fatal error by calling error_exit, which must not
// return. Here it jumps back with longjmp to the setjmp of the function that
// started the library call. That function must hold no C++ object with a
// destructor (the jump would skip it), and the records the library changes
// (the codec record, this error manager, the destination) must live in its
// caller, so that they keep their values across the jump.
//
//     jpeg_silent_error err;            // in the caller
//     ...
//     cinfo->err = jpeg_silent_errors(&err);
//     if (setjmp(err.jump)) { ...destroy, return failure... }
//
// Warnings are not printed either; they are counted in err.pub.num_warnings
// and callers treat a warning as a failure (data the library had to guess).
#pragma once

#include <csetjmp>
#include <cstddef>
#include <cstdio>  // jpeglib.h needs FILE and size_t declared first

#include <jpeglib.h>

namespace platform {

struct jpeg_silent_error {
    jpeg_error_mgr pub;  // first, so the library's pointer is also ours
    std::jmp_buf jump;
};

// Fills `e` with the library's defaults, then silences its messages and
// routes error_exit to longjmp(e->jump, 1). Returns &e->pub for cinfo->err.
jpeg_error_mgr* jpeg_silent_errors(jpeg_silent_error* e);

// A growing malloc buffer as compression destination; start it zeroed. After
// jpeg_finish_compress, data holds size bytes; the caller releases data with
// free (also after a failure: it may hold a partial buffer, or be null).
struct jpeg_memory_destination {
    jpeg_destination_mgr pub;  // first, so the library's pointer is also ours
    unsigned char* data;
    size_t capacity;
    size_t size;
};

void jpeg_memory_dest(j_compress_ptr cinfo, jpeg_memory_destination* d);

}  // namespace platform
