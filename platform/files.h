// File checks of the per-file driver, on POSIX calls, and the places they
// look at.
//
// A file is worked on through its folder, held open: every name of one file
// (the input, its outputs, the pair "-acombine" reads) is looked up in that
// folder's descriptor, never by the folder's path again, so that a folder
// moved or replaced by a link while the file is worked on cannot send a read
// or a write anywhere else.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

struct stat;

namespace platform {

// Which file or folder a name leads to: its device and inode. The one
// identity of the program: the grouping of a run keys folders by it, the
// leftover sweep reads each folder once by it, the atomic writer keys the
// names it watches by their folder's.
struct file_id {
    uint64_t device = 0;
    uint64_t inode = 0;
    auto operator<=>(const file_id&) const = default;
};

// The identity of what a stat() describes.
file_id file_id_of(const struct stat& st);

// Whether a call failed with `error` because this file system cannot do
// what was asked at all (a rename by flag, an attribute or an access list,
// a flush of a folder), rather than for this file: EINVAL, ENOSYS, ENOTSUP
// or EOPNOTSUPP. The one list of such errors.
bool not_supported_here(int error);

// A folder held open for the reads and writes of one file.
class open_folder {
public:
    open_folder() = default;
    ~open_folder();
    open_folder(const open_folder&) = delete;
    open_folder& operator=(const open_folder&) = delete;

    // Opens the folder at `path` (links on the way are followed) and, when
    // `expected` is given, checks that it is that folder. False when it
    // cannot be opened, is no folder, or is another folder than the one
    // expected (moved, or replaced by another folder or a link). Opened
    // again by the same path as the same expected folder, it is kept once
    // the path is seen to lead to it still.
    bool open(const std::string& path, const file_id* expected);

    int fd() const { return fd_; }

    // The folder's identity, read when it was opened.
    const file_id& id() const { return id_; }

    // The path it was opened by.
    const std::string& path() const { return path_; }

    // True when the folder's path still leads to this folder: a write
    // checks it last, so that a file whose folder was moved away meanwhile
    // fails rather than being written where nobody looks for it.
    bool still_in_place() const;

private:
    int fd_ = -1;
    file_id id_;
    std::string path_;
    bool expected_ = false;  // fd_ is the folder at path_ that open() expected
};

// Where a file stands: a name in a folder held open, or, without a folder,
// a path of its own, looked up from the working folder (tests and tools).
struct file_place {
    const open_folder* folder = nullptr;
    std::string name;

    // The descriptor the name is looked up in (the working folder's without
    // a folder).
    int dirfd() const;
};

// A place named by a path alone.
file_place path_place(std::string path);

// The identity of the folder at `path` (after symbolic links); false when it
// cannot be examined or is no folder.
bool identify_folder(const char* path, file_id* id);

// True when a file exists at `p` (of any kind, after symbolic links).
bool file_exists(const file_place& p);

// Why a check refused a name: in words, and the system's error number when
// a call failed (0 otherwise).
struct refusal {
    const char* reason = nullptr;
    int error = 0;
};

// What stands at the name of a file about to be written, as seen from that
// name itself (a symbolic link is not followed).
enum class output_state {
    absent,    // nothing there, or an empty regular file: written as if new
    existing,  // a regular file with data that may be replaced
    refused,   // a link, a folder or another non-regular entry, a read-only
               // file, a file in a folder that takes no new files, or a name
               // that cannot be examined: it must be left alone
};

struct file_stamp;

// The one check of every output name, on `seen`, a stamp just taken of the
// name at `p`. A file is replaced only through a temporary file beside it,
// so an existing one also needs a folder that lets the process create and
// rename files; and a file without any write permission bit counts as
// read-only also for root, whom the kernel would let write anything. `why`
// (may be null) receives the reason of a refusal.
output_state judge_output(const file_place& p, const file_stamp& seen, refusal* why = nullptr);

// Where a symbolic link led when the run first looked at it: the target's
// path, every link on the way resolved, and the identity of its folder.
struct link_target {
    std::string path;
    file_id folder;
};

// What the symbolic link at `p` leads to now. False when no link stands at
// `p`, or it cannot be resolved (it leads nowhere, or in a circle).
bool resolve_link(const file_place& p, link_target* target);

// The file a rewrite of the input at `p` replaces: the name itself, or the
// file a symbolic link there points to (the link stays a link), whose
// folder is then opened into `target_folder`. A link is followed only when
// it was listed as one (`listed`), and only to where it led then, in the
// same folder: false when a link is found where none was listed, or leads
// elsewhere by now. Every other output is written at its own name, and the
// atomic writer never writes through a link.
bool write_target(const file_place& p, const link_target* listed, open_folder* target_folder, file_place* target);

// What stood at a name when the program read or measured it: enough to
// tell, just before an output is renamed over it, whether another program
// has replaced or changed the file since (a save renames a new file into
// place, an edit changes the size or the times, a change of owner, mode,
// access list or links changes the inode's time).
struct file_stamp {
    bool exists = false;  // false: nothing stood at the name
    file_id id;
    uint64_t size = 0;
    uint32_t mode = 0;
    uint32_t uid = 0, gid = 0;
    uint64_t links = 0;
    int64_t mtime_sec = 0, mtime_nsec = 0;  // last change of the data
    int64_t ctime_sec = 0, ctime_nsec = 0;  // last change of the data or the inode
};

// The stamp of what stands at `p` itself (a symbolic link is not followed).
// False when the name cannot be examined (ENAMETOOLONG for a name longer
// than 255 bytes, whatever the file system answered: some answer another
// error); a name with nothing at it gives a stamp with `exists` false.
// Every stamp is taken with statx and AT_STATX_FORCE_SYNC, which asks a
// network file system for the file afresh where it can be asked (sshfs with
// its default cache, or NFS with attribute caching, may still answer from
// what it cached: another machine's save is then seen late).
bool stamp_file(const file_place& p, file_stamp* stamp);

// The same for the name `name` in the folder open as `dirfd`.
bool stamp_file_at(int dirfd, const char* name, file_stamp* stamp);

// The stamp of an open file.
bool stamp_open_file(int fd, file_stamp* stamp);

// True when both stamps describe the same file, unchanged: every field, both
// times to the nanosecond (or both name nothing).
bool same_stamp(const file_stamp& a, const file_stamp& b);

// The same without the inode's change time: a rename or an exchange of the
// file itself sets that time, so a file just moved by the program is
// compared by everything else.
bool same_file_moved(const file_stamp& a, const file_stamp& b);

// A 128-bit hash of bytes: of what a name held when it was read, or of a
// file name (a leftover temporary file says by it which file it was for).
// Of a quality that tells apart any two files or names one is likely to
// meet, not one that resists a forger.
struct content_digest {
    uint64_t a = 0, b = 0;
    bool operator==(const content_digest&) const = default;
};

content_digest digest_of(const unsigned char* data, size_t size);

// The digest of the whole file open as `fd`, read from its start.
bool digest_of_file(int fd, content_digest* digest);

// A name as the atomic writer keys it: its folder's identity and its file
// name in that folder, whatever descriptor or path leads there. False when
// the folder of a place named by a path cannot be examined.
struct place_key {
    file_id folder;
    std::string name;
    bool operator==(const place_key&) const = default;
};
bool key_of(const file_place& p, place_key* key);

// True when something stands at `p` itself that is not a regular file: a
// symbolic link (not followed), a fifo, a folder, a device. Opening such a
// name to read it may block, read nothing sound, or read a file elsewhere.
bool is_special_file(const file_place& p);

// Opens the regular file at `p` for reading, without waiting and without
// following a symbolic link: a fifo or a device put at the name answers at
// once and is refused, as are a folder and a link. Returns the descriptor,
// -1 when the name cannot be opened (errno says why; ELOOP for a symbolic
// link) or holds no regular file (errno 0); `stamp` (may be null) receives
// the opened file's stamp.
int open_regular_file(const file_place& p, file_stamp* stamp = nullptr);

// The folder part of a path: "." when it has none, "/" for a file at the root.
std::string_view folder_of(std::string_view path);

// The file name part of a path (after the last "/").
std::string_view file_name_of(std::string_view path);

// Standard input, output and error that the program was started without
// (closed descriptors 0, 1, 2) are taken by /dev/null opened read-only, or
// by the root folder where that cannot be opened: a write to them fails
// with EBADF, as on the closed descriptor, but no file the run opens (a
// folder, an input, a temporary file) gets their number, so that a line
// meant for standard error never goes into a file being written. Called
// first thing, before any thread starts.
void take_closed_standard_descriptors();

}  // namespace platform
