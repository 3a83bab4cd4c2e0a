/*
 * Checks that disk images made by external tools read back byte for byte as the raw image they
 * came from, and that opening, seeking and reading refuse bad input with fixed messages. Tests
 * that need a fixture skip when its tool is absent, and those that alter one work on a copy in a
 * temporary folder. Passing the elevation flag to openImageContainer lets one process exercise
 * both privilege cases. The capture-source test starts a helper program instead, since the helper
 * can drop root before it opens the image.
 */
#include "sources/container.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "core/digest.h"
#include "platform/elevation.h"
#include "sources/capture_source.h"
#include "sources/container_detection.h"
#include "sources/container_test_support.h"
#include "sources/file_block_source.h"
#include "test_support/temp_dir.h"

namespace ovl::sources {
namespace {

using test::Bytes;
using test::errorOf;

// The container reads back the raw image it was made from: sequentially in two block sizes,
// and at random sector-aligned places.
void expectReadsBack(const std::filesystem::path& path, const std::string& format, std::uint32_t sectorSize,
                     std::uint64_t size) {
    SCOPED_TRACE(path.string());
    const Bytes& raw = test::containerFixtures().raw;
    std::unique_ptr<Container> container = openImageContainer(path, false);
    ASSERT_NE(container, nullptr);
    EXPECT_EQ(container->formatName(), format);
    EXPECT_EQ(containerFormatName(*container), format);
    ASSERT_EQ(container->size(), size);
    EXPECT_EQ(container->sectorSize(), sectorSize);
    EXPECT_TRUE(container->badRegions().empty());
    // The container may hold less than the raw image, because an image with 4096-byte sectors
    // keeps whole sectors only: 10,000 raw bytes would give a size of 8,192. Comparing just the
    // first `size` bytes covers both cases.
    const Bytes expected(raw.begin(), raw.begin() + static_cast<std::ptrdiff_t>(size));
    EXPECT_TRUE(test::readAll(*container, 1u << 20) == expected);
    // readAll seeks to 0 before it reads, so this second pass does not depend on where the first
    // one stopped, and the position checked below is the result of this pass alone.
    EXPECT_TRUE(test::readAll(*container, 16u << 20) == expected);
    EXPECT_EQ(container->position(), size);
    EXPECT_EQ(container->zeroFilledBytes(), 0u);

    // The fixed seed makes a failing place come up again on the next run. Plain modulo is used
    // because the standard fixes the output of the engine but not that of its distributions, which
    // may differ between libraries.
    std::mt19937_64 random(11);
    const std::uint64_t sectors = size / sectorSize;
    for (int i = 0; i < 60; ++i) {
        std::uint64_t first = random() % sectors;
        // From 1 to 700 sectors, so at most 358,400 bytes with 512-byte sectors and 2,867,200 with
        // 4096-byte ones, both far below the 64 MiB limit on one read. The range may run beyond
        // the end of the disk.
        std::uint64_t count = 1 + random() % 700;
        Bytes got(count * sectorSize);
        ReadResult r = container->readAt(first * sectorSize, got.data(), got.size(), 0);
        ASSERT_TRUE(r.ok);
        // A read that crosses the end must succeed and report the shorter length. Ten sectors of
        // 512 bytes asked for at the last sector give 512 bytes, not 5,120.
        std::uint64_t n = std::min<std::uint64_t>(got.size(), size - first * sectorSize);
        ASSERT_EQ(r.bytesRead, n);
        EXPECT_EQ(std::memcmp(got.data(), raw.data() + first * sectorSize, n), 0) << "sector " << first;
    }
}

TEST(ContainerReadBack, VhdFixedAndDynamic) {
    OVL_FIXTURE_OR_SKIP(fixed, "vhd-fixed.vhd", "qemu-img");
    const auto size = test::containerFixtures().raw.size();
    expectReadsBack(fixed, "vhd-fixed", 512, size);
    // The macro also declares fixtures_fixed, through which the sibling image is found. Only
    // vhd-fixed.vhd was tested for existence, so a missing sibling fails the test instead of
    // skipping it.
    expectReadsBack(fixtures_fixed.folder / "vhd-dynamic.vhd", "vhd-dynamic", 512, size);
}

TEST(ContainerReadBack, VhdxDynamicAndFixedWithSmallAndLargeBlocks) {
    OVL_FIXTURE_OR_SKIP(folder, "vhdx-dynamic-1m.vhdx", "qemu-img");
    const auto size = test::containerFixtures().raw.size();
    for (const char* name :
         {"vhdx-dynamic-1m.vhdx", "vhdx-fixed-1m.vhdx", "vhdx-dynamic-32m.vhdx", "vhdx-fixed-32m.vhdx"}) {
        // As above, the macro checked just the first of the four names; the others count as
        // present once that one is.
        expectReadsBack(fixtures_folder.folder / name, "vhdx", 512, size);
    }
}

TEST(ContainerReadBack, E01SingleAndMultiSegmentAtEachCompression) {
    OVL_FIXTURE_OR_SKIP(best, "e01-best/image.E01", "ewfacquire");
    const auto size = test::containerFixtures().raw.size();
    // e01-ewfx: the EWF-X flavour, whose "xhash" section is metadata like "hash".
    for (const char* name :
         {"e01-best/image.E01", "e01-fast-multi/image.E01", "e01-none/image.E01", "e01-ewfx/image.e01"}) {
        expectReadsBack(fixtures_best.folder / name, "e01", 512, size);
    }
    // A third segment proves that the fixture really is split. Without this check the
    // multi-segment case could pass on a single file, never crossing a segment boundary.
    EXPECT_TRUE(std::filesystem::exists(fixtures_best.folder / "e01-fast-multi/image.E03"));
    // 4096-byte sectors: the image holds the whole sectors of the raw image.
    expectReadsBack(fixtures_best.folder / "e01-fast-4k/image.E01", "e01", 4096, size / 4096 * 4096);
}

// A copy of `from` written under a new name in `folder`, optionally changed.
std::filesystem::path copyAs(const std::filesystem::path& from, const std::filesystem::path& folder,
                             const std::string& name, const std::function<void(Bytes&)>& change = {}) {
    Bytes bytes = test::readFileBytes(from);
    // The edit is made in memory, so the source fixture stays unchanged for other tests. The
    // default `change` is an empty function, which tests as false and gives a plain copy.
    if (change) change(bytes);
    std::filesystem::path to = folder / name;
    test::writeWholeFile(to, bytes);
    return to;
}

std::filesystem::path writeFile(const std::filesystem::path& folder, const std::string& name, const Bytes& bytes) {
    std::filesystem::path to = folder / name;
    test::writeWholeFile(to, bytes);
    return to;
}

TEST(OpenImageContainer, RecognisesByContentAndExtensionAndRefusesOtherEvidenceKinds) {
    test::TempDir dir;
    // The seed is fixed, so the noise is the same in each run and the outcome of a case depends on
    // its name, its length and any signature planted in it.
    std::mt19937 random(3);
    Bytes noise(4096);
    for (auto& b : noise) b = static_cast<std::uint8_t>(random());
    const std::string unsupported =
        "image container: EWF2, logical evidence and SMART containers are not supported; export a raw image first";
    // evf2 and lvf hide a signature in noise under a neutral name. vhdxHead has the signature but
    // is only 100 bytes long, so it is recognised by content and then refused because the header
    // region is cut short.
    Bytes evf2 = noise, lvf = noise, vhdxHead(100, 0);
    std::memcpy(evf2.data(), "EVF2", 4);
    std::memcpy(lvf.data(), "LVF", 3);
    std::memcpy(vhdxHead.data(), "vhdxfile", 8);
    // An extension that claims a format is binding: the noise that counts as raw under .img is an
    // error under .vhd. The match ignores case, as disk.VHDX shows. For .vhd the length decides
    // the message: 4096 bytes have room for a footer but no signature in it, while 100 bytes
    // cannot hold the 512-byte footer at all.
    struct Case {
        std::string name;
        Bytes bytes;
        std::string error;  // empty: a raw image
    } cases[] = {
        {"disk.img", noise, ""},
        {"disk.vhd", noise, "image container: VHD footer signature missing"},
        {"disk.VHDX", noise, "image container: truncated VHDX header region"},
        {"disk.E01", noise, "image container: invalid E01 segment header or sequence"},
        {"disk.Ex01", noise, unsupported},
        {"disk.L01", noise, unsupported},
        {"disk.s01", noise, unsupported},
        {"disk.img", evf2, unsupported},
        {"disk.img", lvf, unsupported},
        {"short.img", Bytes(100, 7), ""},
        {"short.vhd", Bytes(100, 7), "image container: VHD footer missing"},
        {"short.img", vhdxHead, "image container: truncated VHDX header region"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::path path = writeFile(dir.path(), c.name, c.bytes);
        std::string error = errorOf([&] {
            auto container = openImageContainer(path, false);
            // Reached only when nothing was thrown. A raw image is reported as a null container,
            // not as an error, and errorOf then returns the empty text that its case expects.
            EXPECT_EQ(container, nullptr);
        });
        EXPECT_EQ(error, c.error);
        // Names such as disk.img occur in several cases, so each file is removed before the next
        // case is written.
        std::filesystem::remove(path);
    }
    // A missing file has to surface as an error, since a null result would be taken for a raw
    // image.
    EXPECT_THROW(openImageContainer(dir.path() / "missing.img", false), std::filesystem::filesystem_error);
}

TEST(OpenImageContainer, FindsVhdByItsFooterAndPrefersVhdAndRefusesElevatedImports) {
    OVL_FIXTURE_OR_SKIP(fixed, "vhd-fixed.vhd", "qemu-img");
    test::TempDir dir;
    // The .img name gives no hint of the format, so the footer alone has to identify the image.
    auto plain = copyAs(fixed, dir.path(), "disk.img");
    EXPECT_EQ(openImageContainer(plain, false)->formatName(), "vhd-fixed");
    // "vhdxfile" at the head (inside the disk's data) and "conectix" at the tail: a VHD.
    auto both = copyAs(fixed, dir.path(), "both.vhdx", [](Bytes& b) { std::memcpy(b.data(), "vhdxfile", 8); });
    EXPECT_EQ(openImageContainer(both, false)->formatName(), "vhd-fixed");

    EXPECT_EQ(errorOf([&] { openImageContainer(plain, true); }),
              "image container: container imports must run without administrator or root privileges");
    auto raw = writeFile(dir.path(), "raw.img", Bytes(4096, 1));
    // The privilege rule covers recognised containers only: a raw image still gives null when the
    // elevated flag is set.
    EXPECT_EQ(openImageContainer(raw, true), nullptr);
    // For an unsupported kind the message about the kind wins over the one about privileges, so
    // the user is not told to rerun unelevated for nothing.
    auto ex01 = writeFile(dir.path(), "x.Ex01", Bytes(4096, 1));
    EXPECT_EQ(
        errorOf([&] { openImageContainer(ex01, true); }),
        "image container: EWF2, logical evidence and SMART containers are not supported; export a raw image first");
    // The one-argument form asks the system whether the process is elevated.
    if (platform::isProcessElevated()) {
        EXPECT_EQ(errorOf([&] { openImageContainer(plain); }),
                  "image container: container imports must run without administrator or root privileges");
    } else {
        EXPECT_EQ(openImageContainer(plain)->formatName(), "vhd-fixed");
    }
}

TEST(ContainerReads, KeepTheBlockSourceContract) {
    OVL_FIXTURE_OR_SKIP(large, "vhd-large-empty.vhd", "qemu-img");
    auto container = openImageContainer(large, false);
    const std::uint64_t size = container->size();
    ASSERT_EQ(size, 200u << 20);
    // Only 32 MiB, although one read below asks for 128 MiB: that read starts 32 MiB before the
    // end and is clipped to fit. The 0xAA fill shows that the zeros found afterwards were written
    // by the read and were not there before.
    Bytes buffer(32u << 20, 0xAA);

    // Exactly at the end is a valid offset that yields nothing; one sector further on is an error,
    // as checked below.
    ReadResult atEnd = container->readAt(size, buffer.data(), 512, 0);
    EXPECT_TRUE(atEnd.ok);
    EXPECT_EQ(atEnd.bytesRead, 0u);
    // A read that the end of the disk clips to 32 MiB is within the budget.
    ReadResult clipped = container->readAt(size - (32u << 20), buffer.data(), 128u << 20, 0);
    EXPECT_TRUE(clipped.ok);
    EXPECT_EQ(clipped.bytesRead, 32u << 20);
    EXPECT_EQ(buffer, Bytes(32u << 20, 0));

    const std::string budget = "image container: unaligned read or read exceeds 64 MiB budget";
    const std::string past = "image container: unaligned read or read past logical disk";
    const std::string seek = "image container: unaligned seek or seek past logical disk";
    // From offset 0 the 200 MiB disk clips nothing, so the full 128 MiB counts against the budget.
    // The refusal has to come before any copying, because the buffer is smaller than the request.
    EXPECT_EQ(errorOf([&] { container->readAt(0, buffer.data(), 128u << 20, 0); }), budget);
    EXPECT_EQ(errorOf([&] { container->readAt(0, buffer.data(), 100, 0); }), budget);
    EXPECT_EQ(errorOf([&] { container->read(buffer.data(), 100); }), budget);
    // No read has succeeded through the sequential interface yet: readAt does not move the
    // position, and neither does a refused read.
    EXPECT_EQ(container->position(), 0u);
    // Offset 511 is inside the disk but not on a sector boundary, whereas size + 512 is aligned
    // but outside it. Both give the same message.
    EXPECT_EQ(errorOf([&] { container->readAt(511, buffer.data(), 512, 0); }), past);
    EXPECT_EQ(errorOf([&] { container->readAt(size + 512, buffer.data(), 512, 0); }), past);
    EXPECT_EQ(errorOf([&] { container->seekTo(1); }), seek);
    EXPECT_EQ(errorOf([&] { container->seekTo(size + 512); }), seek);

    // Two sectors remain, so a request for 4096 bytes returns 1024, and the next one returns 0 to
    // signal the end.
    container->seekTo(size - 1024);
    EXPECT_EQ(container->read(buffer.data(), 4096), 1024u);
    EXPECT_EQ(container->position(), size);
    EXPECT_EQ(container->read(buffer.data(), 4096), 0u);
    container->seekTo(size);
    EXPECT_EQ(container->position(), size);
    EXPECT_EQ(container->zeroFilledBytes(), 0u);
}

TEST(ContainerReads, AFaultWhileReadingLeavesPositionAndBufferAlone) {
    OVL_FIXTURE_OR_SKIP(dynamic, "vhd-dynamic.vhd", "qemu-img");
    test::TempDir dir;
    auto copy = copyAs(dynamic, dir.path(), "disk.vhd");
    auto container = openImageContainer(copy, false);
    Bytes buffer(1u << 20, 0xAA);
    // This read must succeed before the file is cut, which shows that the later failure comes from
    // the change and not from the copy.
    ASSERT_EQ(container->read(buffer.data(), buffer.size()), buffer.size());
    std::filesystem::resize_file(copy, 3u << 20);  // the file shrinks under the reader
    // The first read overwrote the marker bytes; they are put back so that even a partial write by
    // the failing read would show.
    std::fill(buffer.begin(), buffer.end(), 0xAA);
    // The seek stands outside errorOf and so has to succeed: the logical size is that of the
    // opened container, and the loss is noticed only when data is fetched.
    container->seekTo(2u << 20);
    EXPECT_EQ(errorOf([&] { container->read(buffer.data(), buffer.size()); }),
              "image container: short read or changed source file");
    EXPECT_EQ(container->position(), 2u << 20);
    EXPECT_EQ(buffer, Bytes(1u << 20, 0xAA));
}

TEST(ContainerFormatName, IsRawForOtherSources) {
    test::TempDir dir;
    auto raw = writeFile(dir.path(), "raw.img", Bytes(1024, 1));
    FileBlockSource file(raw, 512, 1024);
    EXPECT_EQ(containerFormatName(file), "raw");
}

// Runs the probe helper unelevated (as nobody when the tests run as root) and returns its output.
std::string probe(const std::filesystem::path& image, const std::string& sizeOverride = "") {
    std::string command;
    // Uid and gid 65534 are given as numbers, so no account lookup is needed. Supplementary groups
    // are cleared as well, because those of root would otherwise survive the switch and keep some
    // of its access.
    if (platform::isProcessElevated()) command = "setpriv --reuid=65534 --regid=65534 --clear-groups ";
    command += test::shellQuote(std::string(OVL_TEST_BINARY_DIR) + "/container_probe") + " " +
               test::shellQuote(image.string());
    if (!sizeOverride.empty()) command += " " + sizeOverride;
    std::string output;
    // If the pipe cannot be opened the output stays empty, which matches no expected text, so the
    // test fails. Only standard output is captured.
    if (FILE* pipe = popen(command.c_str(), "r")) {
        // fgets returns at most 511 characters at a time; a longer line arrives in pieces that the
        // appending joins again.
        char line[512];
        while (std::fgets(line, sizeof line, pipe) != nullptr) output += line;
        // The exit status is ignored, so callers judge the helper by what it printed.
        pclose(pipe);
    }
    return output;
}

// A folder that an unprivileged user may read.
struct SharedDir {
    test::TempDir dir;
    // The execute bits matter as much as the read bits: without them another user could not open a
    // file in the folder, whatever the mode of the file itself.
    SharedDir() { ::chmod(dir.path().c_str(), 0755); }
    const std::filesystem::path& path() const { return dir.path(); }
};

TEST(CaptureSource, OpensContainersUnelevatedAndRefusesThemElevated) {
    OVL_FIXTURE_OR_SKIP(dynamic, "vhd-dynamic.vhd", "qemu-img");
    // Only a run as root needs setpriv, because probe adds it to the command in that case alone.
    if (platform::isProcessElevated() && !test::haveProgram("setpriv"))
        GTEST_SKIP() << "skipped: setpriv is not installed";
    SharedDir dir;
    auto copy = copyAs(dynamic, dir.path(), "disk.vhd");
    const Bytes& raw = test::containerFixtures().raw;
    const std::string rawHash = core::sha256Hex(raw.data(), raw.size());
    EXPECT_EQ(probe(copy),
              "format=vhd-dynamic size=" + std::to_string(raw.size()) + " sector=512 bad=\nsha256=" + rawHash + "\n");
    // The helper is given a size one sector smaller than the real one. The format line is still
    // printed, so the mismatch is found after selection and replaces the hash with an error.
    EXPECT_EQ(probe(copy, std::to_string(raw.size() - 512)),
              "format=vhd-dynamic size=" + std::to_string(raw.size()) +
                  " sector=512 bad=\nerror=image container geometry changed since source selection\n");
    // 1000 is not a multiple of 512, and a raw file reports that size without rounding it to
    // sectors.
    auto plain = writeFile(dir.path(), "plain.img", Bytes(1000, 9));
    EXPECT_EQ(probe(plain),
              "format=raw size=1000 sector=512 bad=\nsha256=" + core::sha256Hex(Bytes(1000, 9).data(), 1000) + "\n");

    // Calls the selection directly in this process, which shows the refusal only when the tests
    // themselves run elevated.
    if (platform::isProcessElevated()) {
        EXPECT_EQ(errorOf([&] { selectImageFileSource(copy); }),
                  "image container: container imports must run without administrator or root privileges");
    }
}

}  // namespace
}  // namespace ovl::sources
