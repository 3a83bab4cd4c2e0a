// The external recovery engine is handed only a set that names exactly its chunk, and runs with
// the rights of the account that owns the folders it works in.
#include "integrity/external_recovery_engine.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "integrity/par2/par2.h"
#include "integrity/par2/par2_packet.h"
#include "integrity/par2/par2_packet_bodies.h"
#include "integrity/par2/par2_test_support.h"
#include "integrity/recovery_engine.h"
#include "test_support/temp_dir.h"

namespace ovl::integrity {
namespace {

using test::readFileBytes;
using test::writeBytes;

const std::string kChunk = "image.img.zst.part0001";
constexpr std::uint64_t kChunkSize = 20000;

// The chunk and its set, made by the program's own writer, in a fresh folder.
std::filesystem::path makeChunkAndSet(const std::filesystem::path& folder) {
    std::filesystem::create_directories(folder);
    writeBytes(folder / kChunk, test::randomContent(kChunkSize, 7));
    par2::Par2::create(folder, {folder / kChunk}, 10, {});
    return folder / (kChunk + ".par2");
}

// Every packet of the file framed again, its hash made good, with each file description renamed.
void renameDescriptions(const std::filesystem::path& file, const std::string& name) {
    const auto bytes = readFileBytes(file);
    std::vector<std::uint8_t> out;
    for (const par2::Par2Packet& packet : par2::scanPar2Packets(bytes.data(), bytes.size())) {
        std::vector<std::uint8_t> body = packet.body;
        if (par2::isPar2PacketOfType(packet, par2::par2FileDescriptionType())) {
            par2::Par2FileDescription description = par2::parseFileDescriptionPacket(packet);
            description.name = name;
            body = par2::writeFileDescriptionBody(description);
        }
        par2::appendPar2Packet(packet.setId, out, packet.type, body);
    }
    writeBytes(file, out);
}

void renameEverywhere(const std::filesystem::path& folder, const std::string& name) {
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        if (entry.path().extension() == ".par2") renameDescriptions(entry.path(), name);
    }
}

// A whole set of another recovery set id describing `name`, added to the end of the file.
void appendForeignSet(const std::filesystem::path& file, const std::string& name) {
    par2::Par2FileDescription description;
    description.length = 10;
    description.name = name;
    description.fileId = par2::par2FileId(description.first16kMd5, description.length, name);
    par2::Par2MainPacket main;
    main.sliceSize = 4;
    main.recoverableFileIds.push_back(description.fileId);
    const auto setId = par2::par2SetId(main);
    std::vector<std::uint8_t> bytes;
    if (std::filesystem::exists(file)) bytes = readFileBytes(file);
    par2::appendPar2Packet(setId, bytes, par2::par2MainType(), par2::writeMainPacketBody(main));
    par2::appendPar2Packet(setId, bytes, par2::par2FileDescriptionType(), par2::writeFileDescriptionBody(description));
    writeBytes(file, bytes);
}

// A second description in the set's own index file, under the set's own id.
void appendSecondDescription(const std::filesystem::path& set, const std::string& name) {
    auto bytes = readFileBytes(set);
    const auto packets = par2::scanPar2Packets(bytes.data(), bytes.size());
    ASSERT_FALSE(packets.empty());
    par2::Par2FileDescription description;
    description.length = 10;
    description.name = name;
    description.fileId = par2::par2FileId(description.first16kMd5, description.length, name);
    par2::appendPar2Packet(packets.front().setId, bytes, par2::par2FileDescriptionType(),
                           par2::writeFileDescriptionBody(description));
    writeBytes(set, bytes);
}

// Every Main packet of the file declares a slice size of 0, its packet hash made good.
void zeroSliceSize(const std::filesystem::path& file) {
    const auto bytes = readFileBytes(file);
    std::vector<std::uint8_t> out;
    for (const par2::Par2Packet& packet : par2::scanPar2Packets(bytes.data(), bytes.size())) {
        std::vector<std::uint8_t> body = packet.body;
        if (par2::isPar2PacketOfType(packet, par2::par2MainType())) std::fill(body.begin(), body.begin() + 8, 0);
        par2::appendPar2Packet(packet.setId, out, packet.type, body);
    }
    writeBytes(file, out);
}

std::string describes(const std::string& name) { return "the set describes " + name + " instead of " + kChunk; }

TEST(ExternalRecoveryEngine, ASetMustNameExactlyItsChunk) {
    struct Case {
        const char* name;
        std::function<void(const std::filesystem::path& folder, const std::filesystem::path& set)> edit;
        std::string refusal;
    };
    const auto renamed = [](const std::string& name) {
        return [name](const std::filesystem::path& folder, const std::filesystem::path&) {
            renameEverywhere(folder, name);
        };
    };
    test::TempDir dir;
    const std::vector<Case> cases = {
        {"its own chunk", [](const auto&, const auto&) {}, ""},
        {"another chunk's set beside it",
         [](const auto& folder, const auto&) { appendForeignSet(folder / "image.img.zst.part00010.par2", "x"); }, ""},
        {"a folder part", renamed("sub/pwned"), describes("sub/pwned")},
        {"another chunk", renamed("image.img.zst.part0002"), describes("image.img.zst.part0002")},
        {"a step up", renamed("../x"), describes("../x")},
        {"an absolute path", renamed("/etc/x"), describes("/etc/x")},
        {"no name", renamed(""), "the set cannot be read: PAR2 file description packet has an empty name"},
        {"two descriptions, one foreign",
         [](const auto&, const auto& set) { appendSecondDescription(set, "sub/pwned"); }, describes("sub/pwned")},
        {"a foreign set in a volume",
         [](const auto& folder, const auto&) { appendForeignSet(folder / (kChunk + ".vol0+1.par2"), "x"); },
         describes("x")},
        {"a file par2 loads beside the set",
         [](const auto& folder, const auto&) { appendForeignSet(folder / (kChunk + ".extra.PAR2"), "x"); },
         describes("x")},
        {"a link par2 follows beside the set",
         [](const auto& folder, const auto&) {
             appendForeignSet(folder.parent_path() / "elsewhere.par2", "../x");
             std::filesystem::create_symlink(folder.parent_path() / "elsewhere.par2",
                                             folder / (kChunk + ".extra.par2"));
         },
         kChunk + ".extra.par2 beside the set is not a regular file"},
        {"no main packet",
         [](const auto& folder, const auto& set) {
             for (const auto& entry : std::filesystem::directory_iterator(folder)) {
                 if (entry.path().extension() == ".par2") std::filesystem::remove(entry.path());
             }
             writeBytes(set, {1, 2, 3});
         },
         "the set has no readable main packet"},
        {"an impossible slice size",
         [](const auto& folder, const auto&) {
             for (const auto& entry : std::filesystem::directory_iterator(folder)) {
                 if (entry.path().extension() == ".par2") zeroSliceSize(entry.path());
             }
         },
         "the built-in reader cannot use the set: PAR2 main packet declares an invalid slice size"},
    };
    int n = 0;
    for (const Case& c : cases) {
        const auto folder = dir.path() / std::to_string(++n);
        const auto set = makeChunkAndSet(folder);
        c.edit(folder, set);
        EXPECT_EQ(setNameRefusal(set, kChunk), c.refusal) << c.name;
    }
    const auto folder = dir.path() / "gone";
    std::filesystem::create_directories(folder);
    EXPECT_EQ(setNameRefusal(folder / (kChunk + ".par2"), kChunk),
              "the set cannot be read: no PAR2 files found for " + (folder / (kChunk + ".par2")).string());
}

class ExternalEngineRun : public ::testing::Test {
public:
    void TearDown() override { resolveRecoveryEngine(""); }

    // An engine script in a folder everyone may enter.
    std::filesystem::path engine(const std::string& body) {
        std::filesystem::permissions(scripts_.path(), std::filesystem::perms(0755));
        const auto path = scripts_.path() / "engine";
        const std::string text = "#!/bin/sh\n" + body;
        writeBytes(path, std::vector<std::uint8_t>(text.begin(), text.end()));
        std::filesystem::permissions(path, std::filesystem::perms(0755));
        resolveRecoveryEngine(path.string());
        return path;
    }

    test::TempDir scripts_;
    test::TempDir dir_;
};

TEST_F(ExternalEngineRun, ARefusedSetRunsNothing) {
    const auto folder = dir_.path() / "archive";
    const auto set = makeChunkAndSet(folder);
    renameEverywhere(folder, "sub/pwned");
    engine("touch \"" + (dir_.path() / "ran").string() + "\"\n");
    testing::internal::CaptureStderr();
    EXPECT_FALSE(runExternalRecoveryEngine("repair", set, folder, kChunkSize));
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("WARN  refusing to run the external recovery engine on " + set.string() + ": " +
                       describes("sub/pwned")),
              std::string::npos)
        << log;
    EXPECT_FALSE(std::filesystem::exists(dir_.path() / "ran"));
}

// Root hands another user's folder to the engine as that user, through descriptors: the folders
// above it (a private temporary folder here) need not let the user through. The chunk the
// engine writes anew keeps the owner and mode the damaged one had.
TEST_F(ExternalEngineRun, RootRunsTheEngineAsTheFoldersOwner) {
    if (geteuid() != 0) GTEST_SKIP() << "skipped: giving a folder to another user needs root";
    const auto folder = dir_.path() / "archive";
    const auto set = makeChunkAndSet(folder);
    std::filesystem::permissions(folder / kChunk, std::filesystem::perms(0600));
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        ASSERT_EQ(chown(entry.path().c_str(), 65534, 65534), 0);
    }
    ASSERT_EQ(chown(folder.c_str(), 65534, 65534), 0);
    engine(
        "data=${2#-B}\n"
        "id -u > \"$data/who\"\n"
        "rm \"$data/" +
        kChunk + "\" && printf new > \"$data/" + kChunk + "\" && chmod 666 \"$data/" + kChunk + "\"\n");
    EXPECT_TRUE(runExternalRecoveryEngine("repair", set, folder, kChunkSize));
    EXPECT_EQ(test::readFileText(folder / "who"), "65534\n");
    struct stat info {};
    ASSERT_EQ(stat((folder / kChunk).c_str(), &info), 0);
    EXPECT_EQ(test::readFileText(folder / kChunk), "new");
    EXPECT_EQ(info.st_uid, 65534u);
    EXPECT_EQ(info.st_gid, 65534u);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
}

// The engine runs as the folder's owner, who may leave the chunk as a second name of another
// file: root then gives nothing of the chunk's owner and mode to that file.
TEST_F(ExternalEngineRun, RootLeavesAChunkWithASecondNameAlone) {
    if (geteuid() != 0) GTEST_SKIP() << "skipped: giving a folder to another user needs root";
    const auto folder = dir_.path() / "archive";
    const auto set = makeChunkAndSet(folder);
    std::filesystem::permissions(folder / kChunk, std::filesystem::perms(0600));
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        ASSERT_EQ(chown(entry.path().c_str(), 65534, 65534), 0);
    }
    ASSERT_EQ(chown(folder.c_str(), 65534, 65534), 0);
    // Root's, and open to everyone, so that the owner may link it even where links are guarded.
    writeBytes(folder / "other", {1, 2, 3});
    std::filesystem::permissions(folder / "other", std::filesystem::perms(0666));
    engine("data=${2#-B}\nrm \"$data/" + kChunk + "\" && ln \"$data/other\" \"$data/" + kChunk + "\"\n");
    EXPECT_TRUE(runExternalRecoveryEngine("repair", set, folder, kChunkSize));
    struct stat info {};
    ASSERT_EQ(stat((folder / "other").c_str(), &info), 0);
    EXPECT_EQ(info.st_uid, 0u);
    EXPECT_EQ(info.st_mode & 0777, 0666u);
}

// The chunk handed to an engine is a regular file with one name, or missing: anything else is
// refused by name before the engine runs, for a pipe there would hold the engine's open.
TEST_F(ExternalEngineRun, OnlyARegularChunkWithOneNameIsHandedOver) {
    struct Case {
        const char* name;
        std::function<void(const std::filesystem::path& chunk)> make;
        bool refused;
    };
    const std::vector<Case> cases = {
        {"a regular chunk", [](const auto&) {}, false},
        {"a missing chunk", [](const auto& chunk) { std::filesystem::remove(chunk); }, false},
        {"a pipe",
         [](const auto& chunk) {
             std::filesystem::remove(chunk);
             ASSERT_EQ(mkfifo(chunk.c_str(), 0600), 0);
         },
         true},
        {"a link",
         [](const auto& chunk) {
             std::filesystem::rename(chunk, chunk.parent_path() / "elsewhere");
             std::filesystem::create_symlink("elsewhere", chunk);
         },
         true},
        {"a second name",
         [](const auto& chunk) { std::filesystem::create_hard_link(chunk, chunk.parent_path() / "x"); }, true},
        {"a folder",
         [](const auto& chunk) {
             std::filesystem::remove(chunk);
             std::filesystem::create_directory(chunk);
         },
         true},
    };
    const auto ran = dir_.path() / "ran";
    engine("touch \"" + ran.string() + "\"\n");
    int n = 0;
    for (const Case& c : cases) {
        for (const char* verb : {"verify", "repair"}) {
            SCOPED_TRACE(std::string(c.name) + ", " + verb);
            std::filesystem::remove(ran);
            const auto folder = dir_.path() / std::to_string(++n);
            const auto set = makeChunkAndSet(folder);
            c.make(folder / kChunk);
            testing::internal::CaptureStderr();
            const bool answer = runExternalRecoveryEngine(verb, set, folder, kChunkSize);
            const std::string log = testing::internal::GetCapturedStderr();
            const std::string warning = "WARN  refusing to run the external recovery engine on " + set.string() +
                                        ": the chunk " + (folder / kChunk).string() +
                                        " is not a regular file with one link";
            EXPECT_EQ(log.find(warning) != std::string::npos, c.refused) << log;
            EXPECT_EQ(std::filesystem::exists(ran), !c.refused);
            if (c.refused) {
                EXPECT_FALSE(answer);
            }
        }
    }
}

// A repair run that fails, however far the engine got, leaves the chunk byte for byte as it was
// (missing when it was) and none of the engine's backups; so does one whose chunk the caller's
// check finds not mended.
TEST_F(ExternalEngineRun, AFailedRepairLeavesTheChunkAsItWas) {
    struct Case {
        const char* name;
        const char* script;  // run in the data folder, $c naming the chunk
        bool chunkThere;
        bool checkPasses;
        bool answer;
    };
    const std::vector<Case> cases = {
        {"dies mid-write after keeping a backup",
         "mv \"$c\" \"$c.1\" && head -c 100 \"$c.1\" > \"$c\" && kill -KILL $$\n", true, true, false},
        {"writes in place and fails", "printf damage | dd of=\"$c\" conv=notrunc 2>/dev/null; exit 3\n", true, true,
         false},
        {"writes a missing chunk in part and fails", "printf part > \"$c\"; exit 1\n", false, true, false},
        {"exits 0 with a chunk the check refuses", "mv \"$c\" \"$c.1\" && printf short > \"$c\"\n", true, false, true},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto folder = dir_.path() / std::to_string(++n);
        const auto set = makeChunkAndSet(folder);
        if (!c.chunkThere) std::filesystem::remove(folder / kChunk);
        const auto before = test::fileNames(folder);
        const auto bytes = c.chunkThere ? readFileBytes(folder / kChunk) : std::vector<std::uint8_t>{};
        engine("cd \"${2#-B}\" || exit 9\nc=" + kChunk + "\n" + c.script);
        bool checked = false;
        const auto check = [&] {
            checked = true;
            return c.checkPasses;
        };
        EXPECT_EQ(runExternalRecoveryEngine("repair", set, folder, kChunkSize, check), c.answer);
        EXPECT_EQ(checked, c.answer);
        EXPECT_EQ(test::fileNames(folder), before);
        if (c.chunkThere) {
            EXPECT_EQ(readFileBytes(folder / kChunk), bytes);
        }
    }
}

// A pipe swapped in under the chunk's name while the engine runs would hold the engine's open,
// and root waiting for it, without end: the run is ended, counts as failed, and a repair puts the
// chunk back as it was. The engine here waits on the pipe for at most 30 s, so that a runner
// that does not end it fails the test rather than hanging it.
TEST_F(ExternalEngineRun, APipeSwappedUnderTheChunkEndsTheRun) {
    const auto ended = dir_.path() / "ended";
    engine("cd \"${2#-B}\" || exit 9\nc=" + kChunk +
           "\nmv \"$c\" \"$c.moved\" && mkfifo \"$c\" || exit 8\n"
           "trap 'touch \"" +
           ended.string() + "\"; kill $!; exit 1' TERM\ntimeout 30 cat \"$c\" > /dev/null &\nwait\n");
    int n = 0;
    for (const char* verb : {"verify", "repair"}) {
        SCOPED_TRACE(verb);
        std::filesystem::remove(ended);
        const auto folder = dir_.path() / ("pipe" + std::to_string(++n));
        const auto set = makeChunkAndSet(folder);
        const auto bytes = readFileBytes(folder / kChunk);
        testing::internal::CaptureStderr();
        EXPECT_FALSE(runExternalRecoveryEngine(verb, set, folder, kChunkSize, [] { return true; }));
        const std::string log = testing::internal::GetCapturedStderr();
        EXPECT_NE(log.find("WARN  the chunk " + (folder / kChunk).string() +
                           " was replaced by something other than a regular file while the recovery engine ran: "
                           "the engine was ended"),
                  std::string::npos)
            << log;
        EXPECT_TRUE(std::filesystem::exists(ended));
        if (std::string(verb) == "repair") {
            EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(folder / kChunk)));
            EXPECT_EQ(readFileBytes(folder / kChunk), bytes);
            for (const auto& name : test::fileNames(folder)) EXPECT_EQ(name.find(".ovl-repair-"), std::string::npos);
        }
    }
}

// Once the repaired chunk checks out, the backups of it that the engine made in this run are
// removed before anything lists them; files that were there before stay.
TEST_F(ExternalEngineRun, ARepairRemovesTheBackupsTheEngineMade) {
    const auto folder = dir_.path() / "archive";
    const auto set = makeChunkAndSet(folder);
    writeBytes(folder / (kChunk + ".1"), {1});
    writeBytes(folder / (kChunk + ".bak"), {2});
    const auto before = test::fileNames(folder);
    engine("cd \"${2#-B}\" || exit 9\nc=" + kChunk +
           "\nmv \"$c\" \"$c.2\" && cp \"$c.2\" \"$c.3\" && printf new > \"$c\"\n");
    EXPECT_TRUE(runExternalRecoveryEngine("repair", set, folder, kChunkSize, [] { return true; }));
    EXPECT_EQ(test::fileNames(folder), before);
    EXPECT_EQ(test::readFileText(folder / kChunk), "new");
}

}  // namespace
}  // namespace ovl::integrity
