// The one way this program replaces or creates an output file.
//
// The bytes go to a temporary file in the target's folder, readable by its
// owner only, which keeps where the write stands (platform/temp_files.h).
// It is flushed to disk, given its final access rights (an existing
// target's, or what a plain create would give: platform/access_rights.h)
// and renamed into place; the folder is then flushed, and an error there
// fails the write (the new file stays, as it is in place). A crash, a kill
// or a full disk at any moment leaves the old file or the new one, whole;
// a termination signal also removes the temporary file.
//
// The rename never replaces a file it was not meant to: a name that held
// nothing is taken only while it still holds nothing, and an existing file
// is exchanged with the new one in one step, after which the file moved out
// is checked once more (and its bytes, when the program read them) and,
// when another program had put a file of its own there, exchanged back; a
// file that cannot be put back is kept beside the name, never removed. Only
// a file system that cannot rename these ways gets a plain rename, right
// after one more check of the name.
//
// An output's path is split into its folder and its name once, as the
// write begins, and checked as judge_output checks it (platform/files.h):
// a name refused (a symbolic link, a folder, a read-only file...) is left
// alone and the write fails. The writer never follows a link: a rewrite of
// an input given as a link passes the link's target (write_target). Every
// failure notes its reason (platform/failure_reason.h), naming the output
// when it is not the file being worked on, and makes the write return
// false, which every caller checks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/files.h"

namespace platform {

// Returns true when `place` now holds exactly `size` bytes from `data`. On
// failure the target is left as it was and no temporary file remains.
bool write_file_atomic(const file_place& place, const unsigned char* data, size_t size);

// One file of a set written together.
struct file_data {
    const file_place* place;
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
// name it watches makes sure, when it renames, that the file at that name is
// still the one stamped when it was read or measured (platform/files.h:
// device, inode, size, mode, owner, links and both times, or still nothing
// there) and, when the program read the name's bytes (note_bytes_read), that
// the file it replaces still holds those bytes: a time too coarse to change
// within a second, or a size cached by a FUSE layer, does not hide another
// program's edit then. Otherwise another program saved it meanwhile, and the
// write fails, its temporary file goes and nothing is touched, so that newer
// data is never replaced by a result made from the old. A read of a watched
// name (open_watched_file) likewise gets only the stamped file. A write that
// succeeds stamps the name anew with what it wrote (and its bytes), so that
// a second rewrite of the same file checks against the first one's result.
// The per-file driver makes one for each file; the stages need not know of
// it. A write to a name that is not watched checks against what stood there
// when the write began. Names are told apart by their place, the identity of
// their folder and their name in it, whatever descriptor or path leads there.
class watched_files {
public:
    struct entry {
        place_key key;
        file_stamp stamp;
        bool input = false;        // the file being worked on, which the reasons of a failure do not name
        bool bytes_known = false;  // `digest` holds the bytes read (or last written)
        content_digest digest;
    };

    watched_files();
    ~watched_files();
    watched_files(const watched_files&) = delete;
    watched_files& operator=(const watched_files&) = delete;

    // Watches the name at `place`; `input` for the file being worked on.
    void watch(const file_place& place, const file_stamp& stamp, bool input = false);

    // The stamp a name is watched with; null when it is not watched.
    file_stamp* find(const file_place& place);

    // The whole entry of a name; null when it is not watched.
    entry* entry_for(const file_place& place);

private:
    entry* entry_by_key(const place_key& key);

    std::vector<entry> names_;
    watched_files* outer_;  // the guard this one hides, restored at its end
};

// Opens the regular file at `place` for reading without waiting
// (open_regular_file, platform/files.h); when the calling thread watches the
// name, only the file stamped there is opened: another one (replaced or
// changed since) gives -1. `size` receives the file's size.
int open_watched_file(const file_place& place, uint64_t* size);

// Tells the writer the bytes read from `place` (opened with
// open_watched_file): a later rewrite of a watched name replaces only a
// file that still holds them.
void note_bytes_read(const file_place& place, const unsigned char* data, size_t size);

#ifdef VARPI_TEST_HOOKS
// Test builds only: the number of writes that have stopped in the hold
// hook (VARPI_TEST_HOLD_IN_WRITE) so far.
unsigned long writes_held_for_test();
#endif

}  // namespace platform
