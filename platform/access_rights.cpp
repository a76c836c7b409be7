#include "platform/access_rights.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace platform {
namespace {

constexpr char kAccessAcl[] = "system.posix_acl_access";
constexpr char kDefaultAcl[] = "system.posix_acl_default";
constexpr char kUserPrefix[] = "user.";

// The kernel's list format: a little-endian 32-bit version (2), then one
// 8-byte entry per grant: 16-bit tag, 16-bit permission bits, 32-bit id.
constexpr uint32_t kAclVersion = 2;
constexpr size_t kHeaderSize = 4;
constexpr size_t kEntrySize = 8;
enum acl_tag : uint16_t {
    kUserObj = 0x01,
    kUser = 0x02,
    kGroupObj = 0x04,
    kGroup = 0x08,
    kMask = 0x10,
    kOther = 0x20,
};

uint32_t get_le32(const std::string& s, size_t at) {
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(s[at + static_cast<size_t>(i)]);
    return v;
}

uint16_t get_le16(const std::string& s, size_t at) {
    return static_cast<uint16_t>(static_cast<unsigned char>(s[at]) | static_cast<unsigned char>(s[at + 1]) << 8);
}

void put_le16(std::string& s, size_t at, uint16_t v) {
    s[at] = static_cast<char>(v & 0xff);
    s[at + 1] = static_cast<char>(v >> 8);
}

// Where an attribute of an open descriptor is read: the descriptor itself,
// or, for one opened only as a place (O_PATH), its name in /proc.
struct attribute_source {
    int fd;
    bool by_path;
    char path[64];

    explicit attribute_source(int descriptor, bool place_only) : fd(descriptor), by_path(place_only) {
        std::snprintf(path, sizeof path, "/proc/self/fd/%d", descriptor);
    }
    ssize_t get(const char* name, void* value, size_t size) const {
        return by_path ? getxattr(path, name, value, size) : fgetxattr(fd, name, value, size);
    }
    ssize_t list(char* names, size_t size) const {
        return by_path ? listxattr(path, names, size) : flistxattr(fd, names, size);
    }
};

bool no_attributes_here(int error) { return error == ENOTSUP || error == EOPNOTSUPP || error == ENOSYS; }

// One attribute's value; false with *missing set when there is none (or the
// file system keeps none), false without it on any other failure. The size
// is asked first; a value that grows in between is asked again.
bool read_attribute(const attribute_source& src, const char* name, std::string* value, bool* missing) {
    *missing = false;
    for (int attempt = 0; attempt < 4; ++attempt) {
        const ssize_t size = src.get(name, nullptr, 0);
        if (size < 0) {
            *missing = errno == ENODATA || no_attributes_here(errno);
            return false;
        }
        value->resize(static_cast<size_t>(size));
        const ssize_t got = src.get(name, value->data(), value->size());
        if (got >= 0) {
            value->resize(static_cast<size_t>(got));
            return true;
        }
        if (errno != ERANGE) {
            *missing = errno == ENODATA;
            return false;
        }
    }
    return false;
}

// The names of every attribute, each ended by a zero byte.
bool list_attributes(const attribute_source& src, std::string* names) {
    for (int attempt = 0; attempt < 4; ++attempt) {
        const ssize_t size = src.list(nullptr, 0);
        if (size < 0) {
            if (!no_attributes_here(errno)) return false;
            names->clear();
            return true;
        }
        names->resize(static_cast<size_t>(size));
        const ssize_t got = src.list(names->data(), names->size());
        if (got >= 0) {
            names->resize(static_cast<size_t>(got));
            return true;
        }
        if (errno != ERANGE) return false;
    }
    return false;
}

bool read_rights_of(const attribute_source& src, access_rights* rights) {
    bool missing = false;
    rights->has_acl = read_attribute(src, kAccessAcl, &rights->acl, &missing);
    if (!rights->has_acl && !missing) return false;
    if (!rights->has_acl) rights->acl.clear();

    std::string names;
    if (!list_attributes(src, &names)) return false;
    rights->user_attributes.clear();
    for (size_t at = 0; at < names.size();) {
        const char* name = names.c_str() + at;
        const size_t length = std::strlen(name);
        at += length + 1;
        if (std::strncmp(name, kUserPrefix, sizeof kUserPrefix - 1) != 0) continue;
        std::string value;
        if (!read_attribute(src, name, &value, &missing)) {
            if (missing) continue;  // removed since the listing
            return false;
        }
        rights->user_attributes.emplace_back(name, std::move(value));
    }
    return true;
}

}  // namespace

bool read_access_rights(int dirfd, const char* name, dev_t device, ino_t inode, access_rights* rights) {
    // Read through a descriptor of the file itself, so that every attribute
    // comes from the one file. Opened for reading where the process may;
    // otherwise as a place only, whose attributes are read by its /proc name.
    bool place_only = false;
    int fd = openat(dirfd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0 && errno == EACCES) {
        fd = openat(dirfd, name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
        place_only = true;
    }
    if (fd < 0) return false;
    struct stat st;
    bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_dev == device && st.st_ino == inode;
    if (ok) {
        rights->owner = st.st_uid;
        rights->group = st.st_gid;
        rights->mode = st.st_mode & 07777;
        ok = read_rights_of(attribute_source(fd, place_only), rights);
    }
    close(fd);
    return ok;
}

bool inherit_default_acl(const std::string& default_acl, mode_t create_mode, access_rights* rights) {
    const std::string& acl = default_acl;
    if (acl.size() < kHeaderSize || (acl.size() - kHeaderSize) % kEntrySize != 0) return false;
    if (get_le32(acl, 0) != kAclVersion) return false;
    std::string inherited = acl;
    bool has_mask = false;
    for (size_t at = kHeaderSize; at < acl.size(); at += kEntrySize) has_mask = has_mask || get_le16(acl, at) == kMask;

    const unsigned owner_bits = (create_mode >> 6) & 7, group_bits = (create_mode >> 3) & 7, other_bits = create_mode & 7;
    unsigned owner = 0, group = 0, other = 0;
    bool extended = false;
    for (size_t at = kHeaderSize; at < acl.size(); at += kEntrySize) {
        const uint16_t tag = get_le16(acl, at);
        unsigned perm = get_le16(acl, at + 2) & 7u;
        switch (tag) {
            case kUserObj:
                perm &= owner_bits;
                owner = perm;
                break;
            case kGroupObj:
                if (!has_mask) {
                    perm &= group_bits;
                    group = perm;
                }
                break;
            case kMask:
                perm &= group_bits;
                group = perm;
                extended = true;
                break;
            case kOther:
                perm &= other_bits;
                other = perm;
                break;
            case kUser:
            case kGroup:
                extended = true;
                break;
            default:
                return false;
        }
        put_le16(inherited, at + 2, static_cast<uint16_t>(perm));
    }
    rights->mode = static_cast<mode_t>(owner << 6 | group << 3 | other);
    // A list of the owner, group and other entries alone says no more than
    // the mode bits, and the kernel keeps none for it.
    rights->has_acl = extended;
    rights->acl = extended ? inherited : std::string();
    rights->user_attributes.clear();
    return true;
}

bool new_file_rights(int dirfd, mode_t umask_bits, access_rights* rights) {
    *rights = access_rights{};
    rights->mode = 0666 & ~umask_bits;
    // The folder's own descriptor may be a place only (O_PATH): its
    // attributes are then read by its /proc name.
    int flags = fcntl(dirfd, F_GETFL);
    const bool place_only = flags >= 0 && (flags & O_PATH) != 0;
    std::string default_acl;
    bool missing = false;
    if (!read_attribute(attribute_source(dirfd, place_only), kDefaultAcl, &default_acl, &missing)) return missing;
    return inherit_default_acl(default_acl, 0666, rights);
}

bool give_access_rights(int fd, access_rights rights, rights_failure* why) {
    const auto fail = [why](const char* step) {
        why->step = step;
        why->error = errno;
        return false;
    };
    if (rights.owner != static_cast<uid_t>(-1)) {
        // Keeping the owner needs privileges; without them the file belongs
        // to whoever runs the program, as any rewrite would, and keeps at
        // least its group when that user may set it (a member of the
        // group), so that the group keeps its access. The mode is set after
        // the owner, since a change of owner may clear set-id bits.
        if (fchown(fd, rights.owner, rights.group) != 0) (void)!fchown(fd, static_cast<uid_t>(-1), rights.group);
        // A file that did not keep its owner (or group) loses its
        // set-user-id (set-group-id) bit, as a copy does: it would otherwise
        // run as whoever rewrote it.
        struct stat now;
        if (fstat(fd, &now) != 0) return fail("owner");
        if (now.st_uid != rights.owner) rights.mode &= ~static_cast<mode_t>(S_ISUID);
        if (now.st_gid != rights.group) rights.mode &= ~static_cast<mode_t>(S_ISGID);
    }
    if (rights.has_acl) {
        if (fsetxattr(fd, kAccessAcl, rights.acl.data(), rights.acl.size(), 0) != 0) return fail("access list");
    } else if (fremovexattr(fd, kAccessAcl) != 0 && errno != ENODATA && !no_attributes_here(errno)) {
        // A list the file inherited from its folder's default goes: the
        // rights are those given here and no others.
        return fail("access list");
    }
    // After the list: setting a list may clear the set-group-id bit, which
    // the mode brings back where the process may set it.
    if (fchmod(fd, rights.mode) != 0) return fail("mode");
    for (const auto& [name, value] : rights.user_attributes) {
        if (fsetxattr(fd, name.c_str(), value.data(), value.size(), 0) != 0 && !no_attributes_here(errno)) {
            return fail("attributes");
        }
    }
    return true;
}

}  // namespace platform
