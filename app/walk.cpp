#include "app/walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "platform/failure_reason.h"
#include "platform/test_stops.h"

uint32_t file_list::add_folder(const platform::file_id& id) {
    folder_ids.push_back(id);
    return static_cast<uint32_t>(folder_ids.size() - 1);
}

void file_list::add(std::string path, uint32_t folder) {
    paths.push_back(std::move(path));
    folders.push_back(folder);
}

const platform::link_target* file_list::link_at(size_t position) const {
    if (link_targets.empty()) return nullptr;
    const auto it = link_targets.find(position);
    return it == link_targets.end() ? nullptr : &it->second;
}

namespace {

// Says on standard error why a path of the collection was not (wholly)
// listed, in the form the per-file driver names a failed file.
void say(const std::string& path, const char* reason) { platform::say_about(path.c_str(), reason); }

// A folder's entries are spelled as its path, a "/" unless the path ends in
// one, and the entry's name. The string is made to its size: a file's path
// goes into the list as it is.
std::string entry_path(const std::string& folder, const char* name) {
    const bool slash = !folder.empty() && folder.back() != '/';
    const size_t length = std::strlen(name);
    std::string path(folder.size() + slash + length, '/');
    std::memcpy(path.data(), folder.data(), folder.size());
    std::memcpy(path.data() + folder.size() + slash, name, length);
    return path;
}

// The folder descriptors a walk keeps at most: the top folder and the
// deepest ones. A folder let go is opened again, when its walk goes on,
// from the sub-folder just walked ("..") or from its nearest ancestor still
// held, and checked against its recorded identity. So the walk needs a few
// descriptors whatever the depth, and a tree up to this deep costs no more
// calls than one whose folders all stay open.
constexpr size_t kHeldFolders = 16;

// One folder on the walk's way down.
struct walk_folder {
    std::string path;
    size_t name_at = 0;  // where its own name starts in `path` (not used for the top)
    uint32_t folder = 0;  // its place in the list's folders
    platform::file_id id;
    // Its listing; it owns the descriptor while it is open.
    DIR* dir = nullptr;
    // Its descriptor (that of `dir` while the listing is open), -1 when let
    // go.
    int fd = -1;
    // Whether its entries have all been read: those after the first
    // sub-folder are read ahead before that sub-folder is walked, and
    // handled, in order, after it (a path and whether it is a folder).
    bool ahead = false;
    std::vector<std::pair<std::string, bool>> rest;
    size_t next = 0;
};

// The walk of one folder given as a path: depth first, a folder's own entry
// before what it holds, and within a folder the order in which the file
// system lists it. A folder that cannot be read (opened or listed to its
// end) is skipped and the walk goes on with the rest; so is an entry that
// cannot be examined. Each is named on standard error with the reason, and
// the walk is then not whole.
class walker {
public:
    explicit walker(file_list* files) : files_(files) {}
    ~walker() {
        for (walk_folder& f : stack_) let_go(f);
    }
    walker(const walker&) = delete;
    walker& operator=(const walker&) = delete;

    // False when the walk could not be completed.
    bool walk(const std::string& top);

private:
    enum class entry { skip, file, folder };

    bool enter(int fd, std::string path, size_t name_at);
    const dirent* read_entry(walk_folder& f, std::string* path, entry* kind);
    bool next_entry(walk_folder& f, std::string* path, bool* folder);
    entry classify(const walk_folder& f, const dirent* e, std::string* path);
    void read_ahead(walk_folder& f);
    void descend(const std::string& path);
    void leave();
    void reopen(size_t index);
    int open_below(int at, const char* name, int flags);
    bool let_go_one(bool keep_top);
    void let_go(walk_folder& f);
    void failed(const std::string& path, int error) {
        say(path, std::strerror(error));
        whole_ = false;
    }

    file_list* files_;
    std::vector<walk_folder> stack_;
    size_t held_ = 0;  // folders of the stack with a descriptor
    bool whole_ = true;
};

bool walker::walk(const std::string& top) {
    // The top is opened by its path, links on the way followed; every
    // folder below it from its parent, never through a link.
    const int fd = openat(AT_FDCWD, top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        failed(top, errno);
        return false;
    }
    if (!enter(fd, top, 0)) return false;
    std::string path;
    bool folder = false;
    while (!stack_.empty()) {
        if (!next_entry(stack_.back(), &path, &folder)) {
            leave();
        } else if (folder) {
            files_->add(path, stack_.back().folder);
            descend(path);
        } else {
            files_->add(std::move(path), stack_.back().folder);
        }
    }
    return whole_;
}

// Starts listing the folder open as `fd` and puts it on the stack, with its
// identity recorded for the files it holds. Takes the descriptor.
bool walker::enter(int fd, std::string path, size_t name_at) {
    // The stack owns the descriptor from here on, whatever fails next.
    try {
        stack_.emplace_back();
    } catch (...) {
        close(fd);
        throw;
    }
    walk_folder& f = stack_.back();
    f.fd = fd;
    ++held_;
    struct stat st;
    f.dir = fstat(fd, &st) == 0 ? fdopendir(fd) : nullptr;
    if (!f.dir) {
        const int error = errno;
        let_go(f);
        stack_.pop_back();
        failed(path, error);
        return false;
    }
    f.path = std::move(path);
    f.name_at = name_at;
    f.id = platform::file_id_of(st);
    f.folder = files_->add_folder(f.id);
    // Past the bound, the shallowest folder held below the top is let go:
    // its entries are all read, and it is opened again only when the walk
    // comes back to it.
    if (held_ > kHeldFolders) let_go_one(true);
    return true;
}

// The next entry of the open listing of `f` that the list takes, with its
// kind and path; null at the end of the listing.
const dirent* walker::read_entry(walk_folder& f, std::string* path, entry* kind) {
    for (;;) {
        errno = 0;
        const dirent* e = readdir(f.dir);
        if (e == nullptr) {
            // The rest of this folder cannot be listed.
            if (errno != 0) failed(f.path, errno);
            return nullptr;
        }
        *kind = classify(f, e, path);
        if (*kind != entry::skip) return e;
    }
}

// The next entry of `f` to list: its path and whether it is a folder.
// False when the folder has no more.
bool walker::next_entry(walk_folder& f, std::string* path, bool* folder) {
    if (f.ahead) {
        if (f.next == f.rest.size()) return false;
        std::pair<std::string, bool>& e = f.rest[f.next++];
        *path = std::move(e.first);
        *folder = e.second;
        return true;
    }
    entry kind = entry::skip;
    if (read_entry(f, path, &kind) == nullptr) return false;
    *folder = kind == entry::folder;
    return true;
}

// What a listed entry is, from the listing where it tells, else from the
// entry itself (not followed), and its path. A link, to a file or to a
// folder, is skipped: what it leads to may lie anywhere, outside the tree
// given. So is an entry that cannot be examined, or whose path is past the
// system's length limit, which no later step could name: it may be a
// folder, and what it holds cannot be reached, so the walk is not whole.
walker::entry walker::classify(const walk_folder& f, const dirent* e, std::string* path) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) return entry::skip;
    *path = entry_path(f.path, e->d_name);
    if (path->size() >= PATH_MAX) {
        failed(*path, ENAMETOOLONG);
        return entry::skip;
    }
    unsigned char type = e->d_type;
    if (type == DT_UNKNOWN) {
        struct stat st;
        if (fstatat(dirfd(f.dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            failed(*path, errno);
            return entry::skip;
        }
        type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISLNK(st.st_mode) ? DT_LNK : DT_REG;
    }
    if (type == DT_LNK) return entry::skip;
    return type == DT_DIR ? entry::folder : entry::file;
}

// Reads the rest of a folder's entries, so that it can be let go while a
// sub-folder is walked.
void walker::read_ahead(walk_folder& f) {
    std::string path;
    entry kind = entry::skip;
    while (read_entry(f, &path, &kind) != nullptr) f.rest.emplace_back(std::move(path), kind == entry::folder);
    f.ahead = true;
}

// Walks the sub-folder at `path` of the deepest folder, which has just
// listed it.
void walker::descend(const std::string& path) {
    walk_folder& parent = stack_.back();
    if (!parent.ahead) read_ahead(parent);
    // A folder that could not be opened again was named already.
    if (parent.fd < 0) {
        whole_ = false;
        return;
    }
    const size_t name_at = path.size() - platform::file_name_of(path).size();
    const int fd = open_below(parent.fd, path.c_str() + name_at, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        failed(path, errno);
        return;
    }
    enter(fd, path, name_at);
}

// Ends the walk of the deepest folder. The walk goes on in its parent, which
// is opened again if it was let go.
void walker::leave() {
    platform::stop_for_test("leave", platform::file_name_of(stack_.back().path));
    if (stack_.size() > 1 && stack_[stack_.size() - 2].fd < 0) reopen(stack_.size() - 2);
    let_go(stack_.back());
    stack_.pop_back();
}

// Opens the folder at `index` again, from the sub-folder above it on the
// stack, whose walk has just ended: through its "..", or, when that is
// another folder by now (the sub-folder was moved), by name from the
// nearest folder still held. Each folder is checked against the identity
// recorded when it was listed, so that the walk goes on in that folder or
// not at all; a folder moved meanwhile is followed where it went, as a
// descriptor held open would follow it. On failure the folder is named,
// and its sub-folders not yet walked are skipped.
void walker::reopen(size_t index) {
    walk_folder& f = stack_[index];
    const int below = stack_[index + 1].fd;
    const int flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
    struct stat st;
    int error = 0;
    if (below >= 0) {
        const int fd = open_below(below, "..", flags);
        if (fd >= 0 && fstat(fd, &st) == 0 && platform::file_id_of(st) == f.id) {
            f.fd = fd;
            ++held_;
            return;
        }
        error = fd < 0 ? errno : 0;
        if (fd >= 0) close(fd);
    }
    size_t from = index;
    while (from > 0 && stack_[from - 1].fd < 0) --from;
    int at = from > 0 ? stack_[from - 1].fd : -1;
    for (size_t i = from; at >= 0 && i <= index; ++i) {
        const int fd = openat(at, stack_[i].path.c_str() + stack_[i].name_at, flags | O_NOFOLLOW);
        error = fd < 0 ? errno : 0;
        const bool same = fd >= 0 && fstat(fd, &st) == 0 && platform::file_id_of(st) == stack_[i].id;
        if (fd >= 0 && !same) close(fd);
        if (i > from) close(at);
        at = same ? fd : -1;
    }
    if (at >= 0) {
        f.fd = at;
        ++held_;
        return;
    }
    say(f.path, error != 0 ? std::strerror(error) : "moved or replaced while it was walked");
    whole_ = false;
}

// Opens `name` in the folder open as `at`; when the process has no
// descriptor left, folders held only to spare calls are let go first.
int walker::open_below(int at, const char* name, int flags) {
    for (;;) {
        const int fd = openat(at, name, flags);
        if (fd >= 0 || (errno != EMFILE && errno != ENFILE) || !let_go_one(false)) return fd;
    }
}

// Lets go the shallowest folder held other than the deepest (and the top,
// with `keep_top`). False when there is none.
bool walker::let_go_one(bool keep_top) {
    if (stack_.size() < 2) return false;
    for (size_t i = keep_top ? 1 : 0; i + 1 < stack_.size(); ++i) {
        if (stack_[i].fd >= 0) {
            let_go(stack_[i]);
            return true;
        }
    }
    return false;
}

void walker::let_go(walk_folder& f) {
    if (f.fd >= 0) --held_;
    if (f.dir) {
        closedir(f.dir);
    } else if (f.fd >= 0) {
        close(f.fd);
    }
    f.dir = nullptr;
    f.fd = -1;
}

}  // namespace

bool collect_input(const std::string& word, file_list* files) {
    struct stat st;
    if (stat(word.c_str(), &st) != 0) {
        say(word, std::strerror(errno));
        return false;
    }
    if (S_ISREG(st.st_mode)) {
        // The folder as the run first looks at it: the file is worked on in
        // that folder or not at all.
        platform::file_id folder{UINT64_MAX, UINT64_MAX};
        (void)platform::identify_folder(std::string(platform::folder_of(word)).c_str(), &folder);
        platform::link_target target;
        if (platform::resolve_link(platform::path_place(word), &target)) {
            files->link_targets.emplace(files->paths.size(), std::move(target));
        }
        files->add(word, files->add_folder(folder));
        return true;
    }
    if (!S_ISDIR(st.st_mode)) {
        say(word, "neither a regular file nor a folder");
        return false;
    }
    walker w(files);
    return w.walk(word);
}
