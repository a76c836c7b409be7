// What a file made in a folder with a default access list gets, worked out
// by the program and compared with what the kernel gives a file created
// there with the same mode; a list the kernel refuses fails the file; the
// rights of a file that changes owner, compared by what the kernel lets
// every user and set of groups do to the old file and to the new one; and a
// read of the rights that runs out of memory leaves no descriptor open.
#include "platform/access_rights.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "tests/codec/test_support.h"

// Allocations of this many bytes or more fail while it is not zero: the
// test of a read that runs out of memory sets it. A sanitizer keeps its own
// allocator, which a replaced operator new cannot stand in for: that test
// runs without one only.
#if defined(__SANITIZE_ADDRESS__)
#define VARPI_OWN_ALLOCATOR 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VARPI_OWN_ALLOCATOR 0
#endif
#endif
#ifndef VARPI_OWN_ALLOCATOR
#define VARPI_OWN_ALLOCATOR 1
#endif

static std::atomic<size_t> g_fail_from{0};

#if VARPI_OWN_ALLOCATOR
void* operator new(size_t size) {
    const size_t limit = g_fail_from.load();
    if (limit != 0 && size >= limit) throw std::bad_alloc();
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}
// The compiler takes the replaced operator new for its own and warns that
// its memory goes to free: it came from malloc.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop
#endif

namespace {

// One entry of the kernel's list format.
struct entry {
    uint16_t tag, perm;
    uint32_t id;
};

constexpr uint16_t kUserObj = 0x01, kUser = 0x02, kGroupObj = 0x04, kGroup = 0x08, kMask = 0x10, kOther = 0x20;
constexpr uint32_t kNoId = 0xffffffffu;

std::string list_of(const std::vector<entry>& entries) {
    std::string s;
    auto put = [&s](uint32_t v, int bytes) {
        for (int i = 0; i < bytes; ++i) s.push_back(static_cast<char>(v >> (8 * i) & 0xff));
    };
    put(2, 4);
    for (const entry& e : entries) {
        put(e.tag, 2);
        put(e.perm, 2);
        put(e.id, 4);
    }
    return s;
}

std::string attribute(const std::string& path, const char* name) {
    std::string value(4096, '\0');
    const ssize_t got = getxattr(path.c_str(), name, value.data(), value.size());
    value.resize(got < 0 ? 0 : static_cast<size_t>(got));
    return value;
}

class AccessRights : public testing::Test {
protected:
    void SetUp() override { dir_ = codec_test::make_temp_dir(); }
    void TearDown() override { codec_test::remove_tree(dir_); }
    std::string dir_;
};

TEST_F(AccessRights, ANewFileGetsWhatTheKernelGivesIt) {
    const struct {
        const char* what;
        std::vector<entry> list;
    } cases[] = {
        {"a named user and a mask",
         {{kUserObj, 7, kNoId}, {kUser, 7, 4321}, {kGroupObj, 5, kNoId}, {kMask, 7, kNoId}, {kOther, 5, kNoId}}},
        {"a named group, the mask narrower",
         {{kUserObj, 6, kNoId}, {kGroupObj, 7, kNoId}, {kGroup, 6, 4322}, {kMask, 4, kNoId}, {kOther, 0, kNoId}}},
        {"the three base entries alone", {{kUserObj, 7, kNoId}, {kGroupObj, 1, kNoId}, {kOther, 7, kNoId}}},
    };
    for (const mode_t mode : {0666, 0600, 0644}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.what) + ", mode " + std::to_string(mode));
            const std::string folder = dir_ + "/f" + std::to_string(mode);
            ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
            const std::string list = list_of(c.list);
            if (setxattr(folder.c_str(), "system.posix_acl_default", list.data(), list.size(), 0) != 0) {
                ASSERT_TRUE(errno == ENOTSUP || errno == EOPNOTSUPP) << errno;
                GTEST_SKIP() << "this file system takes no access lists";
            }
            // The kernel's own file there, made with `mode` under any umask
            // (a default list sets the umask aside).
            const std::string made = folder + "/made";
            const mode_t old_mask = umask(077);
            const int fd = open(made.c_str(), O_CREAT | O_WRONLY, mode);
            umask(old_mask);
            ASSERT_GE(fd, 0);
            close(fd);
            struct stat st;
            ASSERT_EQ(stat(made.c_str(), &st), 0);

            platform::access_rights rights;
            ASSERT_TRUE(platform::inherit_default_acl(list, mode, &rights));
            EXPECT_EQ(rights.mode, st.st_mode & 07777);
            const std::string kernel = attribute(made, "system.posix_acl_access");
            EXPECT_EQ(rights.has_acl, !kernel.empty());
            // The kernel may order or word a list its own way: compared by
            // giving the program's list to a file and reading it back.
            if (rights.has_acl) {
                const std::string other = folder + "/other";
                const int ofd = open(other.c_str(), O_CREAT | O_WRONLY, 0600);
                ASSERT_GE(ofd, 0);
                platform::rights_failure why;
                EXPECT_TRUE(platform::give_access_rights(ofd, rights, &why)) << why.step;
                close(ofd);
                EXPECT_EQ(attribute(other, "system.posix_acl_access"), kernel);
            }
            codec_test::remove_tree(folder);
        }
    }
}

TEST_F(AccessRights, DamagedDefaultListsAreRefused) {
    platform::access_rights rights;
    std::string list = list_of({{kUserObj, 7, kNoId}, {kGroupObj, 5, kNoId}, {kOther, 5, kNoId}});
    EXPECT_FALSE(platform::inherit_default_acl(list.substr(0, list.size() - 3), 0666, &rights));
    EXPECT_FALSE(platform::inherit_default_acl(std::string(1, '\3') + list.substr(1), 0666, &rights));
    EXPECT_FALSE(platform::inherit_default_acl("", 0666, &rights));
}

// A list the file system refuses fails the write of the file, rather than
// leave it open to whom the mode bits alone would let in.
TEST_F(AccessRights, AListThatCannotBeSetFails) {
    const std::string path = dir_ + "/a";
    const int fd = open(path.c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    platform::access_rights rights;
    rights.mode = 0660;
    rights.has_acl = true;
    rights.acl = list_of({{kUserObj, 6, kNoId}, {kUser, 6, 4321}});  // no group, mask or other entry
    platform::rights_failure why;
    EXPECT_FALSE(platform::give_access_rights(fd, rights, &why));
    EXPECT_STREQ(why.step, "access list");
    close(fd);
}

// ---------------------------------------------------------------------------
// A file that changes owner: what every process may do to it before and
// after, as the kernel answers access() for it.

constexpr uid_t kCarol = 4321, kDan = 4323, kErin = 4325, kFrank = 4327;
constexpr gid_t kCarolGroup = 4321, kTeam = 4324, kOtherTeam = 4326, kNoGroup = 4398;
constexpr uid_t kStranger = 4399;

struct credentials {
    uid_t uid;
    std::vector<gid_t> groups;  // empty: only a group that nothing names
};

// For each path, the requests (permission bits 1 to 7) that the kernel
// grants a process with `who`'s identity: bit w for request w.
std::vector<unsigned> kernel_access(const credentials& who, const std::vector<std::string>& paths) {
    int fds[2];
    if (pipe(fds) != 0) return {};
    const pid_t child = fork();
    if (child == 0) {
        close(fds[0]);
        const gid_t gid = who.groups.empty() ? kNoGroup : who.groups[0];
        if (setgroups(who.groups.size(), who.groups.data()) != 0 || setresgid(gid, gid, gid) != 0 ||
            setresuid(who.uid, who.uid, who.uid) != 0) {
            _exit(1);
        }
        for (const std::string& path : paths) {
            unsigned char granted = 0;
            for (int w = 1; w < 8; ++w) {
                if (access(path.c_str(), w) == 0) granted |= static_cast<unsigned char>(1u << w);
            }
            if (write(fds[1], &granted, 1) != 1) _exit(1);
        }
        _exit(0);
    }
    close(fds[1]);
    std::vector<unsigned> result;
    unsigned char granted = 0;
    while (read(fds[0], &granted, 1) == 1) result.push_back(granted);
    close(fds[0]);
    int status = 0;
    waitpid(child, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) result.clear();
    return result;
}

// Gives the file at `path` the rights with plain calls.
void set_rights(const std::string& path, const platform::access_rights& rights) {
    ASSERT_EQ(chown(path.c_str(), rights.owner, rights.group), 0);
    if (rights.has_acl) {
        ASSERT_EQ(setxattr(path.c_str(), "system.posix_acl_access", rights.acl.data(), rights.acl.size(), 0), 0)
            << errno;
    }
    ASSERT_EQ(chmod(path.c_str(), rights.mode), 0);
}

// A file's rights: the access list entries, none for the mode bits alone.
platform::access_rights rights_of(uid_t owner, gid_t group, mode_t mode, const std::vector<entry>& list) {
    platform::access_rights r;
    r.owner = owner;
    r.group = group;
    r.mode = mode;
    r.has_acl = !list.empty();
    r.acl = r.has_acl ? list_of(list) : std::string();
    return r;
}

std::string describe(const platform::access_rights& r) {
    std::string s = std::to_string(r.owner) + ":" + std::to_string(r.group) + " mode " + std::to_string(r.mode);
    for (size_t at = 4; r.has_acl && at + 8 <= r.acl.size(); at += 8) {
        auto u16 = [&](size_t i) { return static_cast<unsigned>(static_cast<unsigned char>(r.acl[i]) |
                                                                static_cast<unsigned char>(r.acl[i + 1]) << 8); };
        s += " [" + std::to_string(u16(at)) + " " + std::to_string(u16(at + 2)) + " " +
             std::to_string(u16(at + 4) | u16(at + 6) << 16) + "]";
    }
    return s;
}

TEST_F(AccessRights, ANewOwnerLeavesEveryoneTheAccessItHad) {
    if (geteuid() != 0) GTEST_SKIP() << "root is needed to give files to other users and act as them";
    ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
    {
        const std::string probe = dir_ + "/probe";
        const int fd = open(probe.c_str(), O_CREAT | O_WRONLY, 0600);
        ASSERT_GE(fd, 0);
        close(fd);
        const std::string list = list_of({{kUserObj, 6, kNoId}, {kUser, 6, kCarol}, {kGroupObj, 0, kNoId},
                                          {kMask, 6, kNoId}, {kOther, 0, kNoId}});
        if (setxattr(probe.c_str(), "system.posix_acl_access", list.data(), list.size(), 0) != 0) {
            GTEST_SKIP() << "this file system takes no access lists";
        }
    }
    const credentials dan{kDan, {kTeam}}, dan_in_two_teams{kDan, {kTeam, kOtherTeam}},
        dan_of_carols_group{kDan, {kCarolGroup}};
    const struct {
        const char* what;
        uid_t owner;
        gid_t group;
        mode_t mode;
        std::vector<entry> list;  // none: the mode bits alone
        uid_t new_owner;
        gid_t new_group;
        const credentials* maker;  // null: the new owner's groups unknown
        bool expressible;
        bool needs_list;
    } cases[] = {
        {"carol's own file shared with dan, rewritten by dan of the team", kCarol, kCarolGroup, 0660,
         {{kUserObj, 6, kNoId}, {kUser, 6, kDan}, {kGroupObj, 6, kNoId}, {kMask, 6, kNoId}, {kOther, 0, kNoId}},
         kDan, kTeam, &dan, true, true},
        {"a team file rewritten by a member", kCarol, kTeam, 0664, {}, kDan, kTeam, &dan, true, true},
        {"a file open to all alike", kCarol, kTeam, 0666, {}, kDan, kTeam, &dan, true, false},
        {"others may write, carol's group only read", kCarol, kCarolGroup, 0646, {}, kDan, kTeam, &dan, false, false},
        {"the writer's group named with more than others", kCarol, kCarolGroup, 0664,
         {{kUserObj, 6, kNoId}, {kGroupObj, 4, kNoId}, {kGroup, 6, kTeam}, {kMask, 6, kNoId}, {kOther, 4, kNoId}},
         kDan, kTeam, &dan, true, true},
        {"a mask narrower than the named entries", kCarol, kCarolGroup, 0640,
         {{kUserObj, 6, kNoId}, {kUser, 7, kErin}, {kGroupObj, 6, kNoId}, {kGroup, 7, kTeam}, {kMask, 4, kNoId},
          {kOther, 0, kNoId}},
         kDan, kTeam, &dan, true, true},
        {"the owner keeps the file, not its group", kCarol, kTeam, 0664, {}, kCarol, kCarolGroup,
         nullptr, true, true},
        {"a new owner whose groups are unknown, all groups alike", kCarol, kTeam, 0644, {}, kFrank, kFrank,
         nullptr, true, true},
        {"a new owner whose groups are unknown, the team apart", kCarol, kTeam, 0664, {}, kFrank, kFrank,
         nullptr, false, false},
        {"the writer's groups give read and write apart", kCarol, kCarolGroup, 0660,
         {{kUserObj, 6, kNoId}, {kGroupObj, 0, kNoId}, {kGroup, 4, kTeam}, {kGroup, 2, kOtherTeam},
          {kMask, 6, kNoId}, {kOther, 0, kNoId}},
         kDan, kTeam, &dan_in_two_teams, false, false},
        // The kernel does not read a list whose mask is empty: erin gets
        // the other bits, not her entry.
        {"a list whose mask is empty", kCarol, kCarolGroup, 0604,
         {{kUserObj, 6, kNoId}, {kUser, 6, kErin}, {kGroupObj, 4, kNoId}, {kMask, 0, kNoId}, {kOther, 4, kNoId}},
         kDan, kCarolGroup, &dan_of_carols_group, true, true},
        {"set-id bits, a named user and the writer named", kCarol, kCarolGroup, 06771,
         {{kUserObj, 7, kNoId}, {kUser, 5, kDan}, {kUser, 7, kErin}, {kGroupObj, 5, kNoId}, {kMask, 7, kNoId},
          {kOther, 1, kNoId}},
         kDan, kTeam, &dan, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const platform::access_rights old = rights_of(c.owner, c.group, c.mode, c.list);
        const credentials* maker = c.maker;
        platform::file_maker made_by;
        if (maker) made_by = {maker->uid, maker->groups};
        platform::access_rights now;
        const bool expressible =
            platform::rights_for_new_owner(old, c.new_owner, c.new_group, maker ? &made_by : nullptr, {}, &now);
        ASSERT_EQ(expressible, c.expressible);
        if (!expressible) continue;
        EXPECT_EQ(now.owner, c.new_owner);
        EXPECT_EQ(now.group, c.new_group);
        EXPECT_EQ(now.has_acl, c.needs_list) << describe(now);
        if (c.new_owner != c.owner) {
            EXPECT_EQ(now.mode & S_ISUID, 0u);
        }
        if (c.new_group != c.group) {
            EXPECT_EQ(now.mode & S_ISGID, 0u);
        }

        const std::string before = dir_ + "/before", after = dir_ + "/after";
        for (const std::string& path : {before, after}) {
            const int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
            ASSERT_GE(fd, 0);
            close(fd);
            removexattr(path.c_str(), "system.posix_acl_access");
        }
        set_rights(before, old);
        set_rights(after, now);
        // Every user the lists name or own, and one they do not, with
        // every set of the groups they name; the new owner, where its
        // groups are known, with those alone.
        std::vector<uid_t> users{c.owner, c.new_owner, kErin, kFrank, kStranger};
        std::vector<gid_t> groups{c.group, c.new_group, kTeam, kOtherTeam};
        for (const entry& e : c.list) {
            if (e.tag == kUser) users.push_back(e.id);
            if (e.tag == kGroup) groups.push_back(e.id);
        }
        std::sort(groups.begin(), groups.end());
        groups.erase(std::unique(groups.begin(), groups.end()), groups.end());
        for (const uid_t uid : users) {
            std::vector<std::vector<gid_t>> sets;
            if (maker && uid == maker->uid) {
                sets.push_back(maker->groups);
            } else {
                for (unsigned bits = 0; bits < (1u << groups.size()); ++bits) {
                    std::vector<gid_t> set;
                    for (size_t i = 0; i < groups.size(); ++i) {
                        if (bits & (1u << i)) set.push_back(groups[i]);
                    }
                    sets.push_back(set);
                }
            }
            for (const auto& set : sets) {
                const std::vector<unsigned> granted = kernel_access({uid, set}, {before, after});
                ASSERT_EQ(granted.size(), 2u);
                std::string in;
                for (const gid_t g : set) in += " " + std::to_string(g);
                EXPECT_EQ(granted[0], granted[1])
                    << "user " << uid << " in groups" << in << "; after: " << describe(now);
            }
        }
        unlink(before.c_str());
        unlink(after.c_str());
    }
}

// In a user namespace every user without a mapping reads as one id, and
// every such group as another (4294967295 in a list): each is a user or
// group of its own, none is named in a list, and where a list would have
// to name one there is none.
TEST_F(AccessRights, AnIdWithoutAMappingIsNoOtherId) {
    constexpr uint32_t kNobody = 65534;
    const platform::unmapped_ids unmapped{kNobody, kNobody};
    const credentials root{0, {0}}, dan_and_nobody{kDan, {kTeam, kNobody}};
    const struct {
        const char* what;
        uid_t owner;
        gid_t group;
        mode_t mode;
        std::vector<entry> list;
        uid_t new_owner;
        gid_t new_group;
        const credentials* maker;
        bool expressible;
        mode_t new_mode;  // when expressible: no list is needed
    } cases[] = {
        // A set-group-id folder of one group, a file of another that shuts
        // its group out: both groups read alike.
        {"the file's group and the folder's", 0, kNobody, 0606, {}, 0, kNobody, &root, false, 0},
        // u:mem:rw-, u:out:---: the second entry is no copy of the first.
        {"two named users, one shut out", kNobody, kNobody, 0666,
         {{kUserObj, 6, kNoId}, {kUser, 6, kNoId}, {kUser, 0, kNoId}, {kGroupObj, 6, kNoId}, {kMask, 6, kNoId},
          {kOther, 6, kNoId}},
         0, 0, &root, false, 0},
        {"an old owner who could also run it", kNobody, kNobody, 0766, {}, 0, 0, &root, false, 0},
        // The new owner may be in the group that reads: its groups are not
        // known.
        {"a maker in a group without a mapping", kCarol, kNobody, 0640, {}, kDan, kTeam, &dan_and_nobody, false, 0},
        {"open to all alike", kNobody, kNobody, 0666, {}, 0, 0, &root, true, 0666},
        {"a named user whose entry changes nothing", kNobody, kNobody, 0666,
         {{kUserObj, 6, kNoId}, {kUser, 6, kNoId}, {kGroupObj, 6, kNoId}, {kMask, 6, kNoId}, {kOther, 6, kNoId}},
         0, 0, &root, true, 0666},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const platform::access_rights old = rights_of(c.owner, c.group, c.mode, c.list);
        const platform::file_maker maker{c.maker->uid, c.maker->groups};
        platform::access_rights now;
        const bool expressible = platform::rights_for_new_owner(old, c.new_owner, c.new_group, &maker, unmapped, &now);
        EXPECT_EQ(expressible, c.expressible) << describe(now);
        if (!expressible || !c.expressible) continue;
        EXPECT_FALSE(now.has_acl) << describe(now);
        EXPECT_EQ(now.mode, c.new_mode);
    }
}

// A read of the rights that runs out of memory (a large user attribute)
// closes the descriptor it opened.
TEST_F(AccessRights, AReadThatRunsOutOfMemoryClosesItsDescriptor) {
    if (!VARPI_OWN_ALLOCATOR) GTEST_SKIP() << "a sanitizer's allocator cannot be made to fail here";
    const std::string path = dir_ + "/a";
    const int fd = open(path.c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    close(fd);
    const std::string value(3000, 'v');
    if (setxattr(path.c_str(), "user.big", value.data(), value.size(), 0) != 0) {
        GTEST_SKIP() << "this file system keeps no user attributes this large";
    }
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    const int dirfd = open(dir_.c_str(), O_PATH | O_DIRECTORY);
    ASSERT_GE(dirfd, 0);
    const auto open_descriptors = [] {
        int count = 0;
        if (DIR* d = opendir("/proc/self/fd")) {
            while (readdir(d) != nullptr) ++count;
            closedir(d);
        }
        return count;
    };
    platform::access_rights rights;
    ASSERT_TRUE(platform::read_access_rights(dirfd, "a", platform::file_id_of(st), &rights));
    const int before = open_descriptors();
    bool threw = false;
    g_fail_from = value.size();
    try {
        platform::read_access_rights(dirfd, "a", platform::file_id_of(st), &rights);
    } catch (const std::bad_alloc&) {
        threw = true;
    }
    g_fail_from = 0;
    EXPECT_TRUE(threw);
    EXPECT_EQ(open_descriptors(), before);
    close(dirfd);
}

}  // namespace
