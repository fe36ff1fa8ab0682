// What a failing run says: the program's own line on standard output, in Japanese or English,
// and one English line on standard error that names the file, volume or drive and the cause.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>

#include "fat_images.h"
#include "test_support.h"

namespace regen {
namespace {

namespace fs = std::filesystem;

// Builds small packages in a temporary directory, runs the real binary on them and compares exit
// code, standard output and standard error with literal text. GoogleTest makes a fresh fixture for
// each test, so no package or output directory is carried from one test to the next. A test first
// writes its source files or diskette image, then packs, then runs, since each step reads what the
// one before left on disk. Besides the failures, successful runs are checked for their English
// wording and for what the quiet option leaves over.
struct FailureLinesTest : ::testing::Test {
    // A two-volume file-set package of one large file, DRV.EXE and DRV1.DAT.
    fs::path twoVolumes() {
        // 90000 bytes at 50000 a volume overflow one volume and leave about 10000 bytes spare in
        // the second, so the count below is 2. A volume size of 90000 or more would leave no
        // DRV1.DAT to remove or patch.
        PackageOptions options = test::rawPackage(
            test::fileSetStream({{"BIG.BIN", test::randomBytes(90000, 7)}}), dir / "pkg/DRV.EXE");
        options.volumeSize = 50000;
        EXPECT_EQ(test::pack(options).volumes.size(), 2u);
        return dir / "pkg/DRV.EXE";
    }
    test::RunOutput run(const std::vector<std::string>& arguments, const std::string& input = {}) {
        // The temporary directory is passed along as the place to run in; relative targets such as
        // "out" are later looked up below it.
        return test::runBinary(REGEN_BINARY, arguments, input, dir.path);
    }
    test::TempDir dir;
};

// Runs the table once per language. Standard error must be identical in both runs, while the
// program's own last line changes with --lang.
TEST_F(FailureLinesTest, EveryFailingRunSaysWhatAndWhereInBothLanguages) {
    struct Case {
        std::string what;
        std::function<std::string()> prepare;  // gives the program to run
        std::string input;
        std::string errorLine;  // behind "regen: ", with PROGRAM for the program as given
        std::string japanese;   // the program's own last line, behind "DRV: "
        std::string english;
    };
    const std::vector<Case> cases = {
        {"a missing companion",
         [&] {
             fs::path program = twoVolumes();
             fs::remove(dir / "pkg/DRV1.DAT");
             return program.string();
         },
         "y\n",
         "error: PROGRAM: DRV1.DAT is missing (volume 2 of 2): the companion files must stand "
         "beside the program file",
         "このプログラムは同じディレクトリーに DRV1.DATが必要です",
         "This program needs DRV1.DAT in the same directory"},
        {"a damaged companion",
         [&] {
             fs::path program = twoVolumes();
             // The companion stays present with altered content, so the run has to get past the
             // missing-file check and fail on the checksum instead.
             test::patchFile(dir / "pkg/DRV1.DAT", 100, "!");
             return program.string();
         },
         "y\n", "error: PROGRAM: DRV1.DAT is damaged: its checksum does not match (volume 2 of 2)",
         "ＣＲＣエラーがおきました", "A CRC error occurred"},
        {"a file that is no package",
         [&] {
             test::writeFile(dir / "pkg/DRV.EXE", test::randomBytes(5000, 1));
             return (dir / "pkg/DRV.EXE").string();
         },
         "", "error: PROGRAM: not a self-regenerating package: its last bytes hold no package data",
         "ファイルの入出力エラーがおきました", "A file input/output error occurred"},
        {"an empty file",
         [&] {
             // With no bytes at all there is no tail to inspect, yet the outcome must equal that
             // of the 5000 random bytes above.
             test::writeFile(dir / "pkg/DRV.EXE", "");
             return (dir / "pkg/DRV.EXE").string();
         },
         "", "error: PROGRAM: not a self-regenerating package: its last bytes hold no package data",
         "ファイルの入出力エラーがおきました", "A file input/output error occurred"},
        {"a no", [&] { return twoVolumes().string(); }, "n\n",
         "stopped: the question was answered no (--yes answers yes)", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        for (const char* language : {"ja", "en"}) {
            // Both directories go before prepare() runs, because the previous case or language
            // left a removed or patched companion, or output files, behind.
            fs::remove_all(dir / "pkg");
            fs::remove_all(dir / "out");
            const std::string program = c.prepare();
            auto result =
                run({std::string("--lang=") + language, program, test::dosTarget(dir / "out")},
                    c.input);
            EXPECT_EQ(result.exitCode, 1) << result.err;
            std::string line = "regen: " + c.errorLine + "\n";
            // The path is known only at run time, so the placeholder's 7 letters are swapped for
            // it here. The search is case-sensitive and leaves "program file" alone; the line for
            // "a no" has no placeholder and stays as written.
            if (std::size_t at = line.find("PROGRAM"); at != std::string::npos) {
                line.replace(at, 7, program);
            }
            // Full equality, so one extra line on standard error fails the case too.
            EXPECT_EQ(result.err, line) << language;
            // The std::string makes this a comparison of text; two char pointers would be compared
            // by address.
            const std::string& own = language == std::string("ja") ? c.japanese : c.english;
            // An empty expectation, as in "a no", skips the check of standard output.
            if (!own.empty()) {
                EXPECT_TRUE(result.out.ends_with("DRV: " + own + "\n")) << language << result.out;
            }
        }
    }
}

TEST_F(FailureLinesTest, AFullDiskNamesTheFileThatDidNotFit) {
    fs::path program = dir / "pkg/DRV.EXE";
    test::pack(test::rawPackage(test::fileSetStream({{"BIG.BIN", test::randomBytes(200000, 2)}}),
                                program));
    // The directory must exist beforehand, since a file system can only be mounted on an existing
    // one.
    fs::create_directories(dir / "out");
    auto result = test::runOnSmallFileSystem(
        dir / "out", 64, REGEN_BINARY,
        {"--yes", "--lang=en", program.string(), test::dosTarget(dir / "out")});
    if (!result) {
        GTEST_SKIP() << "this machine cannot mount a small tmpfs in a namespace of its own";
    }
    EXPECT_EQ(result->exitCode, 1);
    // The package comes first, then the file being written, given as a host path although the
    // target was passed in DOS form.
    EXPECT_EQ(result->err, "regen: error: " + program.string() + ": out of space writing " +
                               (dir / "out/BIG.BIN").string() + "\n");
    EXPECT_TRUE(result->out.ends_with("DRV: A file input/output error occurred\n")) << result->out;
}

TEST_F(FailureLinesTest, ADisketteOfAnotherTypeIsNamedWithBoth) {
    if (const std::string missing = test::toolsAbsence({"mkfs.fat"}); !missing.empty()) {
        GTEST_SKIP() << missing;
    }
    test::makeFatImage(dir / "source.img", 1440, "12345678");
    test::packImage(dir / "source.img", dir / "pkg/DISK.EXE");
    test::makeFatImage(dir / "small.img", 720, "87654321");
    // The package is made from a 1440 image while drive A: is mapped to the 720 one; the message
    // must name both sizes.
    auto result = run({"--yes", "--lang=en", "--diskette", "A:=" + (dir / "small.img").string(),
                       (dir / "pkg/DISK.EXE").string(), "a:"});
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(result.err, "regen: error: " + (dir / "pkg/DISK.EXE").string() +
                              ": the diskette in drive A: is 720 KB; this package needs a 1.44 MB "
                              "diskette\n");
    EXPECT_TRUE(
        result.out.ends_with("DISK: Processing stopped: the diskette is not of the right type\n"))
        << result.out;
}

TEST_F(FailureLinesTest, EnglishTranscriptsOfAFileSetAndADiskette) {
    test::writeFile(dir / "tree/A.TXT", "a");
    PackageOptions options = test::treePackage(dir / "tree", dir / "pkg/DRV.EXE");
    // The explicit length keeps the embedded NULs: 14 bytes for the first entry and 12 for the
    // second make 26. Without it the string would end at the first NUL, losing EPILOG. Change the
    // number along with the text.
    options.script = std::string("PROLOG Hello\n\0EPILOG Bye\n\0", 26);
    test::pack(options);
    const std::string out = test::dosTarget(dir / "out");
    auto files = run({"--lang=en", (dir / "pkg/DRV.EXE").string(), out}, "y\n");
    EXPECT_EQ(files.exitCode, 0) << files.err;
    EXPECT_TRUE(files.out.find("(Diskette/module regeneration program  version 1.00C)\n") !=
                std::string::npos)
        << files.out;
    EXPECT_TRUE(files.out.find("Continue? (Y/N)") != std::string::npos);
    EXPECT_TRUE(files.out.find("Creating the files...\n") != std::string::npos);
    EXPECT_TRUE(files.out.find("File " + out + "\\A.TXT[1] has been created\n") !=
                std::string::npos)
        << files.out;
    EXPECT_TRUE(files.out.ends_with("The files have been created\n\nBye\n")) << files.out;
    EXPECT_EQ(files.err, "");

    // Comes after the file-set half, so that half is still checked on a machine without mkfs.fat;
    // only the diskette half is skipped.
    if (const std::string missing = test::toolsAbsence({"mkfs.fat"}); !missing.empty()) {
        GTEST_SKIP() << missing;
    }
    test::makeFatImage(dir / "source.img", 720, "12345678");
    test::packImage(dir / "source.img", dir / "pkg/DISK.EXE");
    // The input holds three lines, the empty one being the Enter key that the insert prompt asks
    // for. No image is made at new.img beforehand.
    auto diskette = run({"--lang=en", "--diskette", "A:=" + (dir / "new.img").string(),
                         (dir / "pkg/DISK.EXE").string(), "a:"},
                        "y\n\ny\n");
    EXPECT_EQ(diskette.exitCode, 0) << diskette.err;
    // Each text is searched for on its own, so their order in the output is not checked.
    for (const char* line :
         {"Insert a new formatted diskette\ninto drive A and press the Enter key",
          "All files on the diskette will be erased.\nMay processing continue? "
          "(Y/N)",
          "Creating the diskette...\n", "Creation 100% complete\r",
          "The diskette has been created          \n"}) {
        EXPECT_NE(diskette.out.find(line), std::string::npos) << line << "\n" << diskette.out;
    }
}

TEST_F(FailureLinesTest, QuietAndYesShowOnlyThePackagesOwnTexts) {
    test::writeFile(dir / "tree/A.TXT", "a");
    PackageOptions options = test::treePackage(dir / "tree", dir / "pkg/DRV.EXE");
    options.script = std::string("PROLOG Hello\n\0EPILOG Bye\n\0", 26);
    test::pack(options);
    auto result = run({"--yes", "-q", (dir / "pkg/DRV.EXE").string(), "out"});
    EXPECT_EQ(result.exitCode, 0);
    // Equality shows that banner, progress and closing messages are all gone. No --lang is needed,
    // as only the script's texts remain.
    EXPECT_EQ(result.out, "Hello\nBye\n");
    EXPECT_EQ(test::readFile(dir / "out/A.TXT"), "a");
    // Without --yes the question is shown, and a failure always.
    auto asked = run({"-q", "--lang=en", (dir / "pkg/DRV.EXE").string(), "again"}, "y\n");
    // "Bye" follows the question directly because the typed answer comes from the supplied input
    // and is not echoed into the output.
    EXPECT_EQ(asked.out, "Hello\nContinue? (Y/N)Bye\n");
}

}  // namespace
}  // namespace regen
