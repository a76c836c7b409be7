// Who may read and write an output: what the atomic writer gives the
// temporary file before it takes the output's name.
//
// A file replaced by a rewrite keeps its permission bits, its POSIX access
// control list and its user attributes (user.*), as a copy that keeps
// everything (cp -a) keeps them: a rewrite neither locks out a user the list
// names nor opens the file to the owning group, whose mode bits stand for
// the list's mask. A new file gets what a file created in its folder with
// mode 0666 gets: the folder's default access list when it has one (the
// umask does not apply then), else 0666 less the umask.
//
// A rewrite that cannot keep the file's owner or group (a user other than
// the owner, root where the file system refuses or ignores the change of
// owner) must still leave every user and group exactly the access it had:
// the new file gets the access list that says so (the old owner and group
// named with their old rights, the new owner and group given no more than
// they had), and fails where no list can.
//
// The lists travel as the kernel's "system.posix_acl_access" and
// "system.posix_acl_default" attributes; a file system without attributes
// or lists simply has none.
//
// In a user namespace that leaves ids without a mapping (unshare -r, a
// rootless container), every such user reads as one number and every such
// group as another (the kernel's overflow ids, 65534 by default; an access
// list shows 4294967295). Such an id is unknown: it is never taken for
// another one, unknown ones included, and never written into a list.
#pragma once

#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

#include "platform/files.h"

namespace platform {

struct access_rights {
    // The owner and group the file is to keep: those of a replaced file; -1
    // for a new file, which belongs to whoever creates it.
    uid_t owner = static_cast<uid_t>(-1);
    gid_t group = static_cast<gid_t>(-1);
    mode_t mode = 0;       // the permission bits, set-id and sticky bits included
    bool has_acl = false;  // an access list beyond what the mode bits say
    std::string acl;       // that list, as the kernel's attribute holds it
    std::vector<std::pair<std::string, std::string>> user_attributes;  // name, value
};

// The rights of the regular file `name` in the folder open as `dirfd` (not
// followed when it is a link). False when they cannot be read, or when the
// file there is no longer the file `id`.
bool read_access_rights(int dirfd, const char* name, const file_id& id, access_rights* rights);

// The rights of a new file in the folder open as `dirfd`, created with mode
// 0666 by a process with the file-creation mask `umask_bits`. False when
// the folder's default list cannot be read.
bool new_file_rights(int dirfd, mode_t umask_bits, access_rights* rights);

// Which step of giving a file its rights failed, and the system's error (0
// when no call failed: the rights cannot be expressed, or the file system
// did not keep what it was given).
struct rights_failure {
    const char* step = nullptr;  // "owner", "attributes", "access list", "mode"
    int error = 0;
};

// Gives the new file open as `fd` (created by this process, readable and
// writable by its owner alone: mode 0600 at most) the rights, in this
// order: the owner and group where the process may keep them (else the
// access list that leaves everyone the access it had), the user
// attributes, the access list (or none, also when it inherited one from
// its folder), the mode bits; then checks that the file has the mode,
// owner, group and list meant. A call the file system does not support
// counts as done when the file already has what it asked for. A file
// system that keeps no mode (exFAT, FAT, NTFS without `permissions`) is
// told by the new file showing more than 0600, which a change of mode
// leaves as it was, whatever the call answered: a new file (no owner to
// keep) there has the one mode it shows every file. False, with the step
// that failed in `why` and the reason noted for the file
// (platform::note_failure, "NAME: REASON" when `name`, the output's name,
// is given), when the rights cannot be given.
bool give_access_rights(int fd, access_rights rights, rights_failure* why, const char* name = nullptr);

// The process that makes a file: its user and every group it acts with
// (the effective group and the supplementary groups).
struct file_maker {
    uid_t user = 0;
    std::vector<gid_t> groups;
};

// The user and group that stand for every id without a mapping in a user
// namespace, besides 4294967295; -1 where every id has one.
struct unmapped_ids {
    uid_t user = static_cast<uid_t>(-1);
    gid_t group = static_cast<gid_t>(-1);
};

// The rights that give a file of `owner` and `group`, in place of `old`'s
// owner and group, exactly the access every user and group had to `old`:
// the POSIX list's own evaluation (owner entry; named users under the
// mask; the owning and named groups, one entry of them covering all that
// is asked, under the mask; other) gives the same answer for every user
// and every set of groups, except that the new owner keeps the access it
// had with the groups of `maker` (the process that made the file, when it
// is the new owner; null when those groups are unknown). An id that
// `unmapped` names, wherever it stands, is a user or group of its own that
// the list cannot name, and a maker in such a group has unknown groups.
// The list is left out where the mode bits say it all. False when no list
// can.
bool rights_for_new_owner(const access_rights& old, uid_t owner, gid_t group, const file_maker* maker,
                          const unmapped_ids& unmapped, access_rights* rights);

// The mode bits and the access list that a file created with `create_mode`
// gets in a folder whose default list is `default_acl` (the kernel's
// attribute): the list's owner, mask (the group entry when there is no
// mask) and other entries keep only the bits of `create_mode`. False when
// the list is damaged.
bool inherit_default_acl(const std::string& default_acl, mode_t create_mode, access_rights* rights);

}  // namespace platform
