#include "platform/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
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

output_state check_output(const char* path, uint64_t* size) {
    if (size) *size = 0;
    struct stat st;
    if (lstat(path, &st) != 0) return errno == ENOENT ? output_state::absent : output_state::refused;
    if (!S_ISREG(st.st_mode)) return output_state::refused;
    if ((st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0) return output_state::refused;
    if (access(path, W_OK) != 0) return output_state::refused;
    if (access(std::string(folder_of(path)).c_str(), W_OK | X_OK) != 0) return output_state::refused;
    if (st.st_size == 0) return output_state::absent;
    if (size) *size = static_cast<uint64_t>(st.st_size);
    return output_state::existing;
}

bool file_writable(const char* path) {
    struct stat st;
    if (stat(path, &st) != 0) return false;
    return check_output(write_target(path).c_str()) != output_state::refused;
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

bool identify_file(const char* path, file_id* id) {
    struct stat st;
    if (stat(path, &st) != 0) return false;
    id->device = static_cast<uint64_t>(st.st_dev);
    id->inode = static_cast<uint64_t>(st.st_ino);
    return true;
}

bool is_same_file(const char* path, const file_id& id) {
    file_id other;
    return identify_file(path, &other) && other.device == id.device && other.inode == id.inode;
}

namespace {

file_stamp stamp_from(const struct stat& st) {
    file_stamp s;
    s.exists = true;
    s.device = static_cast<uint64_t>(st.st_dev);
    s.inode = static_cast<uint64_t>(st.st_ino);
    s.size = static_cast<uint64_t>(st.st_size);
    s.mtime_sec = st.st_mtim.tv_sec;
    s.mtime_nsec = st.st_mtim.tv_nsec;
    s.ctime_sec = st.st_ctim.tv_sec;
    s.ctime_nsec = st.st_ctim.tv_nsec;
    return s;
}

}  // namespace

bool stamp_file(const char* path, file_stamp* stamp) { return stamp_file_at(AT_FDCWD, path, stamp); }

bool stamp_file_at(int dirfd, const char* name, file_stamp* stamp) {
    struct stat st;
    if (fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        *stamp = file_stamp{};
        return errno == ENOENT;
    }
    *stamp = stamp_from(st);
    return true;
}

bool stamp_open_file(int fd, file_stamp* stamp) {
    struct stat st;
    if (fstat(fd, &st) != 0) return false;
    *stamp = stamp_from(st);
    return true;
}

bool same_stamp(const file_stamp& a, const file_stamp& b) {
    if (!a.exists || !b.exists) return a.exists == b.exists;
    return a.device == b.device && a.inode == b.inode && a.size == b.size && a.mtime_sec == b.mtime_sec &&
           a.mtime_nsec == b.mtime_nsec && a.ctime_sec == b.ctime_sec && a.ctime_nsec == b.ctime_nsec;
}

bool is_special_file(const char* path) {
    struct stat st;
    return stat(path, &st) == 0 && !S_ISREG(st.st_mode);
}

std::string_view folder_of(std::string_view path) {
    size_t slash = path.find_last_of('/');
    if (slash == std::string_view::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

std::string_view file_name_of(std::string_view path) {
    size_t slash = path.find_last_of('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace platform
