#include "platform/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace platform {
namespace {

bool write_all(int fd, const unsigned char* data, size_t size) {
    while (size > 0) {
        ssize_t n = write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// A symbolic link is followed: the file it points at is replaced, the link
// stays a link.
std::string resolve_target(const char* path) {
    struct stat st;
    if (lstat(path, &st) == 0 && S_ISLNK(st.st_mode)) {
        char* real = realpath(path, nullptr);
        if (real) {
            std::string resolved = real;
            std::free(real);
            return resolved;
        }
    }
    return path;
}

std::string folder_of(const std::string& path) {
    size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

void sync_folder(const std::string& folder) {
    int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    fsync(fd);
    close(fd);
}

}  // namespace

bool write_file_atomic(const char* path, const unsigned char* data, size_t size) {
    const std::string target = resolve_target(path);
    struct stat old_st;
    const bool had_old = stat(target.c_str(), &old_st) == 0;
    if (had_old && !S_ISREG(old_st.st_mode)) return false;

    // A hidden name beside the target, unique per process and call.
    static std::atomic<unsigned long> counter{0};
    const std::string folder = folder_of(target);
    std::string base = target.substr(target.find_last_of('/') == std::string::npos
                                         ? 0
                                         : target.find_last_of('/') + 1);
    std::string temp;
    int fd = -1;
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
        char suffix[64];
        std::snprintf(suffix, sizeof suffix, ".varpi-%ld-%lu.tmp", static_cast<long>(getpid()),
                      counter.fetch_add(1));
        temp = (folder == "/" ? std::string("/") : folder + "/") + "." + base + suffix;
        fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0 && errno != EEXIST) return false;
    }
    if (fd < 0) return false;

    bool ok = write_all(fd, data, size);
    if (ok && had_old) {
        // Keeping the owner needs privileges; without them the file belongs
        // to whoever runs the program, as any rewrite would. The mode is set
        // after the owner, since a change of owner may clear set-id bits.
        (void)!fchown(fd, old_st.st_uid, old_st.st_gid);
        ok = fchmod(fd, old_st.st_mode & 07777) == 0;
    }
    if (ok) ok = fsync(fd) == 0;
    if (close(fd) != 0) ok = false;
    if (ok) ok = rename(temp.c_str(), target.c_str()) == 0;
    if (!ok) {
        unlink(temp.c_str());
        return false;
    }
    sync_folder(folder);
    return true;
}

}  // namespace platform
