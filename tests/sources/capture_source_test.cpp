/*
 * Follows an image file from selection to reading: selectImageFileSource turns a path into a drive
 * record or refuses it with a precise message, and openCaptureSource turns the record into a
 * reader. The bus text in the record decides which kind of reader is opened. The record also stays
 * tied to the file that was chosen, even when its name later leads elsewhere.
 */
#include "sources/capture_source.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "base/tool_error.h"
#include "sources/file_block_source.h"
#include "test_support/memory_block_source.h"
#include "test_support/temp_dir.h"

namespace ovl::sources {
namespace {

TEST(SelectImageFileSource, DescribesARawImage) {
    test::TempDir dir;
    const auto path = dir.path() / "old disk.img";
    std::ofstream(path, std::ios::binary) << std::string(1000, 'a');
    // The working directory belongs to the whole process, so it is changed just for the one call
    // that needs a relative name and then put back before the checks.
    const auto cwd = std::filesystem::current_path();
    std::filesystem::current_path(dir.path());
    const DriveInfo info = selectImageFileSource("old disk.img");
    std::filesystem::current_path(cwd);

    EXPECT_EQ(info.number, -1);
    // The name went in relative but must come out absolute, or the record would point elsewhere
    // after a change of directory.
    EXPECT_EQ(info.devicePath, path);
    EXPECT_TRUE(info.devicePath.is_absolute());
    EXPECT_EQ(info.model, "old disk.img");
    EXPECT_EQ(info.serial, "");
    EXPECT_EQ(info.containerFormat, "raw");
    EXPECT_TRUE(info.knownBadRegions.empty());
    EXPECT_EQ(info.bus, "ImageFile");
    EXPECT_EQ(info.size, 1000u);
    EXPECT_EQ(info.sectorSize, 512u);
    EXPECT_EQ(info.mediaKind, MediaKind::unknown);
    EXPECT_FALSE(info.removable || info.isSystem || info.unresponsive || info.systemUnknown);
    EXPECT_TRUE(isImageFileSource(info));
}

TEST(SelectImageFileSource, RefusesWhatIsNotANonEmptyFileAndSaysWhatItIs) {
    test::TempDir dir;
    std::ofstream(dir.path() / "empty.img") << "";
    std::filesystem::create_directory(dir.path() / "folder.img");
    // The link is followed, so the message tells what it leads to, while the path in it stays the
    // one that was given.
    std::filesystem::create_symlink(dir.path() / "folder.img", dir.path() / "link-to-folder.img");
    // A blocking open for reading would wait on a pipe that has no writer, so the refusal has to
    // come without one.
    ASSERT_EQ(::mkfifo((dir.path() / "pipe.img").c_str(), 0644), 0);
    struct Case {
        std::filesystem::path path;
        std::string message;
        std::string after = "";
    } cases[] = {
        {dir.path() / "empty.img", "image file is empty or unreadable: "},
        {dir.path() / "folder.img", "image file not found: ", " (it is a directory)"},
        {dir.path() / "link-to-folder.img", "image file not found: ", " (it is a directory)"},
        {"/dev/null", "image file is not a regular file: "},
        {dir.path() / "pipe.img", "image file is not a regular file: "},
        {dir.path() / "missing.img", "image file not found: "},
        {"/dev/loop0", "image file is a block device, not a regular file: ",
         "; capture a drive with --drive (list-drives shows its number)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path.string());
        std::error_code ec;
        // The block device case runs just where the machine has such a node; elsewhere the file
        // would be reported as not found.
        if (c.path == "/dev/loop0" && !std::filesystem::is_block_file(c.path, ec)) continue;  // no such device here
        try {
            selectImageFileSource(c.path);
            ADD_FAILURE() << c.path;
        } catch (const ToolError& e) {
            EXPECT_EQ(std::string(e.what()), c.message + c.path.string() + c.after);
        }
    }
}

TEST(OpenCaptureSource, OpensImagesAsFilesAndEverythingElseAsDrives) {
    test::TempDir dir;
    const auto path = dir.path() / "disk.img";
    const std::string bytes = test::patternBytes(2048);
    std::ofstream(path, std::ios::binary) << bytes;

    auto source = openCaptureSource(selectImageFileSource(path));
    // The cast checks the concrete type, since the bytes alone would not show which reader was
    // chosen.
    ASSERT_NE(dynamic_cast<FileBlockSource*>(source.get()), nullptr);
    EXPECT_EQ(source->size(), 2048u);
    std::vector<char> buffer(2048);
    EXPECT_EQ(source->read(buffer.data(), 2048), 2048u);
    EXPECT_EQ(std::string(buffer.data(), 2048), bytes);

    // A bus that differs only in letter case is a drive: the raw reader tries the device.
    DriveInfo drive = selectImageFileSource(path);
    drive.bus = "imagefile";
    // The path does not exist, so the attempt to open it as a device fails with errno 2, and that
    // message proves which way was taken.
    drive.devicePath = dir.path() / "no-such-device";
    EXPECT_FALSE(isImageFileSource(drive));
    try {
        openCaptureSource(drive);
        FAIL();
    } catch (const ToolError& e) {
        EXPECT_EQ(std::string(e.what()), "open " + drive.devicePath.string() + " (errno 2: No such file or directory)");
    }

    // The file chosen is the one every reader of the record reads: its name removed, or put back
    // as a link to another file or as a pipe, changes nothing that they get.
    const DriveInfo chosen = selectImageFileSource(path);
    const auto other = dir.path() / "other.img";
    // This file has the same length as the chosen one, so a reader that followed the planted link
    // would pass a size check; the 'x' bytes give it away.
    std::ofstream(other, std::ios::binary) << std::string(2048, 'x');
    std::filesystem::remove(path);
    const struct {
        const char* name;
        // The functions return void because ASSERT_EQ in the pipe case needs that; on failure it
        // leaves the function, not the test.
        void (*plant)(const std::filesystem::path& at, const std::filesystem::path& other);
    } swaps[] = {
        {"nothing", [](const std::filesystem::path&, const std::filesystem::path&) {}},
        {"a link to another file", [](const std::filesystem::path& at,
                                      const std::filesystem::path& to) { std::filesystem::create_symlink(to, at); }},
        {"a pipe", [](const std::filesystem::path& at,
                      const std::filesystem::path&) { ASSERT_EQ(::mkfifo(at.c_str(), 0644), 0); }},
    };
    for (const auto& swap : swaps) {
        SCOPED_TRACE(swap.name);
        // Clears what the previous round planted. In the first round the name is already gone, and
        // remove() accepts that.
        std::filesystem::remove(path);
        swap.plant(path, other);
        // Each round opens a new reader from the same record, and each must start at the first
        // byte, wherever the reader before it stopped.
        auto reader = openCaptureSource(chosen);
        std::vector<char> read(2048);
        ASSERT_EQ(reader->read(read.data(), 2048), 2048u);
        EXPECT_EQ(std::string(read.data(), 2048), bytes);
    }
}

}  // namespace
}  // namespace ovl::sources
