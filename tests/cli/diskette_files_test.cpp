// The files inside diskette packages (--list, --extract), several packages at once, and
// --identify, checked against images made by mkfs.fat and read back by mtools.
#include <sys/stat.h>
#if !defined(_WIN32)
#include <sys/xattr.h>
#endif
#include <unistd.h>

#include <gtest/gtest.h>

#include <map>
#include <set>

#include "cli/identify.h"
#include "fat/fat_volume.h"
#include "fat_images.h"
#include "test_support.h"

namespace regen {
namespace {

namespace fs = std::filesystem;

// Runs the regen binary against diskette packages and compares its exit codes, messages and
// written files with what mkfs.fat and mtools make of the same image. A test usually builds a FAT
// image, changes it if it needs to, packs it into a program file and then runs the binary on that.
// The order matters, because packing takes the image as it stands: an edit made afterwards would
// not reach the package. Tests share no files, since GoogleTest builds a new fixture, and with it
// a new temporary directory, for each one. That directory is also the binary's working directory,
// so relative arguments such as "out" land inside it.
struct DisketteFilesTest : ::testing::Test {
    void SetUp() override {
        // A skip raised in SetUp keeps the test body from running, so a host without these tools
        // reports a skip and no failures.
        std::string missing =
            test::toolsAbsence({"mkfs.fat", "mcopy", "mmd", "mdir", "mattrib", "fsck.fat"});
        if (!missing.empty()) {
            GTEST_SKIP() << missing;
        }
    }
    // A 1.44 MB diskette with files two directories deep, a hidden read-only one among them.
    fs::path makeImage(const std::string& name = "disk.img") {
        fs::path image = dir / name;
        // The label and serial given here come back in the listing, the serial written as
        // 1A2B-3C4D.
        test::makeFatImage(image, 1440, "1A2B3C4D", {"-n", "DRIVERS"});
        // The tests rely on these sizes: 9 + 30000 + 10 + 0 + 5000 = 35019 bytes in 5 files and 2
        // directories. A change here must be carried into the counts they expect.
        test::putFiles(image,
                       {{"README.TXT", "read me\r\n"},
                        {"SETUP.EXE", test::randomBytes(30000, 7)},
                        {"UTILS/MIXER.CFG", "volume=7\r\n"},
                        {"UTILS/EMPTY.DAT", ""},
                        {"UTILS/DEEP/LAST.BIN", test::randomBytes(5000, 8)}},
                       dir.path);
        // Read-only (0x01) and hidden (0x02) join the archive bit (0x20) the file already has,
        // which gives the 0x23 that several tests look for.
        test::runTool("mattrib", {"-i", image.string(), "+r", "+h", "::/SETUP.EXE"});
        return image;
    }
    fs::path packed(const fs::path& image, const std::string& folder) {
        // The program is named DISK.EXE whatever the image is called, so two packages in one test
        // need two folders. The base name DISK also becomes the folder name when several packages
        // are extracted together.
        fs::path program = dir / folder / "DISK.EXE";
        test::packImage(image, program);
        return program;
    }
    test::RunOutput regen(const std::vector<std::string>& arguments) {
        // Standard input is empty here, so the binary has no terminal to put a question to, and a
        // test that expects it to go ahead must pass the option that answers.
        return test::runBinary(REGEN_BINARY, arguments, {}, dir.path);
    }
    test::TempDir dir;
};

// mdir's bare listing of every entry, hidden ones too, as "UTILS\DEEP\LAST.BIN" and "UTILS\".
std::set<std::string> mdirPaths(const fs::path& image) {
    auto listing = test::runTool("mdir", {"-i", image.string(), "-/", "-a", "-b", "::/"});
    std::set<std::string> paths;
    std::size_t at = 0;
    while (at < listing.out.size()) {
        // On a last line without a newline, end is npos and end - at is a huge count, which substr
        // cuts to the rest of the text; at then moves to the size and ends the loop.
        std::size_t end = listing.out.find('\n', at);
        std::string line = listing.out.substr(at, end - at);
        at = end == std::string::npos ? listing.out.size() : end + 1;
        // Keeps the lines that carry a path and drops the "." and ".." entries of subdirectories,
        // which would otherwise add to the count of seven.
        if (!line.starts_with("::/") || line.ends_with("/.") || line.ends_with("/..")) {
            continue;
        }
        // "::/UTILS/DEEP/" loses its first three characters and becomes "UTILS\DEEP\". The
        // separator at the end stays, and it is what tells a directory from a file.
        line = line.substr(3);
        std::replace(line.begin(), line.end(), '/', '\\');
        paths.insert(line);
    }
    return paths;
}

TEST_F(DisketteFilesTest, ListShowsTheFileSystemAndEveryEntryMdirShows) {
    fs::path image = makeImage();
    fs::path program = packed(image, "pkg");
    auto listed = regen({"--list", program.string()});
    ASSERT_EQ(listed.exitCode, 0) << listed.err;
    EXPECT_NE(listed.out.find("File system: FAT12, label \"DRIVERS\", serial 1A2B-3C4D, "),
              std::string::npos)
        << listed.out;
    // The empty UTILS\EMPTY.DAT counts as a file but adds no bytes to the total.
    EXPECT_NE(listed.out.find("Files on the diskette: 5 files in 2 directories, 35019 bytes\n"),
              std::string::npos)
        << listed.out;
    // The letters stand for archive, read-only and hidden, the same byte that the JSON listing
    // gives below as 0x23.
    EXPECT_NE(listed.out.find(" ARH-        30000  SETUP.EXE\n"), std::string::npos);
    EXPECT_NE(listed.out.find("<DIR>  UTILS\\DEEP\\\n"), std::string::npos);
    std::set<std::string> shown;
    for (const std::string& path : mdirPaths(image)) {
        // The two spaces before the path and the newline after it tie the match to a whole path:
        // "UTILS\" is not satisfied by the line for "UTILS\DEEP\".
        EXPECT_NE(listed.out.find("  " + path + "\n"), std::string::npos) << path;
        shown.insert(path);
    }
    // Five files and two directories. Without this count an empty mdir listing would let the loop
    // above pass without checking anything.
    EXPECT_EQ(shown.size(), 7u);

    auto json = regen({"--list", "--json", program.string()});
    ASSERT_EQ(json.exitCode, 0) << json.err;
    EXPECT_NE(json.out.find("\"fileSystem\":\"FAT12\",\"label\":\"DRIVERS\","
                            "\"serial\":\"1A2B-3C4D\""),
              std::string::npos)
        << json.out;
    // The backslashes are doubled twice, once for C++ and once for JSON: four in this source are
    // two in the output and one in the path itself.
    EXPECT_NE(json.out.find("{\"path\":\"UTILS\\\\DEEP\\\\LAST.BIN\",\"directory\":false,"
                            "\"size\":5000,"),
              std::string::npos);
    EXPECT_NE(json.out.find("\"attributes\":\"0x23\""), std::string::npos);
    // Nothing was written beside the package or in the working directory.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir / "pkg"), fs::directory_iterator()), 1);
}

// Every regular file below `root`, by its path relative to it, with its bytes and time.
std::map<std::string, std::pair<std::string, std::int64_t>> treeOf(const fs::path& root) {
    std::map<std::string, std::pair<std::string, std::int64_t>> tree;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        const std::string relative = fs::relative(entry.path(), root).string();
        // Directories are entered too, as "<dir>" with time 0. A missing or extra directory
        // therefore shows up in a comparison, while a difference in directory times does not.
        tree[relative] = {entry.is_directory() ? "<dir>" : test::readFile(entry.path()),
                          entry.is_directory() ? 0 : test::modifiedTime(entry.path())};
    }
    return tree;
}

TEST_F(DisketteFilesTest, ExtractGivesTheFilesMcopyCopiesOutWithTheirAttributes) {
    fs::path image = makeImage();
    fs::path program = packed(image, "pkg");
    auto extracted = regen({"--extract", "out", program.string()});
    ASSERT_EQ(extracted.exitCode, 0) << extracted.err;
    EXPECT_NE(extracted.out.find("5 files and 2 directories from the diskette image written "
                                 "under out\n"),
              std::string::npos)
        << extracted.out;
    // mcopy needs the target directory to exist. Its -m keeps the modification times, without
    // which the comparison of the two trees would fail on every file's time.
    fs::create_directory(dir / "ref");
    test::runTool("mcopy",
                  {"-i", image.string(), "-s", "-m", "-n", "::/*", (dir / "ref").string()});
    // Compares names, bytes and file times in one step. Attributes are not part of the tree, so
    // SETUP.EXE's are checked separately below.
    EXPECT_EQ(treeOf(dir / "out"), treeOf(dir / "ref"));
    // No image left behind: the package's folder and the target hold only what they should.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir / "pkg"), fs::directory_iterator()), 1);

    ASSERT_TRUE(fs::exists(dir / "out/SETUP.EXE"));
    EXPECT_TRUE(test::isReadOnlyOnHost(dir / "out/SETUP.EXE"))
        << "read-only on the diskette, read-only here";
#if !defined(_WIN32)
    // getxattr writes no terminating zero. The zeroed array and the length of sizeof kept - 1
    // leave one in place, so kept can be read as a C string.
    char kept[16] = {};
    ssize_t length =
        ::getxattr((dir / "out/SETUP.EXE").c_str(), "user.DOSATTRIB", kept, sizeof kept - 1);
    // Only a file system without such attributes skips, and the skip also leaves out the repeated
    // extractions below. After any other failure kept is still empty and the comparison with 0x23
    // fails.
    if (length < 0 && errno == ENOTSUP) {
        GTEST_SKIP() << "this file system keeps no user extended attributes";
    }
    EXPECT_EQ(std::string(kept), "0x23");
#else
    EXPECT_EQ(test::attributeText(dir / "out/SETUP.EXE"), "0x23");
#endif

    // A second extraction meets the files it wrote: without a terminal to ask on, it replaces
    // none of them and writes nothing unless told.
    auto again = regen({"--extract", "out", program.string()});
    EXPECT_EQ(again.exitCode, 1);
    EXPECT_NE(again.err.find("exist: --extract replaces no file unasked; add --overwrite"),
              std::string::npos)
        << again.err;
    // The overwrite has to succeed although SETUP.EXE is read-only on the host by now.
    EXPECT_EQ(regen({"--extract", "out", "--overwrite", program.string()}).exitCode, 0);
    auto kept2 = regen({"--extract", "out", "--keep-existing", program.string()});
    EXPECT_EQ(kept2.exitCode, 0);
    // Five is the number of files; the two directories that already exist are not counted as kept.
    EXPECT_NE(kept2.out.find("5 existing files kept"), std::string::npos) << kept2.out;
    EXPECT_EQ(treeOf(dir / "out"), treeOf(dir / "ref"));
}

// The offset of the first directory entry named `name` (11 bytes, 8.3 padded) in the image.
std::size_t entryOffset(const std::string& image, const std::string& name) {
    // A FAT directory entry begins with its name, eight and three characters padded with spaces
    // and without a dot, so README.TXT is searched for as "README  TXT". On a miss the expectation
    // records a failure but does not stop, and npos goes back to the caller, where replace throws.
    std::size_t at = image.find(name);
    EXPECT_NE(at, std::string::npos) << name;
    return at;
}

TEST_F(DisketteFilesTest, HostileEntriesStopTheExtractionAndWriteNothingOutside) {
    struct Case {
        std::string what;
        std::string from;  // an entry's 11-byte name
        std::string to;    // what it becomes
        std::string error;
    };
    // Each new name is 11 bytes like the one it replaces, so the image keeps its size and
    // everything after the name stays at its offset.
    const Case cases[] = {
        {"a device name", "README  TXT", "AUX     TXT", "no safe file name here"},
        {"a backslash inside a name", "README  TXT", "X\\READ  TXT", "no safe file name here"},
        {"a separator inside a name", "README  TXT", "UTI/READTXT", "no safe file name here"},
    };
    for (const Case& c : cases) {
        fs::path image = makeImage(c.what + ".img");
        std::string bytes = test::readFile(image);
        // The edit comes before packing, so the package is intact and it is the file name inside
        // the image that must be refused.
        bytes.replace(entryOffset(bytes, c.from), 11, c.to);
        test::writeFile(image, bytes);
        // c is a reference into the array, so &c - cases is its index: the first case uses pkg-0
        // and out-0. Each case has its own package and target.
        fs::path program = packed(image, "pkg-" + std::to_string(&c - cases));
        fs::path target = dir / ("out-" + std::to_string(&c - cases));
        auto extracted = regen({"--extract", target.string(), program.string()});
        EXPECT_EQ(extracted.exitCode, 1) << c.what;
        EXPECT_NE(extracted.err.find(c.error), std::string::npos) << c.what << extracted.err;
        // Walks the whole temporary directory and not just the target, so a file written beside
        // the target is found too.
        for (const auto& entry : fs::recursive_directory_iterator(dir.path)) {
            const std::string name = entry.path().filename().string();
            EXPECT_EQ(name.find("AUX"), std::string::npos) << entry.path();
            // Had the separator been obeyed, "X\READ.TXT" or "UTI/READ.TXT" would have left a file
            // called READ.TXT, which this catches. The names the test itself gives its images and
            // folders must therefore not contain READ or AUX in capitals.
            EXPECT_EQ(name.find("READ"), std::string::npos) << entry.path();
        }
    }

    // A subdirectory whose entry leads back to its parent's clusters: a loop, never a hang.
    fs::path image = makeImage("loop.img");
    std::string bytes = test::readFile(image);
    const std::size_t utils = entryOffset(bytes, "UTILS      ");
    const std::size_t deep = entryOffset(bytes, "DEEP       ");
    // Bytes 26 and 27 of a 32-byte directory entry hold the low word of its first cluster, which
    // on FAT12 is the whole number. DEEP now opens UTILS's own entries, DEEP among them, so the
    // path would go on as UTILS\DEEP\DEEP without end.
    bytes.replace(deep + 26, 2, bytes.substr(utils + 26, 2));  // DEEP's first cluster: UTILS's
    test::writeFile(image, bytes);
    fs::path program = packed(image, "pkg-loop");
    auto listed = regen({"--list", program.string()});
    // The volume was packed with the loop already in it, so nothing is wrong at package level.
    // Listing gives the damage as the reason for showing no files and still exits 0, while
    // extraction exits 1.
    EXPECT_EQ(listed.exitCode, 0) << "the package itself is sound";
    EXPECT_NE(listed.out.find("File system: none listed: the diskette's file system is damaged: "
                              "the directory UTILS\\DEEP loops back"),
              std::string::npos)
        << listed.out;
    EXPECT_EQ(regen({"--extract", (dir / "out-loop").string(), program.string()}).exitCode, 1);

    // The reason names the directory as its listing would, Shift-JIS shown in UTF-8.
    bytes.replace(deep, 11, "\x83\x65\x83\x58\x83\x67     ");  // "テスト"
    fs::path named = dir / "loop-named.img";
    test::writeFile(named, bytes);
    auto json = regen({"--list", "--json", packed(named, "pkg-loop-named").string()});
    EXPECT_NE(json.out.find("the directory UTILS\\\\テスト loops back"), std::string::npos)
        << json.out;
}

TEST_F(DisketteFilesTest, AnImageWithoutAFileSystemIsListedAndNotExtracted) {
    fs::path image = makeImage();
    std::string bytes = test::readFile(image);
    // Byte 16 of the boot sector is the count of FATs, so zero makes the file system unusable
    // while the rest of the image stays as it was.
    bytes[16] = 0;  // no FAT copy at all
    test::writeFile(image, bytes);
    fs::path program = packed(image, "pkg");
    auto listed = regen({"--list", program.string()});
    EXPECT_EQ(listed.exitCode, 0) << listed.err;
    EXPECT_NE(listed.out.find("File system: none listed: "), std::string::npos) << listed.out;
    auto json = regen({"--list", "--json", program.string()});
    // The keys stay in the object with null as their value, and noFileSystem is added to carry the
    // reason.
    EXPECT_NE(json.out.find("\"fileSystem\":null,\"label\":null,\"serial\":null,\"freeBytes\":null,"
                            "\"noFileSystem\":"),
              std::string::npos)
        << json.out;
    auto extracted = regen({"--extract", "out", program.string()});
    EXPECT_EQ(extracted.exitCode, 1);
    // The files cannot be had, but the image can, so the message points to the option that writes
    // it out whole.
    EXPECT_NE(extracted.err.find("regenerate the image itself with --diskette A:=FILE"),
              std::string::npos)
        << extracted.err;
}

TEST_F(DisketteFilesTest, SeveralPackagesGiveOneResultEachAndFailWhenAnyFails) {
    fs::path disk = packed(makeImage(), "disk");
    test::writeFile(dir / "tree/A.TXT", "a\r\n");
    test::writeFile(dir / "tree/SUB/B.TXT", "b\r\n");
    PackageOptions options = test::treePackage(dir / "tree", dir / "files/FILES.EXE");
    test::pack(options);
    fs::path files = dir / "files/FILES.EXE";
    fs::path damaged = dir / "damaged/FILES.EXE";
    fs::create_directories(damaged.parent_path());
    fs::copy_file(files, damaged);
    // Only the copy is patched, so the same package takes part once intact and once damaged, and
    // the results can be told apart by path.
    test::patchFile(damaged, fs::file_size(damaged) - 20, "XX");

    auto tested = regen({"--test", disk.string(), files.string(), damaged.string()});
    // One damaged package decides the exit code, yet the two before it still get their own lines
    // on standard output; the error goes to standard error.
    EXPECT_EQ(tested.exitCode, 1);
    EXPECT_NE(tested.out.find(disk.string() + ": sound: 1 volume, a diskette image"),
              std::string::npos)
        << tested.out;
    EXPECT_NE(tested.out.find(files.string() + ": sound: 1 volume, 2 files\n"), std::string::npos);
    EXPECT_NE(tested.err.find("regen: error: " + damaged.string() + ": "), std::string::npos)
        << tested.err;

    auto json = regen({"--list", "--json", disk.string(), files.string(), damaged.string()});
    EXPECT_EQ(json.exitCode, 1);
    ASSERT_FALSE(json.out.empty());
    EXPECT_EQ(json.out.front(), '[');
    EXPECT_EQ(json.out.substr(json.out.size() - 2), "]\n");
    // The damaged package has an object of its own, with an error in it, so the array holds three
    // entries and stays closed by its bracket.
    EXPECT_EQ(test::countOf(json.out, "\"program\":"), 3u);
    EXPECT_EQ(test::countOf(json.out, "\"error\":"), 1u);

    auto extracted = regen({"--yes", "--extract", "all", disk.string(), files.string()});
    ASSERT_EQ(extracted.exitCode, 0) << extracted.err;
    // With more than one package each is written below a folder named after its program: DISK.EXE
    // into all/DISK and FILES.EXE into all/FILES.
    EXPECT_EQ(test::readFile(dir / "all/DISK/UTILS/MIXER.CFG"), "volume=7\r\n");
    EXPECT_EQ(test::readFile(dir / "all/FILES/SUB/B.TXT"), "b\r\n");
}

// Several PROGRAMs: every package below the one folder, fenced there, each in a folder of its
// own whose name stays inside it and is its own.
TEST_F(DisketteFilesTest, SeveralPackagesStayInsideTheFolderEachInItsOwn) {
    test::writeFile(dir / "tree/A.TXT", "a\r\n");
    test::writeFile(dir / "tree/SUB/DEEP/B.TXT", "b\r\n");
    // Taking the extension off "...EXE" or "..." leaves "..", which as a folder would lead out of
    // the target. The two REGEN.EXE share a base name, and GOOD and OTHER serve the symbolic link
    // case.
    for (const char* where :
         {"dl/GOOD.EXE", "dl/OTHER.EXE", "a/REGEN.EXE", "c/REGEN.EXE", "dl/...EXE", "dl/..."}) {
        PackageOptions options = test::treePackage(dir / "tree", dir / where);
        test::pack(options);
    }
    // A program file named so that its base name would be "..": its files stay below ex.
    auto dots = regen({"--extract", "ex", "dl/...EXE", "dl/..."});
    EXPECT_EQ(dots.exitCode, 0) << dots.err;
    // PACKAGE takes the place of the unusable name, and the second program, which comes to the
    // same name, gets the suffix -2.
    EXPECT_EQ(test::readFile(dir / "ex/PACKAGE/A.TXT"), "a\r\n");
    EXPECT_EQ(test::readFile(dir / "ex/PACKAGE-2/A.TXT"), "a\r\n");
    // ex/../A.TXT would be this path, so a file here would mean that ".." had been followed.
    EXPECT_FALSE(fs::exists(dir / "A.TXT"));
    EXPECT_FALSE(fs::exists(dir / "dl/A.TXT"));

    // Two programs of one base name get two folders, and standard error says which went where.
    auto same = regen({"--extract", "two", "a/REGEN.EXE", "c/REGEN.EXE"});
    EXPECT_EQ(same.exitCode, 0) << same.err;
    EXPECT_TRUE(fs::exists(dir / "two/REGEN/SUB/DEEP/B.TXT"));
    EXPECT_TRUE(fs::exists(dir / "two/REGEN-2/SUB/DEEP/B.TXT"));
    EXPECT_NE(same.err.find("c/REGEN.EXE goes into two/REGEN-2"), std::string::npos) << same.err;

#if !defined(_WIN32)
    // A link where a package's folder goes is a link below the target: refused, nothing
    // written through it; the other package is extracted.
    fs::create_directories(dir / "outside");
    fs::create_directories(dir / "fenced");
    // A relative link is resolved from the directory that holds it, so "../outside" in fenced
    // leads to the outside folder made above.
    fs::create_directory_symlink("../outside", dir / "fenced/GOOD");
    auto linked = regen({"--extract", "fenced", "dl/GOOD.EXE", "dl/OTHER.EXE"});
    EXPECT_EQ(linked.exitCode, 1);
    EXPECT_TRUE(fs::is_empty(dir / "outside"));
    EXPECT_NE(linked.err.find("symbolic link"), std::string::npos) << linked.err;
    EXPECT_EQ(test::readFile(dir / "fenced/OTHER/A.TXT"), "a\r\n");
#endif

    // The limit of ten directories counts below the folder, not from the working directory's
    // root, and a folder whose parents are missing is made with them.
    fs::path deep = dir / "l1/l2/l3/l4/l5/l6/l7/l8";
    fs::create_directories(deep);
    auto far = test::runBinary(
        REGEN_BINARY,
        {"--extract", "x/y", (dir / "a/REGEN.EXE").string(), (dir / "c/REGEN.EXE").string()}, {},
        deep);
    EXPECT_EQ(far.exitCode, 0) << far.err;
    EXPECT_EQ(test::readFile(deep / "x/y/REGEN-2/SUB/DEEP/B.TXT"), "b\r\n");
    auto one = test::runBinary(REGEN_BINARY, {"--extract", "p/q", (dir / "a/REGEN.EXE").string()},
                               {}, deep);
    EXPECT_EQ(one.exitCode, 0) << one.err;
    // A single package gets no folder of its own: SUB lies directly below p/q.
    EXPECT_EQ(test::readFile(deep / "p/q/SUB/DEEP/B.TXT"), "b\r\n");
}

DosDateTime directoryClock() {
    // DOS times count in steps of two seconds, so the even 10 comes back exactly; an odd second
    // could not.
    return {1995, 5, 6, 7, 8, 10};
}

TEST_F(DisketteFilesTest, ExtractGivesDirectoriesTheirDosDateAndAttributes) {
    fs::path image = dir / "dirs.img";
    test::makeFatImage(image, 1440, "00001995");
    {
        // Directories of a known date, made through the FAT layer; the hidden one as DOS kept it.
        FatVolume volume(test::systemHost());
        ASSERT_EQ(fatOpenVolume(volume, image.string(), true), FatError::None);
        // Set before the directories are made, because their entries take their date from this
        // clock as they are created.
        volume.clock = directoryClock;
        ASSERT_EQ(fatMakeDirectory(volume, "UTILS"), FatError::None);
        ASSERT_EQ(fatMakeDirectory(volume, "UTILS\\DEEP"), FatError::None);
        // Only the hidden bit is passed, yet the check at the end expects the directory bit as
        // well: setting attributes must leave UTILS a directory.
        ASSERT_EQ(fatSetAttributes(volume, "UTILS", kAttributeHidden), FatError::None);
        // The file is written first and gets its name, date and attributes in the commit, so its
        // entry in UTILS\DEEP appears when the contents are complete.
        FatResult<FatHandle> file = fatCreateUnnamedFile(volume);
        ASSERT_TRUE(fatWriteFile(volume, file.value, test::bytesOf("last\r\n")).ok());
        ASSERT_EQ(fatCommitUnnamedFile(volume, file.value, "UTILS\\DEEP\\LAST.TXT", {0x2100, 0},
                                       kAttributeArchive, false),
                  FatError::None);
    }
    fs::path program = packed(image, "pkg");
    auto extracted = regen({"--extract", "out", program.string()});
    ASSERT_EQ(extracted.exitCode, 0) << extracted.err;
    for (const char* path : {"out/UTILS", "out/UTILS/DEEP"}) {
        // Creating LAST.TXT changes the time of the folder it is put in, so DEEP has the right
        // date here only if directory dates are set after their contents are written.
        const std::tm local = test::modifiedLocalTime(dir / path);
        EXPECT_EQ(local.tm_year + 1900, 1995) << path;
        EXPECT_EQ(local.tm_mon + 1, 5) << path;
        EXPECT_EQ(local.tm_mday, 6) << path;
        EXPECT_EQ(local.tm_hour, 7) << path;
        EXPECT_EQ(local.tm_min, 8) << path;
        EXPECT_EQ(local.tm_sec, 10) << path;
    }
    EXPECT_EQ(test::readFile(dir / "out/UTILS/DEEP/LAST.TXT"), "last\r\n");
    const std::optional<std::uint8_t> kept = test::keptAttributes(dir / "out/UTILS");
    if (!kept) {
        GTEST_SKIP() << "this file system keeps no attributes of a directory";
    }
    EXPECT_EQ(*kept & (kAttributeHidden | kAttributeDirectory),
              kAttributeHidden | kAttributeDirectory);
    // DEEP was not made hidden, so the bit must not spread from its parent. Where nothing is kept
    // for DEEP, the 0 stands for not hidden.
    EXPECT_EQ(test::keptAttributes(dir / "out/UTILS/DEEP").value_or(0) & kAttributeHidden, 0);
}

TEST_F(DisketteFilesTest, PackagesOfEveryGeometryAreListedTestedAndExtracted) {
    struct Row {
        const char* name;
        int kilobytes;
        std::vector<std::string> options;
        const char* fileSystem;
        const char* refusal;  // why regen-pack warns, and a run onto a drive refuses
    };
    // The numbers in the refusals follow from the sizes: 36 sectors of 512 bytes are 18432 bytes a
    // track side, and 512 cylinders x 2 heads x 32 sectors x 512 bytes are 16384 KB.
    const std::vector<Row> rows = {
        {"2.88 MB", 2880, {}, "FAT12", "a track side of 18432 bytes does not fit"},
        {"16 MB FAT16",
         16384,
         {"-F", "16"},
         "FAT16",
         "its 512 cylinders, 2 heads and 32 sectors a track"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        fs::path image = dir / (std::string(row.fileSystem) + std::to_string(row.kilobytes));
        test::makeFatImage(image, row.kilobytes, "00002880", row.options);
        test::putFiles(image, {{"SUB/INSIDE.TXT", "inside\r\n"}}, dir.path);
        fs::path program = dir / ("pkg-" + std::to_string(row.kilobytes)) / "BIG.EXE";
        auto packed =
            test::runBinary(REGEN_PACK_BINARY, {"--image", image.string(), program.string()});
        // The geometry brings a warning and no failure: the package is made all the same, and the
        // steps below need it.
        ASSERT_EQ(packed.exitCode, 0) << packed.err;
        EXPECT_NE(packed.err.find("regen-pack: warning: " + image.string() +
                                  ": regen lists, tests and extracts this package, but cannot "
                                  "write its image onto a diskette drive: " +
                                  row.refusal),
                  std::string::npos)
            << packed.err;

        auto listed = regen({"--list", program.string()});
        EXPECT_EQ(listed.exitCode, 0) << listed.err;
        EXPECT_NE(listed.out.find(std::string("File system: ") + row.fileSystem), std::string::npos)
            << listed.out;
        EXPECT_NE(listed.out.find("SUB\\INSIDE.TXT"), std::string::npos) << listed.out;
        auto tested = regen({"--test", program.string()});
        EXPECT_EQ(tested.exitCode, 0) << tested.err;
        const std::string folder = "out-" + std::to_string(row.kilobytes);
        auto extracted = regen({"--extract", folder, program.string()});
        EXPECT_EQ(extracted.exitCode, 0) << extracted.err;
        EXPECT_EQ(test::readFile(dir / folder / "SUB/INSIDE.TXT"), "inside\r\n");

        // Only writing onto a drive needs a geometry the program can write.
        test::makeFatImage(dir / "drive.img", row.kilobytes, "00000001", row.options);
        // "A:=drive.img" lets an image file stand in for drive A:, and "a:" names it as the
        // destination. It has the size and format options of the packed image, so the refusal is
        // about geometry and not about a mismatch between the two.
        auto written = regen({"--yes", "--diskette", "A:=drive.img", program.string(), "a:"});
        EXPECT_EQ(written.exitCode, 1);
        EXPECT_NE(written.err.find("cannot be written onto a diskette drive: " +
                                   std::string(row.refusal)),
                  std::string::npos)
            << written.err;
        fs::remove(dir / "drive.img");
    }
}

TEST_F(DisketteFilesTest, IdentifySortsProgramsCompanionsAndOtherFiles) {
    std::string big = test::randomBytes(60000, 11);
    test::writeFile(dir / "tree/BIG.BIN", big);
    PackageOptions options = test::treePackage(dir / "tree", dir / "in/DRIVER.EXE");
    // Random bytes hardly compress, so 60000 of them in volumes of 25000 need three: DRIVER.EXE,
    // DRIVER1.DAT and DRIVER2.DAT.
    options.volumeSize = 25000;
    options.timeStamp = 4242;
    test::pack(options);
    fs::path disk = packed(makeImage(), "in-disk");
    // The test sets no time stamp for this package, so the line expected for it below stops right
    // before the number.
    fs::copy_file(disk, dir / "in/DISK.EXE");
    fs::copy_file(dir / "in/DRIVER2.DAT", dir / "in/BROKEN.DAT");
    // The damage lies far enough in for the volume number and time stamp to be read still, so the
    // file is reported as a damaged volume 3 and not as something foreign.
    test::patchFile(dir / "in/BROKEN.DAT", 2000, "damage");
    test::writeFile(dir / "in/README.TXT", "just text, long enough to hold a frame of 22 bytes\n");
    test::writeFile(dir / "in/EMPTY", "");
    fs::create_directory(dir / "in/FOLDER");
    std::map<std::string, std::string> expected = {
        {"DRIVER.EXE", "program file of a package of 3 volumes, a set of files, time stamp 4242"},
        {"DRIVER1.DAT", "companion, volume 2 of 3, time stamp 4242"},
        {"DRIVER2.DAT", "companion, volume 3 of 3, time stamp 4242"},
        {"BROKEN.DAT", "damaged volume 3 of 3 (its checksum does not match), time stamp 4242"},
        {"DISK.EXE", "program file of a package of 1 volume, a diskette image, time stamp "},
        {"README.TXT", "not a volume of a package"},
        {"EMPTY", "not a volume of a package"},
        {"FOLDER", "a directory"},
    };
    // Under node a FIFO cannot be made.
#if !defined(_WIN32) && !defined(__EMSCRIPTEN__)
    ASSERT_EQ(::mkfifo((dir / "in/PIPE").c_str(), 0600), 0);
    // Opening a FIFO for reading waits until a writer appears, and none ever does here, so the
    // file's type has to be looked at before it is opened.
    expected["PIPE"] = "not a regular file";
#endif
    std::vector<std::string> arguments{"--identify"};
    for (const auto& [name, line] : expected) {
        arguments.push_back("in/" + name);
    }
    auto identified = regen(arguments);
    EXPECT_EQ(identified.exitCode, 0) << identified.err;
    for (const auto& [name, line] : expected) {
        // The expected text is matched from the path onwards but need not reach the end of the
        // line, which is what allows the open end of the DISK.EXE entry.
        EXPECT_NE(identified.out.find("in/" + name + ": " + line), std::string::npos)
            << name << "\n"
            << identified.out;
    }
    // One line for each argument: a directory, an empty file or plain text is an answer like the
    // others and not an error, hence the exit code 0 above.
    EXPECT_EQ(test::countOf(identified.out, "\n"), expected.size());

    auto missing = regen({"--identify", "--json", "in/DRIVER1.DAT", "in/GONE"});
    EXPECT_EQ(missing.exitCode, 1);
    // The output is compared whole, which fixes the order of the keys and the comma and newline
    // between objects. The missing file gets its own object and turns the exit code to 1, but
    // DRIVER1.DAT is still described.
    EXPECT_EQ(missing.out,
              "[{\"format\":1,\"file\":\"in/DRIVER1.DAT\",\"kind\":\"companion\",\"volume\":2,"
              "\"volumes\":3,\"timeStamp\":4242},\n{\"format\":1,\"file\":\"in/GONE\",\"kind\":"
              "\"unreadable\",\"error\":{\"cause\":\"No such file or directory\"}}]\n");
}

#if !defined(_WIN32)
// Read-only, as a run meets an existing file: on POSIX the write permission alone (a file the
// user made writable is, whatever user.DOSATTRIB remembers), on a diskette the DOS attribute;
// the refusal says which.
TEST_F(DisketteFilesTest, AReadOnlyRefusalSaysWhy) {
    SKIP_UNDER_NODE("node has no extended attributes to keep the DOS attribute byte in");
    test::pack(test::rawPackage(test::fileSetStream({{"A.TXT", "new"}}), dir / "SET.EXE"));
    test::writeFile(dir / "out/A.TXT", "old");
    test::makeReadOnlyOnHost(dir / "out/A.TXT");
    // The messages are compared as English text, so the language is fixed and does not depend on
    // the host's locale.
    auto locked = regen({"--yes", "-q", "--lang=en", "SET.EXE", "out"});
    EXPECT_EQ(locked.exitCode, 1);
    EXPECT_NE(locked.err.find("out/A.TXT has no write permission (--overwrite replaces it)"),
              std::string::npos)
        << locked.err;
    ::chmod((dir / "out/A.TXT").c_str(), 0644);  // the user's chmod u+w; the 0x21 stays
    // Makes sure that the file carries 0x21, archive and read-only, while its permission allows
    // writing. Without that disagreement the next run would not show which of the two decides.
    if (test::keptAttributes(dir / "out/A.TXT") != std::optional<std::uint8_t>(0x21)) {
        test::keepAttributes(dir / "out/A.TXT", 0x21);
    }
    auto writable = regen({"--yes", "-q", "--lang=en", "SET.EXE", "out"});
    // This succeeds without --overwrite: the remembered DOS bit does not count on the host.
    EXPECT_EQ(writable.exitCode, 0) << writable.err;
    EXPECT_EQ(test::readFile(dir / "out/A.TXT"), "new");

    const fs::path image = dir / "target.img";
    test::makeFatImage(image, 1440, "11223344");
    test::putFiles(image, {{"A.TXT", "old"}}, dir.path);
    // On the diskette the read-only bit is in the directory entry, so the same package is now
    // refused because of the attribute, and the message names that instead of a permission.
    test::runTool("mattrib", {"-i", image.string(), "+r", "::/A.TXT"});
    auto onDiskette =
        regen({"--yes", "-q", "--lang=en", "--diskette", "A:=" + image.string(), "SET.EXE", "a:"});
    EXPECT_EQ(onDiskette.exitCode, 1);
    EXPECT_NE(
        onDiskette.err.find("A.TXT has the DOS read-only attribute (--overwrite replaces it)"),
        std::string::npos)
        << onDiskette.err;
}
#endif

}  // namespace
}  // namespace regen
