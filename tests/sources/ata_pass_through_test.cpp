/*
 * Checks the SMART commands sent through SCSI, the search for ATA registers in returned sense
 * data, and the mapping of a kernel outcome to an errno and a byte count. The tests follow a reply
 * inwards: sense bytes yield registers, registers yield a verdict, and interpretAtaPassThrough
 * ties both to the SCSI, host and driver status. The two helpers before the table of outcomes
 * build its inputs.
 */
#include "sources/ata_pass_through.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "test_support/scripted_health_device.h"

namespace ovl::sources {
namespace {

using platform::ScsiCommandOutcome;

// Each command is compared as a whole 16-byte block, so the zero bytes are checked as strictly as
// the others.
TEST(AtaPassThrough, BuildsTheSmartCommands) {
    EXPECT_EQ(smartReadDataCdb(),
              (AtaPassThroughCdb{0x85, 0x08, 0x0E, 0, 0xD0, 0, 1, 0, 0, 0, 0x4F, 0, 0xC2, 0, 0xB0, 0}));
    EXPECT_EQ(smartReturnStatusCdb(),
              (AtaPassThroughCdb{0x85, 0x06, 0x20, 0, 0xDA, 0, 0, 0, 0, 0, 0x4F, 0, 0xC2, 0, 0xB0, 0}));
}

TEST(AtaPassThrough, FindsTheRegistersInDescriptorAndFixedSense) {
    const auto descriptor = ataRegistersFromSense(test::ataReturnSense(0xF4, 0x2C, 0x51, 0x04));
    ASSERT_TRUE(descriptor);
    EXPECT_EQ(descriptor->lbaMid, 0xF4);
    EXPECT_EQ(descriptor->lbaHigh, 0x2C);
    EXPECT_EQ(descriptor->status, 0x51);
    EXPECT_EQ(descriptor->error, 0x04);

    // Another descriptor first (information, code 00h), then the ATA one.
    std::vector<std::uint8_t> two = {0x72, 0x01, 0x00, 0x1D, 0, 0, 0, 26, 0x00, 0x0A, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    const auto ata = test::ataReturnSense(0x4F, 0xC2);
    // Skips the 8-byte sense header and appends just the descriptor. The length byte 26 set above
    // covers both: 12 bytes for the information descriptor and 14 for the ATA one.
    two.insert(two.end(), ata.begin() + 8, ata.end());
    const auto second = ataRegistersFromSense(two);
    ASSERT_TRUE(second);
    EXPECT_EQ(smartVerdict(*second), SmartVerdict::noFailurePredicted);

    // Fixed-format sense has no descriptor list, so the registers sit at set positions: error in
    // byte 3, status in 4, LBA mid in 10 and LBA high in 11. Bytes 12 and 13 (00h, 1Dh) say that
    // they are there.
    std::vector<std::uint8_t> fixed(18, 0);
    fixed[0] = 0x70;
    fixed[2] = 0x01;
    fixed[3] = 0x00;  // error
    fixed[4] = 0x50;  // status
    fixed[10] = 0xF4;
    fixed[11] = 0x2C;
    fixed[12] = 0x00;
    fixed[13] = 0x1D;
    const auto fromFixed = ataRegistersFromSense(fixed);
    ASSERT_TRUE(fromFixed);
    EXPECT_EQ(smartVerdict(*fromFixed), SmartVerdict::failurePredicted);

    fixed[13] = 0x00;  // not "ATA pass through information available": no registers
    EXPECT_FALSE(ataRegistersFromSense(fixed));
    // A descriptor that claims more bytes than the sense holds is not read.
    auto cut = test::ataReturnSense(0x4F, 0xC2);
    // Leaves the 8-byte header and 7 bytes of the descriptor.
    cut.resize(15);
    EXPECT_FALSE(ataRegistersFromSense(cut));
    EXPECT_FALSE(ataRegistersFromSense({}));
    // These registers hold neither the 4Fh/C2h pair nor the F4h/2Ch pair, so no verdict may be
    // drawn in either direction.
    EXPECT_EQ(smartVerdict({0, 0x50, 0x00, 0x00}), SmartVerdict::unknown);
}

// The defaults stand for a command that came back without sense, moved all its data and met no
// ioctl error; a case names just what differs.
ScsiCommandOutcome outcome(std::uint8_t scsi, std::uint8_t host, std::uint8_t driver,
                           std::vector<std::uint8_t> sense = {}, std::uint32_t residual = 0, int error = 0) {
    ScsiCommandOutcome o;
    o.scsiStatus = scsi;
    o.hostStatus = host;
    o.driverStatus = driver;
    o.sense = std::move(sense);
    o.residual = residual;
    o.error = error;
    return o;
}

std::vector<std::uint8_t> fixedSense(std::uint8_t key, std::uint8_t asc, std::uint8_t ascq) {
    std::vector<std::uint8_t> s(18, 0);
    s[0] = 0x70;
    s[2] = key;
    // Counts the bytes after the first eight: 8 + 10 = 18, the size of the vector.
    s[7] = 10;
    s[12] = asc;
    s[13] = ascq;
    return s;
}

TEST(AtaPassThrough, InterpretsWhatTheKernelReported) {
    struct Case {
        const char* name;
        ScsiCommandOutcome outcome;
        int error;
        std::uint32_t transferred;
    };
    // With 512 bytes requested, a residual of 12 gives 512 - 12 = 500, while a residual of 4096
    // must give 0 and not wrap below zero. Status 51h has the ERR bit set; with error 04h (ABRT)
    // the drive refused the command, hence EOPNOTSUPP, but with 40h it is a plain EIO.
    const Case cases[] = {
        {"good, whole page", outcome(0, 0, 0), 0, 512},
        {"good, short transfer", outcome(0, 0, 0, {}, 12), 0, 500},
        {"residual larger than the request", outcome(0, 0, 0, {}, 4096), 0, 0},
        {"ioctl refused", outcome(0, 0, 0, {}, 0, ENOTTY), ENOTTY, 0},
        {"transport timeout", outcome(0, 0x03, 0), ETIMEDOUT, 0},
        {"driver timeout", outcome(0, 0, 0x06), ETIMEDOUT, 0},
        {"transport failure", outcome(0, 0x01, 0), EIO, 0},
        {"driver error", outcome(0, 0, 0x04), EIO, 0},
        {"busy", outcome(0x08, 0, 0), EBUSY, 0},
        {"reservation conflict", outcome(0x18, 0, 0), EIO, 0},
        {"check condition without sense", outcome(0x02, 0, 0), EIO, 0},
        {"illegal request: no ATA pass-through", outcome(0x02, 0, 0x08, fixedSense(0x05, 0x20, 0x00)), EOPNOTSUPP, 0},
        {"drive aborted the command (SMART disabled)",
         outcome(0x02, 0, 0x08, test::ataReturnSense(0, 0, 0x51, 0x04, 0x0B, 0x00, 0x00)), EOPNOTSUPP, 0},
        {"aborted command without ABRT", outcome(0x02, 0, 0x08, fixedSense(0x0B, 0x47, 0x00)), EIO, 0},
        {"medium error", outcome(0x02, 0, 0x08, fixedSense(0x03, 0x11, 0x00)), EIO, 0},
        {"not ready", outcome(0x02, 0, 0x08, fixedSense(0x02, 0x3A, 0x00)), EIO, 0},
        {"registers with ERR and ABRT", outcome(0x02, 0, 0x08, test::ataReturnSense(0, 0, 0x51, 0x04)), EOPNOTSUPP, 0},
        {"registers with ERR only", outcome(0x02, 0, 0x08, test::ataReturnSense(0, 0, 0x51, 0x40)), EIO, 0},
        {"recovered error carrying registers", outcome(0x02, 0, 0x08, test::ataReturnSense(0x4F, 0xC2)), 0, 512},
        {"good status with sense", outcome(0x00, 0, 0x08, test::ataReturnSense(0x4F, 0xC2)), 0, 512},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto result = interpretAtaPassThrough(c.outcome, 512);
        EXPECT_EQ(result.error, c.error);
        EXPECT_EQ(result.transferred, c.transferred);
    }
    // A request for no data still has to hand back its registers, and it does so although the SCSI
    // status is check condition (02h).
    const auto withRegisters = interpretAtaPassThrough(outcome(0x02, 0, 0x08, test::ataReturnSense(0xF4, 0x2C)), 0);
    ASSERT_TRUE(withRegisters.registers);
    EXPECT_EQ(smartVerdict(*withRegisters.registers), SmartVerdict::failurePredicted);
}

}  // namespace
}  // namespace ovl::sources
