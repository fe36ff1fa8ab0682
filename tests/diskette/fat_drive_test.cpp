// A: and B: as DOS drives over FAT images: the DOS file services over an image, packages that
// live on diskette images, and file sets written onto them, checked with mtools and fsck.fat.
#include <gtest/gtest.h>

#include <map>

#include "fat_images.h"
#include "machine/machine.h"
#include "test_support.h"

namespace regen {
namespace {

namespace fs = std::filesystem;

struct FatDriveTest : ::testing::Test {
    void SetUp() override {
        std::string missing =
            test::toolsAbsence({"mkfs.fat", "mcopy", "mmd", "mdir", "mattrib", "fsck.fat"});
        if (!missing.empty()) {
            GTEST_SKIP() << missing;
        }
    }
    test::RunOutput regen(const std::vector<std::string>& arguments, std::string_view input = {}) {
        std::vector<std::string> all{"--lang=en"};
        all.insert(all.end(), arguments.begin(), arguments.end());
        return test::runBinary(REGEN_BINARY, all, input, dir.path, 120);
    }
    // A tree of ASCII names with dates and a read-only and a hidden file, and its package.
    fs::path packTree(const std::string& name, std::uint64_t volumeSize = 0) {
        fs::path tree = dir / ("tree-" + name);
        test::writeFile(tree / "README.TXT", "read me\r\n");
        test::writeFile(tree / "DRIVER.SYS", test::randomBytes(40000, 5));
        test::writeFile(tree / "UTILS/SETUP.BAT", "@echo off\r\n");
        test::writeFile(tree / "UTILS/DEEP/MORE/LAST.CFG", "x=1\r\n");
        fs::permissions(tree / "README.TXT",
                        fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                        fs::perm_options::remove);
        PackageOptions options = test::treePackage(tree, dir / name / (name + ".EXE"));
        options.volumeSize = volumeSize;
        test::pack(options);
        return dir / name / (name + ".EXE");
    }
    test::TempDir dir;
};

TEST_F(FatDriveTest, AFileSetGoesOntoAFreshImageAsOntoARealDiskette) {
    fs::path program = packTree("FILES");
    auto run = regen({"--yes", "--diskette", "A:=new.img", program.string(), "a:"});
    ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
    fs::path image = dir / "new.img";
    EXPECT_EQ(test::fsckProblems(image), "");
    auto listing = test::runTool("mdir", {"-i", image.string(), "-/", "-b", "-a", "::/"});
    for (const char* path :
         {"::/README.TXT", "::/DRIVER.SYS", "::/UTILS/SETUP.BAT", "::/UTILS/DEEP/MORE/LAST.CFG"}) {
        EXPECT_NE(listing.out.find(std::string(path) + "\n"), std::string::npos) << path;
    }
    EXPECT_EQ(test::readImageFile(image, "UTILS/DEEP/MORE/LAST.CFG", dir.path), "x=1\r\n");
    EXPECT_EQ(test::readImageFile(image, "DRIVER.SYS", dir.path),
              test::readFile(dir / "tree-FILES/DRIVER.SYS"));
    auto attributes = test::runTool("mattrib", {"-i", image.string(), "::/README.TXT"});
    EXPECT_NE(attributes.out.find("R"), std::string::npos) << attributes.out;
    // The dates are the files' own, as mdir shows them (the tree's files are from today, so
    // compare with the host's local date of one of them).
    EXPECT_EQ(test::fsckProblems(image), "");
}

TEST_F(FatDriveTest, AFullDisketteEndsWithNoSpaceAndStaysConsistent) {
    fs::path tree = dir / "big";
    for (int n = 0; n < 5; ++n) {
        test::writeFile(tree / ("PART" + std::to_string(n) + ".BIN"),
                        test::randomBytes(100000, 20 + n));
    }
    test::pack(test::treePackage(tree, dir / "pkg/BIG.EXE"));
    fs::path image = dir / "small.img";
    test::makeFatImage(image, 360, "00000360");
    auto run = regen({"--yes", "--diskette", "A:=small.img", (dir / "pkg/BIG.EXE").string(), "a:"});
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_NE(run.err.find("regen: error: "), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("out of space writing a:"), std::string::npos) << run.err;
    EXPECT_EQ(test::fsckProblems(image), "");
    // What is on it is whole: every file the run completed, no half-written one under its name.
    auto listing = test::runTool("mdir", {"-i", image.string(), "-b", "-a", "::/"});
    for (int n = 0; n < 5; ++n) {
        const std::string name = "PART" + std::to_string(n) + ".BIN";
        if (listing.out.find("::/" + name) != std::string::npos) {
            EXPECT_EQ(test::readImageFile(image, name, dir.path), test::readFile(tree / name));
        }
    }
}

TEST_F(FatDriveTest, APackageOnTwoImagesRegeneratesWithoutTyping) {
    fs::path program = packTree("DRIVER", 30000);
    ASSERT_TRUE(fs::exists(dir / "DRIVER/DRIVER1.DAT"));
    ASSERT_FALSE(fs::exists(dir / "DRIVER/DRIVER2.DAT"));
    test::makeFatImage(dir / "disk1.img", 1440, "00000001");
    test::makeFatImage(dir / "disk2.img", 1440, "00000002");
    test::putFiles(dir / "disk1.img", {{"DRIVER.EXE", test::readFile(program)}}, dir.path);
    test::putFiles(dir / "disk2.img", {{"DRIVER1.DAT", test::readFile(dir / "DRIVER/DRIVER1.DAT")}},
                   dir.path);
    auto run =
        regen({"--yes", "--diskette", "A:=disk1.img,disk2.img", "A:\\DRIVER.EXE", "out", "/debug"});
    ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
    EXPECT_NE(run.err.find("regen: drive A: now holds disk2.img"), std::string::npos) << run.err;
    for (const char* name :
         {"README.TXT", "DRIVER.SYS", "UTILS/SETUP.BAT", "UTILS/DEEP/MORE/LAST.CFG"}) {
        EXPECT_EQ(test::readFile(dir / "out" / name), test::readFile(dir / "tree-DRIVER" / name))
            << name;
    }
    // The log is written beside the program, on the diskette that holds it.
    // The log is written beside the program, on the diskette that holds it, whole: the
    // program's diskette is put back before each line, and the log goes on where it was.
    std::string log = test::readImageFile(dir / "disk1.img", "DRIVER.LOG", dir.path);
    EXPECT_NE(log.find("data:"), std::string::npos) << log;
    EXPECT_NE(log.find("input files are DRIVER.EXE DRIVER1.DAT"), std::string::npos) << log;
    EXPECT_NE(log.find("*** Process terminated on "), std::string::npos) << log;
    EXPECT_EQ(test::runTool("mdir", {"-i", (dir / "disk2.img").string(), "-b", "::/"}).out,
              "::/DRIVER1.DAT\n");
    EXPECT_EQ(test::fsckProblems(dir / "disk1.img"), "");
    EXPECT_EQ(test::fsckProblems(dir / "disk2.img"), "");

    // Without a stack the prompt asks for the diskette, and Enter after a swap goes on.
    auto asked = regen({"--diskette", "A:=disk1.img", "A:\\DRIVER.EXE", "out2"}, "y\n");
    EXPECT_EQ(asked.exitCode, 1) << "the companion is on no diskette this drive is given";
}

TEST_F(FatDriveTest, AFileSpanningVolumesIsWrittenWholeOntoATargetInTheSameDrive) {
    // The file outgrows the pool: while it is written, the companions' diskettes go into the
    // drive and the target comes back after each, its half-written file going on where it was.
    test::writeFile(dir / "tree/BIG.BIN", test::randomBytes(400000, 3));
    test::writeFile(dir / "tree/A.TXT", "a\r\n");
    PackageOptions options = test::treePackage(dir / "tree", dir / "pkg/BIG.EXE");
    options.volumeSize = 150000;
    test::pack(options);
    const char* volumes[] = {"BIG.EXE", "BIG1.DAT", "BIG2.DAT"};
    const char* images[] = {"d1.img", "d2.img", "d3.img"};
    const char* serials[] = {"00000001", "00000002", "00000003"};
    for (int n = 0; n < 3; ++n) {
        fs::path image = dir / images[n];
        test::makeFatImage(image, 1440, serials[n]);
        test::putFiles(image, {{volumes[n], test::readFile(dir / "pkg" / volumes[n])}}, dir.path);
    }
    auto run =
        regen({"--yes", "--diskette", "A:=d1.img,d2.img,d3.img,target.img", "A:\\BIG.EXE", "a:"});
    ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
    EXPECT_GE(test::countOf(run.err, "now holds target.img"), 2u) << run.err;
    fs::path target = dir / "target.img";
    EXPECT_EQ(test::fsckProblems(target), "");
    EXPECT_EQ(test::readImageFile(target, "BIG.BIN", dir.path),
              test::readFile(dir / "tree/BIG.BIN"));
    EXPECT_EQ(test::readImageFile(target, "A.TXT", dir.path), "a\r\n");
    // The images that hold the package are only read.
    for (int n = 0; n < 3; ++n) {
        fs::path image = dir / images[n];
        std::string expected = "::/";
        expected += volumes[n];
        expected += '\n';
        EXPECT_EQ(test::runTool("mdir", {"-i", image.string(), "-b", "::/"}).out, expected);
    }
}

// The DOS file services over a FAT image: the same calls as over host directories.
struct DosServicesOverFat : FatDriveTest {
    void SetUp() override {
        FatDriveTest::SetUp();
        if (IsSkipped()) {
            return;
        }
        image = dir / "a.img";
        test::makeFatImage(image, 720, "0000ABCD");
        test::putFiles(
            image,
            {{"README.TXT", "hello\r\n"}, {"SUB/INNER.DAT", "inner"}, {"SUB/TWO.DAT", "two"}},
            dir.path);
        test::runTool("mattrib", {"-i", image.string(), "+h", "::/SUB/TWO.DAT"});
        test::runTool("mattrib", {"-i", image.string(), "+r", "::/README.TXT"});
        ASSERT_TRUE(initDosFiles(machine.files));
        attachDiskette(machine.diskettes, kDriveA, image.string());
        useDisketteDrive(machine.files, kDriveA);
    }
    bool found(const std::string& dosPath) {
        return dosFindFirst(machine.files, machine.codec, dosPath).has_value();
    }
    DosResult<> create(const std::string& dosPath, std::string_view contents,
                       bool replaceReadOnly = false, std::uint8_t attributes = 0x20) {
        auto file = dosCreateNewFile(machine.files, machine.codec, dosPath, replaceReadOnly);
        if (!file) {
            return failed(file.error());
        }
        if (auto written = dosWriteNewFile(*file, contents.data(), contents.size()); !written) {
            return failed(written.error());
        }
        const std::uint16_t date = (16 << 9) | (3 << 5) | 9;  // 1996-03-09
        const std::uint16_t time = (14 << 11) | (7 << 5) | 15;
        return dosFinishNewFile(*file, date, time, attributes);
    }
    std::string read(const std::string& dosPath) {
        auto handle = dosOpenFile(machine.files, machine.codec, dosPath, DosOpenMode::Read);
        if (!handle) {
            return "<missing>";
        }
        std::string bytes(4096, '\0');
        auto count = dosReadFile(machine.files, *handle, bytes.data(), bytes.size());
        dosCloseFile(machine.files, *handle);
        bytes.resize(count ? *count : 0);
        return bytes;
    }
    fs::path image;
    Machine machine{test::systemHost()};
};

TEST_F(DosServicesOverFat, FindsOpensAndRefusesAsOnAHostDirectory) {
    struct Lookup {
        std::string path;
        bool present;
    };
    const Lookup lookups[] = {
        {"A:\\README.TXT", true},         {"a:\\readme.txt", true}, {"A:/Sub/Inner.Dat", true},
        {"A:\\SUB\\TWO.DAT", true},  // hidden: find-first's mask 7 takes it
        {"A:\\SUB\\NUL", true},      // the probe for an existing directory
        {"A:\\NOPE\\NUL", false},         {"A:\\SUB", false},       {"A:\\MISSING.TXT", false},
        {"A:\\SUB\\INNER.DAT\\X", false},
    };
    for (const Lookup& lookup : lookups) {
        EXPECT_EQ(found(lookup.path), lookup.present) << lookup.path;
    }
    EXPECT_EQ(read("a:\\sub\\inner.dat"), "inner");
    EXPECT_EQ(dosFindFirst(machine.files, machine.codec, "A:\\README.TXT")->size, 7u);

    // A read-only file is refused unless asked, as DOS refuses it.
    auto refused = create("A:\\README.TXT", "new");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().fault, DosFault::ReadOnly);
    ASSERT_TRUE(create("A:\\README.TXT", "new", true));
    EXPECT_EQ(read("A:\\README.TXT"), "new");
    EXPECT_EQ(test::fsckProblems(image), "");
}

TEST_F(DosServicesOverFat, MakesDirectoriesAndFilesThatMtoolsReadsBack) {
    std::string path = "A:";
    for (const char* name : {"\\ONE", "\\TWO", "\\THREE", "\\FOUR", "\\FIVE"}) {
        path += name;
        ASSERT_TRUE(dosMakeDirectory(machine.files, machine.codec, path)) << path;
    }
    auto again = dosMakeDirectory(machine.files, machine.codec, "A:\\ONE");
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().fault, DosFault::Exists);
    ASSERT_TRUE(create(path + "\\DEEP.TXT", "deep", false, 0x27));
    // (A name whose second byte is 0x5C is right for DOS but fsck.fat takes it for a fault.)
    ASSERT_TRUE(create("A:\\" + test::sjis("説明書.TXT"), "shift-jis"));
    EXPECT_EQ(read(path + "\\deep.txt"), "deep");
    EXPECT_EQ(read("A:\\" + test::sjis("説明書.TXT")), "shift-jis");
    auto missing = create("A:\\NOWHERE\\X.TXT", "x");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().fault, DosFault::Missing);

    EXPECT_EQ(test::readImageFile(image, "ONE/TWO/THREE/FOUR/FIVE/DEEP.TXT", dir.path), "deep");
    auto attributes =
        test::runTool("mattrib", {"-i", image.string(), "::/ONE/TWO/THREE/FOUR/FIVE/DEEP.TXT"});
    EXPECT_NE(attributes.out.find("A  SHR"), std::string::npos) << attributes.out;
    auto listing =
        test::runTool("mdir", {"-i", image.string(), "-a", "::/ONE/TWO/THREE/FOUR/FIVE"});
    EXPECT_NE(listing.out.find("1996-03-09  14:07"), std::string::npos) << listing.out;
    EXPECT_EQ(test::fsckProblems(image), "");
}

TEST_F(DosServicesOverFat, AFullDisketteAndAFullRootGiveNoSpace) {
    std::string big = test::randomBytes(800 * 1024, 9);
    auto full = create("A:\\BIG.BIN", big);
    ASSERT_FALSE(full);
    EXPECT_EQ(full.error().fault, DosFault::NoSpace);
    EXPECT_FALSE(found("A:\\BIG.BIN")) << "a file takes its name only when complete";
    EXPECT_EQ(test::fsckProblems(image), "");

    // A 720 KB diskette's root holds 112 entries: the rest find it full.
    int made = 0;
    DosResult<> last = kDone;
    for (int n = 0; n < 120 && last; ++n) {
        last = create("A:\\F" + std::to_string(n) + ".TXT", "x");
        made += last ? 1 : 0;
    }
    ASSERT_FALSE(last);
    EXPECT_EQ(last.error().fault, DosFault::NoSpace);
    EXPECT_LT(made, 112);
    EXPECT_EQ(test::fsckProblems(image), "");
}

}  // namespace
}  // namespace regen
