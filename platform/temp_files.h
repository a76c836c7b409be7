// The temporary files of the atomic writer, and the one way this program
// removes a file.
//
// Every output is first written to a temporary file beside its target. Its
// name is short whatever the target's name (the target may already be near
// the file system's name limit) and says who wrote it and what it may hold:
//
//     .varpi-HHHHHHHH-PID-N.tmp    new data, and nothing else, ever
//     .varpi-HHHHHHHH-PID-N.swap   the same file, renamed so just before it
//                                  is exchanged with an existing file: from
//                                  then on the name may hold the file moved
//                                  out (the old one, or another program's)
//     .varpi-HHHHHHHH-PID-N.del    a name moved aside to be removed
//
// HHHHHHHH is a hash of the target's file name, PID the writing process and
// N a serial number within it. The files being written are kept in a fixed
// table, so that a termination signal or the out-of-memory exit can remove
// them without allocating, and each is locked while its writer lives, so
// that a later run can tell the leftover of a killed run from a file that a
// live process is still writing. A later run removes a `.tmp` leftover and
// keeps any other one under a name that says what it may be,
// `NAME.varpi-old-N`, and names it on standard error.
//
// Nothing here removes a file by its name alone: remove_if_mine moves the
// name aside first, in a rename that cannot replace anything, checks that
// what it moved is the file it means, and only then unlinks it; anything
// else goes back to its name.
#pragma once

#include <signal.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/files.h"

namespace platform {

// What remove_if_mine did.
enum class removal {
    removed,   // the name held the file expected, which is gone now
    absent,    // nothing stood at the name
    not_mine,  // another file stood there; it is at its name again
    stranded,  // another file stood there and could not be put back: it is
               // at the name it was moved aside to
    failed,    // a call failed (errno): nothing was removed
};

// Removes the file at `name` in the folder open as `dirfd` only while it is
// the file `expected`: the name is moved aside to `aside` (a name of this
// process's own, never replacing anything there), what was moved is checked
// by its device and inode, and only then unlinked; another file goes back
// to `name`. On a file system that cannot rename without replacing, the
// name is checked and unlinked (which leaves a short window between the
// two). Fit for a signal handler: system calls only.
removal remove_if_mine(int dirfd, const char* name, const char* aside, const file_id& expected);

// Whether a rename failed with `error` because the file system cannot
// rename that way (without replacing, or by exchange), rather than for this
// file: EINVAL, ENOSYS or ENOTSUP.
bool cannot_rename_this_way(int error);

// How a temporary file takes its final name.
enum class placing {
    replace,     // over whatever stands there
    no_replace,  // only while nothing stands there: EEXIST otherwise
    exchange,    // swapped with the file there in one step: the temporary
                 // name (now `.swap`) then holds that file, and a second
                 // exchange puts it back
};

// One temporary file being written, with its place in the table. Made empty;
// create() makes the file. Destroyed (or discard()ed), it removes what is
// still its own at its temporary name, closes its descriptors and frees its
// slot, on every path out of the writer: an error, an exception, the end of
// a write. While the process ends on a signal it leaves all of that to the
// remover.
class temp_file {
public:
    temp_file() = default;
    ~temp_file();
    temp_file(const temp_file&) = delete;
    temp_file& operator=(const temp_file&) = delete;

    // Creates the file for the target named `base` in the folder open as
    // `dirfd` (the file keeps a descriptor of that folder of its own), with
    // owner-only permissions, and locks it. 0, or the error number (ECANCELED
    // when the process is ending on a signal).
    int create(int dirfd, std::string_view base);

    bool made() const { return slot_ >= 0; }

    // The descriptor to write the data to, until finish_data().
    int fd() const { return fd_; }

    // Closes the data descriptor (a file system may report a failed write
    // only then). 0, or the error number.
    int finish_data();

    // The identity and the stamp of the file written here, wherever its
    // name is now (taken from the file itself, so that no file renamed to
    // its name meanwhile by another program can be mistaken for it).
    const file_id& written() const { return written_; }
    bool stamp_written(file_stamp* stamp) const;

    // Renames the file at the temporary name as `how` says, to `base` in
    // its folder. An exchange first renames the temporary name to its
    // `.swap` form. 0, or the error number: EINVAL, ENOSYS or ENOTSUP for a
    // file system that cannot rename that way, EEXIST for a name taken
    // meanwhile.
    int place(const std::string& base, placing how);

    // The stamp of what stands at the temporary name now: after an
    // exchange, the file moved out.
    bool stamp_temp_name(file_stamp* stamp) const;

    // Opens what stands at the temporary name for reading (without waiting
    // or following a link); -1 and errno when it cannot.
    int open_temp_name() const;

    // The temporary name now holds the file `id` (after an exchange, the
    // file moved out, once checked): that is the file it removes.
    void now_holds(const file_id& id);

    // The file written here has left the temporary name for its final one
    // (or was put back there by another program's file, which stays):
    // nothing at the temporary name is removed from now on. The slot stays
    // until discard() or release(), for an undo.
    void left_name();

    // Undoes a new file at `base` (one that took a free name): removes it
    // while it is still the file written here (remove_if_mine). Another
    // program's file that was moved aside and could not be put back is kept
    // beside `base`, and `stranded_at` receives the name it has then.
    removal remove_placed(const std::string& base, std::string* stranded_at);

    // Removes what stands at the temporary name while it is the file it
    // should hold (the new data, or the file moved out), and frees
    // everything. Called by the destructor.
    removal discard();

    // Frees everything and removes nothing: a file that has its final name.
    void release();

    // Moves what stands at the temporary name (another program's file that
    // could not be put back) to `base`.varpi-old-N beside it, and frees
    // everything without removing it. `where` receives the name it has now
    // (the temporary name when it could not be moved).
    void keep(const std::string& base, std::string* where);

    // The temporary name as it is now, for messages.
    std::string temp_name() const;

private:
    void free_slot();

    int fd_ = -1;
    int lock_fd_ = -1;
    int slot_ = -1;
    file_id written_;
};

// Removes every temporary file being written and refuses new ones from now
// on. Safe in a signal handler and while other threads write. It waits, by
// sleeping, about a second at most for the sets of files being renamed into
// place (rename_section) to finish, so that a set is not cut in half; the
// files of a set still being renamed after that are left as they are (a
// rename held up in the file system, say). It never waits on its own
// thread.
void remove_temp_files_now();

// The renames of a set of files that must change together, their undoing,
// and every removal of a temporary name, as one section that a termination
// signal does not cut in half. Made, it blocks the termination signals on
// its thread (so the handler runs on another thread and never waits on this
// one) and enters the section, which remove_temp_files_now waits for;
// destroyed, on every path out of the scope, it leaves the section and
// restores the signal mask. The temporary files of a thread inside a
// section are its own to rename and remove: a remover that stopped waiting
// leaves them. entered() is false when the process is already ending: the
// set must not start its renames then.
class rename_section {
public:
    rename_section();
    ~rename_section();
    rename_section(const rename_section&) = delete;
    rename_section& operator=(const rename_section&) = delete;

    bool entered() const { return entered_; }

private:
    sigset_t saved_mask_;
    int registered_ = -1;  // this thread's entry among the threads in a section
    bool entered_ = false;
};

// True once remove_temp_files_now has begun.
bool termination_under_way();

// Sweeps the leftover temporary files for the file at `p` (the name
// itself, never a link's target), written by processes that no longer
// exist: a `.tmp` one (new data that never took its name) goes; any other
// may hold a file that a killed run moved out of the name (another
// program's newer save among them), and is kept as `NAME.varpi-old-N` and
// named on standard error. A folder is read once per run; later calls for
// files in it look only at what that reading found.
void remove_leftover_temp_files(const file_place& p);

}  // namespace platform
