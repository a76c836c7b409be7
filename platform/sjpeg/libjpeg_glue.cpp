/*
 * Adapts libjpeg to this program. The error manager jumps back to the caller's jump buffer on a
 * fatal error, drops every message and counts warnings. The destination starts a malloc buffer at
 * 64 KiB, doubles it whenever the library reports it full, and records the bytes used when
 * compression ends.
 */
#include "platform/sjpeg/libjpeg_glue.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace platform {

namespace {

// The library's err pointer also points at the jpeg_silent_error, since pub is its first member.
// setjmp then returns 1, and the allocation failures below take this same path.
[[noreturn]] void jpeg_silent(j_common_ptr cinfo) {
    jpeg_silent_error* e = reinterpret_cast<jpeg_silent_error*>(cinfo->err);
    std::longjmp(e->jump, 1);
}

// Warnings (level -1) are counted, trace messages dropped; nothing is printed.
void count_warnings(j_common_ptr cinfo, int msg_level) {
    if (msg_level < 0) cinfo->err->num_warnings++;
}

void print_nothing(j_common_ptr) {}

constexpr size_t kFirstCapacity = 65536;

void start_buffer(j_compress_ptr cinfo) {
    jpeg_memory_destination* d = reinterpret_cast<jpeg_memory_destination*>(cinfo->dest);
    // A zeroed destination gets a fresh 64 KiB block; a block kept from an earlier compression
    // into the same destination is reused from its start.
    if (d->data == nullptr) {
        d->data = static_cast<unsigned char*>(std::malloc(kFirstCapacity));
        if (d->data == nullptr) jpeg_silent(reinterpret_cast<j_common_ptr>(cinfo));
        d->capacity = kFirstCapacity;
    }
    d->size = 0;
    d->pub.next_output_byte = d->data;
    d->pub.free_in_buffer = d->capacity;
}

// Called when the buffer is full: double it and go on after its old end.
boolean grow_buffer(j_compress_ptr cinfo) {
    jpeg_memory_destination* d = reinterpret_cast<jpeg_memory_destination*>(cinfo->dest);
    const size_t used = d->capacity;
    // Doubling is refused past SIZE_MAX / 2. A failed realloc leaves the old block in d->data, so
    // the caller still frees it. Example: a full 65536-byte buffer becomes 131072 bytes, and
    // writing resumes at offset 65536 with 65536 bytes free.
    void* grown = used <= SIZE_MAX / 2 ? std::realloc(d->data, used * 2) : nullptr;
    if (grown == nullptr) jpeg_silent(reinterpret_cast<j_common_ptr>(cinfo));
    d->data = static_cast<unsigned char*>(grown);
    d->capacity = used * 2;
    d->pub.next_output_byte = d->data + used;
    d->pub.free_in_buffer = d->capacity - used;
    return TRUE;
}

void end_buffer(j_compress_ptr cinfo) {
    jpeg_memory_destination* d = reinterpret_cast<jpeg_memory_destination*>(cinfo->dest);
    // Bytes written are the capacity minus what is left: 131072 capacity with 1000 free gives
    // 130072.
    d->size = d->capacity - d->pub.free_in_buffer;
}

}  // namespace

jpeg_error_mgr* jpeg_silent_errors(jpeg_silent_error* e) {
    jpeg_std_error(&e->pub);
    e->pub.error_exit = jpeg_silent;
    e->pub.emit_message = count_warnings;
    e->pub.output_message = print_nothing;
    return &e->pub;
}

void jpeg_memory_dest(j_compress_ptr cinfo, jpeg_memory_destination* d) {
    d->pub.init_destination = start_buffer;
    d->pub.empty_output_buffer = grow_buffer;
    d->pub.term_destination = end_buffer;
    cinfo->dest = &d->pub;
}

}  // namespace platform
