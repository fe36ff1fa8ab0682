// Packages built by the package builder, read back through the program's own decoder.
#include "pack/package.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include <ctime>

#include "pack/script_builder.h"
#include "test_support.h"

namespace regen {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

// Random, repetitive and sector-like stretches: every run kind has something to do.
std::string mixedStream() {
    std::string stream = test::randomBytes(30000, 1);
    stream += std::string(20000, '\0');
    stream += std::string(5000, '\xF6');
    for (int i = 0; i < 2000; ++i) {
        stream += "text line " + std::to_string(i) + "\r\n";
    }
    stream += test::randomBytes(777, 2);
    return stream;
}

struct PackageTest : ::testing::Test {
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
    options.splitAt = {4 + 1008 * 20 + 500, 4 + 1008 * 45 + 17};
    fs::path three = build(options, "three");
    ASSERT_TRUE(fs::exists(dir / "three/P2.DAT"));
    EXPECT_TRUE(test::decodedStream(single) == stream);
    EXPECT_TRUE(test::decodedStream(three) == stream);
    // Spread by size, the cuts land wherever the blocks happen to be.
    options = test::rawPackage(stream, {});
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
        fs::path program = build(options, "case" + std::to_string(index++));
        EXPECT_TRUE(test::decodedStream(program, 999) == stream) << c.what;
    }
}

TEST_F(PackageTest, MostlyEmptySectorsPackSmall) {
    std::string image = std::string(512, '\0') + std::string(1474560 - 512, '\xF6');
    PackageOptions options = test::rawPackage(image, {});
    fs::path program = build(options, "empty");
    EXPECT_LT(fs::file_size(program), 4000u);
    EXPECT_TRUE(test::decodedStream(program) == image);
}

TEST_F(PackageTest, ATreeBecomesRecordsWithDosDatesAndAttributes) {
    test::writeFile(dir / "tree/b.txt", "bee");
    test::writeFile(dir / "tree/a/Deep/x.bin", std::string(3, '\0'));
    test::writeFile(dir / "tree/表示.txt", "");
    ::chmod((dir / "tree/b.txt").c_str(), 0444);
    ::setxattr((dir / "tree/a/Deep/x.bin").c_str(), "user.DOSATTRIB", "0x26", 4, 0);
    std::tm when{};
    when.tm_year = 95;
    when.tm_mon = 11;
    when.tm_mday = 24;
    when.tm_hour = 18;
    when.tm_min = 30;
    when.tm_sec = 41;  // DOS keeps two-second steps: 40
    when.tm_isdst = -1;
    std::time_t stamp = std::mktime(&when);
    struct timespec times[2] = {{stamp, 0}, {stamp, 0}};
    ::utimensat(AT_FDCWD, (dir / "tree/b.txt").c_str(), times, 0);
    const std::uint16_t date = (15 << 9) | (12 << 5) | 24;
    const std::uint16_t time = (18 << 11) | (30 << 5) | 20;

    PackageOptions options = test::treePackage(dir / "tree", {});
    fs::path program = build(options, "tree");
    std::string stream = test::decodedStream(program);
    ASSERT_TRUE(stream.starts_with("\x02\x00\x00"s));
    // Name order; the directory's files come where its name sorts.
    test::StreamFile deep{"a\\Deep\\x.bin", std::string(3, '\0'), 0x26};
    test::StreamFile bee{"b.txt", "bee", 0x21, date, time};
    test::StreamFile japanese{test::sjis("表示.txt"), "", 0x20};
    std::string expected = test::fileEntry(deep) + test::fileEntry(bee) + test::fileEntry(japanese);
    // Dates of the other files are the time they were written: compare all but those fields.
    ASSERT_EQ(stream.size(), 3 + expected.size());
    std::string got = stream.substr(3);
    for (std::size_t entry = 0, at = 0; entry < 3; ++entry) {
        std::size_t length = static_cast<std::uint8_t>(got[at]);
        if (entry != 1) {
            got.replace(at + 6, 4, expected.substr(at + 6, 4));
        }
        at += 1 + length + (entry == 0 ? 3 : entry == 1 ? 3 : 0);
    }
    EXPECT_EQ(got, expected);
}

TEST_F(PackageTest, RefusesWhatAPackageCannotHold) {
    test::writeFile(dir / "tree" / std::string(242, 'n'), "x");  // a record of 256 bytes
    PackageOptions tooLong = test::treePackage(dir / "tree", {});
    EXPECT_THROW(build(tooLong, "long"), std::runtime_error);

    test::writeFile(dir / "emoji/\xF0\x9F\x98\x80.txt", "x");
    EXPECT_THROW(build(test::treePackage(dir / "emoji", {}), "emoji"), std::runtime_error);

    PackageOptions many = test::rawPackage(test::randomBytes(300000, 5), {});
    many.volumeSize = 20000;  // 15 volumes
    EXPECT_THROW(build(many, "many"), std::runtime_error);

    PackageOptions name = test::rawPackage("\x02\x00\x00"s, {});
    name.volumeSize = 100;
    name.output = dir / "NINECHARS.EXE";
    EXPECT_FALSE(buildPackage(name));

    EXPECT_FALSE(buildScriptSection("PROLOG " + std::string(250, 'x')));
    EXPECT_FALSE(buildScriptSection("PROLOG \xF0\x9F\x98\x80"));
    EXPECT_EQ(*buildScriptSection("# comment\n\nPROLOG 表\r\nPAUSE\nEPILOG\n"),
              "PROLOG " + test::sjis("表") + "\n\0PAUSE\n\0EPILOG\n\0"s);
}

TEST(PackBinary, BuildsANamedSetAndExplainsItself) {
    test::TempDir dir;
    test::writeFile(dir / "tree/R.BIN", test::randomBytes(60000, 8));
    test::writeFile(dir / "script.txt", "PROLOG ようこそ\nEPILOG おわり\n");
    auto built = test::runBinary(REGEN_PACK_BINARY, {"--tree", (dir / "tree").string(), "--script",
                                                     (dir / "script.txt").string(), "--volume-size",
                                                     "25k", (dir / "out/DISKSET1.EXE").string()});
    ASSERT_EQ(built.exitCode, 0) << built.err;
    EXPECT_EQ(built.out, (dir / "out/DISKSET1.EXE").string() + "\n" +
                             (dir / "out/DISKSET2.DAT").string() + "\n" +
                             (dir / "out/DISKSET3.DAT").string() + "\n");
    auto run = test::runRegen(
        {"--yes", (dir / "out/DISKSET1.EXE").string(), "C:" + (dir / "files").string()});
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_NE(run.out.find("ようこそ\n"), std::string::npos);
    EXPECT_TRUE(run.out.ends_with("おわり\n"));
    EXPECT_TRUE(test::readFile(dir / "files/R.BIN") == test::readFile(dir / "tree/R.BIN"));

    auto help = test::runBinary(REGEN_PACK_BINARY, {"--help"});
    EXPECT_EQ(help.exitCode, 0);
    for (const char* word : {"--image", "--tree", "--script", "--scramble", "--time-stamp",
                             "--prefix", "--volume-size", "--test-encoding", "PROLOG", "PAUSE"}) {
        EXPECT_NE(help.out.find(word), std::string::npos) << word;
    }
    auto refused = test::runBinary(
        REGEN_PACK_BINARY, {"--tree", (dir / "missing").string(), (dir / "X.EXE").string()});
    EXPECT_EQ(refused.exitCode, 1);
    EXPECT_NE(refused.err.find("is not a directory"), std::string::npos);
}

}  // namespace
}  // namespace regen
