// Packages built by the package builder, read back through the program's own decoder.
#include "pack/package.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>

#if !defined(_WIN32)
#include <sys/stat.h>
#endif

#include "pack/dos_names.h"

#include "host/host_paths.h"
#include "pack/script_builder.h"
#include "test_support.h"

namespace regen {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

// Random, repetitive and sector-like stretches: every run kind has something to do.
std::string mixedStream() {
    // The parts add up to 86,667 bytes: 30,000 random, 20,000 zeros, 5,000 of 0xF6, 30,890 of
    // numbered text lines and 777 random. The fixed seeds 1 and 2 stand for repeatable noise, and
    // the counter in each text line keeps neighbouring lines similar but not equal.
    std::string stream = test::randomBytes(30000, 1);
    stream += std::string(20000, '\0');
    stream += std::string(5000, '\xF6');
    for (int i = 0; i < 2000; ++i) {
        stream += "text line " + std::to_string(i) + "\r\n";
    }
    stream += test::randomBytes(777, 2);
    return stream;
}

// Googletest constructs a new fixture for each test, so every test gets its own temporary
// directory and package names such as "one" or "tree" cannot collide between tests.
struct PackageTest : ::testing::Test {
    // Each package goes into a subdirectory of its own because the program is called P.EXE every
    // time; in one shared directory a later set would mix with the volumes of an earlier one. The
    // options are taken by value, so setting the output here leaves the caller's copy free for
    // reuse. A build that is refused reaches the caller as std::runtime_error, which the refusal
    // test relies on.
    fs::path build(PackageOptions options, const std::string& name) {
        fs::create_directories(dir / name);
        options.output = dir / name / "P.EXE";
        test::pack(options);
        return options.output;
    }
    test::TempDir dir;
};

TEST_F(PackageTest, ThreeVolumesDecodeToTheSameStreamAsOne) {
    const std::string stream = mixedStream();
    PackageOptions options = test::rawPackage(stream, {});
    fs::path single = build(options, "one");
    // Blocks of 1,000 literal bytes (1,008 stored); both cuts fall inside a payload.
    options.encoder.literalOnly = true;
    options.encoder.blockOutput = 1000;
    // Each cut is 4 bytes, plus a number of whole stored blocks, plus an offset into the next
    // block. The first is 4 + 20,160 + 500 = 20,664, which is 500 bytes into block 21; the second
    // is 4 + 45,360 + 17 = 45,381, which is 17 bytes into block 46. Changing blockOutput moves the
    // block borders, so these numbers must change with it.
    options.splitAt = {4 + 1008 * 20 + 500, 4 + 1008 * 45 + 17};
    fs::path three = build(options, "three");
    ASSERT_TRUE(fs::exists(dir / "three/P2.DAT"));
    // The streams are compared inside EXPECT_TRUE rather than with EXPECT_EQ, so a mismatch does
    // not print two binary strings of more than 80 KB each.
    EXPECT_TRUE(test::decodedStream(single) == stream);
    EXPECT_TRUE(test::decodedStream(three) == stream);
    // Spread by size, the cuts land wherever the blocks happen to be.
    options = test::rawPackage(stream, {});
    // The options were rebuilt just above, so neither the literal-only blocks nor the explicit
    // cuts carry over. The 30,777 random bytes in the stream cannot shrink, so one volume of
    // 20,000 could not hold the package.
    options.volumeSize = 20000;
    fs::path bySize = build(options, "by-size");
    EXPECT_TRUE(fs::exists(dir / "by-size/P2.DAT"));
    EXPECT_LE(fs::file_size(dir / "by-size/P1.DAT"), 20000u);
    EXPECT_TRUE(test::decodedStream(bySize) == stream);
}

TEST_F(PackageTest, EveryEncodingTheFormatHasDecodes) {
    const std::string stream = mixedStream();
    struct Case {
        std::string what;
        BlockEncoderOptions encoder;
    };
    std::vector<Case> cases;
    // Every case starts from default encoder options with the same non-zero scramble word, and the
    // change runs last, so a case may replace that word, as the 0 and 0xFFFF cases do. The auto
    // parameter lets each lambda be passed as it is.
    auto add = [&](std::string what, auto change) {
        BlockEncoderOptions encoder;
        encoder.scrambleWord = 0x1D2B;
        change(encoder);
        cases.push_back({std::move(what), encoder});
    };
    add("bit 5 set", [](auto& e) { e.setBit5 = true; });
    add("zero-length runs", [](auto& e) { e.zeroLengthRuns = true; });
    add("empty blocks", [](auto& e) { e.emptyBlocks = true; });
    add("two-byte headers only", [](auto& e) { e.twoByteHeadersOnly = true; });
    add("literals only", [](auto& e) { e.literalOnly = true; });
    add("odd block sizes", [](auto& e) { e.blockOutput = 333; });
    add("scramble word 0", [](auto& e) { e.scrambleWord = 0; });
    add("scramble word 0xFFFF", [](auto& e) { e.scrambleWord = 0xFFFF; });
    // Options that work alone may still disturb each other, so the last case turns four of them on
    // together with an odd block size and another scramble word.
    add("all at once", [](auto& e) {
        e.setBit5 = e.zeroLengthRuns = e.emptyBlocks = e.twoByteHeadersOnly = true;
        e.blockOutput = 4095;
        e.scrambleWord = 0x8001;
    });
    int index = 0;
    for (const auto& c : cases) {
        PackageOptions options = test::rawPackage(stream, {});
        options.encoder = c.encoder;
        options.volumeSize = 30000;  // fields split across volumes too
        // The running index gives each case its own directory, case0 to case8, so no case can read
        // volumes left by the one before.
        fs::path program = build(options, "case" + std::to_string(index++));
        EXPECT_TRUE(test::decodedStream(program, 999) == stream) << c.what;
    }
}

TEST_F(PackageTest, MostlyEmptySectorsPackSmall) {
    // The image has the size of a 1.44 MB diskette, 1,440 * 1,024 = 1,474,560 bytes: one sector of
    // zeros, then 0xF6 to the end. The limit of 4,000 bytes below counts the whole program file,
    // so the data must shrink by a factor of more than 368.
    std::string image = std::string(512, '\0') + std::string(1474560 - 512, '\xF6');
    PackageOptions options = test::rawPackage(image, {});
    fs::path program = build(options, "empty");
    EXPECT_LT(fs::file_size(program), 4000u);
    EXPECT_TRUE(test::decodedStream(program) == image);
}

TEST_F(PackageTest, ATreeBecomesRecordsWithDosDatesAndAttributes) {
    SKIP_UNDER_NODE("node has no extended attributes to keep the DOS attribute byte in");
    test::writeFile(dir / "tree/b.txt", "bee");
    test::writeFile(dir / "tree/a/Deep/x.bin", std::string(3, '\0'));
    test::writeFile(dir / "tree/表示.txt", "");
    // The read-only mark on the host has to come back as bit 0x01 next to the archive bit 0x20,
    // which is why b.txt is expected with attribute 0x21 further down.
    test::makeReadOnlyOnHost(dir / "tree/b.txt");
    // 0x26 is archive 0x20, system 0x04 and hidden 0x02. The last two have no counterpart in POSIX
    // file modes, so the byte is kept beside the file.
    test::keepAttributes(dir / "tree/a/Deep/x.bin", 0x26);
    std::tm when{};
    // A std::tm counts years from 1900 and months from 0, so 95 and 11 mean December 1995.
    when.tm_year = 95;
    when.tm_mon = 11;
    when.tm_mday = 24;
    when.tm_hour = 18;
    when.tm_min = 30;
    when.tm_sec = 41;  // DOS keeps two-second steps: 40
    // With -1, mktime works out itself whether daylight saving applies. The stamp is therefore
    // 18:30:41 local time, the same wall clock time the packed DOS fields below are written in.
    when.tm_isdst = -1;
    std::time_t stamp = std::mktime(&when);
    test::setModifiedTime(dir / "tree/b.txt", stamp);
    // A DOS date holds the years since 1980 in the top 7 bits, then the month from 1 and the day:
    // 15, 12 and 24 give 0x1F98. The time holds hours, minutes and half the seconds: 18, 30 and 20
    // give 0x93D4.
    const std::uint16_t date = (15 << 9) | (12 << 5) | 24;
    const std::uint16_t time = (18 << 11) | (30 << 5) | 20;

    PackageOptions options = test::treePackage(dir / "tree", {});
    fs::path program = build(options, "tree");
    std::string stream = test::decodedStream(program);
    // The s suffix matters: it makes a std::string of all three bytes, while a plain literal would
    // end at the first zero and check only the 0x02. The file entries start after these three
    // bytes, hence the 3 in the size check and in the substr.
    ASSERT_TRUE(stream.starts_with("\x02\x00\x00"s));
    // Name order; the directory's files come where its name sorts.
    test::StreamFile deep{"a\\Deep\\x.bin", std::string(3, '\0'), 0x26};
    test::StreamFile bee{"b.txt", "bee", 0x21, date, time};
    test::StreamFile japanese{test::sjis("表示.txt"), "", 0x20};
    std::string expected = test::fileEntry(deep) + test::fileEntry(bee) + test::fileEntry(japanese);
    // Dates of the other files are the time they were written: compare all but those fields.
    ASSERT_EQ(stream.size(), 3 + expected.size());
    std::string got = stream.substr(3);
    // Walks the entries by their own length bytes. Bytes 6 to 9 of an entry hold its time and
    // date; they are overwritten with the expected ones for a\Deep\x.bin and 表示.txt, whose times
    // depend on when the test ran. Entry 1, b.txt, keeps its own because its time was set above.
    for (std::size_t entry = 0, at = 0; entry < 3; ++entry) {
        std::size_t length = static_cast<std::uint8_t>(got[at]);
        if (entry != 1) {
            got.replace(at + 6, 4, expected.substr(at + 6, 4));
        }
        // The length byte counts neither itself nor the file's data, so both are added: 3 data
        // bytes for x.bin, 3 for "bee" and none for the empty last file. If a file's contents
        // change, these numbers must follow.
        at += 1 + length + (entry == 0 ? 3 : entry == 1 ? 3 : 0);
    }
    EXPECT_EQ(got, expected);
}

TEST_F(PackageTest, RefusesWhatAPackageCannotHold) {
    // 8.3 names all the way, 27 directories deep: a record path of 246 bytes.
    std::string deep;
    for (int level = 0; level < 27; ++level) {
        deep += "DIRECTRY/";
    }
    test::writeFile(dir / "tree" / (deep + "X.TXT"), "x");
    PackageOptions tooLong = test::treePackage(dir / "tree", {});
    if (!test::runsUnderWine()) {  // it lists the deepest of these directories wrongly
        EXPECT_THROW(build(tooLong, "long"), std::runtime_error);
    }

    // The escaped bytes are the UTF-8 form of an emoji, a character with no Shift-JIS code, so no
    // record path can be written for the file.
    test::writeFile(dir / "emoji/\xF0\x9F\x98\x80.txt", "x");
    EXPECT_THROW(build(test::treePackage(dir / "emoji", {}), "emoji"), std::runtime_error);

    // Random bytes do not shrink, so 300,000 of them at 20,000 a volume need at least 15 volumes,
    // and a set that long is refused.
    PackageOptions many = test::rawPackage(test::randomBytes(300000, 5), {});
    many.volumeSize = 20000;  // 15 volumes
    EXPECT_THROW(build(many, "many"), std::runtime_error);

    PackageOptions name = test::rawPackage("\x02\x00\x00"s, {});
    name.volumeSize = 100;
    name.output = dir / "NINECHARS.EXE";
    // This calls buildPackage itself, because build() would replace the nine-letter output name
    // with P.EXE. The refusal shows here as a false result, not as an exception.
    EXPECT_FALSE(buildPackage(name));

    // The keyword, the space and 250 letters make a line of 257 bytes, which is refused, not cut
    // short.
    EXPECT_FALSE(buildScriptSection("PROLOG " + std::string(250, 'x')));
    EXPECT_FALSE(buildScriptSection("PROLOG \xF0\x9F\x98\x80"));
    // The comment and the blank line leave no trace, CR LF becomes a bare LF, and each stored line
    // ends in LF and a zero byte. The text is converted from UTF-8 to Shift-JIS. The s suffix
    // keeps the zero bytes inside the expected string.
    EXPECT_EQ(*buildScriptSection("# comment\n\nPROLOG 表\r\nPAUSE\nEPILOG\n"),
              "PROLOG " + test::sjis("表") + "\n\0PAUSE\n\0EPILOG\n\0"s);
}

TEST(PackBinary, BuildsANamedSetAndExplainsItself) {
    test::TempDir dir;
    test::writeFile(dir / "tree/R.BIN", test::randomBytes(60000, 8));
    test::writeFile(dir / "script.txt", "PROLOG ようこそ\nEPILOG おわり\n");
    // The out directory does not exist yet, so the tool has to create it. At 25k, or 25,600 bytes
    // a volume, 60,000 random bytes need at least three volumes.
    auto built = test::runBinary(REGEN_PACK_BINARY, {"--tree", (dir / "tree").string(), "--script",
                                                     (dir / "script.txt").string(), "--volume-size",
                                                     "25k", (dir / "out/DISKSET1.EXE").string()});
    ASSERT_EQ(built.exitCode, 0) << built.err;
    // The paths are printed one to a line in volume order. As the program's name already ends in
    // 1, the companions continue with 2 and 3, while a program called P.EXE gets P1.DAT first.
    EXPECT_EQ(built.out, test::hostText(dir / "out/DISKSET1.EXE") + "\n" +
                             test::hostText(dir / "out/DISKSET2.DAT") + "\n" +
                             test::hostText(dir / "out/DISKSET3.DAT") + "\n");
    auto run = test::runRegen(
        {"--yes", (dir / "out/DISKSET1.EXE").string(), test::dosTarget(dir / "files")});
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_NE(run.out.find("ようこそ\n"), std::string::npos);
    EXPECT_TRUE(run.out.ends_with("おわり\n"));
    EXPECT_TRUE(test::readFile(dir / "files/R.BIN") == test::readFile(dir / "tree/R.BIN"));

    auto help = test::runBinary(REGEN_PACK_BINARY, {"--help"});
    EXPECT_EQ(help.exitCode, 0);
    for (const char* word : {"--image", "--tree", "--script", "--scramble", "--time-stamp",
                             "--prefix", "--volume-size", "--threads", "PROLOG", "PAUSE"}) {
        EXPECT_NE(help.out.find(word), std::string::npos) << word;
    }
    auto refused = test::runBinary(
        REGEN_PACK_BINARY, {"--tree", (dir / "missing").string(), (dir / "X.EXE").string()});
    EXPECT_EQ(refused.exitCode, 1);
    // The whole of stderr is compared, so the message must be the only output there and must name
    // the path that failed.
    EXPECT_EQ(refused.err, "regen-pack: cannot read " + (dir / "missing").string() +
                               ": no such file or directory\n");
}

TEST(DosNames, EveryKindOfNameDosCannotHold) {
    const struct {
        std::string name;    // Shift-JIS
        std::string reason;  // part of the problem, empty for a name DOS can hold
    } cases[] = {
        {"README.TXT", ""},
        {"ABCDEFGH.TXT", ""},
        {"A", ""},
        {"X.Y", ""},
        {"mixed.Cfg", ""},
        {"COM10.TXT", ""},  // not a device: COM1 to COM9 only
        {"CONSOLE", ""},
        {"$DATA.~1", ""},
        {test::sjis("表示.TXT"), ""},          // 表 is 0x95 0x5C: its second byte is no '\'
        {test::sjis("ソフト.TXT"), ""},        // ソ is 0x83 0x5C
        {test::sjis("説明書ABC.TXT"), "8.3"},  // a base of 9 bytes
        {"ABCDEFGHI.TXT", "8.3"},
        {"A.TEXT", "8.3"},
        {"A.B.C", "8.3"},
        {".PROFILE", "8.3"},
        {"NAME.", "8.3"},
        {".", "8.3"},
        {"..", "8.3"},
        {"A+B.TXT", "'+'"},
        {"A B?.TXT", "'?'"},
        {"[1].TXT", "'['"},
        {"X|Y", "'|'"},
        {"Q\"T", "'\"'"},
        {"A;B", "';'"},
        {"K=V", "'='"},
        {"A,B", "','"},
        {std::string("TAB\tX"), "control character"},
        {std::string("BEL\x07"), "control character"},
        {"CON", "CON is a DOS device name"},
        {"con.txt", "CON is a DOS device name"},
        {"Nul.Dat", "NUL is a DOS device name"},
        {"AUX.A", "AUX is a DOS device name"},
        {"prn", "PRN is a DOS device name"},
        {"COM1.EXE", "COM1 is a DOS device name"},
        {"lpt9", "LPT9 is a DOS device name"},
        {"CLOCK$.X", "CLOCK$ is a DOS device name"},
    };
    for (const auto& c : cases) {
        // The names in the table are Shift-JIS bytes, so they are converted to UTF-8 to be
        // readable in a failure message.
        SCOPED_TRACE(test::utf8(c.name));
        const auto problem = dosNameProblem(c.name);
        if (c.reason.empty()) {
            // The streamed *problem is evaluated only when the expectation fails, that is when
            // there is a problem to print, so an empty optional is not dereferenced.
            EXPECT_FALSE(problem) << *problem;
        } else {
            // ASSERT leaves the test when no problem was reported, because the next line
            // dereferences the result.
            ASSERT_TRUE(problem);
            EXPECT_NE(problem->find(c.reason), std::string::npos) << *problem;
        }
    }
    // Letter case: ASCII letters only, never the second byte of a double-byte character
    // (ボ is 0x83 0x7B, ａ is 0x82 0x81).
    EXPECT_EQ(dosNameKey("Read.me"), "READ.ME");
    // Only the ASCII extension is raised. The full-width ｂ is a double-byte character and stays as
    // it is, so two names that differ only in full-width letter case have different keys.
    EXPECT_EQ(dosNameKey(test::sjis("ボｂ.txt")), test::sjis("ボｂ") + ".TXT");
}

// regen-pack run as a user runs it.
test::RunOutput regenPack(const std::vector<std::string>& arguments) {
    return test::runBinary(REGEN_PACK_BINARY, arguments);
}

// Counts line ends, so a last line without one is not counted. The tests compare this with the
// number of messages they expect, which catches an extra message that no search for a known text
// would notice.
std::size_t linesOf(const std::string& text) {
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

// The problems of a tree are found in one walk: links, empty directories and FIFOs come with
// the names DOS cannot hold, not after they are mended.
TEST(PackBinary, RefusesEveryProblemOfATreeInOneRun) {
#if defined(_WIN32)
    GTEST_SKIP() << "its tree holds links, a FIFO and names Windows cannot (CON.TXT, names that "
                    "differ in case)";
#else
    test::TempDir dir;
    test::writeFile(dir / "tree/GOOD.TXT", "fine");
    test::writeFile(dir / "tree/CON.TXT", "a device");
    test::writeFile(dir / "tree/SUB/LONGNAME12.TXT", "too long");
    test::writeFile(dir / "tree/SUB/OK.BIN", "fine");
    // This name and the README.TXT after it differ only in case and would be one file on DOS. The
    // test needs a file system that keeps both.
    test::writeFile(dir / "tree/Readme.txt", "one");
    test::writeFile(dir / "tree/README.TXT", "the other");
    test::writeFile(dir / "tree/A+B.TXT", "a plus");
    test::writeFile(dir / "tree/\xF0\x9F\x98\x80.TXT", "no Shift-JIS");
    // The fault lies in the directory's name. It must be reported once, for the directory, and not
    // again for the file below it.
    test::writeFile(dir / "tree/Bad Dir.Name/INSIDE.TXT", "below a bad directory");
    // A relative link target is resolved from the link's own directory, so LOOP points to itself,
    // GONE names nothing, and SUB is the real directory made above.
    fs::create_symlink("LOOP", dir / "tree/LOOP");
    fs::create_symlink("GONE", dir / "tree/DANGLE");
    fs::create_symlink("SUB", dir / "tree/DIRLINK");
    fs::create_directories(dir / "tree/SUB/EMPTY");
#if !defined(__EMSCRIPTEN__)  // node's C library makes no FIFO
    ASSERT_EQ(::mkfifo((dir / "tree/PIPE").c_str(), 0644), 0);
    const bool fifo = true;
#else
    const bool fifo = false;
#endif
    const std::string tree = test::hostText(dir / "tree");
    const std::string noLink = "; a package carries regular files only and follows no link\n";
    const auto run = regenPack({"--tree", tree, (dir / "out/P.EXE").string()});
    EXPECT_EQ(run.exitCode, 1);
    const std::string& err = run.err;
    // Entries that end in a line break fix the rest of the message, while the others leave its
    // tail open. In a colliding pair README.TXT comes first, as 'E' sorts before 'e' in byte
    // order.
    std::vector<std::string> lines = {
        "regen-pack: " + tree + "/CON.TXT: CON is a DOS device name\n",
        "regen-pack: " + tree + "/SUB/LONGNAME12.TXT: not a DOS 8.3 name",
        "regen-pack: " + tree + "/README.TXT and " + tree +
            "/Readme.txt: the names differ only in letter case",
        "regen-pack: " + tree + "/A+B.TXT: a DOS name cannot hold '+'\n",
        "regen-pack: " + tree +
            "/\xF0\x9F\x98\x80.TXT: the name has no Shift-JIS (code page 932) "
            "form\n",
        "regen-pack: " + tree + "/Bad Dir.Name: not a DOS 8.3 name",
        "regen-pack: " + tree + "/LOOP: a symbolic link that loops" + noLink,
        "regen-pack: " + tree + "/DANGLE: a symbolic link to nothing" + noLink,
        "regen-pack: " + tree + "/DIRLINK: a symbolic link to a directory" + noLink,
        "regen-pack: " + tree + "/SUB/EMPTY: an empty directory; a package carries files only"};
    if (fifo) {
        lines.push_back("regen-pack: " + tree +
                        "/PIPE: a FIFO (named pipe); a package carries regular files only\n");
    }
    // Each message is looked for anywhere in the output, so the order of the walk is not fixed by
    // this test.
    for (const std::string& line : lines) {
        EXPECT_NE(err.find(line), std::string::npos) << line << "\n" << err;
    }
    // Ten problems, or eleven with the FIFO, must give exactly that many lines.
    EXPECT_EQ(linesOf(err), lines.size()) << err;  // one line a problem
    EXPECT_EQ(err.find("GOOD.TXT"), std::string::npos);
    EXPECT_EQ(err.find("INSIDE.TXT"), std::string::npos);
    EXPECT_FALSE(fs::exists(dir / "out"));  // refused before anything was written

    // Case collisions among directories too, naming both.
    test::writeFile(dir / "dirs/Drivers/A.SYS", "a");
    test::writeFile(dir / "dirs/DRIVERS/B.SYS", "b");
    const auto dirs = regenPack({"--tree", (dir / "dirs").string(), (dir / "D.EXE").string()});
    EXPECT_EQ(dirs.exitCode, 1);
    EXPECT_NE(dirs.err.find("/DRIVERS and " + test::hostText(dir / "dirs") +
                            "/Drivers: the names differ only in letter case"),
              std::string::npos)
        << dirs.err;
#endif
}

TEST(PackBinary, VolumeSizesByDisketteName) {
    test::TempDir dir;
    // More random data than the largest size below, 2,949,120 bytes, so the first volume is full
    // and a companion exists in every case. At 360k it takes at least nine volumes.
    test::writeFile(dir / "tree/NOISE.BIN", test::randomBytes(3'200'000, 3));
    const struct {
        const char* size;
        std::uint64_t bytes;
    } cases[] = {
        {"360k", 368640},   {"720k", 737280},     {"1.2M", 1228800},
        {"1.44M", 1474560}, {"1.44mb", 1474560},  {"2.88M", 2949120},
        {"1440k", 1474560}, {"1000000", 1000000}, {"0x100000", 1048576},
    };
    // k means 1,024 bytes, but the M of a diskette name means 1,000 * 1,024: 1.44M is 1,440 *
    // 1,024 = 1,474,560, not 1.44 * 1,048,576. A number without a unit is bytes, in decimal or
    // hexadecimal.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        const fs::path program = dir / c.size / "DISK.EXE";
        const auto run = regenPack(
            {"--tree", (dir / "tree").string(), "--volume-size", c.size, test::hostText(program)});
        ASSERT_EQ(run.exitCode, 0) << run.err;
        // Every volume but the last is filled to the size exactly.
        EXPECT_EQ(fs::file_size(program), c.bytes);
        // At most, not exactly, because with the large sizes DISK1.DAT is the last volume and
        // holds only the remainder.
        EXPECT_LE(fs::file_size(program.parent_path() / "DISK1.DAT"), c.bytes);
        // The variable may share its name with the namespace: a name before :: is looked up among
        // namespaces and types only, so test::runRegen still resolves.
        const auto test = test::runRegen({"--test", program.string()});
        EXPECT_EQ(test.exitCode, 0) << test.out;
    }
}

TEST(PackBinary, WarnsOfScriptLinesRegenPassesOver) {
    test::TempDir dir;
    test::writeFile(dir / "tree/A.TXT", "a");
    test::writeFile(dir / "script.txt",
                    "# comment\nPROLOG Hello\nPROLOGUE\nECHO not a keyword\n\nPAUSE\nEPILOG Bye\n");
    const auto run = regenPack({"--tree", (dir / "tree").string(), "--script",
                                (dir / "script.txt").string(), (dir / "P.EXE").string()});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_NE(run.err.find("regen-pack: warning: script line 4: \"ECHO\" is not PROLOG, EPILOG "
                           "or PAUSE"),
              std::string::npos)
        << run.err;
    EXPECT_NE(run.err.find("script line 3: \"PROLOGUE\" is read as PROLOG"), std::string::npos)
        << run.err;
    // Two warnings in all: the comment, the blank line and the proper keywords must give none.
    EXPECT_EQ(linesOf(run.err), 2u) << run.err;
    // The line is stored, and regen passes over it.
    const auto regen =
        test::runRegen({"--yes", (dir / "P.EXE").string(), test::dosTarget(dir / "files")});
    EXPECT_EQ(regen.exitCode, 0) << regen.out;
    EXPECT_NE(regen.out.find("Hello"), std::string::npos);
    EXPECT_EQ(regen.out.find("not a keyword"), std::string::npos);
    EXPECT_NE(regen.out.find("Bye"), std::string::npos);
}

TEST(PackBinary, AShorterSetRemovesTheCompanionsOfTheLongerOneBefore) {
#if defined(_WIN32)
    GTEST_SKIP() << "needs a file system that tells driver3.dat from DRIVER3.DAT";
#endif
    test::TempDir dir;
    test::writeFile(dir / "tree/NOISE.BIN", test::randomBytes(90'000, 4));
    const std::string tree = (dir / "tree").string();
    const fs::path out = dir / "out";
    // Every call uses the same tree and output path, so only the volume size decides how many
    // companions a run leaves.
    const auto pack = [&](const char* size) {
        return regenPack({"--tree", tree, "--volume-size", size, (out / "DRIVER.EXE").string()});
    };
    // 20k is 20,480 bytes, so 90,000 random bytes need five volumes: the program and four
    // companions.
    ASSERT_EQ(pack("20k").exitCode, 0);  // DRIVER.EXE and DRIVER1.DAT to DRIVER4.DAT
    ASSERT_TRUE(fs::exists(out / "DRIVER4.DAT"));
    // Files that are no companions of DRIVER.EXE by name stay.
    for (const char* other : {"DRIVER9.TXT", "driver3.dat", "DRIVERS.DAT", "OTHER1.DAT"}) {
        // Each name misses the companion pattern in one way: another extension, lower case, a
        // letter in place of the digit, or another base name.
        test::writeFile(out / other, "not a companion");
    }
    fs::create_directory(out / "DRIVER5.DAT");  // a directory of that name is no companion file

    // A refused build leaves the earlier set as it was.
    const auto refused =
        regenPack({"--tree", tree, "--volume-size", "9000", (out / "DRIVER.EXE").string()});
    EXPECT_EQ(refused.exitCode, 1);
    EXPECT_EQ(test::runRegen({"--test", (out / "DRIVER.EXE").string()}).exitCode, 0);

    // 60k is 61,440 bytes, so the same data now fits in DRIVER.EXE and DRIVER1.DAT, which makes
    // companions 2 to 4 stale. Each removal is reported on stderr, while stdout lists just the
    // volumes written.
    const auto shorter = pack("60k");
    ASSERT_EQ(shorter.exitCode, 0) << shorter.err;
    EXPECT_EQ(shorter.out,
              (out / "DRIVER.EXE").string() + "\n" + (out / "DRIVER1.DAT").string() + "\n");
    for (const char* stale : {"DRIVER2.DAT", "DRIVER3.DAT", "DRIVER4.DAT"}) {
        EXPECT_FALSE(fs::exists(out / stale)) << stale;
        EXPECT_NE(shorter.err.find((out / stale).string() + ", a companion left from an earlier"),
                  std::string::npos)
            << shorter.err;
    }
    for (const char* other :
         {"DRIVER9.TXT", "driver3.dat", "DRIVERS.DAT", "OTHER1.DAT", "DRIVER5.DAT"}) {
        EXPECT_TRUE(fs::exists(out / other)) << other;
    }
    // Nothing of the run's own is left behind: the two volumes and the files above.
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(out)) {
        ++entries;
    }
    // Seven entries: two volumes, the four files with other names and the directory DRIVER5.DAT. A
    // temporary file left by the run would raise the count.
    EXPECT_EQ(entries, 7u);
    const auto run =
        test::runRegen({"--yes", (out / "DRIVER.EXE").string(), test::dosTarget(dir / "files")});
    EXPECT_EQ(run.exitCode, 0) << run.out;
    EXPECT_TRUE(test::readFile(dir / "files/NOISE.BIN") == test::readFile(dir / "tree/NOISE.BIN"));
}

TEST(PackBinary, TheLiteralScanAndThePerByteParseGiveTheSamePackage) {
    test::TempDir dir;
    std::string mixed = test::randomBytes(70'000, 5) + std::string(9000, '\0');
    for (int i = 0; i < 3000; ++i) {
        mixed += "    line  " + std::to_string(i) + "\r\n";
    }
    test::writeFile(dir / "tree/MIXED.BIN", mixed);
    test::writeFile(dir / "tree/SUB/ZEROS.IMG", std::string(300'000, '\xF6'));
    for (const char* encoding : {"full-parse", "full-parse,two-byte-headers"}) {
        SCOPED_TRACE(encoding);
        // "full-parse" has 10 characters, so the rest is empty for the first encoding and
        // ",two-byte-headers" for the second. The scanned build gets that rest without its comma,
        // so the two builds differ only in full-parse.
        const std::string extra = std::string(encoding).substr(10);
        // Both builds get the same fixed time stamp; the files are compared byte for byte, and a
        // stamp taken from the clock could make them differ.
        std::vector<std::string> scanned = {"--tree", (dir / "tree").string(), "--time-stamp", "7",
                                            (dir / "A.EXE").string()};
        if (!extra.empty()) {
            scanned.insert(scanned.begin(), {"--test-encoding", extra.substr(1)});
        }
        ASSERT_EQ(regenPack(scanned).exitCode, 0);
        ASSERT_EQ(regenPack({"--tree", (dir / "tree").string(), "--time-stamp", "7",
                             "--test-encoding", encoding, (dir / "B.EXE").string()})
                      .exitCode,
                  0);
        EXPECT_TRUE(test::readFile(dir / "A.EXE") == test::readFile(dir / "B.EXE"));
    }
}

// The bundled example, made as the example target makes it and regenerated by regen.
TEST(PackBinary, TheExampleComesBackWithItsDatesAttributesAndShiftJisTexts) {
    SKIP_UNDER_NODE(
        "the example's hidden file is marked in an extended attribute, which node cannot read");
#if defined(_WIN32)
    GTEST_SKIP() << "the example's tree is prepared by a bash script (touch, setfattr); the "
                    "Windows end-to-end run regenerates it";
#endif
    test::TempDir dir;
    const std::string examples = std::string(REGEN_SOURCE_DIR) + "/examples";
    const auto prepared = test::runBinary(
        "/bin/bash",
        {examples + "/prepare-tree.sh", examples + "/driver-disk", (dir / "tree").string()});
    ASSERT_EQ(prepared.exitCode, 0) << prepared.err;
    // The script still succeeds where the file system takes no extended attributes and says so on
    // stderr. The checks on the hidden file are then left out, since its mark was never stored.
    const bool keepsAttributes = prepared.err.find("cannot keep") == std::string::npos;
    const auto packed =
        regenPack({"--tree", (dir / "tree").string(), "--script", examples + "/driver-disk.script",
                   "--volume-size", "10k", (dir / "package/DRIVER.EXE").string()});
    ASSERT_EQ(packed.exitCode, 0) << packed.err;
    EXPECT_TRUE(fs::exists(dir / "package/DRIVER1.DAT"));

    const auto list = test::runRegen({"--list", (dir / "package/DRIVER.EXE").string()});
    // The whole row is matched, so date, time, attribute letters, size and column spacing are all
    // fixed here.
    EXPECT_NE(list.out.find("1996-03-09 14:07:30  AR--        12613  DRIVER.SYS"),
              std::string::npos)
        << list.out;
    if (keepsAttributes) {
        EXPECT_NE(list.out.find("1996-03-11 09:20:00  A-H-           46  DISK.ID"),
                  std::string::npos)
            << list.out;
    }
    const auto run = test::runRegen(
        {"--yes", (dir / "package/DRIVER.EXE").string(), test::dosTarget(dir / "files")});
    ASSERT_EQ(run.exitCode, 0) << run.out;

    ASSERT_TRUE(fs::exists(dir / "files/DRIVER.SYS"));
    EXPECT_TRUE(test::isReadOnlyOnHost(dir / "files/DRIVER.SYS"));
    const std::tm when = test::modifiedLocalTime(dir / "files/DRIVER.SYS");
    // The tm fields are turned back into calendar numbers and compared as one list, so a failure
    // shows all six. The 30 seconds are even and survive the two-second steps of DOS time.
    EXPECT_EQ(std::vector<int>({when.tm_year + 1900, when.tm_mon + 1, when.tm_mday, when.tm_hour,
                                when.tm_min, when.tm_sec}),
              std::vector<int>({1996, 3, 9, 14, 7, 30}));
    if (keepsAttributes) {
        const std::string text = test::attributeText(dir / "files/DISK.ID");
        if (!text.empty()) {  // the target keeps extended attributes too
            // 0x22 is archive 0x20 plus hidden 0x02, the same pair the listing shows as A-H-.
            EXPECT_EQ(text, "0x22");
        }
    }
    // The manual is Shift-JIS bytes, as on the diskette, not the UTF-8 a host would write.
    const std::string manual = test::readFile(dir / "files/説明書.TXT");
    EXPECT_TRUE(manual == test::readFile(hostPath(examples + "/driver-disk/説明書.TXT")));
    // The Shift-JIS heading must be there with its CR LF, and the UTF-8 spelling must not, so a
    // conversion of the text or of its line ends on the way would be noticed.
    EXPECT_NE(manual.find(test::sjis("インストール方法") + "\r\n"), std::string::npos);
    EXPECT_EQ(manual.find("インストール"), std::string::npos);
}

}  // namespace
}  // namespace regen
