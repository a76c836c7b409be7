"""End to end: who may read and write a file once varpi has rewritten it.

Every user, with each set of groups, may do to the new file exactly what it
could do to the old one. The reference is the kernel itself: access() in a
process of that user and those groups, for every request (read, write,
execute and their combinations), before and after; getfacl and stat show
what changed when a case fails. A rewrite by a user other than the owner,
or by root where the owner cannot be kept (a refused chown, a user
namespace), gives the file the access list that keeps everyone's access,
or fails the file (status 1) and leaves it as it was.

File systems that ignore or refuse the calls that give a file its rights
are bindfs mounts (where FUSE mounts here) and the hooked program's
VARPI_TEST_RIGHTS, which makes those calls behave the same way anywhere;
those that keep no mode at all are exFAT and NTFS images mounted through
FUSE."""

import contextlib
import os
import shutil
import stat
import subprocess
import tempfile
import unittest

from e2e import VARPI, TempDirTest, stored_png
from test_failures import HOOKED

CAROL, DAN, ERIN, FRANK, GRACE, STRANGER = 4321, 4323, 4325, 4327, 4328, 4399
CAROLS, TEAM, STRANGERS = 4321, 4324, 4399  # groups: carol's own, dan's and erin's, nobody's
# The reason of a file whose owner cannot be kept and whose access no list
# can keep, and its words in a user namespace that leaves ids without a
# mapping.
NO_LIST = "cannot be kept, and no access list gives every user and group the access it had"
UNMAPPED = "a user or group without an id in this user namespace"
# (name, user, groups): carol, her group's frank, the team's dan and erin,
# grace in both groups, and a stranger to all.
PEOPLE = [("carol", CAROL, [CAROLS]), ("frank", FRANK, [CAROLS]), ("dan", DAN, [TEAM]), ("erin", ERIN, [TEAM]),
          ("grace", GRACE, [CAROLS, TEAM]), ("stranger", STRANGER, [STRANGERS])]


def image():
    """RGBA with graded transparency in stored blocks: every rewrite of it
    is smaller than the file."""
    return stored_png(48, 48, lambda x, y: bytes((x * 5 % 256, y * 5 % 256, 99, (x * 7 + y * 3) % 256)))


def granted(path, user, groups):
    """The requests (bit m for the access() mode m, 1 to 7) that the kernel
    grants a process of `user` with `groups` on `path`."""
    r, w = os.pipe()
    pid = os.fork()
    if pid == 0:
        code = 1
        try:
            os.close(r)
            os.setgroups(groups)
            os.setresgid(groups[0], groups[0], groups[0])
            os.setresuid(user, user, user)
            os.write(w, bytes([sum(1 << m for m in range(1, 8) if os.access(path, m))]))
            code = 0
        finally:
            os._exit(code)
    os.close(w)
    data = os.read(r, 1)
    os.close(r)
    os.waitpid(pid, 0)
    return data[0] if data else None


def access_table(path):
    return {name: granted(path, user, groups) for name, user, groups in PEOPLE}


def getfacl(path):
    return subprocess.run(["getfacl", "-cpn", path], stdout=subprocess.PIPE, check=True).stdout.decode()


def user_attributes(path):
    return {a: os.getxattr(path, a) for a in os.listxattr(path) if a.startswith("user.")}


def state(path):
    """All a failed rewrite must leave as it was."""
    st = os.stat(path)
    with open(path, "rb") as f:
        data = f.read()
    return data, (st.st_ino, st.st_uid, st.st_gid, stat.S_IMODE(st.st_mode)), getfacl(path), user_attributes(path)


def runs(args, env=None):
    """Runs a command as it is; returns (status, standard output, standard
    error)."""
    full_env = dict(os.environ, **(env or {}))
    p = subprocess.run(args, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=full_env,
                       timeout=300)
    return p.returncode, p.stdout.decode(), p.stderr.decode()


class RightsTest(TempDirTest):
    """Root, getfacl and setfacl, and a folder whose files take access lists
    and user attributes; the folder is open to all, so that the test users
    may write in it."""

    @classmethod
    def setUpClass(cls):
        if os.geteuid() != 0:
            raise unittest.SkipTest("root is needed to make files of other users and act as them")
        if shutil.which("setfacl") is None or shutil.which("getfacl") is None:
            raise unittest.SkipTest("getfacl and setfacl (package acl) are needed")
        if not HOOKED:
            raise AssertionError("the hooked program is not built")
        # The programs, where every test user may run them.
        cls.bin_dir = tempfile.mkdtemp(prefix="varpi-bin-")
        os.chmod(cls.bin_dir, 0o755)
        cls.varpi = os.path.join(cls.bin_dir, "varpi")
        cls.hooked = os.path.join(cls.bin_dir, "varpi_hooked")
        shutil.copy2(VARPI, cls.varpi)
        shutil.copy2(HOOKED, cls.hooked)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.bin_dir, ignore_errors=True)

    def setUp(self):
        super().setUp()
        os.chmod(self.dir, 0o777)
        probe = self.write("probe", b"")
        if subprocess.run(["setfacl", "-m", "u:%d:rw" % CAROL, probe], stderr=subprocess.DEVNULL).returncode != 0:
            self.skipTest("this file system takes no access lists")
        try:
            os.setxattr(probe, "user.probe", b"1")
        except OSError:
            self.skipTest("this file system keeps no user attributes")
        os.remove(probe)

    def fresh(self):
        self.tearDown()
        self.setUp()

    def make(self, name, owner, group, mode, acl=None, attributes=None):
        """The image as `name`, of `owner` and `group`, with `mode`, the
        access list entries `acl` (setfacl's words) and user attributes."""
        p = self.write(name, image())
        os.chown(p, owner, group)
        os.chmod(p, mode)
        if acl:
            subprocess.run(["setfacl", "-m", acl, p], check=True)
        for key, value in (attributes or {}).items():
            os.setxattr(p, key, value)
        return p

    def assert_outcome(self, expect, path, before, result, access_before=None):
        """`expect`: "same" (written, and stat, getfacl and the user
        attributes as they were), "kept" (written, and every user and group
        with the access it had), or ("fails", words of the reason): status 1,
        the reason on standard error, the file as it was."""
        status, out, err = result
        after = state(path)
        said = "status %s\n%s%s\nbefore: %s\nafter: %s" % (status, out, err, before[1:], after[1:])
        if expect[0] == "fails":
            self.assertEqual(status, 1, said)
            self.assertIn(expect[1], err)
            self.assertEqual(after, before, said)
            return
        self.assertEqual(status, 0, said)
        self.assertLess(len(after[0]), len(before[0]), said)
        self.assertEqual(after[3], before[3], said)
        if expect == "same":
            self.assertEqual((after[1][1:], after[2]), (before[1][1:], before[2]), said)
        else:
            self.assertEqual(access_table(path), access_before, said)


class AnotherUsersRewrite(RightsTest):
    """A file rewritten by someone who cannot keep its owner or group: dan,
    a member of the team; root whose chown is refused (the hooked program);
    root in a user namespace where the owner has no id."""

    def runner(self, who):
        if who == "dan":
            prefix = ["setpriv", "--reuid=%d" % DAN, "--regid=%d" % TEAM, "--clear-groups"]
            if shutil.which("setpriv") is None or runs(prefix + ["true"])[0] != 0:
                self.skipTest("cannot run as another user here (setpriv)")
            return prefix + [self.varpi], None
        if who == "root, chown refused":
            return [self.hooked], {"VARPI_TEST_RIGHTS": "chown-refused"}
        prefix = ["unshare", "-r"]
        if shutil.which("unshare") is None or runs(prefix + ["true"])[0] != 0:
            self.skipTest("cannot make a user namespace here (unshare -r)")
        return prefix + [self.varpi], None

    def test_everyone_keeps_the_access_it_had(self):
        # (what, who rewrites, owner, group, mode, access list, user
        # attributes, outcome)
        cases = [
            # Carol's own file, which she shares with dan alone: erin, of
            # dan's team, gets nothing, and carol keeps her file.
            ("carol's file shared with dan", "dan", CAROL, CAROLS, 0o660, "u:%d:rw" % DAN, None, "kept"),
            # A team file whose mode gives the group what the owner has.
            ("a team file", "dan", CAROL, TEAM, 0o664, None, None, "kept"),
            ("a team file, the group named", "dan", CAROL, CAROLS, 0o644, "g:%d:rw" % TEAM, None, "kept"),
            # The owner may only read: the attribute is set before the mode.
            ("a team file with a user attribute", "dan", CAROL, TEAM, 0o464, None, {"user.tag": b"7"}, "kept"),
            # Others may write, carol's group only read: dan's team would
            # stand for the others, and grace, in both groups, could write.
            ("others more than the group", "dan", CAROL, CAROLS, 0o646, None, None, ("fails", NO_LIST)),
            ("carol's file", "root, chown refused", CAROL, CAROLS, 0o644, None, None, "kept"),
            ("carol's file shared with dan", "root, chown refused", CAROL, CAROLS, 0o640, "u:%d:rw" % DAN, None,
             "kept"),
            ("others more than the group", "root, chown refused", CAROL, CAROLS, 0o646, None, None,
             ("fails", NO_LIST)),
            # Carol may also run her file: a list would have to name her,
            # and the namespace has no id for her.
            ("carol's to run too", "root in a user namespace", CAROL, CAROLS, 0o766, None, None,
             ("fails", UNMAPPED)),
            ("open to all alike", "root in a user namespace", CAROL, CAROLS, 0o666, None, None, "kept"),
        ]
        for what, who, owner, group, mode, acl, attributes, expect in cases:
            with self.subTest(what=what, who=who):
                self.fresh()
                p = self.make("a.png", owner, group, mode, acl, attributes)
                before = state(p)
                access_before = access_table(p) if expect == "kept" else None
                program, env = self.runner(who)
                self.assert_outcome(expect, p, before, runs(program + [p], env), access_before)

    def test_ids_without_a_mapping_are_no_others(self):
        # In `unshare -r` run by one user, every other user reads as one id,
        # every other group as another. (what, who runs it: user, group;
        # the folder's group, set-group-id, or None; the file: owner,
        # group, mode, access list; outcome)
        cases = [
            # The new file takes the folder's group, of strangers; the
            # team, which had no access, would get the others' bits.
            ("a set-group-id folder of another group", (CAROL, CAROLS), STRANGERS, CAROL, TEAM, 0o606, None,
             ("fails", UNMAPPED)),
            ("a set-group-id folder, the file open to all", (CAROL, CAROLS), STRANGERS, CAROL, TEAM, 0o666, None,
             "kept"),
            # Dan may write, erin may not; the stranger writes through the
            # mode bits, and both entries read as one user.
            ("a list that shuts a user out", (STRANGER, STRANGERS), None, CAROL, CAROLS, 0o666,
             "u:%d:rw,u:%d:-" % (DAN, ERIN), ("fails", UNMAPPED)),
            # Carol keeps her file, and its list would name dan again.
            ("her own file, dan named", (CAROL, CAROLS), None, CAROL, CAROLS, 0o640, "u:%d:rw" % DAN,
             ("fails", UNMAPPED)),
        ]
        for what, (user, group), folder_group, owner, file_group, mode, acl, expect in cases:
            with self.subTest(what=what):
                self.fresh()
                if folder_group is not None:
                    os.chown(self.dir, 0, folder_group)
                    os.chmod(self.dir, 0o2777)
                p = self.make("a.png", owner, file_group, mode, acl)
                before = state(p)
                access_before = access_table(p) if expect == "kept" else None
                prefix = ["setpriv", "--reuid=%d" % user, "--regid=%d" % group, "--clear-groups", "unshare", "-r"]
                if shutil.which("setpriv") is None or shutil.which("unshare") is None or \
                        runs(prefix + ["true"])[0] != 0:
                    self.skipTest("another user cannot make a user namespace here (setpriv, unshare -r)")
                self.assert_outcome(expect, p, before, runs(prefix + [self.varpi, p]), access_before)

    def test_a_file_open_to_all_alike_needs_no_list(self):
        p = self.make("a.png", CAROL, TEAM, 0o666)
        program, env = self.runner("dan")
        status, out, err = runs(program + [p], env)
        self.assertEqual(status, 0, out + err)
        st = os.stat(p)
        self.assertEqual((st.st_uid, st.st_gid, stat.S_IMODE(st.st_mode)), (DAN, TEAM, 0o666))
        self.assertNotIn("user:", getfacl(p).replace("user::", ""))


class IgnoredOrRefusedCalls(RightsTest):
    """File systems that answer a call as done and ignore it, refuse it, or
    do not have it: the file has the rights meant, or fails. Each case runs
    on a bindfs mount with the option that does so (where there is one and
    FUSE mounts here) and with the hooked program's imitation."""

    def mount(self, option):
        """Mounts the folder "src" on "mnt" with bindfs `option`; None
        (after saying why) where that cannot be done here."""
        if shutil.which("bindfs") is None or not os.path.exists("/dev/fuse"):
            return None
        os.makedirs(self.path("src"), exist_ok=True)
        os.makedirs(self.path("mnt"), exist_ok=True)
        if subprocess.run(["bindfs", option, self.path("src"), self.path("mnt")], stdout=subprocess.DEVNULL,
                          stderr=subprocess.DEVNULL).returncode != 0:
            return None
        return self.path("mnt")

    def unmount(self):
        subprocess.run(["fusermount", "-u", self.path("mnt")], check=True)

    def test_the_file_has_the_rights_meant_or_fails(self):
        # (what, bindfs option, the hooked program's imitation, the file:
        # owner, group, mode, access list, user attributes; outcome)
        cases = [
            ("mode ignored", "--chmod-ignore", "chmod-ignore", (0, 0, 0o644, None, None),
             ("fails", "gave it mode 0600, not 0644")),
            ("mode ignored, the mode there already", "--chmod-ignore", "chmod-ignore", (0, 0, 0o600, None, None),
             "same"),
            ("no mode call", None, "chmod-enosys", (0, 0, 0o644, None, None),
             ("fails", "cannot set its mode: Function not implemented")),
            ("no mode call, the mode there already", None, "chmod-enosys", (0, 0, 0o600, None, None), "same"),
            ("owner ignored", "--chown-ignore", "chown-ignore", (CAROL, CAROLS, 0o644, None, None), "kept"),
            ("attributes read-only, none there", "--xattr-ro", "xattr-readonly", (0, 0, 0o644, None, None), "same"),
            ("attributes read-only, a list there", "--xattr-ro", "xattr-readonly",
             (0, 0, 0o640, "u:%d:rw" % CAROL, None), ("fails", "cannot set its access list")),
            ("attributes read-only, a user attribute there", "--xattr-ro", "xattr-readonly",
             (0, 0, 0o644, None, {"user.tag": b"7"}), ("fails", "cannot set its attributes")),
        ]
        for what, option, imitation, (owner, group, mode, acl, attributes), expect in cases:
            for by in ("bindfs", "imitation"):
                if by == "bindfs" and option is None:
                    continue
                with self.subTest(what=what, by=by):
                    self.fresh()
                    p = self.make("src/a.png", owner, group, mode, acl, attributes)
                    before = state(p)
                    access_before = access_table(p) if expect == "kept" else None
                    if by == "bindfs":
                        mnt = self.mount(option)
                        if mnt is None:
                            self.skipTest("bindfs cannot mount here")
                        try:
                            result = runs([self.varpi, os.path.join(mnt, "a.png")])
                        finally:
                            self.unmount()
                    else:
                        result = runs([self.hooked, p], {"VARPI_TEST_RIGHTS": imitation})
                    self.assert_outcome(expect, p, before, result, access_before)

    def test_a_new_file(self):
        # A new output has no list to remove, and the attributes are not
        # touched: it is written. A file system that takes the mode a file
        # is made with and ignores a change of it keeps no less than a mode:
        # the new file would stay readable by its owner alone, and fails.
        # (bindfs option, the hooked program's imitation, None or the
        # reason it fails)
        cases = [("--xattr-ro", "xattr-readonly", None),
                 ("--chmod-ignore", "chmod-ignore", "b.jpg: the file system gave it mode 0600, not 0644")]
        for option, imitation, reason in cases:
            for by in ("bindfs", "imitation"):
                with self.subTest(option=option, by=by):
                    self.fresh()
                    self.write("src/b.png", image())
                    old_mask = os.umask(0o022)
                    try:
                        if by == "bindfs":
                            mnt = self.mount(option)
                            if mnt is None:
                                self.skipTest("bindfs cannot mount here")
                            try:
                                result = runs([self.varpi, "-jpeg=80", os.path.join(mnt, "b.png")])
                            finally:
                                self.unmount()
                        else:
                            result = runs([self.hooked, "-jpeg=80", self.path("src/b.png")],
                                          {"VARPI_TEST_RIGHTS": imitation})
                    finally:
                        os.umask(old_mask)
                    if reason is None:
                        self.assertEqual(result[0], 0, result[1] + result[2])
                        self.assertEqual(stat.S_IMODE(os.stat(self.path("src/b.jpg")).st_mode), 0o644)
                    else:
                        self.assertEqual(result[0], 1, result[1] + result[2])
                        self.assertIn(reason, result[2])
                        self.assertFalse(os.path.exists(self.path("src/b.jpg")))


class DrivesThatKeepNoMode(TempDirTest):
    """exFAT (through FUSE, with its default options and with umask=022)
    and NTFS (ntfs-3g without `permissions`), as USB sticks and external
    drives carry them: every file there shows one mode, whatever it was
    made or changed with. Every new output gets that mode, as any new file
    there does, and a rewrite keeps what the old file shows."""

    # (what, the image's maker, the mount command: IMAGE and MNT stand for
    # the image, or the loop device that holds it, and the mount point)
    DRIVES = [
        ("exFAT", ["mkfs.exfat", "IMAGE"], ["mount.exfat-fuse", "IMAGE", "MNT"]),
        ("exFAT, umask=022", ["mkfs.exfat", "IMAGE"], ["mount.exfat-fuse", "-o", "umask=022", "IMAGE", "MNT"]),
        # Every file carol's, as a desktop mounts a drive for its user.
        ("exFAT, carol's", ["mkfs.exfat", "IMAGE"],
         ["mount.exfat-fuse", "-o", "uid=%d,gid=%d" % (CAROL, CAROLS), "IMAGE", "MNT"]),
        ("NTFS", ["mkntfs", "-F", "-Q", "IMAGE"], ["ntfs-3g", "IMAGE", "MNT"]),
    ]

    @contextlib.contextmanager
    def drive(self, make, mount):
        """A fresh image, mounted; the test is skipped where it cannot be
        made or mounted here."""
        if os.geteuid() != 0 or not os.path.exists("/dev/fuse"):
            self.skipTest("root and FUSE are needed to mount a drive image")
        if shutil.which(make[0]) is None or shutil.which(mount[0]) is None:
            self.skipTest("%s and %s are needed (packages exfatprogs, exfat-fuse, ntfs-3g)" % (make[0], mount[0]))
        place = tempfile.mkdtemp(dir=self.dir)
        os.chmod(place, 0o755)
        image_file, mnt = os.path.join(place, "drive.img"), os.path.join(place, "mnt")
        os.mkdir(mnt)
        with open(image_file, "wb") as f:
            f.truncate(16 << 20)
        if runs([image_file if w == "IMAGE" else w for w in make])[0] != 0:
            self.skipTest("%s cannot make an image here" % make[0])
        # exFAT through FUSE wants a block device when root mounts it.
        loop = None
        if mount[0] == "mount.exfat-fuse":
            status, out, _ = runs(["losetup", "-f", "--show", image_file])
            if status != 0:
                self.skipTest("no loop device can be had here (losetup)")
            loop = out.strip()
        device = loop or image_file
        if runs([{"IMAGE": device, "MNT": mnt}.get(w, w) for w in mount])[0] != 0:
            if loop:
                runs(["losetup", "-d", loop])
            self.skipTest("%s cannot mount here" % mount[0])
        try:
            yield mnt
        finally:
            subprocess.run(["umount", mnt], check=True)
            if loop:
                runs(["losetup", "-d", loop])

    def test_new_outputs_and_rewrites(self):
        # Root, and dan where the drive lets others write: the drive shows
        # every file as its mounting user's (or carol's), dan's own
        # included, and dan may change the mode of none.
        outputs = [("-jpeg=80", ["a.jpg"]), ("-webpl", ["a.webp"]), ("-svgz=80", ["a.svgz"]),
                   ("-pngbr", ["a.pngbr"]), ("-aextract", ["a-rgb.png", "a-alpha.png"])]
        os.chmod(self.dir, 0o755)
        varpi = self.path("varpi")
        shutil.copy2(VARPI, varpi)
        for what, make, mount in self.DRIVES:
            for who, program in (("root", [varpi]), ("dan", ["setpriv", "--reuid=%d" % DAN, "--regid=%d" % TEAM,
                                                              "--clear-groups", varpi])):
                with self.subTest(drive=what, who=who), self.drive(make, mount) as mnt:
                    png = os.path.join(mnt, "a.png")
                    with open(png, "wb") as f:
                        f.write(image())
                    # What a new file there gets, whatever it is made with.
                    os.close(os.open(os.path.join(mnt, "probe"), os.O_CREAT | os.O_WRONLY, 0o600))
                    every_file = stat.S_IMODE(os.stat(os.path.join(mnt, "probe")).st_mode)
                    self.assertNotEqual(every_file & ~0o600, 0, "the drive keeps modes after all")
                    if who == "dan" and (not every_file & 0o002 or shutil.which("setpriv") is None):
                        continue
                    for option, names in outputs:
                        status, out, err = runs(program + [option, png])
                        self.assertEqual(status, 0, "%s\n%s%s" % (option, out, err))
                        for name in names:
                            self.assertEqual(stat.S_IMODE(os.stat(os.path.join(mnt, name)).st_mode), every_file,
                                             name)
                    size = os.path.getsize(png)
                    status, out, err = runs(program + [png])
                    self.assertEqual(status, 0, out + err)
                    self.assertLess(os.path.getsize(png), size)
                    self.assertEqual(stat.S_IMODE(os.stat(png).st_mode), every_file)
                    self.assertEqual([n for n in os.listdir(mnt) if n.startswith(".varpi-")], [])

if __name__ == "__main__":
    unittest.main()
