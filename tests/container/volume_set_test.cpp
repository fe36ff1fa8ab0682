// Volume sets built by the package builder: verification, companion names, and every failure
// of opening a set, each made with a real damaged or missing file.
#include "container/volume_set.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "format/dos_text.h"
#include "test_support.h"

namespace regen {
namespace {

namespace fs = std::filesystem;
using test::sjis;

// The console line of a fatal ending, as DOS writes it, of a UTF-8 text.
std::string failureLine(const std::string& baseName, const std::string& text) {
    return test::dosFailureLine(baseName, sjis(text));
}

struct VolumeSetTest : ::testing::Test {
    // A file set of a few files whose data fills `volumes` volumes of 20,000 bytes.
    std::vector<fs::path> build(int volumes, const std::string& name = "REGEN.EXE") {
        test::writeFile(dir / "tree/RANDOM.BIN", test::randomBytes(volumes * 19000 - 10000, 7));
        test::writeFile(dir / "tree/SUB/SMALL.TXT", "small\n");
        PackageOptions options = test::treePackage(dir / "tree", dir / "disk" / name);
        options.volumeSize = 20000;
        options.prefix = test::bytesOf("MZ-program");
        fs::create_directories(dir / "disk");
        auto volumeSet = test::pack(options).volumes;
        EXPECT_EQ(static_cast<int>(volumeSet.size()), volumes);
        return volumeSet;
    }
    test::RunOutput run(const fs::path& program, std::vector<std::string> extra = {},
                        std::string_view input = "y\n") {
        std::vector<std::string> arguments{"--console=dos", program.string(),
                                           test::dosTarget(dir / "out")};
        arguments.insert(arguments.end(), extra.begin(), extra.end());
        return test::runRegen(arguments, input);
    }
    void expectSameTree() {
        EXPECT_TRUE(test::readFile(dir / "out/RANDOM.BIN") ==
                    test::readFile(dir / "tree/RANDOM.BIN"));
        EXPECT_EQ(test::readFile(dir / "out/SUB/SMALL.TXT"), "small\n");
    }
    test::TempDir dir;
};

TEST_F(VolumeSetTest, VerifiesAndReadsSetsOfOneThreeAndTenVolumes) {
    for (int volumes : {1, 3, 10}) {
        fs::remove_all(dir / "disk");
        fs::remove_all(dir / "out");
        auto paths = build(volumes);
        auto result = run(paths[0], {"/debug"});
        ASSERT_EQ(result.exitCode, 0) << volumes << "\n" << result.out;
        expectSameTree();
        std::string log = test::readFile(dir / "disk/REGEN.LOG");
        std::string names = "input files are REGEN.EXE";
        for (int k = 2; k <= volumes; ++k) {
            names += formatText(" REGEN%u.DAT", {k - 1LL});
        }
        EXPECT_NE(log.find(names + "\r\n"), std::string::npos) << log;
        for (int k = 1; k <= volumes; ++k) {
            std::string opened = formatText("(%u of %u) opened\r\n", {k + 0LL, volumes + 0LL});
            EXPECT_NE(log.find(opened), std::string::npos) << opened;
        }
    }
}

TEST_F(VolumeSetTest, LogsTheLayoutOfEachVolume) {
    auto paths = build(2);
    ASSERT_EQ(run(paths[0], {"/debug"}).exitCode, 0);
    std::string log = test::readFile(dir / "disk/REGEN.LOG");
    // Volume 1: a 10-byte prefix, no script; the data runs up to the trailer.
    const auto size = fs::file_size(paths[0]);
    const auto dataStart = 10 + 10;
    std::string layout = "data:" + std::to_string(size - 12 - dataStart) + "(" +
                         std::to_string(dataStart) + "-" + std::to_string(size - 12) +
                         "), msg:0(20-20), time:" + std::to_string(0x12345678) + "\r\n";
    EXPECT_NE(log.find("File " + sjis("") + "C:"), std::string::npos);
    EXPECT_NE(log.find(layout), std::string::npos) << log;
}

TEST_F(VolumeSetTest, EachDamageEndsTheRunWithItsMessage) {
    const std::string crc = "ＣＲＣエラーがおきました\n";
    const std::string io = "ファイルの入出力エラーがおきました\n";
    const std::string format =
        "データ・ファイル内にフォーマット・エラーがあるため処理を中断しました\n";
    struct Case {
        std::string what;
        std::function<void(const std::vector<fs::path>&)> damage;
        std::string expected;  // the text behind "REGEN: ", with %s for the volume's DOS path
        int volume;            // the volume named by %s
    };
    auto flip = [](const fs::path& file, std::uint64_t at) {
        std::string bytes = test::readFile(file);
        bytes[at] = static_cast<char>(bytes[at] ^ 0x10);
        test::writeFile(file, bytes);
    };
    auto setByte = [](const fs::path& file, std::uint64_t at, char value) {
        test::patchFile(file, at, std::string(1, value));
        test::refreshVolumeSums(file);
    };
    const std::uint64_t prefix = 10;  // "MZ-program"
    const Case cases[] = {
        {"a changed prefix byte", [&](auto& v) { flip(v[0], 3); }, crc, 0},
        {"a changed data byte", [&](auto& v) { flip(v[0], 100); }, crc, 0},
        {"a changed stored prefix sum", [&](auto& v) { flip(v[0], prefix + 1); }, crc, 0},
        {"a changed companion", [&](auto& v) { flip(v[1], 50); }, crc, 0},
        {"a file shorter than a trailer", [&](auto& v) { test::writeFile(v[0], "short"); }, io, 0},
        {"a trailer pointing outside the file",
         [&](auto& v) {
             test::patchFile(v[0], fs::file_size(v[0]) - 8, std::string("\xFF\xFF\xFF\x7F", 4));
         },
         io, 0},
        {"no container at all", [&](auto& v) { test::writeFile(v[0], test::randomBytes(5000, 3)); },
         io, 0},
        {"companion 2 carrying number 3", [&](auto& v) { setByte(v[1], 4, 3); },
         "ファイル %s が正しくありません\n", 2},
        {"companion 3 of another count", [&](auto& v) { setByte(v[2], 5, 4); },
         "ファイル %s が正しくありません\n", 3},
        {"companion 2 of another set", [&](auto& v) { setByte(v[1], 6, 0x11); },
         "ファイル %s が正しくありません\n", 2},
        {"a count of 11", [&](auto& v) { setByte(v[0], prefix + 5, 11); }, format, 0},
        {"a count of 0", [&](auto& v) { setByte(v[0], prefix + 5, 0); }, format, 0},
    };
    for (const auto& c : cases) {
        fs::remove_all(dir / "disk");
        auto volumes = build(3);
        c.damage(volumes);
        auto result = run(volumes[0]);
        EXPECT_EQ(result.exitCode, 1) << c.what;
        std::string expected = c.expected;
        if (c.volume != 0) {
            TextCodec codec;
            std::string path = hostPathToDos(test::systemHost(), codec, (dir / "disk").string()) +
                               "\\REGEN" + std::to_string(c.volume - 1) + ".DAT";
            upperCaseDosText(path);  // companion paths are held in upper case
            expected.replace(expected.find("%s"), 2, test::utf8(path));
        }
        EXPECT_TRUE(result.out.ends_with(failureLine("REGEN", expected))) << c.what << "\n"
                                                                          << result.out;
        EXPECT_FALSE(fs::exists(dir / "out/SUB")) << c.what;
    }
}

TEST_F(VolumeSetTest, AVolumeThatCannotBeOpenedIsNamed) {
    auto volumes = build(3);
    const std::string mount = "--mount=A:=" + (dir / "disk").string();
    // Volume 1 on a mounted drive that does not hold it.
    auto missing =
        test::runRegen({"--console=dos", mount, "A:\\GONE.EXE", test::dosTarget(dir / "out")});
    EXPECT_EQ(missing.exitCode, 1);
    EXPECT_TRUE(
        missing.out.ends_with(failureLine("GONE", "ファイル A:\\GONE.EXE をオープンできません\n")));
    // A companion that is found when the set is opened, then cannot be opened when the data
    // reaches it: here a directory has taken its place on drive A:, after "yes" to the
    // question about the missing companion.
    fs::remove(volumes[2]);
    fs::create_directory(volumes[2]);
    auto replaced = test::runRegen(
        {"--console=dos", mount, "A:\\REGEN.EXE", test::dosTarget(dir / "out")}, "y\ny\n\n\n");
    EXPECT_EQ(replaced.exitCode, 1);
    EXPECT_TRUE(replaced.out.ends_with(
        failureLine("REGEN", "ファイル A:\\REGEN2.DAT をオープンできません\n")))
        << replaced.out;
}

TEST_F(VolumeSetTest, RefusesNamesThatGiveNoCompanions) {
    auto volumes = build(1, "DISKSET7.EXE");
    fs::rename(volumes[0], dir / "disk/DISKSETA.EXE");
    auto result = run(dir / "disk/DISKSETA.EXE");
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_TRUE(result.out.ends_with(failureLine(
        "DISKSETA", "データ・ファイル内にフォーマット・エラーがあるため処理を中断しました\n")));
    fs::rename(dir / "disk/DISKSETA.EXE", dir / "disk/DISKSET7.EXE");
    EXPECT_EQ(run(dir / "disk/DISKSET7.EXE").exitCode, 0);
}

TEST_F(VolumeSetTest, AMissingCompanionBesideAProgramOnCNamesThemAll) {
    auto volumes = build(3);
    fs::remove(volumes[1]);
    auto result = run(volumes[0]);
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_TRUE(result.out.ends_with(failureLine(
        "REGEN", "このプログラムは同じディレクトリーに REGEN1.DAT REGEN2.DATが必要です\n")));
}

TEST_F(VolumeSetTest, AMissingCompanionOnDriveAIsAskedFor) {
    auto volumes = build(3);
    fs::create_directories(dir / "elsewhere");
    fs::rename(volumes[1], dir / "elsewhere/REGEN1.DAT");
    const std::string mount = "--mount=A:=" + (dir / "disk").string();
    const std::string need = sjis(
        "このプログラムの実行には  REGEN1.DAT REGEN2.DATが必要です\r\n"
        "ファイルのはいったディスケットを手元に用意してください\r\n"
        "処理を続けますか？（Ｙ／Ｎ）");
    auto refused = test::runRegen(
        {"--console=dos", mount, "A:\\REGEN.EXE", test::dosTarget(dir / "out")}, "n\n");
    EXPECT_EQ(refused.exitCode, 1);
    EXPECT_TRUE(refused.out.ends_with(need)) << refused.out;

    // Yes: volume 2 is asked for when the data reaches it. The prompt is answered after the
    // "diskette" has been put in, which here means moving the file into the mounted folder.
    fs::rename(dir / "elsewhere/REGEN1.DAT", volumes[1]);
    auto accepted = test::runRegen(
        {"--console=dos", mount, "A:\\REGEN.EXE", test::dosTarget(dir / "out")}, "y\ny\n\n\n\n");
    EXPECT_EQ(accepted.exitCode, 0) << accepted.out;
    expectSameTree();
}

TEST_F(VolumeSetTest, ReadsFieldsSplitAcrossVolumeBoundaries) {
    test::writeFile(dir / "tree/RANDOM.BIN", test::randomBytes(40000, 9));
    test::writeFile(dir / "tree/SUB/SMALL.TXT", "small\n");
    // Blocks of 1,000 literal stream bytes: each is 2 + 1,002 + 4 bytes, block k at 4 + 1008 k.
    // The cuts fall inside the two leading words, a block's length, payload and CRC, right at a
    // block's start and right at a CRC's start; no read crosses more than one of them.
    const std::vector<std::vector<std::uint64_t>> cuts = {
        {1}, {3, 5}, {506, 1010, 1013, 2020, 3024}};
    for (const auto& splits : cuts) {
        fs::remove_all(dir / "disk");
        fs::remove_all(dir / "out");
        fs::create_directories(dir / "disk");
        PackageOptions options = test::treePackage(dir / "tree", dir / "disk/REGEN.EXE");
        options.splitAt = splits;
        options.encoder.literalOnly = true;
        options.encoder.blockOutput = 1000;
        auto volumes = test::pack(options).volumes;
        ASSERT_EQ(volumes.size(), splits.size() + 1);
        auto result = run(volumes[0]);
        EXPECT_EQ(result.exitCode, 0) << splits[0] << "\n" << result.out;
        expectSameTree();
    }
}

TEST_F(VolumeSetTest, ATimeStampOfZeroInVolumeOneIsTakenFromVolumeTwo) {
    auto volumes = build(3);
    for (int k = 0; k < 1; ++k) {
        test::patchFile(volumes[0], 10 + 6, std::string(4, '\0'));
        test::refreshVolumeSums(volumes[0]);
    }
    EXPECT_EQ(run(volumes[0]).exitCode, 0);
    // Volume 3 must then repeat volume 2's stamp.
    test::patchFile(volumes[2], 6, std::string("\x01\x02\x03\x04", 4));
    test::refreshVolumeSums(volumes[2]);
    fs::remove_all(dir / "out");
    auto result = run(volumes[0]);
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_NE(result.out.find(sjis("が正しくありません")), std::string::npos);
}

TEST_F(VolumeSetTest, CompanionsWithAPrefixVerifyLikeOthers) {
    test::writeFile(dir / "tree/RANDOM.BIN", test::randomBytes(50000, 1));
    test::writeFile(dir / "tree/SUB/SMALL.TXT", "small\n");
    fs::create_directories(dir / "disk");
    PackageOptions options = test::treePackage(dir / "tree", dir / "disk/REGEN.EXE");
    options.volumeSize = 20000;
    options.companionPrefix = test::bytesOf(test::randomBytes(100, 4));
    ASSERT_GT(test::pack(options).volumes.size(), 2u);
    EXPECT_EQ(run(dir / "disk/REGEN.EXE").exitCode, 0);
    expectSameTree();
}

TEST_F(VolumeSetTest, LowMemoryEndsTheRunWithItsMessage) {
    auto volumes = build(1);
    auto result = test::runRegen({"--console=dos", "--memory-limit=20000", volumes[0].string(),
                                  test::dosTarget(dir / "out")});
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_TRUE(
        result.out.ends_with(failureLine("REGEN", "メモリーが足りないため処理を中断しました\n")));
}

}  // namespace
}  // namespace regen
