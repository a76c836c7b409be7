#include "platform/files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

namespace platform {

bool file_size(const char* path, uint64_t* size) {
    struct stat st;
    if (stat(path, &st) != 0) return false;
    *size = S_ISREG(st.st_mode) ? static_cast<uint64_t>(st.st_size) : 0;
    return true;
}

bool file_exists(const char* path) {
    struct stat st;
    return stat(path, &st) == 0;
}

bool file_writable(const char* path) {
    struct stat st;
    if (stat(path, &st) != 0) return false;
    if ((st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0) return false;
    if (access(path, W_OK) != 0) return false;
    // Creating the temporary file and renaming it need write and search
    // access to the folder; a read-only file system fails here too.
    return access(folder_of(write_target(path)).c_str(), W_OK | X_OK) == 0;
}

std::string write_target(const char* path) {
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

std::string file_name_of(const std::string& path) {
    size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace platform
