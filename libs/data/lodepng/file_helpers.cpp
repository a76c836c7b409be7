// Reading and writing whole files.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <exception>

#include "libs/data/lodepng/lodepng.h"
#include "platform/atomic_file.h"

namespace {

// Opens a regular file for reading and gives its size; -1 when it cannot be
// opened or is no regular file (a folder or a device has no size to trust,
// or a meaningless one). The open does not wait: a fifo at the name answers
// at once and is then refused.
int open_regular_file(const char* filename, size_t* size) {
    const int fd = open(filename, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return -1;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0 ||
        static_cast<unsigned long long>(st.st_size) > SIZE_MAX) {
        close(fd);
        return -1;
    }
    *size = static_cast<size_t>(st.st_size);
    return fd;
}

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
unsigned load_file(std::vector<unsigned char>& buffer, const std::string& filename) {
    buffer.clear();
    size_t size = 0;
    const int fd = open_regular_file(filename.c_str(), &size);
    if (fd < 0) return 78;
    try {
        buffer.resize(size);
    } catch (const std::exception&) {  // no memory, or more than a vector holds
        close(fd);
        return 83;
    }
    if (!read_whole(fd, buffer.data(), size)) {
        std::vector<unsigned char>().swap(buffer);
        return 78;
    }
    return 0;
}

unsigned save_file(const std::vector<unsigned char>& buffer, const std::string& filename) {
    return platform::write_file_atomic(filename.c_str(), buffer.data(), buffer.size()) ? 0 : 79;
}

}  // namespace lodepng
