// The temporary files of the atomic writer.
//
// Every output is first written to a temporary file beside its target. Its
// name is short whatever the target's name (the target may already be near
// the file system's name limit) and says who wrote it:
//
//     .varpi-HHHHHHHH-PID-N.tmp
//
// HHHHHHHH is a hash of the target's file name, PID the writing process and
// N a serial number within it. The files being written are kept in a fixed
// table, so that a termination signal or the out-of-memory exit can remove
// them without allocating, and each is locked while its writer lives, so
// that a later run can tell the leftover of a killed run from a file that a
// live process is still writing.
#pragma once

#include <signal.h>

#include <string>

#include "platform/files.h"

namespace platform {

// One temporary file being written: the descriptor to write the data to, a
// second one that holds its lock until the file has its final name, and its
// place in the table.
struct temp_file {
    int fd = -1;
    int lock_fd = -1;
    int slot = -1;
};

// Creates the temporary file for the target named `base` in the folder open
// as `dirfd` (an O_PATH descriptor that stays open until the file is
// committed or discarded), with owner-only permissions. False when it cannot
// be created, or when the process is ending on a signal.
bool create_temp_file(int dirfd, const std::string& base, temp_file* t);

// How a temporary file takes its final name `base` in its folder.
enum class placing {
    replace,     // over whatever stands there
    no_replace,  // only while nothing stands there: EEXIST otherwise
    exchange,    // swapped with the file there in one step: the temporary
                 // name then holds that file (a second exchange puts it back)
};

// Closes the data descriptor when it is still open (a file system may report
// a failed write only then) and renames the temporary file as `how` says.
// Returns 0, or the error number: EINVAL, ENOSYS or ENOTSUP for a file system
// that cannot rename that way, EEXIST for a name taken meanwhile. The file
// stays in the table either way, for release_temp_file or
// discard_temp_file.
int place_temp_file(temp_file* t, const std::string& base, placing how);

// The stamp of the file this temporary file was written to, wherever its
// name is now (taken from the file itself, so that no file renamed to its
// name meanwhile by another program can be mistaken for it).
bool stamp_written_file(const temp_file* t, file_stamp* stamp);

// The stamp of what stands at the temporary name now: after an exchange, the
// file that stood at the final name.
bool stamp_temp_name(const temp_file* t, file_stamp* stamp);

// Forgets a file that has its final name: nothing is removed.
void release_temp_file(temp_file* t);

// Removes what stands at the temporary name and releases the file (its
// descriptors are closed when still open).
void discard_temp_file(temp_file* t);

// Removes every temporary file being written and refuses new ones from now
// on. Safe in a signal handler and while other threads write. A set of
// files being renamed into place (a rename_section) is let finish first, so
// its old contents are never removed while the set is half new.
void remove_temp_files_now();

// The renames of a set of files that must change together, and their
// undoing, as one section that a termination signal cannot cut in half.
// Made, it blocks the termination signals on its thread (so the handler
// runs on another thread and never waits on this one) and enters the
// section, which remove_temp_files_now waits for; destroyed, on every path
// out of the scope, it leaves the section and restores the signal mask.
// entered() is false when the process is already ending: the set must not
// start its renames then.
class rename_section {
public:
    rename_section();
    ~rename_section();
    rename_section(const rename_section&) = delete;
    rename_section& operator=(const rename_section&) = delete;

    bool entered() const { return entered_; }

private:
    sigset_t saved_mask_;
    bool entered_;
};

// True once remove_temp_files_now has begun.
bool termination_under_way();

// Removes the leftover temporary files for the file at `p` (the name
// itself, never a link's target), written by processes that no longer exist.
// A folder is read once per run; later calls for files in it look only at
// what that reading found.
void remove_leftover_temp_files(const file_place& p);

}  // namespace platform
