/*
 * Checks that drive health evidence survives being written to drive-health.toml and read back, and
 * pins down the exact text and the reader's error messages. Two builders supply snapshots, one
 * with an NVMe log and one with an ATA page, and expectSameSnapshot compares them after the trip.
 * Tests write through writeDriveHealthFile or formatDriveHealthToml, and read through
 * readDriveHealthFile or parseDriveHealthToml, often after editing the text in between. The
 * assessment is worked out again from the snapshots rather than taken from the caller.
 */
#include "sources/drive_health_file.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "base/tool_error.h"
#include "core/text.h"
#include "sources/drive_health_assessment.h"
#include "test_support/error_text.h"
#include "test_support/planted_links.h"
#include "test_support/scripted_health_device.h"
#include "test_support/temp_dir.h"

namespace ovl::sources {
namespace {

// Binary mode keeps line ends as they are, so the comparison is byte for byte. A file that cannot
// be opened gives an empty string, not an error.
std::string readFileText(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

void writeText(const std::filesystem::path& path, const std::string& text) {
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before the caller goes on to read it.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

HealthSnapshot nvmeSnapshot() {
    HealthSnapshot s;
    s.capturedUtc = "2024-05-01T10:00:00Z";
    s.driveNumber = 1;
    s.ataQueryStatus = HealthQueryStatus::unsupported;
    s.ataStatusDetail = "IOCTL_STORAGE_PREDICT_FAILURE failed (errno 25): Inappropriate ioctl for device";
    s.nvmeQueryStatus = HealthQueryStatus::available;
    s.nvmeStatusDetail = "standardized NVMe SMART / Health Information log page 02h";
    s.nvmeHealthLogPresent = true;
    const auto log = test::nvmeHealthLogFixture();
    std::copy(log.begin(), log.end(), s.nvmeHealthLog.begin());
    // Has to follow the copy: it fills the decoded fields from the log bytes. Later tests rely on
    // the fixture's values, such as critical warning 4, 314 kelvin and 7 percent used.
    parseNvmeHealthLog(s);
    return s;
}

HealthSnapshot ataSnapshot() {
    HealthSnapshot s;
    s.capturedUtc = "2024-05-01T11:30:00Z";
    s.driveNumber = 1;
    s.ataQueryStatus = HealthQueryStatus::available;
    // One text with each character that needs care: a quote, a backslash, a tab, a line feed, a
    // carriage return, a control byte without a short escape, and a two-byte UTF-8 letter.
    s.ataStatusDetail = "detail with \"quotes\", a back\\slash, a\ttab,\na line feed, a\rreturn, \x01 and caf\xc3\xa9";
    s.predictFailureKnown = true;
    s.predictFailure = true;
    s.ataSmartDataPresent = true;
    // Raw bytes are little-endian, so 1, 2, 3, 4, 5, 6 decode to 0x060504030201, or 6618611909121.
    // A later test searches the written text for exactly that number.
    const auto page = test::smartPage(
        0x10, {{0, 5, 0x0033, 100, 99, {1, 2, 3, 4, 5, 6}}, {4, 194, 0x0022, 64, 40, {0x24, 0, 0x0F, 0, 0x2D, 0}}});
    std::copy(page.begin(), page.end(), s.ataSmartData.begin());
    parseSmartAttributes(s);
    s.nvmeQueryStatus = HealthQueryStatus::timedOut;
    s.nvmeStatusDetail = "IOCTL_STORAGE_QUERY_PROPERTY(NVMe health log) failed (errno 110): Connection timed out";
    return s;
}

// Compares the raw bytes as well as the values decoded from them, so a reader that restored the
// page but skipped the decoding would fail. A new snapshot field has to be added here, or its loss
// in the file would go unnoticed.
void expectSameSnapshot(const HealthSnapshot& a, const HealthSnapshot& b) {
    EXPECT_EQ(a.capturedUtc, b.capturedUtc);
    EXPECT_EQ(a.driveNumber, b.driveNumber);
    EXPECT_EQ(a.ataQueryStatus, b.ataQueryStatus);
    EXPECT_EQ(a.ataStatusDetail, b.ataStatusDetail);
    EXPECT_EQ(a.predictFailureKnown, b.predictFailureKnown);
    EXPECT_EQ(a.predictFailure, b.predictFailure);
    EXPECT_EQ(a.ataSmartDataPresent, b.ataSmartDataPresent);
    EXPECT_EQ(a.ataSmartData, b.ataSmartData);
    EXPECT_EQ(a.ataSmartRevision, b.ataSmartRevision);
    // Guards the indexing below. A mismatch ends this helper only, so the NVMe fields are then
    // left unchecked while the calling test goes on.
    ASSERT_EQ(a.smartAttributes.size(), b.smartAttributes.size());
    for (std::size_t i = 0; i < a.smartAttributes.size(); ++i) {
        const auto& x = a.smartAttributes[i];
        const auto& y = b.smartAttributes[i];
        EXPECT_EQ(x.id, y.id);
        EXPECT_EQ(x.flags, y.flags);
        EXPECT_EQ(x.current, y.current);
        EXPECT_EQ(x.worst, y.worst);
        EXPECT_EQ(x.rawBytes, y.rawBytes);
        EXPECT_EQ(x.rawValue, y.rawValue);
    }
    EXPECT_EQ(a.nvmeQueryStatus, b.nvmeQueryStatus);
    EXPECT_EQ(a.nvmeStatusDetail, b.nvmeStatusDetail);
    EXPECT_EQ(a.nvmeHealthLogPresent, b.nvmeHealthLogPresent);
    EXPECT_EQ(a.nvmeHealthLog, b.nvmeHealthLog);
    EXPECT_EQ(a.nvmeCriticalWarning, b.nvmeCriticalWarning);
    EXPECT_EQ(a.nvmeCompositeTemperatureKelvin, b.nvmeCompositeTemperatureKelvin);
    EXPECT_EQ(a.nvmeAvailableSparePercent, b.nvmeAvailableSparePercent);
    EXPECT_EQ(a.nvmeAvailableSpareThresholdPercent, b.nvmeAvailableSpareThresholdPercent);
    EXPECT_EQ(a.nvmePercentageUsed, b.nvmePercentageUsed);
    EXPECT_EQ(a.nvmeDataUnitsRead, b.nvmeDataUnitsRead);
    EXPECT_EQ(a.nvmeDataUnitsWritten, b.nvmeDataUnitsWritten);
    EXPECT_EQ(a.nvmePowerCycles, b.nvmePowerCycles);
    EXPECT_EQ(a.nvmePowerOnHours, b.nvmePowerOnHours);
    EXPECT_EQ(a.nvmeUnsafeShutdowns, b.nvmeUnsafeShutdowns);
    EXPECT_EQ(a.nvmeMediaDataErrors, b.nvmeMediaDataErrors);
    EXPECT_EQ(a.nvmeErrorLogEntries, b.nvmeErrorLogEntries);
}

TEST(DriveHealthFile, EvidenceWithoutSnapshotsWritesTheHeadSectionsOnly) {
    test::TempDir dir;
    DriveHealthEvidence evidence;
    evidence.mediaKind = MediaKind::rotational;
    evidence.bus = "SATA";
    // Must not reach the file. With no snapshots the writer has to state "unavailable", whatever
    // the caller left here.
    evidence.assessment = {5, "left over from a caller"};
    writeDriveHealthFile(dir.path(), evidence);
    EXPECT_EQ(readFileText(dir.path() / "drive-health.toml"),
              "# Best-effort provenance; unavailable data does not imply a healthy drive.\n"
              "schema_version = 1\n"
              "\n"
              "[assessment]\n"
              "code = \"unavailable\"\n"
              "detail = \"No drive-health snapshots were recorded.\"\n"
              "\n"
              "[media]\n"
              "kind = \"rotational\"\n"
              "bus = \"SATA\"\n");
}

// Compares the complete text of one snapshot, so the names, the order and the number forms of the
// keys are all fixed. ATA and NVMe data are mixed in one snapshot to have every section filled.
TEST(DriveHealthFile, WritesEachSnapshotKeyInItsPlace) {
    DriveHealthEvidence evidence;
    HealthSnapshot s = nvmeSnapshot();
    s.ataSmartDataPresent = true;
    // The page changes but is not decoded again, and the expected revision stays 0. The writer
    // puts out the fields as they stand and derives nothing from the page.
    s.ataSmartData[0] = 0xAB;
    // The 0xFF in the highest byte makes the value 0xFF0504030201 = 280397007225345, which needs
    // 48 bits. A raw value squeezed into 32 bits would show here.
    s.smartAttributes = {{5, 0x33, 100, 99, {1, 2, 3, 4, 5, 0xFF}, 0xFF0504030201ULL}};
    s.driveNumber = -1;
    evidence.after = s;
    const std::string text = formatDriveHealthToml(evidence);
    const auto hex = [](const auto& bytes) { return "\"" + core::hexEncode(bytes.data(), bytes.size()) + "\""; };
    const std::string expected =
        "\n[after]\n"
        "captured_utc = \"2024-05-01T10:00:00Z\"\n"
        "drive_number = -1\n"
        "ata_query_status = \"unsupported\"\n"
        "ata_status_detail = \"IOCTL_STORAGE_PREDICT_FAILURE failed (errno 25): Inappropriate ioctl for device\"\n"
        "predict_failure_known = false\n"
        "predict_failure = false\n"
        "ata_smart_data_present = true\n"
        "ata_smart_revision = 0\n"
        "ata_smart_data_hex = " +
        hex(s.ataSmartData) +
        "\n"
        "nvme_query_status = \"available\"\n"
        "nvme_status_detail = \"standardized NVMe SMART / Health Information log page 02h\"\n"
        "nvme_health_log_present = true\n"
        "nvme_health_log_hex = " +
        hex(s.nvmeHealthLog) +
        "\n"
        "nvme_critical_warning = 4\n"
        "nvme_composite_temperature_kelvin = 314\n"
        "nvme_available_spare_percent = 100\n"
        "nvme_available_spare_threshold_percent = 10\n"
        "nvme_percentage_used = 7\n"
        "nvme_data_units_read_le_hex = \"0102030405060708090a0b0c0d0e0f10\"\n"
        "nvme_data_units_written_le_hex = " +
        hex(s.nvmeDataUnitsWritten) +
        "\n"
        "nvme_power_cycles_le_hex = " +
        hex(s.nvmePowerCycles) +
        "\n"
        "nvme_power_on_hours_le_hex = " +
        hex(s.nvmePowerOnHours) +
        "\n"
        "nvme_unsafe_shutdowns_le_hex = " +
        hex(s.nvmeUnsafeShutdowns) +
        "\n"
        "nvme_media_data_errors_le_hex = " +
        hex(s.nvmeMediaDataErrors) +
        "\n"
        "nvme_error_log_entries_le_hex = " +
        hex(s.nvmeErrorLogEntries) +
        "\n"
        "\n[[after.smart_attributes]]\n"
        "id = 5\n"
        "flags = 51\n"
        "current = 100\n"
        "worst = 99\n"
        "raw_bytes_hex = \"0102030405ff\"\n"
        "raw_value = 280397007225345\n";
    // If the text were not found, npos + 9 would wrap round to 8 and the next line would compare
    // an unrelated part of the file.
    ASSERT_NE(text.find("bus = \"\"\n"), std::string::npos);
    // The bus line is the last one of the head sections and nine characters long with its line
    // feed, so the comparison starts at the blank line before [after].
    EXPECT_EQ(text.substr(text.find("bus = \"\"\n") + 9), expected);
    // Most hex fields above are expected through the same helper that is used here. This literal,
    // with the fixture's bytes 0x51 to 0x60 in order, shows that the helper itself gives
    // lower-case digits in memory order.
    EXPECT_EQ(hex(s.nvmePowerCycles), "\"5152535455565758595a5b5c5d5e5f60\"");
}

TEST(DriveHealthFile, RoundTripsBothSnapshotsAndTheRecomputedAssessment) {
    test::TempDir dir;
    DriveHealthEvidence evidence;
    evidence.mediaKind = MediaKind::solidState;
    evidence.bus = "NVMe";
    evidence.before = nvmeSnapshot();
    evidence.after = ataSnapshot();
    evidence.assessment = {2, "not what the snapshots say"};
    // Neither folder exists yet, so the writer has to create both levels.
    writeDriveHealthFile(dir.path() / "new" / "folder", evidence);
    const auto read = readDriveHealthFile(dir.path() / "new" / "folder");

    EXPECT_EQ(read.schemaVersion, 1);
    EXPECT_EQ(read.mediaKind, MediaKind::solidState);
    EXPECT_EQ(read.bus, "NVMe");
    const auto expected = summarizeDriveHealth(evidence);
    EXPECT_EQ(read.assessment.code, expected.code);
    // The code stays 4 although the after side reports a predicted failure, because the before
    // side has no known flag to compare it with.
    EXPECT_EQ(read.assessment.code, 4);  // the before side carries a critical warning
    EXPECT_EQ(read.assessment.detail, expected.detail);
    ASSERT_TRUE(read.before && read.after);
    expectSameSnapshot(*read.before, *evidence.before);
    // The control byte went through as an escape and came back as itself.
    expectSameSnapshot(*read.after, *evidence.after);
    // Nothing but the finished file may remain in the folder, so a helper file used while writing
    // would be caught here.
    for (const auto& entry : std::filesystem::directory_iterator(dir.path() / "new" / "folder")) {
        EXPECT_EQ(entry.path().filename(), "drive-health.toml");
    }
}

TEST(DriveHealthFile, ReplacesAnExistingFileWhole) {
    test::TempDir dir;
    // Far longer than the new content. If the old file were overwritten in place without being
    // cut, its tail of x characters would remain and the reader would stumble over it.
    writeText(dir.path() / "drive-health.toml", std::string(100000, 'x'));
    DriveHealthEvidence evidence;
    evidence.before = ataSnapshot();
    writeDriveHealthFile(dir.path(), evidence);
    const auto read = readDriveHealthFile(dir.path());
    ASSERT_TRUE(read.before);
    expectSameSnapshot(*read.before, *evidence.before);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), std::filesystem::directory_iterator()), 1);
}

TEST(DriveHealthFile, SchemaVersionsOtherThanOneAreRefused) {
    test::TempDir dir;
    DriveHealthEvidence evidence;
    evidence.schemaVersion = 2;
    EXPECT_EQ(test::errorOf([&] { writeDriveHealthFile(dir.path() / "out", evidence); }),
              "cannot write unsupported drive-health.toml schema version: 2");
    // The version is checked before anything is created, so a refused write leaves not even the
    // folder behind.
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "out"));

    const std::string body = "[media]\nkind = \"floppy\"\n";
    // A file without schema_version counts as version 1.
    EXPECT_EQ(parseDriveHealthToml(body).schemaVersion, 1);
    EXPECT_EQ(parseDriveHealthToml(body).mediaKind, MediaKind::floppy);
    EXPECT_EQ(test::errorOf([&] { parseDriveHealthToml("schema_version = 2\n" + body); }),
              "unsupported drive-health.toml schema version: 2");
    // This is 2^31, one more than a signed 32-bit number holds. It gets its own message and is not
    // cut down to some other version number.
    EXPECT_EQ(test::errorOf([&] { parseDriveHealthToml("schema_version = 2147483648\n"); }),
              "drive-health.toml: schema_version is too large");
    // Only before any section header.
    EXPECT_EQ(parseDriveHealthToml("[media]\nschema_version = 2\n").schemaVersion, 1);
}

TEST(DriveHealthFile, ReadingAMissingFileNamesIt) {
    test::TempDir dir;
    EXPECT_EQ(test::errorOf([&] { readDriveHealthFile(dir.path()); }),
              "failed to open drive-health.toml for reading: " + (dir.path() / "drive-health.toml").string());
    // A folder with the file's name has to fail with the same message as a missing file. On Linux
    // a folder can be opened for reading and fails only on the first read, so a plain check of the
    // open would not be enough.
    std::filesystem::create_directory(dir.path() / "drive-health.toml");
    EXPECT_EQ(test::errorOf([&] { readDriveHealthFile(dir.path()); }),
              "failed to open drive-health.toml for reading: " + (dir.path() / "drive-health.toml").string());
}

TEST(DriveHealthFile, ALinkPlantedInTheArchiveIsRefusedWithinItsBoundary) {
    // drive-health.toml, or the archive folder's entry on its way, planted as a link to a file
    // outside: refused by name, nothing behind it read.
    test::PlantedLinks planted;
    writeDriveHealthFile(planted.outside, DriveHealthEvidence{});
    std::filesystem::create_symlink(planted.outside / "drive-health.toml", planted.archive / "drive-health.toml");
    std::filesystem::create_directory_symlink(planted.outside, planted.archive / "health");
    // The boundary is not passed to the reader: it takes effect by being alive while the reads
    // below run. In the first the file itself is the link, in the second the folder above it, and
    // both errors name the full path of the file.
    const platform::FolderBoundary boundary(planted.archive);
    EXPECT_EQ(test::errorOf([&] { readDriveHealthFile(planted.archive); }),
              test::linkRefusal(planted.archive / "drive-health.toml"));
    EXPECT_EQ(test::errorOf([&] { readDriveHealthFile(planted.archive / "health"); }),
              test::linkRefusal(planted.archive / "health" / "drive-health.toml"));
}

TEST(DriveHealthFile, ReaderRefusesMalformedFilesAtTheFirstProblem) {
    const std::pair<std::string, std::string> cases[] = {
        {"[assessment] # verdict\n", "drive-health.toml: unknown section at line 1"},
        {"# c\n\n[before.smart_attributes]\n", "drive-health.toml: unknown section at line 3"},
        {"[Before]\n", "drive-health.toml: unknown section at line 1"},
        {"[media]\nkind\n", "drive-health.toml: expected key = value at line 2"},
        {"[assessment]\ncode = \"excellent\"\n", "drive-health.toml: unknown assessment: excellent"},
        {"[assessment]\ncode = worsened\n", "drive-health.toml: expected a quoted string"},
        {"[before]\nata_query_status = \"fine\"\n", "drive-health.toml: unknown query status: fine"},
        {"[before]\npredict_failure = true # yes\n", "drive-health.toml: expected true or false"},
        {"[before]\npredict_failure = True\n", "drive-health.toml: expected true or false"},
        {"[before]\ncaptured_utc = \"x\" # when\n", "drive-health.toml: expected a quoted string"},
        {"[before]\ndrive_number = 2147483648\n", "drive-health.toml: drive_number is out of range"},
        {"[before]\ndrive_number = -2147483649\n", "drive-health.toml: drive_number is out of range"},
        {"[before]\ndrive_number = -x\n", "drive-health.toml: expected an unsigned integer"},
        {"[before]\nata_smart_data_hex = \"00\"\n", "drive-health.toml: hexadecimal field has wrong length"},
        {"[before]\nnvme_health_log_hex = \"" + std::string(1023, '0') + "\"\n",
         "drive-health.toml: hexadecimal field has wrong length"},
        {"[before]\nnvme_health_log_hex = \"" + std::string(1025, '0') + "\"\n",
         "drive-health.toml: hexadecimal field has wrong length"},
        {"[before]\nata_smart_data_hex = \"" + std::string(1022, '0') + "0g\"\n",
         "drive-health.toml: invalid hexadecimal data"},
        {"[[after.smart_attributes]]\nid = 256\n", "drive-health.toml: SMART byte field is out of range"},
        {"[[after.smart_attributes]]\nworst = 300\n", "drive-health.toml: SMART byte field is out of range"},
        {"[[after.smart_attributes]]\nflags = 65536\n", "drive-health.toml: SMART flags are out of range"},
        {"[[after.smart_attributes]]\nraw_bytes_hex = \"0102030405\"\n",
         "drive-health.toml: hexadecimal field has wrong length"},
        {"[[after.smart_attributes]]\nraw_value = -1\n", "drive-health.toml: expected an unsigned integer"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.first);
        EXPECT_EQ(test::errorOf([&] { parseDriveHealthToml(c.first); }), c.second);
    }
}

TEST(DriveHealthFile, ValueFormsFollowTheirRules) {
    const std::pair<std::string, std::string> quoted[] = {
        {"  \"plain\"  ", "plain"},
        {"\"\"", ""},
        {"\"a\\\"b\\\\c\\nd\\re\\tf\"", "a\"b\\c\nd\re\tf"},
        {"\"inner \" quote\"", "inner \" quote"},
        {"\"\\u0001\\u00e9\\u20ac\"", "\x01\xc3\xa9\xe2\x82\xac"},
    };
    for (const auto& [value, text] : quoted) EXPECT_EQ(parseTomlQuotedString(value), text) << value;
    const std::pair<std::string, std::string> badQuoted[] = {
        {"\"", "drive-health.toml: expected a quoted string"},
        {"plain", "drive-health.toml: expected a quoted string"},
        {"'single'", "drive-health.toml: expected a quoted string"},
        {"\"a\\x\"", "drive-health.toml: unsupported string escape"},
        {"\"a\\b\"", "drive-health.toml: unsupported string escape"},
        {"\"\\u12\"", "drive-health.toml: unsupported string escape"},
        {"\"\\ud800\"", "drive-health.toml: unsupported string escape"},
        {"\"a\\\"", "drive-health.toml: invalid string escape"},
    };
    for (const auto& c : badQuoted) {
        EXPECT_EQ(test::errorOf([&] { parseTomlQuotedString(c.first); }), c.second) << c.first;
    }

    EXPECT_EQ(parseTomlUnsigned(" 42 "), 42u);
    EXPECT_EQ(parseTomlUnsigned("+7"), 7u);
    // The largest 64-bit value is accepted, and one more is refused below instead of wrapping
    // round to 0.
    EXPECT_EQ(parseTomlUnsigned("18446744073709551615"), 18446744073709551615ULL);
    // The messages tell three faults apart: an empty text or a minus sign, no number that fits,
    // and extra characters behind a number, as in "12abc" or "1 2".
    const std::pair<std::string, std::string> badNumbers[] = {
        {"", "drive-health.toml: expected an unsigned integer"},
        {"-1", "drive-health.toml: expected an unsigned integer"},
        {"+", "drive-health.toml: invalid unsigned integer"},
        {"abc", "drive-health.toml: invalid unsigned integer"},
        {"18446744073709551616", "drive-health.toml: invalid unsigned integer"},
        {"12abc", "drive-health.toml: invalid unsigned integer suffix"},
        {"1 2", "drive-health.toml: invalid unsigned integer suffix"},
    };
    for (const auto& c : badNumbers) {
        EXPECT_EQ(test::errorOf([&] { parseTomlUnsigned(c.first); }), c.second) << c.first;
    }

    EXPECT_TRUE(parseTomlBool(" true\t"));
    EXPECT_FALSE(parseTomlBool("false"));
    // Digits of either case are accepted although the writer uses lower case. The second argument
    // is the length in bytes, so 2 calls for four digits.
    EXPECT_EQ(parseHexField("\"0aFf\"", 2), (std::vector<std::uint8_t>{0x0A, 0xFF}));
}

TEST(DriveHealthFile, AttributesComeFromTheTablesWhenPresentElseFromThePage) {
    DriveHealthEvidence evidence;
    evidence.before = ataSnapshot();
    const std::string text = formatDriveHealthToml(evidence);

    // Tables stripped, page kept: decoded from the page.
    const std::string stripped = text.substr(0, text.find("\n[[before.smart_attributes]]"));
    const auto fromPage = parseDriveHealthToml(stripped);
    ASSERT_TRUE(fromPage.before);
    expectSameSnapshot(*fromPage.before, *evidence.before);

    // Tables kept as written; raw_value recomputed from raw_bytes_hex, revision as written.
    std::string edited = text;
    // The lengths 25, 23 and 13 are those of the texts searched for, and each find runs on the
    // text as already edited. As find stops at the first match, the change to current hits the
    // first attribute, id 5.
    edited.replace(edited.find("raw_value = 6618611909121"), 25, "raw_value = 1");
    edited.replace(edited.find("ata_smart_revision = 16"), 23, "ata_smart_revision = 65553");
    edited.replace(edited.find("current = 100"), 13, "current = 1");
    const auto fromTables = parseDriveHealthToml(edited);
    ASSERT_EQ(fromTables.before->smartAttributes.size(), 2u);
    // The page still says 100, so a value of 1 shows that the tables win over the page when both
    // are there.
    EXPECT_EQ(fromTables.before->smartAttributes[0].current, 1);
    EXPECT_EQ(fromTables.before->smartAttributes[0].rawValue, 0x060504030201ULL);
    // 65553 is 65536 + 17, which leaves 17 in 16 bits. The page has 16, so the revision is the
    // written one and not decoded again.
    EXPECT_EQ(fromTables.before->ataSmartRevision, 17);  // low 16 bits

    // An attribute table alone creates its snapshot.
    const auto lone = parseDriveHealthToml("[[after.smart_attributes]]\nid = 9\nraw_bytes_hex = \"100000000000\"\n");
    ASSERT_TRUE(lone.after);
    EXPECT_FALSE(lone.before);
    ASSERT_EQ(lone.after->smartAttributes.size(), 1u);
    // The first byte is the lowest, so 10 00 00 00 00 00 in hexadecimal is 16.
    EXPECT_EQ(lone.after->smartAttributes[0].rawValue, 16u);
}

// Covers what the reader lets pass: CRLF line ends, a plus sign, unknown keys at the top and
// inside a section, and repeated keys, where the last one wins. A media kind in the wrong case
// becomes unknown, whereas an unknown assessment or query status is an error.
TEST(DriveHealthFile, ReaderToleratesWhatItDoesNotNeed) {
    const std::string text =
        "schema_version = +1\r\n"
        "unknown_top = whatever\r\n"
        "[media]\r\n"
        "kind = \"SOLID-STATE\"\r\n"
        "bus = \"first\"\r\n"
        "bus = \"second\"\r\n"
        "[before]\r\n"
        "drive_number = 3\r\n"
        "nvme_critical_warning = 200\r\n"
        "no_such_key = 1\r\n"
        "[before]\r\n"
        "drive_number = -1\r\n";
    const auto evidence = parseDriveHealthToml(text);
    EXPECT_EQ(evidence.mediaKind, MediaKind::unknown);
    EXPECT_EQ(evidence.bus, "second");
    ASSERT_TRUE(evidence.before);
    // A second [before] header starts again, so -1 replaces the 3 given under the first one.
    EXPECT_EQ(evidence.before->driveNumber, -1);
    EXPECT_EQ(evidence.before->ataQueryStatus, HealthQueryStatus::unsupported);  // a fresh snapshot
    // The snapshot exists but exposes no health data, which makes the result unavailable, not
    // partial.
    EXPECT_EQ(evidence.assessment.code, 0);
    // The smallest 32-bit value is read without overflow, one step inside the limit refused in the
    // malformed cases. It is spelled as a subtraction because 2147483648 does not fit an int
    // before the minus sign is applied.
    EXPECT_EQ(parseDriveHealthToml("[before]\ndrive_number = -2147483648\n").before->driveNumber, -2147483647 - 1);
}

}  // namespace
}  // namespace ovl::sources
