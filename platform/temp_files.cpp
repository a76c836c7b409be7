#include "platform/temp_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/failure_reason.h"
#include "platform/signals.h"
#include "platform/test_stops.h"

namespace platform {
namespace {

// ---------------------------------------------------------------------------
// The table of files being written
//
// A slot goes free -> claimed (its name being filled in) -> creating (the
// file may appear any moment) -> live (its temp_file owns it) -> free. A
// live slot records the form of its temporary name and the file there that
// may be removed (inode 0: none), which its temp_file sets at each step. The
// remover first raises `g_remover_started`, then walks the slots: a writer
// that claims a slot looks at it after each step that the remover could
// have missed, so that no file is created behind the remover's back. All of
// it is plain atomics and system calls, fit for a signal handler.

enum slot_state : int { kFree = 0, kClaimed = 1, kCreating = 2, kLive = 3 };

// The temporary name's ending: which form of it the file has now.
enum form : int { kTmp = 0, kSwap = 1, kDel = 2 };
constexpr const char* kForms[] = {".tmp", ".swap", ".del"};

// A worker (16 at most) writes at most the two files of a pair at once:
// 64 slots leave room to spare. More writes at once wait for a slot.
constexpr int kSlots = 64;

// ".varpi-", 32 + 16 hex digits, two "-" and a serial, and the longest
// ending.
constexpr size_t kStemCapacity = 80;
constexpr size_t kNameCapacity = kStemCapacity + 8;

struct slot {
    std::atomic<int> state{kFree};
    std::atomic<pid_t> owner{0};  // the writing thread
    std::atomic<int> form{kTmp};
    std::atomic<uint64_t> device{0};
    std::atomic<uint64_t> inode{0};
    int dirfd = -1;  // the folder: a descriptor of the slot's own
    char stem[kStemCapacity] = {};
};

slot g_slots[kSlots];
std::atomic<int> g_remover_started{0};
// Sections of renames and removals under way (see rename_section), and the
// threads inside them.
std::atomic<int> g_renaming{0};
constexpr int kSectionThreads = 64;
std::atomic<pid_t> g_section_threads[kSectionThreads];
std::atomic<unsigned long> g_serial{0};
// How long the remover waits for the sections, in milliseconds.
std::atomic<long> g_wait_ms{1000};

constexpr char kPrefix[] = ".varpi-";

pid_t this_thread_id() {
    static thread_local pid_t id = 0;
    if (id == 0) id = static_cast<pid_t>(syscall(SYS_gettid));
    return id;
}

// This run's token, drawn once: 64 random bits, which no other run shares,
// in this pid namespace or any other. Where the kernel has no random bits
// to give yet, the clock, the process and an address of this run stand in.
uint64_t run_token() {
    static const uint64_t token = [] {
        uint64_t t = 0;
        if (getrandom(&t, sizeof t, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof t)) {
            timespec now;
            clock_gettime(CLOCK_REALTIME, &now);
            t = (static_cast<uint64_t>(now.tv_sec) * 1000000000u + static_cast<uint64_t>(now.tv_nsec)) ^
                static_cast<uint64_t>(getpid()) << 40 ^ reinterpret_cast<uintptr_t>(&now);
        }
        return t;
    }();
    return token;
}

content_digest name_digest(std::string_view name) {
    return digest_of(reinterpret_cast<const unsigned char*>(name.data()), name.size());
}

// A temporary name of this run for the target whose name has the digest
// `target`, without its ending, into `stem` (kStemCapacity bytes).
void make_stem(const content_digest& target, char* stem) {
    std::snprintf(stem, kStemCapacity, "%s%016llx%016llx-%016llx-%lu", kPrefix,
                  static_cast<unsigned long long>(target.a), static_cast<unsigned long long>(target.b),
                  static_cast<unsigned long long>(run_token()), g_serial.fetch_add(1));
}

// The temporary name of a slot in one of its forms, into `out`; no
// allocation, fit for a signal handler.
void compose(const char* stem, int form, char* out) {
    size_t n = 0;
    for (const char* p = stem; *p && n + 1 < kStemCapacity; ++p) out[n++] = *p;
    for (const char* p = kForms[form]; *p; ++p) out[n++] = *p;
    out[n] = '\0';
}

long milliseconds_now() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<long>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

void sleep_briefly() {
    const timespec pause_for = {0, 2 * 1000 * 1000};
    nanosleep(&pause_for, nullptr);
}

bool thread_in_section(pid_t thread) {
    if (thread == 0) return false;
    for (const std::atomic<pid_t>& t : g_section_threads) {
        if (t.load() == thread) return true;
    }
    return false;
}

// A free slot; -1 once the process is ending. More writes at once than
// slots wait (sleeping) for one of them to end.
int claim_slot() {
    for (;;) {
        if (g_remover_started.load()) return -1;
        for (int i = 0; i < kSlots; ++i) {
            int expected = kFree;
            if (g_slots[i].state.compare_exchange_strong(expected, kClaimed)) return i;
        }
        sleep_briefly();
    }
}

// Test hooks, read in test builds only (platform/test_stops.h): the file
// system refuses every exchange (VARPI_TEST_REFUSE_EXCHANGE) or rename that
// must not replace (VARPI_TEST_REFUSE_NOREPLACE); the lock of a new file
// fails (VARPI_TEST_FAIL_LOCK); the renames that put another program's file
// back fail (VARPI_TEST_FAIL_EXCHANGE_BACK); the old file cannot be removed
// after the exchange (VARPI_TEST_FAIL_REMOVAL); and
// VARPI_TEST_TERMINATION_WAIT (seconds) sets how long the remover waits for
// the renames under way, and makes it say so when it starts to wait.
#ifdef VARPI_TEST_HOOKS
const bool g_wait_set_for_test = [] {
    if (const char* v = std::getenv("VARPI_TEST_TERMINATION_WAIT"); v != nullptr && *v != '\0') {
        g_wait_ms.store(std::atol(v) * 1000);
        return true;
    }
    return false;
}();

void say_waiting_for_test() {
    if (!g_wait_set_for_test) return;
    static const char message[] = "varpi: waiting for the renames\n";
    (void)!::write(STDERR_FILENO, message, sizeof message - 1);
}
#else
void say_waiting_for_test() {}
#endif

// Renames without replacing; on a file system that cannot, after a check
// that nothing stands at `to` (a short window between the two).
int rename_no_replace(int dirfd, const char* from, const char* to) {
    const bool refused = test_hook("VARPI_TEST_REFUSE_NOREPLACE", "1");
    if (!refused && renameat2(dirfd, from, dirfd, to, RENAME_NOREPLACE) == 0) return 0;
    const int error = refused ? EINVAL : errno;
    if (!not_supported_here(error)) return error;
    file_stamp there;
    if (!stamp_file_at(dirfd, to, &there)) return errno;
    if (there.exists) return EEXIST;
    return renameat(dirfd, from, dirfd, to) == 0 ? 0 : errno;
}

// Moves what stands at `from` to `base`.varpi-old-N, N the first number
// free. `where` (NAME_MAX + 1 bytes) receives the name it has then: the new
// one, or `from` when it could not be moved (false, errno saying why). No
// allocation: an undo may call it when memory has run out.
bool keep_beside(int dirfd, const char* from, const char* base, char* where) {
    int error = ENAMETOOLONG;
    for (int n = 1; n <= 1000; ++n) {
        char to[NAME_MAX + 1];
        const int length = std::snprintf(to, sizeof to, "%s.varpi-old-%d", base, n);
        if (length < 0 || static_cast<size_t>(length) >= sizeof to) break;
        error = rename_no_replace(dirfd, from, to);
        if (error == 0) {
            std::memcpy(where, to, static_cast<size_t>(length) + 1);
            return true;
        }
        if (error != EEXIST) break;
    }
    std::snprintf(where, NAME_MAX + 1, "%s", from);
    errno = error;
    return false;
}

// ---------------------------------------------------------------------------
// Leftovers of other runs

struct leftover {
    content_digest target;  // the digest of its target's name
    int form;
    std::string name;
};

struct folder_leftovers {
    bool local_locks = false;  // on a file system of kLocksStayLocal
    std::vector<leftover> found;
};

// The file systems (by statfs's f_type) where a lock taken on one machine
// may not be seen from another that shares the files.
constexpr uint32_t kLocksStayLocal[] = {
    0x6969, 0x517b, 0xfe534d42, 0xff534d42,  // NFS, SMB, SMB2, CIFS
    0x65735546, 0x01021997, 0x00c36400,      // FUSE (sshfs among others), 9p, Ceph
    0x5346414f, 0x6b414653, 0x0bd00bd0,      // AFS, kAFS, Lustre
    0x01161970, 0x7461636f, 0x73757245,      // GFS2, OCFS2, Coda
};

// A leftover there younger than this (seconds) may be a write that goes on
// on another machine.
constexpr int64_t kLocalLocksAge = 3600;

// Sixteen lower-case hex digits at `p`, which moves past them.
bool hex_word(const char*& p, uint64_t* value) {
    const char* start = p;
    p = std::from_chars(start, start + 16, *value, 16).ptr;
    return p == start + 16 && std::none_of(start, p, [](char c) { return c > '9' && c < 'a'; });
}

// A temporary name of another run: its target's digest and its form.
bool parse_temp_name(const char* name, leftover* l) {
    const size_t prefix = sizeof kPrefix - 1;
    if (std::strncmp(name, kPrefix, prefix) != 0) return false;
    const char* p = name + prefix;
    uint64_t token = 0;
    if (!hex_word(p, &l->target.a) || !hex_word(p, &l->target.b) || *p++ != '-' || !hex_word(p, &token) ||
        *p++ != '-' || token == run_token()) {
        return false;
    }
    // The serial, then an ending and nothing else.
    const char* digits = p;
    while (*p >= '0' && *p <= '9' && p - digits < 20) ++p;
    if (p == digits) return false;
    for (int f = kTmp; f <= kDel; ++f) {
        if (std::strcmp(p, kForms[f]) == 0) {
            l->form = f;
            l->name = name;
            return true;
        }
    }
    return false;
}

// The leftovers found in each folder, read once per run.
std::mutex g_sweep_mutex;
std::map<file_id, folder_leftovers> g_leftovers;

folder_leftovers read_leftovers(int dirfd) {
    folder_leftovers found;
    owned_descriptor fd(openat(dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd.open()) return found;
    struct statfs fs;
    found.local_locks = fstatfs(fd.get(), &fs) == 0 && std::count(std::begin(kLocksStayLocal), std::end(kLocksStayLocal),
                                                                  static_cast<uint32_t>(fs.f_type)) != 0;
    const std::unique_ptr<DIR, int (*)(DIR*)> dir(fdopendir(fd.get()), closedir);
    if (!dir) return found;
    fd.release();  // the listing's own now
    leftover l;
    while (const dirent* e = readdir(dir.get())) {
        if (parse_temp_name(e->d_name, &l)) found.found.push_back(std::move(l));
    }
    return found;
}

// Whether the file at `name` may be locked by a writer: a live run's new
// file, exchanged in, that it keeps locked until it has dealt with the file
// it moved out. Tested with a shared lock, let go at once. Only a name with
// nothing at it, or with no regular file, or with the leftover `swept`
// itself (a hand-made link, which the sweep's own lock holds) counts as not
// locked: a name that cannot be opened or tested (no descriptor left, no
// right to read it) may be locked for all this run can tell.
bool locked_at(int dirfd, const char* name, const file_id& swept) {
    const owned_descriptor fd(openat(dirfd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd.open()) return errno != ENOENT && errno != ELOOP;
    file_stamp st;
    if (!stamp_open_file(fd.get(), &st)) return true;
    return S_ISREG(st.mode) && !(st.id == swept) && flock(fd.get(), LOCK_SH | LOCK_NB) != 0;
}

// Sweeps one leftover of the file `base` in the folder `dirfd` (whose path,
// for the message, is `folder`). Its writer locked the file it wrote for as
// long as it lived: a lock that this run can take proves that no run
// writes it (another pid namespace included), as two sweeps never take it
// at once. A `.swap` or `.del` leftover is a file the writer moved out,
// which it never locked: while the writer's new file at the name is still
// locked, the writer lives and the leftover is left to it.
void sweep_leftover(int dirfd, const std::string& folder, const std::string& base, bool local_locks,
                    const leftover& l) {
    // Opened for writing where it can be, which a lock emulated by a record
    // lock (NFS) needs.
    const int flags = O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    owned_descriptor fd(openat(dirfd, l.name.c_str(), O_RDWR | flags));
    if (!fd.open()) fd.reset(openat(dirfd, l.name.c_str(), O_RDONLY | flags));
    file_stamp st;
    if (!fd.open() || !stamp_open_file(fd.get(), &st) || !S_ISREG(st.mode)) return;
    if (local_locks) {
        timespec now;
        clock_gettime(CLOCK_REALTIME, &now);
        if (now.tv_sec - st.ctime_sec < kLocalLocksAge) return;
    }
    if (flock(fd.get(), LOCK_EX | LOCK_NB) != 0 || (l.form != kTmp && locked_at(dirfd, base.c_str(), st.id))) {
        return;
    }
    const rename_section section;
    if (!section.entered()) return;
    if (l.form == kTmp) {
        // New data that never took its name.
        char stem[kStemCapacity], aside[kNameCapacity];
        make_stem(l.target, stem);
        compose(stem, kDel, aside);
        (void)remove_if_mine(dirfd, l.name.c_str(), aside, st.id);
        return;
    }
    // What stood at the name before a run exchanged it out and did not
    // deal with it (killed, or unable to remove it): the old file, or
    // another program's newer save.
    char kept[NAME_MAX + 1];
    (void)keep_beside(dirfd, l.name.c_str(), base.c_str(), kept);
    const std::string path = folder == "." ? std::string(kept) : folder + "/" + kept;
    const std::string reason = "kept: left by a run that did not finish replacing " + base + "; it may be the old " +
                               base + " or a file another program saved there";
    say_about(path.c_str(), reason.c_str());
}

}  // namespace

removal remove_if_mine(int dirfd, const char* name, const char* aside, const file_id& expected) {
    file_stamp moved;
    if (renameat2(dirfd, name, dirfd, aside, RENAME_NOREPLACE) != 0) {
        const int error = errno;
        if (error == ENOENT) return removal::absent;
        if (!not_supported_here(error)) return removal::failed;
        // A file system that cannot rename without replacing: the name is
        // checked where it is.
        if (!stamp_file_at(dirfd, name, &moved)) return removal::failed;
        if (!moved.exists) return removal::absent;
        if (!(moved.id == expected)) return removal::not_mine;
        if (unlinkat(dirfd, name, 0) == 0) return removal::removed;
        return errno == ENOENT ? removal::absent : removal::failed;
    }
    if (stamp_file_at(dirfd, aside, &moved) && moved.exists && moved.id == expected) {
        if (unlinkat(dirfd, aside, 0) == 0) return removal::removed;
        const int error = errno;
        (void)renameat2(dirfd, aside, dirfd, name, RENAME_NOREPLACE);
        errno = error;
        return removal::failed;
    }
    // Not the file meant: it goes back.
    if (renameat2(dirfd, aside, dirfd, name, RENAME_NOREPLACE) == 0) return removal::not_mine;
    return removal::stranded;
}

// Locks the file just made, open as `fd`, and stamps it. 0; EEXIST when a
// sweep of another run took it for a leftover in the moment before the lock
// (it holds the lock, or has removed the file); or the error number.
int lock_new_file(int fd, file_stamp* made) {
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) return errno == EWOULDBLOCK ? EEXIST : errno;
    if (!stamp_open_file(fd, made)) return errno;
    return made->links == 0 ? EEXIST : 0;
}

temp_file::~temp_file() { (void)discard(); }

int temp_file::create(int dirfd, std::string_view name) {
    if (slot_ >= 0) return EBUSY;
    name_.assign(name);  // (may throw: before anything is claimed)
    const content_digest target = name_digest(name);
    const int index = claim_slot();
    if (index < 0) return ECANCELED;
    slot& s = g_slots[index];
    const auto give_up = [&s](int error) {
        if (s.dirfd >= 0) close(s.dirfd);
        s.dirfd = -1;
        s.state.store(kFree);
        return error;
    };
    s.dirfd = fcntl(dirfd, F_DUPFD_CLOEXEC, 0);
    if (s.dirfd < 0) return give_up(errno);
    // Checked before the name is touched: a remover that saw this slot live
    // under its last name may still be reading that name.
    if (g_remover_started.load()) return give_up(ECANCELED);
    int error = EEXIST;
    for (int attempt = 0; attempt < 100 && error == EEXIST; ++attempt) {
        make_stem(target, s.stem);
        char temp[kNameCapacity];
        compose(s.stem, kTmp, temp);
        s.form.store(kTmp);
        s.inode.store(0);
        s.owner.store(this_thread_id());
        s.state.store(kCreating);
        // A remover that looked at this slot before it was marked creating
        // had raised the flag already.
        if (g_remover_started.load()) {
            s.state.store(kClaimed);
            return give_up(ECANCELED);
        }
        // Locked before anything is written, and held by a second
        // descriptor to the end of the write, also when the process is
        // killed. A file that cannot be locked is not written.
        owned_descriptor fd(openat(s.dirfd, temp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        file_stamp made;
        error = fd.open() ? lock_new_file(fd.get(), &made) : errno;
        if (error == 0 && test_hook("VARPI_TEST_FAIL_LOCK", name_)) error = ENOLCK;
        if (error == 0) {
            lock_fd_.reset(fcntl(fd.get(), F_DUPFD_CLOEXEC, 0));
            if (!lock_fd_.open()) error = errno;
        }
        if (error != 0) {
            // (EEXIST: the name is taken, or a sweep deals with the file)
            if (fd.open() && error != EEXIST) unlinkat(s.dirfd, temp, 0);
            s.state.store(kClaimed);
            continue;
        }
        fd_.reset(fd.release());
        slot_ = index;
        written_ = made.id;
        stage_ = stage::written;
        record(kTmp, written_);
        s.state.store(kLive);
        return 0;
    }
    return give_up(error);
}

// The table's record of this file: the form of its temporary name, and
// the file there that may be removed.
void temp_file::record(int form, const file_id& removable) {
    slot& s = g_slots[slot_];
    s.form.store(form);
    s.device.store(removable.device);
    s.inode.store(removable.inode);
}

int temp_file::finish_data() {
    if (!fd_.open()) return 0;
    if (close(fd_.release()) != 0) return errno != 0 ? errno : EIO;
    return flock(lock_fd_.get(), LOCK_EX | LOCK_NB) == 0 ? 0 : errno;
}

bool temp_file::stamp_written(file_stamp* stamp) const {
    return lock_fd_.open() && stamp_open_file(lock_fd_.get(), stamp);
}

bool temp_file::stamp_temp_name(file_stamp* stamp) const {
    if (slot_ < 0) return false;
    const slot& s = g_slots[slot_];
    char name[kNameCapacity];
    compose(s.stem, s.form.load(), name);
    return stamp_file_at(s.dirfd, name, stamp);
}

int temp_file::open_temp_name() const {
    if (slot_ < 0) {
        errno = EBADF;
        return -1;
    }
    const slot& s = g_slots[slot_];
    char name[kNameCapacity];
    compose(s.stem, s.form.load(), name);
    return openat(s.dirfd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
}

// Renames the temporary name to NAME with renameat2's `flags` (0: a plain
// rename). 0, or the error number.
int temp_file::rename_temp(unsigned flags) {
    const slot& s = g_slots[slot_];
    char temp[kNameCapacity];
    compose(s.stem, s.form.load(), temp);
    const int result = flags == 0 ? renameat(s.dirfd, temp, s.dirfd, name_.c_str())
                                  : renameat2(s.dirfd, temp, s.dirfd, name_.c_str(), flags);
    return result == 0 ? 0 : errno;
}

int temp_file::take_free_name() {
    if (stage_ != stage::written) return EBADF;
    if (test_hook("VARPI_TEST_REFUSE_NOREPLACE", name_)) return EINVAL;
    const int error = rename_temp(RENAME_NOREPLACE);
    if (error != 0) return error;
    stage_ = stage::placed;
    record(g_slots[slot_].form.load(), {});
    return 0;
}

int temp_file::exchange() {
    if (stage_ != stage::written) return EBADF;
    const slot& s = g_slots[slot_];
    if (s.form.load() == kTmp) {
        // From here on the temporary name may hold a file that is not new
        // data: it says so.
        char temp[kNameCapacity], swap[kNameCapacity];
        compose(s.stem, kTmp, temp);
        compose(s.stem, kSwap, swap);
        if (const int error = rename_no_replace(s.dirfd, temp, swap); error != 0) return error;
        record(kSwap, written_);
    }
    if (test_hook("VARPI_TEST_REFUSE_EXCHANGE", name_)) return EINVAL;
    if (const int error = rename_temp(RENAME_EXCHANGE); error != 0) return error;
    stage_ = stage::swapped;
    record(kSwap, {});
    return 0;
}

int temp_file::rename_over(bool name_was_free) {
    if (stage_ != stage::written) return EBADF;
    const int error = rename_temp(0);
    if (error != 0) return error;
    stage_ = name_was_free ? stage::placed : stage::replaced;
    record(g_slots[slot_].form.load(), {});
    return 0;
}

void temp_file::holds_old(const file_id& old) {
    if (stage_ != stage::swapped) return;
    old_ = old;
    stage_ = stage::exchanged;
    record(kSwap, old_);
}

void temp_file::put_back(bool checked) {
    if (stage_ == stage::swapped) put_back_over(written_, true, checked);
}

// Another program's file (or, not `checked`, one that could not be checked)
// stands at the temporary name, and `at_name` (a file of this write: the new
// one, `new_in_place`, or the old one exchanged back) at NAME: the other
// file goes back to NAME, or where it cannot, it is kept beside NAME.
void temp_file::put_back_over(const file_id& at_name, bool new_in_place, bool checked) {
    if (!test_hook("VARPI_TEST_FAIL_EXCHANGE_BACK", name_)) {
        if (rename_temp(RENAME_EXCHANGE) == 0) {
            stage_ = stage::undone;
            record(kSwap, at_name);
            return;
        }
        if (rename_temp(0) == 0) {
            stage_ = stage::undone;
            record(kSwap, {});
            return;
        }
    }
    char where[NAME_MAX + 1];
    const char* name = name_.c_str();
    if (!keep(kSwap, where) && errno == ENOENT) {
        note_also(0, "%s%s%sthe file moved out of %s was taken from %s by another program", new_in_place ? "the new " : "",
                  new_in_place ? name : "", new_in_place ? " is in place, and " : "", name, where);
        return;
    }
    const char* whose = checked ? "another program's " : "the file that stood at ";
    if (new_in_place) {
        note_also(0, "the new %s is in place, and %s%s is now at %s", name, whose, name, where);
    } else {
        note_also(0, "%s%s is now at %s", whose, name, where);
    }
}

void temp_file::roll_back() {
    if (stage_ != stage::placed && stage_ != stage::exchanged) return;
    stop_for_test("undo", name_);
    const slot& s = g_slots[slot_];
    char where[NAME_MAX + 1];
    if (stage_ == stage::placed) {
        // The new file goes, as long as the name still holds it.
        char aside[kNameCapacity];
        compose(s.stem, kDel, aside);
        const removal r = remove_if_mine(s.dirfd, name_.c_str(), aside, written_);
        const int error = errno;
        if (r == removal::stranded) {
            keep(kDel, where);
            note_also(0, "another program's %s is now at %s", name_.c_str(), where);
        } else if (r == removal::failed) {
            stage_ = stage::kept;
            record(kDel, written_);  // where it went when it could not go back
            note_also(error, "the new %s could not be taken back", name_.c_str());
        } else {
            stage_ = stage::undone;
        }
        return;
    }
    // The old file goes back to NAME, the new data to the temporary name.
    file_stamp mine, back;
    if (!stamp_written(&mine) || rename_temp(RENAME_EXCHANGE) != 0) {
        // The new file stays; the old one is kept beside it rather than lost.
        keep(kSwap, where);
        note_also(0, "the old %s is now at %s", name_.c_str(), where);
        return;
    }
    record(kSwap, {});
    if (stamp_temp_name(&back) && same_file_moved(back, mine)) {
        stage_ = stage::undone;
        record(kSwap, written_);
        return;
    }
    // Another program saved NAME after the exchange: its file goes back
    // there, and the old one, superseded, goes with the temporary name.
    put_back_over(old_, false, true);
}

bool temp_file::commit() {
    if (stage_ == stage::placed || stage_ == stage::replaced) stage_ = stage::committed;
    if (stage_ != stage::exchanged) return stage_ == stage::committed;
    // The old file goes while the temporary name still holds it.
    const slot& s = g_slots[slot_];
    char swap[kNameCapacity], aside[kNameCapacity], where[NAME_MAX + 1];
    compose(s.stem, kSwap, swap);
    compose(s.stem, kDel, aside);
    errno = EROFS;
    const removal r = test_hook("VARPI_TEST_FAIL_REMOVAL", name_) ? removal::failed
                                                                  : remove_if_mine(s.dirfd, swap, aside, old_);
    const int error = errno;
    if (r == removal::removed || r == removal::absent) {
        stage_ = stage::committed;
        record(kSwap, {});
        return true;
    }
    if (r == removal::failed) {
        // Kept in sight rather than at a hidden name; it went aside and
        // could not come back when that name is empty now.
        if (!keep(kSwap, where) && errno == ENOENT) keep(kDel, where);
        note_also(error, "the new %s is in place, but the old one could not be removed and is now at %s",
                  name_.c_str(), where);
    } else {
        keep(r == removal::stranded ? kDel : kSwap, where);
        note_also(0, "another program's %s is now at %s", name_.c_str(), where);
    }
    return false;
}

// Moves what stands at the temporary name in `form` beside NAME, or leaves
// it there when it cannot be moved; `where` (NAME_MAX + 1 bytes) receives
// the name it has then. Nothing there is removed from now on: `kept`.
bool temp_file::keep(int form, char* where) {
    const slot& s = g_slots[slot_];
    char from[kNameCapacity];
    compose(s.stem, form, from);
    const bool moved = keep_beside(s.dirfd, from, name_.c_str(), where);
    const int error = errno;
    stage_ = stage::kept;
    record(form, {});
    errno = error;
    return moved;
}

void temp_file::free_slot() {
    fd_.reset();
    lock_fd_.reset();
    if (slot_ < 0) return;
    slot& s = g_slots[slot_];
    slot_ = -1;
    // Inside a section: a remover that is walking the slots waits for it,
    // so the folder descriptor is never closed under its feet. A process
    // that is ending leaves the slot, and its file, to the remover.
    const rename_section section;
    if (!section.entered()) return;
    close(s.dirfd);
    s.dirfd = -1;
    s.state.store(kFree);
}

removal temp_file::discard() {
    if (slot_ < 0) {
        free_slot();
        return removal::absent;
    }
    removal result = removal::absent;
    const rename_section section;
    if (!section.entered()) {
        // The remover has the slot now.
        fd_.reset();
        lock_fd_.reset();
        slot_ = -1;
        return removal::failed;
    }
    const slot& s = g_slots[slot_];
    fd_.reset();
    const file_id removable = {s.device.load(), s.inode.load()};
    if (removable.inode != 0) {
        char name[kNameCapacity], aside[kNameCapacity];
        compose(s.stem, s.form.load(), name);
        compose(s.stem, kDel, aside);
        result = remove_if_mine(s.dirfd, name, aside, removable);
    }
    free_slot();
    stage_ = stage::none;
    return result;
}

rename_section::rename_section() : saved_mask_(block_termination_signals()) {
    const pid_t me = this_thread_id();
    for (int i = 0; i < kSectionThreads; ++i) {
        pid_t expected = 0;
        if (g_section_threads[i].compare_exchange_strong(expected, me)) {
            registered_ = i;
            break;
        }
    }
    // Counted before the flag is read, and the remover raises the flag
    // before it reads the count: one of the two sees the other.
    g_renaming.fetch_add(1);
    entered_ = g_remover_started.load() == 0;
    if (!entered_) g_renaming.fetch_sub(1);
}

rename_section::~rename_section() {
    if (registered_ >= 0) g_section_threads[registered_].store(0);
    if (entered_) g_renaming.fetch_sub(1);
    restore_signal_mask(saved_mask_);
}

bool termination_under_way() { return g_remover_started.load() != 0; }

void remove_temp_files_now() {
    const int saved_errno = errno;
    g_remover_started.store(1);
    // A set halfway renamed holds old contents under temporary names: it is
    // finished (or undone) first, so that the folder keeps one whole set.
    // Its thread keeps the termination signals blocked meanwhile, so this
    // never waits on the thread it runs on. A rename held up in the file
    // system is not waited for past the deadline: the files of the threads
    // still in a section are then left as they are.
    const long deadline = milliseconds_now() + g_wait_ms.load();
    if (g_renaming.load() != 0) say_waiting_for_test();
    while (g_renaming.load() != 0 && milliseconds_now() < deadline) sleep_briefly();
    const bool waited_out = g_renaming.load() != 0;
    const pid_t me = this_thread_id();
    for (slot& s : g_slots) {
        int state = s.state.load();
        // Another thread is inside its open(): wait until the file exists
        // (or the open failed), so that it cannot appear after this walk.
        while (state == kCreating && s.owner.load() != me && milliseconds_now() < deadline) {
            sleep_briefly();
            state = s.state.load();
        }
        if (waited_out && thread_in_section(s.owner.load())) continue;
        char name[kNameCapacity];
        if (state == kCreating) {
            // Made with O_EXCL by this process: nothing else can stand there.
            compose(s.stem, kTmp, name);
            unlinkat(s.dirfd, name, 0);
        } else if (state == kLive && s.inode.load() != 0) {
            char aside[kNameCapacity];
            compose(s.stem, s.form.load(), name);
            compose(s.stem, kDel, aside);
            (void)remove_if_mine(s.dirfd, name, aside, {s.device.load(), s.inode.load()});
        }
    }
    errno = saved_errno;
}

void remove_leftover_temp_files(const file_place& p) {
    // The folder the file is worked on through, or, for a place named by a
    // path, the folder of that path.
    open_folder own;
    const open_folder* folder = p.folder;
    if (folder == nullptr) {
        if (!own.open(std::string(folder_of(p.name)), nullptr)) return;
        folder = &own;
    }
    std::string base;
    std::vector<leftover> mine;
    bool local_locks = false;
    {
        const std::lock_guard<std::mutex> lock(g_sweep_mutex);
        auto it = g_leftovers.find(folder->id());
        if (it == g_leftovers.end()) it = g_leftovers.emplace(folder->id(), read_leftovers(folder->fd())).first;
        std::vector<leftover>& found = it->second.found;
        if (found.empty()) return;
        local_locks = it->second.local_locks;
        base = p.folder ? std::string_view(p.name) : file_name_of(p.name);
        const content_digest target = name_digest(base);
        const auto other = [&](const leftover& l) { return !(l.target == target); };
        const auto its = std::partition(found.begin(), found.end(), other);
        mine.assign(std::make_move_iterator(its), std::make_move_iterator(found.end()));
        found.erase(its, found.end());
    }
    for (const leftover& l : mine) sweep_leftover(folder->fd(), folder->path(), base, local_locks, l);
}

}  // namespace platform
