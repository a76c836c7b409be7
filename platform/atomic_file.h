// The one way this program replaces or creates an output file.
//
// The bytes go to a temporary file in the target's folder (platform/
// temp_files.h), readable by its owner only, which is flushed to disk, given
// its final permissions and then renamed over the target. A crash, a kill or
// a full disk at any moment leaves either the old file or the new one,
// whole; a termination signal also removes the temporary file. An existing
// target keeps its permission bits (and, where allowed, its owner); a new
// one gets the usual permissions of a new file (0666 less the umask).
//
// Every name is checked with check_output (platform/files.h) first: a name
// that it refuses (a symbolic link, a folder, a read-only file...) is left
// alone and the write fails. The writer never follows a link: a caller that
// rewrites a file reached through one (the input given as a link) passes
// the link's target as the name (write_target, platform/files.h).
#pragma once

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "platform/files.h"

namespace platform {

// Returns true when `path` now holds exactly `size` bytes from `data`. On
// failure the target is left as it was and no temporary file remains.
bool write_file_atomic(const char* path, const unsigned char* data, size_t size);

// One file of a set written together.
struct file_data {
    const char* path;
    const unsigned char* data;
    size_t size;
};

// Writes files that belong together (a pair of planes) so that either all
// of them get their new contents or none changes: every temporary file is
// written whole before the first rename, and when a rename fails the files
// renamed before it get their old contents back (or, when they were new,
// are removed). An existing file is exchanged with its new contents in one
// step, so its old contents stay at hand until the whole set is in place;
// a termination signal waits until the renames are done. On a file system
// that cannot exchange two files the existing ones are replaced by plain
// renames, which a later failed rename cannot take back. A kill (SIGKILL,
// power loss) between two renames leaves the files renamed so far new and
// the others old. True when every file was written.
bool write_files_atomic(const file_data* files, size_t count);

// Files that must not change behind the program's back.
//
// While a watched_files lives on a thread, every write on that thread to a
// name it watches checks, just before the rename, that the file at that name
// is still the one stamped when it was read or measured (platform/files.h:
// device, inode, size and both times, or still nothing there); otherwise
// another program saved it meanwhile, and the write fails, its temporary
// file goes and nothing is touched, so that newer data is never replaced by
// a result made from the old. A short window stays between that check and
// the rename: no program that renames can lock a file against another
// writer. A write that succeeds stamps the name anew with what it wrote, so
// that a second rewrite of the same file checks against the first one's
// result. The per-file driver makes one for each file; the stages need not
// know of it.
class watched_files {
public:
    watched_files();
    ~watched_files();
    watched_files(const watched_files&) = delete;
    watched_files& operator=(const watched_files&) = delete;

    // Watches `path` (the name exactly as the writes will be given it).
    void watch(const std::string& path, const file_stamp& stamp);

    // The stamp a name is watched with; null when it is not watched.
    file_stamp* find(const std::string& path);

private:
    std::vector<std::pair<std::string, file_stamp>> names_;
    watched_files* outer_;  // the guard this one hides, restored at its end
};

// The number of writes that failed on the calling thread so far. The
// per-file driver compares it before and after a file: every stage writes
// through write_file_atomic on the file's own thread, so a failed output of
// any stage shows here.
unsigned long failed_writes_on_this_thread();

// The number of files written on the calling thread so far; the per-file
// driver counts a saving only for a file that was written.
unsigned long done_writes_on_this_thread();

#ifdef VARPI_TEST_HOOKS
// Test builds only: the number of writes that have stopped in the hold
// hook (VARPI_TEST_HOLD_IN_WRITE) so far.
unsigned long writes_held_for_test();
#endif

}  // namespace platform
