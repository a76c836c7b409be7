// The temporary files of the atomic writer, and the one way this program
// removes a file.
//
// Every output is first written to a temporary file beside its target. Its
// name is short whatever the target's name (the target may already be near
// the file system's name limit) and says which file it is for, which run
// wrote it and what it may hold:
//
//     .varpi-NAME-RUN-N.tmp    new data, and nothing else, ever
//     .varpi-NAME-RUN-N.swap   the same file, renamed so just before it is
//                              exchanged with an existing file: from then on
//                              the name may hold the file moved out (the old
//                              one, or another program's)
//     .varpi-NAME-RUN-N.del    a name moved aside to be removed
//
// NAME is the 128-bit digest of the target's file name (32 hex digits: two
// names of a folder do not share one), RUN a random 64-bit token drawn when
// the run starts (16 hex digits: no other run has it, in another pid
// namespace or on another machine either), N a serial number within the
// run. The files being written are kept in a fixed table, so that a
// termination signal or the out-of-memory exit can remove them without
// allocating. Each is locked from its creation to the end of its write (a
// write whose file cannot be locked fails): its lock, not a process number,
// tells a later run that its writer still lives. A later run removes a
// `.tmp` leftover and keeps any other one under a name that says what it
// may be, `NAME.varpi-old-N`, and names it on standard error.
//
// Nothing here removes a file by its name alone: remove_if_mine moves the
// name aside first, in a rename that cannot replace anything, checks that
// what it moved is the file it means, and only then unlinks it; anything
// else goes back to its name.
#pragma once

#include <signal.h>

#include <string>
#include <string_view>

#include "platform/descriptor.h"
#include "platform/files.h"

namespace platform {

// What remove_if_mine did.
enum class removal {
    removed,   // the name held the file expected, which is gone now
    absent,    // nothing stood at the name
    not_mine,  // another file stood there; it is at its name again
    stranded,  // another file stood there and could not be put back: it is
               // at the name it was moved aside to
    failed,    // a call failed (errno): the file expected is still there,
               // at its name, or at the name it was moved aside to when it
               // could not go back
};

// Removes the file at `name` in the folder open as `dirfd` only while it is
// the file `expected`: the name is moved aside to `aside` (a name of this
// run's own, never replacing anything there), what was moved is checked by
// its device and inode, and only then unlinked; another file goes back to
// `name`. On a file system that cannot rename without replacing, the name
// is checked and unlinked (which leaves a short window between the two).
// Fit for a signal handler: system calls only.
removal remove_if_mine(int dirfd, const char* name, const char* aside, const file_id& expected);

// One temporary file for the target NAME, with its place in the table, from
// its creation to its commit or its undoing. It keeps where the write
// stands, and each of its steps below updates that itself; what it may
// remove at its temporary name TEMP, the table's record for the signal
// handler, follows from it. Destroyed (or discard()ed), it removes what is
// still its own at TEMP, closes its descriptors and frees its slot, on every
// path out of the writer: an error, an exception, the end of a write. While
// the process ends on a signal it leaves all of that to the remover.
//
// Its steps say what went wrong where a file is not where it belongs (a
// file that is kept, one that could not be removed) with note_also
// (platform/failure_reason.h); the caller notes every other failure. None
// of them allocates.
class temp_file {
public:
    enum class stage {
        none,       // nothing made
        written,    // TEMP holds the new data; NAME is as it was
        placed,     // NAME, free before, holds the new data; TEMP nothing
        replaced,   // NAME holds the new data by a plain rename (a file
                    // system that cannot exchange): the old file is gone
        swapped,    // NAME holds the new data, TEMP (.swap) what stood at
                    // NAME, not yet checked: nothing there is removed
        exchanged,  // the same, TEMP found to hold the old file
        undone,     // NAME is as it was (or holds another program's file);
                    // TEMP holds the new data, or the old file that another
                    // program's save superseded, or nothing
        kept,       // a file that could not go where it belongs is kept
                    // beside NAME (or at TEMP), and the note says where
        committed,  // NAME holds the new data, and nothing is left at TEMP
    };

    temp_file() = default;
    ~temp_file();
    temp_file(const temp_file&) = delete;
    temp_file& operator=(const temp_file&) = delete;

    // Creates and locks the file for the target `name` in the folder open as
    // `dirfd` (the file keeps a descriptor of that folder of its own), with
    // owner-only permissions: `written`. 0, or the error number (ECANCELED
    // when the process is ending on a signal).
    int create(int dirfd, std::string_view name);

    stage now() const { return stage_; }

    // The descriptor to write the data to, until finish_data().
    int fd() const { return fd_.get(); }

    // Closes the data descriptor (a file system may report a failed write
    // only then) and makes sure the lock still holds (a file system that
    // emulates it by record locks drops it on any close). 0, or the error
    // number.
    int finish_data();

    // The stamp of the file written here, wherever its name is now (taken
    // from the file itself).
    bool stamp_written(file_stamp* stamp) const;

    // The stamp of what stands at TEMP now (after an exchange, the file
    // moved out), and a descriptor of it to read (-1 and errno when it
    // cannot be opened; not waiting, not following a link).
    bool stamp_temp_name(file_stamp* stamp) const;
    int open_temp_name() const;

    // `written` -> `placed`: NAME taken only while nothing stands there
    // (EEXIST otherwise). 0, or the error number: one that
    // not_supported_here names for a file system that cannot.
    int take_free_name();

    // `written` -> `swapped`: TEMP takes its `.swap` form, then is exchanged
    // with the file at NAME in one step. 0, or the error number, as above.
    int exchange();

    // `written` -> `placed` (`name_was_free`) or `replaced`: a plain rename,
    // where the file system can do neither of the above.
    int rename_over(bool name_was_free);

    // `swapped` -> `exchanged`: TEMP was found to hold the old file, `old`.
    void holds_old(const file_id& old);

    // `swapped` -> `undone`: TEMP holds another program's file (or, not
    // `checked`, one that could not be checked), which goes back to NAME, by
    // an exchange (the new data back at TEMP) or by a rename over the new
    // data; where neither can be done (a file system gone read-only) it is
    // `kept`.
    void put_back(bool checked);

    // Takes back a `placed` or `exchanged` file of a set that failed: the
    // new file goes from NAME while it is still this one, or the old one is
    // exchanged back; another program's file saved at NAME since stays
    // there. `undone`, or `kept` where a file cannot go where it belongs.
    // A `replaced` file stays: the old one is gone already.
    void roll_back();

    // Ends the write with the new data at NAME: after an exchange, the old
    // file goes while TEMP still holds it. False, `kept`, when it cannot be
    // removed (an I/O error, a file system gone read-only) or TEMP holds
    // another file by then: it is kept beside NAME, and the note says where.
    bool commit();

    // Removes what TEMP holds that is its own (the new data, or an old file
    // checked to be the one it replaced), and frees everything. Called by
    // the destructor.
    removal discard();

private:
    int rename_temp(unsigned flags);
    void record(int form, const file_id& removable);
    void put_back_over(const file_id& at_name, bool new_in_place, bool checked);
    bool keep(int form, char* where);
    void free_slot();

    stage stage_ = stage::none;
    owned_descriptor fd_;       // the data, until finish_data()
    owned_descriptor lock_fd_;  // holds the lock to the end
    int slot_ = -1;
    std::string name_;  // the target's name in its folder
    file_id written_;   // the new file
    file_id old_;       // the file it replaced, once checked (`exchanged`)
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
// itself, never a link's target) that no live run holds: a `.tmp` one (new
// data that never took its name) goes; any other may hold a file that a
// run moved out of the name and never dealt with (another program's newer
// save among them), and is kept as `NAME.varpi-old-N` and named on standard
// error. A leftover is its writer's while the writer's lock holds, on it or
// on the file at the name; where locks do not reach other machines (a
// network or FUSE file system) a leftover younger than an hour is left too.
// A folder is read once per run; later calls for files in it look only at
// what that reading found.
void remove_leftover_temp_files(const file_place& p);

}  // namespace platform
