// File checks of the per-file driver, on POSIX calls.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace platform {

// Size of a regular file. A folder or another non-regular entry reads 0 (a
// folder named "x.png" then fails the driver's size check); returns false
// when the path cannot be examined at all.
bool file_size(const char* path, uint64_t* size);

// True when a file exists at `path` (of any kind).
bool file_exists(const char* path);

// What stands at the name of a file about to be written, as seen from that
// name itself (a symbolic link is not followed).
enum class output_state {
    absent,    // nothing there, or an empty regular file: written as if new
    existing,  // a regular file with data that may be replaced
    refused,   // a link, a folder or another non-regular entry, a read-only
               // file, a file in a folder that takes no new files, or a name
               // that cannot be examined: it must be left alone
};

// The one check of every output name. `size` (may be null) receives the
// size of an existing file, 0 otherwise. A file is replaced only through a
// temporary file beside it, so an existing one also needs a folder that
// lets the process create and rename files; and a file without any write
// permission bit counts as read-only also for root, whom the kernel would
// let write anything.
output_state check_output(const char* path, uint64_t* size = nullptr);

// The write-access test of an input: the file (after symbolic links) must
// exist and pass check_output, so that it may be rewritten in place.
bool file_writable(const char* path);

// The file a rewrite of the input `path` replaces: `path` itself, or the
// file a symbolic link at `path` points to (the link stays a link). The
// per-file driver resolves it once and hands it to the writers of the input
// as the name to write; every other output is written at its own name, and
// the atomic writer never writes through a link.
std::string write_target(const char* path);

// Which file a name leads to (after symbolic links): its device and inode.
struct file_id {
    uint64_t device = 0;
    uint64_t inode = 0;
};

// False when nothing can be examined at `path`.
bool identify_file(const char* path, file_id* id);

// True when a file is found at `path` (after symbolic links) and it is the
// file `id` names: writing there would replace that file's data.
bool is_same_file(const char* path, const file_id& id);

// What stood at a name when the program read or measured it: enough to
// tell, just before an output is renamed over it, whether another program
// has replaced or changed the file since (a save renames a new file into
// place, an edit changes the size or the times).
struct file_stamp {
    bool exists = false;  // false: nothing stood at the name
    uint64_t device = 0;
    uint64_t inode = 0;
    uint64_t size = 0;
    int64_t mtime_sec = 0, mtime_nsec = 0;  // last change of the data
    int64_t ctime_sec = 0, ctime_nsec = 0;  // last change of the data or the inode
};

// The stamp of what stands at `path` itself (a symbolic link is not
// followed). False when the name cannot be examined; a name with nothing
// at it gives a stamp with `exists` false.
bool stamp_file(const char* path, file_stamp* stamp);

// The same for the name `name` in the folder open as `dirfd`.
bool stamp_file_at(int dirfd, const char* name, file_stamp* stamp);

// The stamp of an open file.
bool stamp_open_file(int fd, file_stamp* stamp);

// True when both stamps describe the same file, unchanged: device, inode,
// size, and both times to the nanosecond (or both name nothing).
bool same_stamp(const file_stamp& a, const file_stamp& b);

// True when something stands at `path` (after symbolic links) that is not
// a regular file: a fifo, a folder, a device. Opening such a name to read
// it may block or read nothing sound.
bool is_special_file(const char* path);

// The folder part of a path: "." when it has none, "/" for a file at the root.
std::string_view folder_of(std::string_view path);

// The file name part of a path (after the last "/").
std::string_view file_name_of(std::string_view path);

}  // namespace platform
