/*
 * Damages copies of E01 images and checks the exact message with which Ewf refuses them, when
 * opening or when reading a chunk; further tests cover segment names, whole-image reads and
 * recorded acquisition errors. The helpers treat an image as a byte vector: ewfSections finds the
 * sections, a test changes a field, and the Adler-32 checksums over that field are then
 * recomputed. Without this last step the parser would stop at the checksum and not reach the check
 * under test. Edits are made on copies in a TempDir, so the shared fixtures stay as they are.
 */
#include "sources/e01_container.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sources/container_test_support.h"
#include "test_support/temp_dir.h"

namespace ovl::sources {
namespace {

namespace fs = std::filesystem;
using test::Bytes;
using test::errorOf;
using test::EwfSection;
using test::ewfSections;
using test::findSection;
using test::fixAdler;
using test::fixDescriptor;
using test::le32;
using test::le64;
using test::setSectionType;
using test::storeLe32;
using test::storeLe64;

// Loads the whole file, so that a change may insert or append bytes as well as overwrite them.
void editFile(const fs::path& path, const std::function<void(Bytes&)>& change) {
    Bytes bytes = test::readFileBytes(path);
    change(bytes);
    test::writeWholeFile(path, bytes);
}

// A copy of a fixture's segment set in a fresh folder.
fs::path copySet(const fs::path& fixtureFolder, const fs::path& to) {
    // Copies the files flat. copy_file throws if the target exists, so the destination must not
    // yet hold files of these names.
    for (const auto& entry : fs::directory_iterator(fixtureFolder))
        fs::copy_file(entry.path(), to / entry.path().filename());
    return to / "image.E01";
}

// Inserts a section before the section at `index`; the sections after it move and their links
// are fixed. Only for places after the last table (tables hold absolute offsets).
void insertSection(Bytes& b, std::size_t index, const std::string& type, const Bytes& data) {
    // Taken before the insertion: these are the old offsets, and the loop below adds delta to
    // them.
    const std::vector<EwfSection> sections = ewfSections(b);
    const std::size_t at = sections[index].offset;
    // 76 is the size of a section descriptor, which stands in front of the data.
    const std::size_t delta = 76 + data.size();
    Bytes section(delta, 0);
    std::memcpy(section.data(), type.data(), type.size());
    // Byte 16 of a descriptor holds the absolute offset of the next section, and byte 24 the
    // section's size including its descriptor. The two must agree, so the link is this section's
    // own offset plus its size. The section in front needs no change, as its link already points
    // to `at`.
    storeLe64(section, 16, at + delta);
    storeLe64(section, 24, delta);
    // The checksum covers type, link and size, so it comes after them; the data lies outside it
    // and can follow.
    fixDescriptor(section, 0);
    std::copy(data.begin(), data.end(), section.begin() + 76);
    b.insert(b.begin() + static_cast<std::ptrdiff_t>(at), section.begin(), section.end());
    for (std::size_t i = index; i < sections.size(); ++i) {
        const std::size_t moved = sections[i].offset + delta;
        // A last section links to itself, and adding delta is right for it too: its old offset
        // becomes its new one.
        storeLe64(b, moved + 16, le64(b, moved + 16) + delta);
        fixDescriptor(b, moved);
    }
}

// The data of an error2 section: count, checksum of the header, entries, their checksum.
Bytes error2Data(const std::vector<std::pair<std::uint32_t, std::uint32_t>>& entries) {
    // A 520-byte header, 8 bytes per entry and a 4-byte checksum: one entry makes 532 bytes, none
    // makes 524.
    Bytes d(520 + 8 * entries.size() + 4, 0);
    storeLe32(d, 0, static_cast<std::uint32_t>(entries.size()));
    fixAdler(d, 0, 516, 516);
    for (std::size_t i = 0; i < entries.size(); ++i) {
        // An entry is a first sector followed by a number of sectors, 4 bytes each.
        storeLe32(d, 520 + 8 * i, entries[i].first);
        storeLe32(d, 524 + 8 * i, entries[i].second);
    }
    fixAdler(d, 520, 8 * entries.size(), 520 + 8 * entries.size());
    return d;
}

// Index of the first section of the type.
std::size_t sectionIndex(const Bytes& b, const std::string& type) {
    // Searches in file order. A type that is missing throws, so a fixture of unexpected layout
    // fails the test at this point instead of editing the wrong bytes.
    const auto sections = ewfSections(b);
    for (std::size_t i = 0; i < sections.size(); ++i) {
        if (sections[i].type == type) return i;
    }
    throw std::runtime_error("no section " + type);
}

// Offset in the file of the section's contents, past the descriptor. The "data" section repeats
// the volume's layout, so the same field offsets serve for both.
std::size_t volumeData(const Bytes& b, const std::string& type = "volume") {
    return findSection(ewfSections(b), type).data();
}
// The checksum over the first 1048 bytes is stored directly behind them.
void fixVolume(Bytes& b, std::size_t data) { fixAdler(b, data, 1048, data + 1048); }
// Changes the volume and its repetition alike. Changing one alone would make the image fail for
// disagreeing geometry instead of the fault a case is after.
void patchVolumes(Bytes& b, const std::function<void(Bytes&, std::size_t)>& change) {
    for (const char* type : {"volume", "data"}) {
        const std::size_t data = volumeData(b, type);
        change(b, data);
        fixVolume(b, data);
    }
}
std::size_t tableData(const Bytes& b, const std::string& type = "table") {
    return findSection(ewfSections(b), type).data();
}
std::uint32_t tableCount(const Bytes& b) { return le32(b, tableData(b)); }
// The entries are 4 bytes each and start after a 24-byte table header: entry 5 is at 24 + 20 = 44
// from the start of the table's data.
std::size_t entryAt(const Bytes& b, std::size_t k) { return tableData(b) + 24 + 4 * k; }
// Takes the number of entries from the table itself, so the count has to be right before this is
// called.
void fixTableEntries(Bytes& b, std::size_t data) {
    const std::size_t n = le32(b, data);
    fixAdler(b, data + 24, 4 * n, data + 24 + 4 * n);
}
// Sets entry k's offset, keeping its compression bit; the entries' checksum is fixed.
void setEntryOffset(Bytes& b, std::size_t k, std::uint32_t offset) {
    const std::size_t at = entryAt(b, k);
    // The "table2" mirror is left as it was. Cases that use this helper expect a message about
    // offsets, so those must be checked before the two tables are compared.
    storeLe32(b, at, (le32(b, at) & 0x80000000u) | offset);
    fixTableEntries(b, tableData(b));
}
// Masks off the top bit, which marks a compressed chunk. The result is relative to the base offset
// in the table header.
std::uint32_t entryOffset(const Bytes& b, std::size_t k) { return le32(b, entryAt(b, k)) & 0x7FFFFFFF; }

// Applies one change per case to a new copy and compares the whole message. This also pins the
// order of the checks: where a change breaks several rules, the expected text names the one that
// must be reported first.
TEST(Ewf, RefusesEachStructuralFaultWithItsMessage) {
    // Besides the path `best` the macro provides fixtures_best, whose folder leads to the other
    // images.
    OVL_FIXTURE_OR_SKIP(best, "e01-best", "ewfacquire");
    const fs::path none = fixtures_best.folder / "e01-none";
    const fs::path multi = fixtures_best.folder / "e01-fast-multi";
    const std::string terminal = "invalid E01 terminal section";
    const std::string link = "invalid E01 section size or forward link";
    const std::string chunkOffsets = "E01 chunk offsets outside sectors or not increasing";
    const std::string errorTable = "E01 acquisition-error table checksum or length mismatch";
    const std::string outside = "E01 acquisition-error region outside logical disk";
    const std::string geometry = "unsupported E01 media geometry";
    const std::string segmentHeader = "invalid E01 segment header or sequence";
    const std::string tableBounds = "E01 table count outside supported bounds or changed";
    // Turns an edit of bytes into an edit of the first segment file. Capturing by value copies
    // `change`, which the returned function needs after the parameter is gone.
    auto first = [](const std::function<void(Bytes&)>& change) {
        return [=](const fs::path& folder) { editFile(folder / "image.E01", change); };
    };
    // Puts an error table in front of the hash section. That lies behind the tables, so the
    // absolute offsets in them stay valid.
    auto beforeDone = [](const Bytes& data) {
        return [=](Bytes& b) { insertSection(b, sectionIndex(b, "hash"), "error2", data); };
    };
    struct Case {
        std::string name;
        fs::path fixture;
        std::function<void(const fs::path&)> change;
        std::string error;  // after "image container: "
        // Most cases open the usual name; a case that renames the first segment gives the new one.
        std::string openName = "image.E01";
    } cases[] = {
        {"segment signature", best, first([](Bytes& b) { b[3] = 0x0A; }), segmentHeader},
        {"fields start", best, first([](Bytes& b) { b[8] = 0; }), segmentHeader},
        {"segment number", best, first([](Bytes& b) { b[9] = 2; }), segmentHeader},
        {"fields end", best, first([](Bytes& b) { b[11] = 1; }), segmentHeader},
        {"descriptor checksum", best, first([](Bytes& b) { b[13 + 40] ^= 1; }),
         "E01 section descriptor checksum mismatch"},
        {"unterminated type", best, first([](Bytes& b) {
             // The segment header takes 13 bytes, so the first descriptor starts at 13 with its
             // 16-byte type. Filling all 16 leaves no terminating zero.
             std::fill_n(&b[13], 16, 'h');
             fixDescriptor(b, 13);
         }),
         "unterminated E01 section type"},
        {"bytes after the last section", best, first([](Bytes& b) { b.push_back(0); }), terminal},
        {"terminal section links elsewhere", best, first([](Bytes& b) {
             const std::size_t done = findSection(ewfSections(b), "done").offset;
             // A last section must link to itself; this link points 76 bytes further on.
             storeLe64(b, done + 16, done + 76);
             fixDescriptor(b, done);
         }),
         terminal},
        {"terminal section size", best, first([](Bytes& b) {
             const std::size_t done = findSection(ewfSections(b), "done").offset;
             storeLe64(b, done + 24, 10);
             fixDescriptor(b, done);
         }),
         terminal},
        {"section size and link differ", best, first([](Bytes& b) {
             // Raises the size by one and leaves the link, so offset plus size no longer equals
             // the link.
             storeLe64(b, 13 + 24, le64(b, 13 + 24) + 1);
             fixDescriptor(b, 13);
         }),
         link},
        {"section past the file", best, first([](Bytes& b) {
             // Size and link are both changed and still agree, which leaves the end of the file as
             // the bound that is broken.
             const std::size_t hash = findSection(ewfSections(b), "hash").offset;
             storeLe64(b, hash + 24, b.size());
             storeLe64(b, hash + 16, hash + b.size());
             fixDescriptor(b, hash);
         }),
         link},
        {"section smaller than its descriptor", best, first([](Bytes& b) {
             // Again consistent, as 13 + 10 = 23, but 10 bytes cannot hold the 76-byte descriptor.
             storeLe64(b, 13 + 24, 10);
             storeLe64(b, 13 + 16, 23);
             fixDescriptor(b, 13);
         }),
         link},
        {"table without its mirror", best,
         first([](Bytes& b) { setSectionType(b, findSection(ewfSections(b), "table2").offset, "header"); }),
         "missing E01 mirrored table"},
        {"volume of another size", best, first([](Bytes& b) { setSectionType(b, 13, "volume"); }),
         "unsupported E01 volume section layout"},
        {"volume checksum", best, first([](Bytes& b) { b[volumeData(b) + 100] ^= 1; }),
         "unsupported or corrupt E01 volume/data section"},
        {"sectors before any volume", best,
         first([](Bytes& b) { setSectionType(b, findSection(ewfSections(b), "volume").offset, "header"); }),
         "invalid E01 sectors section ordering"},
        {"table without sectors", best,
         first([](Bytes& b) { setSectionType(b, findSection(ewfSections(b), "sectors").offset, "header"); }),
         "E01 table has no preceding sectors"},
        {"table lists more chunks than the volume", best, first([](Bytes& b) {
             // 100 chunks of 64 sectors are 6400 sectors, so the geometry is consistent in itself.
             // The table still lists the chunks of the full disk: 12291 sectors make 193.
             patchVolumes(b, [](Bytes& x, std::size_t v) {
                 storeLe32(x, v + 4, 100);
                 storeLe64(x, v + 16, 6400);
             });
         }),
         "E01 table size or total chunk count mismatch"},
        {"chunk offset overflow", best, first([](Bytes& b) {
             const std::size_t t = tableData(b);
             // Entries are added to the base at byte 8 of the table header. With a base 10 below
             // the 64-bit maximum, an entry offset above 10 wraps around.
             storeLe64(b, t + 8, UINT64_MAX - 10);
             fixAdler(b, t, 20, t + 20);
         }),
         "E01 chunk offset overflow"},
        {"chunk before the sectors", best, first([](Bytes& b) {
             const std::size_t t = tableData(b);
             // Lowers the base by 1000, which shifts the chunks as a group; their order stays
             // right, but the first now begins before the sectors section.
             storeLe64(b, t + 8, le64(b, t + 8) - 1000);
             fixAdler(b, t, 20, t + 20);
         }),
         chunkOffsets},
        {"chunk offsets not increasing", best, first([](Bytes& b) { setEntryOffset(b, 1, entryOffset(b, 0)); }),
         chunkOffsets},
        {"chunk past the sectors", best, first([](Bytes& b) { setEntryOffset(b, 1, 0x7FFFFFF0); }), chunkOffsets},
        {"encoded chunk too large", best, first([](Bytes& b) { setEntryOffset(b, 1, entryOffset(b, 0) + 100000); }),
         "E01 encoded chunk exceeds size budget"},
        {"last encoded chunk too large", none, first([](Bytes& b) {
             // The last chunk has no following entry, so its size runs to the end of the sectors
             // section. The last three entries are moved to 1, 2 and 3 bytes after the start of
             // chunk n - 4: still increasing, but the last one now spans nearly four chunks. The
             // uncompressed image is used because its chunks are large enough to exceed the limit.
             const std::size_t n = tableCount(b);
             const std::uint32_t from = entryOffset(b, n - 4);
             for (std::size_t k = n - 3; k < n; ++k)
                 setEntryOffset(b, k, from + static_cast<std::uint32_t>(k - (n - 4)));
         }),
         "E01 last encoded chunk exceeds size budget"},
        {"mirror differs", best, first([](Bytes& b) { b[tableData(b, "table2") + 30] ^= 1; }),
         "E01 mirrored table disagrees"},
        {"mirror without a table", best,
         first([](Bytes& b) { setSectionType(b, findSection(ewfSections(b), "table").offset, "header"); }),
         "E01 mirrored table disagrees"},
        {"table header checksum", best, first([](Bytes& b) { b[tableData(b) + 8] ^= 1; }),
         "E01 table header checksum mismatch"},
        {"table count zero", best, first([](Bytes& b) {
             const std::size_t t = tableData(b);
             // The header checksum is recomputed in this case and the next, so that the count
             // itself is what gets refused.
             storeLe32(b, t, 0);
             fixAdler(b, t, 20, t + 20);
         }),
         tableBounds},
        {"table count 65535", best, first([](Bytes& b) {
             const std::size_t t = tableData(b);
             storeLe32(b, t, 65535);
             fixAdler(b, t, 20, t + 20);
         }),
         tableBounds},
        {"table offsets checksum", best, first([](Bytes& b) { b[entryAt(b, 5)] ^= 1; }),
         "E01 table offsets checksum mismatch"},
        {"error table below its size", best, first(beforeDone(Bytes(523, 0))),
         "E01 acquisition-error table exceeds limit"},
        {"error table above its limit", best, first(beforeDone(Bytes(524 + 800008, 0))),
         "E01 acquisition-error table exceeds limit"},
        {"error table header checksum", best, first([&](Bytes& b) {
             Bytes d = error2Data({{8, 2}});
             // Byte 516 belongs to the stored header checksum, so the header is intact and its
             // checksum is wrong.
             d[516] ^= 1;
             beforeDone(d)(b);
         }),
         errorTable},
        {"error entries checksum", best, first([&](Bytes& b) {
             Bytes d = error2Data({{8, 2}});
             // Byte 524 is the sector count of the first entry. It changes from 2 to 3, while the
             // checksum behind the entries still belongs to 2.
             d[524] ^= 1;
             beforeDone(d)(b);
         }),
         errorTable},
        {"error count and size differ", best, first([&](Bytes& b) {
             Bytes d = error2Data({{8, 2}});
             // Claims two entries in a section of 532 bytes, which has room for one. The header
             // checksum matches, so the length has to give it away.
             storeLe32(d, 0, 2);
             fixAdler(d, 0, 516, 516);
             beforeDone(d)(b);
         }),
         errorTable},
        {"more than 100000 errors", best, first([&](Bytes& b) {
             // Two tables of 60000 entries are each within the size limit but make 120000
             // together, so the limit must count across sections. The modulo keeps the entries
             // inside the 12291 sectors of the disk.
             std::vector<std::pair<std::uint32_t, std::uint32_t>> entries;
             for (std::uint32_t i = 0; i < 60000; ++i) entries.push_back({i % 12000, 1});
             beforeDone(error2Data(entries))(b);
             beforeDone(error2Data(entries))(b);
         }),
         "E01 acquisition-error count exceeds limit"},
        {"error past the disk", best, first([&](Bytes& b) {
             // The sectors are numbered 0 to 12290, so 12291 is the first one past the end.
             beforeDone(error2Data({{12291, 1}}))(b);
         }),
         outside},
        {"error running past the disk", best, first([&](Bytes& b) {
             // Starts on the last sector, and its second sector is outside. A length of 1 at the
             // same place is accepted, as the test of recorded errors shows.
             beforeDone(error2Data({{12290, 2}}))(b);
         }),
         outside},
        {"error of no sectors", best, first([&](Bytes& b) {
             beforeDone(error2Data({{8, 0}}))(b);
         }),
         outside},
        {"unsupported section", best, first([](Bytes& b) { setSectionType(b, 13, "ltree"); }),
         "unsupported E01 section type"},
        {"chunks missing from the set", best, first([](Bytes& b) {
             // One more chunk together with 64 more sectors keeps the geometry consistent, and the
             // table is not too long for it. The gap shows when the set ends with a chunk still
             // uncovered.
             patchVolumes(b, [](Bytes& x, std::size_t v) {
                 storeLe32(x, v + 4, le32(x, v + 4) + 1);
                 storeLe64(x, v + 16, le64(x, v + 16) + 64);
             });
         }),
         "incomplete E01 segment set or chunk coverage"},
        {"bytes per sector 1024", best, first([](Bytes& b) {
             // Just the volume is edited in the geometry cases. It is refused on its own values,
             // before the data section could disagree with it.
             const std::size_t v = volumeData(b);
             storeLe32(b, v + 12, 1024);
             fixVolume(b, v);
         }),
         geometry},
        {"no sectors per chunk", best, first([](Bytes& b) {
             const std::size_t v = volumeData(b);
             storeLe32(b, v + 8, 0);
             fixVolume(b, v);
         }),
         geometry},
        {"chunks above 16 MiB", best, first([](Bytes& b) {
             const std::size_t v = volumeData(b);
             // 32768 sectors of 4096 bytes are 128 MiB per chunk, far above the limit.
             storeLe32(b, v + 8, 32768);
             storeLe32(b, v + 12, 4096);
             fixVolume(b, v);
         }),
         geometry},
        {"no sectors", best, first([](Bytes& b) {
             const std::size_t v = volumeData(b);
             storeLe64(b, v + 16, 0);
             fixVolume(b, v);
         }),
         geometry},
        {"chunk count one too many", best, first([](Bytes& b) {
             const std::size_t v = volumeData(b);
             // The sector count is unchanged and still needs 193 chunks, so a count of 194
             // contradicts it.
             storeLe32(b, v + 4, le32(b, v + 4) + 1);
             fixVolume(b, v);
         }),
         "E01 chunk count disagrees with geometry or exceeds 64 million limit"},
        {"data section disagrees", best, first([](Bytes& b) {
             const std::size_t d = volumeData(b, "data");
             // With the checksum recomputed, comparing this section with the volume is what
             // reveals the change.
             b[d + 70] ^= 1;
             fixVolume(b, d);
         }),
         "E01 segments disagree about geometry or set identity"},
        {"second segment missing", multi, [](const fs::path& f) { fs::remove(f / "image.E02"); },
         "missing E01 segment image.E02"},
        {"second segment numbered 3", multi,
         [](const fs::path& f) { editFile(f / "image.E02", [](Bytes& b) { b[9] = 3; }); }, segmentHeader},
        {"second segment of another set", multi,
         [](const fs::path& f) {
             editFile(f / "image.E02", [](Bytes& b) {
                 const std::size_t d = volumeData(b, "data");
                 // The second segment repeats the set's description in its data section. Its
                 // checksum is valid again, so the mismatch with the first segment has to be found
                 // by comparison.
                 b[d + 64] ^= 1;
                 fixVolume(b, d);
             });
         },
         "E01 segments disagree about geometry or set identity"},
        {"second segment elsewhere", multi,
         [](const fs::path& f) {
             // The link is in the right folder and its target in a subfolder. Since this is
             // refused, the resolved file must lie directly beside the first segment.
             fs::create_directory(f / "elsewhere");
             fs::rename(f / "image.E02", f / "elsewhere" / "image.E02");
             fs::create_symlink(f / "elsewhere" / "image.E02", f / "image.E02");
         },
         "E01 segment resolves outside source folder"},
        {"segmented image not named .E01", multi,
         [](const fs::path& f) { fs::rename(f / "image.E01", f / "image.img"); },
         "segmented E01 import must start with the .E01 file", "image.img"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new folder per case keeps one change from reaching the next, and is removed at the end
        // of the loop body.
        test::TempDir dir;
        copySet(c.fixture, dir.path());
        c.change(dir.path());
        EXPECT_EQ(errorOf([&] { Ewf ewf(dir.path() / c.openName); }), "image container: " + c.error);
    }
}

TEST(Ewf, RefusesAWalkBeyondItsBudgets) {
    test::TempDir dir;
    // 65537 sections that are skipped unread: the walk stops at 65536.
    Bytes b = {0x45, 0x56, 0x46, 0x09, 0x0D, 0x0A, 0xFF, 0x00, 1, 1, 0, 0, 0};
    const std::size_t sections = 65537;
    // One descriptor more than `sections`, for the closing "done".
    b.resize(13 + 76 * (sections + 1), 0);
    for (std::size_t i = 0; i <= sections; ++i) {
        const std::size_t at = 13 + 76 * i;
        const bool last = i == sections;
        std::memcpy(&b[at], last ? "done" : "header", last ? 4 : 6);
        // The chain is well formed: a section without data links to the one 76 bytes on, and the
        // last links to itself with size 0. The number of sections is thus the reason for the
        // refusal.
        storeLe64(b, at + 16, last ? at : at + 76);
        storeLe64(b, at + 24, last ? 0 : 76);
        fixDescriptor(b, at);
    }
    test::writeWholeFile(dir.path() / "many.E01", b);
    EXPECT_EQ(errorOf([&] { Ewf ewf(dir.path() / "many.E01"); }),
              "image container: E01 section traversal limit reached");

    // 1024 segments that each end with "next": the set has no end.
    for (std::uint32_t n = 1; n <= 1024; ++n) {
        Bytes s = {0x45, 0x56, 0x46, 0x09, 0x0D, 0x0A, 0xFF, 0x00, 1, 0, 0, 0, 0};
        // Bytes 9 and 10 hold the segment number, which has to match the file's place in the set.
        test::storeLe16(s, 9, static_cast<std::uint16_t>(n));
        s.resize(13 + 76, 0);
        std::memcpy(&s[13], "next", 4);
        // Like "done", a "next" section links to itself; its size stays 0 and is accepted.
        storeLe64(s, 13 + 16, 13);
        fixDescriptor(s, 13);
        test::writeWholeFile(ewfSegmentPath(dir.path() / "set.E01", n), s);
    }
    // Segment 1024 is 248 places after FAA, which is segment 776; 248 = 9 * 26 + 14 gives the
    // letters J and O.
    EXPECT_TRUE(fs::exists(dir.path() / "set.FJO"));
    // The walk ends after 1024 segments. Looking for one more would give a message about a missing
    // segment instead.
    EXPECT_EQ(errorOf([&] { Ewf ewf(dir.path() / "set.E01"); }),
              "image container: incomplete E01 segment set or chunk coverage");
}

// Numbers up to 99 are written as two digits. From 100 on, letters count in base 26: 126 = 100 +
// 26 gives EBA, and 776 = 100 + 676 carries into the first letter and gives FAA. The case of the
// extension is kept. Segment 1 is the given path itself, so its name may be anything, while later
// ones need a .E01 name.
TEST(Ewf, NamesSegmentsAfterTheFirst) {
    struct Case {
        const char* first;
        std::uint32_t n;
        const char* name;
    } cases[] = {
        {"case.E01", 1, "case.E01"},   {"case.E01", 2, "case.E02"},   {"case.E01", 99, "case.E99"},
        {"case.E01", 100, "case.EAA"}, {"case.E01", 101, "case.EAB"}, {"case.E01", 126, "case.EBA"},
        {"case.E01", 775, "case.EZZ"}, {"case.E01", 776, "case.FAA"}, {"case.e01", 2, "case.e02"},
        {"case.e01", 100, "case.eaa"}, {"case.e01", 126, "case.eba"}, {"evidence.img", 1, "evidence.img"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ewfSegmentPath(fs::path("/images") / c.first, c.n), fs::path("/images") / c.name)
            << c.first << " " << c.n;
    }
    EXPECT_EQ(errorOf([] { ewfSegmentPath("/images/evidence.img", 2); }),
              "image container: segmented E01 import must start with the .E01 file");
    EXPECT_EQ(errorOf([] { ewfSegmentPath("/images/case.Ex01", 2); }),
              "image container: segmented E01 import must start with the .E01 file");
}

TEST(Ewf, OpensLowerCaseSetsAndSingleSegmentsUnderAnyName) {
    OVL_FIXTURE_OR_SKIP(multi, "e01-fast-multi", "ewfacquire");
    const Bytes& raw = test::containerFixtures().raw;
    test::TempDir dir;
    // Where file names are case-sensitive, the copies can be found only if the later names follow
    // the lower case of the first.
    for (const char* n : {"1", "2", "3"}) {
        fs::copy_file(multi / (std::string("image.E0") + n), dir.path() / (std::string("image.e0") + n));
    }
    Ewf lower(dir.path() / "image.e01");
    EXPECT_TRUE(test::readAll(lower) == raw);

    fs::copy_file(fixtures_multi.folder / "e01-best/image.E01", dir.path() / "evidence.img");
    // This image ends with "done" in its first segment, so no further name has to be derived and
    // the extension does not matter.
    Ewf single(dir.path() / "evidence.img");
    EXPECT_TRUE(test::readAll(single) == raw);
    // The same image ending with "next" needs a second segment, which only a .E01 name gives.
    editFile(dir.path() / "evidence.img",
             [](Bytes& b) { setSectionType(b, findSection(ewfSections(b), "done").offset, "next"); });
    EXPECT_EQ(errorOf([&] { Ewf ewf(dir.path() / "evidence.img"); }),
              "image container: segmented E01 import must start with the .E01 file");
}

// The recorded acquisition errors become the source's bad regions, sorted and merged; their
// bytes are served as the image stores them.
TEST(Ewf, ReportsRecordedAcquisitionErrorsAsBadRegions) {
    OVL_FIXTURE_OR_SKIP(best, "e01-best/image.E01", "ewfacquire");
    test::TempDir dir;
    const fs::path path = dir.path() / "image.E01";
    fs::copy_file(best, path);
    editFile(path, [](Bytes& b) {
        // Both tables go in front of the hash section, so the second ends up behind the first.
        // Their entries are out of order within and across the tables.
        insertSection(b, sectionIndex(b, "hash"), "error2", error2Data({{100, 5}, {8, 2}}));
        insertSection(b, sectionIndex(b, "hash"), "error2", error2Data({{10, 1}, {102, 1}, {12290, 1}}));
    });
    Ewf ewf(path);
    const std::vector<BadRegion>& bad = ewf.badRegions();
    // Sectors 8 to 9 and 10 touch and become one region of 3 * 512 = 1536 bytes at 4096. Sector
    // 102 lies inside 100 to 104 and adds nothing to that region of 2560 bytes. The last sector,
    // 12290, stays alone.
    ASSERT_EQ(bad.size(), 3u);
    EXPECT_EQ(bad[0].offset, 4096u);
    EXPECT_EQ(bad[0].length, 1536u);
    EXPECT_EQ(bad[1].offset, 51200u);
    EXPECT_EQ(bad[1].length, 2560u);
    EXPECT_EQ(bad[2].offset, 12290u * 512);
    EXPECT_EQ(bad[2].length, 512u);
    // Recorded errors do not count as zero-filled, because the stored bytes are served for them
    // unchanged.
    EXPECT_EQ(ewf.zeroFilledBytes(), 0u);
    EXPECT_TRUE(test::readAll(ewf) == test::containerFixtures().raw);
}

TEST(Ewf, RefusesDamagedChunksAndFilesChangedAfterOpening) {
    OVL_FIXTURE_OR_SKIP(best, "e01-best/image.E01", "ewfacquire");
    const fs::path none = fixtures_best.folder / "e01-none/image.E01";
    test::TempDir dir;
    const fs::path path = dir.path() / "image.E01";
    // One chunk: 64 sectors of 512 bytes.
    Bytes buffer(32768);
    // The first chunk (not the last) that is, or is not, compressed.
    auto chunkWith = [](const Bytes& b, bool compressed) {
        // Leaves out the last chunk, because chunkEnd finds the end of a chunk from the entry
        // after it.
        for (std::size_t k = 0; k + 1 < tableCount(b); ++k) {
            if (((le32(b, entryAt(b, k)) & 0x80000000u) != 0) == compressed) return k;
        }
        throw std::runtime_error("fixture lacks such a chunk");
    };
    std::size_t chunk = 0;
    // Opens the image anew and reads the chunk that the edit before it has stored in `chunk`. The
    // messages expected from it concern chunk data, which shows that opening itself does not check
    // that data.
    auto readChunk = [&] {
        Ewf ewf(path);
        ewf.readAt(chunk * 32768, buffer.data(), buffer.size(), 0);
    };
    // The table's base plus the next entry's offset: the position just past the last byte of chunk
    // k.
    auto chunkEnd = [](const Bytes& b, std::size_t k) { return le64(b, tableData(b) + 8) + entryOffset(b, k + 1); };

    fs::copy_file(best, path, fs::copy_options::overwrite_existing);
    editFile(path, [&](Bytes& b) {
        chunk = chunkWith(b, true);
        b[chunkEnd(b, chunk) - 1] ^= 1;  // the zlib trailer
    });
    EXPECT_EQ(errorOf(readChunk), "E01 chunk: zlib checksum mismatch");

    fs::copy_file(none, path, fs::copy_options::overwrite_existing);
    editFile(path, [&](Bytes& b) {
        chunk = chunkWith(b, false);
        // 100 bytes before the end is inside the sector data, ahead of the 4-byte checksum that
        // closes an uncompressed chunk.
        b[chunkEnd(b, chunk) - 100] ^= 1;
    });
    EXPECT_EQ(errorOf(readChunk), "image container: E01 uncompressed chunk size or checksum mismatch");

    // Opened, then changed underneath: the table is checked again when it is read.
    fs::copy_file(best, path, fs::copy_options::overwrite_existing);
    {
        Ewf ewf(path);
        // Chunk 0 is left with no length. The entries' checksum is recomputed, so the change must
        // be noticed in the range itself.
        editFile(path, [](Bytes& b) { setEntryOffset(b, 1, entryOffset(b, 0)); });
        EXPECT_EQ(errorOf([&] { ewf.readAt(0, buffer.data(), buffer.size(), 0); }),
                  "image container: E01 chunk range changed or exceeds limits");
    }
    // The previous block has ended and its Ewf is gone before the file is replaced.
    fs::copy_file(best, path, fs::copy_options::overwrite_existing);
    {
        Ewf ewf(path);
        editFile(path, [](Bytes& b) {
            const std::size_t t = tableData(b);
            // One entry fewer is still a permitted count, and the header checksum is valid. It is
            // refused because it differs from the count found on opening.
            storeLe32(b, t, le32(b, t) - 1);
            fixAdler(b, t, 20, t + 20);
        });
        EXPECT_EQ(errorOf([&] { ewf.readAt(0, buffer.data(), buffer.size(), 0); }),
                  "image container: E01 table count outside supported bounds or changed");
    }
}

}  // namespace
}  // namespace ovl::sources
