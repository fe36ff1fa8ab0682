// The page's session: runs from the given files that stop at a read the answers do not cover
// and repeat up to there, what a run made as the page lists and takes it, and the program
// files on a diskette image.
#include "web/web_session.h"

#include <gtest/gtest.h>

#include "fat_images.h"
#include "test_support.h"

namespace regen {
namespace {

struct WebSessionTest : ::testing::Test {
    // A package of two files over two volumes, given to the session as a user's files.
    void SetUp() override {
        test::writeFile(dir / "tree/README.TXT", "read me\r\n");
        // Random bytes hardly compress, so 30000 of them cannot fit one volume of 20000 and the
        // package spills into DRV1.DAT. The same size and seed give the same bytes again, which
        // the first test relies on.
        test::writeFile(dir / "tree/SUB/DATA.BIN", test::randomBytes(30000, 5));
        test::setModifiedTime(dir / "tree/README.TXT", 825931200);  // 1996-03-04 09:20:00 UTC
        PackageOptions options = test::treePackage(dir / "tree", dir / "pkg/DRV.EXE");
        options.volumeSize = 20000;
        test::pack(options);
        // The order matters: the test of the missing companion removes the last input, which must
        // be DRV1.DAT.
        for (const char* name : {"DRV.EXE", "DRV1.DAT"}) {
            addWebInput(session, WebInputFile{name, test::readFile(dir / "pkg" / name), 0});
        }
    }
    WebRunResult run(std::string_view input) {
        // Each call starts the command line from its beginning, so input has to hold all the
        // answers so far, not just the next one.
        return runWebCommandLine(session, {"regen", "--lang=en", "DRV.EXE", "C:/out"}, input);
    }
    test::TempDir dir;
    WebSession session;
};

TEST_F(WebSessionTest, ARunStopsAtTheQuestionAndARepeatWithTheAnswerGoesOnFromThere) {
    // No input at all is a pause for an answer, not a refusal, so waiting is what tells this stop
    // from a finished run.
    WebRunResult asked = run("");
    EXPECT_TRUE(asked.waiting);
    EXPECT_TRUE(asked.output.ends_with("Continue? (Y/N)")) << asked.output;
    EXPECT_EQ(webTreeJson(session, kWebOutputFolder), "[]");  // nothing written before it

    // The repeat prints the question again on its way, which is why its output must start with all
    // of the first run's.
    WebRunResult done = run("y\n");
    EXPECT_FALSE(done.waiting);
    EXPECT_EQ(done.exitCode, 0) << done.error;
    EXPECT_TRUE(done.output.starts_with(asked.output));
    EXPECT_EQ(webFileBytes(session, "/out/README.TXT"), "read me\r\n");
    EXPECT_EQ(webFileBytes(session, "/out/SUB/DATA.BIN"), test::randomBytes(30000, 5));
    const std::string tree = webTreeJson(session, kWebOutputFolder);
    // Size 9 is the 7 characters of "read me" plus CR and LF; attributes 32 is the archive bit,
    // 0x20.
    EXPECT_NE(tree.find(R"({"path":"README.TXT","directory":false,"size":9,"date":"1996-03-04",)"
                        R"("time":"09:20:00","attributes":32})"),
              std::string::npos)
        << tree;
    EXPECT_NE(tree.find(R"({"path":"SUB","directory":true,"size":0,)"), std::string::npos);
    EXPECT_EQ(webFileBytes(session, "/out/MISSING.TXT"), "");
}

TEST_F(WebSessionTest, ANoEndsTheRunAsOnTheCommandLineAndTheResultSaysSo) {
    WebRunResult stopped = run("n\n");
    // A given no ends the run for good, with waiting false and code 1, unlike the empty input in
    // the test before.
    EXPECT_FALSE(stopped.waiting);
    EXPECT_EQ(stopped.exitCode, 1);
    EXPECT_EQ(stopped.error, "regen: stopped: the question was answered no (--yes answers yes)\n");
    EXPECT_TRUE(webRunJson(stopped).starts_with(R"({"exitCode":1,"output":"regen - )"));
    EXPECT_TRUE(webRunJson(stopped).ends_with(
        R"("error":"regen: stopped: the question was answered no (--yes answers yes)\u000a",)"
        R"("waiting":false})"));
}

TEST_F(WebSessionTest, AMissingCompanionIsNamedInTheCommandLinesWords) {
    session.inputs.pop_back();
    // The answer is supplied so that the run cannot stop at the question instead of failing on the
    // volume.
    WebRunResult failed = run("y\n");
    EXPECT_EQ(failed.exitCode, 1);
    EXPECT_NE(failed.error.find("regen: error: DRV.EXE: DRV1.DAT"), std::string::npos)
        << failed.error;
}

TEST_F(WebSessionTest, AnImagesProgramFilesAreTheExeAndComFilesInItsRoot) {
    std::string missing = test::toolsAbsence({"mkfs.fat", "mcopy", "mmd"});
    if (!missing.empty()) {
        GTEST_SKIP() << missing;
    }
    const std::filesystem::path image = dir / "disk.img";
    test::makeFatImage(image, 1440, "12345678");
    test::writeFile(dir / "files/SETUP.EXE", "x");
    test::writeFile(dir / "files/TOOL.COM", "x");
    test::writeFile(dir / "files/README.TXT", "x");
    // To mcopy, "::" is the root of the image named by -i. README.TXT goes along to show that
    // other extensions are left out, and as all three files hold just "x", the choice has to rest
    // on their names.
    test::runTool("mcopy",
                  {"-i", image.string(), (dir / "files/SETUP.EXE").string(),
                   (dir / "files/TOOL.COM").string(), (dir / "files/README.TXT").string(), "::"});
    addWebInput(session, WebInputFile{"disk.img", test::readFile(image), 0});
    EXPECT_EQ(webImageProgramsJson(session, "disk.img"), R"(["SETUP.EXE","TOOL.COM"])");
    EXPECT_EQ(webImageProgramsJson(session, "DRV.EXE"), "[]");  // no FAT file system
}

}  // namespace
}  // namespace regen
