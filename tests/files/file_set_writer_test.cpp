// The file set writer end to end: real trees packed by regen-pack and recreated under every
// form of target, compared file by file with contents, dates and permissions; every failure
// with a real file system condition; and paths that would leave the target.
#include "files/file_set_writer.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <ctime>
#include <map>

#include "fat_images.h"
#include "files/directories.h"
#include "host/host_paths.h"
#include "test_support.h"

namespace regen {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

using test::dosFailureLine;

// The fields are local wall-clock time, as a DOS date and time are, so a test states the date it
// expects in a record without converting from UTC.
void setTime(const fs::path& file, int year, int month, int day, int hour, int minute, int second) {
    test::setModifiedTime(file, test::localTime(year, month, day, hour, minute, second));
}

using test::attributeText;

// Compares every file of `source` with its copy below `copy`: contents, modification time to
// DOS's two seconds, and the owner's write permission.
void expectSameFiles(const fs::path& source, const fs::path& copy) {
    std::size_t files = 0;
    // The walk goes over `source`, so a file missing from `copy` is found, while anything else
    // that lies below `copy` plays no part in the comparison.
    for (const auto& entry : fs::recursive_directory_iterator(source)) {
        if (!entry.is_regular_file()) {
            continue;
        }
        ++files;
        fs::path relative = fs::relative(entry.path(), source);
        fs::path made = copy / relative;
        // ASSERT returns from this helper alone: a missing file ends the comparison, since the
        // reads below need it, but the calling test goes on.
        ASSERT_TRUE(fs::exists(made)) << relative;
        // Comparing inside EXPECT_TRUE keeps a mismatch from printing both files, which can run to
        // 400,000 bytes; the relative path is enough to find the culprit.
        EXPECT_TRUE(test::readFile(made) == test::readFile(entry.path())) << relative;
        const std::time_t original = test::modifiedTime(entry.path());
        // DOS stores seconds halved, so an odd second is rounded down: 23:59:59 comes back as
        // 23:59:58, while an even second comes back unchanged.
        EXPECT_EQ(test::modifiedTime(made), original - original % 2) << relative;
        EXPECT_EQ(test::isReadOnlyOnHost(made), test::isReadOnlyOnHost(entry.path())) << relative;
    }
    // Without this count a wrong or empty `source` would give the loop nothing to compare and the
    // check would pass.
    EXPECT_GT(files, 0u);
}

// Both packing helpers clear dir/pkg and write the same REGEN.EXE, so a path returned earlier
// names whatever was packed last. Runs write to dir/out, which the helpers leave alone: a test
// that needs a fresh target removes it itself.
struct FileSetTest : ::testing::Test {
    fs::path pack(const fs::path& tree, std::uint64_t volumeSize = 0) {
        // The options are built first, then dir/pkg is removed, then the package is written. The
        // tree must therefore lie outside dir/pkg, or it would be gone before packing starts.
        PackageOptions options = test::treePackage(tree, dir / "pkg/REGEN.EXE");
        options.volumeSize = volumeSize;
        test::removeAll(dir / "pkg");
        test::pack(options);
        return dir / "pkg/REGEN.EXE";
    }
    // Takes the bytes of the stream as they are, so a test can pack records that no real tree
    // would yield: cut short, contradicting themselves, or with paths that climb out of the
    // target.
    fs::path packStream(const std::string& stream) {
        test::removeAll(dir / "pkg");
        test::pack(test::rawPackage(stream, dir / "pkg/REGEN.EXE"));
        return dir / "pkg/REGEN.EXE";
    }
    // `options` replaces the default instead of adding to it, so a caller that passes its own must
    // include --yes or the run will ask its question. The DOS console form is what lets the tests
    // compare output with Shift-JIS text and CR LF line ends.
    test::RunOutput regenerate(const fs::path& program, const std::string& target,
                               std::vector<std::string> options = {"--yes"}) {
        options.insert(options.begin(), "--console=dos");
        options.push_back(program.string());
        options.push_back(target);
        return test::runRegen(options);
    }
    // Builds the target's text without creating the directory, so a test can check that a refused
    // or empty run left no dir/out behind.
    std::string out() const { return test::dosTarget(dir / "out"); }
    test::TempDir dir;
};

TEST_F(FileSetTest, RecreatesARealTreeExactly) {
    SKIP_UNDER_NODE(
        "extended attributes and file times past 2038 (its C library's time_t has 32 bits)");
    const fs::path tree = dir / "tree";
    test::writeFile(tree / "EMPTY.TXT", "");
    test::writeFile(tree / "ONE.BIN", "x");
    // Exactly 16384 bytes here and one byte more in the next file try both sides of that size; the
    // random contents give compression nothing to work with.
    test::writeFile(tree / "BLOCK.BIN", test::randomBytes(16384, 1));
    test::writeFile(tree / "BLOCK1.BIN", test::randomBytes(16385, 2));
    test::writeFile(tree / "random/BIG.BIN", test::randomBytes(300000, 3));
    // The opposite of the random files: one repeated byte, and below it text made of 17 different
    // lines over and over, both of which compress to very little.
    test::writeFile(tree / "repeat/ZEROS.IMG", std::string(400000, '\0'));
    std::string text;
    for (int i = 0; i < 20000; ++i) {
        text += "line " + std::to_string(i % 17) + "\r\n";
    }
    test::writeFile(tree / "repeat/TEXT.TXT", text);
    test::writeFile(tree / "a/b/c/d/e/f/g/DEEP.TXT", "deep");
    // Second bytes 0x5C: 表 ソ 能 予 十 貼.
    test::writeFile(tree / hostPath("ソフト/表示/能力予定.TXT"), "jp");
    test::writeFile(tree / hostPath("十貼/README"), "r");
    // A name that reached a formatting function as its format string would come out changed, so
    // both the folder and the file carry a percent sign.
    test::writeFile(tree / "100%/50% off.txt", "percent");
    test::writeFile(tree / "READONLY.TXT", "locked");
    // The contents have to be written before this, because a read-only file cannot be opened for
    // writing by an ordinary user.
    test::makeReadOnlyOnHost(tree / "READONLY.TXT");
    // The dates are set after all the writing, which would reset them. They cover the first day
    // DOS can store, an odd second that must round down, a leap day, and the last moment of 2107,
    // the final year that seven bits counted from 1980 can hold.
    setTime(tree / "ONE.BIN", 1980, 1, 1, 0, 0, 0);
    setTime(tree / "EMPTY.TXT", 1989, 12, 31, 23, 59, 59);
    setTime(tree / "READONLY.TXT", 2024, 2, 29, 12, 34, 56);
    setTime(tree / "a/b/c/d/e/f/g/DEEP.TXT", 2107, 12, 31, 23, 59, 58);

    fs::path program = pack(tree, 100000);
    // Makes sure that the package really is spread over companions. BIG.BIN alone has 300,000
    // random bytes, so at 100,000 bytes a volume its contents must cross from one volume into the
    // next.
    ASSERT_TRUE(fs::exists(dir / "pkg/REGEN5.DAT"));
    auto result = regenerate(program, out());
    ASSERT_EQ(result.exitCode, 0) << result.out;
    expectSameFiles(tree, dir / "out");
    // 0x21 is the archive bit 0x20 with the read-only bit 0x01; the writable file below has the
    // archive bit alone.
    EXPECT_EQ(attributeText(dir / "out/READONLY.TXT"), "0x21");
    EXPECT_EQ(attributeText(dir / "out/ONE.BIN"), "0x20");
    // Each file is reported with its full path and size; "%" shows as it is.
    EXPECT_NE(result.out.find(test::sjis("ファイル ") + out() + "\\100%\\50% off.txt[7]" +
                              test::sjis(" が作成されました") + "\r\n"),
              std::string::npos);
    // The number in brackets is the size in bytes, 2 for "jp". The path is matched as Shift-JIS,
    // in which several of these characters hold a 0x5C byte that must come through untouched.
    EXPECT_NE(result.out.find(test::sjis("ファイル ") + out() +
                              test::sjis("\\ソフト\\表示\\能力予定.TXT[2]")),
              std::string::npos);
    EXPECT_NE(result.out.find(test::sjis("ファイルの作成が終了しました") + "\r\n"),
              std::string::npos);
    // Recreated over what is there, the same tree comes out again, read-only file aside.
    fs::permissions(dir / "out/READONLY.TXT", fs::perms::owner_write, fs::perm_options::add);
    // Read-only is recorded twice, in the host's permission and in the attribute byte kept for the
    // file. Changing the permission does not touch the second, so that is dropped as well.
    test::forgetAttributes(dir / "out/READONLY.TXT");
    // Different, shorter contents show that the second run really writes the file again and does
    // not leave it because the name exists.
    test::writeFile(dir / "out/BLOCK.BIN", "to be replaced");
    ASSERT_EQ(regenerate(program, out()).exitCode, 0);
    expectSameFiles(tree, dir / "out");
}

TEST_F(FileSetTest, AttributesComeFromTheRecord) {
    SKIP_UNDER_NODE("node has no extended attributes to keep the DOS attribute byte in");
    // 0x27 is read-only 0x01, hidden 0x02, system 0x04 and archive 0x20 together; the plain file
    // below has no bit set at all, not even archive. Of these bits, read-only is the one that also
    // shows in the host's permissions, checked further down.
    test::StreamFile hidden{"HIDDEN.SYS", "h", 0x27};
    test::StreamFile plain{"PLAIN.TXT", "p", 0x00};
    fs::path program = packStream(test::fileSetStream({hidden, plain}));
    ASSERT_EQ(regenerate(program, out()).exitCode, 0);
    EXPECT_EQ(attributeText(dir / "out/HIDDEN.SYS"), "0x27");
    EXPECT_EQ(attributeText(dir / "out/PLAIN.TXT"), test::runsUnderWine() ? "0x20" : "0x0");
    EXPECT_EQ(fs::status(dir / "out/HIDDEN.SYS").permissions() & fs::perms::owner_write,
              fs::perms::none);
    EXPECT_NE(fs::status(dir / "out/PLAIN.TXT").permissions() & fs::perms::owner_write,
              fs::perms::none);
    EXPECT_EQ(test::modifiedTime(dir / "out/PLAIN.TXT"),
              dosDateTimeToHost(test::systemHost(), plain.dosDate, plain.dosTime));
}

TEST_F(FileSetTest, EveryFormOfTargetPutsTheFilesWhereDosWould) {
    test::StreamFile readme{"SUB\\README.TXT", "readme"};
    fs::path program = packStream(test::fileSetStream({readme}));
    fs::create_directories(dir / "work/cwd");
    fs::create_directories(dir / "drive/CUR");
    struct Case {
        std::vector<std::string> options;
        std::string target;  // empty: none given, only an option
        fs::path expected;
    };
    const std::string mount = "--mount=A:=" + (dir / "drive").string();
    // The first character of the target is its drive letter; lower-casing it checks that the case
    // of the letter does not matter, as the "a:" case does for a mounted drive.
    std::string lowerDrive = test::dosTarget(dir / "work");
    lowerDrive[0] = 'c';
    const Case cases[] = {
        {{}, "out", dir / "work/cwd/out/SUB/README.TXT"},
        {{}, "", dir / "work/cwd/SUB/README.TXT"},
        {{}, lowerDrive, dir / "work/SUB/README.TXT"},
        {{}, test::dosTarget(dir / "work") + "\\", dir / "work/SUB/README.TXT"},
        {{}, test::dosTarget(dir / "work") + "/deeper", dir / "work/deeper/SUB/README.TXT"},
        {{mount}, "a:", dir / "drive/SUB/README.TXT"},
        {{mount}, "A:\\CUR", dir / "drive/CUR/SUB/README.TXT"},
    };
    for (const auto& c : cases) {
        // Two cases, the lower-case drive and the trailing backslash, expect the very same file.
        // Removing its folder first keeps one case from passing on what the other wrote.
        test::removeAll(c.expected.parent_path());
        std::vector<std::string> arguments{"--yes"};
        arguments.insert(arguments.end(), c.options.begin(), c.options.end());
        arguments.push_back(program.string());
        // With no target the run still gets an option, and the files are expected in the working
        // directory.
        arguments.push_back(c.target.empty() ? "/l" : c.target);
        // The working directory is part of the test: the relative target "out" and the missing
        // target are both resolved against work/cwd.
        auto result = test::runBinary(REGEN_BINARY, arguments, {}, dir / "work/cwd");
        EXPECT_EQ(result.exitCode, 0) << c.target << result.err;
        EXPECT_EQ(test::readFile(c.expected), "readme") << c.target;
    }
    // A backslash is put between target and record path unless the target is empty or ends in a
    // colon or a backslash. After "A:" one would change the meaning, from the drive's current
    // directory to its root.
    EXPECT_EQ(joinTargetPath("A:", "SUB\\R"), "A:SUB\\R");
    EXPECT_EQ(joinTargetPath("C:\\", "SUB\\R"), "C:\\SUB\\R");
    EXPECT_EQ(joinTargetPath("WORK", "SUB\\R"), "WORK\\SUB\\R");
    EXPECT_EQ(joinTargetPath("", "SUB\\R"), "SUB\\R");
    // A target ending in 表 ends in the byte 0x5C, but not in a backslash.
    EXPECT_EQ(joinTargetPath(test::sjis("C:\\表"), "R"), test::sjis("C:\\表\\R"));
}

TEST_F(FileSetTest, AnsweringInsteadOfYesReadsStandardInput) {
    fs::path program = packStream(test::fileSetStream({{"A.TXT", "a"}}));
    // Without --yes the answer comes from standard input. "n" ends the run with code 1 before the
    // target directory is made, so the second run starts from a clean place.
    auto no = test::runRegen({program.string(), out()}, "n\n");
    EXPECT_EQ(no.exitCode, 1);
    EXPECT_FALSE(fs::exists(dir / "out"));
    // "maybe" is neither answer: it is passed over, and the next line, "y", is the one that
    // counts.
    auto yes = test::runRegen({program.string(), out()}, "maybe\ny\n");
    EXPECT_EQ(yes.exitCode, 0);
    EXPECT_EQ(test::readFile(dir / "out/A.TXT"), "a");
}

TEST_F(FileSetTest, EachFailureEndsTheRunAndLeavesWhatCameBefore) {
    const std::string io = test::sjis("ファイルの入出力エラーがおきました\n");
    const std::string format =
        test::sjis("データ・ファイル内にフォーマット・エラーがあるため処理を中断しました\n");
    test::StreamFile first{"FIRST.TXT", "first"};
    // One whole record with 100 bytes of contents. Its first 10 bytes give a record that breaks
    // off early, and all but its last byte give a file that lacks one byte of its contents.
    std::string entry = test::fileEntry({"SECOND.TXT", std::string(100, 's')});
    struct Case {
        std::string what;
        std::string stream;
        std::function<void()> prepare;
        std::string expected;  // behind "REGEN: "
        bool firstStays;
    };
    const std::string outDos = out();
    auto nothing = [] {};
    // Input that ends too soon gives the input/output message; a record that is all there but
    // contradicts itself gives the format message. The leading byte is the record's length: 13
    // fixed bytes and a path of at least its NUL make 14, so 0x0C is too short. With 0x0E the
    // single path byte is "Z" and no NUL follows. With 0x0F the size is FF FF FF FF, which is -1
    // when read as signed.
    std::vector<Case> cases = {
        {"a flag word cut short", "\x02\x01"s, nothing, io, false},
        {"a record count missing", "\x02\x01\x00"s, nothing, io, false},
        {"a record cut short", test::fileSetStream({first}) + entry.substr(0, 10), nothing, io,
         true},
        {"contents cut short", test::fileSetStream({first}) + entry.substr(0, entry.size() - 1),
         nothing, io, true},
        {"a plain file where a directory is needed",
         test::fileSetStream({first, {"WORK\\SUB\\X.TXT", "x"}}),
         [&] { test::writeFile(dir / "out/WORK", "file"); },
         test::sjis("ディレクトリー ") + outDos + "\\WORK" +
             test::sjis(" を作成できなかったため処理を中断しました\n"),
         true},
        {"an existing read-only file", test::fileSetStream({first, {"LOCKED.TXT", "new"}}),
         [&] {
             test::writeFile(dir / "out/LOCKED.TXT", "old");
             test::makeReadOnlyOnHost(dir / "out/LOCKED.TXT");
         },
         test::sjis("ファイル ") + outDos + "\\LOCKED.TXT" + test::sjis(" をオープンできません\n"),
         true},
        {"a record shorter than 14 bytes",
         test::fileSetStream({first}) + "\x0C" + std::string(12, 'r'), nothing, format, true},
        {"a path without its NUL",
         test::fileSetStream({first}) + "\x0E" + std::string(13, '\0') + "Z", nothing, format,
         true},
        {"a negative size",
         test::fileSetStream({first}) + "\x0F\x20\xFF\xFF\xFF\xFF" + std::string(8, '\0') + "N\0"s,
         nothing, format, true},
    };
    for (const auto& c : cases) {
        test::removeAll(dir / "out");
        // Must come after the removal, which would take away the obstacle that a case puts into
        // dir/out, and before the run that is to meet it.
        c.prepare();
        fs::path program = packStream(c.stream);
        auto result = regenerate(program, outDos);
        EXPECT_EQ(result.exitCode, 1) << c.what;
        // The failure line has to be the last thing printed, so a run that carried on after the
        // error and reported more would fail here.
        EXPECT_TRUE(result.out.ends_with(dosFailureLine("REGEN", c.expected))) << c.what << "\n"
                                                                               << result.out;
        EXPECT_EQ(fs::exists(dir / "out/FIRST.TXT"), c.firstStays) << c.what;
    }
    // The file whose contents were cut short never takes its name, and nothing of it is left.
    test::removeAll(dir / "out");
    // The loop left dir/out as its last case made it, so the case with the cut contents is run
    // again by itself.
    regenerate(packStream(test::fileSetStream({first}) + entry.substr(0, entry.size() - 1)),
               outDos);
    EXPECT_FALSE(fs::exists(dir / "out/SECOND.TXT"));
    // The one entry is FIRST.TXT; a temporary file left behind under any name would make it two.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir / "out"), fs::directory_iterator()), 1);
}

TEST_F(FileSetTest, AWriteThatFailsEndsTheRunAndLeavesTheFilesBeforeIt) {
    // The target is a file system of 64 KB: the second file does not fit.
    fs::path program = packStream(
        test::fileSetStream({{"FIRST.TXT", "first"}, {"FULL.BIN", test::randomBytes(200000, 5)}}));
    fs::create_directories(dir / "out");
    // The small file system is gone once the run's namespace ends, so the command passed below
    // copies its contents here first. Copying from "/." takes hidden names along, so a leftover
    // temporary file would show in the count at the end.
    fs::create_directories(dir / "left");
    auto result = test::runOnSmallFileSystem(
        dir / "out", 64, REGEN_BINARY, {"--yes", "--console=dos", program.string(), out()},
        "cp -a " + (dir / "out").string() + "/. " + (dir / "left").string());
    // No result means that the file system could not be mounted here, which says nothing about the
    // writer, so the test is skipped and not failed.
    if (!result) {
        GTEST_SKIP() << "this machine cannot mount a small tmpfs in a namespace of its own";
    }
    EXPECT_EQ(result->exitCode, 1) << result->err;
    EXPECT_TRUE(result->out.ends_with(
        dosFailureLine("REGEN", test::sjis("ファイルの入出力エラーがおきました\n"))))
        << result->out;
    EXPECT_EQ(test::readFile(dir / "left/FIRST.TXT"), "first");
    // Nothing of the file that did not fit is left, not even a temporary file.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir / "left"), fs::directory_iterator()), 1);
}

TEST_F(FileSetTest, PathsThatWouldLeaveTheTargetAreRefused) {
    // The target lies two levels down, so a path that climbs out by a level or two would still
    // land inside the temporary directory, where the checks below look for it.
    fs::create_directories(dir / "inside/out");
    // The paths climb with ".." behind either separator, start at the root, or name a drive, at
    // the start or in a later component. The sound record before each one shows that the refusal
    // comes when the bad record is reached.
    for (const std::string& path :
         {"..\\ESCAPE.TXT"s, "SUB\\..\\..\\ESCAPE.TXT"s, "SUB/../../ESCAPE.TXT"s, ".."s,
          "\\ESCAPE.TXT"s, "/ESCAPE.TXT"s, "C:ESCAPE.TXT"s, "c:\\ESCAPE.TXT"s, "SUB\\C:X"s}) {
        fs::path program = packStream(test::fileSetStream({{"OK.TXT", "ok"}, {path, "bad"}}));
        auto result = regenerate(program, test::dosTarget(dir / "inside/out"));
        EXPECT_EQ(result.exitCode, 1) << path;
        EXPECT_TRUE(result.out.ends_with(dosFailureLine(
            "REGEN", test::sjis("ファイル ") + path +
                         test::sjis(" は作成先の外を指しているため処理を中断しました\n"))))
            << path << result.out;
        EXPECT_FALSE(fs::exists(dir / "inside/ESCAPE.TXT")) << path;
        EXPECT_FALSE(fs::exists(dir / "ESCAPE.TXT")) << path;
        EXPECT_FALSE(fs::exists("/ESCAPE.TXT")) << path;
        EXPECT_TRUE(fs::exists(dir / "inside/out/OK.TXT")) << path;
    }
    // A component is taken as DOS stored it: the dots and spaces at its end are no part of it,
    // on every host alike; one made only of dots or spaces, or naming a device, is refused.
    for (const std::string& path :
         {"...\\X.TXT"s, "SUB\\.\\X.TXT"s, "SUB\\. \\X.TXT"s, ".. \\X.TXT"s, "CON .TXT"s,
          "SUB\\NUL.\\X"s, "A\x1B[2J.TXT"s, "LINE\nFEED.TXT"s, "CR\rX.TXT"s, "DEL\x7F.TXT"s}) {
        fs::path program = packStream(test::fileSetStream({{path, "bad"}}));
        auto result = regenerate(program, test::dosTarget(dir / "inside/out"));
        EXPECT_EQ(result.exitCode, 1) << path;
        EXPECT_NE(result.err.find("leaves the target"), std::string::npos) << path << result.err;
        // These paths carry control characters that a terminal would act on: ESC [2J clears the
        // screen. The messages quote the path, so the raw characters must not reach either stream.
        for (char control : {'\x1B', '\x7F'}) {
            EXPECT_EQ(result.out.find(control), std::string::npos) << path;  // DOS text: CR LF
        }
        for (char control : {'\x1B', '\r', '\x7F'}) {
            EXPECT_EQ(result.err.find(control), std::string::npos) << path;
        }
        // The whole error is one line, even for the path that contains a line feed of its own,
        // which would otherwise split it into two.
        EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
    }
    // Dots at the start of a component belong to its name and dots or spaces at its end do not:
    // "..A\\B..\\C. " is written as ..A/B/C, and "D  \\E.TXT." as D/E.TXT.
    fs::path program =
        packStream(test::fileSetStream({{"..A\\B..\\C. ", "dots"}, {"D  \\E.TXT.", "e"}}));
    ASSERT_EQ(regenerate(program, test::dosTarget(dir / "inside/out")).exitCode, 0);
    EXPECT_EQ(test::readFile(dir / "inside/out/..A/B/C"), "dots");
    EXPECT_EQ(test::readFile(dir / "inside/out/D/E.TXT"), "e");
    // All three characters end in the byte 0x5C. A check that went byte by byte would take those
    // for separators and cut the names apart.
    EXPECT_TRUE(recordPathStaysInside(test::sjis("表\\ソ\\能")));
    EXPECT_EQ(storedRecordPath("A.\\B  \\C.TXT. "), "A\\B\\C.TXT");
}

TEST_F(FileSetTest, AJoinedPathOver259CharactersIsRefused) {
    // 200 characters here and 100 in the target's last component pass 259 wherever the temporary
    // directory is. Neither component is over 255, so it is the joined length that is refused, and
    // not a single name.
    std::string name(200, 'n');
    fs::path program = packStream(test::fileSetStream({{name, "x"}}));
    std::string target = test::dosTarget(dir / std::string(100, 't'));
    auto result = regenerate(program, target);
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_TRUE(result.out.ends_with(dosFailureLine(
        "REGEN",
        test::sjis("ファイル ") + target + "\\" + name + test::sjis(" をオープンできません\n"))));
}

TEST_F(FileSetTest, AnEmptySetCreatesNothing) {
    // A set without records is a success, not an error: the run ends with code 0 and the closing
    // message. The target directory is not made either, since no file asks for it.
    for (const std::string& stream : {"\x02\x00\x00"s, "\x02\x01\x00\x80"s, "\x02\x05\x00\x00"s}) {
        fs::path program = packStream(stream);
        auto result = regenerate(program, out());
        EXPECT_EQ(result.exitCode, 0);
        // Finding the end of the stream tries one more fill, framed by the reading message.
        EXPECT_TRUE(result.out.ends_with(
            test::sjis(
                "ファイルを作成中です．．．\r\nデータを読み込んでいます。お待ちください。\r") +
            std::string(LINE_ERASER) + test::sjis("ファイルの作成が終了しました") + "\r\n\r\n"))
            << result.out;
        EXPECT_FALSE(fs::exists(dir / "out"));
    }
}

// A leading backslash gives an empty first entry, while a doubled one further in adds nothing. At
// most ten entries come back and the empty one counts: "\\1\\...\\10\\" yields the empty entry and
// 1 to 9, and 10 is dropped.
TEST(Directories, CutsTheDirectoryPerCharacter) {
    struct Case {
        std::string directory;
        std::vector<std::string> entries;
    };
    const Case cases[] = {
        {"\\WORK\\SUB\\", {"", "WORK", "SUB"}},
        {"SUB\\", {"SUB"}},
        {"", {}},
        {"\\WORK\\\\SUB\\", {"", "WORK", "SUB"}},
        {test::sjis("\\表\\ソフト\\"), {"", test::sjis("表"), test::sjis("ソフト")}},
        {"1\\2\\3\\4\\5\\6\\7\\8\\9\\10\\11\\",
         {"1", "2", "3", "4", "5", "6", "7", "8", "9", "10"}},
        {"\\1\\2\\3\\4\\5\\6\\7\\8\\9\\10\\", {"", "1", "2", "3", "4", "5", "6", "7", "8", "9"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(directoryEntries(c.directory), c.entries) << c.directory;
    }
}

TEST_F(FileSetTest, DirectoriesBeyondTheTenthAreNotMade) {
    fs::path program =
        packStream(test::fileSetStream({{"1\\2\\3\\4\\5\\6\\7\\8\\9\\A.TXT", "nine"},
                                        {"1\\2\\3\\4\\5\\6\\7\\8\\9\\10\\11\\B.TXT", "eleven"}}));
    // A relative target: WORK is the first of the ten entries.
    auto result = test::runBinary(REGEN_BINARY, {"--yes", program.string(), "WORK"}, {}, dir.path);
    // WORK and the folders 1 to 9 fill the ten places, so A.TXT finds its directory complete.
    // B.TXT needs 10 and 11 as well, which are not made, so it cannot be created and the run ends
    // with an error.
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(test::readFile(dir / "WORK/1/2/3/4/5/6/7/8/9/A.TXT"), "nine");
    EXPECT_FALSE(fs::exists(dir / "WORK/1/2/3/4/5/6/7/8/9/10"));
}

}  // namespace
}  // namespace regen

namespace regen {
namespace {

// Returns what std::system returns, 0 when the command succeeded, and discards its output. The
// Windows branch below does not call it, hence the attribute.
[[maybe_unused]] int shell(const std::string& command) {
    return std::system((command + " >/dev/null 2>&1").c_str());
}

// On a FAT file system the attribute byte is kept by the file system itself. This needs a
// kernel that mounts FAT images, which not every machine running the tests has.
TEST(FatTarget, KeepsTheAttributeByteInTheFileSystem) {
    // The text is empty when all the tools are there; otherwise it says what is absent and serves
    // as the reason for skipping.
    if (const std::string missing =
            test::toolsAbsence({"mkfs.fat", "mattrib", "mtype", "mount", "umount"});
        !missing.empty()) {
        GTEST_SKIP() << missing;
    }
    test::TempDir dir;
    const fs::path image = dir / "fat.img";
    const fs::path mounted = dir / "mnt";
    fs::create_directories(mounted);
    test::makeFatImage(image, 1440, "0BADF00D");
#if defined(_WIN32)
    GTEST_SKIP() << "a FAT image is mounted by Linux only";
#else
    // The user is checked first, so mounting is not even tried without root; a mount that fails,
    // for want of FAT support for instance, skips the test too.
    if (::geteuid() != 0 || shell(test::findTool("mount") + " -o loop " + image.string() + " " +
                                  mounted.string()) != 0) {
        GTEST_SKIP() << "this machine cannot mount a FAT image (needs root and the vfat module)";
    }
    test::pack(test::rawPackage(
        test::fileSetStream({{"HIDDEN.SYS", "h", 0x27}, {"SUB\\PLAIN.TXT", "p", 0x20}}),
        dir / "pkg/REGEN.EXE"));
    auto result =
        test::runRegen({"--yes", (dir / "pkg/REGEN.EXE").string(), test::dosTarget(mounted)});
    EXPECT_EQ(result.exitCode, 0);
    // The checks between mounting and unmounting are EXPECTs: an ASSERT would return at once and
    // leave the image mounted inside a directory about to be deleted.
    EXPECT_EQ(hostFileAttributes(test::systemHost(), (mounted / "HIDDEN.SYS").string()), 0x27);
    // Unmounting writes everything out to the image, which the tools below read directly. It has
    // to come before them, or they could see old data.
    shell(test::findTool("umount") + " " + mounted.string());
    // Read back from the image with another FAT implementation.
    EXPECT_NE(test::runTool("mattrib", {"-i", image.string(), "::HIDDEN.SYS"}).out.find("A  SHR"),
              std::string::npos);
    EXPECT_EQ(test::readImageFile(image, "SUB/PLAIN.TXT", dir.path), "p");
#endif
}

}  // namespace
}  // namespace regen

namespace regen {
namespace {

TEST_F(FileSetTest, ASecondRunReplacesOrKeepsWhatIsThereAsAsked) {
    fs::path program = packStream(test::fileSetStream(
        {{"LOCKED.TXT", "new locked", 0x20}, {"NEWER.TXT", "new newer", 0x20}}));
    // Puts back the same starting state before each of the three runs, because --overwrite changes
    // both files. The contents are written before the file is locked and before the date is set,
    // as writing would be refused or would reset the date.
    auto prepare = [&] {
        test::removeAll(dir / "out");
        test::writeFile(dir / "out/LOCKED.TXT", "old locked");
        test::makeReadOnlyOnHost(dir / "out/LOCKED.TXT");
        test::writeFile(dir / "out/NEWER.TXT", "my newer");
        setTime(dir / "out/NEWER.TXT", 2030, 1, 1, 0, 0, 0);
    };
    // As DOS: a read-only file stops the run, named on standard error with the way out.
    prepare();
    auto plain = test::runBinary(REGEN_BINARY, {"--yes", "--lang=en", program.string(), out()});
    EXPECT_EQ(plain.exitCode, 1);
    // Read-only is the write permission on POSIX, the attribute on Windows: the line says which.
#if defined(_WIN32)
    const std::string why = " has the DOS read-only attribute";
#else
    const std::string why = " has no write permission";
#endif
    // The whole of standard error is compared, so it must hold this one line and nothing else;
    // --lang=en fixes its wording.
    EXPECT_EQ(plain.err, "regen: error: " + program.string() + ": " +
                             test::hostText(dir / "out/LOCKED.TXT") + why +
                             " (--overwrite replaces it)\n");
    EXPECT_EQ(test::readFile(dir / "out/LOCKED.TXT"), "old locked");

    prepare();
    auto overwritten =
        test::runBinary(REGEN_BINARY, {"--yes", "--overwrite", program.string(), out()});
    EXPECT_EQ(overwritten.exitCode, 0) << overwritten.err;
    EXPECT_EQ(test::readFile(dir / "out/LOCKED.TXT"), "new locked");
    // The option is not limited to read-only files: the writable one is replaced as well, although
    // its date was set to 2030.
    EXPECT_EQ(test::readFile(dir / "out/NEWER.TXT"), "new newer");

    prepare();
    auto kept = test::runBinary(REGEN_BINARY,
                                {"--yes", "--lang=en", "--keep-existing", program.string(), out()});
    // Keeping a file counts as success, even for the read-only one that stopped the plain run.
    EXPECT_EQ(kept.exitCode, 0) << kept.err;
    EXPECT_EQ(test::readFile(dir / "out/LOCKED.TXT"), "old locked");
    EXPECT_EQ(test::readFile(dir / "out/NEWER.TXT"), "my newer");
    // The size shown is that of the record in the package, not of the file kept: NEWER.TXT is
    // reported with 9 bytes for "new newer", while "my newer" on disk has 8.
    for (const char* name : {"LOCKED.TXT[10]", "NEWER.TXT[9]"}) {
        std::string line = "\\";
        line += name;
        line += " exists and has been kept as it was\n";
        EXPECT_NE(kept.out.find(line), std::string::npos) << kept.out;
    }
    // The two options contradict each other, so the command line itself is rejected, with exit
    // code 2 where a run that fails gives 1.
    auto both = test::runBinary(REGEN_BINARY, {"--overwrite", "--keep-existing", program.string()});
    EXPECT_EQ(both.exitCode, 2);
}

}  // namespace
}  // namespace regen
