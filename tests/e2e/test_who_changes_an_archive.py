"""Who may change an archive, and what a command that stops leaves of it.

A group share (setgid 2775, umask 002): the archive's owner lets a colleague of the group write
its archive (chmod -R g+w). The colleague's repair, repair-set, sign, index-image, index-files,
resume and a verify that would add its MD5 listing are refused before they write anything, naming
who may change it ("only the archive's owner, <name>, or root may change <archive>"): a file the
colleague wrote would stay the colleague's, and root's next repair could no longer list the
archive. Without g+w the colleague gets the same sentence instead of a failed write. The owner's
own repair and root's still work, and leave every file the owner's. On a file system that gives
every file its mount's owner (FAT, exFAT, ntfs-3g, whichever driver serves them), whoever may
write there writes the owner's files: such an account captures and repairs, one that may not write
is refused with the sentence. A health history one member's verify makes in the share, in folders
it makes for it, takes the other's records too, as the umask lets the group write them.

A repair or a file index that stops (here cancelled at once) leaves an archive that verified still
verifying: its failed status goes into the list with it, and where the list names no status, none
is written."""
import hashlib
import os
import pwd
import shutil
import stat
import subprocess
import unittest

import loop_disks
import ovl_e2e
from ovl_e2e import CLI, check, only_archive, read_bytes, run, tree_state, write_bytes

OWNER = 65534      # nobody: the archive's owner
COLLEAGUE = 4711   # an account of the team that is not the owner
TEAM = 4712        # the share's group, which the owner and the colleague hold
STRANGER = 4713    # an account outside the team


def as_account(uid, groups=()):
    """The command line prefix that runs as `uid` with `groups` as its supplementary groups."""
    held = ["--groups=" + ",".join(str(g) for g in groups)] if groups else ["--clear-groups"]
    return ["setpriv", "--reuid=%d" % uid, "--regid=%d" % uid] + held


def run_as(uid, argv, groups=(), **kwargs):
    """`argv` as `uid` under umask 002, as a member of a group share works."""
    prefix = [] if uid == 0 else as_account(uid, groups)
    return run(prefix + argv, preexec_fn=lambda: os.umask(0o002), timeout=300, **kwargs)


def refusal(archive, owner=OWNER):
    try:
        name = pwd.getpwuid(owner).pw_name
    except KeyError:
        name = str(owner)
    return "only the archive's owner, %s, or root may change %s" % (name, archive)


def verify_full(archive, uid):
    result = run_as(uid, [CLI, "verify", archive, "--full"])
    assert result.returncode == 0, result.stderr.decode()


def needs_root(test):
    if os.geteuid() != 0:
        test.skipTest("skipped: needs root to act as the owner, a colleague and root")
    if shutil.which("setpriv") is None:
        test.skipTest("skipped: setpriv is not installed")


class WhoChangesAnArchive(ovl_e2e.GroupShareArchive):
    def test_only_the_owner_or_root_changes_an_archive_in_a_group_share(self):
        needs_root(self)
        listing = os.path.join(self.work.name, "provider.md5")
        write_bytes(listing, b"")
        os.chmod(listing, 0o644)
        mounted = os.path.join(self.work.name, "mounted")
        os.makedirs(mounted, exist_ok=True)
        write_bytes(os.path.join(mounted, "notes.txt"), b"a file of the volume\n")
        commands = {
            "repair": lambda a: ["repair", a],
            "repair-set": lambda a: ["repair-set", "--root", os.path.dirname(a)],
            "sign": lambda a: ["sign", a, "--cert", "ab" * 32],
            "index-image": lambda a: ["index-image", a],
            "index-files": lambda a: ["index-files", a, mounted],
            "resume": lambda a: ["resume", a],
            "verify adding its MD5 listing": lambda a: ["verify", a, "--hash-list", listing, "--algorithm", "md5"],
        }
        # (who runs it, the team's write, the commands, refused)
        cases = [(COLLEAGUE, True, list(commands), True),
                 (COLLEAGUE, False, ["repair", "repair-set"], True),
                 (OWNER, True, ["repair"], False),
                 (0, True, ["repair"], False)]
        for uid, group_writes, names, refused in cases:
            for name in names:
                with self.subTest(account=uid, group_writes=group_writes, command=name):
                    archive, _ = self.share_archive(group_writes)
                    before = tree_state(os.path.dirname(archive))
                    result = run_as(uid, [CLI] + commands[name](archive), groups=(TEAM,))
                    log = result.stderr.decode()
                    if refused:
                        self.assertEqual(result.returncode, 2, log)
                        self.assertIn(refusal(archive), log)
                        self.assertNotIn("errno", log)
                        # Nothing written: no log, no status, every file with its owner and bytes.
                        self.assertEqual(tree_state(os.path.dirname(archive)), before)
                    else:
                        self.assertEqual(result.returncode, 0, log)
                        owners = {path: info[0] for path, info in tree_state(archive).items()}
                        self.assertEqual({p: o for p, o in owners.items() if o != OWNER}, {})
                    verify_full(archive, OWNER)
        # root's nightly repair after the colleague was refused still works on the owner's files
        archive, _ = self.share_archive(True)
        self.assertEqual(run_as(COLLEAGUE, [CLI, "repair", archive], groups=(TEAM,)).returncode, 2)
        result = run_as(0, [CLI, "repair-set", "--root", os.path.dirname(archive)])
        self.assertEqual(result.returncode, 0, result.stderr.decode())
        verify_full(archive, OWNER)

    def test_a_history_one_member_makes_in_a_group_share_takes_every_members_records(self):
        """verify --history makes the history with the mode the umask leaves of 0666, and the
        folders it makes for it with what it leaves of 0777: under the share's umask 002 the
        colleague's verify adds its record beside the owner's; under 022 the file is 0644, and the
        colleague is refused by name."""
        needs_root(self)
        archive, _ = self.share_archive(False)
        share = os.path.dirname(archive)
        for mask, mode in ((0o002, 0o664), (0o022, 0o644)):
            with self.subTest(umask=oct(mask)):
                made = os.path.join(share, "health-%03o" % mask)
                history = os.path.join(made, "checks", "health.jsonl")
                first = run(as_account(OWNER, (TEAM,)) + [CLI, "verify", archive, "--history", history],
                            preexec_fn=lambda: os.umask(mask))
                self.assertEqual(first.returncode, 0, first.stderr.decode())
                info = os.stat(history)
                self.assertEqual((stat.S_IMODE(info.st_mode), info.st_uid, info.st_gid), (mode, OWNER, TEAM))
                for folder in (made, os.path.dirname(history)):
                    # setgid, as every folder made in the share
                    self.assertEqual(stat.S_IMODE(os.stat(folder).st_mode), 0o2777 & ~mask, folder)
                second = run_as(COLLEAGUE, [CLI, "verify", archive, "--history", history], groups=(TEAM,))
                records = read_bytes(history).decode().splitlines()
                if mode & 0o020:
                    self.assertEqual(second.returncode, 0, second.stderr.decode())
                    self.assertEqual(len(records), 2, records)
                else:
                    self.assertEqual(second.returncode, 2, second.stderr.decode())
                    self.assertIn("cannot write the health history %s: Permission denied" % history,
                                  second.stderr.decode())
                    self.assertEqual(len(records), 1, records)
                self.assertEqual(stat.S_IMODE(os.stat(history).st_mode), mode)

    def test_on_a_mount_that_owns_every_file_whoever_may_write_changes_the_archive(self):
        """FAT, exFAT and ntfs-3g record no owners: every file is the mount's, whoever writes it,
        whichever driver serves the volume (exfat-fuse has the kernel check the modes it shows,
        which makes no file its maker's). An account that may write there captures and repairs;
        one that may not is refused with the sentence."""
        needs_root(self)
        why = loop_disks.missing_requirement()
        if why:
            self.skipTest("skipped: " + why)
        image = os.path.join(self.work.name, "mounted-capture.img")
        write_bytes(image, os.urandom(1 << 20))
        os.chmod(image, 0o644)
        team = "uid=%d,gid=%d,umask=002" % (OWNER, TEAM)
        mounts = [
            # (name, the tools it needs, the tool that makes it, mount type, options, the mount's owner,
            #  who may write, who may not)
            ("FAT", ["mkfs.vfat"], ["mkfs.vfat"], "vfat", team, OWNER, COLLEAGUE, STRANGER),
            ("exFAT through exfat-fuse", ["mkfs.exfat", "mount.exfat-fuse"], ["mkfs.exfat"], "exfat-fuse", team,
             OWNER, COLLEAGUE, STRANGER),
            ("ntfs-3g", ["mkntfs", "ntfs-3g"], ["mkntfs", "-F", "-q", "-f"], "ntfs-3g", "rw", 0, STRANGER, None),
        ]
        for name, tools, make, fstype, options, owner, writer, refused in mounts:
            with self.subTest(mount=name):
                missing = [tool for tool in tools if shutil.which(tool) is None]
                if missing:
                    print(f"{name}: skipped: {missing[0]} is not installed")
                    continue
                folder = os.path.join(self.work.name, "mount-" + name.replace(" ", "-"))
                os.makedirs(folder)
                disk = loop_disks.LoopDisk(self, folder, 64, prepare=lambda image: check(make + [image]))
                point = os.path.join(folder, "point")
                failed = disk.mount(disk.device, point, fstype, options)
                if failed:
                    print(f"{name}: skipped: {failed}")
                    continue
                archive = os.path.join(point, "archive")
                check(["cp", "-r", self.template, archive])  # these filesystems keep no modes to copy
                self.assertEqual(os.stat(os.path.join(archive, "manifest.toml")).st_uid, owner)
                verify_full(archive, OWNER)
                result = run_as(writer, [CLI, "repair", archive], groups=(TEAM,))
                self.assertEqual(result.returncode, 0, result.stderr.decode())
                verify_full(archive, OWNER)
                # A capture there by the same account makes an archive of the mount's owner's files.
                captures = os.path.join(point, "captures")
                os.mkdir(captures)
                result = run_as(writer, [CLI, "archive", "--from-image", image, "--out", captures, "--zstd-level",
                                         "1", "--skip-par2"], groups=(TEAM,), stdin=subprocess.DEVNULL)
                self.assertEqual(result.returncode, 0, result.stderr.decode())
                verify_full(only_archive(captures), OWNER)
                if refused is not None:
                    result = run_as(refused, [CLI, "repair", archive])
                    self.assertEqual(result.returncode, 2, result.stderr.decode())
                    self.assertIn(refusal(archive, owner), result.stderr.decode())
                verify_full(archive, OWNER)
                disk.unmount(point)
                print(f"{name}: account {writer}, which may write there, captures and repairs archives of the mount's "
                      f"owner {owner}" + (f"; account {refused}, which may not, is refused with the sentence"
                                          if refused else ""))

    def test_a_command_that_stops_leaves_a_verified_archive_verifying(self):
        needs_root(self)
        mounted = os.path.join(self.work.name, "mounted-index")
        os.makedirs(mounted, exist_ok=True)
        write_bytes(os.path.join(mounted, "notes.txt"), b"a file of the volume\n")
        control = os.path.join(self.work.name, "control")
        os.makedirs(control, exist_ok=True)
        cases = [
            # (command, the archive's list names its status, the status it is left with)
            ("repair", True, b"state=failed"),
            ("repair", False, None),
            ("index-files", True, b"state=failed"),
        ]
        for n, (name, listed, left) in enumerate(cases):
            with self.subTest(command=name, status_listed=listed):
                archive = os.path.join(self.work.name, "stops%d" % n)
                shutil.copytree(self.template, archive)
                status = os.path.join(archive, "ARCHIVE_STATUS.txt")
                if not listed:
                    os.remove(status)
                    lines = read_bytes(os.path.join(archive, "MANIFEST.sha256")).split(b"\n")
                    write_bytes(os.path.join(archive, "MANIFEST.sha256"),
                                b"\n".join(line for line in lines if not line.endswith(b"  ARCHIVE_STATUS.txt")))
                verify_full(archive, OWNER)
                # a cancel asked for before the run starts stops it at its first check
                write_bytes(os.path.join(control, "cancel"), b"")
                argv = [CLI, "--control-dir", control, name, archive] + ([mounted] if name == "index-files" else [])
                result = run(argv)
                self.assertEqual(result.returncode, 4, result.stderr.decode())
                if left is None:
                    self.assertFalse(os.path.exists(status))
                else:
                    self.assertTrue(read_bytes(status).startswith(left), read_bytes(status))
                verify_full(archive, OWNER)

    def test_an_index_image_whose_list_write_fails_leaves_the_archive_verifying(self):
        """index-image writes the catalog, drops the marker of an unavailable one and rebuilds the
        list; when the list cannot be written (here its rename fails, as on a full or failing
        disk), the catalog and the marker are put back as they were, and the archive verifies."""
        needs_root(self)
        if shutil.which("strace") is None:
            self.skipTest("skipped: strace is not installed")
        marker = b"File catalog generation did not complete.\n"
        # (case, the archive's listed catalog marker before the run, or None)
        cases = [("no catalog", None), ("a listed marker of an unavailable catalog", marker)]
        for n, (name, listed_marker) in enumerate(cases):
            with self.subTest(name):
                archive = os.path.join(self.work.name, "index-fails%d" % n)
                shutil.copytree(self.template, archive)
                if listed_marker is not None:
                    write_bytes(os.path.join(archive, "image-catalog-unavailable.txt"), listed_marker)
                    with open(os.path.join(archive, "MANIFEST.sha256"), "a") as f:
                        f.write(hashlib.sha256(listed_marker).hexdigest() + "  image-catalog-unavailable.txt\n")
                verify_full(archive, OWNER)
                before = tree_state(archive)
                # The first rename puts the catalog in place, the second would put the list there.
                result = run(["strace", "-f", "-qq", "-o", os.devnull, "-e", "trace=renameat,renameat2", "-e",
                              "inject=renameat,renameat2:error=EIO:when=2", CLI, "index-image", archive])
                log = result.stderr.decode()
                self.assertEqual(result.returncode, 2, log)
                self.assertIn("committing MANIFEST.sha256", log)
                after = tree_state(archive)
                after.pop("archive.log", None)
                self.assertEqual(after, before)
                verify_full(archive, OWNER)


if __name__ == "__main__":
    unittest.main()
