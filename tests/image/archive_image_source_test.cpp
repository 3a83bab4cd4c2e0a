#include "image/archive_image_source.h"

#include <gtest/gtest.h>
#include <zstd.h>

#include <filesystem>
#include <random>

#include "core/digest.h"
#include "image/archive_layout.h"
#include "platform/folder_boundary.h"
#include "test_support/error_text.h"
#include "test_support/temp_dir.h"
#include "test_support/test_archive.h"

namespace ovl::image {
namespace {

namespace fs = std::filesystem;
using test::errorOf;
using Bytes = std::vector<std::uint8_t>;
using Regions = std::vector<sources::BadRegion>;

constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;

test::TestArchiveOptions smallArchive() {
    test::TestArchiveOptions options;  // four chunks of 1 MiB (the last one short), one frame each
    options.rawSize = 3 * kMiB + 12345;
    options.chunkSize = kMiB;
    options.frameSpan = kMiB;
    options.par2 = false;
    options.guides = false;
    return options;
}

Bytes rawImageOf(const test::TestArchiveOptions& options) {
    Bytes raw;
    for (std::size_t i = 0; raw.size() < options.rawSize; ++i) {
        const Bytes chunk = test::testArchiveChunkRaw(options, i);
        raw.insert(raw.end(), chunk.begin(), chunk.end());
    }
    return raw;
}

Bytes readAt(ImageSource& image, std::uint64_t offset, std::uint64_t length) {
    Bytes out(length);
    image.read(offset, out.data(), length);
    return out;
}

Bytes slice(const Bytes& bytes, std::uint64_t offset, std::uint64_t length) {
    return Bytes(bytes.begin() + static_cast<std::ptrdiff_t>(offset),
                 bytes.begin() + static_cast<std::ptrdiff_t>(offset + length));
}

// A manifest of three chunks whose files need not exist: the layout checks read no file.
archive::ArchiveManifest threeChunkManifest() {
    archive::ArchiveManifest m;
    m.integrity.raw_image_size = 300;
    for (int i = 1; i <= 3; ++i) m.chunks.push_back({"image.img.zst.part000" + std::to_string(i), 10, 100, "00"});
    return m;
}

TEST(ArchiveImageSourceTest, RefusesUnsafeOrInconsistentLayouts) {
    struct Case {
        const char* what;
        std::function<void(archive::ArchiveManifest&)> change;
        const char* error;
    };
    const std::string unsafe = "unsafe or inconsistent archive chunk layout";
    const Case cases[] = {
        {"another compression", [](archive::ArchiveManifest& m) { m.format.compression = "xz"; },
         "unsupported or empty archive layout"},
        {"no chunks", [](archive::ArchiveManifest& m) { m.chunks.clear(); }, "unsupported or empty archive layout"},
        {"too many chunks", [](archive::ArchiveManifest& m) { m.chunks.resize(kMaxArchiveChunks + 1, m.chunks[0]); },
         "unsupported or empty archive layout"},
        {"colon in a name", [](archive::ArchiveManifest& m) { m.chunks[1].filename = "c:part"; }, unsafe.c_str()},
        {"folder that leaves the archive", [](archive::ArchiveManifest& m) { m.chunks[1].filename = "sub/../part"; },
         unsafe.c_str()},
        {"rooted name", [](archive::ArchiveManifest& m) { m.chunks[1].filename = "/part"; }, unsafe.c_str()},
        {"empty folder name", [](archive::ArchiveManifest& m) { m.chunks[1].filename = "sub//part"; }, unsafe.c_str()},
        {"backslash before a dot dot", [](archive::ArchiveManifest& m) { m.chunks[1].filename = "..\\part"; },
         unsafe.c_str()},
        {"same name in both separators",
         [](archive::ArchiveManifest& m) {
             m.chunks[0].filename = "sub/part";
             m.chunks[1].filename = "sub\\part";
         },
         unsafe.c_str()},
        {"control byte in a name", [](archive::ArchiveManifest& m) { m.chunks[1].filename = "part\n"; },
         unsafe.c_str()},
        {"dot dot", [](archive::ArchiveManifest& m) { m.chunks[1].filename = ".."; }, unsafe.c_str()},
        {"empty name", [](archive::ArchiveManifest& m) { m.chunks[1].filename = ""; }, unsafe.c_str()},
        {"trailing dot", [](archive::ArchiveManifest& m) { m.chunks[1].filename = "part."; }, unsafe.c_str()},
        {"trailing space", [](archive::ArchiveManifest& m) { m.chunks[1].filename = "part "; }, unsafe.c_str()},
        {"same name twice", [](archive::ArchiveManifest& m) { m.chunks[2].filename = m.chunks[0].filename; },
         unsafe.c_str()},
        {"chunk of no bytes", [](archive::ArchiveManifest& m) { m.chunks[1].raw_covered = 0; }, unsafe.c_str()},
        {"chunk past the image", [](archive::ArchiveManifest& m) { m.chunks[2].raw_covered = 101; }, unsafe.c_str()},
        {"coverage one byte short", [](archive::ArchiveManifest& m) { m.chunks[2].raw_covered = 99; },
         "chunk coverage differs from image size"},
        {"gap past the image",
         [](archive::ArchiveManifest& m) {
             m.read_errors = {{290, 11}};
         },
         "capture gap outside the image"},
    };
    for (const Case& c : cases) {
        archive::ArchiveManifest m = threeChunkManifest();
        c.change(m);
        EXPECT_EQ(errorOf([&] { ArchiveImageSource("/nonexistent", m); }), c.error) << c.what;
    }
    const ArchiveImageSource fine("/nonexistent", threeChunkManifest());
    EXPECT_EQ(fine.size(), 300u);
    // Chunks in a folder of the archive, as manifests of other builds name them, are taken as
    // verify and extract take them: by one name with '/' between folders.
    for (const char* name : {"sub/part", "sub\\part"}) {
        archive::ArchiveManifest m = threeChunkManifest();
        m.chunks[1].filename = name;
        const ArchiveImageSource nested("/nonexistent", m);
        EXPECT_EQ(nested.manifest().chunks[1].filename, "sub/part") << name;
    }
}

TEST(ArchiveImageSourceTest, ServesTheRawImageAcrossFramesAndChunks) {
    for (const std::uint64_t span : {kMiB, std::uint64_t{0}}) {
        test::TempDir dir;
        test::TestArchiveOptions options = smallArchive();
        options.rawSize = 12 * kMiB + 12345;  // chunks of four frames
        options.chunkSize = 4 * kMiB;
        options.frameSpan = span;
        options.seekTables = span != 0;
        test::buildTestArchive(dir.path(), options);
        const Bytes raw = rawImageOf(options);
        ArchiveImageSource image(dir.path());
        ASSERT_EQ(image.size(), raw.size());

        // Across a chunk boundary, across frame boundaries, the last bytes, and random pieces.
        EXPECT_EQ(readAt(image, options.chunkSize - 10, 20), slice(raw, options.chunkSize - 10, 20)) << span;
        EXPECT_EQ(readAt(image, 900 * 1024, 400 * 1024), slice(raw, 900 * 1024, 400 * 1024)) << span;
        EXPECT_EQ(readAt(image, raw.size() - 7, 7), slice(raw, raw.size() - 7, 7)) << span;
        EXPECT_EQ(readAt(image, 0, raw.size()), raw) << span;
        std::mt19937_64 random(span + 1);
        for (int i = 0; i < 200; ++i) {
            const std::uint64_t offset = random() % raw.size();
            const std::uint64_t length = std::min<std::uint64_t>(random() % 70000, raw.size() - offset);
            ASSERT_EQ(image.readBytes(offset, length, false), slice(raw, offset, length)) << offset << "+" << length;
        }
    }
}

TEST(ArchiveImageSourceTest, ChunkWhoseFramesCannotBeScannedIsDecodedAsOneFrame) {
    test::TempDir dir;
    const test::TestArchiveOptions options = smallArchive();
    auto archive = test::buildTestArchive(dir.path(), options);
    // A recorded span that disagrees with the frames in the chunks fails the scan.
    archive.manifest.format.frame_span_bytes = 100 * 1024;
    ArchiveImageSource image(dir.path(), archive.manifest);
    const Bytes raw = rawImageOf(options);
    EXPECT_EQ(readAt(image, 0, raw.size()), raw);
    EXPECT_EQ(readAt(image, 1500000, 1000), slice(raw, 1500000, 1000));
}

TEST(ArchiveImageSourceTest, ReadErrorsOfTheCaptureAreTheUnreadableRanges) {
    test::TempDir dir;
    const test::TestArchiveOptions options = smallArchive();
    auto archive = test::buildTestArchive(dir.path(), options);
    archive.manifest.read_errors = {{5000, 0}, {120, 100}, {100, 50}, {2 * kMiB, 512}};
    ArchiveImageSource image(dir.path(), archive.manifest);
    EXPECT_EQ(image.unreadable(), (Regions{{100, 120}, {2 * kMiB, 512}}));
    EXPECT_EQ(image.unreadableRanges(0, 3 * kMiB), (Regions{{100, 120}, {2 * kMiB, 512}}));
    EXPECT_EQ(image.unreadableRanges(2 * kMiB + 500, 100), (Regions{{2 * kMiB + 500, 12}}));
    EXPECT_EQ(errorOf([&] { image.readBytes(2 * kMiB - 4, 8, false); }),
              "filesystem metadata overlaps unreadable source bytes");
    // With unreadable bytes allowed they come back as the archive stores them.
    const Bytes raw = rawImageOf(options);
    EXPECT_EQ(image.readBytes(90, 200, true), slice(raw, 90, 200));
}

TEST(ArchiveImageSourceTest, DamagedChunkFailsOnlyTheReadsThatNeedIt) {
    struct Case {
        const char* what;
        std::function<void(const fs::path& chunk)> damage;
    };
    const Case cases[] = {
        {"a byte altered after capture",
         [](const fs::path& chunk) {
             Bytes bytes = test::readFileBytes(chunk);
             bytes[bytes.size() / 2] ^= 0x01;
             test::writeBytes(chunk, bytes);
         }},
        {"a byte appended",
         [](const fs::path& chunk) {
             Bytes bytes = test::readFileBytes(chunk);
             bytes.push_back(0);
             test::writeBytes(chunk, bytes);
         }},
        {"removed", [](const fs::path& chunk) { fs::remove(chunk); }},
        {"a link to an intact copy",
         [](const fs::path& chunk) {
             fs::rename(chunk, chunk.parent_path() / "copy");
             fs::create_symlink("copy", chunk);
         }},
        {"a folder",
         [](const fs::path& chunk) {
             fs::remove(chunk);
             fs::create_directory(chunk);
         }},
    };
    for (const Case& c : cases) {
        test::TempDir dir;
        const test::TestArchiveOptions options = smallArchive();
        const auto archive = test::buildTestArchive(dir.path(), options);
        const Bytes raw = rawImageOf(options);
        c.damage(archive.chunkPath(1));
        ArchiveImageSource image(dir.path());
        const std::string expected = "image chunk is missing or damaged: image.img.zst.part0002";
        EXPECT_EQ(errorOf([&] { readAt(image, kMiB + 5, 10); }), expected) << c.what;
        EXPECT_EQ(errorOf([&] { readAt(image, kMiB - 5, 10); }), expected) << c.what;
        EXPECT_EQ(readAt(image, 5, 10), slice(raw, 5, 10)) << c.what;
        EXPECT_EQ(readAt(image, 2 * kMiB + 5, 10), slice(raw, 2 * kMiB + 5, 10)) << c.what;
        EXPECT_EQ(errorOf([&] { readAt(image, kMiB + 5, 10); }), expected) << c.what;
    }
}

// A caller that has just hashed the chunk files itself (the capture) vouches for their digests:
// a chunk whose recorded SHA-256 its bytes do not have is then served, so no hash was taken;
// its kind and size are still checked.
TEST(ArchiveImageSourceTest, ChunkDigestsTheCallerVouchesForAreNotHashedAgain) {
    test::TempDir dir;
    const test::TestArchiveOptions options = smallArchive();
    auto archive = test::buildTestArchive(dir.path(), options);
    archive.manifest.chunks[1].sha256 = std::string(64, '0');
    const Bytes raw = rawImageOf(options);
    const std::string refused = "image chunk is missing or damaged: image.img.zst.part0002";

    ArchiveImageSource checked(dir.path(), archive.manifest);
    EXPECT_EQ(errorOf([&] { readAt(checked, kMiB + 5, 10); }), refused);

    ArchiveImageSource trusted(dir.path(), archive.manifest);
    trusted.trustChunkDigests();
    EXPECT_EQ(readAt(trusted, kMiB + 5, 10), slice(raw, kMiB + 5, 10));

    Bytes longer = test::readFileBytes(archive.chunkPath(2));
    longer.push_back(0);
    test::writeBytes(archive.chunkPath(2), longer);
    fs::remove(archive.chunkPath(3));
    fs::create_symlink(archive.chunkPath(0), archive.chunkPath(3));
    EXPECT_EQ(errorOf([&] { readAt(trusted, 2 * kMiB + 5, 10); }),
              "image chunk is missing or damaged: image.img.zst.part0003");
    EXPECT_EQ(errorOf([&] { readAt(trusted, 3 * kMiB + 5, 10); }),
              "image chunk is missing or damaged: image.img.zst.part0004");
}

// Chunk files whose SHA-256 the manifest vouches for but whose frames are not what it records.
TEST(ArchiveImageSourceTest, FrameThatDoesNotDecodeToItsRecordFailsEveryReadOfIt) {
    struct Case {
        const char* what;
        std::function<void(archive::ArchiveManifest&, Bytes& lastChunk)> change;
        const char* error;
    };
    const Case cases[] = {
        {"content checksum altered", [](archive::ArchiveManifest&, Bytes& chunk) { chunk[chunk.size() - 1] ^= 0xFF; },
         "damaged image frame"},
        {"frame decodes to more than recorded",
         [](archive::ArchiveManifest& m, Bytes&) {
             m.chunks.back().raw_covered -= 1;
             m.integrity.raw_image_size -= 1;
         },
         "damaged image frame"},
        {"frame decodes to less than recorded",
         [](archive::ArchiveManifest& m, Bytes&) {
             m.chunks.back().raw_covered += 1;
             m.integrity.raw_image_size += 1;
         },
         "image frame does not match its recorded size"},
        {"frame cut short", [](archive::ArchiveManifest&, Bytes& chunk) { chunk.resize(chunk.size() - 9); },
         "image frame does not match its recorded size"},
    };
    for (const Case& c : cases) {
        test::TempDir dir;
        test::TestArchiveOptions options = smallArchive();
        options.frameSpan = 0;  // each chunk one frame, ending with its content checksum
        options.seekTables = false;
        auto archive = test::buildTestArchive(dir.path(), options);
        const Bytes raw = rawImageOf(options);
        Bytes last = test::readFileBytes(archive.chunkPath(3));
        c.change(archive.manifest, last);
        test::writeBytes(archive.chunkPath(3), last);
        archive.manifest.chunks.back().compressed_size = last.size();
        archive.manifest.chunks.back().sha256 = core::sha256Hex(last.data(), last.size());

        ArchiveImageSource image(dir.path(), archive.manifest);
        // The fault lies at the frame's end, yet a read at its start fails, every time.
        EXPECT_EQ(errorOf([&] { readAt(image, 3 * kMiB, 16); }), c.error) << c.what;
        EXPECT_EQ(errorOf([&] { readAt(image, 3 * kMiB, 16); }), c.error) << c.what;
        EXPECT_EQ(readAt(image, 2 * kMiB, 16), slice(raw, 2 * kMiB, 16)) << c.what;
    }
}

TEST(ArchiveImageSourceTest, LayoutIsTrustedOnlyThroughTheChecksumList) {
    test::TempDir dir;
    const auto archive = test::buildTestArchive(dir.path(), smallArchive());
    const fs::path manifest = dir.path() / "manifest.toml";
    const fs::path list = dir.path() / "MANIFEST.sha256";
    EXPECT_EQ(loadArchiveLayout(dir.path()), archive.manifest);

    {
        Bytes text = test::readFileBytes(manifest);
        text.push_back('\n');
        test::writeBytes(manifest, text);
        EXPECT_EQ(errorOf([&] { ArchiveImageSource{dir.path()}; }),
                  "cannot trust archive layout: stored SHA-256 mismatch for manifest.toml");
        text.pop_back();
        test::writeBytes(manifest, text);
    }
    const std::string limit = "manifest exceeds the reader's 16 MiB limit";
    const std::string folder = dir.path().string();
    struct Case {
        const char* what;
        fs::path file;
        std::function<void(const fs::path&)> change;
        std::string error;
    };
    const Case cases[] = {
        {"no checksum list", list, [](const fs::path& p) { fs::remove(p); },
         "MANIFEST.sha256 is missing from the archive directory " + folder},
        {"no manifest", manifest, [](const fs::path& p) { fs::remove(p); },
         "not an archive directory (no manifest.toml): " + folder},
        {"manifest behind a link", manifest,
         [](const fs::path& p) {
             fs::rename(p, p.parent_path() / "real.toml");
             fs::create_symlink("real.toml", p);
         },
         "manifest.toml is not a regular file: " + manifest.string()},
        {"checksum list is a folder", list,
         [](const fs::path& p) {
             fs::remove(p);
             fs::create_directory(p);
         },
         "MANIFEST.sha256 is not a regular file: " + list.string()},
        {"manifest over 16 MiB", manifest, [](const fs::path& p) { fs::resize_file(p, (16 << 20) + 1); }, limit},
        {"checksum list over 32 MiB", list, [](const fs::path& p) { fs::resize_file(p, (32 << 20) + 1); }, limit},
    };
    for (const Case& c : cases) {
        const fs::path saved = dir.path() / "saved";
        fs::copy_file(c.file, saved);
        c.change(c.file);
        EXPECT_EQ(errorOf([&] { loadArchiveLayout(dir.path()); }), c.error) << c.what;
        fs::remove_all(c.file);
        fs::remove(dir.path() / "real.toml");
        fs::rename(saved, c.file);
    }
    // The limits themselves are allowed: a 16 MiB manifest reaches the checksum test.
    fs::resize_file(manifest, 16 << 20);
    EXPECT_EQ(errorOf([&] { loadArchiveLayout(dir.path()); }),
              "cannot trust archive layout: stored SHA-256 mismatch for manifest.toml");
}

// Within the archive's boundary the layout is never read through a link planted in the folder:
// not through a linked folder on the way, and a chunk that is a link is no chunk of the archive.
TEST(ArchiveImageSourceTest, LinksPlantedInTheArchiveAreNeverFollowedWithinItsBoundary) {
    test::TempDir dir;
    const auto archive = test::buildTestArchive(dir.path(), smallArchive());
    fs::create_directory_symlink(dir.path(), dir.path() / "v");
    const platform::FolderBoundary boundary(dir.path());
    EXPECT_EQ(errorOf([&] { loadArchiveLayout(dir.path() / "v"); }),
              "archive member path passes through a symbolic link: " + (dir.path() / "v").string());

    fs::rename(archive.chunkPath(1), dir.path() / "elsewhere");
    fs::create_symlink(dir.path() / "elsewhere", archive.chunkPath(1));
    ArchiveImageSource image(dir.path());
    EXPECT_EQ(errorOf([&] { readAt(image, kMiB, 1); }), "image chunk is missing or damaged: image.img.zst.part0002");
}

TEST(ArchiveImageSourceTest, WindowsAreCountedInWholeStepsFromTheFrameStart) {
    const archive::FrameIndexEntry frame{"part", 1000, 150 * kMiB, 0, 1};
    EXPECT_EQ(windowSpanFor(frame, 1000 + 130 * kMiB), (WindowSpan{1000 + 128 * kMiB, 22 * kMiB}));
    EXPECT_EQ(windowSpanFor(frame, 1000), (WindowSpan{1000, 64 * kMiB}));
    EXPECT_EQ(windowSpanFor(frame, 1000 + 128 * kMiB - 1), (WindowSpan{1000 + 64 * kMiB, 64 * kMiB}));
    const archive::FrameIndexEntry small{"part", 0, 5, 0, 1};
    EXPECT_EQ(windowSpanFor(small, 4), (WindowSpan{0, 5}));
}

// Frames larger than a window: mostly zeros, with each 4 KiB block ending with its own offset,
// and each 512-byte sector with a one, so that no sector of a window is kept shorter than it is.
std::uint8_t largeImageByte(std::uint64_t offset) {
    const std::uint64_t within = offset % 4096;
    if (within % 512 == 511) return 1;
    return within >= 4087 ? static_cast<std::uint8_t>((offset - within) >> (8 * (within - 4087))) : 0;
}

Bytes expectedLarge(std::uint64_t offset, std::uint64_t length) {
    Bytes out(length);
    for (std::uint64_t i = 0; i < length; ++i) out[i] = largeImageByte(offset + i);
    return out;
}

// One chunk of `frames` frames of `frameBytes` raw bytes each, and its manifest; `windowLog` 0
// leaves the window to the library.
archive::ArchiveManifest buildLargeFrameArchive(const fs::path& dir, int frames, std::uint64_t frameBytes,
                                                int windowLog = 0) {
    Bytes chunk;
    Bytes raw(kMiB);
    std::vector<char> out(ZSTD_CStreamOutSize());
    ZSTD_CCtx* context = ZSTD_createCCtx();
    ZSTD_CCtx_setParameter(context, ZSTD_c_compressionLevel, 1);
    ZSTD_CCtx_setParameter(context, ZSTD_c_checksumFlag, 1);
    ZSTD_CCtx_setParameter(context, ZSTD_c_windowLog, windowLog);
    for (int f = 0; f < frames; ++f) {
        for (std::uint64_t done = 0; done < frameBytes; done += raw.size()) {
            std::fill(raw.begin(), raw.end(), 0);
            for (std::uint64_t block = 0; block < raw.size(); block += 4096) {
                for (std::uint64_t i = 4087; i < 4096; ++i) {
                    raw[block + i] = largeImageByte(f * frameBytes + done + block + i);
                }
                for (std::uint64_t i = 511; i < 4096; i += 512) raw[block + i] = 1;
            }
            const bool last = done + raw.size() >= frameBytes;
            ZSTD_inBuffer in{raw.data(), std::min<std::uint64_t>(raw.size(), frameBytes - done), 0};
            std::size_t left = 0;
            do {
                ZSTD_outBuffer o{out.data(), out.size(), 0};
                left = ZSTD_compressStream2(context, &o, &in, last ? ZSTD_e_end : ZSTD_e_continue);
                if (ZSTD_isError(left)) throw std::runtime_error(ZSTD_getErrorName(left));
                chunk.insert(chunk.end(), out.data(), out.data() + o.pos);
            } while (in.pos < in.size || (last && left != 0));
        }
    }
    ZSTD_freeCCtx(context);
    test::writeBytes(dir / "image.img.zst.part0001", chunk);
    archive::ArchiveManifest m;
    m.format.frame_span_bytes = frameBytes;
    m.integrity.raw_image_size = frames * frameBytes;
    m.chunks.push_back(
        {"image.img.zst.part0001", chunk.size(), frames * frameBytes, core::sha256Hex(chunk.data(), chunk.size())});
    return m;
}

TEST(ArchiveImageSourceTest, DeepWindowsOfLargeFramesAndForwardReadsCostOneDecode) {
    test::TempDir dir;
    const std::uint64_t frame = 150 * kMiB;
    const archive::ArchiveManifest manifest = buildLargeFrameArchive(dir.path(), 2, frame);

    {
        // With room for one window only: the first read checks the whole frame, later ones
        // decode from the frame's start, and reads moving forward continue the decoder.
        ArchiveImageSource image(dir.path(), manifest, 64 * kMiB);
        EXPECT_EQ(readAt(image, 130 * kMiB, 4096), expectedLarge(130 * kMiB, 4096));
        EXPECT_EQ(image.statistics().decodedBytes, frame);
        EXPECT_EQ(readAt(image, 130 * kMiB + 8192, 100), expectedLarge(130 * kMiB + 8192, 100));
        EXPECT_EQ(image.statistics().decodedBytes, frame);

        EXPECT_EQ(readAt(image, 70 * kMiB, 4096), expectedLarge(70 * kMiB, 4096));
        EXPECT_EQ(image.statistics().decodedBytes, frame + 128 * kMiB);
        EXPECT_EQ(readAt(image, 140 * kMiB, 4096), expectedLarge(140 * kMiB, 4096));
        EXPECT_EQ(image.statistics().decodedBytes, 2 * frame);
        EXPECT_EQ(image.statistics().frameStarts, 2u);

        // A read across the boundary of the two frames, and one across the 2 MiB pieces that
        // hold a window.
        EXPECT_EQ(readAt(image, frame - 100, 200), expectedLarge(frame - 100, 200));
        EXPECT_EQ(readAt(image, frame + 2 * kMiB - 5000, 10000), expectedLarge(frame + 2 * kMiB - 5000, 10000));
    }
    {
        // With room for a whole frame a forward walk decodes each frame once.
        ArchiveImageSource image(dir.path(), manifest, 160 * kMiB);
        for (std::uint64_t at = 12345; at + 4096 <= 2 * frame; at += kMiB) {
            ASSERT_EQ(readAt(image, at, 4096), expectedLarge(at, 4096)) << at;
        }
        EXPECT_EQ(image.statistics().decodedBytes, 2 * frame);
        EXPECT_EQ(image.statistics().frameStarts, 2u);
    }
}

TEST(ArchiveImageSourceTest, AForwardWalkDecodesEachFrameOnceWhenTheCacheHoldsLessThanAFrame) {
    // Frames written with the archive's 128 MiB window, a cache of one window: the windows the
    // check of a frame could not keep are served from the decoder's history.
    test::TempDir dir;
    const std::uint64_t frame = 150 * kMiB;
    const archive::ArchiveManifest manifest = buildLargeFrameArchive(dir.path(), 2, frame, 27);
    ArchiveImageSource image(dir.path(), manifest, 64 * kMiB);
    for (std::uint64_t at = 12345; at + 4096 <= 2 * frame; at += kMiB) {
        ASSERT_EQ(readAt(image, at, 4096), expectedLarge(at, 4096)) << at;
    }
    EXPECT_EQ(image.statistics().decodedBytes, 2 * frame);
    EXPECT_EQ(image.statistics().frameStarts, 2u);

    // The first frame's bytes are gone from the history and its middle window from the cache:
    // needed again, the frame is decoded again, up to that window only; what that decode passed
    // is in the history then. (Histories of 128 MiB leave room for one decoder.)
    EXPECT_EQ(readAt(image, 100 * kMiB, 4096), expectedLarge(100 * kMiB, 4096));
    EXPECT_EQ(image.statistics().frameStarts, 3u);
    EXPECT_EQ(image.statistics().decodedBytes, 2 * frame + 128 * kMiB);
    EXPECT_EQ(readAt(image, 30 * kMiB, 4096), expectedLarge(30 * kMiB, 4096));
    EXPECT_EQ(image.statistics().decodedBytes, 2 * frame + 128 * kMiB);
    // Reads across the frames' boundary and across a window's end.
    EXPECT_EQ(readAt(image, frame - 100, 200), expectedLarge(frame - 100, 200));
    EXPECT_EQ(readAt(image, frame + 64 * kMiB - 5000, 10000), expectedLarge(frame + 64 * kMiB - 5000, 10000));

    // A damaged block past the history's first lap is found by the check, as before.
    test::TempDir damagedDir;
    archive::ArchiveManifest damaged = buildLargeFrameArchive(damagedDir.path(), 1, frame, 27);
    const fs::path chunkPath = damagedDir.path() / damaged.chunks[0].filename;
    Bytes chunk = test::readFileBytes(chunkPath);
    chunk[chunk.size() * 9 / 10] ^= 0x55;
    test::writeBytes(chunkPath, chunk);
    damaged.chunks[0].sha256 = core::sha256Hex(chunk.data(), chunk.size());
    ArchiveImageSource broken(damagedDir.path(), damaged, 64 * kMiB);
    EXPECT_EQ(errorOf([&] { readAt(broken, 0, 4096); }), "damaged image frame");
    EXPECT_EQ(errorOf([&] { readAt(broken, 140 * kMiB, 4096); }), "damaged image frame");
}

TEST(ArchiveImageSourceTest, AWalkGoingBackAndForthBetweenFramesContinuesEachWhereItStopped) {
    // A cache of one window, and each read in the next window of its frame: only the frames'
    // own decoders spare decoding them from their start again.
    test::TempDir dir;
    const std::uint64_t frame = 150 * kMiB;
    const archive::ArchiveManifest manifest = buildLargeFrameArchive(dir.path(), 2, frame);
    ArchiveImageSource image(dir.path(), manifest, 64 * kMiB);
    image.trustChunkDigests();
    for (std::uint64_t at = 12345; at + 4096 <= frame; at += 64 * kMiB) {
        ASSERT_EQ(readAt(image, at, 4096), expectedLarge(at, 4096)) << at;
        ASSERT_EQ(readAt(image, frame + at, 4096), expectedLarge(frame + at, 4096)) << at;
    }
    image.requireServedFramesComplete();
    EXPECT_EQ(image.statistics().decodedBytes, 2 * frame);
    EXPECT_EQ(image.statistics().frameStarts, 2u);
}

TEST(ArchiveImageSourceTest, TrustedChunksAreServedAsDecodedAndTheirFramesCheckedAfterwards) {
    test::TempDir dir;
    const std::uint64_t frame = 150 * kMiB;
    const archive::ArchiveManifest manifest = buildLargeFrameArchive(dir.path(), 2, frame);
    {
        ArchiveImageSource image(dir.path(), manifest);
        image.trustChunkDigests();
        // Only as far as the window read, not the whole frame.
        EXPECT_EQ(readAt(image, kMiB, 4096), expectedLarge(kMiB, 4096));
        EXPECT_EQ(image.statistics().decodedBytes, 64 * kMiB);
        // The check finishes the frame that was served, and only that one.
        image.requireServedFramesComplete();
        EXPECT_EQ(image.statistics().decodedBytes, frame);
        image.requireServedFramesComplete();
        EXPECT_EQ(image.statistics().decodedBytes, frame);
        EXPECT_EQ(readAt(image, frame + 100 * kMiB, 4096), expectedLarge(frame + 100 * kMiB, 4096));
        image.requireServedFramesComplete();
        EXPECT_EQ(image.statistics().decodedBytes, 2 * frame);
        EXPECT_EQ(image.statistics().frameStarts, 2u);
    }

    // Damage near a frame's end: a caller that checks afterwards is served the frame's start,
    // and the check fails, every time it is asked; one that does not is never served.
    test::TempDir damagedDir;
    archive::ArchiveManifest damaged = buildLargeFrameArchive(damagedDir.path(), 2, frame);
    const fs::path chunkPath = damagedDir.path() / damaged.chunks[0].filename;
    Bytes chunk = test::readFileBytes(chunkPath);
    const std::size_t first = ZSTD_findFrameCompressedSize(chunk.data(), chunk.size());
    ASSERT_FALSE(ZSTD_isError(first));
    chunk[first * 9 / 10] ^= 0x55;
    test::writeBytes(chunkPath, chunk);
    damaged.chunks[0].sha256 = core::sha256Hex(chunk.data(), chunk.size());
    ArchiveImageSource trusted(damagedDir.path(), damaged);
    trusted.trustChunkDigests();
    EXPECT_EQ(readAt(trusted, 0, 4096), expectedLarge(0, 4096));
    EXPECT_EQ(readAt(trusted, frame + 4096, 4096), expectedLarge(frame + 4096, 4096));
    EXPECT_EQ(errorOf([&] { trusted.requireServedFramesComplete(); }), "damaged image frame");
    EXPECT_EQ(errorOf([&] { trusted.requireServedFramesComplete(); }), "damaged image frame");
    ArchiveImageSource untrusted(damagedDir.path(), damaged);
    EXPECT_EQ(errorOf([&] { readAt(untrusted, 0, 4096); }), "damaged image frame");
}

TEST(ArchiveImageSourceTest, FrameDamagedMidwayKeepsNoneOfItsWindows) {
    test::TempDir dir;
    const std::uint64_t frame = 150 * kMiB;
    archive::ArchiveManifest manifest = buildLargeFrameArchive(dir.path(), 2, frame);
    const fs::path chunkPath = dir.path() / manifest.chunks[0].filename;
    Bytes chunk = test::readFileBytes(chunkPath);
    const std::size_t first = ZSTD_findFrameCompressedSize(chunk.data(), chunk.size());
    ASSERT_FALSE(ZSTD_isError(first));
    chunk[first / 2] ^= 0x55;  // inside the frame's second window
    test::writeBytes(chunkPath, chunk);
    manifest.chunks[0].sha256 = core::sha256Hex(chunk.data(), chunk.size());

    ArchiveImageSource image(dir.path(), manifest);
    // The windows decoded before the damage were not served, nor kept: each read decodes again.
    EXPECT_EQ(errorOf([&] { readAt(image, 0, 4096); }), "damaged image frame");
    EXPECT_EQ(errorOf([&] { readAt(image, 0, 4096); }), "damaged image frame");
    EXPECT_EQ(image.statistics().frameStarts, 2u);
    EXPECT_EQ(readAt(image, frame + 70 * kMiB, 4096), expectedLarge(frame + 70 * kMiB, 4096));
    EXPECT_EQ(errorOf([&] { readAt(image, frame - 4096, 8192); }), "damaged image frame");
}

}  // namespace
}  // namespace ovl::image
