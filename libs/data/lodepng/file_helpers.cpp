// Reading and writing whole files.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <exception>

#include "libs/data/lodepng/lodepng.h"
#include "platform/atomic_file.h"

namespace {

// Reads exactly `size` bytes into `data` and closes `fd`. False when the
// file ended early (it shrank while being read) or a read failed: such a
// file is not half-used.
bool read_whole(int fd, unsigned char* data, size_t size) {
    size_t done = 0;
    while (done < size) {
        const ssize_t n = read(fd, data + done, size - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    close(fd);
    return done == size;
}

}  // namespace

namespace lodepng {

// The bytes go straight into the caller's vector: a large file is held
// once, not read into one buffer and copied into another.
// The open does not wait: a fifo at the name answers at once and is then
// refused, as is any other file that is not regular (a folder or a device has
// no size to trust, or a meaningless one).
unsigned load_file(std::vector<unsigned char>& buffer, const platform::file_place& place) {
    buffer.clear();
    uint64_t size = 0;
    const int fd = platform::open_watched_file(place, &size);
    if (fd < 0) return 78;
    if (size > SIZE_MAX) {
        close(fd);
        return 83;
    }
    try {
        buffer.resize(static_cast<size_t>(size));
    } catch (const std::exception&) {  // no memory, or more than a vector holds
        close(fd);
        return 83;
    }
    if (!read_whole(fd, buffer.data(), buffer.size())) {
        std::vector<unsigned char>().swap(buffer);
        return 78;
    }
    // A rewrite of the file replaces it only while it still holds these bytes.
    platform::note_bytes_read(place, buffer.data(), buffer.size());
    return 0;
}

unsigned load_file(std::vector<unsigned char>& buffer, const std::string& filename) {
    return load_file(buffer, platform::path_place(filename));
}

unsigned save_file(const std::vector<unsigned char>& buffer, const platform::file_place& place) {
    return platform::write_file_atomic(place, buffer.data(), buffer.size()) ? 0 : 79;
}

unsigned save_file(const std::vector<unsigned char>& buffer, const std::string& filename) {
    return save_file(buffer, platform::path_place(filename));
}

}  // namespace lodepng
