// --extract to a ZIP, a tar or standard output, through the real binary: file sets and diskette
// images (their files, or the image itself), read back by zipinfo, unzip, bsdtar and libarchive
// with names, bytes, DOS dates at both ends of their range and every attribute; several
// packages in one archive, a package from standard input, and what a failure leaves.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "archive/archive_writer.h"
#include "fat_images.h"
#include "format/dos_time.h"
#include "test_support.h"

#if REGEN_ARCHIVES
#include <sys/stat.h>

#include "archive_reader.h"
#endif

namespace regen {
namespace {

namespace fs = std::filesystem;

#if REGEN_ARCHIVES

// A file of the package, as it must come back.
struct Expected {
    std::string name;  // UTF-8, '/' between components
    std::string contents;
    std::uint8_t attributes = 0x20;
    DosDateTime stamp;
};

// The files of the file-set package: the DOS dates' first and last moments, a Japanese folder
// and name, read-only, hidden and system.
const std::vector<Expected>& fileSetFiles() {
    static const std::vector<Expected> files = {
        {"README.TXT", "read me\r\n", 0x20, {1980, 1, 1, 0, 0, 0}},
        {"ソフト/表示.TXT", "表", 0x21, {2000, 6, 15, 12, 30, 0}},
        {"SYS/HIDDEN.SYS", test::randomBytes(3000, 3), 0x27, {1995, 5, 5, 10, 10, 10}},
        {"END.BIN", test::randomBytes(70000, 4), 0x20, {2107, 12, 31, 23, 59, 58}},
    };
    return files;
}

std::string dosPathOf(const std::string& name) {
    std::string path = test::sjis(name);
    std::replace(path.begin(), path.end(), '/', '\\');
    return path;
}

std::string hexByte(std::uint8_t value) {
    char text[8];
    std::snprintf(text, sizeof text, "0x%x", value);
    return text;
}

// The block of `zipinfo -v` that describes the entry `name`.
std::string zipinfoBlock(const std::string& listing, const std::string& name) {
    const std::size_t at = listing.find("\n  " + name + "\n");
    if (at == std::string::npos) {
        return {};
    }
    const std::size_t end = listing.find("Central directory entry", at);
    return listing.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

struct ExtractToArchiveTest : ::testing::Test {
    void SetUp() override {
        if (std::string missing = test::toolsAbsence({"zipinfo", "unzip", "bsdtar"});
            !missing.empty()) {
            GTEST_SKIP() << missing;
        }
    }
    fs::path fileSetPackage(const std::string& relative = "pkg/SET.EXE") {
        std::vector<test::StreamFile> files;
        for (const Expected& file : fileSetFiles()) {
            files.push_back({dosPathOf(file.name), file.contents, file.attributes,
                             packDosDate(file.stamp.year, file.stamp.month, file.stamp.day),
                             packDosTime(file.stamp.hour, file.stamp.minute, file.stamp.second)});
        }
        test::pack(test::rawPackage(test::fileSetStream(files), dir / relative));
        return dir / relative;
    }
    test::RunOutput regen(const std::vector<std::string>& arguments, std::string_view input = {}) {
        return test::runBinary(REGEN_BINARY, arguments, input, dir.path);
    }
    // Every file of the archive read by libarchive, by name; directories as "NAME/".
    std::map<std::string, test::ReadEntry> read(const fs::path& archive) {
        test::ReadArchive read = test::readWithLibarchive(archive);
        EXPECT_EQ(read.error, "") << archive;
        std::map<std::string, test::ReadEntry> entries;
        for (test::ReadEntry& entry : read.entries) {
            std::string name = entry.name;
            if (entry.type == S_IFDIR && !name.ends_with('/')) {
                name += '/';
            }
            entries[name] = std::move(entry);
        }
        return entries;
    }
    test::TempDir dir;
};

TEST_F(ExtractToArchiveTest, AFileSetComesBackWholeInEveryFormat) {
    const fs::path program = fileSetPackage();
    for (const std::string archive : {"set.zip", "set.tar", "set.tar.gz", "set.tar.xz"}) {
        SCOPED_TRACE(archive);
        auto result = regen({"--extract", archive, program.string()});
        ASSERT_EQ(result.exitCode, 0) << result.err;
        EXPECT_EQ(result.out, "regen: " + program.string() +
                                  ": 4 files and 2 directories written to " + archive + "\n");
        auto entries = read(dir / archive);
        EXPECT_TRUE(entries.contains("ソフト/") && entries.contains("SYS/")) << entries.size();
        for (const Expected& file : fileSetFiles()) {
            SCOPED_TRACE(file.name);
            ASSERT_TRUE(entries.contains(file.name));
            test::ReadEntry& entry = entries[file.name];
            EXPECT_EQ(entry.contents, file.contents);
            EXPECT_EQ(entry.modified,
                      test::localTime(file.stamp.year, file.stamp.month, file.stamp.day,
                                      file.stamp.hour, file.stamp.minute, file.stamp.second));
            if (archive != "set.zip") {
                EXPECT_EQ(entry.xattrs["user.DOSATTRIB"], hexByte(file.attributes));
                EXPECT_EQ(entry.permissions, (file.attributes & 1) != 0 ? 0444u : 0644u);
            }
        }
    }
    // zipinfo sees each entry's own DOS fields, the ends of their range included.
    const std::string listing = test::runTool("zipinfo", {"-v", "set.zip"}, dir.path).out;
    for (const Expected& file : fileSetFiles()) {
        SCOPED_TRACE(file.name);
        const std::string block = zipinfoBlock(listing, file.name);
        ASSERT_NE(block, "") << listing;
        EXPECT_NE(block.find("(DOS date/time):          " + test::zipinfoTime(file.stamp)),
                  std::string::npos)
            << block;
        char attributes[40];
        std::snprintf(attributes, sizeof attributes, "MS-DOS file attributes (%02X hex)",
                      file.attributes);
        EXPECT_NE(block.find(attributes), std::string::npos) << block;
    }
    // unzip and bsdtar restore the bytes under the same names.
    ASSERT_EQ(test::runTool("unzip", {"-q", "set.zip", "-d", "unzipped"}, dir.path).exitCode, 0);
    fs::create_directories(dir / "untarred");
    ASSERT_EQ(test::runTool("bsdtar", {"-xf", "set.tar.xz", "-C", "untarred"}, dir.path).exitCode,
              0);
    for (const Expected& file : fileSetFiles()) {
        EXPECT_EQ(test::readFile(dir / "unzipped" / file.name), file.contents) << file.name;
        EXPECT_EQ(test::readFile(dir / "untarred" / file.name), file.contents) << file.name;
    }
    EXPECT_NE(test::runTool("bsdtar", {"-tvf", "set.tar"}, dir.path).out.find("ソフト/表示.TXT"),
              std::string::npos);
}

TEST_F(ExtractToArchiveTest, ADisketteGivesItsFilesOrItsImage) {
    if (std::string missing = test::toolsAbsence({"mkfs.fat", "mcopy", "mmd", "mattrib"});
        !missing.empty()) {
        GTEST_SKIP() << missing;
    }
    const fs::path image = dir / "disk.img";
    test::makeFatImage(image, 1440, "1A2B3C4D", {"-n", "DRIVERS"});
    const std::map<std::string, std::string> files = {
        {"README.TXT", "read me\r\n"},
        {"SETUP.EXE", test::randomBytes(30000, 7)},
        {"UTILS/DEEP/LAST.BIN", test::randomBytes(5000, 8)}};
    test::putFiles(image, files, dir.path);
    test::runTool("mattrib", {"-i", image.string(), "+r", "+h", "::/SETUP.EXE"});
    const fs::path program = dir / "disk/DISK.EXE";
    test::packImage(image, program);

    for (const std::string archive : {"disk.zip", "disk.tar"}) {
        SCOPED_TRACE(archive);
        auto result = regen({"--extract", archive, program.string()});
        ASSERT_EQ(result.exitCode, 0) << result.err;
        auto entries = read(dir / archive);
        EXPECT_TRUE(entries.contains("UTILS/") && entries.contains("UTILS/DEEP/"));
        for (const auto& [name, contents] : files) {
            ASSERT_TRUE(entries.contains(name)) << name;
            EXPECT_EQ(entries[name].contents, contents) << name;
        }
        if (archive == "disk.tar") {
            EXPECT_EQ(entries["SETUP.EXE"].xattrs["user.DOSATTRIB"], "0x23");
            EXPECT_EQ(entries["SETUP.EXE"].permissions, 0444u);
        }
    }
    const std::string listing = test::runTool("zipinfo", {"-v", "disk.zip"}, dir.path).out;
    EXPECT_NE(zipinfoBlock(listing, "SETUP.EXE").find("MS-DOS file attributes (23 hex)"),
              std::string::npos)
        << listing;

    // --image: the image itself, byte for byte, as DISK.img.
    auto imaged = regen({"--extract", "image.tar.gz", "--image", program.string()});
    ASSERT_EQ(imaged.exitCode, 0) << imaged.err;
    auto entries = read(dir / "image.tar.gz");
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries.begin()->first, "DISK.img");
    EXPECT_TRUE(entries.begin()->second.contents == test::readFile(image));
    auto folder = regen({"--extract", "folder", "--image", program.string()});
    EXPECT_EQ(folder.exitCode, 2);
    EXPECT_NE(folder.err.find("--image goes with an archive"), std::string::npos) << folder.err;
}

TEST_F(ExtractToArchiveTest, StandardInputAndStandardOutput) {
    const fs::path program = fileSetPackage();
    const std::string package = test::readFile(program);
    // A package from standard input, a tar to standard output: nothing but the tar there.
    auto piped = regen({"--extract", "-", "-"}, package);
    ASSERT_EQ(piped.exitCode, 0) << piped.err;
    EXPECT_EQ(piped.err, "regen: -: 4 files and 2 directories written to standard output\n");
    test::writeFile(dir / "piped.tar", piped.out);
    auto entries = read(dir / "piped.tar");
    EXPECT_EQ(entries["END.BIN"].contents, fileSetFiles()[3].contents);
    // --format chooses another for standard output, or for any name.
    auto zipped = regen({"--extract", "-", "--format=zip", "-q", program.string()});
    ASSERT_EQ(zipped.exitCode, 0) << zipped.err;
    test::writeFile(dir / "piped.zip", zipped.out);
    EXPECT_EQ(read(dir / "piped.zip").size(), fileSetFiles().size() + 2);
    ASSERT_EQ(regen({"--extract", "noending", "--format=tar.xz", program.string()}).exitCode, 0);
    EXPECT_EQ(read(dir / "noending").size(), fileSetFiles().size() + 2);
    auto clash = regen({"--extract", "x.zip", "--format=tar", program.string()});
    EXPECT_EQ(clash.exitCode, 2);
    EXPECT_NE(clash.err.find("--format=tar does not go with the archive name x.zip"),
              std::string::npos);
    // A package of more volumes than standard input can bring is refused at once.
    PackageOptions options = test::rawPackage(
        test::fileSetStream({{"BIG.BIN", test::randomBytes(90000, 5)}}), dir / "two/TWO.EXE");
    options.volumeSize = 50000;
    test::pack(options);
    auto two = regen({"--list", "-"}, test::readFile(dir / "two/TWO.EXE"));
    EXPECT_EQ(two.exitCode, 2);
    EXPECT_NE(two.err.find("standard input holds volume 1 of 2 of a package"), std::string::npos)
        << two.err;
    auto noYes = regen({"-", "out"}, package);
    EXPECT_EQ(noYes.exitCode, 2);
    EXPECT_NE(noYes.err.find("add --yes"), std::string::npos);
}

TEST_F(ExtractToArchiveTest, SeveralPackagesShareOneArchiveThatIsWholeOrNotThere) {
    fileSetPackage("a/SET.EXE");
    fileSetPackage("b/SET.EXE");
    auto both = regen({"--extract", "both.zip", "a/SET.EXE", "b/SET.EXE"});
    ASSERT_EQ(both.exitCode, 0) << both.err;
    auto entries = read(dir / "both.zip");
    EXPECT_TRUE(entries.contains("SET/README.TXT") && entries.contains("SET-2/README.TXT"));
    EXPECT_TRUE(entries.contains("SET/") && entries.contains("SET-2/ソフト/"));

    // An existing archive is a file like any other: not replaced unasked.
    const std::string before = test::readFile(dir / "both.zip");
    auto again = regen({"--extract", "both.zip", "a/SET.EXE"});
    EXPECT_EQ(again.exitCode, 1);
    EXPECT_NE(again.err.find("both.zip exists: --extract replaces no file unasked"),
              std::string::npos)
        << again.err;
    EXPECT_EQ(test::readFile(dir / "both.zip"), before);
    EXPECT_EQ(regen({"--extract", "both.zip", "--overwrite", "a/SET.EXE"}).exitCode, 0);
    EXPECT_NE(test::readFile(dir / "both.zip"), before);

    // One package that cannot be read leaves no archive, and no temporary file.
    test::writeFile(dir / "bad/BAD.EXE", test::randomBytes(5000, 9));
    auto bad = regen({"--extract", "bad.tar", "a/SET.EXE", "bad/BAD.EXE"});
    EXPECT_EQ(bad.exitCode, 1);
    EXPECT_NE(bad.err.find("bad.tar was not written"), std::string::npos) << bad.err;
    for (const auto& entry : fs::directory_iterator(dir.path)) {
        EXPECT_FALSE(entry.path().filename().string().starts_with("bad.tar")) << entry.path();
        EXPECT_FALSE(entry.path().filename().string().starts_with(".")) << entry.path();
    }
}

// The dynamic loader's own account (LD_DEBUG=files) of the libraries a run opens: zlib only
// for a ZIP or a .tar.gz, liblzma only for a .tar.xz, neither for a plain tar or no archive.
TEST_F(ExtractToArchiveTest, ACompressorIsLoadedOnlyWhereTheArchiveNeedsIt) {
    const fs::path program = fileSetPackage();
    struct Case {
        std::vector<std::string> arguments;
        bool zlib;
        bool lzma;
    };
    const Case cases[] = {
        {{"--list", program.string()}, false, false},
        {{"--extract", "set.tar", program.string()}, false, false},
        {{"--extract", "set.zip", program.string()}, true, false},
        {{"--extract", "set.tar.gz", program.string()}, true, false},
        {{"--extract", "set.tar.xz", program.string()}, false, true},
    };
    for (const Case& run : cases) {
        SCOPED_TRACE(run.arguments[1]);
        std::vector<std::string> arguments = {"LD_DEBUG=files", REGEN_BINARY};
        arguments.insert(arguments.end(), run.arguments.begin(), run.arguments.end());
        test::RunOutput result = test::runTool("env", arguments, dir.path);
        ASSERT_EQ(result.exitCode, 0) << result.err;
        ASSERT_NE(result.err.find("file=libc.so"), std::string::npos) << "no loader account";
        EXPECT_EQ(result.err.find("file=libz.so") != std::string::npos, run.zlib);
        EXPECT_EQ(result.err.find("file=liblzma.so") != std::string::npos, run.lzma);
    }
}

#else

// A build without archives says so, and writes nothing.
TEST(ExtractToArchive, ThisBuildSaysItWritesNoArchives) {
    test::TempDir dir;
    test::pack(test::rawPackage(test::fileSetStream({{"A.TXT", "a"}}), dir / "SET.EXE"));
    for (const std::string out : {"out.zip", "out.tar", "-"}) {
        auto result = test::runBinary(REGEN_BINARY, {"--extract", out, "SET.EXE"}, {}, dir.path);
        EXPECT_EQ(result.exitCode, 2) << out;
        EXPECT_NE(result.err.find(std::string(kNoArchivesText)), std::string::npos) << result.err;
        EXPECT_FALSE(fs::exists(dir / out));
    }
}

#endif

}  // namespace
}  // namespace regen
