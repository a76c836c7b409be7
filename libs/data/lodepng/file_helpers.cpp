// Reading and writing whole files.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <new>

#include "libs/data/lodepng/lodepng.h"
#include "platform/atomic_file.h"

unsigned lodepng_load_file(unsigned char** out, size_t* outsize, const char* filename) {
    *out = nullptr;
    *outsize = 0;
    const int fd = open(filename, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 78;
    struct stat st;
    // Only a regular file has a size to trust (a folder or a device has
    // none, or a meaningless one).
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0 ||
        static_cast<unsigned long long>(st.st_size) > SIZE_MAX) {
        close(fd);
        return 78;
    }
    const size_t size = static_cast<size_t>(st.st_size);
    unsigned char* data = static_cast<unsigned char*>(malloc(size ? size : 1));
    if (!data) {
        close(fd);
        return 83;
    }
    size_t done = 0;
    while (done < size) {
        const ssize_t n = read(fd, data + done, size - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    close(fd);
    if (done != size) {
        // A file that shrank or failed while being read is not half-used.
        free(data);
        return 78;
    }
    *out = data;
    *outsize = size;
    return 0;
}

namespace lodepng {

unsigned load_file(std::vector<unsigned char>& buffer, const std::string& filename) {
    buffer.clear();
    unsigned char* data = nullptr;
    size_t size = 0;
    unsigned error = lodepng_load_file(&data, &size, filename.c_str());
    if (!error) {
        try {
            buffer.assign(data, data + size);
        } catch (const std::bad_alloc&) {
            error = 83;
        }
    }
    free(data);
    return error;
}

unsigned save_file(const std::vector<unsigned char>& buffer, const std::string& filename) {
    return platform::write_file_atomic(filename.c_str(), buffer.data(), buffer.size()) ? 0 : 79;
}

}  // namespace lodepng
