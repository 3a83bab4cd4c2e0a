/*
 * Runs SourceConsistencyGuard against a fake machine, which supplies the mount table and sysfs,
 * and a fake volume control, which logs calls and can be told to fail. Engaging a guard discovers
 * the volumes on a drive and, in strict or best-effort mode, unmounts each one and opens it
 * exclusively; releasing undoes this in reverse. The tests compare the exact call log, because the
 * order of unmounts, handles and remounts is part of the behaviour. Failures are observed through
 * the thrown ToolError, the problem callback and the report.
 */
#include "sources/source_consistency_guard.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <functional>

#include "base/tool_error.h"
#include "test_support/fake_source_machine.h"
#include "test_support/fake_volume_control.h"

namespace ovl::sources {
namespace {

using test::FakeSourceMachine;
using test::FakeVolumeControl;

constexpr std::int32_t sourceDisk = 1;  // sdb
constexpr const char* cardFlags = "nosuid,nodev,relatime";

// Engaging reads the members at the time of the call, so a test can change the mount table or swap
// in a new control between two guards.
class Guard : public testing::Test {
protected:
    ConsistencyEnvironment environment() {
        ConsistencyEnvironment env;
        env.roots = machine.roots();
        env.volumes = control;
        // Collects the problems a guard reports. The lambda points at the fixture, so guards must
        // not outlive the test.
        env.problems = [this](const ConsistencyProblem& problem) { problems.push_back(problem); };
        return env;
    }
    // The returned guard owns what it took until it is released or destroyed, so a test that
    // ignores the result also gives the volumes back at once.
    SourceConsistencyGuard engage(ConsistencyMode mode, std::int32_t drive = sourceDisk) {
        return SourceConsistencyGuard(drive, mode, environment());
    }
    std::string dev(const std::string& name) const { return (machine.roots().dev / name).string(); }
    // The call expected when sdb1 is mounted again: the generic flags first, then the filesystem's
    // own options. Adding 3 skips the first three characters of the stored option text.
    std::string remountCard() const {
        return std::string("mount /dev/sdb1 /media/user/CARD vfat ") + cardFlags + " " +
               (FakeSourceMachine::cardOptions + 3);
    }

    FakeSourceMachine machine;
    std::shared_ptr<FakeVolumeControl> control = std::make_shared<FakeVolumeControl>();
    std::vector<ConsistencyProblem> problems;
};

TEST_F(Guard, DiscoveryNamesEachVolumeWithItsMountsAndPlace) {
    const auto discovery = enumerateSourceVolumes(sourceDisk, machine.roots());
    EXPECT_TRUE(discovery.discoveryComplete);
    ASSERT_EQ(discovery.volumes.size(), 3u);
    EXPECT_EQ(discovery.volumes[0].volume, dev("sdb1"));
    EXPECT_EQ(discovery.volumes[0].mountPaths, (std::vector<std::string>{"/media/user/CARD"}));
    ASSERT_EQ(discovery.volumes[0].extents.size(), 1u);
    // Extents are in bytes, while the machine is described in 512-byte sectors: sector 2048 is
    // byte 1048576.
    EXPECT_EQ(discovery.volumes[0].extents[0].offset, 2048u * 512);
    EXPECT_EQ(discovery.volumes[0].extents[0].length, 409600u * 512);
    EXPECT_EQ(discovery.volumes[1].mountPaths, (std::vector<std::string>{"/mnt/data", "/srv/sub"}));
    EXPECT_TRUE(discovery.volumes[2].spansMultipleDisks);

    // An optical drive is one volume named by its device, without extents.
    const auto optical = enumerateSourceVolumes(1000000, machine.roots());
    ASSERT_EQ(optical.volumes.size(), 1u);
    EXPECT_EQ(optical.volumes[0].volume, dev("sr0"));
    EXPECT_TRUE(optical.volumes[0].extents.empty());
    EXPECT_EQ(optical.volumes[0].mountPaths, (std::vector<std::string>{"/media/cdrom"}));

    // An absent drive is not an exception. It yields an incomplete discovery with a note, whereas
    // a negative number is a caller's mistake and throws.
    const auto missing = enumerateSourceVolumes(9, machine.roots());
    EXPECT_FALSE(missing.discoveryComplete);
    EXPECT_EQ(missing.notes, (std::vector<std::string>{"drive 9 is not present"}));
    // The inner catch checks the message and rethrows, so that the outer macro can check the type
    // as well.
    EXPECT_THROW(
        {
            try {
                enumerateSourceVolumes(-1, machine.roots());
            } catch (const ToolError& e) {
                EXPECT_STREQ(e.what(), "physical drive number must be non-negative");
                throw;
            }
        },
        ToolError);
}

TEST_F(Guard, StrictUnmountsAndHoldsEveryVolumeAndReleaseMountsThemAgain) {
    auto guard = engage(ConsistencyMode::Strict);
    const auto& report = guard.report();
    EXPECT_EQ(report.driveNumber, sourceDisk);
    EXPECT_EQ(report.modeWord, "strict");
    EXPECT_TRUE(report.discoveryComplete);
    EXPECT_TRUE(report.fullyConsistent);
    EXPECT_FALSE(report.degraded);
    EXPECT_EQ(report.volumesDiscovered, 3u);
    EXPECT_EQ(report.volumesLocked, 3);
    EXPECT_EQ(report.volumesDismounted, 3);
    EXPECT_TRUE(problems.empty());
    for (const auto& volume : report.volumes) {
        // Each stage has its own flag, and a strict guard that was engaged must have passed all of
        // them for each volume.
        EXPECT_TRUE(volume.attempted && volume.opened && volume.lockAttempted && volume.locked &&
                    volume.dismountAttempted && volume.dismounted)
            << volume.volume;
        EXPECT_FALSE(volume.released);
        EXPECT_EQ(volume.lastError, 0u);
    }
    // Innermost mounts first; the plain handle goes once the exclusive one is held.
    EXPECT_EQ(control->log,
              (std::vector<std::string>{"open " + dev("sdb1"), "umount /media/user/CARD", "exclusive " + dev("sdb1"),
                                        "close 3", "open " + dev("sdb5"), "umount /srv/sub", "umount /mnt/data",
                                        "exclusive " + dev("sdb5"), "close 5", "open " + dev("sdb6"), "umount /lvm",
                                        "exclusive " + dev("sdb6"), "close 7"}));
    // The fake hands out numbers in order from 3. Each volume uses two: 3, 5 and 7 are the plain
    // handles, already closed, while 4, 6 and 8 are the exclusive ones that keep others from
    // mounting.
    EXPECT_EQ(control->held, (std::set<int>{4, 6, 8}));
    EXPECT_EQ(guard.heldVolumes(), 3u);

    // Clears the log so that the next comparison sees only the calls made by the release.
    control->log.clear();
    releaseSourceGuard(guard);
    // Last taken first; each volume's mounts in table order, the bound folder from its root.
    EXPECT_EQ(control->log,
              (std::vector<std::string>{"close 8", "mount /dev/mapper/vg-lv /lvm xfs relatime attr2,inode64", "close 6",
                                        "mount /dev/sdb5 /mnt/data ext4 noatime errors=remount-ro",
                                        "bind /mnt/data/sub /srv/sub ro,noatime", "close 4", remountCard()}));
    EXPECT_TRUE(control->held.empty());
    for (const auto& volume : guard.report().volumes) EXPECT_TRUE(volume.released) << volume.volume;
    // The counts describe what was achieved and survive the release; only heldVolumes goes back to
    // zero.
    EXPECT_EQ(guard.report().volumesLocked, 3);
    EXPECT_EQ(guard.report().volumesDismounted, 3);
    EXPECT_EQ(guard.heldVolumes(), 0u);

    control->log.clear();
    // A second release must do nothing; repeating the mounts would stack them on top of those
    // already there.
    guard.release();
    EXPECT_TRUE(control->log.empty());
}

// Makes sdb5, the second of three volumes, fail at each stage in turn. By then sdb1 is fully held
// and sdb6 is untouched, so a case shows both the rollback and the early stop.
TEST_F(Guard, StrictRefusalsNameTheVolumeAndGiveBackWhatWasTaken) {
    struct Case {
        const char* name;
        std::function<void(FakeVolumeControl&, const std::string& sdb5)> arrange;
        const char* code;
        std::string detail;
        std::vector<std::string> sdb5Mounts;  // calls that restore sdb5's own mounts
    };
    // What comes back depends on how far sdb5 got. /srv/sub is unmounted before /mnt/data, so a
    // refusal at /mnt/data restores only the bind, and a refusal at /srv/sub restores nothing. A
    // failed exclusive open comes after both and restores both. EBUSY and EPERM from umount count
    // as busy, EIO as a failed lock.
    const std::vector<Case> cases = {
        {"open",
         [](FakeVolumeControl& c, const std::string& d) { c.openErrors[d] = EACCES; },
         "source-volume-open-failed",
         "open for consistency guard failed: Permission denied (errno 13)",
         {}},
        {"busy",
         [](FakeVolumeControl& c, const std::string&) { c.unmountErrors["/mnt/data"] = EBUSY; },
         "source-volume-busy",
         "umount /mnt/data failed: Device or resource busy (errno 16)",
         {"bind /mnt/data/sub /srv/sub ro,noatime"}},
        {"no right",
         [](FakeVolumeControl& c, const std::string&) { c.unmountErrors["/mnt/data"] = EPERM; },
         "source-volume-busy",
         "umount /mnt/data failed: Operation not permitted (errno 1)",
         {"bind /mnt/data/sub /srv/sub ro,noatime"}},
        {"lock",
         [](FakeVolumeControl& c, const std::string&) { c.unmountErrors["/srv/sub"] = EIO; },
         "source-volume-lock-failed",
         "umount /srv/sub failed: Input/output error (errno 5)",
         {}},
        {"hold",
         [](FakeVolumeControl& c, const std::string& d) { c.exclusiveErrors[d] = EBUSY; },
         "source-volume-dismount-failed",
         "exclusive open failed: Device or resource busy (errno 16)",
         {"mount /dev/sdb5 /mnt/data ext4 noatime errors=remount-ro", "bind /mnt/data/sub /srv/sub ro,noatime"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new control per case starts with an empty log, no planned errors and handle numbers
        // from 3, which the expected "close 4" relies on.
        control = std::make_shared<FakeVolumeControl>();
        problems.clear();
        c.arrange(*control, dev("sdb5"));
        try {
            // A constructor that throws leaves no guard behind to release later, so what it took
            // has to be given back before the exception arrives here.
            engage(ConsistencyMode::Strict);
            ADD_FAILURE() << "not refused";
        } catch (const ToolError& e) {
            EXPECT_EQ(std::string(e.what()), "strict source consistency failed for " + dev("sdb5") + ": " + c.detail);
        }
        ASSERT_EQ(problems.size(), 1u);
        EXPECT_EQ(problems[0].code, c.code);
        EXPECT_EQ(problems[0].title, consistencyProblem(c.code).title);
        EXPECT_EQ(problems[0].steps.size(), 3u);
        // Nothing stays held; sdb5's own mounts come back, then sdb1, which was taken before it.
        EXPECT_TRUE(control->held.empty());
        auto expected = c.sdb5Mounts;
        // Handle 4 is the exclusive one on sdb1; it has to be closed before the card can be
        // mounted again.
        expected.push_back("close 4");
        expected.push_back(remountCard());
        std::vector<std::string> tail;
        for (const auto& line : control->log) {
            // Keeps only the restoring calls. The closes of plain handles such as 3 are left out,
            // since they belong to taking a volume.
            if (line.rfind("mount ", 0) == 0 || line.rfind("bind ", 0) == 0 || line == "close 4") tail.push_back(line);
        }
        EXPECT_EQ(tail, expected);
        EXPECT_TRUE(control->calls("open").size() == 2u) << "sdb6 is never tried";
    }
}

TEST_F(Guard, StrictRefusesAnIncompleteDiscoveryBeforeOpeningAnything) {
    // Adds a mount whose device the machine does not know. It might lie on the source disk, so
    // strict mode cannot claim that it has found every volume.
    machine.tree.setMounts(machine.standardMounts() + test::mountLine(40, "8:99", "/mnt/ghost", "ext4", "/dev/sdq1"));
    try {
        engage(ConsistencyMode::Strict);
        ADD_FAILURE() << "not refused";
    } catch (const ToolError& e) {
        EXPECT_STREQ(e.what(),
                     "strict source consistency cannot prove volume discovery is complete: /mnt/ghost: its device "
                     "8:99 (/dev/sdq1) could not be traced in sysfs");
    }
    ASSERT_EQ(problems.size(), 1u);
    EXPECT_EQ(problems[0].code, "source-volume-discovery-incomplete");
    EXPECT_EQ(problems[0].title, "Windows could not identify every disk-backed volume");
    // The refusal comes before any volume is opened or unmounted, so there is nothing to undo.
    EXPECT_TRUE(control->log.empty());
}

TEST_F(Guard, BestEffortKeepsWhatItCouldTakeAndRecordsTheRest) {
    // sdb5 fails at the last stage, after its mounts are already gone.
    control->exclusiveErrors[dev("sdb5")] = EBUSY;
    auto guard = engage(ConsistencyMode::BestEffort);
    const auto& report = guard.report();
    EXPECT_TRUE(problems.empty());
    EXPECT_FALSE(report.fullyConsistent);
    EXPECT_TRUE(report.degraded);
    // The failed volume is not counted, although its own locked flag stays true below; the total
    // is therefore not the number of locked flags.
    EXPECT_EQ(report.volumesLocked, 2);
    EXPECT_EQ(report.volumesDismounted, 2);
    EXPECT_EQ(guard.heldVolumes(), 2u);
    const auto& failed = report.volumes[1];
    EXPECT_TRUE(failed.locked);  // unmounted for a while: the manifest calls it "locked"
    EXPECT_FALSE(failed.dismounted);
    // The failed volume is given back straight away, while sdb1 and sdb6 remain held.
    EXPECT_TRUE(failed.released);
    EXPECT_EQ(failed.lastError, static_cast<std::uint32_t>(EBUSY));
    EXPECT_EQ(failed.detail, "exclusive open failed: Device or resource busy (errno 16)");
    EXPECT_TRUE(report.volumes[0].dismounted && !report.volumes[0].released);
    EXPECT_TRUE(report.volumes[2].dismounted && !report.volumes[2].released);
    // The guard is still engaged here, so this first mount is the immediate restore of sdb5 and
    // not part of a release.
    EXPECT_EQ(control->calls("mount").front(), "mount /dev/sdb5 /mnt/data ext4 noatime errors=remount-ro");

    // With an incomplete discovery it still takes every volume, but cannot call it consistent.
    machine.tree.setMounts(machine.standardMounts() + test::mountLine(40, "8:99", "/mnt/ghost", "ext4", "/dev/sdq1"));
    control = std::make_shared<FakeVolumeControl>();
    auto second = engage(ConsistencyMode::BestEffort);
    EXPECT_FALSE(second.report().discoveryComplete);
    EXPECT_EQ(second.report().volumesDismounted, 3);
    EXPECT_FALSE(second.report().fullyConsistent);
    EXPECT_TRUE(second.report().degraded);
}

// Neither mode touches a volume: discovery runs, the call log stays empty, and the report claims
// no consistency. That alone is not called degraded, because nothing was attempted that could have
// failed.
TEST_F(Guard, LiveAndSnapshotOnlyDiscover) {
    for (const auto mode : {ConsistencyMode::Live, ConsistencyMode::Snapshot}) {
        auto guard = engage(mode);
        EXPECT_EQ(guard.report().volumesDiscovered, 3u);
        EXPECT_FALSE(guard.report().fullyConsistent);
        EXPECT_FALSE(guard.report().degraded);
        EXPECT_FALSE(guard.report().volumes[0].attempted);
    }
    EXPECT_TRUE(control->log.empty());
    machine.tree.setMounts("");
    EXPECT_TRUE(engage(ConsistencyMode::Live).report().degraded);
    EXPECT_TRUE(problems.empty());
}

TEST_F(Guard, AVolumeAlreadyUnmountedIsNotMountedBackAndAnOpticalDriveIsHeldByItsDevice) {
    // Linux answers EINVAL when the path is not a mount point. The guard takes this as already
    // done, so strict mode still succeeds, but it must not later mount something it did not
    // unmount.
    control->unmountErrors["/mnt/data"] = EINVAL;  // someone unmounted it meanwhile
    {
        auto guard = engage(ConsistencyMode::Strict);
        EXPECT_TRUE(guard.report().fullyConsistent);
        // Cleared just before the scope ends, so the log then holds only what the destructor does.
        control->log.clear();
    }
    // Only what the guard unmounted comes back: the card, the logical volume and the bound folder.
    EXPECT_EQ(control->calls("mount").size(), 2u);
    EXPECT_EQ(control->calls("bind"), (std::vector<std::string>{"bind /mnt/data/sub /srv/sub ro,noatime"}));

    control = std::make_shared<FakeVolumeControl>();
    auto optical = engage(ConsistencyMode::Strict, 1000000);
    ASSERT_EQ(optical.report().volumes.size(), 1u);
    EXPECT_EQ(optical.report().volumes[0].volume, dev("sr0"));
    EXPECT_EQ(control->log, (std::vector<std::string>{"open " + dev("sr0"), "umount /media/cdrom",
                                                      "exclusive " + dev("sr0"), "close 3"}));
    // An optical drive has no partitions, so the device itself was held; its mount returns with
    // the read-only flag it had before.
    optical.release();
    EXPECT_EQ(control->calls("mount"),
              (std::vector<std::string>{"mount /dev/sr0 /media/cdrom iso9660 ro,nosuid,nodev,relatime norock"}));
}

// Both guards use the same control, so the log shows whose handles are closed. Overwriting a guard
// without releasing it first would leave the disk's volumes unmounted with no owner.
TEST_F(Guard, MovingOntoAHoldingGuardReleasesItFirst) {
    auto guard = engage(ConsistencyMode::Strict);
    auto optical = engage(ConsistencyMode::Strict, 1000000);
    control->log.clear();
    guard = std::move(optical);
    EXPECT_EQ(control->log.front(), "close 8");
    // 8, 6 and 4 belong to the disk's three volumes. The optical drive's handle is absent because
    // it changed owner without being closed.
    EXPECT_EQ(control->calls("close"), (std::vector<std::string>{"close 8", "close 6", "close 4"}));
    EXPECT_EQ(guard.report().driveNumber, 1000000);
    EXPECT_EQ(guard.heldVolumes(), 1u);
    // A moved-from guard looks like a default-constructed one, so destroying it later cannot
    // release the drive a second time.
    EXPECT_EQ(optical.report().driveNumber, -1);  // NOLINT: the moved-from guard is empty
    EXPECT_EQ(optical.report().modeWord, "unknown");
    EXPECT_EQ(optical.heldVolumes(), 0u);
    auto& same = guard;
    // Moving a guard onto itself must keep its volume; a plain release-then-take would give it up.
    guard = std::move(same);
    EXPECT_EQ(guard.heldVolumes(), 1u);

    SourceConsistencyGuard empty;
    EXPECT_EQ(empty.report().driveNumber, -1);
    EXPECT_TRUE(empty.report().discoveryComplete);
    // Releasing a guard that never engaged has to be harmless, as it has no environment to work
    // with.
    empty.release();
}

TEST_F(Guard, ARemountThatRefusesItsOptionsIsRetriedWithoutThem) {
    // Fails only while filesystem options are passed, so the second attempt, with the generic
    // flags alone, gets through.
    control->mountErrorsWithData["/media/user/CARD"] = EINVAL;
    // This error is not about options, so the log shows a single attempt. The bind of
    // /mnt/data/sub is then skipped because its source is not there.
    control->mountErrors["/mnt/data"] = EBUSY;
    auto guard = engage(ConsistencyMode::Strict);
    control->log.clear();
    guard.release();
    // The failure on sdb5 does not end the release: handle 4 is still closed and the card is still
    // mounted.
    EXPECT_EQ(control->log,
              (std::vector<std::string>{
                  "close 8", "mount /dev/mapper/vg-lv /lvm xfs relatime attr2,inode64", "close 6",
                  "mount /dev/sdb5 /mnt/data ext4 noatime errors=remount-ro",  // fails: no bind after it
                  "close 4", remountCard(), std::string("mount /dev/sdb1 /media/user/CARD vfat ") + cardFlags}));
}

}  // namespace
}  // namespace ovl::sources
