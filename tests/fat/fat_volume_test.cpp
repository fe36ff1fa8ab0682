// The FAT volume layer against real images: made by mkfs.fat, filled and read back with mtools,
// and checked with fsck.fat after every change.
#include "fat/fat_volume.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <sstream>

#include "fat_images.h"
#include "fat_test_helpers.h"
#include "test_support.h"

namespace regen {

// GoogleTest calls this to show an error's name in a failed comparison. It stays outside the
// unnamed namespace because fat_memory_test.cpp declares the same function and links to this
// definition.
void PrintTo(FatError error, std::ostream* out) {
    *out << fatErrorName(error);
}

namespace {

namespace fs = std::filesystem;
using namespace fat_test;
using test::sjis;

// Takes the padding off a fixed-width column: "README  " becomes "README", and a column of spaces
// becomes empty, which mdirEntries() takes as a name without an extension.
std::string trimmed(std::string text) {
    while (!text.empty() && text.back() == ' ') {
        text.pop_back();
    }
    return text;
}

// One line of mdir: "README   TXT      1234 2001-02-03   4:05".
struct MdirEntry {
    std::string size;  // bytes, or "<DIR>"
    std::string date;
    std::string time;
};

// Parses mdir's table by column and keys the result by short name, so that tests can look up a
// single file or count the entries. The "." and ".." of a subdirectory are counted too.
std::map<std::string, MdirEntry> mdirEntries(const fs::path& image, const std::string& dir) {
    // With -a mdir lists hidden files as well, which the counts need.
    test::RunOutput listed = test::runTool("mdir", {"-a", "-i", image.string(), "::/" + dir});
    EXPECT_EQ(listed.exitCode, 0) << listed.err;
    std::map<std::string, MdirEntry> entries;
    std::istringstream lines(listed.out);
    for (std::string line; std::getline(lines, line);) {
        // Skips what is no entry: blank lines, the heading and the totals, which start with a
        // space, and the line that names the directory. The length check also keeps the substr()
        // calls below inside the line.
        if (line.size() < 13 || line[0] == ' ' || line.rfind("Directory for", 0) == 0) {
            continue;
        }
        // The name fills columns 0 to 7 and the extension columns 9 to 11, with a space between
        // them; size, date and time follow from column 12 and are split at white space, so "
        // 4:05" is read as "4:05".
        std::string base = trimmed(line.substr(0, 8));
        std::string extension = trimmed(line.substr(9, 3));
        std::istringstream rest(line.substr(12));
        MdirEntry entry;
        rest >> entry.size >> entry.date >> entry.time;
        entries[extension.empty() ? base : base + "." + extension] = entry;
    }
    return entries;
}

// A count of the free space that does not come from the layer under test. It takes the line that
// ends in " bytes free" and joins its digits, since mdir groups them: "1 457 664" gives 1457664.
std::uint64_t mdirFreeBytes(const fs::path& image) {
    test::RunOutput listed = test::runTool("mdir", {"-i", image.string(), "::/"});
    std::size_t end = listed.out.find(" bytes free");
    // When the line is the first of the output, rfind() gives npos and adding 1 wraps to 0, the
    // start of the text.
    std::size_t start = listed.out.rfind('\n', end) + 1;
    std::string digits;
    for (char c : listed.out.substr(start, end - start)) {
        if (c >= '0' && c <= '9') {
            digits += c;
        }
    }
    return std::stoull(digits);
}

// The attribute letters mattrib shows for a file ("A", "RHS", ...), sorted.
std::string mattribFlags(const fs::path& image, const std::string& path) {
    test::RunOutput shown = test::runTool("mattrib", {"-i", image.string(), "::/" + path});
    EXPECT_EQ(shown.exitCode, 0) << shown.err;
    std::string flags;
    // The letters stand before the "::/" of the path, with spaces for the attributes that are not
    // set.
    for (char c : shown.out.substr(0, shown.out.find("::/"))) {
        if (c != ' ') {
            flags += c;
        }
    }
    // Sorted, so that the expected strings do not depend on the column order of mattrib: archive
    // and read-only give "AR".
    std::sort(flags.begin(), flags.end());
    return flags;
}

// The ASSERT leaves this helper alone, not the test that called it; the test goes on with a
// recorded failure.
void setAttributesWithMtools(const fs::path& image, const std::string& path,
                             const std::vector<std::string>& flags) {
    std::vector<std::string> arguments{"-i", image.string()};
    arguments.insert(arguments.end(), flags.begin(), flags.end());
    // The path comes after the flags, as in "-i disk0.img -a +s +h ::/THEIRS.TXT".
    arguments.push_back("::/" + path);
    test::RunOutput set = test::runTool("mattrib", arguments);
    ASSERT_EQ(set.exitCode, 0) << set.err;
}

// The byte offset of the entry named `name11` in the directory that starts at `start`.
std::size_t rawEntry(const std::string& image, std::uint64_t start, std::string_view name11) {
    // Goes through the 32-byte entries in the order they lie in the image, without following a
    // cluster chain, so a subdirectory is searched reliably within its first cluster.
    for (std::size_t at = start; at + 32 <= image.size(); at += 32) {
        if (image.compare(at, 11, name11) == 0) {
            return at;
        }
        // A first byte of 0 ends a directory; going on would match left-over bytes or file
        // contents behind it.
        if (image[at] == 0) {
            break;
        }
    }
    // The function returns a value, so it cannot use ASSERT. It records the failure and returns 0,
    // which lets tests call it just to check that an entry exists.
    ADD_FAILURE() << "no entry " << name11;
    return 0;
}

// The first cluster is a little-endian word at byte 26 of the entry. The casts to unsigned stop a
// byte such as 0xF0 from being sign-extended over the upper bits.
std::uint32_t rawCluster(const std::string& image, std::size_t entry) {
    return static_cast<std::uint8_t>(image[entry + 26]) |
           static_cast<std::uint8_t>(image[entry + 27]) << 8;
}

// Sets a FAT12 entry in every FAT copy.
void setRawFat12(std::string& image, const RawLayout& layout, std::uint32_t cluster,
                 std::uint32_t value) {
    // Every copy gets the same value, so the copies stay equal and the mount meets a damaged
    // chain, not two FATs that disagree.
    for (std::uint64_t copy = 0; copy < layout.fatCount; ++copy) {
        // Entries are 12 bits wide, so entry n starts at byte n + n / 2: cluster 100 at byte 150,
        // cluster 101 at byte 151, which the two share.
        std::size_t at = layout.fatStart + copy * layout.fatBytes + cluster + cluster / 2;
        std::uint32_t pair =
            static_cast<std::uint8_t>(image[at]) | static_cast<std::uint8_t>(image[at + 1]) << 8;
        // An odd cluster owns the upper 12 bits of the pair and an even one the lower 12; the
        // other four bits belong to a neighbour and are kept. A value above 0xFFF would spill into
        // that neighbour or be cut.
        pair = (cluster & 1) != 0 ? (pair & 0x000F) | value << 4 : (pair & 0xF000) | value;
        image[at] = static_cast<char>(pair & 0xFF);
        image[at + 1] = static_cast<char>(pair >> 8);
    }
}

// Gives each test its own temporary directory and one volume on the system host. The layer and the
// command-line tools work on the same real file, and many tests run fsck.fat or mtools while the
// volume is still mounted, so a finished change has to be in the file without waiting for
// fatCloseVolume().
struct FatVolumeTest : ::testing::Test {
    void SetUp() override {
        std::string missing =
            test::toolsAbsence({"mkfs.fat", "fsck.fat", "mcopy", "mmd", "mdir", "mattrib"});
        if (!missing.empty()) {
            // Skipping in SetUp() keeps the test body from running; a machine without the tools
            // reports skipped tests instead of failures.
            GTEST_SKIP() << missing;
        }
    }

    fs::path makeImage(int kilobytes, std::vector<std::string> options = {}) {
        // The running number gives a test that makes several images a different file for each:
        // disk0.img, disk1.img and so on.
        fs::path image = dir / numbered("disk", imageCount++, ".img");
        // The serial number is fixed because the mounting test expects to read it back as
        // 0x1234ABCD.
        test::makeFatImage(image, kilobytes, "1234ABCD", options);
        return image;
    }
    fs::path makeImage(const ImageType& type) { return makeImage(type.kilobytes, type.options); }

    // Tests that mount more than once close the volume in between. A failed ASSERT here returns
    // from mount() but does not end the calling test.
    void mount(const fs::path& image, bool writable = true) {
        ASSERT_EQ(fatOpenVolume(volume, image.string(), writable), FatError::None);
        // Makes the stamps of files written from here on predictable. Tests that open the volume
        // themselves and skip this line do not check dates.
        volume.clock = testClock;
    }

    void put(const fs::path& image, const std::map<std::string, std::string>& files) {
        test::putFiles(image, files, dir.path);
    }

    std::string mtoolsRead(const fs::path& image, const std::string& path) {
        return test::readImageFile(image, path, dir.path);
    }

    // fsck.fat finds nothing to mend, and the FAT copies are equal.
    void expectClean(const fs::path& image) {
        // Both checks run even if the first fails, so one failure report shows whether the FAT
        // copies differ as well.
        EXPECT_EQ(test::fsckProblems(image), "");
        EXPECT_TRUE(fatCopiesEqual(image));
    }

    // Members are destroyed in reverse order, so the directory has to be declared ahead of the
    // volume whose image lies in it.
    test::TempDir dir;
    FatVolume volume{test::systemHost()};  // closed before `dir` goes
    int imageCount = 0;
};

// --- Names ---

TEST(FatNamesTest, ConvertsNamesToTheir83FormTheDosWay) {
    struct Row {
        std::string name;
        std::string expected;  // 11 bytes, or empty when the name is refused
    };
    const std::vector<Row> rows = {
        {"readme.txt", "README  TXT"},
        {"a", "A          "},
        {"ab.", "AB         "},
        {"12345678.123", "12345678123"},
        {"$temp.$$$", "$TEMP   $$$"},
        {"my file.txt", "MY FILE TXT"},
        {sjis("表.txt"), "\x95\x5C      TXT"},  // 0x5C second byte: no separator
        {"\x81\x61.txt", "\x81\x61      TXT"},  // a second byte 'a' stays lower case
        {"\xE5\x40", "\xE5\x40         "},      // stored as 0x05, read as 0xE5
        {"\xB1\xB2", "\xB1\xB2         "},      // half-width katakana: single bytes
        {"123456789", ""},
        {"a.1234", ""},
        {"a.b.c", ""},
        {".profile", ""},
        {"", ""},
        {" a", ""},
        {"1234567\x95\x5C", ""},  // a double-byte character does not fit the 8th place
    };
    // Goes through accepted and refused names alike. The expected strings are the raw 11 bytes of
    // a directory entry, base padded to eight and extension to three, with no dot between them.
    for (const Row& row : rows) {
        FatResult<FatShortName> name = fatShortName(row.name);
        if (row.expected.empty()) {
            EXPECT_EQ(name.error, FatError::InvalidName) << row.name;
        } else {
            // A refused name has no usable value, so the comparison below must not be reached.
            ASSERT_TRUE(name.ok()) << row.name;
            EXPECT_EQ(std::string(name.value.begin(), name.value.end()), row.expected) << row.name;
        }
    }
    // Each character is put between two letters, so the refusal is due to the character itself and
    // not to its place. '*' and '?' are refused here although patterns accept them.
    for (char forbidden : std::string("\"*+,/:;<=>?[]|\\\x01\x1F\x7F")) {
        EXPECT_EQ(fatShortName(std::string("a") + forbidden + "b").error, FatError::InvalidName)
            << static_cast<int>(forbidden);
    }
}

TEST(FatNamesTest, PatternsFillTheirPartWithQuestionMarksFromAStar) {
    const std::vector<std::pair<std::string, std::string>> rows = {
        {"*.*", "???????????"},    {"*", "????????   "},         {"*.", "????????   "},
        {"a*.t?t", "A???????T?T"}, {"ab*cd.txt", "AB??????TXT"}, {"?.txt", "?       TXT"},
        {"..", "..         "},
    };
    for (const auto& [pattern, expected] : rows) {
        FatResult<FatShortName> name = fatShortNamePattern(pattern);
        ASSERT_TRUE(name.ok()) << pattern;
        EXPECT_EQ(std::string(name.value.begin(), name.value.end()), expected) << pattern;
    }
    EXPECT_EQ(fatShortNamePattern("a|b").error, FatError::InvalidName);
    // Without wildcards a pattern is simply the 11-byte name. Shown again, it loses its padding,
    // and a name with an empty extension gets no dot.
    EXPECT_EQ(fatDisplayName(fatShortNamePattern("readme.txt").value), "README.TXT");
    EXPECT_EQ(fatDisplayName(fatShortNamePattern("sub").value), "SUB");
}

// --- Mounting and reading ---

TEST_F(FatVolumeTest, MountsEveryStandardSizeAndReadsEveryFileMtoolsWrote) {
    for (const ImageType& type : imageTypes()) {
        SCOPED_TRACE(type.name);
        // A copy, because the list in imageTypes() is shared by the tests and must not gain the
        // label option.
        std::vector<std::string> options = type.options;
        options.insert(options.end(), {"-n", "REGEN DISK"});
        fs::path image = makeImage(type.kilobytes, options);
        // The size passed on stops at 1440, so the 2880 KB image and the 32 MB disk get their
        // files made for a 1440 KB one.
        std::map<std::string, std::string> files = test::sampleFiles(
            std::min(type.kilobytes, 1440), static_cast<std::uint32_t>(type.kilobytes));
        put(image, files);
        mount(image);
        EXPECT_EQ(volume.layout.type, type.type);
        EXPECT_EQ(volume.label, "REGEN DISK");
        EXPECT_EQ(volume.serial, 0x1234ABCDu);
        FatResult<std::uint64_t> free = fatFreeBytes(volume);
        ASSERT_TRUE(free.ok());
        // The layer's free space is compared with what mdir counts, so a wrong cluster count or a
        // misread FAT entry shows here even if the files read well.
        EXPECT_EQ(free.value, mdirFreeBytes(image));
        for (const auto& [path, contents] : files) {
            EXPECT_EQ(contentsOf(volume, path), contents) << path;
            // 1000 is no multiple of the sector size, so these reads begin and end inside sectors,
            // which the default pieces of 4096 bytes do not.
            EXPECT_EQ(contentsOf(volume, path, 1000), contents) << path;
        }
        FatResult<std::vector<FatEntryInfo>> root = fatListDirectory(volume, "");
        ASSERT_TRUE(root.ok());
        std::set<std::string> names;
        for (const FatEntryInfo& entry : root.value) {
            // The backslash marks directories, so the comparison below also checks the kind of
            // each entry.
            names.insert(entry.name + (entry.isDirectory() ? "\\" : ""));
        }
        // An exact match: the volume label is an entry in the root directory too and must not turn
        // up in the listing.
        EXPECT_EQ(names, (std::set<std::string>{"DRIVER.SYS", "README.TXT", "UTILS\\"}));
        // Closed here because the next round mounts another image with the same volume object.
        fatCloseVolume(volume);
    }
}

TEST_F(FatVolumeTest, ReadsInPiecesOfAnySize) {
    fs::path image = makeImage(360);  // 1 KiB clusters of two sectors
    std::string contents = test::randomBytes(5000, 7);
    put(image, {{"DATA.BIN", contents}});
    mount(image);
    // The pieces lie on and next to the sector edge at 512 bytes, on the cluster edge at 1024 and
    // off both; 8192 is more than the whole file.
    for (std::size_t piece : {1, 7, 511, 512, 513, 1024, 1500, 8192}) {
        EXPECT_EQ(contentsOf(volume, "DATA.BIN", piece), contents) << piece;
    }
    FatResult<FatHandle> file = fatOpenFile(volume, "DATA.BIN", FatOpenMode::Read);
    ASSERT_TRUE(file.ok());
    // Ten bytes before the end of 5000: a read of 100 returns the 10 that are left.
    ASSERT_EQ(fatSeekFile(volume, file.value, 4990), FatError::None);
    std::vector<std::uint8_t> tail(100);
    FatResult<std::size_t> got = fatReadFile(volume, file.value, tail);
    EXPECT_EQ(got.value, 10u);
    EXPECT_EQ(std::string(tail.begin(), tail.begin() + 10), contents.substr(4990));
    // A position past the end is accepted, and reading there gives 0 bytes, the same sign of the
    // end that contentsOf() stops at.
    ASSERT_EQ(fatSeekFile(volume, file.value, 9000), FatError::None);
    EXPECT_EQ(fatReadFile(volume, file.value, tail).value, 0u);
    EXPECT_EQ(fatCloseFile(volume, file.value), FatError::None);
}

TEST_F(FatVolumeTest, FindsPathsCaseInsensitivelyWithEitherSeparator) {
    fs::path image = makeImage(1440);
    put(image, {{"README.TXT", "readme"},
                {"NOEXT", "noext"},
                {"SUB/INNER.DAT", "inner"},
                {"SUB/DEEP/LAST", "last"}});
    mount(image);
    struct Row {
        std::string path;
        FatError error;
        std::string contents;
    };
    // The errors tell where a path broke: NotFound for its last part, PathNotFound for a missing
    // directory before that, NotDirectory when a file stands in a directory's place. Wildcards and
    // names that do not fit 8.3 are refused as InvalidName, not searched for.
    const std::vector<Row> rows = {
        {"README.TXT", FatError::None, "readme"},
        {"readme.txt", FatError::None, "readme"},
        {"\\ReadMe.Txt", FatError::None, "readme"},
        {"/readme.txt", FatError::None, "readme"},
        {"noext", FatError::None, "noext"},
        {"sub\\inner.dat", FatError::None, "inner"},
        {"Sub/Inner.Dat", FatError::None, "inner"},
        {"SUB\\.\\INNER.DAT", FatError::None, "inner"},
        {"SUB\\DEEP\\..\\INNER.DAT", FatError::None, "inner"},
        {"SUB\\\\DEEP\\LAST", FatError::None, "last"},
        {"..\\..\\README.TXT", FatError::None, "readme"},  // ".." stops at the root
        {"MISSING.TXT", FatError::NotFound, ""},
        {"SUB\\MISSING", FatError::NotFound, ""},
        {"NOPE\\INNER.DAT", FatError::PathNotFound, ""},
        {"README.TXT\\X", FatError::NotDirectory, ""},
        {"SUB", FatError::IsDirectory, ""},
        {"", FatError::IsDirectory, ""},
        {"SUB\\*.DAT", FatError::InvalidName, ""},
        {"TOOLONGNAME.TXT", FatError::InvalidName, ""},
        {"A.B.C", FatError::InvalidName, ""},
        {"BAD|NAME", FatError::InvalidName, ""},
    };
    for (const Row& row : rows) {
        FatError error = FatError::None;
        std::string contents = contentsOf(volume, row.path, 4096, &error);
        EXPECT_EQ(error, row.error) << row.path;
        // After a failure contentsOf() returns the error's name in angle brackets, so contents are
        // compared just for the rows that should open.
        if (row.error == FatError::None) {
            EXPECT_EQ(contents, row.contents) << row.path;
        }
    }
    FatResult<FatEntryInfo> sub = fatStat(volume, "sub");
    ASSERT_TRUE(sub.ok());
    EXPECT_TRUE(sub.value.isDirectory());
    EXPECT_EQ(sub.value.name, "SUB");
    // The root directory has no entry of its own, yet it can be asked about like other
    // directories.
    FatResult<FatEntryInfo> root = fatStat(volume, "\\");
    ASSERT_TRUE(root.ok());
    EXPECT_TRUE(root.value.isDirectory());
    EXPECT_EQ(fatStat(volume, "readme.txt").value.size, 6u);
    EXPECT_EQ(fatListDirectory(volume, "README.TXT").error, FatError::NotDirectory);
    // For a listing the last part is itself the directory wanted, so when it is missing the error
    // is PathNotFound, not NotFound.
    EXPECT_EQ(fatListDirectory(volume, "NOPE").error, FatError::PathNotFound);
}

// Shift-JIS names written straight into the directory entries of an mtools image, as a DOS
// with code page 932 stores them: 表 is 0x95 0x5C, and a first byte 0xE5 is stored as 0x05.
TEST_F(FatVolumeTest, FindsShiftJisNamesWhoseSecondByteIsABackslash) {
    fs::path image = makeImage(1440);
    // The files get plain names first, which mtools can write; the bytes wanted are then patched
    // in.
    put(image, {{"TABLE.TXT", "hyo"},
                {"LEADE5.TXT", "e5"},
                {"LOWER.TXT", "lower"},
                {"KANJI/IN.TXT", "inside"}});
    std::string bytes = test::readFile(image);
    RawLayout layout = rawLayout(bytes);
    // Eleven bytes replace eleven, so the offsets of the other entries stay as they were. Clusters
    // are not touched either, so the contents remain reachable under the new names.
    bytes.replace(rawEntry(bytes, layout.rootStart, "TABLE   TXT"), 11, "\x95\x5C      TXT");
    bytes.replace(rawEntry(bytes, layout.rootStart, "LEADE5  TXT"), 11, "\x05\x40      TXT");
    // Stored in lower case, as the layer itself would not write it. Lookup has to ignore the case
    // of the stored name too, while the listing below shows it as it stands.
    bytes.replace(rawEntry(bytes, layout.rootStart, "LOWER   TXT"), 11, "lower   txt");
    bytes.replace(rawEntry(bytes, layout.rootStart, "KANJI      "), 11, "\x95\x5C         ");
    // Written back before the mount, so the layer never sees the plain names.
    test::writeFile(image, bytes);
    mount(image);

    // The path has to be split by characters, not bytes: the 0x5C inside 表 belongs to the name,
    // while the one right after it is a separator. The same holds in front of "..".
    const std::vector<std::pair<std::string, std::string>> rows = {
        {sjis("表.TXT"), "hyo"},       {sjis("表.txt"), "hyo"},
        {sjis("\\表.TXT"), "hyo"},     {sjis("表\\IN.TXT"), "inside"},
        {sjis("表/in.txt"), "inside"}, {sjis("表\\..\\表.TXT"), "hyo"},
        {"\xE5\x40.TXT", "e5"},        {"\xE5\x40.txt", "e5"},
        {"LOWER.TXT", "lower"},        {"lower.txt", "lower"},
    };
    for (const auto& [path, contents] : rows) {
        EXPECT_EQ(contentsOf(volume, path), contents) << test::utf8(path);
    }
    FatError error = FatError::None;
    contentsOf(volume, "\x05\x40.TXT", 4096, &error);
    EXPECT_EQ(error, FatError::InvalidName);  // 0x05 is a control character in a name
    std::set<std::string> names;
    for (const FatEntryInfo& entry : fatListDirectory(volume, "").value) {
        names.insert(entry.name);
    }
    EXPECT_EQ(names,
              (std::set<std::string>{"\x95\x5C", "\x95\x5C.TXT", "\xE5\x40.TXT", "lower.txt"}));
    FatSearch search;
    // The split between directory and pattern has to step over the 0x5C as well. With mask 0
    // directories are left out, so "." and ".." do not come before the file.
    FatResult<FatEntryInfo> found = fatFindFirst(volume, sjis("表\\*.*"), 0, search);
    ASSERT_TRUE(found.ok());
    EXPECT_EQ(found.value.name, "IN.TXT");
}

TEST_F(FatVolumeTest, CreatesShiftJisNamesWithoutTouchingTheirSecondBytes) {
    fs::path image = makeImage(1440);
    mount(image);
    ASSERT_EQ(putFile(volume, "\xE5\x40.TXT", "e5"), FatError::None);
    // The second byte 0x61 looks like 'a'. Raising it to 0x41 would name another character, while
    // the extension is still raised to "TXT".
    ASSERT_EQ(putFile(volume, "\x81\x61.txt", "tilde"), FatError::None);
    ASSERT_EQ(fatMakeDirectory(volume, sjis("日本")), FatError::None);
    ASSERT_EQ(putFile(volume, sjis("日本\\漢字.txt"), "kanji"), FatError::None);
    std::string bytes = test::readFile(image);
    RawLayout layout = rawLayout(bytes);
    // The returned offset is not needed: rawEntry() records a failure when the name is missing.
    rawEntry(bytes, layout.rootStart, "\x05\x40      TXT");
    rawEntry(bytes, layout.rootStart, "\x81\x61      TXT");
    // The two characters take four bytes, so four spaces fill the base and three more the
    // extension.
    std::size_t japan = rawEntry(bytes, layout.rootStart, sjis("日本") + "    " + "   ");
    // Cluster numbers start at 2, so cluster 2 lies at dataStart itself and cluster 5 three
    // clusters further on.
    std::uint64_t japanStart = layout.dataStart + (rawCluster(bytes, japan) - 2) *
                                                      layout.bytesPerSector *
                                                      layout.sectorsPerCluster;
    rawEntry(bytes, japanStart, sjis("漢字") + "    TXT");
    EXPECT_EQ(contentsOf(volume, "\x81\x41.TXT"), "<file not found>");  // another character
    EXPECT_EQ(contentsOf(volume, sjis("日本\\漢字.TXT")), "kanji");
    expectClean(image);

    // fsck.fat takes a 0x5C in a short name for a bad name, although DOS with code page 932
    // stores 表 that way; it is the only complaint.
    ASSERT_EQ(putFile(volume, sjis("表.txt"), "hyo"), FatError::None);
    // The bytes are read again for the new entry; the layout still holds, because adding files
    // does not move the parts of the volume.
    bytes = test::readFile(image);
    rawEntry(bytes, layout.rootStart, "\x95\x5C      TXT");
    EXPECT_EQ(contentsOf(volume, sjis("表.TXT")), "hyo");
    std::string problems = test::fsckProblems(image);
    EXPECT_NE(problems.find("Bad short file name"), std::string::npos) << problems;
    // The complaint, the renaming it would do, and the new name: nothing else.
    EXPECT_EQ(test::countOf(problems, "\n  "), 3u) << problems;
}

TEST_F(FatVolumeTest, FindFirstHonoursWildcardsAndTheAttributeMask) {
    fs::path image = makeImage(1440, {"-n", "MYDISK"});
    put(image, {{"A.TXT", "a"},
                {"B.TXT", "b"},
                {"C.TXT", "c"},
                {"D.TXT", "d"},
                {"NOEXT", "n"},
                {"SUB/E.TXT", "e"}});
    // Each of three files gets one attribute, so a row that lists the wrong names shows which
    // attribute was misjudged.
    setAttributesWithMtools(image, "B.TXT", {"+h"});
    setAttributesWithMtools(image, "C.TXT", {"+s"});
    setAttributesWithMtools(image, "D.TXT", {"+r"});
    mount(image);
    struct Row {
        std::string pattern;
        std::uint8_t mask;
        std::set<std::string> names;
    };
    // The mask adds kinds to the plain files: 0x02 hidden, 0x04 system, 0x10 directories. A
    // read-only file such as D.TXT shows with mask 0. Exactly 0x08 gives the volume label alone,
    // while 0x3F gives the label together with the files and directories.
    const std::vector<Row> rows = {
        {"*.*", 0x00, {"A.TXT", "D.TXT", "NOEXT"}},
        {"*.*", 0x07, {"A.TXT", "B.TXT", "C.TXT", "D.TXT", "NOEXT"}},
        {"*.*", 0x02, {"A.TXT", "B.TXT", "D.TXT", "NOEXT"}},
        {"*.*", 0x10, {"A.TXT", "D.TXT", "NOEXT", "SUB"}},
        {"*.*", 0x16, {"A.TXT", "B.TXT", "C.TXT", "D.TXT", "NOEXT", "SUB"}},
        {"*.*", 0x08, {"MYDISK"}},
        {"*.*", 0x3F, {"A.TXT", "B.TXT", "C.TXT", "D.TXT", "NOEXT", "SUB", "MYDISK"}},
        {"*", 0x07, {"NOEXT"}},
        {"*.", 0x17, {"NOEXT", "SUB"}},
        {"?.TXT", 0x07, {"A.TXT", "B.TXT", "C.TXT", "D.TXT"}},
        {"*.txt", 0x00, {"A.TXT", "D.TXT"}},
        {"b.txt", 0x00, {}},  // hidden
        {"b.txt", 0x02, {"B.TXT"}},
        {"SUB", 0x07, {}},  // directories never with mask 7
        {"SUB\\*.*", 0x10, {".", "..", "E.TXT"}},
        {"sub/?.*", 0x00, {"E.TXT"}},
        {"MISSING.*", 0x07, {}},
    };
    for (const Row& row : rows) {
        std::set<std::string> names;
        FatSearch search;
        FatResult<FatEntryInfo> found = fatFindFirst(volume, row.pattern, row.mask, search);
        // The guard ends a search that would go round for ever. In that case the last result is
        // still a success, and the NotFound check after the loop fails.
        for (int guard = 0; found.ok() && guard < 100; ++guard) {
            // insert() reports whether the name was new, so an entry returned twice is caught; the
            // set alone would hide it.
            EXPECT_TRUE(names.insert(found.value.name).second) << found.value.name;
            found = fatFindNext(volume, search);
        }
        EXPECT_EQ(found.error, FatError::NotFound) << row.pattern;
        // A finished search stays finished: asking once more gives NotFound again and does not
        // start over.
        EXPECT_EQ(fatFindNext(volume, search).error, FatError::NotFound) << row.pattern;
        EXPECT_EQ(names, row.names) << row.pattern << " mask " << int{row.mask};
    }
    FatSearch search;
    EXPECT_EQ(fatFindFirst(volume, "NOPE\\*.*", 7, search).error, FatError::PathNotFound);
    EXPECT_EQ(fatFindFirst(volume, "A.TXT\\*.*", 7, search).error, FatError::NotDirectory);
    FatResult<FatEntryInfo> hidden = fatFindFirst(volume, "B.TXT", 7, search);
    ASSERT_TRUE(hidden.ok());
    // 0x27 keeps the read-only, hidden, system and archive bits. The archive bit was set by mtools
    // when it copied the file.
    EXPECT_EQ(hidden.value.attributes & 0x27, kAttributeHidden | kAttributeArchive);
    EXPECT_EQ(hidden.value.size, 1u);
}

// The layer sees the short names alone, but the entries of a long name lie beside the short one on
// the disk. Renaming or removing a file has to take them along, or fsck.fat would find them
// without an owner.
TEST_F(FatVolumeTest, LongNamesAreIgnoredForLookupAndGoWithTheirEntry) {
    fs::path image = makeImage(1440);
    put(image, {{"Long File Name.txt", "long one"},
                {"Another Long Name.dat", "long two"},
                {"lower.txt", "kept in lower case by mtools"}});
    mount(image);
    std::set<std::string> names;
    for (const FatEntryInfo& entry : fatListDirectory(volume, "").value) {
        names.insert(entry.name);
    }
    EXPECT_EQ(names, (std::set<std::string>{"LONGFI~1.TXT", "ANOTHE~1.DAT", "LOWER.TXT"}));
    EXPECT_EQ(contentsOf(volume, "longfi~1.txt"), "long one");
    // The new name is a plain 8.3 one, so the old long name must go; the contents are then read
    // through the new name to show that the chain came along.
    EXPECT_EQ(fatRename(volume, "ANOTHE~1.DAT", "SHORT.DAT", false), FatError::None);
    EXPECT_EQ(fatRename(volume, "lower.txt", "UPPER.TXT", false), FatError::None);
    EXPECT_EQ(fatRemoveFile(volume, "LONGFI~1.TXT"), FatError::None);
    expectClean(image);
    std::map<std::string, MdirEntry> listed = mdirEntries(image, "");
    // Three files less the removed one. The parts of its long name must not show as entries
    // either.
    EXPECT_EQ(listed.size(), 2u);
    EXPECT_TRUE(listed.count("SHORT.DAT"));
    EXPECT_EQ(mtoolsRead(image, "SHORT.DAT"), "long two");
    test::RunOutput bare = test::runTool("mdir", {"-b", "-i", image.string(), "::/"});
    // The file was marked as lower case under its old name; the bare listing must show the new one
    // in capitals, so no trace of that mark may remain.
    EXPECT_NE(bare.out.find("::/UPPER.TXT"), std::string::npos) << bare.out;
}

// --- Writing ---

TEST_F(FatVolumeTest, WritesFilesOfEveryEdgeSizeThatMtoolsReadsBack) {
    for (const ImageType& type : imageTypes()) {
        SCOPED_TRACE(type.name);
        fs::path image = makeImage(type);
        mount(image);
        const std::size_t cluster = volume.layout.clusterBytes;
        const std::size_t sector = volume.layout.bytesPerSector;
        // Sizes on both sides of a sector and a cluster edge, since that is where a chain one
        // cluster too long or too short would show; 0 takes no cluster. Where a cluster is one
        // sector some sizes repeat, which does no harm as the names come from the index.
        const std::vector<std::size_t> sizes = {
            0,           1,       sector - 1,  sector,           sector + 1,
            cluster - 1, cluster, cluster + 1, 3 * cluster + 17, 50000};
        std::map<std::string, std::string> written;
        for (std::size_t i = 0; i < sizes.size(); ++i) {
            std::string name = numbered("FILE", static_cast<int>(i), ".BIN");
            // Another seed for each file, so clusters exchanged between two files would not go
            // unnoticed.
            written[name] = test::randomBytes(sizes[i], static_cast<std::uint32_t>(i + 1));
            ASSERT_EQ(putFile(volume, name, written[name]), FatError::None) << sizes[i];
        }
        expectClean(image);
        std::map<std::string, MdirEntry> listed = mdirEntries(image, "");
        for (const auto& [name, contents] : written) {
            EXPECT_EQ(mtoolsRead(image, name), contents) << name;
            EXPECT_EQ(listed[name].size, std::to_string(contents.size())) << name;
            EXPECT_EQ(listed[name].date, "2001-02-03") << name;
        }
        // The layer's count, carried through ten files, still has to agree with a count made from
        // the image.
        EXPECT_EQ(fatFreeBytes(volume).value, mdirFreeBytes(image));
        fatCloseVolume(volume);
    }
}

TEST_F(FatVolumeTest, WritesInSmallPiecesAcrossSectorAndClusterEdges) {
    fs::path image = makeImage(720);  // 1 KiB clusters
    mount(image);
    std::string contents = test::randomBytes(7777, 3);
    FatResult<FatHandle> file = fatOpenFile(volume, "PIECES.BIN", FatOpenMode::CreateTruncate);
    ASSERT_TRUE(file.ok());
    // Piece sizes go 1, 3, 9, 27, 81, 243, 729, 125 (2187 % 1031) and so on. 1031 is a prime other
    // than 3, so the size never becomes 0 and the loop moves on; pieces just over a cluster are
    // possible.
    for (std::size_t at = 0, piece = 1; at < contents.size();
         at += piece, piece = piece * 3 % 1031) {
        std::string_view part = std::string_view(contents).substr(at, piece);
        FatResult<std::size_t> written = fatWriteFile(volume, file.value, bytesOf(part));
        ASSERT_TRUE(written.ok());
        // Compared with part.size(), not piece, because substr() shortens the last one.
        ASSERT_EQ(written.value, part.size());
    }
    // The handle knows the full size before the close.
    EXPECT_EQ(fatFileSize(volume, file.value).value, contents.size());
    ASSERT_EQ(fatCloseFile(volume, file.value), FatError::None);
    expectClean(image);
    EXPECT_EQ(mtoolsRead(image, "PIECES.BIN"), contents);
}

TEST_F(FatVolumeTest, CreateReplacesAFileAndRefusesAReadOnlyOne) {
    fs::path image = makeImage(1440);
    std::string old = test::randomBytes(9000, 5);
    put(image, {{"OLD.DAT", old}, {"LOCKED.DAT", "keep me"}, {"SUB/X", "x"}});
    setAttributesWithMtools(image, "LOCKED.DAT", {"+r"});
    mount(image);
    std::uint64_t freeBefore = fatFreeBytes(volume).value;

    ASSERT_EQ(putFile(volume, "old.dat", "new"), FatError::None);
    expectClean(image);
    EXPECT_EQ(mtoolsRead(image, "OLD.DAT"), "new");
    // 9000 bytes take 18 clusters of 512 bytes and "new" takes one, so replacing the file must
    // give back the other 17.
    EXPECT_EQ(fatFreeBytes(volume).value, freeBefore + 17 * 512);  // 18 clusters -> 1

    // The refusal has to come before anything is cut: CreateTruncate on the read-only file must
    // leave its contents whole.
    for (FatOpenMode mode :
         {FatOpenMode::CreateTruncate, FatOpenMode::ReadWrite, FatOpenMode::Append}) {
        EXPECT_EQ(fatOpenFile(volume, "LOCKED.DAT", mode).error, FatError::AccessDenied);
    }
    EXPECT_EQ(contentsOf(volume, "LOCKED.DAT"), "keep me");
    EXPECT_EQ(fatOpenFile(volume, "SUB", FatOpenMode::CreateTruncate).error, FatError::IsDirectory);
    EXPECT_EQ(fatOpenFile(volume, "MISSING\\A.TXT", FatOpenMode::CreateTruncate).error,
              FatError::PathNotFound);
    // ReadWrite does not create a missing file, unlike CreateTruncate and Append.
    EXPECT_EQ(fatOpenFile(volume, "NEW.TXT", FatOpenMode::ReadWrite).error, FatError::NotFound);
    expectClean(image);
    EXPECT_EQ(mtoolsRead(image, "LOCKED.DAT"), "keep me");
    // The archive bit from mtools and the read-only bit set above are both still there after the
    // refused opens.
    EXPECT_EQ(mattribFlags(image, "LOCKED.DAT"), "AR");
}

TEST_F(FatVolumeTest, SeeksOverwritesAppendsAndTruncates) {
    fs::path image = makeImage(360);
    std::string contents = test::randomBytes(3000, 9);
    put(image, {{"DATA.BIN", contents}});
    mount(image);
    FatResult<FatHandle> file = fatOpenFile(volume, "DATA.BIN", FatOpenMode::ReadWrite);
    ASSERT_TRUE(file.ok());
    // Ten bytes from 1020 end at 1030, so they fall on both sides of the edge at 1024.
    ASSERT_EQ(fatSeekFile(volume, file.value, 1020), FatError::None);  // across a cluster edge
    ASSERT_TRUE(fatWriteFile(volume, file.value, bytesOf("0123456789")).ok());
    contents.replace(1020, 10, "0123456789");
    ASSERT_EQ(fatSeekFile(volume, file.value, 5000), FatError::None);  // past the end
    ASSERT_TRUE(fatWriteFile(volume, file.value, bytesOf("END")).ok());
    // The file was 3000 bytes long and the write starts at 5000. The 2000 bytes between must read
    // as zeros, not as what the clusters held before.
    contents += std::string(2000, '\0') + "END";
    EXPECT_EQ(fatFilePosition(volume, file.value).value, 5003u);
    ASSERT_EQ(fatCloseFile(volume, file.value), FatError::None);
    expectClean(image);
    EXPECT_EQ(mtoolsRead(image, "DATA.BIN"), contents);

    ASSERT_EQ(putFile(volume, "DATA.BIN", "+tail", FatOpenMode::Append), FatError::None);
    // Append creates a file that does not exist yet.
    ASSERT_EQ(putFile(volume, "NEW.LOG", "first", FatOpenMode::Append), FatError::None);
    expectClean(image);
    EXPECT_EQ(mtoolsRead(image, "DATA.BIN"), contents + "+tail");
    EXPECT_EQ(mtoolsRead(image, "NEW.LOG"), "first");

    std::uint64_t freeBefore = fatFreeBytes(volume).value;
    file = fatOpenFile(volume, "DATA.BIN", FatOpenMode::ReadWrite);
    ASSERT_TRUE(file.ok());
    // The cut is made at the handle's position: 5008 bytes in five clusters of 1024 become 1500
    // bytes in two.
    ASSERT_EQ(fatSeekFile(volume, file.value, 1500), FatError::None);
    ASSERT_EQ(fatTruncateFile(volume, file.value), FatError::None);
    expectClean(image);  // the entry is cut before the clusters go, even before close
    ASSERT_EQ(fatCloseFile(volume, file.value), FatError::None);
    expectClean(image);
    EXPECT_EQ(mtoolsRead(image, "DATA.BIN"), contents.substr(0, 1500));
    EXPECT_EQ(fatFreeBytes(volume).value, freeBefore + 3 * 1024);  // 5 clusters -> 2
}

TEST_F(FatVolumeTest, AWrittenFileTakesTheTimeOfItsWriteUnlessTheHandleGaveOne) {
    fs::path image = makeImage(1440);
    put(image, {{"UNTOUCH.TXT", "same"}, {"CHANGED.TXT", "before"}});
    mount(image);
    // The stamp mtools gave the file, kept to show that opening it for writing and closing it
    // without a write leaves the date alone.
    FatTimestamp mtools = fatStat(volume, "UNTOUCH.TXT").value.modified;

    FatResult<FatHandle> file = fatOpenFile(volume, "UNTOUCH.TXT", FatOpenMode::ReadWrite);
    ASSERT_TRUE(file.ok());
    ASSERT_EQ(fatCloseFile(volume, file.value), FatError::None);
    ASSERT_EQ(putFile(volume, "CHANGED.TXT", "after", FatOpenMode::Append), FatError::None);

    const FatTimestamp given{dosDate(1994, 3, 15), dosTime(10, 20, 30)};
    file = fatOpenFile(volume, "GIVEN.TXT", FatOpenMode::CreateTruncate);
    ASSERT_TRUE(file.ok());
    // The date is set before the write on purpose: neither the write nor the close may put the
    // clock's time in its place.
    ASSERT_EQ(fatSetFileDateTime(volume, file.value, given), FatError::None);
    ASSERT_TRUE(fatWriteFile(volume, file.value, bytesOf("written after the date")).ok());
    EXPECT_EQ(fatFileDateTime(volume, file.value).value.date, given.date);
    ASSERT_EQ(fatCloseFile(volume, file.value), FatError::None);
    expectClean(image);

    EXPECT_EQ(fatStat(volume, "UNTOUCH.TXT").value.modified.date, mtools.date);
    EXPECT_EQ(fatStat(volume, "UNTOUCH.TXT").value.modified.time, mtools.time);
    // Appending without a date of its own gives the file the test clock's stamp.
    EXPECT_EQ(fatStat(volume, "CHANGED.TXT").value.modified.date, kClockStamp.date);
    EXPECT_EQ(fatStat(volume, "CHANGED.TXT").value.modified.time, kClockStamp.time);
    EXPECT_EQ(fatStat(volume, "GIVEN.TXT").value.modified.date, given.date);
    EXPECT_EQ(fatStat(volume, "GIVEN.TXT").value.modified.time, given.time);
    std::map<std::string, MdirEntry> listed = mdirEntries(image, "");
    EXPECT_EQ(listed["GIVEN.TXT"].date, "1994-03-15");
    EXPECT_EQ(listed["GIVEN.TXT"].time, "10:20");
    EXPECT_EQ(listed["CHANGED.TXT"].date, "2001-02-03");
    // The hour has no leading zero because mdir pads it with a space, which the parser drops.
    EXPECT_EQ(listed["CHANGED.TXT"].time, "4:05");
}

TEST_F(FatVolumeTest, AttributesGoBothWaysWithMattrib) {
    fs::path image = makeImage(1440);
    put(image, {{"MINE.TXT", "m"}, {"THEIRS.TXT", "t"}, {"SUB/X", "x"}});
    setAttributesWithMtools(image, "THEIRS.TXT", {"-a", "+s", "+h"});
    mount(image);
    // Removing the archive bit leaves just the two that were set.
    EXPECT_EQ(fatGetAttributes(volume, "THEIRS.TXT").value, kAttributeSystem | kAttributeHidden);

    const std::vector<std::pair<std::uint8_t, std::string>> rows = {
        {kAttributeReadOnly, "R"},
        {kAttributeHidden | kAttributeSystem, "HS"},
        {kAttributeArchive | kAttributeReadOnly | kAttributeHidden | kAttributeSystem, "AHRS"},
        {0, ""},
    };
    // Setting attributes replaces the previous set, so no row carries over bits from the one
    // before, and the last row clears them.
    for (const auto& [attributes, flags] : rows) {
        ASSERT_EQ(fatSetAttributes(volume, "mine.txt", attributes), FatError::None);
        EXPECT_EQ(mattribFlags(image, "MINE.TXT"), flags);
        EXPECT_EQ(fatGetAttributes(volume, "MINE.TXT").value, attributes);
    }
    ASSERT_EQ(fatSetAttributes(volume, "SUB", kAttributeHidden), FatError::None);
    // The directory bit was not passed in but stays: a directory must not turn into a file by a
    // change of its attributes.
    EXPECT_EQ(fatGetAttributes(volume, "SUB").value, kAttributeDirectory | kAttributeHidden);
    // The directory and label bits decide what an entry is, so they cannot be given to a file. The
    // root has no entry whose attributes could change.
    EXPECT_EQ(fatSetAttributes(volume, "MINE.TXT", kAttributeDirectory), FatError::AccessDenied);
    EXPECT_EQ(fatSetAttributes(volume, "MINE.TXT", kAttributeVolumeLabel), FatError::AccessDenied);
    EXPECT_EQ(fatSetAttributes(volume, "", 0), FatError::AccessDenied);
    EXPECT_EQ(fatSetAttributes(volume, "NONE.TXT", 0), FatError::NotFound);
    expectClean(image);
    EXPECT_EQ(contentsOf(volume, "SUB\\X"), "x");
}

TEST_F(FatVolumeTest, MakesDirectoriesFiveDeepThatMdirLists) {
    fs::path image = makeImage(720);
    mount(image);
    std::string path;
    for (int level = 1; level <= 5; ++level) {
        // The first level gets no separator: the path grows from "LEVEL1" to "LEVEL1\\LEVEL2" and
        // on to the fifth.
        path.append(level > 1 ? "\\" : "").append(numbered("LEVEL", level));
        ASSERT_EQ(fatMakeDirectory(volume, path), FatError::None) << path;
        // Each file holds its own path, so one found in the wrong directory is recognised by its
        // contents.
        ASSERT_EQ(putFile(volume, path + "\\FILE.TXT", "at " + path), FatError::None);
    }
    expectClean(image);
    // The same directory as `path`, with the separators that mtools takes.
    std::string mtoolsPath = "LEVEL1/LEVEL2/LEVEL3/LEVEL4/LEVEL5";
    std::map<std::string, MdirEntry> deepest = mdirEntries(image, mtoolsPath);
    EXPECT_EQ(deepest.size(), 3u);  // ".", ".." and the file
    EXPECT_EQ(deepest["."].size, "<DIR>");
    EXPECT_EQ(deepest["."].date, "2001-02-03");
    EXPECT_EQ(deepest[".."].date, "2001-02-03");
    // "at " adds 3 to the 34 characters of the path, five names of six and four separators, which
    // makes 37.
    EXPECT_EQ(deepest["FILE.TXT"].size, std::to_string(path.size() + 3));
    EXPECT_EQ(mtoolsRead(image, mtoolsPath + "/FILE.TXT"), "at " + path);
    EXPECT_EQ(mdirEntries(image, "LEVEL1/LEVEL2")["LEVEL3"].size, "<DIR>");
    EXPECT_EQ(contentsOf(volume, "level1\\level2\\level3\\..\\..\\level2\\file.txt"),
              "at LEVEL1\\LEVEL2");

    // A name that is taken gives Exists, whether a directory, a file or the root itself holds it.
    EXPECT_EQ(fatMakeDirectory(volume, "LEVEL1"), FatError::Exists);
    EXPECT_EQ(fatMakeDirectory(volume, "LEVEL1\\LEVEL2\\FILE.TXT"), FatError::Exists);
    EXPECT_EQ(fatMakeDirectory(volume, ""), FatError::Exists);
    EXPECT_EQ(fatMakeDirectory(volume, "NONE\\SUB"), FatError::PathNotFound);
    EXPECT_EQ(fatMakeDirectory(volume, "LEVEL1\\FILE.TXT\\SUB"), FatError::NotDirectory);
    EXPECT_EQ(fatMakeDirectory(volume, "BAD?"), FatError::InvalidName);
    expectClean(image);
}

TEST_F(FatVolumeTest, ASubdirectoryGrowsByAClusterWhenFull) {
    fs::path image = makeImage(1440);  // 512-byte clusters: 16 entries each
    mount(image);
    ASSERT_EQ(fatMakeDirectory(volume, "MANY"), FatError::None);
    // With "." and ".." there are 52 entries at 16 to a cluster, so the directory has to grow
    // three times and ends with four clusters.
    for (int i = 0; i < 50; ++i) {
        std::string name = numbered("MANY\\F", i, ".TXT");
        ASSERT_EQ(putFile(volume, name, numbered("file ", i)), FatError::None) << name;
    }
    expectClean(image);
    std::map<std::string, MdirEntry> listed = mdirEntries(image, "MANY");
    EXPECT_EQ(listed.size(), 52u);
    EXPECT_EQ(mtoolsRead(image, "MANY/F49.TXT"), "file 49");
    // The layer's listing leaves out "." and "..", which mdir counts.
    EXPECT_EQ(fatListDirectory(volume, "MANY").value.size(), 50u);

    // Slots of removed entries are taken again before the directory grows.
    for (int i = 0; i < 10; ++i) {
        ASSERT_EQ(fatRemoveFile(volume, numbered("MANY\\F", i, ".TXT")), FatError::None);
    }
    std::uint64_t freeBefore = fatFreeBytes(volume).value;
    for (int i = 0; i < 10; ++i) {
        // The new files are empty and take no clusters, so a change in the free space could come
        // just from the directory itself.
        ASSERT_EQ(putFile(volume, numbered("MANY\\G", i, ".TXT"), ""), FatError::None);
    }
    EXPECT_EQ(fatFreeBytes(volume).value, freeBefore);
    expectClean(image);
    EXPECT_EQ(mdirEntries(image, "MANY").size(), 52u);
}

TEST_F(FatVolumeTest, AFullRootDirectoryGivesRootFull) {
    // The root directory has a fixed size and cannot grow like a subdirectory. 16 entries make it
    // quick to fill.
    fs::path image = makeImage(1440, {"-r", "16"});
    mount(image);
    ASSERT_EQ(fatMakeDirectory(volume, "SUB"), FatError::None);
    // SUB holds the first of the 16 entries, so 15 files fill the rest.
    for (int i = 1; i < 16; ++i) {
        ASSERT_EQ(putFile(volume, numbered("F", i), "x"), FatError::None) << i;
    }
    EXPECT_EQ(putFile(volume, "ONEMORE", "x"), FatError::RootFull);
    EXPECT_EQ(fatMakeDirectory(volume, "MOREDIR"), FatError::RootFull);
    // Both paths name the same entry, so this rename needs no free one and succeeds in a full
    // directory.
    EXPECT_EQ(fatRename(volume, "SUB\\..\\F1", "F1", false), FatError::None);
    ASSERT_EQ(putFile(volume, "SUB\\INSIDE", "fine"), FatError::None);
    // Moving to the root needs a new entry there. When none is free the old entry must stay, or
    // the file would have no name at all.
    EXPECT_EQ(fatRename(volume, "SUB\\INSIDE", "MOVED", false), FatError::RootFull);
    EXPECT_EQ(contentsOf(volume, "SUB\\INSIDE"), "fine");  // not lost on the way
    expectClean(image);
    // One removed file makes room for exactly one new entry.
    ASSERT_EQ(fatRemoveFile(volume, "F7"), FatError::None);
    EXPECT_EQ(putFile(volume, "ONEMORE", "y"), FatError::None);
    expectClean(image);
    EXPECT_EQ(mtoolsRead(image, "ONEMORE"), "y");
    EXPECT_EQ(mdirEntries(image, "").size(), 16u);
}

TEST_F(FatVolumeTest, AFullDisketteGivesNoSpaceAndStaysConsistent) {
    fs::path image = makeImage(160);
    mount(image);
    const std::uint64_t freeAtStart = fatFreeBytes(volume).value;
    // 5000 bytes more than fit, so the loop below ends with an error before the data runs out.
    std::string data = test::randomBytes(static_cast<std::size_t>(freeAtStart) + 5000, 11);
    FatResult<FatHandle> file = fatOpenFile(volume, "BIG.BIN", FatOpenMode::CreateTruncate);
    ASSERT_TRUE(file.ok());
    std::size_t total = 0;
    FatResult<std::size_t> written;
    do {
        written =
            fatWriteFile(volume, file.value, bytesOf(std::string_view(data).substr(total, 3001)));
        // A write that runs out of space still reports the bytes it stored, so they are counted
        // before the error ends the loop. Pieces of 3001 bytes do not line up with clusters, so
        // the last one is cut inside.
        total += written.value;
    } while (written.ok());
    EXPECT_EQ(written.error, FatError::NoSpace);
    EXPECT_EQ(total, freeAtStart);  // every cluster, the last one full
    // The handle stays usable after NoSpace, and its size covers just the bytes that were stored.
    EXPECT_EQ(fatFileSize(volume, file.value).value, total);
    ASSERT_EQ(fatCloseFile(volume, file.value), FatError::None);
    expectClean(image);
    EXPECT_EQ(mtoolsRead(image, "BIG.BIN"), data.substr(0, total));
    EXPECT_EQ(fatFreeBytes(volume).value, 0u);
    EXPECT_EQ(mdirFreeBytes(image), 0u);

    // A partly written file keeps what fit, its chain as long as its size.
    ASSERT_EQ(fatRemoveFile(volume, "BIG.BIN"), FatError::None);
    ASSERT_EQ(putFile(volume, "FILLER", data.substr(0, freeAtStart - 3000)), FatError::None);
    // The filler's last cluster is rounded up, so what remains is measured here and not taken to
    // be 3000.
    const std::uint64_t left = fatFreeBytes(volume).value;
    ASSERT_GT(left, 0u);
    // putFile() closes the file after the failed write, so the entry gets the size of the part
    // that fitted.
    EXPECT_EQ(putFile(volume, "PARTIAL", data.substr(0, 9000)), FatError::NoSpace);
    // The entry is made and the write then finds no cluster, so an empty file remains. The
    // directory below needs a cluster from the start and leaves no entry.
    EXPECT_EQ(putFile(volume, "EMPTY", "x"), FatError::NoSpace);
    EXPECT_EQ(fatMakeDirectory(volume, "DIR"), FatError::NoSpace);
    expectClean(image);
    FatResult<FatEntryInfo> partial = fatStat(volume, "PARTIAL");
    ASSERT_TRUE(partial.ok());
    EXPECT_EQ(partial.value.size, left);
    EXPECT_EQ(mtoolsRead(image, "PARTIAL"), data.substr(0, partial.value.size));
    EXPECT_EQ(fatStat(volume, "EMPTY").value.size, 0u);
    EXPECT_EQ(fatStat(volume, "DIR").error, FatError::NotFound);

    ASSERT_EQ(fatRemoveFile(volume, "PARTIAL"), FatError::None);
    ASSERT_EQ(fatRemoveFile(volume, "FILLER"), FatError::None);
    ASSERT_EQ(fatRemoveFile(volume, "EMPTY"), FatError::None);
    // With the files gone, the space is back to the starting value: no cluster was lost on the
    // failed writes.
    EXPECT_EQ(fatFreeBytes(volume).value, freeAtStart);
    expectClean(image);
}

// --- Rename and remove ---

TEST_F(FatVolumeTest, RenameTakesItsFinalNameOverAnExistingFile) {
    fs::path image = makeImage(1440);
    std::string old = test::randomBytes(20000, 1);
    put(image, {{"FINAL.DAT", old}, {"LOCKED.DAT", "l"}, {"SUB/INNER.TXT", "i"}});
    setAttributesWithMtools(image, "LOCKED.DAT", {"+r"});
    mount(image);
    // Measured before the new file is written, as the sum further down counts both files.
    std::uint64_t freeBefore = fatFreeBytes(volume).value;
    std::string fresh = test::randomBytes(3000, 2);
    ASSERT_EQ(putFile(volume, "FINAL.$$$", fresh), FatError::None);

    // Five refusals in a row, each for another reason. The old target has to come through them
    // whole, so the checks must precede its removal.
    EXPECT_EQ(fatRename(volume, "FINAL.$$$", "FINAL.DAT", false), FatError::Exists);
    EXPECT_EQ(fatRename(volume, "FINAL.$$$", "LOCKED.DAT", true), FatError::AccessDenied);
    EXPECT_EQ(fatRename(volume, "FINAL.$$$", "SUB", true), FatError::IsDirectory);
    EXPECT_EQ(fatRename(volume, "NONE.$$$", "FINAL.DAT", true), FatError::NotFound);
    EXPECT_EQ(fatRename(volume, "FINAL.$$$", "BAD*.DAT", true), FatError::InvalidName);
    expectClean(image);
    EXPECT_EQ(mtoolsRead(image, "FINAL.DAT"), old);

    ASSERT_EQ(fatRename(volume, "FINAL.$$$", "final.dat", true), FatError::None);
    expectClean(image);
    EXPECT_EQ(mtoolsRead(image, "FINAL.DAT"), fresh);
    EXPECT_FALSE(mdirEntries(image, "").count("FINAL.$$$"));
    // The old 20000 bytes gave back 40 clusters of 512, and the new 3000 bytes hold 6.
    EXPECT_EQ(fatFreeBytes(volume).value, freeBefore + 40 * 512 - 6 * 512);

    // Into another directory, over a file there, and a directory in its own.
    ASSERT_EQ(fatRename(volume, "FINAL.DAT", "SUB\\INNER.TXT", true), FatError::None);
    ASSERT_EQ(fatRename(volume, "SUB", "RENAMED", false), FatError::None);
    EXPECT_EQ(fatRename(volume, "RENAMED", "LOCKED.DAT\\..\\RENAMED\\SUB", false),
              FatError::AccessDenied);  // a directory does not change its parent
    expectClean(image);
    EXPECT_EQ(mtoolsRead(image, "RENAMED/INNER.TXT"), fresh);
    EXPECT_EQ(mdirEntries(image, "").count("FINAL.DAT"), 0u);
    // The entries are ".", ".." and INNER.TXT: the file moved in replaced the one there and did
    // not stand beside it.
    EXPECT_EQ(mdirEntries(image, "RENAMED").size(), 3u);
}

TEST_F(FatVolumeTest, RemovesFilesAndEmptyDirectoriesOnly) {
    fs::path image = makeImage(720);
    put(image, {{"GONE.TXT", test::randomBytes(5000, 3)},
                {"LOCKED.TXT", "l"},
                {"FULL/INSIDE.TXT", "i"},
                {"EMPTY/X", "x"}});
    setAttributesWithMtools(image, "LOCKED.TXT", {"+r"});
    mount(image);
    std::uint64_t freeBefore = fatFreeBytes(volume).value;
    ASSERT_EQ(fatRemoveFile(volume, "gone.txt"), FatError::None);
    // 5000 bytes took five clusters of 1024.
    EXPECT_EQ(fatFreeBytes(volume).value, freeBefore + 5 * 1024);
    EXPECT_EQ(fatRemoveFile(volume, "GONE.TXT"), FatError::NotFound);
    EXPECT_EQ(fatRemoveFile(volume, "LOCKED.TXT"), FatError::AccessDenied);
    EXPECT_EQ(fatRemoveFile(volume, "FULL"), FatError::IsDirectory);
    // The root is refused by both calls, but with different errors: here it is a directory where a
    // file was wanted, and fatRemoveDirectory() denies access.
    EXPECT_EQ(fatRemoveFile(volume, ""), FatError::IsDirectory);
    EXPECT_EQ(fatRemoveDirectory(volume, "FULL"), FatError::NotEmpty);
    EXPECT_EQ(fatRemoveDirectory(volume, "LOCKED.TXT"), FatError::NotDirectory);
    EXPECT_EQ(fatRemoveDirectory(volume, "\\"), FatError::AccessDenied);
    // Once the file is gone, "." and ".." are still in the directory; they do not count against
    // its being empty.
    ASSERT_EQ(fatRemoveFile(volume, "EMPTY\\X"), FatError::None);
    ASSERT_EQ(fatRemoveDirectory(volume, "EMPTY"), FatError::None);
    expectClean(image);
    std::map<std::string, MdirEntry> listed = mdirEntries(image, "");
    EXPECT_EQ(listed.size(), 2u);
    EXPECT_TRUE(listed.count("LOCKED.TXT") && listed.count("FULL"));
    EXPECT_EQ(fatFreeBytes(volume).value, mdirFreeBytes(image));
}

TEST_F(FatVolumeTest, OpenFilesAreNotRemovedNorOpenedTwiceForWriting) {
    fs::path image = makeImage(1440);
    put(image, {{"SHARED.TXT", "shared"}, {"SUB/X", "x"}});
    mount(image);
    // Two handles may read the same file at once, but while they are open it can be neither
    // written, removed nor moved.
    FatResult<FatHandle> reader = fatOpenFile(volume, "SHARED.TXT", FatOpenMode::Read);
    FatResult<FatHandle> second = fatOpenFile(volume, "SHARED.TXT", FatOpenMode::Read);
    ASSERT_TRUE(reader.ok() && second.ok());
    EXPECT_EQ(fatOpenFile(volume, "SHARED.TXT", FatOpenMode::ReadWrite).error,
              FatError::AccessDenied);
    EXPECT_EQ(fatRemoveFile(volume, "SHARED.TXT"), FatError::AccessDenied);
    EXPECT_EQ(fatRename(volume, "SHARED.TXT", "SUB\\SHARED.TXT", false), FatError::AccessDenied);
    ASSERT_EQ(fatCloseFile(volume, reader.value), FatError::None);
    ASSERT_EQ(fatCloseFile(volume, second.value), FatError::None);
    // A closed handle is refused, so closing twice cannot hit a file opened later.
    EXPECT_EQ(fatCloseFile(volume, second.value), FatError::InvalidHandle);

    FatResult<FatHandle> writer = fatOpenFile(volume, "SHARED.TXT", FatOpenMode::CreateTruncate);
    ASSERT_TRUE(writer.ok());
    // A writer shuts out readers too.
    EXPECT_EQ(fatOpenFile(volume, "SHARED.TXT", FatOpenMode::Read).error, FatError::AccessDenied);
    // The right slot with a wrong serial: the slot number alone does not make a handle valid, so
    // an old handle is told from a newer one in the same slot.
    EXPECT_EQ(fatReadFile(volume, {writer.value.slot, writer.value.serial + 1}, {}).error,
              FatError::InvalidHandle);
    ASSERT_TRUE(fatWriteFile(volume, writer.value, bytesOf("renamed while open")).ok());
    // A new name in the same directory is allowed while the file is open for writing. The close
    // has to record size and date in the renamed entry, which the read through mtools shows.
    ASSERT_EQ(fatRename(volume, "SHARED.TXT", "OTHER.TXT", false), FatError::None);
    ASSERT_EQ(fatCloseFile(volume, writer.value), FatError::None);
    expectClean(image);
    EXPECT_EQ(mtoolsRead(image, "OTHER.TXT"), "renamed while open");

    FatResult<FatHandle> readOnly = fatOpenFile(volume, "OTHER.TXT", FatOpenMode::Read);
    ASSERT_TRUE(readOnly.ok());
    EXPECT_EQ(fatWriteFile(volume, readOnly.value, bytesOf("no")).error, FatError::AccessDenied);
    EXPECT_EQ(fatCloseFile(volume, readOnly.value), FatError::None);
}

// --- The device ---

TEST_F(FatVolumeTest, AReadOnlyVolumeIsReadButNeverWritten) {
    fs::path image = makeImage(1440);
    put(image, {{"A.TXT", "a"}, {"SUB/B.TXT", "b"}});
    // Compared at the very end, after three ways of mounting, to show that no refused change
    // reached the file.
    const std::string before = test::readFile(image);
    mount(image, false);
    EXPECT_EQ(contentsOf(volume, "SUB\\B.TXT"), "b");
    // Each changing call is tried, since each has to test for write protection itself before it
    // alters anything.
    EXPECT_EQ(fatOpenFile(volume, "A.TXT", FatOpenMode::ReadWrite).error, FatError::WriteProtected);
    EXPECT_EQ(putFile(volume, "NEW.TXT", "n"), FatError::WriteProtected);
    EXPECT_EQ(fatMakeDirectory(volume, "DIR"), FatError::WriteProtected);
    EXPECT_EQ(fatRemoveFile(volume, "A.TXT"), FatError::WriteProtected);
    EXPECT_EQ(fatRename(volume, "A.TXT", "C.TXT", false), FatError::WriteProtected);
    EXPECT_EQ(fatSetAttributes(volume, "A.TXT", 0), FatError::WriteProtected);
    fatCloseVolume(volume);

    // A file the host opened for reading only, mounted as if it could be written.
    Host& host = test::systemHost();
    auto file = host.openFile(kWorkingDirectory, test::hostText(image), HostOpen::Image);
    ASSERT_TRUE(file);
    ASSERT_EQ(fatMountFile(volume, *file, true), FatError::None);
    EXPECT_EQ(putFile(volume, "NEW.TXT", "n"), FatError::WriteProtected);
    EXPECT_EQ(fatMakeDirectory(volume, "DIR"), FatError::WriteProtected);
    // The volume goes first and the file after it. fatMountFile() was given a file the test had
    // opened, so the test closes it.
    fatCloseVolume(volume);
    host.closeFile(*file);

    // An image without write permission is a write-protected diskette, even for root.
    fs::permissions(image, fs::perms::owner_read | fs::perms::group_read);
    mount(image, true);
    // The mount asked for writing and still succeeds; the volume turns read-only instead of
    // failing.
    EXPECT_FALSE(volume.writable);
    EXPECT_EQ(contentsOf(volume, "A.TXT"), "a");
    EXPECT_EQ(putFile(volume, "NEW.TXT", "n"), FatError::WriteProtected);
    fatCloseVolume(volume);
    EXPECT_EQ(test::readFile(image), before);
}

TEST_F(FatVolumeTest, AVolumeInsideALargerFileStaysInsideItsRange) {
    fs::path image = makeImage(1440);
    put(image, {{"OLD.TXT", "old"}});
    // The filler bytes are neither zero nor the same on both sides, so a write outside the range
    // would show, and on which side.
    const std::string prefix(8192, '\xAA');
    const std::string suffix(4096, '\xBB');
    fs::path disk = dir / "disk.bin";
    test::writeFile(disk, prefix + test::readFile(image) + suffix);
    // The volume starts 8192 bytes into the file and is 1440 * 1024 = 1474560 bytes long.
    ASSERT_EQ(fatOpenVolume(volume, disk.string(), true, prefix.size(), 1474560), FatError::None);
    volume.clock = testClock;
    EXPECT_EQ(contentsOf(volume, "OLD.TXT"), "old");
    ASSERT_EQ(fatMakeDirectory(volume, "DIR"), FatError::None);
    // Measured after the directory was made, so this fills every cluster left, up to the last one
    // in front of the suffix. The four extra bytes must fail and not run over into it.
    std::string big = test::randomBytes(static_cast<std::size_t>(fatFreeBytes(volume).value), 4);
    EXPECT_EQ(putFile(volume, "DIR\\BIG.BIN", big + "more"), FatError::NoSpace);
    fatCloseVolume(volume);

    std::string all = test::readFile(disk);
    ASSERT_EQ(all.size(), prefix.size() + 1474560 + suffix.size());
    EXPECT_EQ(all.substr(0, prefix.size()), prefix);
    EXPECT_EQ(all.substr(all.size() - suffix.size()), suffix);
    // The range is cut out into an image of its own, because the tools expect the volume at the
    // start of the file.
    test::writeFile(image, all.substr(prefix.size(), 1474560));
    expectClean(image);
    EXPECT_EQ(mtoolsRead(image, "DIR/BIG.BIN"), big);
}

TEST_F(FatVolumeTest, ARemountReadsAnotherDisketteAndDropsWhatWasOpen) {
    fs::path first = makeImage(1440, {"-n", "FIRST"});
    fs::path second = makeImage(720, {"-n", "SECOND"});
    put(first, {{"ONE.TXT", "one"}});
    put(second, {{"TWO.TXT", "two"}});
    fs::path drive = dir / "drive.img";
    // A copy stands in for the drive, so `first` keeps its bytes.
    fs::copy_file(first, drive);
    mount(drive);
    EXPECT_EQ(volume.label, "FIRST");
    FatResult<FatHandle> file = fatOpenFile(volume, "ONE.TXT", FatOpenMode::Read);
    ASSERT_TRUE(file.ok());
    FatSearch search;
    ASSERT_TRUE(fatFindFirst(volume, "*.*", 0, search).ok());

    {
        // The same file takes the other diskette's bytes, as a drive takes another diskette.
        std::ofstream swap(drive, std::ios::binary | std::ios::trunc);
        swap << test::readFile(second);
    }
    ASSERT_EQ(fatRemount(volume), FatError::None);
    EXPECT_EQ(volume.label, "SECOND");
    // Sectors, not kilobytes: 720 * 1024 / 512 = 1440, half of what the first diskette had.
    EXPECT_EQ(volume.layout.totalSectors, 1440u);
    // A handle or a search from the old diskette must not be applied to the clusters of the new
    // one, so both are refused after the remount.
    EXPECT_EQ(fatReadFile(volume, file.value, {}).error, FatError::InvalidHandle);
    EXPECT_EQ(fatFindNext(volume, search).error, FatError::InvalidHandle);
    EXPECT_EQ(contentsOf(volume, "TWO.TXT"), "two");
    EXPECT_EQ(fatStat(volume, "ONE.TXT").error, FatError::NotFound);
}

TEST_F(FatVolumeTest, ALoopDeviceIsAVolumeToo) {
    SKIP_UNDER_NODE("its C library reaches no block devices");
    fs::path image = makeImage(1440);
    std::string device = test::attachLoopDevice(image, false);
    // Setting up a loop device can need rights the test lacks; without it the test is skipped, not
    // failed.
    if (device.empty()) {
        GTEST_SKIP() << "no loop device can be set up here (losetup, root)";
    }
    // EXPECT, not ASSERT, up to the detach: leaving the test early would leave the device
    // attached.
    EXPECT_EQ(fatOpenVolume(volume, device, true), FatError::None);
    volume.clock = testClock;
    EXPECT_TRUE(volume.blockDevice);
    EXPECT_EQ(putFile(volume, "DEVICE.TXT", "through the device"), FatError::None);
    fatCloseVolume(volume);
    test::detachLoopDevice(device);
    // The check runs on the image file after the device is gone, so it also covers that the writes
    // reached the file.
    expectClean(image);
    EXPECT_EQ(mtoolsRead(image, "DEVICE.TXT"), "through the device");

    device = test::attachLoopDevice(image, true);
    // A device could be attached a moment ago, so this time a failure counts as one.
    ASSERT_FALSE(device.empty());
    EXPECT_EQ(fatOpenVolume(volume, device, true), FatError::None);
    EXPECT_FALSE(volume.writable);
    EXPECT_EQ(contentsOf(volume, "DEVICE.TXT"), "through the device");
    EXPECT_EQ(putFile(volume, "NO.TXT", "no"), FatError::WriteProtected);
    fatCloseVolume(volume);
    test::detachLoopDevice(device);
}

// --- Damaged and hostile images ---

struct HostileImageTest : FatVolumeTest {
    // A 1.44 MB image with a file of three clusters and a directory holding one file.
    void SetUp() override {
        FatVolumeTest::SetUp();
        // A skip in the base class returns from its own SetUp() alone; without this check the
        // tools would be called even though they are missing.
        if (IsSkipped()) {
            return;
        }
        image = makeImage(1440);
        // 1500 bytes take three clusters of 512, the last with 36 bytes to spare; the tests on
        // chains and sizes rely on that.
        put(image, {{"FILE.BIN", test::randomBytes(1500, 8)}, {"SUB/INNER.TXT", "inner"}});
        bytes = test::readFile(image);
        layout = rawLayout(bytes);
        fileEntry = rawEntry(bytes, layout.rootStart, "FILE    BIN");
        subEntry = rawEntry(bytes, layout.rootStart, "SUB        ");
    }
    // Puts changed bytes in place of the image and mounts them. The volume is closed first so that
    // the file is not replaced under it; on the first call of a test nothing is mounted yet. The
    // result is returned, not asserted, as some tests expect a refusal.
    FatError remountWith(const std::string& changed) {
        fatCloseVolume(volume);
        test::writeFile(image, changed);
        return fatOpenVolume(volume, image.string(), true);
    }

    fs::path image;
    // The undamaged image. Tests change copies of it, so no damage carries over from one case to
    // the next.
    std::string bytes;
    RawLayout layout{};
    // Byte offsets of the two directory entries in `bytes`, valid for the copies as well.
    std::size_t fileEntry = 0;
    std::size_t subEntry = 0;
};

TEST_F(HostileImageTest, ABootSectorThatNamesNoFatFileSystemIsRefused) {
    struct Row {
        const char* what;
        std::size_t offset;
        std::string value;
        FatError error;
    };
    // The values are little-endian: "\\x80\\x01" is 0x0180 or 384. Those with zero bytes give
    // their length, because a plain literal would end at the first zero.
    const std::vector<Row> rows = {
        {"bytes per sector 0", 11, std::string("\0\0", 2), FatError::NotFat},
        {"bytes per sector 384", 11, std::string("\x80\x01", 2), FatError::NotFat},
        {"bytes per sector 8192", 11, std::string("\0\x20", 2), FatError::NotFat},
        {"sectors per cluster 0", 13, std::string("\0", 1), FatError::NotFat},
        {"sectors per cluster 3", 13, "\x03", FatError::NotFat},
        {"no reserved sector", 14, std::string("\0\0", 2), FatError::NotFat},
        {"no FAT", 16, std::string("\0", 1), FatError::NotFat},
        {"no root directory", 17, std::string("\0\0", 2), FatError::NotFat},
        {"no sectors", 19, std::string("\0\0", 2), FatError::NotFat},
        {"no sectors per FAT", 22, std::string("\0\0", 2), FatError::NotFat},
        {"a FAT too small for its clusters", 22, std::string("\x01\0", 2), FatError::NotFat},
        {"FATs larger than the disk", 22, "\xFF\xFF", FatError::NotFat},
        {"more sectors than the FAT can map", 19, "\xFF\xFF", FatError::NotFat},
        {"a zeroed parameter block", 11, std::string(25, '\0'), FatError::NotFat},
    };
    for (const Row& row : rows) {
        std::string changed = bytes;
        changed.replace(row.offset, row.value.size(), row.value);
        EXPECT_EQ(remountWith(changed), row.error) << row.what;
        // A refused mount leaves no volume behind, so later calls report NotMounted and do not
        // work with half-read values.
        EXPECT_EQ(fatStat(volume, "FILE.BIN").error, FatError::NotMounted) << row.what;
        EXPECT_EQ(putFile(volume, "X", "x"), FatError::NotMounted) << row.what;
    }
    // Too short for a boot sector; the empty file below is the extreme case.
    EXPECT_EQ(remountWith(bytes.substr(0, 40)), FatError::NotFat);
    EXPECT_EQ(remountWith(""), FatError::NotFat);
}

TEST_F(HostileImageTest, FatThirtyTwoIsRefused) {
    // A disk of its own, as FAT32 needs a larger one. The error differs from NotFat: the file
    // system is recognised but not supported.
    fs::path big = makeImage(40000, {"-F", "32"});
    EXPECT_EQ(fatOpenVolume(volume, big.string(), true), FatError::Unsupported);
}

TEST_F(HostileImageTest, ADos1DisketteWithoutParameterBlockIsReadByItsMediaByte) {
    fs::path image360 = makeImage(360);  // the DOS layout of a 360 KB diskette, media 0xFD
    put(image360, {{"OLD.TXT", "from DOS 1"}});
    std::string old = test::readFile(image360);
    // Clears bytes 11 to 61, which include the media byte of the parameter block. What is left to
    // tell the size by is the media byte that starts the FAT.
    old.replace(11, 51, std::string(51, '\0'));
    test::writeFile(image360, old);
    ASSERT_EQ(fatOpenVolume(volume, image360.string(), false), FatError::None);
    EXPECT_EQ(volume.layout.clusterBytes, 1024u);
    EXPECT_EQ(contentsOf(volume, "OLD.TXT"), "from DOS 1");
}

TEST_F(HostileImageTest, BadClusterChainsGiveCorruptNeverAHang) {
    // The rows that use first + 1 and first + 2 rely on the file's three clusters lying in a row,
    // as they do when it is copied to an empty disk.
    const std::uint32_t first = rawCluster(bytes, fileEntry);
    const std::uint32_t sub = rawCluster(bytes, subEntry);
    struct Row {
        const char* what;
        std::function<void(std::string&)> change;
        const char* path;  // opened for reading
    };
    // The targets are chosen for a disk of 2880 sectors with one sector to a cluster: 3000, 0x0FF0
    // and 0x0E00 lie past its end, while 2000 is inside it but free. The loop runs first, first +
    // 1, first + 2 and back to first.
    const std::vector<Row> rows = {
        {"a file's chain loops back",
         [&](std::string& b) { setRawFat12(b, layout, first + 2, first); }, "FILE.BIN"},
        {"a file's chain points past the end",
         [&](std::string& b) { setRawFat12(b, layout, first, 3000); }, "FILE.BIN"},
        {"a file's chain runs into a free cluster",
         [&](std::string& b) { setRawFat12(b, layout, first + 1, 2000); }, "FILE.BIN"},
        {"a file's chain points at the reserved cluster 1",
         [&](std::string& b) { setRawFat12(b, layout, first, 1); }, "FILE.BIN"},
        {"a file starts past the end",
         [&](std::string& b) { b.replace(fileEntry + 26, 2, "\xF0\x0F"); }, "FILE.BIN"},
        {"a directory's chain loops onto itself",
         [&](std::string& b) { setRawFat12(b, layout, sub, sub); }, "SUB\\INNER.TXT"},
        {"a directory starts past the end",
         [&](std::string& b) { b.replace(subEntry + 26, 2, std::string("\x00\x0E", 2)); },
         "SUB\\INNER.TXT"},
        {"a directory starts at cluster 0, the root",
         [&](std::string& b) { b.replace(subEntry + 26, 2, std::string(2, '\0')); },
         "SUB\\INNER.TXT"},
    };
    for (const Row& row : rows) {
        std::string changed = bytes;
        row.change(changed);
        // The mount succeeds, as the boot sector is whole; the damage shows when the path is used.
        ASSERT_EQ(remountWith(changed), FatError::None) << row.what;
        FatError error = FatError::None;
        contentsOf(volume, row.path, 4096, &error);
        // For reading, the error may come from the open or from a later read; contentsOf() reports
        // either one.
        EXPECT_EQ(error, FatError::Corrupt) << row.what;
        // For writing, the open itself has to refuse, before a damaged chain can be changed.
        EXPECT_EQ(fatOpenFile(volume, row.path, FatOpenMode::ReadWrite).error, FatError::Corrupt)
            << row.what;
        EXPECT_EQ(fatRemoveFile(volume, row.path), FatError::Corrupt) << row.what;
        // Damage to one chain must not take the rest of the volume with it: the root can be listed
        // and new files written and read.
        EXPECT_TRUE(fatListDirectory(volume, "").ok()) << row.what;
        EXPECT_EQ(putFile(volume, "NEW.TXT", "still works"), FatError::None) << row.what;
        EXPECT_EQ(contentsOf(volume, "NEW.TXT"), "still works") << row.what;
    }
}

TEST_F(HostileImageTest, EntriesPastTheEndOfADirectoryStayHidden) {
    // An entry that starts with 0 ends the directory; what follows is left-over bytes.
    std::string changed = bytes;
    // SUB is the last entry in use, so the slot behind it holds the 0 that ends the directory. The
    // ghost goes one slot further, where that mark hides it.
    std::size_t end = rawEntry(changed, layout.rootStart, "SUB        ") + 32;
    changed.replace(end + 32, 32, changed.substr(fileEntry, 32));
    changed.replace(end + 32, 11, "GHOST   BIN");
    ASSERT_EQ(remountWith(changed), FatError::None);
    EXPECT_EQ(fatStat(volume, "GHOST.BIN").error, FatError::NotFound);
    // The new file overwrites the end mark, so the directory must be ended again behind it, or
    // GHOST.BIN would appear in the listing below.
    ASSERT_EQ(putFile(volume, "NEW.TXT", "new"), FatError::None);  // takes the end slot
    std::set<std::string> names;
    for (const FatEntryInfo& entry : fatListDirectory(volume, "").value) {
        names.insert(entry.name);
    }
    EXPECT_EQ(names, (std::set<std::string>{"FILE.BIN", "SUB", "NEW.TXT"}));
    fatCloseVolume(volume);
    expectClean(image);
}

TEST_F(HostileImageTest, ASizeLargerThanItsChainReadsWhatTheChainHolds) {
    std::string changed = bytes;
    // The size field at byte 28 claims nearly 4 GB, while the chain still has its three clusters.
    changed.replace(fileEntry + 28, 4, "\xFF\xFF\xFF\xFF");
    ASSERT_EQ(remountWith(changed), FatError::None);
    FatError error = FatError::None;
    std::string contents = contentsOf(volume, "FILE.BIN", 4096, &error);
    EXPECT_EQ(error, FatError::Corrupt);
    // 1536 bytes: the 1500 of the file and the rest of its last cluster, handed over before the
    // error.
    EXPECT_EQ(contents.size(), 3u * 512);  // the three clusters it has
    EXPECT_EQ(contents.substr(0, 1500), test::randomBytes(1500, 8));
    // Appending needs the place where the size says the file ends, which the chain does not reach.
    EXPECT_EQ(fatOpenFile(volume, "FILE.BIN", FatOpenMode::Append).error, FatError::Corrupt);
}

TEST_F(HostileImageTest, ATruncatedImageIsReadUpToItsEndAndNeverGrows) {
    EXPECT_EQ(remountWith(bytes.substr(0, 5000)), FatError::Corrupt);  // ends inside the FAT
    // Cut behind the files: the clusters past the end are neither read nor allocated.
    std::size_t cut = layout.dataStart + 100 * 512;
    ASSERT_EQ(remountWith(bytes.substr(0, cut)), FatError::None);
    EXPECT_EQ(contentsOf(volume, "SUB\\INNER.TXT"), "inner");
    // Less than 100 clusters, because the file and the directory already hold some of them.
    EXPECT_LT(fatFreeBytes(volume).value, 100u * 512);
    std::string big(200 * 512, 'x');
    // 200 clusters are wanted and fewer than 100 are there; running out must not make the image
    // longer.
    EXPECT_EQ(putFile(volume, "BIG.BIN", big), FatError::NoSpace);
    EXPECT_EQ(fs::file_size(image), cut);
    std::uint32_t size = fatStat(volume, "BIG.BIN").value.size;
    EXPECT_GT(size, 0u);
    EXPECT_EQ(contentsOf(volume, "BIG.BIN"), big.substr(0, size));

    // A file whose clusters lie past the end: a read error, not garbage.
    std::string changed = bytes.substr(0, cut);
    changed.replace(fileEntry + 26, 2, std::string("\x00\x08", 2));  // cluster 2048
    changed.replace(fileEntry + 28, 4, std::string("\x10\0\0\0", 4));
    // Marks 2048 as the end of a chain. The number fits the layout and the chain is sound, so the
    // fault is a failed read, IoError, and not Corrupt.
    setRawFat12(changed, layout, 2048, 0xFFF);
    ASSERT_EQ(remountWith(changed), FatError::None);
    FatError error = FatError::None;
    contentsOf(volume, "FILE.BIN", 4096, &error);
    EXPECT_EQ(error, FatError::IoError);
}

// Random damage to the boot sector, the FATs and the directories: every operation ends with a
// result, and the image file keeps its size.
TEST_F(HostileImageTest, RandomDamageNeverCrashesHangsOrGrowsTheImage) {
    // A fixed seed, so a round that fails can be run again with the same damage.
    std::mt19937 random(1234);
    // Covers the boot sector, the FATs, the root directory and the first eight data sectors, where
    // the two files and the directory lie.
    const std::size_t damaged = layout.dataStart + 8 * 512;
    for (int round = 0; round < 150; ++round) {
        std::string changed = bytes;
        // Every third round changes the parameter block alone (bytes 11 to 23): odd sector and
        // cluster sizes and counts, which often still mount.
        bool parameterBlock = round % 3 == 0;
        // One or two changes to the parameter block, up to 40 elsewhere: more in the block would
        // have nearly every mount refused and leave little to test.
        int changes = 1 + static_cast<int>(random() % (parameterBlock ? 2 : 40));
        for (int i = 0; i < changes; ++i) {
            // 11 + 0 to 12 gives the bytes 11 to 23.
            std::size_t at = parameterBlock ? 11 + random() % 13 : random() % damaged;
            // At least a quarter of the changes write 0xFF, which makes extreme sizes, counts and
            // cluster numbers more frequent than chance would.
            changed[at] = static_cast<char>(random() % 4 == 0 ? 0xFF : random());
        }
        // A refusal is a good result too; the round ends there because nothing is mounted.
        if (remountWith(changed) != FatError::None) {
            continue;
        }
        std::function<void(const std::string&, int)> walk = [&](const std::string& path,
                                                                int depth) {
            FatResult<std::vector<FatEntryInfo>> listed = fatListDirectory(volume, path);
            // The error of the listing is not looked at: whatever entries it did return are
            // followed.
            for (const FatEntryInfo& entry : listed.value) {
                std::string child = path.empty() ? entry.name : path + "\\" + entry.name;
                // Damaged directories can lead back to one another, so the test limits its own
                // descent to four levels below the root.
                if (entry.isDirectory() && depth < 4) {
                    walk(child, depth + 1);
                } else if (!entry.isDirectory()) {
                    // The contents may be anything, but contentsOf() still checks that a file it
                    // opened can be closed without an error.
                    contentsOf(volume, child, 4096);
                }
            }
        };
        walk("", 0);
        FatSearch search;
        // No guard here: the search itself has to come to an end on a damaged directory.
        for (FatResult<FatEntryInfo> found = fatFindFirst(volume, "*.*", 0x3F, search); found.ok();
             found = fatFindNext(volume, search)) {
        }
        (void)putFile(volume, "NEW.TXT", test::randomBytes(3000, round));
        (void)fatMakeDirectory(volume, "NEWDIR");
        (void)putFile(volume, "NEWDIR\\IN.TXT", "in");
        (void)fatRename(volume, "NEW.TXT", "FILE.BIN", true);
        (void)fatRemoveFile(volume, "SUB\\INNER.TXT");
        fatCloseVolume(volume);
        // Checked after the close, so writes made while closing are covered as well.
        EXPECT_EQ(fs::file_size(image), bytes.size()) << "round " << round;
    }
}

}  // namespace
}  // namespace regen
