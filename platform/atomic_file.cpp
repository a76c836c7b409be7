#include "platform/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/files.h"
#include "platform/temp_files.h"

namespace platform {
namespace {

thread_local unsigned long t_failed_writes = 0;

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

// The process's file-creation mask, read once. /proc/self/status shows it
// without changing it; umask() would, and another thread could create a file
// under the wrong mask in between.
mode_t creation_mask() {
    static const mode_t mask = [] {
        if (std::FILE* f = std::fopen("/proc/self/status", "re")) {
            char line[256];
            unsigned value = 0;
            bool found = false;
            while (!found && std::fgets(line, sizeof line, f)) found = std::sscanf(line, "Umask: %o", &value) == 1;
            std::fclose(f);
            if (found) return static_cast<mode_t>(value & 0777);
        }
        const mode_t old = umask(022);
        umask(old);
        return old;
    }();
    return mask;
}

void sync_folder(const std::string& folder) {
    int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    fsync(fd);
    close(fd);
}

// Test hook: with VARPI_TEST_HOLD_IN_WRITE set in the environment, a write
// stops for good once its data is in the temporary file (before the file
// gets its final permissions and name), and says so on standard error. A
// test then interrupts the process at exactly that point.
void hold_for_test() {
    static const bool hold = [] {
        const char* v = std::getenv("VARPI_TEST_HOLD_IN_WRITE");
        return v != nullptr && *v != '\0';
    }();
    if (!hold) return;
    static const char message[] = "varpi: holding in write\n";
    (void)!::write(STDERR_FILENO, message, sizeof message - 1);
    for (;;) pause();
}

bool write_via_temp_file(const char* path, const unsigned char* data, size_t size) {
    const std::string target = write_target(path);
    struct stat old_st;
    const bool had_old = stat(target.c_str(), &old_st) == 0;
    if (had_old && !S_ISREG(old_st.st_mode)) return false;
    // A new file gets what a plain create would give it; a replaced one
    // keeps its permission bits.
    const mode_t final_mode = had_old ? (old_st.st_mode & 07777) : (0666 & ~creation_mask());

    const std::string folder = folder_of(target);
    const std::string base = file_name_of(target);
    const int dirfd = open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (dirfd < 0) return false;

    // The data goes into a file only its owner can read, and gets the final
    // permissions once it is whole.
    temp_file temp;
    bool ok = create_temp_file(dirfd, base, &temp);
    if (ok) {
        ok = write_all(temp.fd, data, size);
        if (ok && had_old) {
            // Keeping the owner needs privileges; without them the file
            // belongs to whoever runs the program, as any rewrite would. The
            // mode is set after the owner, since a change of owner may clear
            // set-id bits.
            (void)!fchown(temp.fd, old_st.st_uid, old_st.st_gid);
        }
        if (ok) hold_for_test();
        if (ok) ok = fchmod(temp.fd, final_mode) == 0;
        if (ok) ok = fsync(temp.fd) == 0;
        if (ok) {
            ok = commit_temp_file(&temp, base);
        } else {
            discard_temp_file(&temp);
        }
    }
    close(dirfd);
    if (ok) sync_folder(folder);
    return ok;
}

}  // namespace

bool write_file_atomic(const char* path, const unsigned char* data, size_t size) {
    const bool ok = write_via_temp_file(path, data, size);
    if (!ok) ++t_failed_writes;
    return ok;
}

unsigned long failed_writes_on_this_thread() { return t_failed_writes; }

}  // namespace platform
