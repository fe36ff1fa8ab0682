// The debug log beside the program, through whole runs.
#include "services/debug_log.h"

#include <gtest/gtest.h>

#include "test_support.h"

namespace regen {
namespace {

using test::sjis;

// Runs the whole program on a freshly packed X.EXE and reads the X.LOG that /debug leaves beside
// it. The first run fails on a bad parameter and its log is compared in full; the second succeeds,
// and only the part it appended is searched for its main lines. The order matters, since the
// second check needs the first log as its prefix.
TEST(DebugLog, HoldsTheRunsLinesWithCrLfAndGrowsRunByRun) {
    test::TempDir dir;
    test::writeFile(dir / "tree/A.TXT", "a");
    test::pack(test::treePackage(dir / "tree", dir / "X.EXE"));
    const std::string program = (dir / "X.EXE").string();

    auto first = test::runRegen({"--lang=ja", program, "/debug", "/?"});
    EXPECT_EQ(first.exitCode, 1);
    // The dates and times differ run by run: every digit is compared as a digit.
    auto digitsMasked = [](std::string text) {
        for (char& c : text) {
            // No second byte of a Shift-JIS character lies in the range of the digits, so the
            // Japanese text passes through unchanged.
            if (c >= '0' && c <= '9') {
                c = '9';
            }
        }
        return text;
    };
    const std::string when = "99/99/99 at 99:99:99";
    std::string log = test::readFile(dir / "X.LOG");
    // The expected text is masked as well, because its version number has digits too: 1.00C
    // becomes 9.99C on both sides.
    EXPECT_EQ(digitsMasked(log),
              digitsMasked(sjis("(ディスケット/モジュール再生プログラム　バージョン 1.00C)") +
                           "\r\nProcessed on " + when + "\r\n*** options: /debug /? \r\n" +
                           sjis("パラメーター /? が無効です") + "\r\n*** Process terminated on " +
                           when + "\r\n"));

    const std::string target = test::dosTarget(dir / "out");
    auto second = test::runRegen({"--lang=ja", "--yes", program, target, "/debug"});
    EXPECT_EQ(second.exitCode, 0);
    std::string both = test::readFile(dir / "X.LOG");
    // Everything below looks at the text behind the old log, so the test stops here if that log
    // was not kept as it was.
    ASSERT_TRUE(both.starts_with(log));
    std::string added = both.substr(log.size());
    // The options line holds the target and /debug, but not --lang, --yes or the program's path.
    EXPECT_NE(added.find("*** options: " + target + " /debug \r\n"), std::string::npos);
    EXPECT_NE(added.find("input files are X.EXE\r\n"), std::string::npos) << added;
    EXPECT_NE(added.find("Allocated data buf size : 64512 \r\n"), std::string::npos);
    EXPECT_NE(added.find(sjis("ファイルの作成が終了しました") + "\r\n"), std::string::npos);
    EXPECT_NE(added.find("*** Process terminated on "), std::string::npos);
    EXPECT_EQ(added.find("\n\n"), std::string::npos);  // every line feed came with its CR
}

TEST(DebugLog, IsNotTouchedWithoutTheSwitch) {
    test::TempDir dir;
    test::writeFile(dir / "tree/A.TXT", "a");
    test::pack(test::treePackage(dir / "tree", dir / "X.EXE"));
    // Near misses of the switch: another sign, capitals, a longer word and another letter. Only
    // the missing log is checked, not how the run ends.
    for (std::string option : {"-debug", "/DEBUG", "/debugging", "/dx"}) {
        test::runRegen({(dir / "X.EXE").string(), option}, "n\n");
        EXPECT_FALSE(std::filesystem::exists(dir / "X.LOG")) << option;
    }
}

}  // namespace
}  // namespace regen
