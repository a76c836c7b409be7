#include "platform/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <utility>

namespace platform {

file_id file_id_of(const struct stat& st) {
    return {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
}

bool not_supported_here(int error) {
    return error == EINVAL || error == ENOSYS || error == ENOTSUP || error == EOPNOTSUPP;
}

open_folder::~open_folder() {
    if (fd_ >= 0) close(fd_);
}

bool open_folder::open(const std::string& path, const file_id* expected) {
    // The folder held already, opened by the same path and found to be the
    // one expected: one look at the path tells whether it still leads there,
    // which is all a fresh open would tell (the files of one folder come one
    // after the other, and each would otherwise open, examine and close it).
    if (expected_ && expected != nullptr && *expected == id_ && path == path_) return still_in_place();
    expected_ = false;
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
    id_ = file_id_of(st);
    expected_ = expected != nullptr && *expected == id_;
    return expected == nullptr || expected_;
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
    *id = file_id_of(st);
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

file_stamp stamp_from(const struct statx& st) {
    file_stamp s;
    s.exists = true;
    // The device number as stat's st_dev gives it, so that a stamp and an
    // identity read by stat compare equal.
    s.id = {static_cast<uint64_t>(makedev(st.stx_dev_major, st.stx_dev_minor)), st.stx_ino};
    s.size = st.stx_size;
    s.mode = st.stx_mode;
    s.uid = st.stx_uid;
    s.gid = st.stx_gid;
    s.links = st.stx_nlink;
    s.mtime_sec = st.stx_mtime.tv_sec;
    s.mtime_nsec = st.stx_mtime.tv_nsec;
    s.ctime_sec = st.stx_ctime.tv_sec;
    s.ctime_nsec = st.stx_ctime.tv_nsec;
    return s;
}

// The status of `name` in `dirfd` (of the descriptor itself when `name` is
// empty), asked of the file system afresh. 0 or the error number.
int stamp_status(int dirfd, const char* name, file_stamp* stamp) {
    struct statx st;
    const int flags = AT_SYMLINK_NOFOLLOW | AT_STATX_FORCE_SYNC | (*name == '\0' ? AT_EMPTY_PATH : 0);
    if (statx(dirfd, name, flags, STATX_BASIC_STATS, &st) != 0) return errno;
    *stamp = stamp_from(st);
    return 0;
}

// ---------------------------------------------------------------------------
// The digest of bytes

// Two lanes over 8-byte words, each step a bijection of its lane for a given
// word, then the length and a final mix: the same bytes give the same
// digest however they are cut into pieces.
class hasher {
public:
    void add(const unsigned char* data, size_t size) {
        total_ += size;
        while (size > 0 && tail_size_ > 0) {
            tail_[tail_size_++] = *data++;
            --size;
            if (tail_size_ == 8) {
                word(load(tail_));
                tail_size_ = 0;
            }
        }
        for (; size >= 8; data += 8, size -= 8) word(load(data));
        while (size-- > 0) tail_[tail_size_++] = *data++;
    }

    content_digest finish() {
        if (tail_size_ > 0) {
            std::memset(tail_ + tail_size_, 0, 8 - tail_size_);
            word(load(tail_));
        }
        word(total_);
        return {mix(a_ ^ (b_ >> 1)), mix(b_ + a_)};
    }

private:
    static uint64_t load(const unsigned char* p) {
        uint64_t w;
        std::memcpy(&w, p, 8);
        return w;
    }
    static uint64_t mix(uint64_t x) {
        x ^= x >> 33;
        x *= 0xff51afd7ed558ccdull;
        x ^= x >> 33;
        x *= 0xc4ceb9fe1a85ec53ull;
        return x ^ (x >> 33);
    }
    void word(uint64_t w) {
        a_ = (a_ ^ w) * 0x9e3779b97f4a7c15ull;
        a_ ^= a_ >> 29;
        b_ = (b_ + w) * 0xc2b2ae3d27d4eb4full;
        b_ = b_ << 31 | b_ >> 33;
    }

    uint64_t a_ = 0x243f6a8885a308d3ull, b_ = 0x13198a2e03707344ull, total_ = 0;
    unsigned char tail_[8] = {};
    size_t tail_size_ = 0;
};

}  // namespace

bool file_exists(const file_place& p) {
    struct stat st;
    return status_of(p, true, &st);
}

output_state judge_output(const file_place& p, const file_stamp& seen, refusal* why) {
    refusal ignored;
    if (!why) why = &ignored;
    const auto refuse = [why](const char* reason, int error) {
        *why = {reason, error};
        return output_state::refused;
    };
    if (!seen.exists) return output_state::absent;
    if (S_ISLNK(seen.mode)) return refuse("a symbolic link", 0);
    if (!S_ISREG(seen.mode)) return refuse(S_ISDIR(seen.mode) ? "a folder" : "not a regular file", 0);
    if ((seen.mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0) return refuse("read-only", 0);
    if (faccessat(p.dirfd(), p.name.c_str(), W_OK, 0) != 0) return refuse("not writable", errno);
    if (!folder_takes_files(p)) return refuse("its folder takes no new files", errno);
    return seen.size == 0 ? output_state::absent : output_state::existing;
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

bool stamp_file(const file_place& p, file_stamp* stamp) { return stamp_file_at(p.dirfd(), p.name.c_str(), stamp); }

bool stamp_file_at(int dirfd, const char* name, file_stamp* stamp) {
    // An empty name would stamp the folder itself.
    if (*name == '\0') {
        errno = ENOENT;
        return false;
    }
    const int error = stamp_status(dirfd, name, stamp);
    if (error == 0) return true;
    *stamp = file_stamp{};
    // A file name past the limit of Linux file systems is said to be one:
    // some file systems (sshfs) answer it with an error that says another
    // thing, or none (nothing there).
    const char* slash = std::strrchr(name, '/');
    errno = std::strlen(slash ? slash + 1 : name) > NAME_MAX ? ENAMETOOLONG : error;
    return errno == ENOENT;
}

bool stamp_open_file(int fd, file_stamp* stamp) {
    const int error = stamp_status(fd, "", stamp);
    errno = error;
    return error == 0;
}

bool same_file_moved(const file_stamp& a, const file_stamp& b) {
    if (!a.exists || !b.exists) return a.exists == b.exists;
    return a.id == b.id && a.size == b.size && a.mode == b.mode && a.uid == b.uid && a.gid == b.gid &&
           a.links == b.links && a.mtime_sec == b.mtime_sec && a.mtime_nsec == b.mtime_nsec;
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
    file_stamp opened;
    if (const int error = stamp_status(fd, "", &opened); error != 0) {
        close(fd);
        errno = error;
        return -1;
    }
    if (!S_ISREG(opened.mode) || opened.size > static_cast<uint64_t>(INT64_MAX)) {
        close(fd);
        errno = 0;  // no call failed: the file is of the wrong kind
        return -1;
    }
    if (stamp) *stamp = opened;
    return fd;
}

bool key_of(const file_place& p, place_key* key) {
    if (p.folder) {
        key->folder = p.folder->id();
        key->name = p.name;
        return true;
    }
    key->name = file_name_of(p.name);
    return identify_folder(std::string(folder_of(p.name)).c_str(), &key->folder);
}

// The last "/" of `path` (npos: none), found a word at a time (memrchr).
static size_t last_slash(std::string_view path) {
    const char* at = static_cast<const char*>(memrchr(path.data(), '/', path.size()));
    return at ? static_cast<size_t>(at - path.data()) : std::string_view::npos;
}

std::string_view folder_of(std::string_view path) {
    const size_t slash = last_slash(path);
    if (slash == std::string_view::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

std::string_view file_name_of(std::string_view path) {
    const size_t slash = last_slash(path);
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

content_digest digest_of(const unsigned char* data, size_t size) {
    hasher h;
    h.add(data, size);
    return h.finish();
}

bool digest_of_file(int fd, content_digest* digest) {
    hasher h;
    unsigned char buffer[32768];
    off_t at = 0;
    for (;;) {
        const ssize_t n = pread(fd, buffer, sizeof buffer, at);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (n == 0) break;
        h.add(buffer, static_cast<size_t>(n));
        at += n;
    }
    *digest = h.finish();
    return true;
}

void take_closed_standard_descriptors() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        // The lower ones are open by now: the lowest free number is `fd`.
        int taken = open("/dev/null", O_RDONLY);
        if (taken < 0) taken = open("/", O_RDONLY | O_DIRECTORY);
        if (taken >= 0 && taken != fd) {
            (void)dup2(taken, fd);
            close(taken);
        }
    }
}

}  // namespace platform
