// The write path of every output, in one place: a file of a write goes
// through the states of pending_file below, and each step says what stands
// at the final name and at the temporary name (platform/temp_files.h) then.
#include "platform/atomic_file.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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

// ---------------------------------------------------------------------------
// The digest of a file's bytes

// Two lanes over 8-byte words, each step a bijection of its lane for a given
// word, then the length and a final mix: the same bytes give the same
// digest however they are cut into pieces.
class hasher {
public:
    void add(const unsigned char* data, size_t size) {
        total_ += size;
        while (size > 0 && tail_size_ > 0) {
            tail_[tail_size_++] = *data++;
            --size;
            if (tail_size_ == 8) {
                word(load(tail_));
                tail_size_ = 0;
            }
        }
        for (; size >= 8; data += 8, size -= 8) word(load(data));
        while (size-- > 0) tail_[tail_size_++] = *data++;
    }

    content_digest finish() {
        if (tail_size_ > 0) {
            std::memset(tail_ + tail_size_, 0, 8 - tail_size_);
            word(load(tail_));
        }
        word(total_);
        return {mix(a_ ^ (b_ >> 1)), mix(b_ + a_)};
    }

private:
    static uint64_t load(const unsigned char* p) {
        uint64_t w;
        std::memcpy(&w, p, 8);
        return w;
    }
    static uint64_t mix(uint64_t x) {
        x ^= x >> 33;
        x *= 0xff51afd7ed558ccdull;
        x ^= x >> 33;
        x *= 0xc4ceb9fe1a85ec53ull;
        return x ^ (x >> 33);
    }
    void word(uint64_t w) {
        a_ = (a_ ^ w) * 0x9e3779b97f4a7c15ull;
        a_ ^= a_ >> 29;
        b_ = (b_ + w) * 0xc2b2ae3d27d4eb4full;
        b_ = b_ << 31 | b_ >> 33;
    }

    uint64_t a_ = 0x243f6a8885a308d3ull, b_ = 0x13198a2e03707344ull, total_ = 0;
    unsigned char tail_[8] = {};
    size_t tail_size_ = 0;
};

// The digest of the whole file open as `fd`, read from its start.
bool digest_of_file(int fd, content_digest* digest) {
    hasher h;
    unsigned char buffer[32768];
    off_t at = 0;
    for (;;) {
        const ssize_t n = pread(fd, buffer, sizeof buffer, at);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (n == 0) break;
        h.add(buffer, static_cast<size_t>(n));
        at += n;
    }
    *digest = h.finish();
    return true;
}

// ---------------------------------------------------------------------------
// Test hooks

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
//   VARPI_TEST_HOLD_IN_RENAMES      a set of files whose first file is this
//                                   one stops for good inside its renames,
//                                   as in a rename or flush that the file
//                                   system holds up, and says so;
//   VARPI_TEST_STOP_BEFORE_RENAME   the write stops the whole process
//                                   (SIGSTOP) once its temporary file is
//                                   whole, before the last check of the
//                                   target and the rename, and says so on
//                                   standard error; the test changes the
//                                   target and continues it with SIGCONT;
//   VARPI_TEST_FAIL_WRITE           the data write fails, as on a full disk;
//   VARPI_TEST_FAIL_RENAME          the rename to the final name fails;
//   VARPI_TEST_FAIL_EXCHANGE_BACK   the renames that would put another
//                                   program's file back at this name fail,
//                                   as on a file system turning read-only;
//   VARPI_TEST_FAIL_FOLDER_SYNC     the flush of the folder after the
//                                   rename fails, as on an I/O error;
//   VARPI_TEST_COARSE_TIMES         stamps compare without their times, as
//                                   on a file system whose times do not
//                                   change within the test.
// (VARPI_TEST_REFUSE_EXCHANGE and VARPI_TEST_REFUSE_NOREPLACE are read by
// the temporary files.)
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

void hold_in_renames_for_test(const std::string& base) {
    if (!hook_names("VARPI_TEST_HOLD_IN_RENAMES", base)) return;
    static const char message[] = "varpi: holding in renames\n";
    say_on_stderr(message, sizeof message - 1);
    g_held_writes.fetch_add(1);
    for (;;) sleep(1000);
}

void stop_before_rename_for_test(const std::string& base) {
    if (!hook_names("VARPI_TEST_STOP_BEFORE_RENAME", base)) return;
    static const char message[] = "varpi: stopped before rename\n";
    say_on_stderr(message, sizeof message - 1);
    raise(SIGSTOP);
}

bool fail_write_for_test(const std::string& base) { return hook_names("VARPI_TEST_FAIL_WRITE", base); }
bool fail_rename_for_test(const std::string& base) { return hook_names("VARPI_TEST_FAIL_RENAME", base); }
bool fail_exchange_back_for_test(const std::string& base) {
    return hook_names("VARPI_TEST_FAIL_EXCHANGE_BACK", base);
}
bool fail_folder_sync_for_test(const std::string& base) { return hook_names("VARPI_TEST_FAIL_FOLDER_SYNC", base); }
bool coarse_times_for_test() { return hook_names("VARPI_TEST_COARSE_TIMES", "1"); }
#else
void hold_for_test(const std::string&) {}
void hold_between_renames_for_test(const std::string&) {}
void hold_in_renames_for_test(const std::string&) {}
void stop_before_rename_for_test(const std::string&) {}
bool fail_write_for_test(const std::string&) { return false; }
bool fail_rename_for_test(const std::string&) { return false; }
bool fail_exchange_back_for_test(const std::string&) { return false; }
bool fail_folder_sync_for_test(const std::string&) { return false; }
bool coarse_times_for_test() { return false; }
#endif

// The stamp comparisons of the writer (platform/files.h), which the test
// hook above can make blind to times.
file_stamp without_times(file_stamp s) {
    s.mtime_sec = s.mtime_nsec = s.ctime_sec = s.ctime_nsec = 0;
    return s;
}

bool unchanged(const file_stamp& now, const file_stamp& then) {
    if (coarse_times_for_test()) return same_stamp(without_times(now), without_times(then));
    return same_stamp(now, then);
}

bool unchanged_but_moved(const file_stamp& now, const file_stamp& then) {
    if (coarse_times_for_test()) return same_file_moved(without_times(now), without_times(then));
    return same_file_moved(now, then);
}

// ---------------------------------------------------------------------------
// One file of a write
//
// Its states, and what stands where in each (NAME the final name, TEMP the
// temporary one):
//
//   none        nothing made yet
//   prepared    TEMP (.tmp) holds the new data, whole, flushed, with its
//               final rights; NAME is as it was
//   placed_new  NAME, free before, holds the new data; TEMP holds nothing.
//               Undone: the new file goes while it is still this one
//   replaced    NAME holds the new data by a plain rename (a file system
//               that cannot exchange): the old file is gone, and this
//               cannot be undone
//   exchanged   NAME holds the new data and TEMP (.swap) the old file,
//               checked to be the one read. Committed: the old file goes.
//               Undone: the two are exchanged back
//   undone      NAME is as it was (or holds what another program put
//               there); TEMP holds the new data or nothing
//   committed   NAME holds the new data; nothing is left at TEMP
//   kept        another program's file could not be put back at NAME: it
//               is at NAME.varpi-old-N (or TEMP), which the failure names
//
// Whatever the state when the file is destroyed, its temp_file removes what
// is still its own at TEMP (the new data, or an old file checked to be the
// one read) and nothing else.
enum class step { none, prepared, placed_new, replaced, exchanged, undone, committed, kept };

struct pending_file {
    const file_place* place = nullptr;
    const unsigned char* data = nullptr;
    size_t size = 0;
    owned_descriptor own_folder;  // the folder, when opened here for a place named by a path
    int dirfd = -1;       // the target's folder
    std::string base;     // the target's name in it
    // What stood at the name when the file was read or measured (a watched
    // name, with the bytes read when they are known), else when this write
    // began (`own_stamp`).
    watched_files::entry* watched = nullptr;
    file_stamp* stamp = nullptr;
    file_stamp own_stamp;
    file_stamp before;     // *stamp before the rename, for its undoing
    file_stamp moved_out;  // after an exchange, the old file as it left
    step state = step::none;
    temp_file temp;  // last: destroyed first, while the folder is still open

    // How the reasons of a failure name the file: the file being worked on
    // needs no name.
    const char* who() const { return watched && watched->input ? "the file" : base.c_str(); }
    const content_digest* read_digest() const {
        return watched && watched->bytes_known ? &watched->digest : nullptr;
    }
};

void note_changed(const pending_file& p) {
    note_failure("%s was changed by another program meanwhile; left as it is", p.who());
}

// The folder and the name of a target: the folder held open for the file,
// or, for a place named by a path, the folder of that path, opened here.
bool open_target_folder(const file_place& place, pending_file* p) {
    if (place.folder) {
        // A name in a folder never leads out of it.
        if (place.name.find('/') != std::string::npos) {
            note_failure("%s: a name with a folder in it", place.name.c_str());
            return false;
        }
        p->dirfd = place.folder->fd();
        p->base = place.name;
        return true;
    }
    p->base = file_name_of(place.name);
    p->own_folder.reset(open(std::string(folder_of(place.name)).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    p->dirfd = p->own_folder.get();
    if (p->dirfd < 0) note_system_failure(errno, "cannot open the folder of %s", p->base.c_str());
    return p->dirfd >= 0;
}

// Writes the data of `f` to a temporary file beside its target, with the
// target's final access rights, flushed to disk: `prepared`. False when
// the name is refused or any step fails (the reason noted); the temporary
// file goes with `p`.
bool prepare(const file_data& f, pending_file* p) {
    stop_for_test("write", file_name_of(f.place->name));
    p->place = f.place;
    p->data = f.data;
    p->size = f.size;
    refusal why;
    if (check_output(*f.place, nullptr, &why) == output_state::refused) {
        const char* reason = why.reason ? why.reason : "refused";
        if (why.error != 0) {
            note_system_failure(why.error, "%s: %s", f.place->name.c_str(), reason);
        } else {
            note_failure("%s: %s", f.place->name.c_str(), reason);
        }
        return false;
    }
    if (!open_target_folder(*f.place, p)) return false;
    p->watched = t_watched ? t_watched->entry_for(*f.place) : nullptr;
    if (p->watched) {
        p->stamp = &p->watched->stamp;
    } else {
        if (!stamp_file_at(p->dirfd, p->base.c_str(), &p->own_stamp)) {
            note_system_failure(errno, "cannot examine %s", p->base.c_str());
            return false;
        }
        p->stamp = &p->own_stamp;
    }
    const file_stamp& old = *p->stamp;
    if (old.exists && !S_ISREG(old.mode)) {
        note_failure("%s: not a regular file", p->base.c_str());
        return false;
    }
    // A replaced file keeps its rights, read from the file that was stamped
    // (another one there now fails the write here already); a new file gets
    // what a plain create in its folder would give it.
    access_rights rights;
    errno = 0;
    const bool rights_known = old.exists ? read_access_rights(p->dirfd, p->base.c_str(), old.id.device,
                                                              old.id.inode, &rights)
                                         : new_file_rights(p->dirfd, creation_mask(), &rights);
    if (!rights_known) {
        if (old.exists && errno == 0) {
            note_changed(*p);
        } else {
            note_system_failure(errno, "cannot read the access rights %s should get", p->who());
        }
        return false;
    }

    // The data goes into a file only its owner can read, and gets the final
    // rights once it is whole.
    if (const int error = p->temp.create(p->dirfd, p->base); error != 0) {
        if (error == ECANCELED) {
            note_failure("the run is ending");
        } else {
            note_system_failure(error, "cannot write %s", p->who());
        }
        return false;
    }
    p->state = step::prepared;
    if (fail_write_for_test(p->base)) {
        note_system_failure(ENOSPC, "cannot write %s", p->who());
        return false;
    }
    if (!write_all(p->temp.fd(), f.data, f.size)) {
        note_system_failure(errno, "cannot write %s", p->who());
        return false;
    }
    hold_for_test(p->base);
    // The rights say themselves why they cannot be given, naming an output
    // that is not the file itself.
    rights_failure failed;
    const bool input = p->watched && p->watched->input;
    if (!give_access_rights(p->temp.fd(), rights, &failed, input ? nullptr : p->base.c_str())) return false;
    if (fsync(p->temp.fd()) != 0) {
        note_system_failure(errno, "cannot write %s", p->who());
        return false;
    }
    if (const int error = p->temp.finish_data(); error != 0) {
        note_system_failure(error, "cannot write %s", p->who());
        return false;
    }
    return true;
}

// The last check before a rename: the name must still hold the file it
// held when it was read or measured, in the folder the file was found in.
bool still_as_read(const pending_file& p) {
    if (p.place->folder && !p.place->folder->still_in_place()) {
        note_failure("its folder is no longer the one it was found in (moved or replaced)");
        return false;
    }
    file_stamp now;
    if (!stamp_file_at(p.dirfd, p.base.c_str(), &now)) {
        note_system_failure(errno, "cannot examine %s", p.base.c_str());
        return false;
    }
    if (!unchanged(now, *p.stamp)) {
        note_changed(p);
        return false;
    }
    return true;
}

// Whether the open file `fd` is the file `expected` and, when `digest` is
// given, holds the bytes it stands for.
bool holds(int fd, const file_stamp& expected, const content_digest* digest) {
    file_stamp opened;
    if (!stamp_open_file(fd, &opened) || !(opened.id == expected.id)) return false;
    content_digest now;
    return digest == nullptr || (digest_of_file(fd, &now) && now == *digest);
}

// After an exchange: whether what moved out to the temporary name is the
// file `expected` (by all but the inode's change time, which the exchange
// itself sets) holding the bytes of `digest` when it is given.
bool moved_out_is(pending_file* p, const file_stamp& expected, const content_digest* digest) {
    if (!p->temp.stamp_temp_name(&p->moved_out) || !unchanged_but_moved(p->moved_out, expected)) return false;
    if (digest == nullptr) return true;
    const int fd = p->temp.open_temp_name();
    if (fd < 0) return false;
    const bool same = holds(fd, p->moved_out, digest);
    close(fd);
    return same;
}

// The name is stamped with the file this write put there, taken from the
// file itself where it can be, so that a later rewrite of the same name
// checks against it (an undo puts the old stamp back).
void stamp_with_written(pending_file* p) {
    file_stamp written;
    if (!p->temp.stamp_written(&written)) (void)stamp_file_at(p->dirfd, p->base.c_str(), &written);
    *p->stamp = written;
}

// Another program's file (or one that is not the old file) stands at the
// temporary name, and the new data at the name: the other file goes back
// to its name, by an exchange (the new data back at the temporary name)
// or by a rename over the new data. When neither can be done (a file
// system gone read-only), it is kept beside the name, and the failure says
// where.
void put_back(pending_file* p) {
    const bool can = !fail_exchange_back_for_test(p->base);
    if (can && p->temp.place(p->base, placing::exchange) == 0) {
        p->temp.now_holds(p->temp.written());
        p->state = step::undone;
        return;
    }
    if (can && p->temp.place(p->base, placing::replace) == 0) {
        p->temp.left_name();
        p->state = step::undone;
        return;
    }
    std::string where;
    p->temp.keep(p->base, &where);
    p->state = step::kept;
    note_failure("another program's %s is now at %s", p->base.c_str(), where.c_str());
}

// `prepared` -> `placed_new`: a name that held nothing is taken only while
// it still holds nothing; a file put there meanwhile stays and the write
// fails.
bool take_free_name(pending_file* p) {
    if (!still_as_read(*p)) return false;
    stop_for_test("rename", p->base);
    int error = p->temp.place(p->base, placing::no_replace);
    if (error != 0 && cannot_rename_this_way(error)) {
        // A file system that cannot: the check just made has to do.
        error = p->temp.place(p->base, placing::replace);
    }
    if (error == EEXIST) {
        note_changed(*p);
        return false;
    }
    if (error != 0) {
        note_system_failure(error, "cannot put %s in place", p->who());
        return false;
    }
    p->temp.left_name();
    p->state = step::placed_new;
    stamp_with_written(p);
    return true;
}

// `prepared` -> `exchanged`: an existing file is exchanged with the new
// one, so that whatever stood at the name is still at hand under the
// temporary name, and checked: a file that is not the one read (another
// program saved it after the last check) goes back to its name and the
// write fails. A file system that cannot exchange gets a plain rename
// (`replaced`), once the name has been found to hold the bytes read.
bool exchange_with_old(pending_file* p) {
    if (!still_as_read(*p)) return false;
    stop_for_test("rename", p->base);
    const int error = p->temp.place(p->base, placing::exchange);
    if (error != 0 && cannot_rename_this_way(error)) {
        if (const content_digest* digest = p->read_digest()) {
            const int fd = openat(p->dirfd, p->base.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
            const bool same = fd >= 0 && holds(fd, *p->stamp, digest);
            if (fd >= 0) close(fd);
            if (!same) {
                note_changed(*p);
                return false;
            }
        }
        if (const int replaced = p->temp.place(p->base, placing::replace); replaced != 0) {
            note_system_failure(replaced, "cannot put %s in place", p->who());
            return false;
        }
        p->temp.left_name();
        p->state = step::replaced;
        stamp_with_written(p);
        return true;
    }
    if (error != 0) {
        note_system_failure(error, "cannot put %s in place", p->who());
        return false;
    }
    stop_for_test("exchanged", p->base);
    if (!moved_out_is(p, *p->stamp, p->read_digest())) {
        put_back(p);
        if (p->state != step::kept) note_changed(*p);
        return false;
    }
    p->temp.now_holds(p->moved_out.id);
    p->state = step::exchanged;
    stamp_with_written(p);
    return true;
}

// Gives one prepared file its final name.
bool rename_into_place(pending_file* p) {
    p->before = *p->stamp;
    stop_before_rename_for_test(p->base);
    if (fail_rename_for_test(p->base)) {
        note_system_failure(EIO, "cannot put %s in place", p->who());
        return false;
    }
    return p->stamp->exists ? exchange_with_old(p) : take_free_name(p);
}

// What a temporary name holds that is not what the write left there (a
// file another program put at it) is kept beside the name, and said.
void keep_if_not_mine(pending_file* p, removal r) {
    if (r != removal::not_mine) return;
    std::string where;
    p->temp.keep(p->base, &where);
    p->state = step::kept;
    note_failure("another program's %s is now at %s", p->base.c_str(), where.c_str());
}

// Undoes a renamed file of a failed set. Only the file this write put
// there goes: when another program has saved a file of its own at the name
// since (a second run over the same file, say), that file stays and the
// old one is not brought back.
void undo(pending_file* p) {
    if (p->state == step::placed_new) {
        // A new file of the set goes, as long as the name still holds it.
        stop_for_test("undo", p->base);
        std::string stranded_at;
        const removal r = p->temp.remove_placed(p->base, &stranded_at);
        if (r == removal::removed) *p->stamp = p->before;
        if (r == removal::stranded) {
            note_failure("another program's %s is now at %s", p->base.c_str(), stranded_at.c_str());
        }
        p->state = step::undone;
        p->temp.release();
        return;
    }
    // A file that replaced an old one by a plain rename (`replaced`) stays:
    // the old one is gone already, and the new one is all there is of it.
    if (p->state != step::exchanged) return;
    file_stamp written;
    if (!p->temp.stamp_written(&written) || p->temp.place(p->base, placing::exchange) != 0) {
        // The new file stays; the old one is kept beside it rather than lost.
        std::string where;
        p->temp.keep(p->base, &where);
        p->state = step::kept;
        note_failure("the old %s is now at %s", p->base.c_str(), where.c_str());
        return;
    }
    if (moved_out_is(p, written, nullptr)) {
        // The old file is back, the new data at the temporary name.
        p->temp.now_holds(p->temp.written());
        *p->stamp = p->before;
        p->state = step::undone;
        return;
    }
    // Another program saved the name after the exchange: its file goes back
    // there, and the old one, superseded, goes with the temporary name.
    put_back(p);
    if (p->state == step::undone) p->temp.now_holds(p->before.id);
}

// `exchanged` -> `committed`: the old file goes while the temporary name
// still holds it; `placed_new` and `replaced` let their temporary file go.
void commit(pending_file* p) {
    // A watched name learns its new bytes once the set stands, not at its
    // rename: an undo leaves the old bytes there.
    if (p->watched) {
        p->watched->digest = digest_of(p->data, p->size);
        p->watched->bytes_known = true;
    }
    if (p->state == step::exchanged) {
        keep_if_not_mine(p, p->temp.discard());
    } else {
        p->temp.release();
    }
    if (p->state != step::kept) p->state = step::committed;
}

// The renames of a set, undone when one fails, and then its commit. A
// termination signal cannot cut them in half: the handler waits (about a
// second at most) for the section to end before it removes the temporary
// files (which then hold only old contents of a set in place, or new
// contents of an undone one). A single file is renamed in the same
// section: between its exchange and the check after it, the temporary name
// may hold another program's newer file, which the handler must not
// remove.
bool rename_set(pending_file* pending, size_t count) {
    const rename_section section;
    if (!section.entered()) {
        note_failure("the run is ending");
        return false;
    }
    hold_in_renames_for_test(pending[0].base);
    bool ok = true;
    size_t renamed = 0;
    for (; ok && renamed < count; ++renamed) {
        pending_file& p = pending[renamed];
        ok = rename_into_place(&p);
        if (ok && p.state == step::exchanged) {
            // Names of the set that are one file with the one just
            // exchanged (hard links) saw its inode time change by this
            // exchange, not by another program.
            for (size_t j = renamed + 1; j < count; ++j) {
                file_stamp& other = *pending[j].stamp;
                if (other.exists && same_stamp(other, p.before)) other = p.moved_out;
            }
        }
        if (ok && renamed + 1 < count) hold_between_renames_for_test(p.base);
    }
    if (!ok) {
        for (size_t i = renamed; i-- > 0;) undo(&pending[i]);
        return false;
    }
    for (size_t i = 0; i < count; ++i) commit(&pending[i]);
    return true;
}

// Flushes a folder's entries to disk after its renames. 0, or the error
// number; a folder that cannot be flushed at all (EINVAL: a file system
// without it; a folder this process may not read) is not an error, but one
// that cannot be opened for the flush for another reason (no descriptor
// left) is.
int sync_folder(int dirfd, const std::string& base) {
    if (fail_folder_sync_for_test(base)) return EIO;
    if (fsync(dirfd) == 0) return 0;
    int error = errno;
    if (error == EBADF) {
        // A folder held only as a place (O_PATH): opened once more to flush it.
        const int fd = openat(dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) return errno == EACCES ? 0 : errno;
        error = fsync(fd) == 0 ? 0 : errno;
        close(fd);
    }
    return error == EINVAL || error == ENOTSUP ? 0 : error;
}

bool write_set(const file_data* files, size_t count) {
    if (count == 0) return true;
    std::unique_ptr<pending_file[]> pending(new pending_file[count]);
    for (size_t i = 0; i < count; ++i) {
        if (!prepare(files[i], &pending[i])) return false;
    }
    if (!rename_set(pending.get(), count)) return false;
    // The new files are in place: a folder that cannot be flushed fails the
    // write (they stay, as they are in place).
    for (size_t i = 0; i < count; ++i) {
        const pending_file& p = pending[i];
        bool flushed_before = false;
        for (size_t j = 0; j < i; ++j) flushed_before = flushed_before || pending[j].dirfd == p.dirfd;
        if (flushed_before) continue;
        if (const int error = sync_folder(p.dirfd, p.base); error != 0) {
            note_system_failure(error, "%s was written, but its folder could not be flushed to disk", p.who());
            return false;
        }
    }
    return true;
}

}  // namespace

content_digest digest_of(const unsigned char* data, size_t size) {
    hasher h;
    h.add(data, size);
    return h.finish();
}

bool write_files_atomic(const file_data* files, size_t count) {
    bool ok = false;
    try {
        ok = write_set(files, count);
    } catch (...) {
        ++t_failed_writes;
        throw;
    }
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

unsigned long failed_writes_on_this_thread() { return t_failed_writes; }

unsigned long done_writes_on_this_thread() { return t_done_writes; }

#ifdef VARPI_TEST_HOOKS
unsigned long writes_held_for_test() { return g_held_writes.load(); }
#endif

}  // namespace platform
