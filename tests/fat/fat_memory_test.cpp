// The FAT layer over the memory host: images made by mkfs.fat and filled by mtools, loaded into
// a file of a MemoryHost, changed through src/fat, written back to a real file and checked with
// fsck.fat -n and mtools. Files replaced in a full root directory and on a nearly full diskette
// of every size, and a run of changes cut short at each of its writes, as a kill would.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "fat/fat_volume.h"
#include "fat_images.h"
#include "fat_test_helpers.h"
#include "host/memory/memory_host.h"
#include "test_support.h"

namespace regen {

void PrintTo(FatError error, std::ostream* out);

namespace {

namespace fs = std::filesystem;
using namespace fat_test;

constexpr const char* kImagePath = "/disk.img";

struct FatMemoryTest : ::testing::Test {
    void SetUp() override {
        std::string missing = test::toolsAbsence({"mkfs.fat", "fsck.fat", "mcopy", "mdir"});
        if (!missing.empty()) {
            GTEST_SKIP() << missing;
        }
    }

    fs::path makeImage(const ImageType& type) {
        fs::path image = dir / numbered("disk", imageCount++, ".img");
        test::makeFatImage(image, type.kilobytes, "5EED0001", type.options);
        return image;
    }

    // The image's bytes in a memory host's file, mounted for writing there.
    void load(MemoryHost& host, FatVolume& volume, const std::string& bytes) {
        host.addFile(kImagePath, bytes);
        ASSERT_EQ(fatOpenVolume(volume, kImagePath, true), FatError::None);
        volume.clock = testClock;
    }

    // What the memory host's image holds, written to a real file for fsck.fat and mtools.
    fs::path writeBack(MemoryHost& host) {
        fs::path image = dir / numbered("back", imageCount++, ".img");
        test::writeFile(image, host.entry(kImagePath)->bytes);
        return image;
    }

    void expectClean(const fs::path& image) {
        EXPECT_EQ(test::fsckProblems(image), "");
        EXPECT_TRUE(fatCopiesEqual(image));
    }

    test::TempDir dir;
    int imageCount = 0;
};

// Writes `contents` into a new unnamed file in pieces of 16 KB, as a run does; the first error
// and what was written by then.
FatResult<std::size_t> writeUnnamed(FatVolume& volume, FatHandle file, std::string_view contents) {
    std::size_t done = 0;
    while (done < contents.size()) {
        std::string_view piece = contents.substr(done, 16384);
        FatResult<std::size_t> written = fatWriteFile(volume, file, bytesOf(piece));
        done += written.value;
        if (!written.ok()) {
            return {written.error, done};
        }
    }
    return {FatError::None, done};
}

constexpr FatTimestamp kRecordStamp{dosDate(1994, 7, 1), dosTime(12, 0, 0)};

TEST_F(FatMemoryTest, AFileIsReplacedInAFullRootDirectoryOfEverySize) {
    for (const ImageType& type : imageTypes()) {
        SCOPED_TRACE(type.name);
        fs::path image = makeImage(type);
        MemoryHost host;
        FatVolume volume(host);
        load(host, volume, test::readFile(image));
        const std::uint32_t slots = volume.layout.rootEntries;
        fatCloseVolume(volume);
        // Empty files but two, which take no cluster: a 160 KB image that mkfs.fat gives 512
        // root entries has room for 71 clusters.
        std::map<std::string, std::string> files;
        for (std::uint32_t n = 1; n <= slots; ++n) {
            files[numbered("F", static_cast<int>(n), ".TXT")] =
                n <= 2 ? numbered("old ", static_cast<int>(n)) : "";
        }
        test::putRootFiles(image, files, dir.path);

        MemoryHost memory;
        FatVolume full(memory);
        load(memory, full, test::readFile(image));
        const std::string contents = test::randomBytes(3 * full.layout.clusterBytes + 5, 7);
        FatResult<FatHandle> file = fatCreateUnnamedFile(full);
        ASSERT_EQ(file.error, FatError::None);
        ASSERT_EQ(writeUnnamed(full, file.value, contents).error, FatError::None);
        EXPECT_EQ(fatCommitUnnamedFile(full, file.value, "F1.TXT", kRecordStamp,
                                       kAttributeArchive | kAttributeHidden, false),
                  FatError::None);
        // A new name finds no entry, and the file it would have been leaves nothing.
        FatResult<FatHandle> more = fatCreateUnnamedFile(full);
        ASSERT_EQ(more.error, FatError::None);
        ASSERT_EQ(writeUnnamed(full, more.value, "more").error, FatError::None);
        EXPECT_EQ(fatCommitUnnamedFile(full, more.value, "EXTRA.TXT", kRecordStamp, 0, false),
                  FatError::RootFull);
        EXPECT_EQ(fatCloseFile(full, more.value), FatError::None);
        fatCloseVolume(full);

        fs::path back = writeBack(memory);
        expectClean(back);
        EXPECT_EQ(test::readImageFile(back, "F1.TXT", dir.path), contents);
        EXPECT_EQ(test::readImageFile(back, "F2.TXT", dir.path), "old 2");
        test::RunOutput listed = test::runTool("mdir", {"-a", "-b", "-i", back.string(), "::/"});
        EXPECT_EQ(test::countOf(listed.out, "::/"), slots);
        test::RunOutput attributes = test::runTool("mattrib", {"-i", back.string(), "::/F1.TXT"});
        EXPECT_NE(attributes.out.find("H"), std::string::npos) << attributes.out;
    }
}

TEST_F(FatMemoryTest, ANearlyFullDisketteKeepsTheOldFileWhileThereIsRoomForBoth) {
    for (const ImageType& type : imageTypes()) {
        for (bool room : {true, false}) {
            SCOPED_TRACE(std::string(type.name) + (room ? ", room for both" : ", no room"));
            fs::path image = makeImage(type);
            MemoryHost host;
            FatVolume fresh(host);
            load(host, fresh, test::readFile(image));
            const std::uint64_t cluster = fresh.layout.clusterBytes;
            const std::uint64_t capacity = fatFreeBytes(fresh).value;
            fatCloseVolume(fresh);
            // The old file takes a quarter; the filler leaves room for a second copy of it, or
            // for half of one.
            const std::uint64_t oldSize = capacity / 4 / cluster * cluster;
            const std::uint64_t leftFree =
                room ? oldSize + cluster : oldSize / 2 / cluster * cluster;
            const std::string old = test::randomBytes(oldSize, 11);
            const std::string filler = test::randomBytes(capacity - oldSize - leftFree, 12);
            test::putRootFiles(image, {{"OLD.BIN", old}, {"FILL.BIN", filler}}, dir.path);

            MemoryHost memory;
            FatVolume volume(memory);
            load(memory, volume, test::readFile(image));
            const std::string replacement = test::randomBytes(oldSize, 13);
            FatResult<FatHandle> file = fatCreateUnnamedFile(volume);
            ASSERT_EQ(file.error, FatError::None);
            FatResult<std::size_t> written = writeUnnamed(volume, file.value, replacement);
            if (room) {
                ASSERT_EQ(written.error, FatError::None);
                EXPECT_EQ(contentsOf(volume, "OLD.BIN"), old);  // whole until the new one is named
            } else {
                // What DOS did: the old file goes, and the rest of the new one goes on.
                ASSERT_EQ(written.error, FatError::NoSpace);
                ASSERT_EQ(fatRemoveFile(volume, "OLD.BIN"), FatError::None);
                ASSERT_EQ(writeUnnamed(volume, file.value,
                                       std::string_view(replacement).substr(written.value))
                              .error,
                          FatError::None);
            }
            EXPECT_EQ(fatCommitUnnamedFile(volume, file.value, "OLD.BIN", kRecordStamp,
                                           kAttributeArchive, false),
                      FatError::None);
            fatCloseVolume(volume);

            fs::path back = writeBack(memory);
            expectClean(back);
            EXPECT_EQ(test::readImageFile(back, "OLD.BIN", dir.path), replacement);
            EXPECT_EQ(test::readImageFile(back, "FILL.BIN", dir.path), filler);
        }
    }
}

// --- Changes cut short ---

// What the image holds before the changes, and what they make of it.
struct Scenario {
    std::string old = std::string(1500, 'o');
    std::string replacement = test::randomBytes(5000, 21);
    std::string added = test::randomBytes(2100, 22);
    std::string log = "log\r\n";
    std::string appended = std::string(1200, 'a');
    std::string gone = "gone\r\n";
    std::string kept = "kept\r\n";
};

// A run's changes, one after the other: a file replaced, a new one named, a directory made, a
// file appended to, a file removed. False when one of them failed.
bool applyScenario(FatVolume& volume, const Scenario& scenario) {
    bool whole = true;
    auto named = [&](std::string_view path, std::string_view contents) {
        FatResult<FatHandle> file = fatCreateUnnamedFile(volume);
        whole = whole && file.ok() && writeUnnamed(volume, file.value, contents).ok() &&
                fatCommitUnnamedFile(volume, file.value, path, kRecordStamp, kAttributeArchive,
                                     false) == FatError::None;
        if (file.ok()) {
            (void)fatCloseFile(volume, file.value);  // one that was not named goes
        }
    };
    named("OLD.TXT", scenario.replacement);
    named("SUB\\NEW.TXT", scenario.added);
    whole = fatMakeDirectory(volume, "SUB\\DEEPER") == FatError::None && whole;
    whole = putFile(volume, "LOG.TXT", scenario.appended, FatOpenMode::Append) == FatError::None &&
            whole;
    whole = fatRemoveFile(volume, "SUB\\GONE.TXT") == FatError::None && whole;
    return whole;
}

// Each file is as it was or as the changes made it, never in between.
void expectOldOrNew(FatVolume& volume, const Scenario& scenario) {
    auto oneOf = [&](std::string_view path, std::set<std::string> allowed) {
        FatError failure = FatError::None;
        std::string contents = contentsOf(volume, path, 4096, &failure);
        if (failure == FatError::NotFound) {
            contents = "<missing>";
        }
        EXPECT_TRUE(allowed.contains(contents))
            << path << " holds " << contents.size() << " bytes: " << contents.substr(0, 40);
    };
    oneOf("OLD.TXT", {scenario.old, scenario.replacement});
    oneOf("SUB\\NEW.TXT", {"<missing>", scenario.added});
    oneOf("LOG.TXT", {scenario.log, scenario.log + scenario.appended});
    oneOf("SUB\\GONE.TXT", {scenario.gone, "<missing>"});
    oneOf("SUB\\KEEP.TXT", {scenario.kept});
}

TEST_F(FatMemoryTest, AKillAtAnyWriteOfARunIsRepairedAtTheNextMount) {
    const std::vector<ImageType> types = {
        imageTypes()[3], imageTypes()[6], {"16M-FAT16", 16384, {"-F", "16"}, FatType::Fat16}};
    for (const ImageType& type : types) {
        SCOPED_TRACE(type.name);
        const Scenario scenario;
        fs::path image = makeImage(type);
        test::putFiles(image,
                       {{"OLD.TXT", scenario.old},
                        {"LOG.TXT", scenario.log},
                        {"SUB/GONE.TXT", scenario.gone},
                        {"SUB/KEEP.TXT", scenario.kept}},
                       dir.path);
        const std::string before = test::readFile(image);
        int repairs = 0;
        bool completed = false;
        for (std::uint64_t killedAt = 1; !completed; ++killedAt) {
            SCOPED_TRACE(numbered("killed at write ", static_cast<int>(killedAt)));
            ASSERT_LT(killedAt, 400u) << "the changes never complete";
            MemoryHost dying;
            FatVolume volume(dying);
            load(dying, volume, before);
            dying.faults.failWritesFrom = killedAt;
            completed = applyScenario(volume, scenario);
            fatCloseVolume(volume);
            const std::string left = dying.entry(kImagePath)->bytes;

            MemoryHost next;
            FatVolume remounted(next);
            load(next, remounted, left);
            repairs += remounted.repaired ? 1 : 0;
            expectOldOrNew(remounted, scenario);
            fatCloseVolume(remounted);
            fs::path back = writeBack(next);
            expectClean(back);
            EXPECT_TRUE(test::readImageFile(back, "OLD.TXT", dir.path) == scenario.old ||
                        test::readImageFile(back, "OLD.TXT", dir.path) == scenario.replacement);
            if (completed) {
                EXPECT_EQ(test::readImageFile(back, "SUB/NEW.TXT", dir.path), scenario.added);
                EXPECT_EQ(test::readImageFile(back, "LOG.TXT", dir.path),
                          scenario.log + scenario.appended);
            }
            fs::remove(back);
        }
        // Some kills fell between the FAT copies' writes, and were repaired.
        EXPECT_GT(repairs, 0);
    }
}

TEST_F(FatMemoryTest, ARepairLeavesAlonePartsOfTheVolumeNoChangeWasMaking) {
    // Lost clusters that both copies show taken are no change of this program's: the repair
    // of one that is leaves them to fsck.fat.
    fs::path image = makeImage(imageTypes()[6]);
    test::putFiles(image, {{"A.TXT", "a"}}, dir.path);
    std::string bytes = test::readFile(image);
    const RawLayout layout = rawLayout(bytes);
    for (std::uint64_t copy = 0; copy < layout.fatCount; ++copy) {
        // Cluster 100 taken, as a chain's end, in both copies; cluster 101 in the first only.
        const std::size_t at = layout.fatStart + copy * layout.fatBytes + 150;
        bytes[at] = static_cast<char>(0xFF);
        bytes[at + 1] = static_cast<char>(copy == 0 ? 0xFF : 0x0F);
        bytes[at + 2] = static_cast<char>(copy == 0 ? 0xFF : 0x00);
    }
    MemoryHost host;
    FatVolume volume(host);
    load(host, volume, bytes);
    EXPECT_TRUE(volume.repaired);
    fatCloseVolume(volume);
    const std::string repaired = host.entry(kImagePath)->bytes;
    EXPECT_TRUE(fatCopiesEqual(repaired));
    const std::size_t at = layout.fatStart + 150;
    EXPECT_EQ(static_cast<std::uint8_t>(repaired[at]), 0xFF);  // 100 still taken
    EXPECT_EQ(static_cast<std::uint8_t>(repaired[at + 1]), 0x0F);
    EXPECT_EQ(static_cast<std::uint8_t>(repaired[at + 2]), 0x00);  // 101 free again
}

}  // namespace
}  // namespace regen
