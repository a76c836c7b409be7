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

// A folder's entries are spelled as its path, a "/" unless the path ends in
// one, and the entry's name.
std::string entry_path(const std::string& folder, const char* name) {
    std::string path = folder;
    if (!path.empty() && path.back() != '/') path += '/';
    path += name;
    return path;
}

// One folder of the walk being listed: its entries, its path and its place
// in the list's folders.
struct listing {
    DIR* dir;
    std::string path;
    uint32_t folder;
};

// Opens the folder `name` in the folder open as `at` for listing (the top
// of a walk by its path, following links; a sub-folder by its name, never
// through a link) and records its identity in `files`.
bool open_listing(int at, const std::string& name, bool follow, file_list* files, std::vector<listing>* open,
                  std::string path) {
    const int fd = openat(at, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW));
    if (fd < 0) return false;
    struct stat st;
    DIR* dir = fstat(fd, &st) == 0 ? fdopendir(fd) : nullptr;
    if (!dir) {
        close(fd);
        return false;
    }
    const uint32_t folder =
        files->add_folder({static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)});
    open->push_back({dir, std::move(path), folder});
    return true;
}

// The kind of a listed entry, from the listing where it tells, else from
// the entry itself (not followed). False when it cannot be examined.
bool entry_kind(const listing& l, const dirent* e, bool* folder, bool* link) {
    if (e->d_type != DT_UNKNOWN) {
        *folder = e->d_type == DT_DIR;
        *link = e->d_type == DT_LNK;
        return true;
    }
    struct stat st;
    if (fstatat(dirfd(l.dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
    *folder = S_ISDIR(st.st_mode);
    *link = S_ISLNK(st.st_mode);
    return true;
}

}  // namespace

bool collect_input(const std::string& word, file_list* files) {
    struct stat st;
    if (stat(word.c_str(), &st) != 0) return false;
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
    if (!S_ISDIR(st.st_mode)) return false;

    // Depth first, a folder's own entry before what it holds. Each folder is
    // listed through a descriptor opened from its parent's, never through a
    // link, and its identity is recorded for the files it holds: a folder
    // that is moved or replaced by a link while the run goes on cannot lead
    // the walk, or any later read or write of its files, into another
    // folder. Symbolic links are skipped, not followed. A folder that
    // cannot be read (opened or listed to its end) is skipped
    // and the walk goes on with the rest; the run then ends with status 1.
    // So is an entry that cannot be examined, or whose path is past the
    // system's length limit, which no later step could name: it may be a
    // folder, and what it holds cannot be reached.
    bool whole = true;
    std::vector<listing> open;
    if (!open_listing(AT_FDCWD, word, true, files, &open, word)) return false;
    while (!open.empty()) {
        listing& l = open.back();
        errno = 0;
        const dirent* e = readdir(l.dir);
        if (e == nullptr) {
            if (errno != 0) whole = false;  // the rest of this folder cannot be listed
            closedir(l.dir);
            open.pop_back();
            continue;
        }
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
        std::string path = entry_path(l.path, e->d_name);
        bool folder = false, link = false;
        if (path.size() >= PATH_MAX || !entry_kind(l, e, &folder, &link)) {
            whole = false;
            continue;
        }
        // A link in a walked folder is never followed, to a folder or to a
        // file: what it leads to may lie anywhere, outside the tree given.
        if (link) continue;
        files->add(path, l.folder);
        if (folder && !open_listing(dirfd(l.dir), e->d_name, false, files, &open, std::move(path))) whole = false;
    }
    return whole;
}
