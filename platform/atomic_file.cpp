#include "platform/atomic_file.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/access_rights.h"
#include "platform/files.h"
#include "platform/temp_files.h"
#include "platform/test_stops.h"

namespace platform {
namespace {

thread_local unsigned long t_failed_writes = 0;
thread_local unsigned long t_done_writes = 0;
thread_local watched_files* t_watched = nullptr;

bool write_all(int fd, const unsigned char* data, size_t size) {
    while (size > 0) {
        ssize_t n = write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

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

#ifdef VARPI_TEST_HOOKS
// Test hooks, compiled into test builds only. Each variable holds "1" for
// every write or the file name (last path part) of the one write it acts
// on:
//   VARPI_TEST_HOLD_IN_WRITE        the write stops for good once its data
//                                   is in the temporary file (before the
//                                   file gets its final permissions and
//                                   name) and says so on standard error, so
//                                   that a test can interrupt the process at
//                                   exactly that point;
//   VARPI_TEST_HOLD_BETWEEN_RENAMES a set of files stops after this file's
//                                   rename, says so on standard error, and
//                                   goes on once the process has begun to
//                                   end on a signal;
//   VARPI_TEST_STOP_BEFORE_RENAME   the write stops the whole process
//                                   (SIGSTOP) once its temporary file is
//                                   whole, before the last check of the
//                                   target and the rename, and says so on
//                                   standard error; the test changes the
//                                   target and continues it with SIGCONT;
//   VARPI_TEST_FAIL_WRITE           the data write fails, as on a full disk;
//   VARPI_TEST_FAIL_RENAME          the rename to the final name fails.
// (VARPI_TEST_REFUSE_EXCHANGE is read by the temporary files' exchange.)
std::atomic<unsigned long> g_held_writes{0};

bool hook_names(const char* variable, const std::string& base) {
    const char* v = std::getenv(variable);
    if (v == nullptr || *v == '\0') return false;
    return std::string(v) == "1" || base == v;
}

void say_on_stderr(const char* message, size_t size) { (void)!::write(STDERR_FILENO, message, size); }

void hold_for_test(const std::string& base) {
    if (!hook_names("VARPI_TEST_HOLD_IN_WRITE", base)) return;
    static const char message[] = "varpi: holding in write\n";
    say_on_stderr(message, sizeof message - 1);
    g_held_writes.fetch_add(1);
    for (;;) pause();
}

void hold_between_renames_for_test(const std::string& base) {
    if (!hook_names("VARPI_TEST_HOLD_BETWEEN_RENAMES", base)) return;
    static const char message[] = "varpi: holding between renames\n";
    say_on_stderr(message, sizeof message - 1);
    g_held_writes.fetch_add(1);
    while (!termination_under_way()) usleep(1000);
}

void stop_before_rename_for_test(const std::string& base) {
    if (!hook_names("VARPI_TEST_STOP_BEFORE_RENAME", base)) return;
    static const char message[] = "varpi: stopped before rename\n";
    say_on_stderr(message, sizeof message - 1);
    raise(SIGSTOP);
}

bool fail_write_for_test(const std::string& base) { return hook_names("VARPI_TEST_FAIL_WRITE", base); }
bool fail_rename_for_test(const std::string& base) { return hook_names("VARPI_TEST_FAIL_RENAME", base); }
#else
void hold_for_test(const std::string&) {}
void hold_between_renames_for_test(const std::string&) {}
void stop_before_rename_for_test(const std::string&) {}
bool fail_write_for_test(const std::string&) { return false; }
bool fail_rename_for_test(const std::string&) { return false; }
#endif

// One file of a write: its temporary file, written whole and flushed, and
// what its final rename needs.
struct pending_file {
    const file_place* place = nullptr;
    int dirfd = -1;       // the target's folder
    int owned_dirfd = -1;  // that folder, when opened here for a path
    std::string base;     // the target's name in it
    temp_file temp;
    // What stood at the name when the file was read or measured (a watched
    // name), else when this write began; `own_stamp` holds the latter.
    file_stamp* stamp = nullptr;
    file_stamp own_stamp;
    file_stamp before_rename;  // *stamp before the rename, for its undoing
    file_stamp moved_out;      // after an exchange, the old file as it left
    bool renamed = false;
    bool swapped = false;  // the temporary name now holds the old file
};

void close_folder(pending_file* p) {
    if (p->owned_dirfd >= 0) close(p->owned_dirfd);
    p->owned_dirfd = -1;
    p->dirfd = -1;
}

// The folder and the name of a target: the folder held open for the file,
// or, for a place named by a path, the folder of that path, opened here.
bool open_target_folder(const file_place& place, pending_file* p) {
    if (place.folder) {
        // A name in a folder never leads out of it.
        if (place.name.find('/') != std::string::npos) return false;
        p->dirfd = place.folder->fd();
        p->base = place.name;
        return true;
    }
    p->owned_dirfd = open(std::string(folder_of(place.name)).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    p->dirfd = p->owned_dirfd;
    p->base = file_name_of(place.name);
    return p->dirfd >= 0;
}

// Writes the data of `f` to a temporary file beside its target, with the
// target's final access rights, flushed to disk. False when the name is
// refused or any step fails; nothing is left behind then.
bool prepare(const file_data& f, pending_file* p) {
    stop_for_test("write", file_name_of(f.place->name));
    p->place = f.place;
    if (check_output(*f.place) == output_state::refused) return false;
    if (!open_target_folder(*f.place, p)) {
        close_folder(p);
        return false;
    }
    p->stamp = t_watched ? t_watched->find(*f.place) : nullptr;
    if (!p->stamp) {
        if (!stamp_file_at(p->dirfd, p->base.c_str(), &p->own_stamp)) {
            close_folder(p);
            return false;
        }
        p->stamp = &p->own_stamp;
    }
    const file_stamp& old = *p->stamp;
    if (old.exists && !S_ISREG(old.mode)) {
        close_folder(p);
        return false;
    }
    // A replaced file keeps its rights, read from the file that was stamped
    // (another one there now fails the write here already); a new file gets
    // what a plain create in its folder would give it.
    access_rights rights;
    const bool rights_known = old.exists ? read_access_rights(p->dirfd, p->base.c_str(), old.device, old.inode, &rights)
                                         : new_file_rights(p->dirfd, creation_mask(), &rights);
    if (!rights_known) {
        close_folder(p);
        return false;
    }

    // The data goes into a file only its owner can read, and gets the final
    // rights once it is whole.
    if (!create_temp_file(p->dirfd, p->base, &p->temp)) {
        close_folder(p);
        return false;
    }
    bool ok = !fail_write_for_test(p->base) && write_all(p->temp.fd, f.data, f.size);
    if (ok) hold_for_test(p->base);
    rights_failure why;
    if (ok) ok = give_access_rights(p->temp.fd, rights, &why);
    if (ok) ok = fsync(p->temp.fd) == 0;
    if (!ok) {
        discard_temp_file(&p->temp);
        close_folder(p);
    }
    return ok;
}

// The last check before a rename: the name must still hold the file it
// held when it was read or measured, in the folder the file was found in.
bool still_as_read(const pending_file& p) {
    if (p.place->folder && !p.place->folder->still_in_place()) return false;
    file_stamp now;
    return stamp_file_at(p.dirfd, p.base.c_str(), &now) && same_stamp(now, *p.stamp);
}

bool cannot_place_this_way(int error) { return error == EINVAL || error == ENOSYS || error == ENOTSUP; }

// The name is stamped with the file this write put there, taken from the
// file itself where it can be, so that a later rewrite of the same name
// checks against it.
void stamp_with_written(pending_file* p) {
    file_stamp written;
    if (!stamp_written_file(&p->temp, &written)) (void)stamp_file_at(p->dirfd, p->base.c_str(), &written);
    *p->stamp = written;
}

// A new file has its name: the table lets it go and the name is stamped
// with it.
void placed(pending_file* p) {
    stamp_with_written(p);
    release_temp_file(&p->temp);
    p->renamed = true;
}

// A name that held nothing is taken only while it still holds nothing: a
// file put there meanwhile stays and the write fails.
bool take_free_name(pending_file* p) {
    if (!still_as_read(*p)) return false;
    stop_for_test("rename", p->base);
    int error = place_temp_file(&p->temp, p->base, placing::no_replace);
    if (error != 0 && cannot_place_this_way(error)) {
        // A file system that cannot: the check just made has to do.
        error = place_temp_file(&p->temp, p->base, placing::replace);
    }
    if (error != 0) return false;
    placed(p);
    return true;
}

// What an exchange of the temporary file with the file at the name found.
enum class exchange_result { done, other_file, failed, unsupported };

// Exchanges the temporary file with the file at the name in one step, then
// checks that what moved out to the temporary name is `expected` (by all but
// the inode's change time, which the exchange itself sets). Another file
// there (a program saved it after the last check) goes back to its name at
// once, and is never removed with the temporary name: should the second
// exchange fail, it is renamed over the name, and the temporary file is let
// go either way.
exchange_result exchange_checked(pending_file* p, const file_stamp& expected) {
    const int error = place_temp_file(&p->temp, p->base, placing::exchange);
    if (error != 0) return cannot_place_this_way(error) ? exchange_result::unsupported : exchange_result::failed;
    if (stamp_temp_name(&p->temp, &p->moved_out) && same_file_moved(p->moved_out, expected)) {
        return exchange_result::done;
    }
    if (place_temp_file(&p->temp, p->base, placing::exchange) != 0) {
        (void)place_temp_file(&p->temp, p->base, placing::replace);
        release_temp_file(&p->temp);
    }
    return exchange_result::other_file;
}

// An existing file is exchanged with the new one, so that whatever stood at
// the name is still at hand under the temporary name: a file that is not
// the one read goes back to its name and the write fails. In a set the old
// file stays under the temporary name until the whole set is in place;
// otherwise it goes at once.
bool exchange_with_old(pending_file* p, bool in_set) {
    if (!still_as_read(*p)) return false;
    stop_for_test("rename", p->base);
    switch (exchange_checked(p, *p->stamp)) {
        case exchange_result::done:
            break;
        case exchange_result::unsupported:
            // A file system that cannot exchange: a plain rename after the
            // check, which a later failure of the set cannot take back.
            if (place_temp_file(&p->temp, p->base, placing::replace) != 0) return false;
            placed(p);
            return true;
        default:
            return false;
    }
    stamp_with_written(p);
    p->swapped = true;
    if (!in_set) {
        // The old file, now under the temporary name, goes.
        discard_temp_file(&p->temp);
        p->swapped = false;
        p->renamed = true;
    }
    return true;
}

// Gives one prepared file its final name.
bool rename_into_place(pending_file* p, bool in_set) {
    p->before_rename = *p->stamp;
    stop_before_rename_for_test(p->base);
    if (fail_rename_for_test(p->base)) return false;
    return p->stamp->exists ? exchange_with_old(p, in_set) : take_free_name(p);
}

// Puts back what a renamed file of a failed set replaced. Only the file
// this write put there goes: when another program has saved a file of its
// own at the name since (a second run over the same file, say), that file
// stays and the old one is not brought back.
void undo_rename(pending_file* p) {
    if (p->swapped) {
        if (exchange_checked(p, *p->stamp) == exchange_result::done) {
            p->swapped = false;
            *p->stamp = p->before_rename;
        }
    } else if (p->renamed && !p->before_rename.exists) {
        // A new file of the set goes, as long as the name still holds it. A
        // file that replaced an old one by a plain rename (a file system
        // that cannot exchange) stays: the old one is gone already, and the
        // new one is all there is of it.
        file_stamp now;
        if (stamp_file_at(p->dirfd, p->base.c_str(), &now) && same_stamp(now, *p->stamp)) {
            unlinkat(p->dirfd, p->base.c_str(), 0);
            *p->stamp = p->before_rename;
        }
    }
}

// The renames of a set, undone when one fails. A termination signal cannot
// cut them in half: the handler waits for the section to end before it
// removes the temporary files (which then hold only old contents of a set
// in place, or new contents of an undone one). A single file is renamed in
// the same section: between its exchange and the check after it, the
// temporary name may hold another program's newer file, which the handler
// must not remove.
bool rename_set(std::vector<pending_file>& pending) {
    const size_t count = pending.size();
    const rename_section section;
    if (!section.entered()) return false;
    if (count == 1) return rename_into_place(&pending[0], false);
    bool ok = true;
    size_t placed_count = 0;
    for (; ok && placed_count < count; ++placed_count) {
        pending_file& p = pending[placed_count];
        ok = rename_into_place(&p, true);
        if (ok && p.swapped) {
            // Names of the set that are one file with the one just
            // exchanged (hard links) saw its inode time change by this
            // exchange, not by another program.
            for (size_t j = placed_count + 1; j < count; ++j) {
                file_stamp& other = *pending[j].stamp;
                if (other.exists && same_stamp(other, p.before_rename)) other = p.moved_out;
            }
        }
        if (ok && placed_count + 1 < count) hold_between_renames_for_test(p.base);
    }
    if (!ok) {
        for (size_t i = 0; i < placed_count; ++i) undo_rename(&pending[i]);
    }
    return ok;
}

// Flushes a folder's entries to disk after its renames.
void sync_folder(int dirfd) {
    if (fsync(dirfd) == 0 || errno != EBADF) return;
    // A folder held only as a place (O_PATH): opened once more to flush it.
    const int fd = openat(dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    fsync(fd);
    close(fd);
}

bool write_set(const file_data* files, size_t count) {
    std::vector<pending_file> pending(count);
    bool ok = true;
    size_t prepared = 0;
    for (; ok && prepared < count; ++prepared) ok = prepare(files[prepared], &pending[prepared]);
    if (!ok) --prepared;  // the failed one cleaned up after itself

    if (ok) ok = rename_set(pending);  // every file prepared
    // What is left under a temporary name goes: the old contents of a
    // swapped file, the new contents of an undone swap or of a failed
    // rename, and the temporary files of a set that failed before its
    // renames.
    for (size_t i = 0; i < prepared; ++i) {
        pending_file& p = pending[i];
        if (p.temp.slot >= 0) discard_temp_file(&p.temp);
        if (ok) sync_folder(p.dirfd);
        close_folder(&p);
    }
    return ok;
}

}  // namespace

bool write_files_atomic(const file_data* files, size_t count) {
    const bool ok = write_set(files, count);
    if (ok) {
        t_done_writes += count;
    } else {
        ++t_failed_writes;
    }
    return ok;
}

bool write_file_atomic(const file_place& place, const unsigned char* data, size_t size) {
    const file_data file = {&place, data, size};
    return write_files_atomic(&file, 1);
}

watched_files::watched_files() : outer_(t_watched) { t_watched = this; }

watched_files::~watched_files() { t_watched = outer_; }

void watched_files::watch(const file_place& place, const file_stamp& stamp) {
    if (file_stamp* known = find(place)) {
        *known = stamp;
    } else {
        names_.push_back({place.dirfd(), place.name, stamp});
    }
}

file_stamp* watched_files::find(const file_place& place) {
    const int dirfd = place.dirfd();
    for (entry& e : names_) {
        if (e.dirfd == dirfd && e.name == place.name) return &e.stamp;
    }
    return nullptr;
}

int open_watched_file(const file_place& place, uint64_t* size) {
    file_stamp opened;
    const int fd = open_regular_file(place, &opened);
    if (fd < 0) return -1;
    const file_stamp* watched = t_watched ? t_watched->find(place) : nullptr;
    if (watched && !same_stamp(opened, *watched)) {
        close(fd);
        return -1;
    }
    *size = opened.size;
    return fd;
}

unsigned long failed_writes_on_this_thread() { return t_failed_writes; }

unsigned long done_writes_on_this_thread() { return t_done_writes; }

#ifdef VARPI_TEST_HOOKS
unsigned long writes_held_for_test() { return g_held_writes.load(); }
#endif

}  // namespace platform
