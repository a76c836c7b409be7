#include "platform/files.h"

#include <sys/stat.h>
#include <unistd.h>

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
    return access(path, W_OK) == 0;
}

}  // namespace platform
