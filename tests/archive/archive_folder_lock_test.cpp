#include "archive/archive_folder_lock.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/child_process.h"
#include "core/lock_wait.h"
#include "platform/directory_lock.h"
#include "platform/process_id.h"
#include "test_support/error_text.h"
#include "test_support/folder_lock_holder.h"
#include "test_support/scoped_environment.h"
#include "test_support/temp_dir.h"

namespace ovl::archive {
namespace {

using namespace std::chrono_literals;

std::string processText(const test::FolderLockHolder& holder, bool withAccount) {
    std::string text = " (process " + std::to_string(holder.pid());
    if (withAccount) text += ", account " + platform::accountName(::getuid());
    return text + ")";
}

// Another writer is refused at once, whatever the wait, in the sentence each kind of writer gets.
TEST(ArchiveFolderLock, ASecondWriterIsRefusedAtOnceNamingTheFolderAndTheHolder) {
    test::TempDir dir;
    const std::string folder = dir.path().string();
    const test::ScopedEnvironment wait(core::kLockWaitVariable, "600");
    {
        test::FolderLockHolder writer(dir.path());
        ASSERT_TRUE(writer.held());
        const auto started = std::chrono::steady_clock::now();
        EXPECT_EQ(test::errorOf([&] { ArchiveFolderLock second(dir.path()); }),
                  "another command is writing to " + folder + processText(writer, false) +
                      "; run this again when it has finished");
        EXPECT_EQ(test::errorOf([&] { ArchiveFolderLock second(dir.path(), ArchiveFolderLock::Writer::Capture); }),
                  "another capture is running in " + folder + processText(writer, false) +
                      "; if it is paused, resume that process instead");
        EXPECT_LT(std::chrono::steady_clock::now() - started, 60s);
    }
    EXPECT_EQ(test::errorOf([&] { ArchiveFolderLock again(dir.path()); }), "");
    // A folder that cannot be opened is left to the command's own checks.
    EXPECT_EQ(test::errorOf([&] { ArchiveFolderLock missing(dir.path() / "missing"); }), "");
}

// A writer waits for readers, and a reader for a writer, up to the wait; then the holder is
// named with its account. A holder that lets go within the wait lets the waiting one in.
TEST(ArchiveFolderLock, ReadersAndWritersWaitForEachOtherUpToTheWait) {
    test::TempDir dir;
    const std::string folder = dir.path().string();
    const std::string after = "; run this again when it has finished";
    {
        const test::ScopedEnvironment wait(core::kLockWaitVariable, "0");
        test::FolderLockHolder reader(dir.path(), false);
        ASSERT_TRUE(reader.held());
        EXPECT_EQ(test::errorOf([&] { ArchiveFolderLock writer(dir.path()); }),
                  "another command is reading " + folder + processText(reader, true) +
                      " and did not finish within 0 seconds" + after);
        // Readers share it.
        EXPECT_EQ(test::errorOf([&] { ArchiveReadLock another(dir.path()); }), "");
    }
    {
        const test::ScopedEnvironment wait(core::kLockWaitVariable, "0");
        test::FolderLockHolder writer(dir.path());
        ASSERT_TRUE(writer.held());
        EXPECT_EQ(test::errorOf([&] { ArchiveReadLock reader(dir.path()); }),
                  "another command is writing to " + folder + processText(writer, true) +
                      " and did not finish within 0 seconds" + after);
        EXPECT_EQ(test::errorOf([&] { ArchiveReadLock reader(dir.path(), 200ms, "the pass's wait"); }),
                  "another command is writing to " + folder + processText(writer, true) +
                      " and did not finish within the pass's wait" + after);
    }
    for (const bool exclusive : {true, false}) {
        const test::ScopedEnvironment wait(core::kLockWaitVariable, "60");
        std::optional<test::FolderLockHolder> holder(std::in_place, dir.path(), exclusive);
        ASSERT_TRUE(holder->held());
        std::thread letGo([&] {
            std::this_thread::sleep_for(300ms);
            holder->release();
        });
        const auto started = std::chrono::steady_clock::now();
        if (exclusive) {
            EXPECT_EQ(test::errorOf([&] { ArchiveReadLock reader(dir.path()); }), "");
        } else {
            EXPECT_EQ(test::errorOf([&] { ArchiveFolderLock writer(dir.path()); }), "");
        }
        EXPECT_GE(std::chrono::steady_clock::now() - started, 250ms);
        letGo.join();
    }
}

// Several folders are waited for together: a free one is read at once, a held one as soon as
// its writer lets go, each under its lock, and the time spent reading is no part of the wait; one
// held past the wait is reported naming its writer.
TEST(ArchiveFolderLock, AReaderWaitsForTheWritersOfSeveralFoldersTogether) {
    test::TempDir dir;
    const std::vector<std::filesystem::path> folders = {dir.path() / "let-go", dir.path() / "free",
                                                        dir.path() / "held"};
    for (const std::filesystem::path& folder : folders) std::filesystem::create_directory(folder);
    std::optional<test::FolderLockHolder> letGo(std::in_place, folders[0]);
    const test::FolderLockHolder held(folders[2]);
    ASSERT_TRUE(letGo->held());
    ASSERT_TRUE(held.held());
    std::thread release([&] {
        std::this_thread::sleep_for(300ms);
        letGo->release();
    });

    const auto started = std::chrono::steady_clock::now();
    std::vector<std::pair<std::size_t, std::chrono::steady_clock::duration>> freed;
    std::vector<bool> lockedWhileRead;
    std::vector<std::string> outlasted;
    waitForWriters(
        folders, 1000ms, "the pass's wait",
        [&](std::size_t i) {
            freed.emplace_back(i, std::chrono::steady_clock::now() - started);
            lockedWhileRead.push_back(!test::FolderLockHolder(folders[i]).held());
            // A long read: the wait for the held folder goes on after it for as long as it had left.
            if (i == 1) std::this_thread::sleep_for(1500ms);
        },
        [&](std::size_t i, const FolderHeldError& e) { outlasted.push_back(folders[i].string() + ": " + e.what()); });
    const auto took = std::chrono::steady_clock::now() - started;
    release.join();

    ASSERT_EQ(freed.size(), 2u);
    EXPECT_EQ(freed[0].first, 1u);
    EXPECT_LT(freed[0].second, 250ms);
    EXPECT_EQ(freed[1].first, 0u);
    EXPECT_EQ(lockedWhileRead, (std::vector<bool>{true, true}));
    EXPECT_EQ(outlasted, std::vector<std::string>{folders[2].string() + ": another command is writing to " +
                                                  folders[2].string() + processText(held, true) +
                                                  " and did not finish within the pass's wait; run this again "
                                                  "when it has finished"});
    EXPECT_GE(took, 2500ms);

    // With no wait, each folder is tried once.
    freed.clear();
    outlasted.clear();
    waitForWriters(
        folders, 0ms, "0 seconds", [&](std::size_t i) { freed.emplace_back(i, 0s); },
        [&](std::size_t i, const FolderHeldError&) { outlasted.push_back(folders[i].string()); });
    ASSERT_EQ(freed.size(), 2u);
    EXPECT_EQ(freed[0].first, 0u);
    EXPECT_EQ(freed[1].first, 1u);
    EXPECT_EQ(outlasted, std::vector<std::string>{folders[2].string()});
}

// A reader inside a command that writes the folder, or in the child it handed its lock, reads
// under that lock without waiting on it; the child is handed it only while it is held.
TEST(ArchiveFolderLock, AReaderUnderItsOwnCommandsLockHasItAtOnce) {
    test::TempDir dir;
    const test::ScopedEnvironment wait(core::kLockWaitVariable, "600");
    core::ProcessOptions options;
    {
        const ArchiveFolderLock writer(dir.path());
        const auto started = std::chrono::steady_clock::now();
        EXPECT_EQ(test::errorOf([&] { ArchiveReadLock reader(dir.path()); }), "");
        EXPECT_LT(std::chrono::steady_clock::now() - started, 60s);
        handFolderLockToChild(dir.path(), options);
    }
    ASSERT_EQ(options.inheritedDescriptors.size(), 1u);
    EXPECT_EQ(options.environment, std::vector<std::string>{std::string(platform::kHandedDirectoryLockVariable) + "=" +
                                                            std::to_string(options.inheritedDescriptors[0])});
    core::ProcessOptions unheld;
    handFolderLockToChild(dir.path(), unheld);
    EXPECT_TRUE(unheld.inheritedDescriptors.empty());
    EXPECT_TRUE(unheld.environment.empty());
}

}  // namespace
}  // namespace ovl::archive
