#include "platform/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <utility>

namespace platform {

open_folder::~open_folder() {
    if (fd_ >= 0) close(fd_);
}

bool open_folder::open(const std::string& path, const file_id* expected) {
    if (fd_ >= 0) close(fd_);
    path_ = path;
    // A descriptor that can be read lets the folder be flushed to disk after
    // a rename; a folder the process may not list still holds names it may
    // open and write.
    fd_ = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd_ < 0 && errno == EACCES) fd_ = ::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd_ < 0) return false;
    struct stat st;
    if (fstat(fd_, &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    id_ = {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
    return expected == nullptr || *expected == id_;
}

bool open_folder::still_in_place() const {
    file_id now;
    return identify_folder(path_.c_str(), &now) && now == id_;
}

int file_place::dirfd() const { return folder ? folder->fd() : AT_FDCWD; }

file_place path_place(std::string path) { return {nullptr, std::move(path)}; }

bool identify_folder(const char* path, file_id* id) {
    struct stat st;
    if (stat(path, &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    *id = {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
    return true;
}

namespace {

// The status of the name at `p`, after symbolic links or of the name itself.
bool status_of(const file_place& p, bool follow, struct stat* st) {
    return fstatat(p.dirfd(), p.name.c_str(), st, follow ? 0 : AT_SYMLINK_NOFOLLOW) == 0;
}

// Whether the folder of `p` lets the process create and rename files.
bool folder_takes_files(const file_place& p) {
    if (p.folder) return faccessat(p.folder->fd(), ".", W_OK | X_OK, 0) == 0;
    return access(std::string(folder_of(p.name)).c_str(), W_OK | X_OK) == 0;
}

file_stamp stamp_from(const struct stat& st) {
    file_stamp s;
    s.exists = true;
    s.device = static_cast<uint64_t>(st.st_dev);
    s.inode = static_cast<uint64_t>(st.st_ino);
    s.size = static_cast<uint64_t>(st.st_size);
    s.mode = static_cast<uint32_t>(st.st_mode);
    s.uid = static_cast<uint32_t>(st.st_uid);
    s.gid = static_cast<uint32_t>(st.st_gid);
    s.links = static_cast<uint64_t>(st.st_nlink);
    s.mtime_sec = st.st_mtim.tv_sec;
    s.mtime_nsec = st.st_mtim.tv_nsec;
    s.ctime_sec = st.st_ctim.tv_sec;
    s.ctime_nsec = st.st_ctim.tv_nsec;
    return s;
}

}  // namespace

bool file_size(const file_place& p, uint64_t* size) {
    struct stat st;
    if (!status_of(p, true, &st)) return false;
    *size = S_ISREG(st.st_mode) ? static_cast<uint64_t>(st.st_size) : 0;
    return true;
}

bool file_exists(const file_place& p) {
    struct stat st;
    return status_of(p, true, &st);
}

output_state check_output(const file_place& p, uint64_t* size, refusal* why) {
    if (size) *size = 0;
    refusal ignored;
    if (!why) why = &ignored;
    const auto refuse = [why](const char* reason, int error) {
        *why = {reason, error};
        return output_state::refused;
    };
    struct stat st;
    if (!status_of(p, false, &st)) return errno == ENOENT ? output_state::absent : refuse("cannot be examined", errno);
    if (S_ISLNK(st.st_mode)) return refuse("a symbolic link", 0);
    if (!S_ISREG(st.st_mode)) return refuse(S_ISDIR(st.st_mode) ? "a folder" : "not a regular file", 0);
    if ((st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0) return refuse("read-only", 0);
    if (faccessat(p.dirfd(), p.name.c_str(), W_OK, 0) != 0) return refuse("not writable", errno);
    if (!folder_takes_files(p)) return refuse("its folder takes no new files", errno);
    if (st.st_size == 0) return output_state::absent;
    if (size) *size = static_cast<uint64_t>(st.st_size);
    return output_state::existing;
}

bool resolve_link(const file_place& p, link_target* target) {
    struct stat st;
    if (!status_of(p, false, &st) || !S_ISLNK(st.st_mode)) return false;
    // The link is resolved from the folder it stands in, whatever that
    // folder's path leads to now.
    std::string link = p.name;
    if (p.folder) {
        char through[64];
        std::snprintf(through, sizeof through, "/proc/self/fd/%d/", p.folder->fd());
        link = through + p.name;
    }
    // Released however the copy below ends (it may throw for lack of
    // memory).
    const std::unique_ptr<char, void (*)(void*)> real(realpath(link.c_str(), nullptr), std::free);
    if (!real) return false;
    target->path = real.get();
    return identify_folder(std::string(folder_of(target->path)).c_str(), &target->folder);
}

bool write_target(const file_place& p, const link_target* listed, open_folder* target_folder, file_place* target) {
    struct stat st;
    if (!status_of(p, false, &st) || !S_ISLNK(st.st_mode)) {
        *target = p;
        return true;
    }
    link_target now;
    if (listed == nullptr || !resolve_link(p, &now) || now.path != listed->path) return false;
    if (!target_folder->open(std::string(folder_of(now.path)), &listed->folder)) return false;
    *target = {target_folder, std::string(file_name_of(now.path))};
    return true;
}

bool file_writable(const file_place& input, const file_place& target, refusal* why) {
    struct stat st;
    if (!status_of(input, true, &st)) {
        *why = {"cannot be examined", errno};
        return false;
    }
    return check_output(target, nullptr, why) != output_state::refused;
}

bool identify_file(const file_place& p, file_id* id) {
    struct stat st;
    if (!status_of(p, true, &st)) return false;
    *id = {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
    return true;
}

bool is_same_file(const file_place& p, const file_id& id) {
    file_id other;
    return identify_file(p, &other) && other == id;
}

bool stamp_file(const file_place& p, file_stamp* stamp) { return stamp_file_at(p.dirfd(), p.name.c_str(), stamp); }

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

bool same_file_moved(const file_stamp& a, const file_stamp& b) {
    if (!a.exists || !b.exists) return a.exists == b.exists;
    return a.device == b.device && a.inode == b.inode && a.size == b.size && a.mode == b.mode && a.uid == b.uid &&
           a.gid == b.gid && a.links == b.links && a.mtime_sec == b.mtime_sec && a.mtime_nsec == b.mtime_nsec;
}

bool same_stamp(const file_stamp& a, const file_stamp& b) {
    return same_file_moved(a, b) && a.ctime_sec == b.ctime_sec && a.ctime_nsec == b.ctime_nsec;
}

bool is_special_file(const file_place& p) {
    struct stat st;
    return status_of(p, false, &st) && !S_ISREG(st.st_mode);
}

int open_regular_file(const file_place& p, file_stamp* stamp) {
    const int fd = openat(p.dirfd(), p.name.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return -1;
    struct stat st;
    if (fstat(fd, &st) != 0) {
        const int error = errno;
        close(fd);
        errno = error;
        return -1;
    }
    if (!S_ISREG(st.st_mode) || st.st_size < 0) {
        close(fd);
        errno = 0;  // no call failed: the file is of the wrong kind
        return -1;
    }
    if (stamp) *stamp = stamp_from(st);
    return fd;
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
