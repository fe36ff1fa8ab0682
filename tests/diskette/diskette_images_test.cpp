// Whole runs of regen onto and from diskette images as DOS saw them: files replaced on full and
// nearly full images of every size, stacks in any order, images without a usable file system,
// write-protected and damaged ones, and a Shift-JIS program name. Every image is read back
// with mtools and checked with fsck.fat.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "fat/fat_volume.h"
#include "fat_images.h"
#include "test_support.h"

namespace regen {
namespace {

namespace fs = std::filesystem;

struct ImageSize {
    const char* name;
    int kilobytes;
    std::vector<std::string> options;  // for mkfs.fat
};

// Every diskette size mkfs.fat makes, and a FAT16 disk of 16 MB.
const std::vector<ImageSize>& imageSizes() {
    // The tests take an entry's address less data() as its index for file names, which holds
    // because this static vector is built once and keeps its storage. The order matters too:
    // another test picks the 1.44 MB size as entry 6.
    static const std::vector<ImageSize> sizes = {
        {"160K", 160, {}},   {"180K", 180, {}},   {"320K", 320, {}},
        {"360K", 360, {}},   {"720K", 720, {}},   {"1200K", 1200, {}},
        {"1440K", 1440, {}}, {"2880K", 2880, {}}, {"16M-FAT16", 16384, {"-F", "16"}},
    };
    return sizes;
}

// An image's figures, as its boot sector and FAT give them.
struct ImageFigures {
    // FAT12 and FAT16 fix this number when the disk is formatted, so the root directory can be
    // full while clusters are still free.
    std::uint32_t rootEntries = 0;
    std::uint32_t clusterBytes = 0;
    // Counted once, when the volume is opened. Both callers ask while the image is still empty,
    // and the figure does not follow what is written later.
    std::uint64_t freeBytes = 0;
};

// Reports a failed opening with EXPECT rather than ASSERT, since a gtest ASSERT cannot be used in
// a function that returns a value. The figures are returned all the same, so the first failure to
// look at is this one and not those that follow from it.
ImageFigures figuresOf(const fs::path& image) {
    FatVolume volume(test::systemHost());
    EXPECT_EQ(fatOpenVolume(volume, image.string(), false), FatError::None);
    return {volume.layout.rootEntries, volume.layout.clusterBytes, fatFreeBytes(volume).value};
}

// Builds names that differ from run to run, so that images and packages made in one loop do not
// collide: named("F", 12, ".TXT") gives "F12.TXT".
std::string named(std::string prefix, std::size_t number, std::string_view suffix = {}) {
    prefix.append(std::to_string(number)).append(suffix);  // g++ 12 warns wrongly on "+"
    return prefix;
}

struct DisketteImagesTest : ::testing::Test {
    void SetUp() override {
        // The tests build and check their images with these outside tools. Where one is absent,
        // skipping in SetUp keeps the test body from running, so the result is a skip and not a
        // failure.
        std::string missing =
            test::toolsAbsence({"mkfs.fat", "mcopy", "mdir", "mattrib", "fsck.fat"});
        if (!missing.empty()) {
            GTEST_SKIP() << missing;
        }
    }
    test::RunOutput regen(const std::vector<std::string>& arguments) {
        // The common options come before the test's own. Messages are compared word for word, so
        // the language is fixed to English. The run takes place in dir.path, which is why tests
        // can give names such as bad.img or pkg/DRIVER.EXE without a folder.
        std::vector<std::string> all{"--lang=en", "--yes", "-q"};
        all.insert(all.end(), arguments.begin(), arguments.end());
        return test::runBinary(REGEN_BINARY, all, {}, dir.path, 120);
    }
    fs::path image(const ImageSize& size, const std::string& name) {
        fs::path path = dir / name;
        test::makeFatImage(path, size.kilobytes, "0BADF00D", size.options);
        return path;
    }
    // A file-set package of these files (in the root, dated 2000-06-15 12:30), named NAME.EXE.
    fs::path package(const std::string& name, const std::map<std::string, std::string>& files) {
        // The map hands its files over sorted by name, and the tests lean on that order:
        // ALLATTR.BIN comes before OLD.TXT, and BIG.BIN before SMALL.TXT.
        std::vector<test::StreamFile> records;
        for (const auto& [path, contents] : files) {
            records.push_back({path, contents});
        }
        // Each package name gets a folder of its own, so the name must be new within a test for an
        // earlier package to stay as it was.
        fs::path program = dir / ("pkg-" + name) / (name + ".EXE");
        test::pack(test::rawPackage(test::fileSetStream(records), program));
        return program;
    }
    // A package of the tree at `tree` in volumes of 25,000 bytes, of the given time stamp.
    void packInVolumes(const std::string& tree, const fs::path& program,
                       std::uint32_t timeStamp = 0x12345678) {
        PackageOptions options = test::treePackage(dir / tree, program);
        // Random contents hardly compress, so the tree's size decides the number of volumes:
        // 60,000 bytes need three, since two hold at most 50,000, and 40,000 bytes need two. The
        // program is the first volume; the next ones are NAME1.DAT, NAME2.DAT and so on.
        options.volumeSize = 25000;
        options.timeStamp = timeStamp;
        test::pack(options);
    }
    std::string mtoolsRead(const fs::path& path, const std::string& name) {
        return test::readImageFile(path, name, dir.path);
    }
    test::TempDir dir;
};

TEST_F(DisketteImagesTest, AFileIsReplacedInAFullRootDirectoryOfEverySize) {
    for (const ImageSize& size : imageSizes()) {
        SCOPED_TRACE(size.name);
        // The entry's position in the table numbers the image: 160K becomes full0.img and
        // 16M-FAT16 becomes full8.img.
        fs::path target = image(size, named("full", &size - imageSizes().data(), ".img"));
        const ImageFigures figures = figuresOf(target);
        // Empty files but one take the whole root directory and no cluster.
        std::map<std::string, std::string> files;
        // F1.TXT alone has contents, so it holds a cluster; the empty files take directory entries
        // only. That fills the directory without filling even the smallest image.
        for (std::uint32_t n = 1; n <= figures.rootEntries; ++n) {
            files[named("F", n, ".TXT")] = n == 1 ? "old\r\n" : "";
        }
        test::putRootFiles(target, files, dir.path);
        // Three clusters and 100 bytes need a chain of four: with clusters of 512 bytes that is
        // 1,636 bytes. The old F1.TXT had one cluster, so the replacement must get a longer chain
        // and still make do with the entry that is there.
        const std::string contents = test::randomBytes(3 * figures.clusterBytes + 100, 1);
        fs::path program =
            package(named("REPL", &size - imageSizes().data()), {{"F1.TXT", contents}});
        auto run = regen({"--diskette", "A:=" + target.string(), program.string(), "a:"});
        EXPECT_EQ(run.exitCode, 0) << run.err;
        EXPECT_EQ(test::fsckProblems(target), "");
        EXPECT_EQ(mtoolsRead(target, "F1.TXT"), contents);
        auto listed = test::runTool("mdir", {"-a", "-b", "-i", target.string(), "::/"});
        // The brief listing gives one path starting with "::/" for each file, so this count shows
        // that the replacement neither lost an entry nor left an extra one behind.
        EXPECT_EQ(test::countOf(listed.out, "::/"), figures.rootEntries);

        // A new name has no entry to take: the line says what is full, with its real count.
        fs::path more = package(named("MORE", &size - imageSizes().data()), {{"EXTRA.TXT", "x"}});
        auto refused = regen({"--diskette", "A:=" + target.string(), more.string(), "a:"});
        EXPECT_EQ(refused.exitCode, 1);
        EXPECT_NE(refused.err.find("a:EXTRA.TXT: the root directory is full (" +
                                   std::to_string(figures.rootEntries) + " entries)"),
                  std::string::npos)
            << refused.err;
        // Clusters are still free at this point, so blaming space would send the user after the
        // wrong cause.
        EXPECT_EQ(refused.err.find("out of space"), std::string::npos) << refused.err;
        EXPECT_EQ(test::fsckProblems(target), "");
    }
}

TEST_F(DisketteImagesTest, AFileOnANearlyFullImageIsGivenUpFirstOnlyWhenBothDoNotFit) {
    for (const ImageSize& size : imageSizes()) {
        for (bool room : {true, false}) {
            SCOPED_TRACE(std::string(size.name) + (room ? ", room for both" : ", no room"));
            // Gives each pair of size and case its own number: the 1440K entry, at index 6, gets
            // 12 without room and 13 with it.
            const std::size_t number =
                2 * static_cast<std::size_t>(&size - imageSizes().data()) + (room ? 1 : 0);
            fs::path target = image(size, named("near", number, ".img"));
            const ImageFigures figures = figuresOf(target);
            const std::uint64_t cluster = figures.clusterBytes;
            // A quarter of the free space, rounded down to whole clusters. With 1,457,664 bytes
            // free in clusters of 512, a quarter is 364,416, which rounds down to 711 clusters or
            // 364,032 bytes.
            const std::uint64_t oldSize = figures.freeBytes / 4 / cluster * cluster;
            // With room, the free space takes a second BIG.BIN and one cluster for SMALL.TXT:
            // 364,544 bytes in the example above. Without room it is about half of BIG.BIN,
            // 181,760 bytes: too little for the new file beside the old one, but enough for both
            // new files once the old one is gone.
            const std::uint64_t leftFree =
                room ? oldSize + cluster : oldSize / 2 / cluster * cluster;
            // Takes up the rest, so that exactly leftFree remains. The old file and the free part
            // are whole clusters, so no rounding shifts the limit being tested.
            const std::string filler = test::randomBytes(figures.freeBytes - oldSize - leftFree, 3);
            test::putRootFiles(target,
                               {{"BIG.BIN", test::randomBytes(oldSize, 2)}, {"FILL.BIN", filler}},
                               dir.path);
            // The same length as the old file but from another seed, so reading it back tells the
            // new contents from the old.
            const std::string contents = test::randomBytes(oldSize, 4);
            fs::path program =
                package(named("NEAR", number), {{"BIG.BIN", contents}, {"SMALL.TXT", "s\r\n"}});
            auto run = regen({"--diskette", "A:=" + target.string(), program.string(), "a:"});
            EXPECT_EQ(run.exitCode, 0) << run.err;
            const std::string givenUp =
                "regen: a:BIG.BIN: the diskette has no room for the new file beside the old "
                "one; the old one was given up first, as DOS did\n";
            // The notice must appear exactly when there is no room: found is compared with !room,
            // so an old file given up needlessly fails as well as a missing notice.
            EXPECT_EQ(run.err.find(givenUp) != std::string::npos, !room) << run.err;
            EXPECT_EQ(test::fsckProblems(target), "");
            EXPECT_EQ(mtoolsRead(target, "BIG.BIN"), contents);
            EXPECT_EQ(mtoolsRead(target, "FILL.BIN"), filler);
            EXPECT_EQ(mtoolsRead(target, "SMALL.TXT"), "s\r\n");
        }
    }
}

TEST_F(DisketteImagesTest, AStackIsSearchedInAnyOrderAndADecoyOfAnotherSetIsPassedOver) {
    test::writeFile(dir / "tree/DATA.BIN", test::randomBytes(60000, 5));
    test::writeFile(dir / "tree/README.TXT", "read me\r\n");
    packInVolumes("tree", dir / "pkg/DRIVER.EXE");
    // These two lines pin the set at three volumes. The stack below has one image for each, so a
    // change in the volume count must stop the test here.
    ASSERT_TRUE(fs::exists(dir / "pkg/DRIVER2.DAT"));
    ASSERT_FALSE(fs::exists(dir / "pkg/DRIVER3.DAT"));
    // Another package of the same name: its DRIVER1.DAT has the same name and another set.
    test::writeFile(dir / "other/DATA.BIN", test::randomBytes(60000, 6));
    // Both the contents and the time stamp differ from the first package, while the file names are
    // the same. A match by name alone would therefore take the wrong DRIVER1.DAT.
    packInVolumes("other", dir / "decoy/DRIVER.EXE", 0x0BADCAFE);
    const std::vector<std::pair<std::string, fs::path>> holdings = {
        {"i1.img", dir / "pkg/DRIVER.EXE"},
        {"i2.img", dir / "pkg/DRIVER1.DAT"},
        {"i3.img", dir / "pkg/DRIVER2.DAT"},
        {"decoy.img", dir / "decoy/DRIVER1.DAT"},
    };
    for (const auto& [name, volume] : holdings) {
        test::makeFatImage(dir / name, 720, "00000720");
        test::putRootFiles(dir / name, {{volume.filename().string(), test::readFile(volume)}},
                           dir.path);
    }
    // Must start out sorted: next_permutation returns false on reaching the last order, so only
    // from the sorted one does the loop go through all 24.
    std::vector<std::string> order = {"decoy.img", "i1.img", "i2.img", "i3.img"};
    int run = 0;
    do {
        std::string stack;
        for (const std::string& name : order) {
            stack += (stack.empty() ? "" : ",") + name;
        }
        SCOPED_TRACE(stack);
        // A new folder for each order, out0 to out23, so that files left by an earlier run cannot
        // make a later one pass.
        const std::string out = named("out", run++);
        auto result = regen({"--diskette", "A:=" + stack, "A:\\DRIVER.EXE", out});
        ASSERT_EQ(result.exitCode, 0) << result.err;
        EXPECT_EQ(test::readFile(dir / out / "DATA.BIN"), test::readFile(dir / "tree/DATA.BIN"));
        // The decoy may be looked at during the search, but it must not be announced as the image
        // the drive has settled on.
        EXPECT_EQ(result.err.find("now holds decoy.img"), std::string::npos) << result.err;
    } while (std::next_permutation(order.begin(), order.end()));

    // Listed from a stack, the package is what it is on the host, volume sizes included, though
    // the drive holds another image by the end of the reading.
    struct Listing {
        std::vector<std::string> options;
        std::string volumes;  // where the listing's volumes begin
    };
    for (const Listing& listing :
         {Listing{{"--list"}, "volume"}, Listing{{"--list", "--json"}, "\"volumes\""}}) {
        std::vector<std::string> fromStack = listing.options;
        // The images are given last volume first, so the listing too has to search the stack and
        // cannot simply read it in order.
        fromStack.insert(fromStack.end(),
                         {"--diskette", "A:=i3.img,i2.img,i1.img", "A:\\DRIVER.EXE"});
        std::vector<std::string> fromHost = listing.options;
        fromHost.push_back("pkg/DRIVER.EXE");
        auto listed = regen(fromStack);
        auto onHost = regen(fromHost);
        const std::string what = listing.options.back();
        ASSERT_EQ(listed.exitCode, 0) << what << "\n" << listed.err;
        ASSERT_EQ(onHost.exitCode, 0) << what << "\n" << onHost.err;
        // Compares from the volumes onwards and leaves out what stands before them. If the mark is
        // missing, find gives npos and substr throws std::out_of_range, so two listings without
        // volumes cannot pass as equal.
        auto fromVolumes = [&](const std::string& text) {
            return text.substr(text.find(listing.volumes));
        };
        EXPECT_EQ(fromVolumes(listed.out), fromVolumes(onHost.out)) << what;
    }

    // Without the image of volume 2, the line says what was wanted and where it was looked for.
    auto missing = regen({"--diskette", "A:=i3.img,decoy.img,i1.img", "A:\\DRIVER.EXE", "lost"});
    // The decoy holds a file of the wanted name, yet it counts among the images looked at without
    // success. The message lists them in the order in which they were given.
    EXPECT_EQ(missing.exitCode, 1);
    EXPECT_NE(missing.err.find("regen: no image given to drive A: holds DRIVER1.DAT (volume 2 "
                               "of 3 of this package); looked at i3.img, decoy.img, i1.img\n"),
              std::string::npos)
        << missing.err;
    for (const auto& [name, volume] : holdings) {
        EXPECT_EQ(test::fsckProblems(dir / name), "") << name;
    }
}

TEST_F(DisketteImagesTest, AnImageWithoutAFat12OrFat16FileSystemIsNamedWithWhy) {
    std::string formatted;
    {
        // Entry 6 of the table is the 1440K size. The image serves as a sound pattern in memory,
        // from which the damaged rows are made.
        fs::path made = image(imageSizes()[6], "formatted.img");
        formatted = test::readFile(made);
    }
    // Works on a copy, so each row has just its own damage, and replaces as many bytes as it puts
    // in, so the image keeps its length. Offset 16 of the boot sector is the number of FATs;
    // offset 22 is the two-byte number of sectors per FAT.
    auto patched = [&](std::size_t offset, std::string bytes) {
        std::string image = formatted;
        image.replace(offset, bytes.size(), bytes);
        return image;
    };
    std::string junk = formatted;
    // Only the boot sector is overwritten. Byte 11 is the low byte of the sector size, so 0x33
    // there makes the size odd whatever random value byte 12 has.
    junk.replace(0, 512, test::randomBytes(512, 9));
    junk[11] = 0x33;  // a sector size no diskette has, whatever the random bytes held
    struct Row {
        const char* name;
        std::string bytes;  // empty: made by mkfs.fat -F 32
        const char* why;
    };
    const std::vector<Row> rows = {
        {"unformatted", std::string(1474560, '\0'),
         "its boot sector is all zeros: it was never formatted"},
        {"junk", junk, "its boot sector holds no FAT parameters"},
        {"no FAT", patched(16, std::string(1, '\0')), "its boot sector gives 0 FAT copies"},
        {"no sectors per FAT", patched(22, std::string(2, '\0')),
         "its boot sector gives 0 sectors per FAT"},
        {"FAT32", "", "it is FAT32, which DOS never read"},
    };
    fs::path program = package("SRC", {{"A.TXT", "a\r\n"}});
    test::makeFatImage(dir / "holder.img", 1440, "00001440");
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const fs::path bad = dir / "bad.img";
        // The rows share one file name, so the image of the row before is removed first.
        fs::remove(bad);
        if (row.bytes.empty()) {
            test::makeFatImage(bad, 40000, "00000032", {"-F", "32"});
        } else {
            test::writeFile(bad, row.bytes);
        }
        const std::string before = test::readFile(bad);
        // The bracket is left open on purpose of the comparison: the text is checked up to the end
        // of the reason, and what follows it is not.
        const std::string line =
            "bad.img: not a FAT12 or FAT16 file system (" + std::string(row.why);
        // As the target of a file set.
        auto target = regen({"--diskette", "A:=bad.img", program.string(), "a:"});
        EXPECT_EQ(target.exitCode, 1);
        EXPECT_NE(target.err.find("regen: error: " + program.string() +
                                  ": cannot create a:A.TXT: " + line),
                  std::string::npos)
            << target.err;
        // As the diskette that holds the program.
        auto source = regen({"--diskette", "A:=bad.img", "A:\\SRC.EXE", "out"});
        EXPECT_EQ(source.exitCode, 1);
        EXPECT_NE(source.err.find("regen: error: A:\\SRC.EXE: SRC.EXE cannot be read: " + line),
                  std::string::npos)
            << source.err;
        auto listed = regen({"--list", "--diskette", "A:=bad.img", "A:\\SRC.EXE"});
        EXPECT_EQ(listed.exitCode, 1);
        EXPECT_NE(listed.err.find(line), std::string::npos) << listed.err;
        // Compared inside EXPECT_TRUE because EXPECT_EQ would print both images, megabytes of
        // bytes, on a failure.
        EXPECT_TRUE(test::readFile(bad) == before) << "an image it cannot read is not written";
    }
}

TEST_F(DisketteImagesTest, AWriteProtectedImageIsNamedAsWriteProtected) {
    test::makeFatImage(dir / "locked.img", 1440, "0000DEAD");
    test::putRootFiles(dir / "locked.img", {{"OLD.TXT", "old"}}, dir.path);
    // Comes after putRootFiles, which still has to write to the image. Taking away the write
    // permission of owner, group and others is what stands for the write-protect tab here.
    fs::permissions(dir / "locked.img",
                    fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                    fs::perm_options::remove);
    const std::string before = test::readFile(dir / "locked.img");
    fs::path program = package("FILES", {{"ALLATTR.BIN", "x"}, {"OLD.TXT", "new"}});
    // OLD.TXT is already on the image and ALLATTR.BIN is not. With or without --overwrite, the run
    // must stop at ALLATTR.BIN, the first file, and give the same cause.
    for (const std::vector<std::string>& options :
         {std::vector<std::string>{}, std::vector<std::string>{"--overwrite"}}) {
        std::vector<std::string> arguments = options;
        arguments.insert(arguments.end(), {"--diskette", "A:=locked.img", program.string(), "a:"});
        auto run = regen(arguments);
        EXPECT_EQ(run.exitCode, 1);
        EXPECT_NE(run.err.find("cannot create a:ALLATTR.BIN: locked.img in drive A: is "
                               "write-protected (the image file has no write permission)"),
                  std::string::npos)
            << run.err;
        // The image as a whole is protected; "read-only" could be taken for the attribute of a
        // single file.
        EXPECT_EQ(run.err.find("read-only"), std::string::npos) << run.err;
    }
    EXPECT_TRUE(test::readFile(dir / "locked.img") == before);

    // The same image as the target of a diskette image: the BIOS's write-protect status.
    test::makeFatImage(dir / "source.img", 1440, "0000BEEF");
    fs::path disk = dir / "pkg-disk/DISK.EXE";
    test::packImage(dir / "source.img", disk);
    auto written = regen({"--diskette", "A:=locked.img", disk.string(), "a:"});
    EXPECT_EQ(written.exitCode, 1);
    EXPECT_NE(written.err.find("the diskette in drive A: is write-protected: locked.img cannot be "
                               "written"),
              std::string::npos)
        << written.err;
    EXPECT_TRUE(test::readFile(dir / "locked.img") == before);
}

// The FAT12 entry of `cluster` in every copy of a 1.44 MB image made by mkfs.fat (one reserved
// sector, FATs of 9 sectors).
void setFat12(std::string& image, std::uint32_t cluster, std::uint32_t value) {
    // Both copies get the same value, so the damage is in the chain itself and not in a difference
    // between the FATs.
    for (std::size_t copy = 0; copy < 2; ++copy) {
        // An entry takes 12 bits, so cluster n starts at byte n + n / 2 of the FAT. Cluster 3
        // starts at byte 4: offset 516 of the image in the first copy and 5124 in the second.
        const std::size_t at = 512 + copy * 9 * 512 + cluster + cluster / 2;
        // The casts to an unsigned byte keep a char of 0x80 or more from being extended with its
        // sign into the upper bits.
        std::uint32_t pair =
            static_cast<std::uint8_t>(image[at]) | static_cast<std::uint8_t>(image[at + 1]) << 8;
        // Two entries share the middle one of three bytes. An odd cluster has the upper 12 bits of
        // the pair, an even one the lower 12, and the other four bits belong to the neighbour and
        // are kept. Setting cluster 3 to 2 turns a pair of 0x0040 into 0x0020. The value must fit
        // in 12 bits.
        pair = (cluster & 1) != 0 ? (pair & 0x000F) | value << 4 : (pair & 0xF000) | value;
        image[at] = static_cast<char>(pair & 0xFF);
        image[at + 1] = static_cast<char>(pair >> 8);
    }
}

TEST_F(DisketteImagesTest, ADamagedChainNamesTheFileAndTheImage) {
    // The 5,000 random bytes make the program long enough to reach well beyond its second cluster,
    // so the loop set below falls within the file's data.
    fs::path program = package("LOOP", {{"F.TXT", test::randomBytes(5000, 8)}});
    // The program file's own chain loops back on itself: as the source.
    test::makeFatImage(dir / "src.img", 1440, "00000001");
    test::putRootFiles(dir / "src.img", {{"LOOP.EXE", test::readFile(program)}}, dir.path);
    std::string bytes = test::readFile(dir / "src.img");
    setFat12(bytes, 3, 2);  // its second cluster leads back to its first
    test::writeFile(dir / "src.img", bytes);
    auto source = regen({"--diskette", "A:=src.img", "A:\\LOOP.EXE", "out"});
    EXPECT_EQ(source.exitCode, 1);
    EXPECT_NE(source.err.find("LOOP.EXE cannot be read: damaged file system on src.img"),
              std::string::npos)
        << source.err;

    // The file a run replaces has a chain that loops: as the target.
    test::makeFatImage(dir / "dst.img", 1440, "00000002");
    test::putRootFiles(dir / "dst.img", {{"F.TXT", std::string(2000, 'f')}}, dir.path);
    bytes = test::readFile(dir / "dst.img");
    // 2,000 bytes take four clusters of 512, numbers 2 to 5 on a fresh image. Cluster 5 held the
    // end mark; now it leads back to 2. The loop therefore lies past the file's length and shows
    // only when the chain is followed to its end.
    setFat12(bytes, 5, 2);
    test::writeFile(dir / "dst.img", bytes);
    auto target = regen({"--diskette", "A:=dst.img", program.string(), "a:"});
    EXPECT_EQ(target.exitCode, 1);
    EXPECT_NE(target.err.find("a:F.TXT: damaged file system on dst.img"), std::string::npos)
        << target.err;
}

TEST_F(DisketteImagesTest, AShiftJisProgramNameIsFoundThroughDisketteAndMount) {
    // Two bytes in Shift-JIS, the first 0xE5, which a directory entry stores as 0x05.
    const std::string name = "蕁";
    // In a FAT directory 0xE5 as the first byte of a name marks a deleted entry, hence the 0x05 in
    // its place. This character is chosen for that byte, and the check makes sure the conversion
    // yields it.
    ASSERT_EQ(test::sjis(name), "\xE5\x40");
    test::writeFile(dir / "tree/DATA.BIN", test::randomBytes(40000, 10));
    packInVolumes("tree", dir / "pkg" / (name + ".EXE"));
    // The second volume must exist, or the runs below would not have to derive another Shift-JIS
    // name from the program's.
    ASSERT_TRUE(fs::exists(dir / "pkg" / (name + "1.DAT")));

    auto mounted = regen({"--mount", "A:=pkg", "A:\\" + name + ".EXE", "from-mount"});
    EXPECT_EQ(mounted.exitCode, 0) << mounted.out << mounted.err;
    EXPECT_EQ(test::readFile(dir / "from-mount/DATA.BIN"), test::readFile(dir / "tree/DATA.BIN"));

    // The image takes the volumes under their Shift-JIS names, through the FAT layer.
    test::makeFatImage(dir / "sjis.img", 1440, "00000932");
    {
        // The block ends the volume's life before regen opens the same image.
        FatVolume volume(test::systemHost());
        ASSERT_EQ(fatOpenVolume(volume, (dir / "sjis.img").string(), true), FatError::None);
        for (const std::string& volumeName : {name + ".EXE", name + "1.DAT"}) {
            const std::string contents = test::readFile(dir / "pkg" / volumeName);
            // The contents are written while the file has no name yet; the commit then enters it
            // in the directory. A failure on the way stops the test before the name is given.
            FatResult<FatHandle> file = fatCreateUnnamedFile(volume);
            ASSERT_EQ(file.error, FatError::None);
            ASSERT_TRUE(fatWriteFile(volume, file.value, test::bytesOf(contents)).ok());
            ASSERT_EQ(fatCommitUnnamedFile(volume, file.value, test::sjis(volumeName), {0x2100, 0},
                                           kAttributeArchive, false),
                      FatError::None);
        }
    }
    auto fromImage = regen({"--diskette", "A:=sjis.img", "A:\\" + name + ".EXE", "from-image"});
    EXPECT_EQ(fromImage.exitCode, 0) << fromImage.out << fromImage.err;
    EXPECT_EQ(test::readFile(dir / "from-image/DATA.BIN"), test::readFile(dir / "tree/DATA.BIN"));
    // Without a drive, as a host path, it is converted alike.
    auto hostPath = regen({"pkg/" + name + ".EXE", "from-host"});
    EXPECT_EQ(hostPath.exitCode, 0) << hostPath.err;
}

}  // namespace
}  // namespace regen
