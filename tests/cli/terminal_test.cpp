// What regen does on a real terminal (tmux): --extract run twice into the same folder asks
// before it replaces anything, and long work shows a progress line that is gone at its end and
// never reaches a redirected standard error.
#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <thread>

#include "fat_images.h"
#include "terminal.h"
#include "test_support.h"

namespace regen {
namespace {

namespace fs = std::filesystem;

struct TerminalTest : ::testing::Test {
    void SetUp() override {
        if (test::runsUnderWine()) {
            GTEST_SKIP() << "tmux drives a Linux terminal";
        }
        if (std::string missing = test::toolsAbsence({"tmux"}); !missing.empty()) {
            GTEST_SKIP() << missing;
        }
    }
    // The screen after `command` has ended, answering each of `answers` when `asked` shows.
    std::string session(const std::vector<std::string>& command, const std::string& asked = {},
                        const std::vector<std::string>& answers = {}) {
        test::Terminal terminal(command, dir.path);
        EXPECT_TRUE(terminal.ready) << "tmux cannot start a session";
        std::size_t seen = 0;
        for (const std::string& answer : answers) {
            EXPECT_TRUE(terminal.waitFor(asked)) << terminal.screen();
            const std::string screen = terminal.screen();
            EXPECT_GT(test::countOf(screen, asked), seen) << screen;
            seen = test::countOf(screen, asked);
            terminal.press(answer);
        }
        EXPECT_TRUE(terminal.waitFor("[exit ", 60)) << terminal.screen();
        return terminal.screen();
    }
    test::TempDir dir;
};

const std::string kQuestion =
    "regen: replace 2 existing files? [y]es, [n]o (keep them), [a]ll (and of every later "
    "PROGRAM), [q]uit: ";

TEST_F(TerminalTest, ExtractingTwiceAsksBeforeAnythingIsReplaced) {
    SKIP_UNDER_NODE("the program runs on a terminal, which node's build cannot be");
    test::pack(test::rawPackage(
        test::fileSetStream({{"A.TXT", "a"}, {"SUB\\B.TXT", "b", 0x21}, {"NEW.TXT", "new"}}),
        dir / "SET.EXE"));
    const std::vector<std::string> extract = {REGEN_BINARY, "--extract", "out", "SET.EXE"};
    // The first time nothing is there: no question.
    test::writeFile(dir / "out/KEEP.TXT", "mine");
    std::string first = session(extract);
    EXPECT_EQ(first.find("replace"), std::string::npos) << first;
    EXPECT_NE(first.find("[exit 0]"), std::string::npos) << first;
    ASSERT_EQ(test::readFile(dir / "out/A.TXT"), "a");

    // The user edits a file and runs it again: asked once, listing them; no keeps them.
    test::writeFile(dir / "out/A.TXT", "edited");
    fs::remove(dir / "out/NEW.TXT");
    std::string kept = session(extract, kQuestion, {"n"});
    EXPECT_NE(kept.find("out/A.TXT\n"), std::string::npos) << kept;
    EXPECT_NE(kept.find("out/SUB/B.TXT (has no write permission)"), std::string::npos) << kept;
    EXPECT_NE(kept.find("[exit 0]"), std::string::npos) << kept;
    EXPECT_EQ(test::readFile(dir / "out/A.TXT"), "edited");
    EXPECT_EQ(test::readFile(dir / "out/NEW.TXT"), "new") << "what was not there is written";

    // Anything but an answer asks again; quit writes nothing.
    fs::remove(dir / "out/NEW.TXT");
    std::string quit = session(extract, kQuestion, {"maybe", "q"});
    EXPECT_NE(quit.find("regen: stopped: nothing was written"), std::string::npos) << quit;
    EXPECT_NE(quit.find("[exit 1]"), std::string::npos) << quit;
    EXPECT_FALSE(fs::exists(dir / "out/NEW.TXT"));
    EXPECT_EQ(test::readFile(dir / "out/A.TXT"), "edited");

    // Yes replaces them, the read-only one too.
    std::string replaced = session(extract, kQuestion, {"y"});
    EXPECT_NE(replaced.find("[exit 0]"), std::string::npos) << replaced;
    EXPECT_EQ(test::readFile(dir / "out/A.TXT"), "a");
    EXPECT_EQ(test::readFile(dir / "out/SUB/B.TXT"), "b");
    EXPECT_EQ(test::readFile(dir / "out/KEEP.TXT"), "mine");

    // Without a terminal to ask on, nothing is replaced and nothing is written.
    test::writeFile(dir / "out/A.TXT", "edited again");
    fs::remove(dir / "out/NEW.TXT");
    auto piped = test::runBinary(REGEN_BINARY, {"--extract", "out", "SET.EXE"}, "y\n", dir.path);
    EXPECT_EQ(piped.exitCode, 1);
    EXPECT_EQ(piped.err,
              "regen: error: out/A.TXT and out/SUB/B.TXT exist: --extract replaces no "
              "file unasked; add --overwrite to replace them or --keep-existing to "
              "keep them\n");
    EXPECT_EQ(test::readFile(dir / "out/A.TXT"), "edited again");
    EXPECT_FALSE(fs::exists(dir / "out/NEW.TXT"));
}

TEST_F(TerminalTest, LongWorkShowsAProgressLineOnlyOnATerminal) {
    SKIP_UNDER_NODE("the program runs on a terminal, which node's build cannot be");
    // Enough random bytes that xz takes well over a second over them on a fast machine (it
    // packs about 8 MiB of them a second here): the line appears after the first second.
    test::pack(test::rawPackage(
        test::fileSetStream({{"A.TXT", "a"}, {"BIG.BIN", test::randomBytes(24 << 20, 6)}}),
        dir / "BIG.EXE"));
    test::Terminal terminal({REGEN_BINARY, "--extract", "big.tar.xz", "BIG.EXE"}, dir.path);
    ASSERT_TRUE(terminal.ready);
    const std::regex progress("1 file, [0-9.]+ MiB");
    bool seen = false;
    std::string screen;
    while (screen.find("[exit ") == std::string::npos) {
        screen = terminal.screen();
        seen = seen || std::regex_search(screen, progress);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_TRUE(seen) << "no progress line while the archive was written";
    EXPECT_NE(screen.find("[exit 0]"), std::string::npos) << screen;
    // Gone at the end: the line that stood there is blank, and the summary follows.
    EXPECT_FALSE(std::regex_search(screen, progress)) << screen;
    EXPECT_NE(screen.find("regen: BIG.EXE: 2 files and 0 directories written to big.tar.xz"),
              std::string::npos)
        << screen;

    // Standard error to a file, or -q: no line at all.
    fs::remove(dir / "big.tar.xz");
    std::string redirected = test::shellQuoted(REGEN_BINARY);
    redirected += " --extract big.tar.xz BIG.EXE 2>err.txt";
    test::Terminal quiet({"sh", "-c", redirected}, dir.path);
    ASSERT_TRUE(quiet.waitFor("[exit 0]", 120)) << quiet.screen();
    EXPECT_EQ(test::readFile(dir / "err.txt"), "");
}

}  // namespace
}  // namespace regen
