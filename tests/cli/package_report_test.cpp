// --list and --test: what a package holds and whether it is sound, without writing anything.
#include "cli/package_report.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "fat_images.h"
#include "test_support.h"

namespace regen {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

// Packs known contents and checks that the reports give them back: names, dates, attributes and
// script in text and JSON, and for --test either a verdict or the program's own failure text. The
// fixture builds each file-set package at the same path and runs the binary with Japanese
// messages, so expected failures can be compared word for word. Most expected values are worked
// out from the same numbers that went into the package, so a change to the input has to be carried
// into the expected text. Reports must not write anything, and two of the tests look at the
// directory to prove it.
struct PackageReportTest : ::testing::Test {
    fs::path build(const std::string& stream, std::uint64_t volumeSize = 0) {
        PackageOptions options = test::rawPackage(stream, dir / "pkg/REGEN.EXE");
        // The second literal begins with a zero byte. Without the s suffix it would count as an
        // empty string, and the PAUSE and EPILOG records would be lost.
        options.script = test::sjis("PROLOG Welcome, 表示\n") + "\0PAUSE\n\0EPILOG Bye\n\0"s;
        options.volumeSize = volumeSize;
        // Clears the previous build, so that companion volumes of a larger package do not stay
        // beside a smaller one. A path returned earlier now names the new package.
        fs::remove_all(dir / "pkg");
        test::pack(options);
        return dir / "pkg/REGEN.EXE";
    }
    // The program's own failure texts, in Japanese.
    test::RunOutput regen(std::vector<std::string> arguments) {
        // Put in front because host options must come before PROGRAM; the vector is taken by
        // value, so the caller's own is left alone.
        arguments.insert(arguments.begin(), "--lang=ja");
        return test::runBinary(REGEN_BINARY, arguments, {}, dir.path);
    }
    test::TempDir dir;
};

// A DOS date keeps the year since 1980 from bit 9, the month from bit 5 and the day below: 16, 3
// and 9 give 0x2069.
const std::uint16_t kDate = (16 << 9) | (3 << 5) | 9;    // 1996-03-09
// A DOS time keeps the hour from bit 11, the minute from bit 5 and the seconds in steps of two, so
// 15 stands for 30 seconds and the value is 0x70EF.
const std::uint16_t kTime = (14 << 11) | (7 << 5) | 15;  // 14:07:30

TEST_F(PackageReportTest, ListsVolumesScriptAndFilesWithoutWriting) {
    // With the one byte of the second file the data comes to 40001 bytes, just more than two
    // volumes of 20000 can hold, hence three volumes.
    std::string big = test::randomBytes(40000, 3);
    fs::path program =
        build(test::fileSetStream({{"SUB\\BIG.BIN", big, 0x21, kDate, kTime},
                                   {test::sjis("表示.TXT"), "x", 0x26, kDate, kTime}}),
              20000);
    auto result = regen({"--list", program.string()});
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_NE(result.out.find(": 3 volumes\n"), std::string::npos) << result.out;
    EXPECT_NE(result.out.find("REGEN1.DAT\n"), std::string::npos);
    // The PAUSE record between the two texts leaves no trace in this listing.
    EXPECT_NE(result.out.find("Prologue:\n  Welcome, 表示\nEpilogue:\n  Bye\n"), std::string::npos);
    EXPECT_NE(result.out.find("File set: 2 files, 40001 bytes\n"), std::string::npos);
    // 0x21 is archive 0x20 plus read-only 0x01, shown as AR--. The second file's 0x26 is archive
    // plus hidden 0x02 and system 0x04, shown as A-HS.
    EXPECT_NE(result.out.find("  1996-03-09 14:07:30  AR--        40000  SUB\\BIG.BIN\n"),
              std::string::npos)
        << result.out;
    EXPECT_NE(result.out.find("  1996-03-09 14:07:30  A-HS            1  表示.TXT\n"),
              std::string::npos);
    // The folder "pkg" must be the one entry. The count has to come before list.json is written
    // further down.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path), fs::directory_iterator()), 1);

    auto json = regen({"--list", "--json", program.string()});
    EXPECT_EQ(json.exitCode, 0);
    EXPECT_NE(json.out.find("\"mode\":\"files\""), std::string::npos) << json.out;
    EXPECT_NE(json.out.find("{\"path\":\"SUB\\\\BIG.BIN\",\"directory\":false,\"size\":40000,"
                            "\"date\":\"1996-03-09\","
                            "\"time\":\"14:07:30\",\"attributes\":\"0x21\"}"),
              std::string::npos)
        << json.out;
    EXPECT_NE(json.out.find("{\"keyword\":\"EPILOG\",\"text\":\"Bye\"}"), std::string::npos);
    // The parse by an independent reader is an extra, done where python3 is installed; without it
    // the test still passes on the checks above.
    if (std::system("command -v python3 >/dev/null 2>&1") == 0) {
        test::writeFile(dir / "list.json", json.out);
        EXPECT_EQ(
            std::system(
                ("python3 -m json.tool " + (dir / "list.json").string() + " >/dev/null").c_str()),
            0);
    }
}

// A listing longer than its output buffer many times over, in three volumes: every record's
// line and object in order, the heading's count and total, the JSON one document.
TEST_F(PackageReportTest, ListsThousandsOfRecordsWhole) {
    constexpr int kFiles = 3000;
    std::vector<test::StreamFile> files;
    std::int64_t total = 0;
    std::string lines;
    std::string objects;
    for (int k = 0; k < kFiles; ++k) {
        // Sizes run from 0 to 199, so empty files are among the records; the first one is empty.
        const int size = (k * 37) % 200;
        // For k = 45 this is year 15, month 10, day 18, or 1995-10-18. Days stop at 28, so every
        // month has them.
        const auto date =
            static_cast<std::uint16_t>(((10 + k % 20) << 9) | ((1 + k % 12) << 5) | (1 + k % 28));
        const auto time = static_cast<std::uint16_t>(((k % 24) << 11) | ((k % 60) << 5) | (k % 30));
        const std::uint8_t attributes = k % 3 == 0 ? 0x21 : 0x20;
        char path[32];
        std::snprintf(path, sizeof path, "D%d\\F%d.BIN", k % 7, k);
        files.push_back({path, std::string(static_cast<std::size_t>(size), 'a' + k % 26),
                         attributes, date, time});
        total += size;
        char fields[64];
        // Must follow the packed values above: the year is 1980 + 10 + k % 20, and the seconds are
        // doubled. For k = 45 the time is 21:45:30.
        std::snprintf(fields, sizeof fields, "%04d-%02d-%02d %02d:%02d:%02d", 1990 + k % 20,
                      1 + k % 12, 1 + k % 28, k % 24, k % 60, 2 * (k % 30));
        char line[128];
        std::snprintf(line, sizeof line, "  %s  %s %12d  %s\n", fields,
                      attributes == 0x21 ? "AR--" : "A---", size, path);
        lines += line;
        char jsonPath[32];
        std::snprintf(jsonPath, sizeof jsonPath, "D%d\\\\F%d.BIN", k % 7, k);
        char object[256];
        // Both parts come from `fields`: %.10s takes the ten characters of the date, and fields +
        // 11 skips the date and the blank to reach the time.
        std::snprintf(object, sizeof object,
                      "%s{\"path\":\"%s\",\"directory\":false,\"size\":%d,\"date\":\"%.10s\","
                      "\"time\":\"%s\",\"attributes\":\"0x%02x\"}",
                      k == 0 ? "" : ",", jsonPath, size, fields, fields + 11, attributes);
        objects += object;
    }
    fs::path program = build(test::fileSetStream(files), 40000);

    auto listed = regen({"--list", program.string()});
    ASSERT_EQ(listed.exitCode, 0) << listed.err;
    const std::string heading =
        "File set: " + std::to_string(kFiles) + " files, " + std::to_string(total) + " bytes\n";
    const std::size_t at = listed.out.find(heading);
    // Stops the test if the heading is absent, because the next comparison starts at its position.
    ASSERT_NE(at, std::string::npos) << listed.out.substr(0, 400);
    EXPECT_NE(listed.out.find(" volumes\n"), std::string::npos);
    // Runs from the heading to the end of the output, so a record that is missing, repeated or out
    // of order fails, and so does anything printed after the last one.
    EXPECT_TRUE(listed.out.substr(at + heading.size()) == lines);

    auto json = regen({"--list", "--json", program.string()});
    ASSERT_EQ(json.exitCode, 0) << json.err;
    // The tail includes the closing brackets, so it also proves that the document was finished
    // after the last record.
    const std::string filesMember = ",\"files\":[" + objects + "],\"diskette\":null}]\n";
    ASSERT_GE(json.out.size(), filesMember.size());
    EXPECT_TRUE(json.out.ends_with(filesMember)) << json.out.substr(0, 400);
}

TEST_F(PackageReportTest, TestSaysSoundOrGivesTheProgramsFailure) {
    fs::path program = build(test::fileSetStream({{"A.TXT", test::randomBytes(30000, 9)}}));
    auto sound = regen({"--test", program.string()});
    EXPECT_EQ(sound.exitCode, 0);
    EXPECT_NE(sound.out.find(": sound: 1 volume, 1 file\n"), std::string::npos) << sound.out;

    std::string bytes = test::readFile(program);
    bytes[bytes.size() - 5000] ^= 1;  // inside the data: the volume's sum no longer holds
    test::writeFile(program, bytes);
    auto damaged = regen({"--test", program.string()});
    EXPECT_EQ(damaged.exitCode, 1);
    // The verdict of --test belongs on standard output even when it is a failure.
    EXPECT_EQ(damaged.out, "REGEN: ＣＲＣエラーがおきました\n");
    auto dos = regen({"--test", "--console=dos", program.string()});
    EXPECT_EQ(dos.out, "REGEN: " + test::sjis("ＣＲＣエラーがおきました") + "\r\n");

    // The first file is in order and the second climbs out of the target. The package is refused
    // as a whole, although its data is intact.
    program = build(test::fileSetStream({{"OK.TXT", "ok"}, {"..\\UP.TXT", "up"}}));
    auto unsafe = regen({"--test", program.string()});
    EXPECT_EQ(unsafe.exitCode, 1);
    EXPECT_EQ(unsafe.out,
              "REGEN: ファイル ..\\UP.TXT は作成先の外を指しているため処理を中断しました\n");
    EXPECT_FALSE(fs::exists(dir / "OK.TXT"));

    // The stream is cut to 20 bytes before packing, so the volume's sum fits what it holds. The
    // fault appears while the record is read, which is why the text speaks of file input and
    // output and not of a CRC.
    program = build(test::fileSetStream({{"CUT.TXT", "contents"}}).substr(0, 20));
    auto cut = regen({"--test", program.string()});
    EXPECT_EQ(cut.exitCode, 1);
    EXPECT_EQ(cut.out, "REGEN: ファイルの入出力エラーがおきました\n");
}

TEST_F(PackageReportTest, ListsADisketteImagesType) {
    if (const std::string missing = test::toolsAbsence({"mkfs.fat"}); !missing.empty()) {
        GTEST_SKIP() << missing;
    }
    // 720 KB is 1440 sectors of 512 bytes, the same as 80 cylinders by 2 heads by 9 sectors.
    test::makeFatImage(dir / "disk.img", 720, "1234ABCD");
    PackageOptions options;
    options.source = PackageSource::DisketteImage;
    options.input = dir / "disk.img";
    options.output = dir / "pkg/DISK.EXE";
    test::pack(options);
    auto result = regen({"--list", (dir / "pkg/DISK.EXE").string()});
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_NE(result.out.find("Diskette image: 1440 sectors of 512 bytes (720 KB), 80 cylinders, "
                              "2 heads, 9 sectors a track, media descriptor 0xF9\n"),
              std::string::npos)
        << result.out;
    auto test = regen({"--test", (dir / "pkg/DISK.EXE").string()});
    EXPECT_EQ(test.exitCode, 0);
    EXPECT_NE(test.out.find("a diskette image of 1440 sectors"), std::string::npos);
}

TEST_F(PackageReportTest, ReportsTakePackagesWithoutTheirArguments) {
    // A package with no files in it can still be listed, so the refusals below come from the
    // arguments.
    fs::path program = build(test::fileSetStream({}));
    // What follows PROGRAM is another PROGRAM: a target there names no package, a fault of the
    // command line wherever it stands.
    auto listed = regen({"--list", program.string(), "out"});
    EXPECT_EQ(listed.exitCode, 2);
    EXPECT_NE(listed.err.find("regen: PROGRAM out: no such file\n"), std::string::npos)
        << listed.err;
    // The first PROGRAM is still listed, whatever follows it.
    EXPECT_NE(listed.out.find("Package "), std::string::npos);
    EXPECT_EQ(regen({"--list", program.string(), "/debug"}).exitCode, 2);
    EXPECT_EQ(regen({"--test", program.string(), "-x"}).exitCode, 2);
    // --json without a report to shape is refused, and so are two verbs together and a verb with
    // nothing to work on, each with 2.
    EXPECT_EQ(regen({"--json", program.string()}).exitCode, 2);
    EXPECT_EQ(regen({"--list", "--test", program.string()}).exitCode, 2);
    EXPECT_EQ(regen({"--extract", "out", "--identify", program.string()}).exitCode, 2);
    EXPECT_EQ(regen({"--identify"}).exitCode, 2);
    EXPECT_EQ(regen({"--extract"}).exitCode, 2);
}

}  // namespace
}  // namespace regen
