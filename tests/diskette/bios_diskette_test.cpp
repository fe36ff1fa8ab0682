// The BIOS diskette layer over real image files, and the program's four diskette operations on
// top of it: geometry, statuses, the change line, the equipment list and the parameter table.
#include "diskette/bios_diskette.h"

#include <gtest/gtest.h>

#include <chrono>

#include "fat_images.h"
#include "machine/bios_diskette.h"
#include "services/dialogue.h"

namespace regen {
namespace {

namespace fs = std::filesystem;

// An image of `size` bytes in which every 512-byte sector holds its own index in its first
// four bytes, so that a read shows which sector it came from.
std::string numberedImage(std::size_t size) {
    std::string image(size, '\0');
    for (std::size_t sector = 0; sector * 512 < size; ++sector) {
        for (int i = 0; i < 4; ++i) {
            image[sector * 512 + i] = static_cast<char>(sector >> (8 * i));
        }
    }
    return image;
}

std::uint32_t sectorIndexIn(const std::uint8_t* bytes) {
    return bytes[0] | bytes[1] << 8 | bytes[2] << 16 | static_cast<std::uint32_t>(bytes[3]) << 24;
}

struct BiosLayerTest : ::testing::Test {
    fs::path image(const std::string& name, std::size_t size) {
        test::writeFile(dir / name, numberedImage(size));
        return dir / name;
    }
    test::TempDir dir;
    DisketteDrives drives{test::systemHost()};
    std::array<std::uint8_t, 16384> buffer{};
};

TEST_F(BiosLayerTest, StandardSizesGiveTheirGeometry) {
    struct Case {
        std::size_t size;
        std::uint8_t sectorsPerTrack, heads, cylinders;
    };
    const Case cases[] = {
        {163840, 8, 1, 40}, {184320, 9, 1, 40},   {327680, 8, 2, 40},   {368640, 9, 2, 40},
        {737280, 9, 2, 80}, {1228800, 15, 2, 80}, {1474560, 18, 2, 80}, {2949120, 36, 2, 80},
    };
    for (const auto& c : cases) {
        attachDiskette(drives, 0, image("std.img", c.size).string());
        drives.parameterTable[kParameterLastSector] = c.sectorsPerTrack;
        const std::uint8_t lastCylinder = c.cylinders - 1, lastHead = c.heads - 1;
        // The last sector of the diskette is found where its index says ...
        BiosTransfer read =
            biosDisketteRead(drives, 0, lastCylinder, lastHead, c.sectorsPerTrack, 1, buffer);
        ASSERT_EQ(read.status, kBiosOk) << c.size;
        EXPECT_EQ(read.sectors, 1);
        EXPECT_EQ(sectorIndexIn(buffer.data()), c.size / 512 - 1) << c.size;
        // ... and nothing lies past any edge of it.
        EXPECT_EQ(biosDisketteRead(drives, 0, c.cylinders, 0, 1, 1, buffer).status,
                  kBiosSectorNotFound);
        EXPECT_EQ(biosDisketteRead(drives, 0, 0, c.heads, 1, 1, buffer).status,
                  kBiosSectorNotFound);
        EXPECT_EQ(biosDisketteRead(drives, 0, 0, 0, c.sectorsPerTrack + 1, 1, buffer).status,
                  kBiosSectorNotFound);
        EXPECT_EQ(biosDisketteRead(drives, 0, 0, 0, 0, 1, buffer).status, kBiosSectorNotFound);
    }
}

TEST_F(BiosLayerTest, OtherSizesTakeTheGeometryOfTheirBootSector) {
    const std::string missing = test::toolsAbsence({"mkfs.fat"});
    if (!missing.empty()) {
        GTEST_SKIP() << missing;
    }
    // 1,232 KB of 1,024-byte sectors, 8 to a track, 2 heads: 77 cylinders.
    test::makeFatImage(dir / "k.img", 1232, "12345678", {"-S", "1024", "-g", "2/8"});
    attachDiskette(drives, 0, (dir / "k.img").string());
    drives.parameterTable[kParameterLastSector] = 8;
    std::string pattern(8 * 1024, '\0');
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        pattern[i] = static_cast<char>(i * 7 + 1);
    }
    std::span<const std::uint8_t> source(reinterpret_cast<const std::uint8_t*>(pattern.data()),
                                         pattern.size());
    BiosTransfer written = biosDisketteWrite(drives, 0, 76, 1, 1, 8, source);
    ASSERT_EQ(written.status, kBiosOk);
    EXPECT_EQ(written.sectors, 8);
    std::string bytes = test::readFile(dir / "k.img");
    ASSERT_EQ(bytes.size(), 1232u * 1024);
    EXPECT_TRUE(bytes.substr((76 * 2 + 1) * 8 * 1024) == pattern);
    EXPECT_EQ(biosDisketteRead(drives, 0, 77, 0, 1, 1, buffer).status, kBiosSectorNotFound);

    // Cut short by two sectors: what lies past its end is not found, what lies before is.
    fs::resize_file(dir / "k.img", (1232 - 2) * 1024);
    EXPECT_EQ(biosDisketteReset(drives, 0), kBiosDiskChanged);
    EXPECT_EQ(biosDisketteRead(drives, 0, 76, 1, 7, 1, buffer).status, kBiosSectorNotFound);
    BiosTransfer partial = biosDisketteRead(drives, 0, 76, 1, 1, 8, buffer);
    EXPECT_EQ(partial.status, kBiosSectorNotFound);
    EXPECT_EQ(partial.sectors, 6);
    EXPECT_TRUE(std::string(buffer.begin(), buffer.begin() + 6 * 1024) ==
                pattern.substr(0, 6 * 1024));

    // Without a boot sector that names a geometry, nothing on the diskette can be found.
    test::writeFile(dir / "odd.img", std::string(100000, '\0'));
    attachDiskette(drives, 1, (dir / "odd.img").string());
    EXPECT_EQ(biosDisketteRead(drives, 1, 0, 0, 1, 1, buffer).status, kBiosSectorNotFound);
}

TEST_F(BiosLayerTest, StatusesForMissingProtectedAndShortDiskettes) {
    // No diskette given for the drive, or its file missing: not ready.
    EXPECT_EQ(biosDisketteReset(drives, 0), kBiosNotReady);
    EXPECT_EQ(biosDisketteRead(drives, 1, 0, 0, 1, 1, buffer).status, kBiosNotReady);
    attachDiskette(drives, 0, (dir / "none.img").string());
    EXPECT_EQ(biosDisketteReset(drives, 0), kBiosNotReady);
    EXPECT_EQ(biosDisketteWrite(drives, 0, 0, 0, 1, 1, buffer).status, kBiosNotReady);

    // An image without write permission is write-protected, whoever runs the program; it can
    // still be read.
    fs::path image = this->image("ro.img", 368640);
    attachDiskette(drives, 0, image.string());
    fs::permissions(image,
                    fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                    fs::perm_options::remove);
    const std::string before = test::readFile(image);
    EXPECT_EQ(biosDisketteWrite(drives, 0, 0, 0, 1, 9, buffer).status, kBiosWriteProtected);
    EXPECT_EQ(biosDisketteRead(drives, 0, 0, 0, 1, 9, buffer).status, kBiosOk);
    EXPECT_TRUE(test::readFile(image) == before);

    // A transfer larger than its buffer or of no sectors is refused.
    fs::path writable = this->image("rw.img", 368640);
    attachDiskette(drives, 0, writable.string());
    EXPECT_EQ(biosDisketteRead(drives, 0, 0, 0, 1, 9, std::span(buffer).first(9 * 512 - 1)).status,
              kBiosBadCommand);
    EXPECT_EQ(biosDisketteRead(drives, 0, 0, 0, 1, 0, buffer).status, kBiosBadCommand);
}

TEST_F(BiosLayerTest, TheParameterTableEndsAMultiSectorTransfer) {
    fs::path image = this->image("hd.img", 1474560);
    attachDiskette(drives, 0, image.string());
    std::string before = test::readFile(image);
    std::string pattern(18 * 512, '\x5A');
    std::span<const std::uint8_t> source(reinterpret_cast<const std::uint8_t*>(pattern.data()),
                                         pattern.size());
    drives.parameterTable[kParameterLastSector] = 9;
    BiosTransfer written = biosDisketteWrite(drives, 0, 1, 0, 1, 18, source);
    EXPECT_EQ(written.status, kBiosSectorNotFound);
    EXPECT_EQ(written.sectors, 9);
    std::string after = test::readFile(image);
    const std::size_t track = 2 * 18 * 512;
    EXPECT_TRUE(after.substr(track, 9 * 512) == pattern.substr(0, 9 * 512));
    EXPECT_TRUE(after.substr(track + 9 * 512) == before.substr(track + 9 * 512));
    BiosTransfer read = biosDisketteRead(drives, 0, 0, 0, 5, 10, buffer);
    EXPECT_EQ(read.status, kBiosSectorNotFound);
    EXPECT_EQ(read.sectors, 5);  // sectors 5 to 9
    drives.parameterTable[kParameterLastSector] = 18;
    read = biosDisketteRead(drives, 0, 0, 0, 5, 14, buffer);
    EXPECT_EQ(read.status, kBiosOk);
    EXPECT_EQ(read.sectors, 14);
    EXPECT_EQ(sectorIndexIn(buffer.data() + 13 * 512), 17u);
}

TEST_F(BiosLayerTest, ThePromptAndAReplacedImageSetTheChangeLineReportedOnce) {
    fs::path image = this->image("a.img", 737280);
    attachDiskette(drives, 0, image.string());
    EXPECT_EQ(biosDisketteReset(drives, 0), kBiosOk) << "a diskette put in before the run";

    markDisketteChanged(drives, 0);
    EXPECT_EQ(biosDisketteReset(drives, 0), kBiosDiskChanged);
    EXPECT_EQ(biosDisketteReset(drives, 0), kBiosOk);

    // Another image moved to the path: a new inode.
    test::writeFile(dir / "other.img", numberedImage(737280));
    fs::rename(dir / "other.img", image);
    EXPECT_EQ(biosDisketteReset(drives, 0), kBiosDiskChanged);
    EXPECT_EQ(biosDisketteReset(drives, 0), kBiosOk);

    // The same file rewritten by someone else: a new modification time.
    fs::last_write_time(image, fs::last_write_time(image) - std::chrono::hours(24 * 365 * 5));
    EXPECT_EQ(biosDisketteRead(drives, 0, 0, 0, 1, 1, buffer).status, kBiosDiskChanged);
    EXPECT_EQ(biosDisketteRead(drives, 0, 0, 0, 1, 1, buffer).status, kBiosOk);

    // The program's own writes change nothing.
    EXPECT_EQ(biosDisketteWrite(drives, 0, 0, 0, 1, 9, buffer).status, kBiosOk);
    EXPECT_EQ(biosDisketteReset(drives, 0), kBiosOk);

    // Taken out: reported as a change once, then the drive is empty; put back: a change again.
    fs::rename(image, dir / "out.img");
    EXPECT_EQ(biosDisketteReset(drives, 0), kBiosDiskChanged);
    EXPECT_EQ(biosDisketteReset(drives, 0), kBiosNotReady);
    fs::rename(dir / "out.img", image);
    EXPECT_EQ(biosDisketteReset(drives, 0), kBiosDiskChanged);
    EXPECT_EQ(biosDisketteReset(drives, 0), kBiosOk);

    // The change line belongs to its drive.
    attachDiskette(drives, 1, this->image("b.img", 737280).string());
    markDisketteChanged(drives, 1);
    EXPECT_EQ(biosDisketteReset(drives, 0), kBiosOk);
    EXPECT_EQ(biosDisketteReset(drives, 1), kBiosDiskChanged);
}

TEST_F(BiosLayerTest, TransfersGoToTheImageThatStandsAtThePathNow) {
    SKIP_UNDER_NODE("its C library makes no hard links");
    fs::path image = this->image("a.img", 737280);
    attachDiskette(drives, 0, image.string());
    std::array<std::uint8_t, 9 * 512> track{};
    auto writeTrack = [&](std::uint8_t cylinder, std::uint8_t fill) {
        track.fill(fill);
        return biosDisketteWrite(drives, 0, cylinder, 0, 1, 9, track).status;
    };
    const std::size_t trackBytes = 2 * 9 * 512;

    // Track after track, each with a reset before it as the program writes: no change.
    for (std::uint8_t cylinder = 0; cylinder < 8; ++cylinder) {
        ASSERT_EQ(biosDisketteReset(drives, 0), kBiosOk) << "before cylinder " << int{cylinder};
        ASSERT_EQ(writeTrack(cylinder, 0x11), kBiosOk);
    }
    EXPECT_TRUE(test::readFile(image).substr(7 * trackBytes, 512) == std::string(512, '\x11'));

    // Another file moved to the path after writes: the change is reported, and the next write
    // lands in that file, not in the one the writes went to before.
    fs::create_hard_link(image, dir / "first.img");
    test::writeFile(dir / "second.img", numberedImage(737280));
    fs::rename(dir / "second.img", image);
    EXPECT_EQ(writeTrack(1, 0x22), kBiosDiskChanged);
    EXPECT_EQ(writeTrack(1, 0x22), kBiosOk);
    EXPECT_TRUE(test::readFile(image).substr(trackBytes, 512) == std::string(512, '\x22'));
    EXPECT_TRUE(test::readFile(dir / "first.img").substr(trackBytes, 512) ==
                std::string(512, '\x11'));
    ASSERT_EQ(biosDisketteRead(drives, 0, 2, 0, 1, 1, buffer).status, kBiosOk);
    EXPECT_EQ(sectorIndexIn(buffer.data()), 2u * 18);

    // Write permission taken away after writes: write-protected from the next write on.
    fs::permissions(image,
                    fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                    fs::perm_options::remove);
    const std::string before = test::readFile(image);
    EXPECT_EQ(writeTrack(3, 0x33), kBiosWriteProtected);
    EXPECT_TRUE(test::readFile(image) == before);
    fs::permissions(image, fs::perms::owner_write, fs::perm_options::add);
    EXPECT_EQ(writeTrack(3, 0x33), kBiosOk);

    // Removed after writes: taken out, then no diskette, though the file is still open here.
    fs::remove(image);
    EXPECT_EQ(biosDisketteReset(drives, 0), kBiosDiskChanged);
    EXPECT_EQ(writeTrack(4, 0x44), kBiosNotReady);
}

// Track writes to an image the run made are gathered into larger writes where its space can be
// reserved; whatever is gathered, each read, the image's last track and the drives' release
// find every track in the file. An image given to the run gets each write at once.
TEST_F(BiosLayerTest, WritesToAnImageOfTheRunReachItBeforeAnythingReadsIt) {
    SKIP_UNDER_NODE("its C library makes no hard links");
    if (!drives.host.traits().imagesMayStayOpen) {
        GTEST_SKIP() << "this host opens an image afresh for every transfer: none is held open "
                        "as the run's own, and no write is gathered";
    }
    const std::size_t trackBytes = 9 * 512;
    std::array<std::uint8_t, 9 * 512> track{};
    auto writeTrack = [&](std::uint8_t cylinder, std::uint8_t head, std::uint8_t fill) {
        track.fill(fill);
        EXPECT_EQ(biosDisketteReset(drives, 0), kBiosOk);
        return biosDisketteWrite(drives, 0, cylinder, head, 1, 9, track).status;
    };
    auto trackIn = [&](const fs::path& file, std::size_t index) {
        return test::readFile(file).substr(index * trackBytes, trackBytes);
    };
    const std::string fillOf11(trackBytes, '\x11');

    // Given to the run: in the file after every write.
    fs::path given = image("given.img", 368640);
    attachDiskette(drives, 0, given.string());
    ASSERT_EQ(writeTrack(0, 1, 0x11), kBiosOk);
    EXPECT_TRUE(trackIn(given, 1) == fillOf11);

    // Made for the run: a read finds what was written before it.
    fs::path made = image("made.img", 368640);
    drives.shownNames[made.string()] = "shown.img";
    attachDiskette(drives, 0, made.string());
    for (std::uint8_t cylinder = 0; cylinder < 3; ++cylinder) {
        ASSERT_EQ(writeTrack(cylinder, 0, 0x11), kBiosOk);
        ASSERT_EQ(writeTrack(cylinder, 1, 0x11), kBiosOk);
    }
    ASSERT_EQ(biosDisketteRead(drives, 0, 2, 1, 9, 1, buffer).status, kBiosOk);
    EXPECT_EQ(buffer[0], 0x11);
    EXPECT_TRUE(trackIn(made, 5) == fillOf11);

    // Its time moved by someone else: the drive does not look at an image the run made, and
    // the prompt's change line still shows.
    for (std::uint8_t cylinder = 3; cylinder < 6; ++cylinder) {
        ASSERT_EQ(writeTrack(cylinder, 0, 0x22), kBiosOk);
    }
    fs::last_write_time(made, fs::last_write_time(made) + std::chrono::seconds(5));
    EXPECT_EQ(biosDisketteReset(drives, 0), kBiosOk);
    markDisketteChanged(drives, 0);
    EXPECT_EQ(biosDisketteReset(drives, 0), kBiosDiskChanged);
    ASSERT_EQ(biosDisketteRead(drives, 0, 5, 0, 1, 1, buffer).status, kBiosOk);
    EXPECT_EQ(buffer[0], 0x22);

    // Another file moved to its name: the drive goes on with the file it holds, the image the
    // run made (finishDisketteSetup asks the name before it gives the image its own).
    fs::create_hard_link(made, dir / "first.img");
    test::writeFile(dir / "second.img", numberedImage(368640));
    fs::rename(dir / "second.img", made);
    ASSERT_EQ(writeTrack(6, 0, 0x22), kBiosOk);
    EXPECT_EQ(biosDisketteRead(drives, 0, 6, 0, 1, 1, buffer).status, kBiosOk);
    EXPECT_EQ(buffer[0], 0x22);
    EXPECT_TRUE(trackIn(dir / "first.img", 6 * 2) == std::string(trackBytes, '\x22'));
    fs::rename(dir / "first.img", made);  // back, for what follows

    // Up to the last track: the whole image is in the file without a release.
    for (std::uint8_t cylinder = 0; cylinder < 40; ++cylinder) {
        ASSERT_EQ(writeTrack(cylinder, 0, 0x33), kBiosOk);
        ASSERT_EQ(writeTrack(cylinder, 1, 0x33), kBiosOk);
    }
    EXPECT_TRUE(test::readFile(made) == std::string(368640, '\x33'));

    // Short of the end: the release writes what is gathered, and reports no failure.
    for (std::uint8_t cylinder = 0; cylinder < 4; ++cylinder) {
        ASSERT_EQ(writeTrack(cylinder, 0, 0x44), kBiosOk);
    }
    EXPECT_EQ(releaseDiskettes(drives), 0);
    EXPECT_TRUE(trackIn(made, 3 * 2) == std::string(trackBytes, '\x44'));
    EXPECT_TRUE(trackIn(made, 3 * 2 + 1) == std::string(trackBytes, '\x33'));
}

TEST_F(BiosLayerTest, TheEquipmentListCountsOneDriveOnlyWhenAAloneHasADiskette) {
    auto driveCount = [&] {
        std::uint16_t equipment = biosEquipmentList(drives);
        EXPECT_NE(equipment & kEquipmentDiskettes, 0);
        return ((equipment & kEquipmentDriveCountMask) >> kEquipmentDriveCountShift) + 1;
    };
    EXPECT_EQ(driveCount(), 2);
    attachDiskette(drives, 1, (dir / "b.img").string());
    EXPECT_EQ(driveCount(), 2);
    attachDiskette(drives, 0, (dir / "a.img").string());
    EXPECT_EQ(driveCount(), 2);
    drives.drives[1] = DisketteDrive{};
    EXPECT_EQ(driveCount(), 1);
}

// The program's operations, over a run's machine.
struct DisketteOperationsTest : BiosLayerTest {
    test::RunHarness harness;
    DisketteDrives& platformDrives() { return harness.machine.diskettes; }
};

TEST_F(DisketteOperationsTest, OnOneDriveMachineDriveBIsDriveA) {
    fs::path a = image("a.img", 368640);
    attachDiskette(platformDrives(), 0, a.string());
    std::string pattern(9 * 512, '\x77');
    std::span<const std::uint8_t> source(reinterpret_cast<const std::uint8_t*>(pattern.data()),
                                         pattern.size());
    EXPECT_EQ(writeDisketteTrack(platformDrives(), 1, 3, 1, 1, 9, source).status, kBiosOk);
    EXPECT_TRUE(test::readFile(a).substr((3 * 2 + 1) * 9 * 512, 9 * 512) == pattern);
    EXPECT_EQ(readDisketteSectors(platformDrives(), 1, 0, 0, 2, 1, buffer).status, kBiosOk);
    EXPECT_EQ(sectorIndexIn(buffer.data()), 1u);

    // With a diskette in B: as well, B: is itself.
    fs::path b = image("b.img", 368640);
    attachDiskette(platformDrives(), 1, b.string());
    EXPECT_EQ(writeDisketteTrack(platformDrives(), 1, 0, 0, 1, 9, source).status, kBiosOk);
    EXPECT_TRUE(test::readFile(b).substr(0, 9 * 512) == pattern);
    EXPECT_FALSE(test::readFile(a).substr(0, 9 * 512) == pattern);
    // And a B: alone serves no request for A:.
    platformDrives().drives[0] = DisketteDrive{};
    EXPECT_EQ(readDisketteSectors(platformDrives(), 0, 0, 0, 1, 1, buffer).status, kBiosNotReady);
}

TEST_F(DisketteOperationsTest, AChangedDisketteIsReadAfterASecondResetButNotWritten) {
    fs::path a = image("a.img", 1474560);
    attachDiskette(platformDrives(), 0, a.string());
    const std::string before = test::readFile(a);
    std::string pattern(18 * 512, '\x11');
    std::span<const std::uint8_t> source(reinterpret_cast<const std::uint8_t*>(pattern.data()),
                                         pattern.size());

    markDisketteChanged(platformDrives(), 0);
    EXPECT_EQ(readDisketteSectors(platformDrives(), 0, 0, 1, 3, 1, buffer).status, kBiosOk);
    EXPECT_EQ(sectorIndexIn(buffer.data()), 18u + 2);

    // A write meets the change and hands it back: nothing written, the table untouched.
    platformDrives().parameterTable[kParameterLastSector] = 7;
    markDisketteChanged(platformDrives(), 0);
    EXPECT_EQ(writeDisketteTrack(platformDrives(), 0, 0, 0, 1, 18, source).status,
              kBiosDiskChanged);
    EXPECT_EQ(platformDrives().parameterTable[kParameterLastSector], 7);
    EXPECT_TRUE(test::readFile(a) == before);

    // The write after it goes through, and the table keeps the count of the last one.
    EXPECT_EQ(writeDisketteTrack(platformDrives(), 0, 0, 0, 1, 18, source).status, kBiosOk);
    EXPECT_EQ(platformDrives().parameterTable[kParameterLastSector], 18);
    EXPECT_TRUE(test::readFile(a).substr(0, 18 * 512) == pattern);
    BiosTransfer written = biosWriteSectors(platformDrives(), 0, 1, 0, 1, 9, source);
    EXPECT_EQ(written.status, kBiosOk);
    EXPECT_EQ(written.sectors, 9);
    EXPECT_EQ(platformDrives().parameterTable[kParameterLastSector], 9);

    // A write-protected diskette answers 3.
    fs::permissions(a, fs::perms::owner_write, fs::perm_options::remove);
    EXPECT_EQ(writeDisketteTrack(platformDrives(), 0, 0, 0, 1, 18, source).status,
              kBiosWriteProtected);
    EXPECT_EQ(resetDisketteDrive(platformDrives(), 1).status, kBiosNotReady);
}

// A track write takes its reset's look at the path rather than a second one: what stands at
// the path when the reset looks is what the write goes to, and every kind of change between two
// track writes still shows at the next one.
TEST_F(DisketteOperationsTest, ATrackWriteGoesToWhatItsResetFoundAtThePath) {
    SKIP_UNDER_NODE("its C library makes no hard links");
    fs::path a = image("a.img", 737280);
    attachDiskette(platformDrives(), 0, a.string());
    std::string pattern(9 * 512, '\0');
    std::span<const std::uint8_t> source(reinterpret_cast<const std::uint8_t*>(pattern.data()),
                                         pattern.size());
    auto writeTrack = [&](std::uint8_t cylinder, char fill) {
        pattern.assign(pattern.size(), fill);
        return writeDisketteTrack(platformDrives(), 0, cylinder, 0, 1, 9, source).status;
    };
    auto trackOf = [](const fs::path& file, std::uint8_t cylinder) {
        return test::readFile(file).substr(std::size_t{cylinder} * 2 * 9 * 512, 9 * 512);
    };
    for (std::uint8_t cylinder = 0; cylinder < 4; ++cylinder) {
        ASSERT_EQ(writeTrack(cylinder, '\x11'), kBiosOk) << "cylinder " << int{cylinder};
    }
    EXPECT_TRUE(trackOf(a, 3) == std::string(9 * 512, '\x11'));

    // Another file moved to the path: the reset reports it, and the write after it goes to the
    // new file, not to the one held open.
    fs::create_hard_link(a, dir / "first.img");
    test::writeFile(dir / "second.img", numberedImage(737280));
    fs::rename(dir / "second.img", a);
    EXPECT_EQ(writeTrack(1, '\x22'), kBiosDiskChanged);
    EXPECT_EQ(writeTrack(1, '\x22'), kBiosOk);
    EXPECT_TRUE(trackOf(a, 1) == std::string(9 * 512, '\x22'));
    EXPECT_TRUE(trackOf(dir / "first.img", 1) == std::string(9 * 512, '\x11'));

    // Changed in place by someone else (a later time stamp): a change as well.
    fs::last_write_time(a, fs::last_write_time(a) + std::chrono::seconds(5));
    EXPECT_EQ(writeTrack(2, '\x33'), kBiosDiskChanged);
    EXPECT_EQ(writeTrack(2, '\x33'), kBiosOk);

    // The write takes the reset's view of the write permission too.
    fs::permissions(a, fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                    fs::perm_options::remove);
    const std::string before = test::readFile(a);
    EXPECT_EQ(writeTrack(3, '\x44'), kBiosWriteProtected);
    EXPECT_TRUE(test::readFile(a) == before);
    fs::permissions(a, fs::perms::owner_write, fs::perm_options::add);
    EXPECT_EQ(writeTrack(3, '\x44'), kBiosOk);
    EXPECT_TRUE(trackOf(a, 3) == std::string(9 * 512, '\x44'));

    // Removed: the reset reports the diskette taken out, and then none is in the drive.
    fs::remove(a);
    EXPECT_EQ(writeTrack(0, '\x55'), kBiosDiskChanged);
    EXPECT_EQ(writeTrack(0, '\x55'), kBiosNotReady);
}

TEST_F(DisketteOperationsTest, APromptForADriveSetsItsChangeLine) {
    attachDiskette(platformDrives(), 0, image("a.img", 368640).string());
    attachDiskette(platformDrives(), 1, image("b.img", 368640).string());
    requestDiskette(harness.run.services, 0, 'N');
    EXPECT_EQ(resetDisketteDrive(platformDrives(), 1).status, kBiosOk);
    EXPECT_EQ(resetDisketteDrive(platformDrives(), 0).status, kBiosDiskChanged);
    requestDiskette(harness.run.services, 0, 'T');  // believed in place: no prompt, no change
    requestDiskette(harness.run.services, 2, '0');  // drives from C: on are never asked for
    EXPECT_EQ(resetDisketteDrive(platformDrives(), 0).status, kBiosOk);
    requestDiskette(harness.run.services, 1, '1');
    EXPECT_EQ(resetDisketteDrive(platformDrives(), 0).status, kBiosOk);
    EXPECT_EQ(resetDisketteDrive(platformDrives(), 1).status, kBiosDiskChanged);
}

}  // namespace
}  // namespace regen
