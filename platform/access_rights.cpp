#include "platform/access_rights.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "platform/descriptor.h"
#include "platform/failure_reason.h"
#include "platform/test_stops.h"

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
constexpr uint32_t kNoId = 0xffffffffu;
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

void append_le(std::string& s, uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) s.push_back(static_cast<char>(v >> (8 * i) & 0xff));
}

// ---------------------------------------------------------------------------
// The calls that change the new file. In test builds VARPI_TEST_RIGHTS (a
// comma-separated list: test_hook, platform/test_stops.h) makes them behave
// as some file systems do:
//   chmod-ignore    fchmod answers success and changes nothing;
//   chmod-enosys    fchmod answers ENOSYS (a FUSE file system without it);
//   chown-ignore    fchown answers success and changes nothing;
//   chown-refused   fchown answers EPERM, also for root;
//   xattr-readonly  setting or removing an attribute answers EACCES.
bool behaves_as(const char* word) { return test_hook("VARPI_TEST_RIGHTS", word); }

int refused(int error) {
    errno = error;
    return -1;
}

int change_owner(int fd, uid_t owner, gid_t group) {
    if (behaves_as("chown-ignore")) return 0;
    if (behaves_as("chown-refused")) return refused(EPERM);
    return fchown(fd, owner, group);
}

int change_mode(int fd, mode_t mode) {
    if (behaves_as("chmod-ignore")) return 0;
    if (behaves_as("chmod-enosys")) return refused(ENOSYS);
    return fchmod(fd, mode);
}

int set_attribute(int fd, const char* name, const std::string& value) {
    if (behaves_as("xattr-readonly")) return refused(EACCES);
    return fsetxattr(fd, name, value.data(), value.size(), 0);
}

int remove_attribute(int fd, const char* name) {
    if (behaves_as("xattr-readonly")) return refused(EACCES);
    return fremovexattr(fd, name);
}

// ---------------------------------------------------------------------------
// Reading attributes.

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

// One attribute's value; false with *missing set when there is none (or the
// file system keeps none), false without it on any other failure. The size
// is asked first; a value that grows in between is asked again.
bool read_attribute(const attribute_source& src, const char* name, std::string* value, bool* missing) {
    *missing = false;
    for (int attempt = 0; attempt < 4; ++attempt) {
        const ssize_t size = src.get(name, nullptr, 0);
        if (size < 0) {
            *missing = errno == ENODATA || not_supported_here(errno);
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
            if (!not_supported_here(errno)) return false;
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

// ---------------------------------------------------------------------------
// Access lists as entries.

struct acl_entry {
    uint16_t tag;
    uint16_t perm;
    uint32_t id;
};

bool parse_acl(const std::string& acl, std::vector<acl_entry>* entries) {
    if (acl.size() < kHeaderSize || (acl.size() - kHeaderSize) % kEntrySize != 0) return false;
    if (get_le32(acl, 0) != kAclVersion) return false;
    entries->clear();
    for (size_t at = kHeaderSize; at < acl.size(); at += kEntrySize) {
        const uint16_t perm = static_cast<uint16_t>(get_le16(acl, at + 2) & 7u);
        entries->push_back({get_le16(acl, at), perm, get_le32(acl, at + 4)});
    }
    return true;
}

// The entries in the order the kernel wants them (owner, named users,
// owning group, named groups, mask, other), each kind by id.
void sort_entries(std::vector<acl_entry>* entries) {
    std::stable_sort(entries->begin(), entries->end(), [](const acl_entry& a, const acl_entry& b) {
        if (a.tag != b.tag) return a.tag < b.tag;
        return a.id < b.id;
    });
}

std::string acl_of(std::vector<acl_entry> entries) {
    sort_entries(&entries);
    std::string acl;
    append_le(acl, kAclVersion, 4);
    for (const acl_entry& e : entries) {
        append_le(acl, e.tag, 2);
        append_le(acl, e.perm, 2);
        append_le(acl, e.id, 4);
    }
    return acl;
}

// Two lists that grant the same, whatever the order of their entries.
bool same_acl(const std::string& a, const std::string& b) {
    std::vector<acl_entry> ea, eb;
    if (!parse_acl(a, &ea) || !parse_acl(b, &eb) || ea.size() != eb.size()) return false;
    sort_entries(&ea);
    sort_entries(&eb);
    for (size_t i = 0; i < ea.size(); ++i) {
        if (ea[i].tag != eb[i].tag || ea[i].perm != eb[i].perm || ea[i].id != eb[i].id) return false;
    }
    return true;
}

// A list that says no more than the mode bits `mode`: the owner, owning
// group and other entries alone, with the mode's bits.
bool acl_is_mode(const std::string& acl, mode_t mode) {
    std::vector<acl_entry> entries;
    if (!parse_acl(acl, &entries)) return false;
    for (const acl_entry& e : entries) {
        const unsigned bits = e.tag == kUserObj ? (mode >> 6) & 7 : e.tag == kGroupObj ? (mode >> 3) & 7
                                                                   : e.tag == kOther  ? mode & 7
                                                                                      : 8;
        if (bits != e.perm) return false;
    }
    return true;
}

// ---------------------------------------------------------------------------
// Who may do what to a file, as the kernel's list evaluation sees it.
//
// A process whose user owns the file gets the owner's bits. Else, a user
// named in the list gets its entry under the mask. Else, when any of the
// process's groups is the owning group or a named group, the process may
// do what one of those entries, under the mask, allows whole: read and
// write at once needs one entry with both. Else it gets the other bits.
// The model keeps every grant with the mask already applied, so that it
// reads the same under any mask that covers them.
//
// One exception, the kernel's own: where the mask (the mode's group bits)
// is empty, it does not look at the list at all and goes by the mode bits:
// the owner, the owning group (nothing), everyone else the other bits, a
// named user or group too.
//
// The model's ids are wider than the system's: a known id is itself, and
// each unknown one (without a mapping here) gets a number of its own past
// every real id, so that it is no other id: the model holds for whichever
// users and groups they are.

using model_id = uint64_t;
constexpr model_id kFirstUnknown = model_id{1} << 32;

class model_ids {
public:
    explicit model_ids(const unmapped_ids& unmapped) : unmapped_(unmapped) {}
    model_id user(uint32_t id) { return id == kNoId || id == unmapped_.user ? next_++ : id; }
    model_id group(uint32_t id) { return id == kNoId || id == unmapped_.group ? next_++ : id; }

private:
    unmapped_ids unmapped_;
    model_id next_ = kFirstUnknown;
};

struct grant {
    model_id id;
    unsigned perm;
};

struct access_model {
    model_id owner = 0;
    unsigned owner_perm = 0;
    std::vector<grant> users;  // named users, as they apply
    model_id group = 0;
    unsigned group_perm = 0;   // the owning group's entry, under the mask
    std::vector<grant> groups;  // named groups, under the mask
    unsigned other = 0;
};

bool model_of(const access_rights& rights, model_ids* ids, access_model* m) {
    *m = access_model{};
    m->owner = ids->user(rights.owner);
    m->group = ids->group(rights.group);
    m->owner_perm = (rights.mode >> 6) & 7;
    m->group_perm = (rights.mode >> 3) & 7;
    m->other = rights.mode & 7;
    if (!rights.has_acl) return true;
    std::vector<acl_entry> entries;
    if (!parse_acl(rights.acl, &entries)) return false;
    unsigned mask = 7;
    int owner_entries = 0, group_entries = 0, other_entries = 0;
    for (const acl_entry& e : entries) {
        if (e.tag == kMask) mask = e.perm;
    }
    for (const acl_entry& e : entries) {
        switch (e.tag) {
            case kUserObj:
                m->owner_perm = e.perm;
                ++owner_entries;
                break;
            case kUser:  // the kernel names each user once
                m->users.push_back({ids->user(e.id), e.perm & mask});
                break;
            case kGroupObj:
                m->group_perm = e.perm & mask;
                ++group_entries;
                break;
            case kGroup:
                m->groups.push_back({ids->group(e.id), e.perm & mask});
                break;
            case kOther:
                m->other = e.perm;
                ++other_entries;
                break;
            case kMask:
                break;
            default:
                return false;
        }
    }
    if (mask == 0) {
        m->users.clear();
        m->groups.clear();
        m->group_perm = 0;
    }
    return owner_entries == 1 && group_entries == 1 && other_entries == 1;
}

// The mask of a list with the grants of `m`: all that its group class
// grants.
unsigned mask_of(const access_model& m) {
    unsigned mask = m.group_perm;
    for (const grant& g : m.users) mask |= g.perm;
    for (const grant& g : m.groups) mask |= g.perm;
    return mask;
}

// `m` as the kernel reads a list with its grants under mask_of(m): a list
// whose mask is empty counts for nothing, and its named grants go.
access_model as_kernel_reads(access_model m) {
    if (mask_of(m) == 0) {
        m.users.clear();
        m.groups.clear();
    }
    return m;
}

// What a process may ask for at once, as a set of the eight requests (bit
// w for the request of the permission bits w): everything within `perm`.
unsigned requests_within(unsigned perm) {
    unsigned set = 0;
    for (unsigned w = 0; w < 8; ++w) {
        if ((w & ~perm) == 0) set |= 1u << w;
    }
    return set;
}

bool in_group_class(const access_model& m, model_id gid) {
    return m.group == gid || std::any_of(m.groups.begin(), m.groups.end(), [&](const grant& g) { return g.id == gid; });
}

// The requests that the entries of group `gid` grant.
unsigned group_requests(const access_model& m, model_id gid) {
    unsigned set = 0;
    if (m.group == gid) set |= requests_within(m.group_perm);
    for (const grant& g : m.groups) {
        if (g.id == gid) set |= requests_within(g.perm);
    }
    return set;
}

// The requests granted to user `uid` whatever its groups: true when it owns
// the file or is named in its list.
bool user_requests(const access_model& m, model_id uid, unsigned* set) {
    if (uid == m.owner) {
        *set = requests_within(m.owner_perm);
        return true;
    }
    for (const grant& g : m.users) {
        if (g.id == uid) {
            *set = requests_within(g.perm);
            return true;
        }
    }
    return false;
}

// The requests granted to a process of the group class with `groups`.
unsigned requests_of_groups(const access_model& m, const std::vector<gid_t>& groups) {
    unsigned set = 0;
    bool matched = false;
    for (const gid_t gid : groups) {
        if (in_group_class(m, gid)) {
            matched = true;
            set |= group_requests(m, gid);
        }
    }
    return matched ? set : requests_within(m.other);
}

std::vector<model_id> group_class(const access_model& m) {
    std::vector<model_id> ids{m.group};
    for (const grant& g : m.groups) ids.push_back(g.id);
    return ids;
}

// Whether a process that is neither owner nor named gets `set` whatever its
// groups: the other entry and every group's entries grant just that.
bool same_for_any_groups(const access_model& m, unsigned set) {
    if (requests_within(m.other) != set) return false;
    for (const model_id gid : group_class(m)) {
        if (group_requests(m, gid) != set) return false;
    }
    return true;
}

// Whether `a` and `b` grant every process the same requests, except that
// the maker of the file is compared with its own groups only (when known).
//
// For a process neither owner nor named, with groups S: when S meets the
// group class, the union of what its matching groups grant, else the other
// entry. The two agree for every S when they agree for every single group
// (a group of one class only standing for the other entry there) and, where
// the classes differ, every group of both grants at least the other entry:
// else a process in a group of one class only and in a group of both would
// get the other entry's requests in one and not in the other.
bool same_access(const access_model& a, const access_model& b, const file_maker* maker) {
    if (a.other != b.other) return false;
    const unsigned other = requests_within(a.other);
    std::vector<model_id> gids = group_class(a);
    for (const model_id gid : group_class(b)) gids.push_back(gid);
    bool classes_differ = false;
    for (const model_id gid : gids) {
        const bool in_a = in_group_class(a, gid), in_b = in_group_class(b, gid);
        const unsigned from_a = in_a ? group_requests(a, gid) : other;
        const unsigned from_b = in_b ? group_requests(b, gid) : other;
        if (from_a != from_b) return false;
        classes_differ = classes_differ || in_a != in_b;
    }
    if (classes_differ) {
        for (const model_id gid : gids) {
            const bool in_both = in_group_class(a, gid) && in_group_class(b, gid);
            if (in_both && (other & ~group_requests(a, gid)) != 0) return false;
        }
    }

    // The owners and named users: the same fixed requests, or fixed in one
    // and the same whatever the groups in the other.
    std::vector<model_id> uids{a.owner, b.owner};
    for (const grant& g : a.users) uids.push_back(g.id);
    for (const grant& g : b.users) uids.push_back(g.id);
    for (const model_id uid : uids) {
        unsigned in_a = 0, in_b = 0;
        const bool fixed_a = user_requests(a, uid, &in_a), fixed_b = user_requests(b, uid, &in_b);
        if (fixed_a && fixed_b) {
            if (in_a != in_b) return false;
        } else if (fixed_a != fixed_b) {
            const access_model& by_groups = fixed_a ? b : a;
            const unsigned fixed = fixed_a ? in_a : in_b;
            if (maker && uid == maker->user) {
                if (requests_of_groups(by_groups, maker->groups) != fixed) return false;
            } else if (!same_for_any_groups(by_groups, fixed)) {
                return false;
            }
        }
    }
    return true;
}

void remove_id(std::vector<grant>* grants, model_id id) {
    grants->erase(std::remove_if(grants->begin(), grants->end(), [id](const grant& g) { return g.id == id; }),
                  grants->end());
}

// The permission bits whose requests are exactly `set`; false when `set`
// is no such set (read alone and write alone, say, but not both at once).
bool bits_of(unsigned set, unsigned* perm) {
    unsigned all = 0;
    for (unsigned w = 0; w < 8; ++w) {
        if (set & (1u << w)) all |= w;
    }
    *perm = all;
    return requests_within(all) == set;
}

}  // namespace

bool read_access_rights(int dirfd, const char* name, const file_id& id, access_rights* rights) {
    // Read through a descriptor of the file itself, so that every attribute
    // comes from the one file. Opened for reading where the process may;
    // otherwise as a place only, whose attributes are read by its /proc name.
    bool place_only = false;
    int opened = openat(dirfd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (opened < 0 && errno == EACCES) {
        opened = openat(dirfd, name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
        place_only = true;
    }
    const owned_descriptor fd(opened);
    if (fd.get() < 0) return false;
    struct stat st;
    if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || !(file_id_of(st) == id)) return false;
    rights->owner = st.st_uid;
    rights->group = st.st_gid;
    rights->mode = st.st_mode & 07777;
    return read_rights_of(attribute_source(fd.get(), place_only), rights);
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

bool rights_for_new_owner(const access_rights& old, uid_t new_owner, gid_t new_group, const file_maker* maker,
                          const unmapped_ids& unmapped, access_rights* rights) {
    model_ids ids(unmapped);
    access_model was;
    if (!model_of(old, &ids, &was)) return false;
    const model_id owner = ids.user(new_owner), group = ids.group(new_group);
    // A maker in a group without a mapping may be in any group the list
    // names by an unknown id: its groups are unknown.
    if (maker && std::any_of(maker->groups.begin(), maker->groups.end(),
                             [&](gid_t g) { return g == kNoId || g == unmapped.group; })) {
        maker = nullptr;
    }

    access_model now;
    now.owner = owner;
    now.group = group;
    now.other = was.other;
    // The new owner keeps what it could do: as the old owner, as a named
    // user, else as its groups gave it (or the other entry).
    unsigned owner_requests = 0;
    if (!user_requests(was, owner, &owner_requests)) {
        owner_requests = maker && maker->user == owner ? requests_of_groups(was, maker->groups)
                                                       : requests_within(was.other);
    }
    if (!bits_of(owner_requests, &now.owner_perm)) return false;
    // The old owner, named with its own bits; the other named users as they
    // were (the new owner's entry is its owner entry now).
    now.users = was.users;
    remove_id(&now.users, was.owner);
    remove_id(&now.users, owner);
    if (owner != was.owner) now.users.push_back({was.owner, was.owner_perm});

    // The old owning group, named with its bits; the new one keeps what it
    // had as a named group, else stands for no more than the other entry
    // (a member of it and of no other group of the list got just that).
    now.groups = was.groups;
    if (group == was.group) {
        now.group_perm = was.group_perm;
    } else {
        now.groups.push_back({was.group, was.group_perm});
        const auto new_group = [&](const grant& g) { return g.id == group; };
        const auto named = std::find_if(now.groups.begin(), now.groups.end(), new_group);
        if (named != now.groups.end()) {
            now.group_perm = named->perm;
            now.groups.erase(named);
        } else {
            now.group_perm = was.other;
        }
    }

    // Named entries that change nothing go, so that the list stays as short
    // as it can and is left out where the mode bits say it all.
    for (size_t i = now.users.size(); i-- > 0;) {
        access_model without = now;
        without.users.erase(without.users.begin() + static_cast<long>(i));
        if (same_access(was, as_kernel_reads(without), maker)) now = without;
    }
    for (size_t i = now.groups.size(); i-- > 0;) {
        access_model without = now;
        without.groups.erase(without.groups.begin() + static_cast<long>(i));
        if (same_access(was, as_kernel_reads(without), maker)) now = without;
    }
    now = as_kernel_reads(now);
    if (!same_access(was, now, maker)) return false;
    // A list names only ids that have a mapping here.
    const auto unknown = [](const grant& g) { return g.id >= kFirstUnknown; };
    if (std::any_of(now.users.begin(), now.users.end(), unknown)) return false;
    if (std::any_of(now.groups.begin(), now.groups.end(), unknown)) return false;

    *rights = old;
    rights->owner = new_owner;
    rights->group = new_group;
    // A file that did not keep its owner (or group) loses its set-user-id
    // (set-group-id) bit, as a copy does: it would otherwise run as whoever
    // rewrote it.
    mode_t special = old.mode & 07000;
    if (owner != was.owner) special &= ~static_cast<mode_t>(S_ISUID);
    if (group != was.group) special &= ~static_cast<mode_t>(S_ISGID);
    const bool extended = !now.users.empty() || !now.groups.empty();
    const unsigned mask = mask_of(now);
    rights->mode = special | static_cast<mode_t>(now.owner_perm << 6 | mask << 3 | now.other);
    rights->has_acl = extended;
    rights->acl.clear();
    if (extended) {
        std::vector<acl_entry> entries;
        entries.push_back({kUserObj, static_cast<uint16_t>(now.owner_perm), kNoId});
        for (const grant& g : now.users) {
            entries.push_back({kUser, static_cast<uint16_t>(g.perm), static_cast<uint32_t>(g.id)});
        }
        entries.push_back({kGroupObj, static_cast<uint16_t>(now.group_perm), kNoId});
        for (const grant& g : now.groups) {
            entries.push_back({kGroup, static_cast<uint16_t>(g.perm), static_cast<uint32_t>(g.id)});
        }
        entries.push_back({kMask, static_cast<uint16_t>(mask), kNoId});
        entries.push_back({kOther, static_cast<uint16_t>(now.other), kNoId});
        rights->acl = acl_of(std::move(entries));
    }
    return true;
}

namespace {

// One run of giving a file its rights: what failed, and why, for the
// caller and for the file's reason.
class rights_giver {
public:
    rights_giver(int fd, rights_failure* why, const char* name) : fd_(fd), why_(why), name_(name ? name : "") {}

    // The owner or group (`what`) of the replaced file `old` could not be
    // kept: the file gets a list in their stead.
    void owner_not_kept(const char* what, const access_rights& old) {
        not_kept_ = what;
        old_owner_ = static_cast<unsigned>(old.owner);
        old_group_ = static_cast<unsigned>(old.group);
    }

    // A call failed with errno.
    bool call_failed(const char* step) {
        const int error = errno;
        note(step, error);
        const char* sep = *name_ ? ": " : "";
        if (not_kept_ && std::strcmp(step, "access list") == 0) {
            note_system_failure(error, "%s%sits %s (%u:%u) cannot be kept, and the access list that leaves every "
                                "user and group the access it had cannot be set", name_, sep, not_kept_, old_owner_,
                                old_group_);
        } else {
            note_system_failure(error, "%s%scannot set its %s", name_, sep, step);
        }
        return false;
    }

    // The rights cannot be given, or the file does not have them; `format`
    // says why.
    template <typename... Args>
    bool refused(const char* step, const char* format, Args... args) {
        note(step, 0);
        char reason[256];
        std::snprintf(reason, sizeof reason, format, args...);
        note_failure("%s%s%s", name_, *name_ ? ": " : "", reason);
        return false;
    }

    int fd() const { return fd_; }

private:
    void note(const char* step, int error) {
        why_->step = step;
        why_->error = error;
    }

    int fd_;
    rights_failure* why_;
    const char* name_;
    const char* not_kept_ = nullptr;
    unsigned old_owner_ = 0, old_group_ = 0;
};

// The access list the file has now: false on a failure to read it; an
// empty list where it has none or the file system keeps none.
bool current_acl(int fd, std::string* acl) {
    bool missing = false;
    if (read_attribute(attribute_source(fd, false), kAccessAcl, acl, &missing)) return true;
    acl->clear();
    return missing;
}

// The process that made the file, when it owns it: a file system that
// makes files of another user (root squashed on a network file system)
// leaves that user's groups unknown.
bool maker_of(uid_t owner, file_maker* maker) {
    if (geteuid() != owner) return false;
    maker->user = owner;
    maker->groups.assign(1, getegid());
    const int count = getgroups(0, nullptr);
    if (count > 0) {
        std::vector<gid_t> extra(static_cast<size_t>(count));
        const int got = getgroups(count, extra.data());
        if (got > 0) maker->groups.insert(maker->groups.end(), extra.begin(), extra.begin() + got);
    }
    return true;
}

// The overflow id that the file `overflow` holds (65534 where it cannot be
// read) when the id map `map` leaves any id without a mapping; -1 when it
// maps every id.
uint32_t unmapped_id(const char* map, const char* overflow) {
    uint64_t mapped = 0;
    unsigned long inside = 0, outside = 0, count = 0, id = 65534;
    if (std::FILE* f = std::fopen(map, "re")) {
        while (std::fscanf(f, "%lu %lu %lu", &inside, &outside, &count) == 3) mapped += count;
        std::fclose(f);
    }
    if (mapped >= kNoId) return kNoId;
    if (std::FILE* f = std::fopen(overflow, "re")) {
        if (std::fscanf(f, "%lu", &id) != 1) id = 65534;
        std::fclose(f);
    }
    return static_cast<uint32_t>(id);
}

// The ids that stand for every user and group without a mapping in this
// process's user namespace.
const unmapped_ids& unmapped_here() {
    static const unmapped_ids ids{unmapped_id("/proc/self/uid_map", "/proc/sys/kernel/overflowuid"),
                                  unmapped_id("/proc/self/gid_map", "/proc/sys/kernel/overflowgid")};
    return ids;
}

const char* owner_or_group(bool owner_kept, bool group_kept) {
    return !owner_kept && !group_kept ? "owner and group" : !owner_kept ? "owner" : "group";
}

// The owner and group where the process may keep them. Where the file
// did not keep them (a user other than the owner, a file system that
// refuses or ignores the change), `rights` becomes what leaves everyone
// the access it had, when a list can say it.
bool give_owner(rights_giver& giver, access_rights* rights) {
    if (rights->owner == static_cast<uid_t>(-1)) return true;
    // Keeping the owner needs privileges; without them the file belongs to
    // whoever runs the program, and keeps at least its group when that user
    // may set it (a member of the group). What counts is what the file has
    // afterwards, whatever the calls answered.
    if (change_owner(giver.fd(), rights->owner, rights->group) != 0) {
        (void)change_owner(giver.fd(), static_cast<uid_t>(-1), rights->group);
    }
    struct stat now;
    if (fstat(giver.fd(), &now) != 0) return giver.call_failed("owner");
    // An id without a mapping is no other one: two such owners may be two
    // users.
    const unmapped_ids& unmapped = unmapped_here();
    const bool owner_kept = now.st_uid == rights->owner && now.st_uid != unmapped.user;
    const bool group_kept = now.st_gid == rights->group && now.st_gid != unmapped.group;
    if (owner_kept && group_kept) return true;
    const char* not_kept = owner_or_group(owner_kept, group_kept);
    file_maker maker;
    const bool maker_known = maker_of(now.st_uid, &maker);
    access_rights kept;
    if (!rights_for_new_owner(*rights, now.st_uid, now.st_gid, maker_known ? &maker : nullptr, unmapped, &kept)) {
        const bool namespaced = unmapped.user != kNoId || unmapped.group != kNoId;
        return giver.refused("owner",
                             "its %s (%u:%u) cannot be kept, and no access list gives every user and group the "
                             "access it had%s",
                             not_kept, static_cast<unsigned>(rights->owner), static_cast<unsigned>(rights->group),
                             namespaced ? " (none may name a user or group without an id in this user namespace)"
                                        : "");
    }
    giver.owner_not_kept(not_kept, *rights);
    *rights = std::move(kept);
    return true;
}

// The user attributes, before the list and the mode: setting one needs
// write access to the file, which its final bits may not give its owner.
bool give_user_attributes(rights_giver& giver, const access_rights& rights) {
    for (const auto& [name, value] : rights.user_attributes) {
        if (set_attribute(giver.fd(), name.c_str(), value) == 0) continue;
        const int error = errno;
        std::string there;
        bool missing = false;
        if (not_supported_here(error) &&
            read_attribute(attribute_source(giver.fd(), false), name.c_str(), &there, &missing) && there == value) {
            continue;
        }
        errno = error;
        return giver.call_failed("attributes");
    }
    return true;
}

bool give_acl(rights_giver& giver, const access_rights& rights) {
    std::string there;
    if (rights.has_acl) {
        // A kept list cannot name again a user or group without a mapping
        // here, which it shows as 4294967295.
        std::vector<acl_entry> entries;
        const auto unmapped = [](const acl_entry& e) { return e.id == kNoId && (e.tag & (kUser | kGroup)); };
        if (parse_acl(rights.acl, &entries) && std::any_of(entries.begin(), entries.end(), unmapped)) {
            return giver.refused("access list",
                                 "its access list names a user or group without an id in this user namespace");
        }
        if (set_attribute(giver.fd(), kAccessAcl, rights.acl) == 0) return true;
        const int error = errno;
        if (not_supported_here(error) && current_acl(giver.fd(), &there) && !there.empty() &&
            same_acl(there, rights.acl)) {
            return true;
        }
        errno = error;
        return giver.call_failed("access list");
    }
    // A list the file inherited from its folder's default goes: the rights
    // are those given here and no others. A file without one is left alone,
    // so that a file system whose attributes cannot be changed writes such
    // files all the same.
    if (!current_acl(giver.fd(), &there)) return giver.call_failed("access list");
    if (there.empty()) return true;
    if (remove_attribute(giver.fd(), kAccessAcl) == 0) return true;
    const int error = errno;
    if (error == ENODATA) return true;
    errno = error;
    return giver.call_failed("access list");
}

// The mode bits. A file system that keeps no mode (exFAT, FAT, NTFS
// without `permissions`) shows every file with one mode of its own: the new
// file, made with 0600 at most, showed more (`made`), and a change of mode
// (done, refused or not there) leaves it as it was. A new file there has
// what every new file in its folder gets, and a rewrite what the old file
// showed, or fails (check_rights). A file system that takes the mode a file
// is made with but ignores a change (bindfs --chmod-ignore) showed 0600 or
// less, and a file that should have another mode fails there.
bool give_mode(rights_giver& giver, mode_t made, access_rights* rights) {
    const int error = change_mode(giver.fd(), rights->mode) == 0 ? 0 : errno;
    struct stat now;
    if (fstat(giver.fd(), &now) != 0) return giver.call_failed("mode");
    const mode_t shown = now.st_mode & 07777;
    const bool keeps_no_mode = (made & ~0600u) != 0 && shown == made;
    if (keeps_no_mode && rights->owner == static_cast<uid_t>(-1)) rights->mode = shown;
    if (keeps_no_mode || error == 0 || (not_supported_here(error) && shown == rights->mode)) return true;
    errno = error;
    return giver.call_failed("mode");
}

// What the file has once every call is made: a file system may ignore a
// call that it answers as done.
bool check_rights(rights_giver& giver, const access_rights& rights) {
    struct stat now;
    if (fstat(giver.fd(), &now) != 0) return giver.call_failed("mode");
    if (rights.owner != static_cast<uid_t>(-1) && (now.st_uid != rights.owner || now.st_gid != rights.group)) {
        return giver.refused("owner", "the file system gave it owner %u:%u, not %u:%u",
                             static_cast<unsigned>(now.st_uid), static_cast<unsigned>(now.st_gid),
                             static_cast<unsigned>(rights.owner), static_cast<unsigned>(rights.group));
    }
    if ((now.st_mode & 07777) != rights.mode) {
        return giver.refused("mode", "the file system gave it mode %04o, not %04o",
                             static_cast<unsigned>(now.st_mode & 07777), static_cast<unsigned>(rights.mode));
    }
    std::string there;
    if (!current_acl(giver.fd(), &there)) return giver.call_failed("access list");
    // A list that says no more than the mode bits is one the kernel keeps
    // none of, and none there is as good as one of those.
    const bool as_meant = there.empty()     ? !rights.has_acl || acl_is_mode(rights.acl, rights.mode)
                          : rights.has_acl ? same_acl(there, rights.acl)
                                           : acl_is_mode(there, rights.mode);
    if (!as_meant) return giver.refused("access list", "the file system did not keep the access list it was given");
    return true;
}

}  // namespace

bool give_access_rights(int fd, access_rights rights, rights_failure* why, const char* name) {
    rights_giver giver(fd, why, name);
    struct stat made;
    if (fstat(fd, &made) != 0) return giver.call_failed("mode");
    return give_owner(giver, &rights) && give_user_attributes(giver, rights) && give_acl(giver, rights) &&
           give_mode(giver, made.st_mode & 07777, &rights) && check_rights(giver, rights);
}

}  // namespace platform
