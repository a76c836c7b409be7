// What a file made in a folder with a default access list gets, worked out
// by the program and compared with what the kernel gives a file created
// there with the same mode; and a list the kernel refuses fails the file.
#include "platform/access_rights.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "tests/codec/test_support.h"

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

}  // namespace
