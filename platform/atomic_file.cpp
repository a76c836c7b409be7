// The write path of every output, in one place: each file of a write is a
// temporary file (platform/temp_files.h), which keeps where the write
// stands; here its data and rights are prepared, the name is checked before
// each rename, and a set of files is renamed together or not at all.
#include "platform/atomic_file.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "platform/access_rights.h"
#include "platform/descriptor.h"
#include "platform/failure_reason.h"
#include "platform/files.h"
#include "platform/temp_files.h"
#include "platform/test_stops.h"

namespace platform {
namespace {

thread_local watched_files* t_watched = nullptr;

// The process's file-creation mask, read once. /proc/self/status shows it
// without changing it; umask() would, and another thread could create a file
// under the wrong mask in between.
mode_t creation_mask() {
    static const mode_t mask = [] {
        if (std::FILE* f = std::fopen("/proc/self/status", "re")) {
            char line[256];
            unsigned value = 0;
            bool found = false;
            while (!found && std::fgets(line, sizeof line, f)) found = std::sscanf(line, "Umask: %o", &value) == 1;
            std::fclose(f);
            if (found) return static_cast<mode_t>(value & 0777);
        }
        const mode_t old = umask(022);
        umask(old);
        return old;
    }();
    return mask;
}

// ---------------------------------------------------------------------------
// Test hooks
//
// Read in test builds only (test_hook, platform/test_stops.h); each holds
// "1" for every write or the file name of the one write it acts on:
//   VARPI_TEST_HOLD_IN_WRITE         holds the write for good once its data is
//                                    in the temporary file, and says so;
//   VARPI_TEST_HOLD_BETWEEN_RENAMES  holds a set after this file's rename,
//                                    says so, and goes on once the process
//                                    has begun to end on a signal;
//   VARPI_TEST_HOLD_IN_RENAMES       holds a set whose first file is this one
//                                    for good inside its renames (a rename
//                                    the file system holds up), and says so;
//   VARPI_TEST_STOP_BEFORE_RENAME    stops the process (SIGSTOP) before the
//                                    check of the name and its rename, and
//                                    says so; a test continues it;
//   VARPI_TEST_FAIL_WRITE            the data write fails (a full disk);
//   VARPI_TEST_ZERO_WRITE            every data write takes no byte;
//   VARPI_TEST_FAIL_RENAME           the rename to the final name fails;
//   VARPI_TEST_FAIL_FOLDER_SYNC      the flush of the folder fails (EIO);
//   VARPI_TEST_COARSE_TIMES          stamps compare without their times.
// The temporary files read the hooks of their own renames and removals.
std::atomic<unsigned long> g_held_writes{0};

// Says `what` on standard error and holds the write: for good, or until
// the process has begun to end on a signal, or stopped (SIGSTOP) until a
// test lets it go on.
enum class hold { for_good, until_ending, stopped };

void hold_for_test(const char* variable, const std::string& name, const char* what, hold how) {
    if (!test_hook(variable, name)) return;
    (void)!::write(STDERR_FILENO, what, std::char_traits<char>::length(what));
    if (how == hold::stopped) {
        raise(SIGSTOP);
        return;
    }
    g_held_writes.fetch_add(1);
    while (how == hold::for_good || !termination_under_way()) usleep(1000);
}

// The stamp comparison of the writer (platform/files.h): the whole stamp,
// or for a file just moved (`moved`) all but the inode's change time. In
// test builds VARPI_TEST_COARSE_TIMES makes it blind to times.
bool unchanged(file_stamp now, const file_stamp& then, bool moved = false) {
    if (test_hook("VARPI_TEST_COARSE_TIMES", "1")) {
        now.mtime_sec = then.mtime_sec, now.mtime_nsec = then.mtime_nsec;
        now.ctime_sec = then.ctime_sec, now.ctime_nsec = then.ctime_nsec;
    }
    return moved ? same_file_moved(now, then) : same_stamp(now, then);
}

// Writes all of `data`: 0, or the error number. A write that takes no byte
// (a faulty file system) is an I/O error, not a reason to try for ever.
int write_all(int fd, const unsigned char* data, size_t size, const std::string& name) {
    while (size > 0) {
        const ssize_t n = test_hook("VARPI_TEST_ZERO_WRITE", name) ? 0 : write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return n < 0 ? errno : EIO;
        data += n;
        size -= static_cast<size_t>(n);
    }
    return 0;
}

// ---------------------------------------------------------------------------
// One file of a write

struct pending_file {
    const unsigned char* data = nullptr;
    size_t size = 0;
    // The name in its folder, split once: the caller's place, or for a
    // place named by a path, its name in its folder opened here.
    const file_place* target = nullptr;
    open_folder own_folder;
    file_place own_target;
    // What stood at the name when the file was read or measured (a watched
    // name, with the bytes read when they are known), else when this write
    // began (`own_stamp`).
    watched_files::entry* watched = nullptr;
    file_stamp* stamp = nullptr;
    file_stamp own_stamp;
    file_stamp before;     // *stamp before the rename, for its undoing
    file_stamp moved_out;  // after an exchange, what left the name
    temp_file temp;        // last: destroyed first, while the folder is still open

    const std::string& name() const { return target->name; }
    // How the reasons of a failure name the file: the file being worked on
    // needs no name.
    const char* who() const { return watched && watched->input ? "the file" : name().c_str(); }
    const content_digest* read_digest() const {
        return watched && watched->bytes_known ? &watched->digest : nullptr;
    }
};

void note_changed(const pending_file& p) {
    note_failure("%s was changed by another program meanwhile; left as it is", p.who());
}

// Splits the place into its folder and its name: a name in a folder held
// open stays as it is; a path is looked up in its folder, opened here.
bool split_target(const file_place& place, pending_file* p) {
    if (place.folder) {
        // A name in a folder never leads out of it.
        if (place.name.find('/') != std::string::npos) {
            note_failure("%s: a name with a folder in it", place.name.c_str());
            return false;
        }
        p->target = &place;
        return true;
    }
    const std::string_view name = file_name_of(place.name);
    if (!p->own_folder.open(std::string(folder_of(place.name)), nullptr)) {
        note_system_failure(errno, "cannot open the folder of %.*s", static_cast<int>(name.size()), name.data());
        return false;
    }
    p->own_target = {&p->own_folder, std::string(name)};
    p->target = &p->own_target;
    return true;
}

// Writes the data of `f` to a temporary file beside its target, with the
// target's final access rights, flushed to disk. False when the name is
// refused or any step fails (the reason noted); the temporary file goes
// with `p`.
bool prepare(const file_data& f, pending_file* p) {
    p->data = f.data;
    p->size = f.size;
    if (!split_target(*f.place, p)) return false;
    const file_place& target = *p->target;
    stop_for_test("write", target.name);
    p->watched = t_watched ? t_watched->entry_for(target) : nullptr;
    // One look at the name: judged as every output name is, and for a
    // watched name, changed since it was stamped.
    file_stamp now;
    refusal why;
    if (!stamp_file(target, &now)) why = {"cannot be examined", errno};
    if (why.reason || judge_output(target, now, &why) == output_state::refused) {
        note_system_failure(why.error, "%s: %s", target.name.c_str(), why.reason ? why.reason : "refused");
        return false;
    }
    p->own_stamp = now;
    p->stamp = p->watched ? &p->watched->stamp : &p->own_stamp;
    if (!unchanged(now, *p->stamp)) {
        note_changed(*p);
        return false;
    }
    // A replaced file keeps its rights, read from the file that was stamped
    // (another one there by now, or none, is another program's change); a
    // new file gets what a plain create in its folder would give it.
    const file_stamp& old = *p->stamp;
    access_rights rights;
    errno = 0;
    const bool rights_known = old.exists ? read_access_rights(target.dirfd(), target.name.c_str(), old.id, &rights)
                                         : new_file_rights(target.dirfd(), creation_mask(), &rights);
    if (!rights_known) {
        if (old.exists && (errno == 0 || errno == ENOENT)) {
            note_changed(*p);
        } else {
            note_system_failure(errno, "cannot read the access rights %s should get", p->who());
        }
        return false;
    }

    // The data goes into a file only its owner can read, and gets the final
    // rights once it is whole.
    if (const int error = p->temp.create(target.dirfd(), target.name); error != 0) {
        if (error == ECANCELED) {
            note_failure("the run is ending");
        } else {
            note_system_failure(error, "cannot write %s", p->who());
        }
        return false;
    }
    const int written = test_hook("VARPI_TEST_FAIL_WRITE", target.name)
                            ? ENOSPC
                            : write_all(p->temp.fd(), f.data, f.size, target.name);
    if (written != 0) {
        note_system_failure(written, "cannot write %s", p->who());
        return false;
    }
    hold_for_test("VARPI_TEST_HOLD_IN_WRITE", target.name, "varpi: holding in write\n", hold::for_good);
    // The rights say themselves why they cannot be given, naming an output
    // that is not the file itself.
    rights_failure failed;
    const bool input = p->watched && p->watched->input;
    if (!give_access_rights(p->temp.fd(), rights, &failed, input ? nullptr : target.name.c_str())) return false;
    const int flushed = fsync(p->temp.fd()) == 0 ? p->temp.finish_data() : errno;
    if (flushed != 0) {
        note_system_failure(flushed, "cannot write %s", p->who());
        return false;
    }
    return true;
}

// A check before a rename: the name must still hold the file it held when
// it was read or measured, in the folder the file was found in.
bool still_as_read(const pending_file& p) {
    if (!p.target->folder->still_in_place()) {
        note_failure("its folder is no longer the one it was found in (moved or replaced)");
        return false;
    }
    file_stamp now;
    if (!stamp_file(*p.target, &now)) {
        note_system_failure(errno, "cannot examine %s", p.name().c_str());
        return false;
    }
    if (!unchanged(now, *p.stamp)) {
        note_changed(p);
        return false;
    }
    return true;
}

// Whether the open file `fd` (-1: it could not be opened) is the file
// `expected` and holds the bytes of `digest`; a call that failed leaves its
// error in `*error`.
bool holds(int fd, const file_stamp& expected, const content_digest& digest, int* error) {
    file_stamp opened;
    content_digest now;
    if (fd < 0 || !stamp_open_file(fd, &opened) || (opened.id == expected.id && !digest_of_file(fd, &now))) {
        *error = errno;
        return false;
    }
    return opened.id == expected.id && now == digest;
}

// The last check before a plain rename: the name as read, and for a name
// whose bytes were read, still those bytes.
bool still_holds_what_was_read(const pending_file& p) {
    if (!still_as_read(p)) return false;
    const content_digest* digest = p.read_digest();
    if (digest == nullptr) return true;
    const owned_descriptor fd(open_regular_file(*p.target));
    int error = 0;
    if (holds(fd.get(), *p.stamp, *digest, &error)) return true;
    note_changed(p);
    return false;
}

// After an exchange: whether what moved out to the temporary name is the
// file `expected` (by all but the inode's change time, which the exchange
// itself sets) holding the bytes of `digest` when it is given. A call that
// fails (an I/O error) leaves its error in `*error`.
bool moved_out_is(pending_file* p, const file_stamp& expected, const content_digest* digest, int* error) {
    *error = p->temp.stamp_temp_name(&p->moved_out) ? 0 : errno;
    if (*error != 0 || !unchanged(p->moved_out, expected, true)) return false;
    const owned_descriptor fd(digest ? p->temp.open_temp_name() : -1);
    return digest == nullptr || holds(fd.get(), p->moved_out, *digest, error);
}

// Gives one prepared file its final name: a name that held nothing is
// taken only while it still holds nothing; an existing file is exchanged
// with the new one, so that whatever stood at the name is still at hand
// under the temporary name, and checked: a file that is not the one read
// (another program saved it after the check) goes back to its name and the
// write fails. A file system that can do neither gets a plain rename, right
// after one more check. The name is then stamped with the file this write
// put there, so that a later rewrite of the same name checks against it.
bool rename_into_place(pending_file* p) {
    const std::string& name = p->name();
    p->before = *p->stamp;
    hold_for_test("VARPI_TEST_STOP_BEFORE_RENAME", name, "varpi: stopped before rename\n", hold::stopped);
    if (test_hook("VARPI_TEST_FAIL_RENAME", name)) {
        note_system_failure(EIO, "cannot put %s in place", p->who());
        return false;
    }
    if (!still_as_read(*p)) return false;
    stop_for_test("rename", name);
    const bool name_was_free = !p->stamp->exists;
    int error = name_was_free ? p->temp.take_free_name() : p->temp.exchange();
    if (not_supported_here(error)) {
        if (!still_holds_what_was_read(*p)) return false;
        error = p->temp.rename_over(name_was_free);
    }
    if (error == EEXIST && name_was_free) {
        note_changed(*p);
        return false;
    }
    if (error != 0) {
        note_system_failure(error, "cannot put %s in place", p->who());
        return false;
    }
    if (p->temp.now() == temp_file::stage::swapped) {
        stop_for_test("exchanged", name);
        int error = 0;
        if (!moved_out_is(p, *p->stamp, p->read_digest(), &error)) {
            if (error != 0) {
                note_system_failure(error, "cannot check the file that stood at %s", name.c_str());
            } else if (p->moved_out.exists) {
                note_changed(*p);
            }
            p->temp.put_back(error == 0);
            return false;
        }
        p->temp.holds_old(p->moved_out.id);
    }
    if (!p->temp.stamp_written(p->stamp)) (void)stamp_file(*p->target, p->stamp);
    return true;
}

// The renames of a set, undone when one fails, and then its commit. A
// termination signal cannot cut them in half: the handler waits (about a
// second at most) for the section to end before it removes the temporary
// files (which then hold only old contents of a set in place, or new
// contents of an undone one). A single file is renamed in the same
// section: between its exchange and the check after it, the temporary name
// may hold another program's newer file, which the handler must not
// remove. True when the set is in place; `committed` tells whether every
// old file went too.
bool rename_set(pending_file* pending, size_t count, bool* committed) {
    const rename_section section;
    if (!section.entered()) {
        note_failure("the run is ending");
        return false;
    }
    hold_for_test("VARPI_TEST_HOLD_IN_RENAMES", pending[0].name(), "varpi: holding in renames\n", hold::for_good);
    bool ok = true;
    size_t renamed = 0;
    for (; ok && renamed < count; ++renamed) {
        pending_file& p = pending[renamed];
        ok = rename_into_place(&p);
        if (ok && p.temp.now() == temp_file::stage::exchanged) {
            // Names of the set that are one file with the one just
            // exchanged (hard links) saw its inode time change by this
            // exchange, not by another program.
            for (size_t j = renamed + 1; j < count; ++j) {
                file_stamp& other = *pending[j].stamp;
                if (other.exists && same_stamp(other, p.before)) other = p.moved_out;
            }
        }
        if (ok && renamed + 1 < count) {
            hold_for_test("VARPI_TEST_HOLD_BETWEEN_RENAMES", p.name(), "varpi: holding between renames\n",
                          hold::until_ending);
        }
    }
    if (!ok) {
        // Only what this write put there goes: a file another program saved
        // at a name since stays, and the old one is not brought back.
        for (size_t i = renamed; i-- > 0;) {
            pending[i].temp.roll_back();
            if (pending[i].temp.now() == temp_file::stage::undone) *pending[i].stamp = pending[i].before;
        }
        return false;
    }
    // A watched name learns its new bytes once the set stands, not at its
    // rename: an undo leaves the old bytes there.
    for (size_t i = 0; i < count; ++i) {
        pending_file& p = pending[i];
        *committed = p.temp.commit() && *committed;
        if (p.watched) {
            p.watched->digest = digest_of(p.data, p.size);
            p.watched->bytes_known = true;
        }
    }
    return true;
}

// Flushes a folder's entries to disk after its renames. 0, or the error
// number; a folder that cannot be flushed at all (a file system without it;
// a folder this process may not read) is not an error, but one that cannot
// be opened for the flush for another reason (no descriptor left) is.
int sync_folder(int dirfd, const std::string& name) {
    if (test_hook("VARPI_TEST_FAIL_FOLDER_SYNC", name)) return EIO;
    if (fsync(dirfd) == 0) return 0;
    int error = errno;
    if (error == EBADF) {
        // A folder held only as a place (O_PATH): opened once more to flush it.
        const owned_descriptor fd(openat(dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!fd.open()) return errno == EACCES ? 0 : errno;
        error = fsync(fd.get()) == 0 ? 0 : errno;
    }
    return not_supported_here(error) ? 0 : error;
}

}  // namespace

bool write_files_atomic(const file_data* files, size_t count) {
    if (count == 0) return true;
    std::unique_ptr<pending_file[]> pending(new pending_file[count]);
    for (size_t i = 0; i < count; ++i) {
        if (!prepare(files[i], &pending[i])) return false;
    }
    bool committed = true;
    if (!rename_set(pending.get(), count, &committed)) return false;
    // The new files are in place: a folder that cannot be flushed, or an old
    // file that could not be removed, fails the write (they stay, as they are
    // in place).
    for (size_t i = 0; i < count; ++i) {
        const pending_file& p = pending[i];
        bool flushed_before = false;
        for (size_t j = 0; j < i; ++j) flushed_before = flushed_before || pending[j].target->dirfd() == p.target->dirfd();
        if (flushed_before) continue;
        if (const int error = sync_folder(p.target->dirfd(), p.name()); error != 0) {
            note_system_failure(error, "%s was written, but its folder could not be flushed to disk", p.who());
            return false;
        }
    }
    return committed;
}

bool write_file_atomic(const file_place& place, const unsigned char* data, size_t size) {
    const file_data file = {&place, data, size};
    return write_files_atomic(&file, 1);
}

watched_files::watched_files() : outer_(t_watched) { t_watched = this; }

watched_files::~watched_files() { t_watched = outer_; }

void watched_files::watch(const file_place& place, const file_stamp& stamp, bool input) {
    entry e;
    if (!key_of(place, &e.key)) return;  // a folder that cannot be examined: nothing there to watch
    if (entry* known = entry_by_key(e.key)) {
        known->stamp = stamp;
        known->input = known->input || input;
        known->bytes_known = false;
        return;
    }
    e.stamp = stamp;
    e.input = input;
    names_.push_back(std::move(e));
}

watched_files::entry* watched_files::entry_by_key(const place_key& key) {
    for (entry& e : names_) {
        if (e.key == key) return &e;
    }
    return nullptr;
}

watched_files::entry* watched_files::entry_for(const file_place& place) {
    if (names_.empty()) return nullptr;
    place_key key;
    return key_of(place, &key) ? entry_by_key(key) : nullptr;
}

file_stamp* watched_files::find(const file_place& place) {
    entry* e = entry_for(place);
    return e ? &e->stamp : nullptr;
}

int open_watched_file(const file_place& place, uint64_t* size) {
    file_stamp opened;
    const int fd = open_regular_file(place, &opened);
    if (fd < 0) return -1;
    const file_stamp* watched = t_watched ? t_watched->find(place) : nullptr;
    if (watched && !unchanged(opened, *watched)) {
        close(fd);
        return -1;
    }
    *size = opened.size;
    return fd;
}

void note_bytes_read(const file_place& place, const unsigned char* data, size_t size) {
    watched_files::entry* e = t_watched ? t_watched->entry_for(place) : nullptr;
    if (!e) return;
    e->digest = digest_of(data, size);
    e->bytes_known = true;
}

#ifdef VARPI_TEST_HOOKS
unsigned long writes_held_for_test() { return g_held_writes.load(); }
#endif

}  // namespace platform
