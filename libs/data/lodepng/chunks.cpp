// Chunk access and chunk writing. A chunk is its data length (4 bytes,
// big-endian), its type (4 letters), the data and a CRC-32 over type and
// data. The callers check that a chunk lies inside their buffer before they
// use these accessors on it.
#include <zlib.h>

#include <cstdlib>
#include <cstring>

#include "libs/data/lodepng/codec_internal.h"
#include "libs/data/lodepng/lodepng.h"

unsigned lodepng_chunk_length(const unsigned char* chunk) {
    return lodepng_read32bitInt(chunk);
}

unsigned char lodepng_chunk_type_equals(const unsigned char* chunk, const char* type) {
    if (strlen(type) != 4) return 0;
    return memcmp(chunk + 4, type, 4) == 0;
}

unsigned char lodepng_chunk_ancillary(const unsigned char* chunk) {
    return (chunk[4] & 32) != 0;
}

const unsigned char* lodepng_chunk_data_const(const unsigned char* chunk) {
    return chunk + 8;
}

static unsigned long chunk_crc(const unsigned char* chunk) {
    // Type and data; the length is at most 2^31 - 1 for every chunk the
    // codec reads or writes.
    return crc32_z(0L, chunk + 4, static_cast<z_size_t>(lodepng_chunk_length(chunk)) + 4);
}

unsigned lodepng_chunk_check_crc(const unsigned char* chunk) {
    unsigned length = lodepng_chunk_length(chunk);
    unsigned stored = lodepng_read32bitInt(chunk + 8 + length);
    return chunk_crc(chunk) != stored;
}

void lodepng_chunk_generate_crc(unsigned char* chunk) {
    unsigned length = lodepng_chunk_length(chunk);
    lodepng_set32bitInt(chunk + 8 + length, static_cast<unsigned>(chunk_crc(chunk)));
}

unsigned lodepng_chunk_append(unsigned char** out, size_t* outsize, const unsigned char* chunk) {
    size_t total = static_cast<size_t>(lodepng_chunk_length(chunk)) + 12;
    if (total > SIZE_MAX - *outsize) return 77;
    void* grown = realloc(*out, *outsize + total);
    if (!grown) return 83;
    *out = static_cast<unsigned char*>(grown);
    memcpy(*out + *outsize, chunk, total);
    *outsize += total;
    return 0;
}

unsigned ucvector_add_chunk(ucvector* v, const char* type, const unsigned char* data, size_t length) {
    if (length > 2147483647u) return 77;
    if (length + 12 > SIZE_MAX - v->size) return 77;
    const size_t start = v->size;
    if (!ucvector_resize(v, start + length + 12)) return 83;
    unsigned char* chunk = v->data + start;
    lodepng_set32bitInt(chunk, static_cast<unsigned>(length));
    memcpy(chunk + 4, type, 4);
    if (length) memcpy(chunk + 8, data, length);
    lodepng_chunk_generate_crc(chunk);
    return 0;
}
