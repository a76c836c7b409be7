#include "platform/temp_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <vector>

#include "platform/failure_reason.h"
#include "platform/files.h"
#include "platform/signals.h"

namespace platform {
namespace {

// ---------------------------------------------------------------------------
// The table of files being written
//
// A slot goes free -> claimed (its name being filled in) -> creating (the
// file may appear any moment) -> live (a file of this process stands at its
// temporary name) -> free; a file that took its final name leaves its slot
// "empty" (nothing at the temporary name) until its write is over. The
// remover first raises `ending`, then walks the slots: a writer that claims
// a slot looks at `ending` after each step that the remover could have
// missed, so that no file is created behind the remover's back. All of it
// is plain atomics and system calls, fit for a signal handler.

enum slot_state : int { kFree = 0, kClaimed = 1, kCreating = 2, kLive = 3, kEmpty = 4 };

// The temporary name's ending: which form of it the file has now.
enum suffix : int { kTmp = 0, kSwap = 1, kDel = 2 };
constexpr const char* kSuffixes[] = {".tmp", ".swap", ".del"};

// At most one write per thread is under way; the batch runs at most 16
// workers, so 64 slots leave room for stages that write from threads of
// their own.
constexpr int kSlots = 64;

// ".varpi-" + 8 hex digits + "-" + pid + "-" + serial with room to spare,
// and the longest ending.
constexpr size_t kStemCapacity = 56;
constexpr size_t kNameCapacity = kStemCapacity + 8;

struct slot {
    std::atomic<int> state{kFree};
    std::atomic<pid_t> owner{0};  // the writing thread
    std::atomic<int> form{kTmp};  // which temporary name the file has
    // The file that the temporary name holds and that may be removed: the
    // one written, or after an exchange the file moved out, once checked.
    std::atomic<uint64_t> device{0};
    std::atomic<uint64_t> inode{0};
    int dirfd = -1;  // the folder: a descriptor of the slot's own
    char stem[kStemCapacity] = {};
};

slot g_slots[kSlots];
std::atomic<int> g_ending{0};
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

// The temporary name of a slot in one of its forms, into `out`; no
// allocation, fit for a signal handler.
void compose(const slot& s, int form, char* out) {
    size_t n = 0;
    for (const char* p = s.stem; *p && n + 1 < kStemCapacity; ++p) out[n++] = *p;
    for (const char* p = kSuffixes[form]; *p; ++p) out[n++] = *p;
    out[n] = '\0';
}

file_id expected_at(const slot& s) { return {s.device.load(), s.inode.load()}; }

void set_expected(slot& s, const file_id& id) {
    s.device.store(id.device);
    s.inode.store(id.inode);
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
        if (g_ending.load()) return -1;
        for (int i = 0; i < kSlots; ++i) {
            int expected = kFree;
            if (g_slots[i].state.compare_exchange_strong(expected, kClaimed)) return i;
        }
        sleep_briefly();
    }
}

void close_descriptor(int* fd) {
    if (*fd >= 0) close(*fd);
    *fd = -1;
}

// FNV-1a over the target's file name: the leftover sweep of a later run
// matches its files by it. A collision only means that the leftover of
// another file of a dead run is swept with this one.
uint32_t name_hash(std::string_view base) {
    uint32_t h = 2166136261u;
    for (unsigned char c : base) {
        h ^= c;
        h *= 16777619u;
    }
    return h;
}

#ifdef VARPI_TEST_HOOKS
// Test builds only:
//   VARPI_TEST_REFUSE_EXCHANGE (any value) refuses every exchange, and
//   VARPI_TEST_REFUSE_NOREPLACE every rename that must not replace, the
//   way a file system without them does;
//   VARPI_TEST_TERMINATION_WAIT (seconds) sets how long the remover waits
//   for the renames under way, and makes it say on standard error when it
//   starts to wait.
bool refused_for_test(const char* variable) {
    const char* v = std::getenv(variable);
    return v != nullptr && *v != '\0';
}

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
bool refused_for_test(const char*) { return false; }
void say_waiting_for_test() {}
#endif

// Renames without replacing; on a file system that cannot, after a check
// that nothing stands at `to` (a short window between the two).
int rename_no_replace(int dirfd, const char* from, const char* to) {
    if (renameat2(dirfd, from, dirfd, to, RENAME_NOREPLACE) == 0) return 0;
    const int error = errno;
    if (!cannot_rename_this_way(error)) return error;
    file_stamp there;
    if (!stamp_file_at(dirfd, to, &there)) return errno;
    if (there.exists) return EEXIST;
    return renameat(dirfd, from, dirfd, to) == 0 ? 0 : errno;
}

// Moves what stands at `from` to `base`.varpi-old-N, N the first number
// free. True with the new name in `where`.
bool keep_beside(int dirfd, const char* from, const std::string& base, std::string* where) {
    for (int n = 1; n <= 1000; ++n) {
        const std::string to = base + ".varpi-old-" + std::to_string(n);
        const int error = rename_no_replace(dirfd, from, to.c_str());
        if (error == 0) {
            *where = to;
            return true;
        }
        if (error != EEXIST) return false;
    }
    return false;
}

// ---------------------------------------------------------------------------
// Leftovers of killed runs

struct leftover {
    uint32_t hash;
    int form;  // kTmp, kSwap or kDel
    std::string name;
};

// A temporary name of this program: its hash, its writer's pid and its
// form.
bool parse_temp_name(const char* name, uint32_t* hash, long* pid, int* form) {
    const size_t prefix = sizeof kPrefix - 1;
    const size_t len = std::strlen(name);
    if (len <= prefix || std::strncmp(name, kPrefix, prefix) != 0) return false;
    const char* p = name + prefix;
    uint32_t h = 0;
    for (int i = 0; i < 8; ++i, ++p) {
        int digit;
        if (*p >= '0' && *p <= '9') {
            digit = *p - '0';
        } else if (*p >= 'a' && *p <= 'f') {
            digit = *p - 'a' + 10;
        } else {
            return false;
        }
        h = h << 4 | static_cast<uint32_t>(digit);
    }
    // "-PID-N" and an ending, nothing else.
    long numbers[2] = {0, 0};
    for (long& n : numbers) {
        if (*p++ != '-') return false;
        if (*p < '0' || *p > '9') return false;
        while (*p >= '0' && *p <= '9') {
            if (n > 100000000000L) return false;
            n = n * 10 + (*p++ - '0');
        }
    }
    for (int f = kTmp; f <= kDel; ++f) {
        if (std::strcmp(p, kSuffixes[f]) == 0) {
            *hash = h;
            *pid = numbers[0];
            *form = f;
            return true;
        }
    }
    return false;
}

// Whether the process `pid` has ended but its parent has not collected it
// yet (a zombie): it holds no file and writes nothing any more. Read from
// /proc; where that cannot be read, it counts as still running.
bool process_ended_uncollected(long pid) {
    char path[48];
    std::snprintf(path, sizeof path, "/proc/%ld/stat", pid);
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char text[512];
    const ssize_t n = read(fd, text, sizeof text - 1);
    close(fd);
    if (n <= 0) return false;
    text[n] = '\0';
    // "PID (NAME) STATE ...": the name may hold spaces and parentheses, so
    // the state follows the last ')'.
    const char* end = std::strrchr(text, ')');
    if (end == nullptr || end[1] != ' ') return false;
    return end[2] == 'Z' || end[2] == 'X';
}

bool process_gone(long pid) {
    if (pid <= 0 || pid > 0x7fffffffL || pid == static_cast<long>(getpid())) return false;
    if (kill(static_cast<pid_t>(pid), 0) != 0) return errno == ESRCH;
    return process_ended_uncollected(pid);
}

// The leftovers found in each folder, read once per run.
std::mutex g_sweep_mutex;
std::map<file_id, std::vector<leftover>> g_leftovers;

// `dirfd` is the folder, opened for listing here.
std::vector<leftover> read_leftovers(int dirfd) {
    std::vector<leftover> found;
    const int fd = openat(dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return found;
    DIR* dir = fdopendir(fd);
    if (!dir) {
        close(fd);
        return found;
    }
    while (const dirent* e = readdir(dir)) {
        uint32_t hash;
        long pid;
        int form;
        if (parse_temp_name(e->d_name, &hash, &pid, &form) && process_gone(pid)) {
            found.push_back({hash, form, e->d_name});
        }
    }
    closedir(dir);
    return found;
}

// A name of this process's own to move a file aside to before it is
// removed.
std::string aside_name(std::string_view base) {
    char name[kNameCapacity];
    std::snprintf(name, sizeof name, "%s%08x-%ld-%lu%s", kPrefix, static_cast<unsigned>(name_hash(base)),
                  static_cast<long>(getpid()), g_serial.fetch_add(1), kSuffixes[kDel]);
    return name;
}

// Whether the file at `base` is locked by a writer: a live run's new file,
// exchanged in, that it keeps locked until it has dealt with the file it
// moved out. Tested with a shared lock, let go at once; a name that cannot
// be opened, or holds no regular file, counts as not locked.
bool locked_by_a_writer(int dirfd, const std::string& base) {
    const int fd = openat(dirfd, base.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st;
    bool locked = false;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        locked = flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    }
    close(fd);
    return locked;
}

// Sweeps one leftover of the file `base` in the folder `dirfd` (whose path,
// for the message, is `folder`). Its writer held a lock on the file it
// wrote for as long as it lived; a lock that can be taken now proves that
// no process (also none in another pid namespace that shares the folder) is
// writing it. A `.swap` or `.del` leftover is the file the writer moved out,
// which it never locked: while the writer's new file at the name is still
// locked, the writer lives (in a pid namespace this run cannot see) and the
// leftover is left to it.
void sweep_leftover(int dirfd, const std::string& folder, const std::string& base, const leftover& l) {
    if (l.form != kTmp && locked_by_a_writer(dirfd, base)) return;
    const int fd = openat(dirfd, l.name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return;
    file_stamp st;
    const bool ours_to_sweep = stamp_open_file(fd, &st) && S_ISREG(st.mode) && flock(fd, LOCK_EX | LOCK_NB) == 0;
    if (ours_to_sweep) {
        const rename_section section;
        if (section.entered()) {
            if (l.form == kTmp) {
                // New data that never took its name.
                (void)remove_if_mine(dirfd, l.name.c_str(), aside_name(base).c_str(), st.id);
            } else {
                // It may be what stood at the name before a killed run
                // exchanged it out, another program's newer save among them.
                // A name too long for the ending keeps the temporary name.
                std::string kept = l.name;
                (void)keep_beside(dirfd, l.name.c_str(), base, &kept);
                const std::string path = folder == "." ? kept : folder + "/" + kept;
                const std::string reason = "kept: a run that was killed while it replaced " + base +
                                           " left it; it may be a file another program saved there";
                say_about(path.c_str(), reason.c_str());
            }
        }
    }
    close(fd);
}

}  // namespace

bool cannot_rename_this_way(int error) { return error == EINVAL || error == ENOSYS || error == ENOTSUP; }

removal remove_if_mine(int dirfd, const char* name, const char* aside, const file_id& expected) {
    file_stamp moved;
    if (renameat2(dirfd, name, dirfd, aside, RENAME_NOREPLACE) != 0) {
        const int error = errno;
        if (error == ENOENT) return removal::absent;
        if (!cannot_rename_this_way(error)) return removal::failed;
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

temp_file::~temp_file() { (void)discard(); }

int temp_file::create(int dirfd, std::string_view base) {
    if (slot_ >= 0) return EBUSY;
    const int index = claim_slot();
    if (index < 0) return ECANCELED;
    slot& s = g_slots[index];
    s.dirfd = fcntl(dirfd, F_DUPFD_CLOEXEC, 0);
    if (s.dirfd < 0) {
        const int error = errno;
        s.state.store(kFree);
        return error;
    }
    const auto give_up = [&s](int error) {
        close_descriptor(&s.dirfd);
        s.state.store(kFree);
        return error;
    };
    // Checked before the name is touched: a remover that saw this slot live
    // under its last name may still be reading that name.
    if (g_ending.load()) return give_up(ECANCELED);
    const unsigned hash = name_hash(base);
    const long pid = static_cast<long>(getpid());
    int error = EEXIST;
    for (int attempt = 0; attempt < 100 && error == EEXIST; ++attempt) {
        std::snprintf(s.stem, sizeof s.stem, "%s%08x-%ld-%lu", kPrefix, hash, pid, g_serial.fetch_add(1));
        char name[kNameCapacity];
        compose(s, kTmp, name);
        s.form.store(kTmp);
        s.owner.store(this_thread_id());
        s.state.store(kCreating);
        // A remover that looked at this slot before it was marked creating
        // had raised `ending` already.
        if (g_ending.load()) {
            s.state.store(kClaimed);
            return give_up(ECANCELED);
        }
        const int fd = openat(s.dirfd, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) {
            error = errno;  // EEXIST: a leftover of a dead process with this pid; the next serial
            s.state.store(kClaimed);
            continue;
        }
        // Held by a second descriptor until the write is over, also when the
        // process is killed: the lock tells the leftover sweep of other runs
        // that this file is in use.
        (void)flock(fd, LOCK_EX | LOCK_NB);
        const int lock_fd = fcntl(fd, F_DUPFD_CLOEXEC, 0);
        file_stamp made;
        if (lock_fd < 0 || !stamp_open_file(fd, &made)) {
            error = errno;
            unlinkat(s.dirfd, name, 0);
            close(fd);
            if (lock_fd >= 0) close(lock_fd);
            s.state.store(kClaimed);
            return give_up(error);
        }
        set_expected(s, made.id);
        written_ = made.id;
        s.state.store(kLive);
        fd_ = fd;
        lock_fd_ = lock_fd;
        slot_ = index;
        return 0;
    }
    return give_up(error);
}

int temp_file::finish_data() {
    if (fd_ < 0) return 0;
    const bool closed = close(fd_) == 0;
    const int error = errno;
    fd_ = -1;
    return closed ? 0 : (error != 0 ? error : EIO);
}

bool temp_file::stamp_written(file_stamp* stamp) const { return lock_fd_ >= 0 && stamp_open_file(lock_fd_, stamp); }

int temp_file::place(const std::string& base, placing how) {
    if (slot_ < 0) return EBADF;
    if (const int error = finish_data(); error != 0) return error;
    slot& s = g_slots[slot_];
    char from[kNameCapacity];
    compose(s, s.form.load(), from);
    int result = 0;
    switch (how) {
        case placing::replace:
            result = renameat(s.dirfd, from, s.dirfd, base.c_str());
            break;
        case placing::no_replace:
            if (refused_for_test("VARPI_TEST_REFUSE_NOREPLACE")) return EINVAL;
            result = renameat2(s.dirfd, from, s.dirfd, base.c_str(), RENAME_NOREPLACE);
            break;
        case placing::exchange: {
            if (s.form.load() == kTmp) {
                // From here on the temporary name may hold a file that is
                // not new data: it says so.
                char swap[kNameCapacity];
                compose(s, kSwap, swap);
                const int error = refused_for_test("VARPI_TEST_REFUSE_NOREPLACE")
                                      ? (renameat(s.dirfd, from, s.dirfd, swap) == 0 ? 0 : errno)
                                      : rename_no_replace(s.dirfd, from, swap);
                if (error != 0) return error;
                s.form.store(kSwap);
                std::memcpy(from, swap, sizeof swap);
            }
            if (refused_for_test("VARPI_TEST_REFUSE_EXCHANGE")) return EINVAL;
            result = renameat2(s.dirfd, from, s.dirfd, base.c_str(), RENAME_EXCHANGE);
            break;
        }
    }
    return result == 0 ? 0 : errno;
}

bool temp_file::stamp_temp_name(file_stamp* stamp) const {
    if (slot_ < 0) return false;
    const slot& s = g_slots[slot_];
    char name[kNameCapacity];
    compose(s, s.form.load(), name);
    return stamp_file_at(s.dirfd, name, stamp);
}

int temp_file::open_temp_name() const {
    if (slot_ < 0) {
        errno = EBADF;
        return -1;
    }
    const slot& s = g_slots[slot_];
    char name[kNameCapacity];
    compose(s, s.form.load(), name);
    return openat(s.dirfd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
}

void temp_file::now_holds(const file_id& id) {
    if (slot_ >= 0) set_expected(g_slots[slot_], id);
}

void temp_file::left_name() {
    if (slot_ >= 0) g_slots[slot_].state.store(kEmpty);
}

removal temp_file::remove_placed(const std::string& base, std::string* stranded_at) {
    if (slot_ < 0) return removal::failed;
    const slot& s = g_slots[slot_];
    char aside[kNameCapacity];
    compose(s, kDel, aside);
    const removal r = remove_if_mine(s.dirfd, base.c_str(), aside, written_);
    if (r == removal::stranded) {
        *stranded_at = aside;
        (void)keep_beside(s.dirfd, aside, base, stranded_at);
    }
    return r;
}

std::string temp_file::temp_name() const {
    if (slot_ < 0) return std::string();
    char name[kNameCapacity];
    compose(g_slots[slot_], g_slots[slot_].form.load(), name);
    return name;
}

void temp_file::free_slot() {
    close_descriptor(&fd_);
    close_descriptor(&lock_fd_);
    if (slot_ < 0) return;
    slot& s = g_slots[slot_];
    slot_ = -1;
    // Inside a section: a remover that is walking the slots waits for it,
    // so the folder descriptor is never closed under its feet. A process
    // that is ending leaves the slot, and its file, to the remover.
    const rename_section section;
    if (!section.entered()) return;
    close_descriptor(&s.dirfd);
    s.state.store(kFree);
}

removal temp_file::discard() {
    if (slot_ < 0) {
        close_descriptor(&fd_);
        close_descriptor(&lock_fd_);
        return removal::absent;
    }
    removal result = removal::absent;
    {
        const rename_section section;
        if (!section.entered()) {
            // The remover has the slot now.
            close_descriptor(&fd_);
            close_descriptor(&lock_fd_);
            slot_ = -1;
            return removal::failed;
        }
        slot& s = g_slots[slot_];
        close_descriptor(&fd_);
        if (s.state.load() == kLive) {
            char name[kNameCapacity], aside[kNameCapacity];
            compose(s, s.form.load(), name);
            compose(s, kDel, aside);
            result = remove_if_mine(s.dirfd, name, aside, expected_at(s));
        }
        free_slot();
    }
    return result;
}

void temp_file::release() {
    left_name();
    free_slot();
}

void temp_file::keep(const std::string& base, std::string* where) {
    if (slot_ < 0) return;
    *where = temp_name();
    {
        const rename_section section;
        if (section.entered()) {
            const slot& s = g_slots[slot_];
            std::string kept;
            if (keep_beside(s.dirfd, where->c_str(), base, &kept)) *where = kept;
        }
    }
    release();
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
    // Counted before `ending` is read, and the remover raises `ending`
    // before it reads the count: one of the two sees the other.
    g_renaming.fetch_add(1);
    entered_ = g_ending.load() == 0;
    if (!entered_) g_renaming.fetch_sub(1);
}

rename_section::~rename_section() {
    if (registered_ >= 0) g_section_threads[registered_].store(0);
    if (entered_) g_renaming.fetch_sub(1);
    restore_signal_mask(saved_mask_);
}

bool termination_under_way() { return g_ending.load() != 0; }

void remove_temp_files_now() {
    const int saved_errno = errno;
    g_ending.store(1);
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
            compose(s, kTmp, name);
            unlinkat(s.dirfd, name, 0);
        } else if (state == kLive) {
            char aside[kNameCapacity];
            compose(s, s.form.load(), name);
            compose(s, kDel, aside);
            (void)remove_if_mine(s.dirfd, name, aside, expected_at(s));
        }
    }
    errno = saved_errno;
}

void remove_leftover_temp_files(const file_place& p) {
    // The folder the file is worked on through, or, for a place named by a
    // path, the folder of that path.
    int dirfd = p.dirfd();
    std::string base = p.name;
    std::string folder_path;
    file_id folder;
    int owned = -1;
    if (p.folder) {
        folder = p.folder->id();
        folder_path = p.folder->path();
    } else {
        folder_path = folder_of(p.name);
        owned = open(folder_path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (owned < 0) return;
        dirfd = owned;
        base = file_name_of(p.name);
        file_stamp st;
        if (!stamp_open_file(owned, &st)) {
            close(owned);
            return;
        }
        folder = st.id;
    }
    const uint32_t hash = name_hash(base);
    std::vector<leftover> mine;
    {
        std::lock_guard<std::mutex> lock(g_sweep_mutex);
        auto it = g_leftovers.find(folder);
        if (it == g_leftovers.end()) it = g_leftovers.emplace(folder, read_leftovers(dirfd)).first;
        std::vector<leftover>& list = it->second;
        for (size_t i = 0; i < list.size();) {
            if (list[i].hash == hash) {
                mine.push_back(std::move(list[i]));
                list.erase(list.begin() + static_cast<long>(i));
            } else {
                ++i;
            }
        }
    }
    for (const leftover& l : mine) sweep_leftover(dirfd, folder_path, base, l);
    if (owned >= 0) close(owned);
}

}  // namespace platform
