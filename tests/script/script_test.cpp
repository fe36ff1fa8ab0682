// The script window: prologue and epilogue lines, pauses fed with real input, other keywords,
// long sections, and sections that break the format.
#include "script/script.h"

#include <gtest/gtest.h>

#include "test_support.h"

namespace regen {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

// Packs a package around a hand-written script section, opens it, and checks what the script
// window prints and how much console input its pauses take. A test calls open() first, because
// print(), unread() and the direct calls work on the harness it builds. From there printing PROLOG
// lines, skipping other lines and printing EPILOG lines move one shared window forward, so a call
// starts where the one before it stopped. Script lines end in a NUL, which line() appends as a
// char so that the string keeps it as an ordinary byte.
std::string line(const std::string& text) {
    return text + '\0';
}

struct ScriptTest : ::testing::Test {
    // Opens a package whose script section is `script`, with `input` for the pauses.
    void open(const std::string& script, const std::string& input = "") {
        PackageOptions options = test::rawPackage("\x02\x00\x00"s, dir / "S.EXE");
        options.script = script;
        harness.reset();  // it keeps the package open, and Windows replaces no open file
        fs::remove(dir / "S.EXE");
        test::pack(options);
        harness = std::make_unique<test::RunHarness>(input);
        test::openPackage(*harness, dir / "S.EXE");
        harness->output();
    }
    std::string print(const std::string& keyword) {
        printScriptLines(harness->run.script, harness->run.services, keyword);
        return harness->output();
    }
    // The input lines the script has not taken.
    std::string unread() {
        std::string rest;
        while (auto piece = consoleReadLine(harness->machine.console, harness->machine.codec)) {
            rest += *piece;
        }
        return rest;
    }
    test::TempDir dir;
    std::unique_ptr<test::RunHarness> harness;
};

TEST_F(ScriptTest, PrintsPrologueAndEpilogueAsTheyStand) {
    open(line("PROLOG 100% sure: %s %d\n") + line("PROLOG " + test::sjis("日本語の説明\n")) +
         line("EPILOG\n") + line("EPILOG done\n") + line("EPILOG no line end") + line("EPILOG ."));
    // The percent signs come out as written, so a line is not read as a format, and a line feed
    // becomes CR LF. The leading CR LF comes from the call itself, not from a line.
    EXPECT_EQ(print("PROLOG"), "\r\n100% sure: %s %d\r\n" + test::sjis("日本語の説明") + "\r\n");
    skipOtherScriptLines(harness->run.script, harness->run.services);
    // "EPILOG" alone prints nothing; a text without a line feed runs on into the next.
    EXPECT_EQ(print("EPILOG"), "\r\ndone\r\nno line end.");
}

TEST_F(ScriptTest, AnEmptySectionPrintsOnlyTheLineFeeds) {
    open("");
    // Opening already sets the flag, before a line is asked for.
    EXPECT_TRUE(harness->run.script.sectionExhausted);
    EXPECT_EQ(print("PROLOG"), "\r\n");
    skipOtherScriptLines(harness->run.script, harness->run.services);
    EXPECT_EQ(print("EPILOG"), "\r\n");
}

TEST_F(ScriptTest, OtherKeywordsEndALoopAndArePassedOverByTheWriter) {
    open(line("PROLOG a\n") + line("NOTE hidden\n") + line("X\n") + line("PROLOG late\n") +
         line("EPILOG e\n"));
    EXPECT_EQ(print("PROLOG"), "\r\na\r\n");
    EXPECT_EQ(print("EPILOG"), "\r\n");  // the NOTE line stands in the way
    skipOtherScriptLines(harness->run.script,
                         harness->run.services);  // stops at the next PROLOG line
    // The window now stands at "PROLOG late", so asking for EPILOG prints no line and takes
    // nothing; the next call still finds the PROLOG line.
    EXPECT_EQ(print("EPILOG"), "\r\n");
    EXPECT_EQ(print("PROLOG"), "\r\nlate\r\n");
    EXPECT_EQ(print("EPILOG"), "\r\ne\r\n");
}

TEST_F(ScriptTest, PausesWaitForOneLineEach) {
    struct Case {
        std::string what;
        std::string script;
        std::string prologue, epilogue;  // as printed
        std::string unreadAfterPrologue, unreadAtEnd;
    };
    // Each case starts with the input 1, 2, 3. With two pauses in a row, the prologue takes "1"
    // and leaves "2\n3\n"; the second pause takes "2" afterwards, so "3\n" is left at the end.
    // Where the script starts with EPILOG, the prologue takes nothing.
    const Case cases[] = {
        {"a pause inside the prologue",
         line("PROLOG a\n") + line("PAUSE\n") + line("PROLOG b\n") + line("EPILOG e\n"),
         "\r\na\r\nb\r\n", "\r\ne\r\n", "2\n3\n", "2\n3\n"},
        {"an epilogue line right after a pause ends the prologue after the wait",
         line("PROLOG a\n") + line("PAUSE\n") + line("EPILOG e\n"), "\r\na\r\n", "\r\ne\r\n",
         "2\n3\n", "2\n3\n"},
        {"two pauses: the second is taken when the writer starts",
         line("PROLOG a\n") + line("PAUSE\n") + line("PAUSE\n") + line("EPILOG e\n"), "\r\na\r\n",
         "\r\ne\r\n", "2\n3\n", "3\n"},
        {"a pause at the very end", line("PROLOG a\n") + line("PAUSE\n"), "\r\na\r\n", "\r\n",
         "2\n3\n", "2\n3\n"},
        {"pauses in the epilogue", line("EPILOG a\n") + line("PAUSE\n") + line("EPILOG b\n"),
         "\r\n", "\r\na\r\nb\r\n", "1\n2\n3\n", "2\n3\n"},
    };
    for (const auto& c : cases) {
        open(c.script, "1\n2\n3\n");
        EXPECT_EQ(print("PROLOG"), c.prologue) << c.what;
        std::string rest = unread();
        EXPECT_EQ(rest, c.unreadAfterPrologue) << c.what;
        // unread() has used up the input, so the case starts over to see both halves in one run.
        open(c.script, "1\n2\n3\n");
        print("PROLOG");
        skipOtherScriptLines(harness->run.script, harness->run.services);
        EXPECT_EQ(print("EPILOG"), c.epilogue) << c.what;
        EXPECT_EQ(unread(), c.unreadAtEnd) << c.what;
    }
}

TEST_F(ScriptTest, ALongSectionIsPrintedOnceAndInOrder) {
    std::string script;
    std::string expected = "\r\n";
    for (int number = 0; number < 80; ++number) {
        // A script line comes to 246 or 247 bytes: 7 for the keyword and blank, 237 or 238 of
        // text, then the line feed and the NUL. That stays below the limit of 256, so only the
        // total length is tested.
        std::string text =
            "line " + std::to_string(number) + " " + std::string(230, 'a' + number % 26);
        script += line("PROLOG " + text + "\n");
        expected += text + "\r\n";
    }
    script += line("EPILOG end\n");
    // Without this the section might fit into the window at once, and the test would pass without
    // the window having moved on.
    ASSERT_GT(script.size(), 2 * kScriptWindowSize);
    open(script);
    EXPECT_EQ(print("PROLOG"), expected);
    skipOtherScriptLines(harness->run.script, harness->run.services);
    EXPECT_EQ(print("EPILOG"), "\r\nend\r\n");
}

TEST_F(ScriptTest, ASectionThatBreaksTheFormatEndsTheRun) {
    const std::string formatError =
        "S: " + test::sjis("データ・ファイル内にフォーマット・エラーがあるため処理を中断しました") +
        "\r\n";
    struct Case {
        std::string what, script;
    };
    // The first case counts 7 + 249 + 1 = 257 bytes. In the last, the 11 taken off is the length
    // of the "PROLOG ok" line put in front of each case, so the pause starts exactly 300 bytes
    // before the window's end, and 108 + 209 = 317 bytes do not fit there.
    const Case cases[] = {
        {"a line of 257 bytes with its NUL", line("PROLOG " + std::string(249, 'x'))},
        {"a last line without its NUL", line("PROLOG a\n") + "PROLOG b\n"},
        {"a keyword directly followed by the NUL", line("PROLOG")},
        {"a pause without its separator", line("PAUSE")},
        // Empty lines up to 300 bytes before the window's end, then a pause of 108 bytes and a
        // line of 209: each within the limit, together not, so the second is not in the window.
        {"a pause and its successor over 256 bytes",
         std::string(kScriptWindowSize - 300 - 11, '\0') +
             line("PAUSE " + std::string(100, 'p') + "\n") +
             line("EPILOG " + std::string(200, 'y') + "\n")},
    };
    for (const auto& c : cases) {
        open(line("PROLOG ok\n") + c.script, "\n");
        bool ended = false;
        // The cases break at different points, so all three steps stand inside the try; whichever
        // meets the bad line ends the run.
        try {
            printScriptLines(harness->run.script, harness->run.services, "PROLOG");
            skipOtherScriptLines(harness->run.script, harness->run.services);
            printScriptLines(harness->run.script, harness->run.services, "EPILOG");
        } catch (const RunEnded& end) {
            ended = true;
            EXPECT_EQ(end.exitCode, 1);
        }
        EXPECT_TRUE(ended) << c.what;
        EXPECT_TRUE(harness->output().ends_with(formatError)) << c.what;
    }
    // A line of exactly 256 bytes with its NUL is within the limit.
    open(line("PROLOG " + std::string(248, 'x')));
    // 7 + 248 + 1 = 256 bytes, one less than the first refused case.
    EXPECT_EQ(print("PROLOG"), "\r\n" + std::string(248, 'x'));
}

}  // namespace
}  // namespace regen
