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

#include "platform/files.h"
#include "platform/temp_files.h"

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

void sync_folder(const std::string& folder) {
    int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    fsync(fd);
    close(fd);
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
    std::string target;  // the name as the caller gave it
    std::string folder;
    std::string base;
    int dirfd = -1;
    temp_file temp;
    bool replaces = false;  // a file exists at the name
    bool renamed = false;
    bool swapped = false;  // the temporary name now holds the old file
};

void close_folder(pending_file* p) {
    if (p->dirfd >= 0) close(p->dirfd);
    p->dirfd = -1;
}

// Writes the data of `f` to a temporary file beside its target, with the
// target's final permissions, flushed to disk. False when the name is
// refused or any step fails; nothing is left behind then.
bool prepare(const file_data& f, pending_file* p) {
    p->target = f.path;
    const std::string& target = p->target;
    if (check_output(target.c_str()) == output_state::refused) return false;
    struct stat old_st;
    p->replaces = lstat(target.c_str(), &old_st) == 0;
    if (p->replaces && !S_ISREG(old_st.st_mode)) return false;
    // A new file gets what a plain create would give it; a replaced one
    // keeps its permission bits.
    const mode_t final_mode = p->replaces ? (old_st.st_mode & 07777) : (0666 & ~creation_mask());

    p->folder = folder_of(target);
    p->base = file_name_of(target);
    p->dirfd = open(p->folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (p->dirfd < 0) return false;

    // The data goes into a file only its owner can read, and gets the final
    // permissions once it is whole.
    if (!create_temp_file(p->dirfd, p->base, &p->temp)) {
        close_folder(p);
        return false;
    }
    bool ok = !fail_write_for_test(p->base) && write_all(p->temp.fd, f.data, f.size);
    if (ok && p->replaces) {
        // Keeping the owner needs privileges; without them the file belongs
        // to whoever runs the program, as any rewrite would, and keeps at
        // least its group when that user may set it (a member of the
        // group), so that the group keeps its access. The mode is set after
        // the owner, since a change of owner may clear set-id bits.
        if (fchown(p->temp.fd, old_st.st_uid, old_st.st_gid) != 0) {
            (void)!fchown(p->temp.fd, static_cast<uid_t>(-1), old_st.st_gid);
        }
    }
    if (ok) hold_for_test(p->base);
    if (ok) ok = fchmod(p->temp.fd, final_mode) == 0;
    if (ok) ok = fsync(p->temp.fd) == 0;
    if (!ok) {
        discard_temp_file(&p->temp);
        close_folder(p);
    }
    return ok;
}

// The last check before a rename: a watched name must still hold the file
// it held when it was read or measured.
bool still_as_read(const pending_file& p, const file_stamp* read) {
    if (read == nullptr) return true;
    file_stamp now;
    return stamp_file_at(p.dirfd, p.base.c_str(), &now) && same_stamp(now, *read);
}

// Gives one prepared file its final name. A file that replaces another in
// a set is swapped with it, so that the old contents stay at hand until the
// whole set is in place.
bool rename_into_place(pending_file* p, bool in_set) {
    stop_before_rename_for_test(p->base);
    file_stamp* read = t_watched ? t_watched->find(p->target) : nullptr;
    if (fail_rename_for_test(p->base) || !still_as_read(*p, read)) {
        discard_temp_file(&p->temp);
        return false;
    }
    if (in_set && p->replaces) {
        bool unsupported = false;
        if (swap_temp_file(&p->temp, p->base, &unsupported)) {
            p->swapped = true;
            return true;
        }
        // A file system that cannot swap gets a plain rename: the set then
        // cannot bring this file's old contents back if a later rename fails.
        if (!unsupported) {
            discard_temp_file(&p->temp);
            return false;
        }
    }
    file_stamp placed;
    p->renamed = commit_temp_file(&p->temp, p->base, read ? &placed : nullptr);
    if (p->renamed && read) *read = placed;
    return p->renamed;
}

// Puts back what a renamed file of a failed set replaced.
void undo_rename(pending_file* p) {
    if (p->swapped) {
        if (swap_back_temp_file(&p->temp, p->base)) p->swapped = false;
    } else if (p->renamed && !p->replaces) {
        unlinkat(p->dirfd, p->base.c_str(), 0);
    }
}

// The renames of a set, undone when one fails. A termination signal cannot
// cut them in half: the handler waits for the section to end before it
// removes the temporary files (which then hold only old contents of a set
// in place, or new contents of an undone one).
bool rename_set(std::vector<pending_file>& pending) {
    const size_t count = pending.size();
    if (count == 1) return rename_into_place(&pending[0], false);
    const rename_section section;
    if (!section.entered()) return false;
    bool ok = true;
    size_t placed = 0;
    for (; ok && placed < count; ++placed) {
        ok = rename_into_place(&pending[placed], true);
        if (ok && placed + 1 < count) hold_between_renames_for_test(pending[placed].base);
    }
    if (!ok) {
        for (size_t i = 0; i < placed; ++i) undo_rename(&pending[i]);
    }
    return ok;
}

bool write_set(const file_data* files, size_t count) {
    std::vector<pending_file> pending(count);
    bool ok = true;
    size_t prepared = 0;
    for (; ok && prepared < count; ++prepared) ok = prepare(files[prepared], &pending[prepared]);
    if (!ok) --prepared;  // the failed one cleaned up after itself

    if (ok) ok = rename_set(pending);  // every file prepared
    // What is left under a temporary name goes: the old contents of a
    // swapped file, the new contents of an undone swap, and the temporary
    // files of a set that failed before its renames.
    for (size_t i = 0; i < prepared; ++i) {
        pending_file& p = pending[i];
        if (p.temp.slot >= 0) discard_temp_file(&p.temp);
        if (ok) sync_folder(p.folder);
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

bool write_file_atomic(const char* path, const unsigned char* data, size_t size) {
    const file_data file = {path, data, size};
    return write_files_atomic(&file, 1);
}

watched_files::watched_files() : outer_(t_watched) { t_watched = this; }

watched_files::~watched_files() { t_watched = outer_; }

void watched_files::watch(const std::string& path, const file_stamp& stamp) {
    if (file_stamp* known = find(path)) {
        *known = stamp;
    } else {
        names_.emplace_back(path, stamp);
    }
}

file_stamp* watched_files::find(const std::string& path) {
    for (auto& [name, stamp] : names_) {
        if (name == path) return &stamp;
    }
    return nullptr;
}

unsigned long failed_writes_on_this_thread() { return t_failed_writes; }

unsigned long done_writes_on_this_thread() { return t_done_writes; }

#ifdef VARPI_TEST_HOOKS
unsigned long writes_held_for_test() { return g_held_writes.load(); }
#endif

}  // namespace platform
