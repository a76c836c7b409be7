"""End to end: the world around a run. Another user or program changes the
file system while varpi works, and varpi must neither lose data nor reach
outside the tree it was given: a rewrite keeps who may read the file (its
access list and user attributes), neither a folder swapped for a link nor a
link in a walked folder sends a read or a write elsewhere, a fifo swapped in
blocks nothing, and a file saved at the very last moment before a rename is
kept (names of one file, hard links, are in test_threads.py). The hooked
program stops itself at a named moment of a file's road
(VARPI_TEST_STOP_AT); the test changes the folder there and lets it go on.
getfacl, Pillow and libpng are the references."""

import os
import shutil
import signal
import stat
import subprocess
import time
import unittest

from e2e import (NOT_FOUND, VARPI, TempDirTest, default_signals, process_state, read_stderr_until, run, run_process,
                 stored_png, temp_files)
from test_failures import HOOKED

def image():
    """RGBA with graded transparency in stored blocks: every output of it,
    and every rewrite, is smaller than the file."""
    return stored_png(48, 48, lambda x, y: bytes((x * 5 % 256, y * 5 % 256, 99, (x * 7 + y * 3) % 256)))


def run_stopped(args, stop, change, env=None, timeout=120):
    """Runs the hooked program with VARPI_TEST_STOP_AT=`stop`; once it has
    stopped itself there, calls change() and lets it go on. Returns (exit
    status, standard output), or (None, output) when the run did not end
    within `timeout` seconds after it went on (it is killed then)."""
    def act(_):
        change()
    status, out, _ = run_with_stops(args, [(stop, act)], env, timeout)
    return status, out


def run_with_stops(args, stops, env=None, timeout=120):
    """Runs the hooked program stopping at each moment of `stops`, a list of
    (moment, change), in the order they come: once the process has stopped
    itself at a moment, change(process) acts on the folder (or ends the
    process, returning "ended") and the process goes on. Returns (exit
    status, standard output, standard error); a run that does not end
    within `timeout` seconds of its last stop is killed (status None)."""
    moments = ",".join(moment for moment, _ in stops)
    p = subprocess.Popen([HOOKED] + args, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                         preexec_fn=default_signals,
                         env=dict(os.environ, **dict(env or {}, VARPI_TEST_STOP_AT=moments)))
    said = b""
    try:
        for moment, change in stops:
            wanted = ("varpi: stopped at %s\n" % moment.split(":")[0]).encode()
            said = read_stderr_until(p, wanted, 300, said)
            if wanted not in said:
                raise AssertionError("the run never stopped at %s: %r" % (moment, said))
            said = said.replace(wanted, b"", 1)
            while process_state(p.pid) != "T":
                time.sleep(0.01)
            if change(p) != "ended":
                p.send_signal(signal.SIGCONT)
        out, err = p.communicate(timeout=timeout)
        return p.returncode, out.decode(), (said + err).decode()
    except subprocess.TimeoutExpired:
        p.kill()
        out, err = p.communicate()
        return None, out.decode(), (said + err).decode()
    finally:
        if p.poll() is None:
            p.kill()
            p.wait()


def varpi_names(folder):
    """The names the program's temporary files and the files it keeps
    take in a folder."""
    return sorted(n for n in os.listdir(folder) if n.startswith(".varpi-") or ".varpi-old-" in n)


def killed(p):
    p.kill()
    p.wait()
    return "ended"


def files_under(folder):
    """Every entry below `folder`: files by their bytes, links by target,
    other entries by kind."""
    result = {}
    for root, dirs, files in os.walk(folder):
        for name in dirs + files:
            p = os.path.join(root, name)
            st = os.lstat(p)
            key = os.path.relpath(p, folder)
            if stat.S_ISLNK(st.st_mode):
                result[key] = ("link", os.readlink(p))
            elif stat.S_ISREG(st.st_mode):
                with open(p, "rb") as f:
                    result[key] = f.read()
            else:
                result[key] = stat.S_IFMT(st.st_mode)
    return result


class HookedTest(TempDirTest):
    def setUp(self):
        super().setUp()
        self.assertTrue(HOOKED, "the hooked program is not built")

    def fresh(self):
        self.tearDown()
        self.setUp()


class AccessRights(HookedTest):
    """A rewrite keeps who may read and write the file: its access list and
    user attributes, not only its mode; a new output gets what any file made
    in its folder gets."""

    def setUp(self):
        super().setUp()
        if shutil.which("setfacl") is None or shutil.which("getfacl") is None:
            self.skipTest("getfacl and setfacl (package acl) are needed")
        probe = self.write("probe", b"")
        if subprocess.run(["setfacl", "-m", "u:4321:rw", probe], stderr=subprocess.DEVNULL).returncode != 0:
            self.skipTest("this file system takes no access lists")
        os.remove(probe)

    def acl(self, name):
        """The access list as getfacl prints it, with numbers for names."""
        out = subprocess.run(["getfacl", "-cpn", self.path(name)], stdout=subprocess.PIPE, check=True).stdout
        return out.decode()

    def user_attributes(self, name):
        p = self.path(name)
        return {a: os.getxattr(p, a) for a in os.listxattr(p) if a.startswith("user.")}

    def restrict(self, name):
        """Mode 0600 and an access list that lets user 4321 read and write:
        the mode's group bits now stand for the list's mask (rw-), while the
        owning group itself may do nothing. Also a user attribute, and,
        for root, another owner."""
        p = self.path(name)
        os.chmod(p, 0o600)
        subprocess.run(["setfacl", "-m", "u:4321:rw,g::-", p], check=True)
        os.setxattr(p, "user.origin", b"camera 7")
        if os.geteuid() == 0:
            os.chown(p, 4321, 4322)

    def test_a_replaced_file_keeps_its_access_list_and_attributes(self):
        big = bytes(range(256)) * 200  # larger than any output of the image
        # (options, files there before, the file that is replaced)
        cases = [
            ([], {}, "a.png"),
            (["-jpeg=80"], {"a.jpg": big}, "a.jpg"),
            (["-aextract"], {"a-rgb.png": big, "a-alpha.png": big}, "a-alpha.png"),
        ]
        for options, there, replaced in cases:
            with self.subTest(options=options):
                self.fresh()
                self.write("a.png", image())
                for name, data in there.items():
                    self.write(name, data)
                self.restrict(replaced)
                before = (self.acl(replaced), self.user_attributes(replaced), os.stat(self.path(replaced)).st_mode)
                status, out = run(options + [self.path("a.png")])
                self.assertEqual(status, 0, out)
                self.assertNotEqual(self.read(replaced), there.get(replaced, image()))
                after = (self.acl(replaced), self.user_attributes(replaced), os.stat(self.path(replaced)).st_mode)
                self.assertEqual(after, before)

    def test_set_id_bits_go_with_an_owner_that_cannot_be_kept(self):
        # Another user rewrites the file: it becomes that user's, and a
        # set-user-id (set-group-id) bit would make it run as that user (or
        # group), so the bit goes, as with a copy.
        if os.geteuid() != 0 or shutil.which("setpriv") is None:
            self.skipTest("root and setpriv are needed to run as another user")
        os.chmod(self.dir, 0o777)
        binary = self.dir + "-varpi"
        shutil.copy2(VARPI, binary)
        self.addCleanup(os.remove, binary)
        for mode in (0o4777, 0o2777, 0o6777):
            with self.subTest(mode=oct(mode)):
                p = self.write("a.png", image())
                os.chown(p, 4321, 4322)
                os.chmod(p, mode)
                status = subprocess.run(["setpriv", "--reuid=4323", "--regid=4324", "--clear-groups", binary, p],
                                        stdout=subprocess.DEVNULL).returncode
                self.assertEqual(status, 0)
                st = os.stat(p)
                self.assertEqual((st.st_uid, st.st_gid), (4323, 4324))
                self.assertEqual(stat.S_IMODE(st.st_mode), mode & 0o777)

    def test_a_new_output_gets_what_its_folder_gives_new_files(self):
        # A folder whose default list names a user and closes the file to
        # others; the umask of the run would close it to the group too, but
        # where a default list stands the umask does not apply.
        for default in ["u:4321:rwx,g::r-x,o::---,m::rwx", None]:
            with self.subTest(default=default):
                self.fresh()
                self.write("a.png", image())
                if default:
                    subprocess.run(["setfacl", "-d", "-m", default, self.dir], check=True)
                old_mask = os.umask(0o077)
                try:
                    # What any program's new file gets there: open with 0666.
                    os.close(os.open(self.path("reference"), os.O_CREAT | os.O_WRONLY, 0o666))
                    status, out = run(["-jpeg=80", self.path("a.png")])
                finally:
                    os.umask(old_mask)
                self.assertEqual(status, 0, out)
                self.assertEqual(self.acl("a.jpg"), self.acl("reference"))
                self.assertEqual(os.stat(self.path("a.jpg")).st_mode, os.stat(self.path("reference")).st_mode)

    def test_a_file_without_a_list_gets_none_from_its_folder(self):
        # The file was made before its folder had a default list: its
        # rewrite keeps the plain mode, not what new files get there.
        self.write("a.png", image(), mode=0o640)
        subprocess.run(["setfacl", "-d", "-m", "u:4321:rwx", self.dir], check=True)
        subprocess.run(["setfacl", "-b", self.path("a.png")], check=True)
        before = self.acl("a.png")
        status, out = run([self.path("a.png")])
        self.assertEqual(status, 0, out)
        self.assertEqual(self.acl("a.png"), before)
        self.assertEqual(stat.S_IMODE(os.stat(self.path("a.png")).st_mode), 0o640)


class FolderSwapped(HookedTest):
    """Another user who may write `up/` swaps the folder `pics` for a link
    to a folder outside the tree while a file of it is worked on: nothing is
    read or written anywhere but in the folder the walk found, and the file
    fails."""

    def make_tree(self):
        self.write("up/pics/a.png", image())
        self.write("other/a.png", image())

    def swap(self):
        os.rename(self.path("up/pics"), self.path("up/pics.old"))
        os.symlink("../other", self.path("up/pics"))

    def test_nothing_is_read_or_written_in_the_other_folder(self):
        # (options, the moment of the swap, the path given)
        cases = [
            ([], "start:a.png", "up"),
            (["-palette=8"], "start:a.png", "up"),
            ([], "start:a.png", "up/pics/a.png"),
            ([], "read:a.png", "up"),
            (["-palette=8"], "read:a.png", "up"),
            (["-aextract"], "write:a-rgb.png", "up"),
            (["-jpeg=80"], "write:a.jpg", "up"),
        ]
        for options, stop, given in cases:
            with self.subTest(options=options, stop=stop, given=given):
                self.fresh()
                self.make_tree()
                status, out = run_stopped(options + [self.path(given)], stop, self.swap)
                self.assertEqual((status, out), (1, NOT_FOUND))
                self.assertEqual(files_under(self.path("other")), {"a.png": image()})
                self.assertEqual(files_under(self.path("up/pics.old")), {"a.png": image()})

    def test_a_folder_swapped_between_two_of_its_files(self):
        # One worker takes the files of a folder one after the other and
        # keeps the folder open between them: the file that starts after the
        # swap fails too, whichever of the two comes first.
        self.make_tree()
        self.write("up/pics/b.png", image())
        self.write("other/b.png", image())
        status, _ = run_stopped([self.path("up")], "start:b.png", self.swap)
        self.assertEqual(status, 1)
        self.assertEqual(files_under(self.path("other")), {"a.png": image(), "b.png": image()})
        self.assertEqual(files_under(self.path("up/pics.old"))["b.png"], image())


class LinkGivenAsAPath(HookedTest):
    """A link given as a path is followed to where it led when the run first
    looked at it, in that folder, or not at all."""

    def test_a_link_led_elsewhere_later_fails_the_file(self):
        def folder_swapped():
            os.rename(self.path("root/sub"), self.path("root/sub.moved"))
            os.symlink("../other", self.path("root/sub"))

        def link_turned():
            os.symlink("../other/a.png", self.path("l/new"))
            os.rename(self.path("l/new"), self.path("l/a.png"))
        # (the change, its moment, whether the file fails): a link turned
        # once the file has been read no longer matters, the file it led to
        # is the one rewritten.
        cases = [(folder_swapped, "start:a.png", True), (folder_swapped, "read:a.png", True),
                 (link_turned, "start:a.png", True), (link_turned, "read:a.png", False)]
        for change, stop, fails in cases:
            with self.subTest(change=change.__name__, stop=stop):
                self.fresh()
                self.write("root/sub/a.png", image())
                self.write("other/a.png", image())
                os.mkdir(self.path("l"))
                os.symlink("../root/sub/a.png", self.path("l/a.png"))
                status, out = run_stopped([self.path("l/a.png")], stop, change)
                self.assertEqual(self.read("other/a.png"), image())
                if fails:
                    self.assertEqual((status, out), (1, NOT_FOUND))
                    self.assertEqual(files_under(self.path("root")).get("sub.moved/a.png", image()), image())
                else:
                    self.assertEqual(status, 0, out)
                    self.assertLess(len(self.read("root/sub/a.png")), len(image()))


class LinksInAWalk(HookedTest):
    """A link that another user puts in a walked folder leads nowhere: it is
    skipped, so nothing outside the tree is read into an output or written;
    a link put in place of a listed file later fails the file."""

    def make_tree(self):
        self.write("private/secret.png", image())
        self.write("private/inner/deep.png", image())
        self.write("up/a.png", image())
        os.symlink("../private/secret.png", self.path("up/x.png"))
        os.symlink("../private/inner", self.path("up/d.png"))

    def test_links_met_in_a_walk_are_skipped(self):
        for options in ([], ["-posterize=5"], ["-jpeg=80"], ["-aextract"]):
            with self.subTest(options=options):
                self.fresh()
                self.make_tree()
                status, out = run(options + [self.path("up")])
                self.assertEqual(status, 0, out)
                self.assertIn("  1 file => ", out)
                self.assertEqual(files_under(self.path("private")),
                                 {"secret.png": image(), "inner": stat.S_IFDIR, "inner/deep.png": image()})
                self.assertEqual(sorted(n for n in os.listdir(self.path("up")) if n.startswith(("x", "d"))),
                                 ["d.png", "x.png"])

    def test_a_link_swapped_in_fails_the_file(self):
        def swap():
            os.remove(self.path("up/a.png"))
            os.symlink("../private/secret.png", self.path("up/a.png"))
        for stop in ("start:a.png", "checked:a.png"):
            with self.subTest(stop=stop):
                self.fresh()
                self.make_tree()
                status, out = run_stopped(["-posterize=5", self.path("up")], stop, swap)
                self.assertEqual((status, out), (1, NOT_FOUND))
                self.assertEqual(self.read("private/secret.png"), image())


class FifoSwappedIn(HookedTest):
    """A fifo put in place of an input after its checks is never opened in a
    way that waits: the file fails and the run ends."""

    def make_svgz(self):
        self.write("scratch/s.png", image())
        status, out = run(["-svgz=80", self.path("scratch/s.png")])
        self.assertEqual(status, 0, out)
        data = self.read("scratch/s.svgz")
        shutil.rmtree(self.path("scratch"))
        return data

    def fifo_at(self, name):
        def change():
            os.remove(self.path(name))
            os.mkfifo(self.path(name))
        return change

    def test_a_pair_name_turned_link_fails_the_file(self):
        # Past the checks the pair is not read through the link, and the
        # file fails as it does when the link stands there from the start.
        self.write("a.png", image())
        self.write("a-rgb.png", image())
        self.write("a-alpha.png", image())
        self.write("elsewhere/plane.png", image())

        def swap():
            os.remove(self.path("a-alpha.png"))
            os.symlink("elsewhere/plane.png", self.path("a-alpha.png"))
        status, out = run_stopped(["-acombine", self.path("a.png")], "read:a.png", swap)
        self.assertEqual((status, out), (1, NOT_FOUND))
        self.assertEqual(self.read("a.png"), image())

    def test_the_run_ends_and_the_file_fails(self):
        svgz = self.make_svgz()
        # (options, inputs, the moment of the swap, the name swapped; the
        # files "-acombine" reads are there too)
        cases = [
            ([], ["a.png"], "checked:a.png", "a.png"),
            # Both write a.jpg: the grouping reads what each file is.
            (["-jpeg=80"], ["a.png", "a.PNG"], "grouping:a.png", "a.png"),
            ([], ["s.svgz"], "read:s.svgz", "s.svgz"),
            (["-acombine"], ["a.png"], "read:a.png", "a-rgb.png"),
        ]
        for options, inputs, stop, swapped in cases:
            with self.subTest(stop=stop, swapped=swapped):
                self.fresh()
                for name in inputs:
                    self.write(name, svgz if name.endswith(".svgz") else image())
                self.write("a-rgb.png", image())
                self.write("a-alpha.png", image())
                status, out = run_stopped(options + [self.path(n) for n in inputs], stop, self.fifo_at(swapped),
                                          timeout=60)
                self.assertEqual(status, 1, "the run did not end" if status is None else out)
                self.assertTrue(stat.S_ISFIFO(os.lstat(self.path(swapped)).st_mode))
                self.assertEqual(temp_files(self.dir), [])


class LastMoment(HookedTest):
    """Another program saves a file after the last check, just before the
    rename: a name that was free is never taken from it, an existing file is
    exchanged and checked once more, and the file fails with the other
    program's file in place."""

    def make_svgz(self):
        return FifoSwappedIn.make_svgz(self)

    def test_a_file_saved_at_the_last_moment_is_kept(self):
        big = bytes(range(256)) * 200
        svgz = self.make_svgz()
        newer = b"newer " * 2000
        # (options, input, files there before, the stop, the change there)
        cases = [
            ([], "a.png", {}, "rename:a.png", self.saved_by_another("a.png", newer)),
            (["-qflate=2"], "a.png", {}, "rename:a.png", self.saved_by_another("a.png", newer)),
            (["-jpeg=80"], "a.png", {}, "rename:a.jpg", self.saved_by_another("a.jpg", newer)),
            (["-jpeg=80"], "a.png", {"a.jpg": big}, "rename:a.jpg", self.saved_by_another("a.jpg", newer)),
            (["-aextract"], "a.png", {"a-rgb.png": big, "a-alpha.png": big}, "rename:a-alpha.png",
             self.saved_by_another("a-alpha.png", newer)),
            (["-aextract"], "a.png", {}, "rename:a-alpha.png", self.saved_by_another("a-alpha.png", newer)),
            # The colour file is in place when another program (a second
            # run) saves both: the pair is not put back over its files.
            (["-aextract"], "a.png", {"a-rgb.png": big, "a-alpha.png": big}, "rename:a-alpha.png",
             lambda: (self.saved_by_another("a-rgb.png", newer)(), self.saved_by_another("a-alpha.png", newer)())),
            # The pair and the PNG of an SVGZ input are written whatever
            # their size, but never over a file changed since the file
            # started.
            (["-aextract"], "a.png", {"a-rgb.png": big, "a-alpha.png": big}, "write:a-rgb.png",
             self.edited_in_place("a-alpha.png")),
            ([], "s.svgz", {"s-svgz.png": big}, "write:s-svgz.png", self.edited_in_place("s-svgz.png")),
            ([], "s.svgz", {}, "write:s-svgz.png", self.saved_by_another("s-svgz.png", newer)),
        ]
        for options, inp, there, stop, change in cases:
            with self.subTest(options=options, there=sorted(there), stop=stop):
                self.fresh()
                self.write(inp, svgz if inp.endswith(".svgz") else image())
                for name, data in there.items():
                    self.write(name, data)
                status, out = run_stopped(options + [self.path(inp)], stop, change)
                after = files_under(self.dir)
                # What the other program left stays, and nothing else moved.
                self.fresh()
                self.write(inp, svgz if inp.endswith(".svgz") else image())
                for name, data in there.items():
                    self.write(name, data)
                change()
                self.assertEqual((status, out), (1, NOT_FOUND))
                self.assertEqual(after, files_under(self.dir))

    def test_a_file_saved_before_a_plain_rename_is_kept(self):
        # A file system that can neither exchange two names nor refuse to
        # replace one (sshfs, exFAT and NTFS through FUSE) gets a plain
        # rename: the name is checked once more right before it, after the
        # calls that found that the file system cannot, so that another
        # program's save during them stays.
        refused = {"VARPI_TEST_REFUSE_EXCHANGE": "1", "VARPI_TEST_REFUSE_NOREPLACE": "1"}
        newer = b"newer " * 2000
        for there in ({}, {"a.jpg": bytes(range(256)) * 200}):
            with self.subTest(there=sorted(there)):
                self.fresh()
                self.write("a.png", image())
                for name, data in there.items():
                    self.write(name, data)
                status, out = run_stopped(["-jpeg=80", self.path("a.png")], "rename:a.jpg",
                                          self.saved_by_another("a.jpg", newer), env=refused)
                self.assertEqual((status, out), (1, NOT_FOUND))
                self.assertEqual(self.read("a.jpg"), newer)
                self.assertEqual(varpi_names(self.dir), [])

    def test_a_name_changed_before_its_write_says_so(self):
        # The existing a.jpg is removed, or replaced, after the file started
        # and before its temporary file is made.
        big = bytes(range(256)) * 200
        for change in (lambda p: os.remove(self.path("a.jpg")),
                       lambda p: self.saved_by_another("a.jpg", b"newer " * 2000)()):
            with self.subTest():
                self.fresh()
                self.write("a.png", image())
                self.write("a.jpg", big)
                status, out, err = run_with_stops(["-jpeg=80", self.path("a.png")], [("write:a.jpg", change)])
                self.assertEqual((status, out), (1, NOT_FOUND), err)
                self.assertIn("a.jpg was changed by another program meanwhile", err)
                self.assertEqual(varpi_names(self.dir), [])

    def test_a_name_left_alone_is_written(self):
        # The same stops without a change, and on a file system that can
        # neither exchange two names nor refuse to replace one.
        refused = {"VARPI_TEST_REFUSE_EXCHANGE": "1", "VARPI_TEST_REFUSE_NOREPLACE": "1"}
        for env in [None, refused]:
            for options, there, stop in [([], {}, "rename:a.png"), (["-jpeg=80"], {}, "rename:a.jpg"),
                                         (["-jpeg=80"], {"a.jpg": bytes(20000)}, "rename:a.jpg")]:
                with self.subTest(options=options, there=sorted(there), refused=env is not None):
                    self.fresh()
                    self.write("a.png", image())
                    for name, data in there.items():
                        self.write(name, data)
                    status, out = run_stopped(options + [self.path("a.png")], stop, lambda: None, env=env)
                    self.assertEqual(status, 0, out)
                    self.assertEqual(temp_files(self.dir), [])
                    written = stop.split(":")[1]
                    self.assertLess(os.path.getsize(self.path(written)), len(image()))


class RemovedOnlyWhileItsOwn(HookedTest):
    """The writer removes a file only while it is its own: the undo of a
    failed pair, the temporary files it lets go and the leftovers of a
    killed run never take another program's file with them. A file that
    may be another program's is kept under a name that says so, and named
    on standard error."""

    def test_the_undo_of_a_pair_leaves_a_file_moved_onto_its_name(self):
        # The colour file is new at its name when another program saves the
        # alpha file; the undo comes to remove the new colour file just as
        # the user moves a file of their own onto that name.
        mine = b"the user's own colour file " * 100
        self.write("a.png", image())

        def alpha_saved(p):
            self.write("a-alpha.png", b"another program's alpha file")

        def moved_onto_the_name(p):
            self.write("mine.png", mine)
            os.rename(self.path("mine.png"), self.path("a-rgb.png"))

        status, out, err = run_with_stops(["-aextract", self.path("a.png")],
                                          [("rename:a-alpha.png", alpha_saved), ("undo:a-rgb.png", moved_onto_the_name)])
        self.assertEqual((status, out), (1, NOT_FOUND), err)
        self.assertEqual(self.read("a-rgb.png"), mine)
        self.assertEqual(self.read("a-alpha.png"), b"another program's alpha file")
        self.assertEqual(self.read("a.png"), image())
        self.assertEqual(varpi_names(self.dir), [])

    def test_a_file_moved_out_by_a_killed_run_is_kept(self):
        # Another program saves a.png just before the exchange, which moves
        # its file out to the temporary name; the run is killed before it
        # checks what it moved out. A later run keeps that file.
        newer = b"newer " * 2000
        self.write("a.png", image())
        status, _, _ = run_with_stops([self.path("a.png")],
                                      [("rename:a.png", lambda p: self.saved_by_another("a.png", newer)()),
                                       ("exchanged:a.png", killed)])
        self.assertEqual(status, -signal.SIGKILL)
        p = run_process([self.path("a.png")])
        self.assertEqual(p.returncode, 0, p.stderr)
        self.assertEqual(varpi_names(self.dir), ["a.png.varpi-old-1"])
        self.assertEqual(self.read("a.png.varpi-old-1"), newer)
        self.assertIn("varpi: %s: kept: " % self.path("a.png.varpi-old-1"), p.stderr.decode())
        # A run after it leaves the kept file alone, and says nothing more.
        p = run_process([self.path("a.png")])
        self.assertEqual((p.returncode, p.stderr), (0, b""))
        self.assertEqual(self.read("a.png.varpi-old-1"), newer)

    def test_another_programs_file_that_cannot_be_put_back_is_kept_and_named(self):
        # Another program saves the name just before the exchange, and both
        # ways of putting its file back fail (a file system turning
        # read-only): the failure says where its file is, and no later run
        # removes it.
        newer = b"newer " * 2000
        big = bytes(range(256)) * 200
        for options, name, there in [([], "a.png", {}), (["-jpeg=80"], "a.jpg", {"a.jpg": big})]:
            with self.subTest(options=options):
                self.fresh()
                self.write("a.png", image())
                for other, data in there.items():
                    self.write(other, data)
                status, out, err = run_with_stops(
                    options + [self.path("a.png")],
                    [("rename:" + name, lambda p: self.saved_by_another(name, newer)())],
                    env={"VARPI_TEST_FAIL_EXCHANGE_BACK": name})
                self.assertEqual((status, out), (1, NOT_FOUND), err)
                kept = name + ".varpi-old-1"
                self.assertIn("another program's %s is now at %s" % (name, kept), err)
                self.assertEqual(self.read(kept), newer)
                self.assertEqual(varpi_names(self.dir), [kept])
                p = run_process(options + [self.path("a.png")])
                self.assertEqual(self.read(kept), newer)
                self.assertEqual(varpi_names(self.dir), [kept])


class CoarseTimes(HookedTest):
    """A file system whose times are too coarse to change within a second
    (the test hook VARPI_TEST_COARSE_TIMES makes the stamps compare without
    their times): another program's edit of the input that keeps its size
    passes every stamp, and is still seen, by the bytes varpi read."""

    def edited_keeping_size_and_time(self):
        def change(p=None):
            path = self.path("a.png")
            st = os.stat(path)
            with open(path, "r+b") as f:
                f.seek(60)
                b = f.read(1)
                f.seek(60)
                f.write(bytes([b[0] ^ 1]))
            os.utime(path, ns=(st.st_atime_ns, st.st_mtime_ns))
        return change

    def test_a_same_size_edit_is_seen_by_its_bytes(self):
        coarse = {"VARPI_TEST_COARSE_TIMES": "1"}
        # (options, the moment of the edit, the environment): the edit comes
        # before the last check or after it, before the exchange; on a file
        # system that cannot exchange, before the plain rename.
        cases = [
            ([], "write:a.png", coarse),
            ([], "rename:a.png", coarse),
            (["-qflate=2"], "rename:a.png", coarse),
            ([], "rename:a.png", dict(coarse, VARPI_TEST_REFUSE_EXCHANGE="1")),
        ]
        for options, stop, env in cases:
            with self.subTest(options=options, stop=stop, env=sorted(env)):
                self.fresh()
                self.write("a.png", image())
                change = self.edited_keeping_size_and_time()
                status, out, err = run_with_stops(options + [self.path("a.png")], [(stop, change)], env=env)
                edited = bytearray(image())
                edited[60] ^= 1
                self.assertEqual((status, out), (1, NOT_FOUND), err)
                self.assertIn("changed by another program meanwhile", err)
                self.assertEqual(self.read("a.png"), bytes(edited))
                self.assertEqual(varpi_names(self.dir), [])


if __name__ == "__main__":
    unittest.main()
