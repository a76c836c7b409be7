#include "platform/temp_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <vector>

#include "platform/files.h"
#include "platform/signals.h"

namespace platform {
namespace {

// ---------------------------------------------------------------------------
// The table of files being written
//
// A slot goes free -> claimed (its name being filled in) -> creating (the
// file may appear any moment) -> live (the file exists) -> free. The remover
// first raises `ending`, then walks the slots: a writer that claims a slot
// looks at `ending` after each step that the remover could have missed, so
// that no file is created behind the remover's back. All of it is plain
// atomics and system calls, fit for a signal handler.

enum slot_state : int { kFree = 0, kClaimed = 1, kCreating = 2, kLive = 3 };

// At most one write per thread is under way; the batch runs at most 16
// workers, so 64 slots leave room for stages that write from threads of
// their own.
constexpr int kSlots = 64;

// ".varpi-" + 8 hex digits + "-" + pid + "-" + serial + ".tmp" with room to spare.
constexpr size_t kNameCapacity = 64;

struct slot {
    std::atomic<int> state{kFree};
    std::atomic<pid_t> owner{0};  // the writing thread
    int dirfd = -1;
    char name[kNameCapacity] = {};
};

slot g_slots[kSlots];
std::atomic<int> g_ending{0};
// Sets of files being renamed into place right now (see
// rename_section).
std::atomic<int> g_renaming{0};
std::atomic<unsigned long> g_serial{0};

constexpr char kPrefix[] = ".varpi-";
constexpr char kSuffix[] = ".tmp";

pid_t this_thread_id() { return static_cast<pid_t>(syscall(SYS_gettid)); }

int claim_slot() {
    for (;;) {
        for (int i = 0; i < kSlots; ++i) {
            int expected = kFree;
            if (g_slots[i].state.compare_exchange_strong(expected, kClaimed)) return i;
        }
        // More writes at once than slots: one of them ends soon.
        sched_yield();
    }
}

void release_slot(slot& s) { s.state.store(kFree); }

void close_descriptor(int* fd) {
    if (*fd >= 0) close(*fd);
    *fd = -1;
}

// FNV-1a over the target's file name: the leftover sweep of a later run
// matches its files by it. A collision only means that the leftover of
// another file of a dead run goes as well.
uint32_t name_hash(std::string_view base) {
    uint32_t h = 2166136261u;
    for (unsigned char c : base) {
        h ^= c;
        h *= 16777619u;
    }
    return h;
}

// The hash part of a temporary name: eight hex digits.
std::string temp_name_hash(const std::string& base) {
    char hex[9];
    std::snprintf(hex, sizeof hex, "%08x", static_cast<unsigned>(name_hash(base)));
    return hex;
}

// ---------------------------------------------------------------------------
// Leftovers of killed runs

struct leftover {
    uint32_t hash;
    std::string name;
};

// A temporary name of this program: its hash and its writer's pid.
bool parse_temp_name(const char* name, uint32_t* hash, long* pid) {
    const size_t prefix = sizeof kPrefix - 1;
    const size_t suffix = sizeof kSuffix - 1;
    const size_t len = std::strlen(name);
    if (len <= prefix + suffix || std::strncmp(name, kPrefix, prefix) != 0) return false;
    if (std::strcmp(name + len - suffix, kSuffix) != 0) return false;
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
    // "-PID-N" and the suffix, nothing else.
    long numbers[2] = {0, 0};
    for (long& n : numbers) {
        if (*p++ != '-') return false;
        if (*p < '0' || *p > '9') return false;
        while (*p >= '0' && *p <= '9') {
            if (n > 100000000000L) return false;
            n = n * 10 + (*p++ - '0');
        }
    }
    if (p != name + len - suffix) return false;
    *hash = h;
    *pid = numbers[0];
    return true;
}

bool process_gone(long pid) {
    if (pid <= 0 || pid > 0x7fffffffL || pid == static_cast<long>(getpid())) return false;
    return kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
}

// The leftovers found in each folder (by its device and inode), read once
// per run.
std::mutex g_sweep_mutex;
std::map<std::pair<uint64_t, uint64_t>, std::vector<leftover>> g_leftovers;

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
        if (parse_temp_name(e->d_name, &hash, &pid) && process_gone(pid)) found.push_back({hash, e->d_name});
    }
    closedir(dir);
    return found;
}

// Removes one leftover. Its writer held a lock on it for as long as it
// lived; a lock that can be taken now proves that no process (also none in
// another pid namespace that shares the folder) is writing it.
void remove_leftover(int dirfd, const std::string& name) {
    int fd = openat(dirfd, name.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return;
    struct stat st;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && flock(fd, LOCK_EX | LOCK_NB) == 0) {
        unlinkat(dirfd, name.c_str(), 0);
    }
    close(fd);
}

}  // namespace

bool create_temp_file(int dirfd, const std::string& base, temp_file* t) {
    const int index = claim_slot();
    slot& s = g_slots[index];
    // Checked before the name is touched: a remover that saw this slot live
    // under its last name may still be reading that name.
    if (g_ending.load()) {
        release_slot(s);
        return false;
    }
    const std::string hash = temp_name_hash(base);
    const long pid = static_cast<long>(getpid());
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::snprintf(s.name, sizeof s.name, "%s%s-%ld-%lu%s", kPrefix, hash.c_str(), pid, g_serial.fetch_add(1),
                      kSuffix);
        s.dirfd = dirfd;
        s.owner.store(this_thread_id());
        s.state.store(kCreating);
        // A remover that looked at this slot before it was marked creating
        // had raised `ending` already.
        if (g_ending.load()) break;
        const int fd = openat(dirfd, s.name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0) {
            // Held by a second descriptor until the file has its final name,
            // also when the process is killed: the lock tells the leftover
            // sweep of other runs that this file is in use.
            (void)flock(fd, LOCK_EX | LOCK_NB);
            s.state.store(kLive);
            t->fd = fd;
            t->lock_fd = fcntl(fd, F_DUPFD_CLOEXEC, 0);
            t->slot = index;
            return true;
        }
        s.state.store(kClaimed);
        if (errno != EEXIST) break;  // a leftover of a dead process with this pid: try the next serial
    }
    release_slot(s);
    return false;
}

namespace {

#ifdef VARPI_TEST_HOOKS
// Test builds only: VARPI_TEST_REFUSE_EXCHANGE (any value) refuses every
// exchange, and VARPI_TEST_REFUSE_NOREPLACE every rename that must not
// replace, the way a file system without them does.
bool refused_for_test(const char* variable) {
    const char* v = std::getenv(variable);
    return v != nullptr && *v != '\0';
}
#else
bool refused_for_test(const char*) { return false; }
#endif

}  // namespace

int place_temp_file(temp_file* t, const std::string& base, placing how) {
    const slot& s = g_slots[t->slot];
    if (t->fd >= 0) {
        const bool closed = close(t->fd) == 0;
        const int close_error = errno;
        t->fd = -1;
        if (!closed) return close_error != 0 ? close_error : EIO;
    }
    int result = 0;
    switch (how) {
        case placing::replace:
            result = renameat(s.dirfd, s.name, s.dirfd, base.c_str());
            break;
        case placing::no_replace:
            if (refused_for_test("VARPI_TEST_REFUSE_NOREPLACE")) return EINVAL;
            result = renameat2(s.dirfd, s.name, s.dirfd, base.c_str(), RENAME_NOREPLACE);
            break;
        case placing::exchange:
            if (refused_for_test("VARPI_TEST_REFUSE_EXCHANGE")) return EINVAL;
            result = renameat2(s.dirfd, s.name, s.dirfd, base.c_str(), RENAME_EXCHANGE);
            break;
    }
    return result == 0 ? 0 : errno;
}

bool stamp_written_file(const temp_file* t, file_stamp* stamp) {
    return t->lock_fd >= 0 && stamp_open_file(t->lock_fd, stamp);
}

bool stamp_temp_name(const temp_file* t, file_stamp* stamp) {
    const slot& s = g_slots[t->slot];
    return stamp_file_at(s.dirfd, s.name, stamp);
}

void release_temp_file(temp_file* t) {
    if (t->slot < 0) return;
    release_slot(g_slots[t->slot]);
    t->slot = -1;
    close_descriptor(&t->fd);
    close_descriptor(&t->lock_fd);
}

void discard_temp_file(temp_file* t) {
    if (t->slot < 0) return;
    slot& s = g_slots[t->slot];
    unlinkat(s.dirfd, s.name, 0);
    release_slot(s);
    t->slot = -1;
    close_descriptor(&t->fd);
    close_descriptor(&t->lock_fd);
}

rename_section::rename_section() : saved_mask_(block_termination_signals()), entered_(false) {
    // Counted before `ending` is read, and the remover raises `ending`
    // before it reads the count: one of the two sees the other.
    g_renaming.fetch_add(1);
    entered_ = g_ending.load() == 0;
    if (!entered_) g_renaming.fetch_sub(1);
}

rename_section::~rename_section() {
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
    // never waits on the thread it runs on.
    while (g_renaming.load() != 0) poll(nullptr, 0, 1);
    const pid_t me = this_thread_id();
    for (slot& s : g_slots) {
        int state = s.state.load();
        // Another thread is inside its open(): wait until the file exists
        // (or the open failed), so that it cannot appear after this walk.
        while (state == kCreating && s.owner.load() != me) state = s.state.load();
        if (state == kCreating || state == kLive) unlinkat(s.dirfd, s.name, 0);
    }
    errno = saved_errno;
}

void remove_leftover_temp_files(const file_place& p) {
    // The folder the file is worked on through, or, for a place named by a
    // path, the folder of that path.
    int dirfd = p.dirfd();
    std::string_view file = p.name;
    int owned = -1;
    if (!p.folder) {
        owned = open(std::string(folder_of(p.name)).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (owned < 0) return;
        dirfd = owned;
        file = file_name_of(p.name);
    }
    struct stat folder_st;
    if (fstat(dirfd, &folder_st) == 0) {
        const std::pair<uint64_t, uint64_t> folder{static_cast<uint64_t>(folder_st.st_dev),
                                                   static_cast<uint64_t>(folder_st.st_ino)};
        const uint32_t hash = name_hash(file);
        std::vector<std::string> mine;
        {
            std::lock_guard<std::mutex> lock(g_sweep_mutex);
            auto it = g_leftovers.find(folder);
            if (it == g_leftovers.end()) it = g_leftovers.emplace(folder, read_leftovers(dirfd)).first;
            std::vector<leftover>& list = it->second;
            for (size_t i = 0; i < list.size();) {
                if (list[i].hash == hash) {
                    mine.push_back(std::move(list[i].name));
                    list.erase(list.begin() + static_cast<long>(i));
                } else {
                    ++i;
                }
            }
        }
        for (const std::string& name : mine) remove_leftover(dirfd, name);
    }
    if (owned >= 0) close(owned);
}

}  // namespace platform
