// One drive for everything: the program's diskette (a mounted folder) and the target image
// both in A:, driven through a real terminal. The prompts are read off the tmux screen and
// answered with keys, and the diskettes are swapped where the prompts ask for it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <thread>

#include "fat_images.h"
#include "terminal.h"

namespace regen {
namespace {

namespace fs = std::filesystem;

using test::Terminal;

const std::string kPromptEnd = "に入れて改行キーを押してください";
const std::string kContinueQuestion = "処理を続けますか？（Ｙ／Ｎ）";
const std::string kEraseQuestion = "処理を続けてよいですか？（Ｙ／Ｎ）";
const std::string kExitMark = "[exit ";

// What a diskette prompt asks for: 'N' a new formatted diskette, '0' the program's, 'T' the
// target; '?' anything else.
char promptKind(const std::string& screen) {
    std::size_t end = screen.rfind(kPromptEnd);
    std::size_t lineStart = screen.rfind('\n', screen.rfind('\n', end) - 1);
    std::string description = screen.substr(lineStart + 1, end - lineStart);
    if (description.find("フォーマット済みの新しいディスケットを") != std::string::npos) {
        return 'N';
    }
    if (description.find("プログラム(REGEN.EXE)の入っているディスケットを") != std::string::npos) {
        return '0';
    }
    if (description.find("作成用ディスケットを") != std::string::npos) {
        return 'T';
    }
    return '?';
}

struct Session {
    std::string prompts;  // the kinds of the diskette prompts, in order
    int exitCode = -1;
    std::string screen;
};

// Answers yes to both questions and Enter to every diskette prompt, after `onPrompt` has had
// its turn (with the prompts so far), until the program ends.
Session drive(Terminal& terminal, const std::function<void(const std::string&)>& onPrompt) {
    Session session;
    std::size_t questions = 0, prompts = 0;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (std::chrono::steady_clock::now() < deadline) {
        std::string screen = terminal.screen();
        std::size_t exitAt = screen.find(kExitMark);
        if (exitAt != std::string::npos) {
            session.exitCode = std::atoi(screen.c_str() + exitAt + kExitMark.size());
            session.screen = screen;
            return session;
        }
        std::size_t questionsNow =
            test::countOf(screen, kContinueQuestion) + test::countOf(screen, kEraseQuestion);
        std::size_t promptsNow = test::countOf(screen, kPromptEnd);
        if (questionsNow > questions) {
            questions = questionsNow;
            terminal.press("y");
        } else if (promptsNow > prompts) {
            prompts = promptsNow;
            session.prompts += promptKind(screen);
            onPrompt(session.prompts);
            terminal.press("");
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    session.screen = terminal.screen();
    return session;
}

struct SingleDriveTest : ::testing::Test {
    void SetUp() override {
        SKIP_UNDER_NODE("the program runs on a terminal, which node's build cannot be");
        std::string missing = test::toolsAbsence({"tmux", "mkfs.fat", "mcopy", "mmd", "fsck.fat"});
        if (!missing.empty()) {
            GTEST_SKIP() << missing;
        }
        source = dir / "source.img";
        test::makeFatImage(source, 360, "600DD15C");
        test::putFiles(source, test::sampleFiles(360, 9), dir.path);
        test::packImage(source, dir / "disk/REGEN.EXE");
        target = dir / "target.img";
        test::makeFatImage(target, 360, "7A26E700");
        targetSerial = test::serialOf(test::readFile(target));
    }
    // The program on A: (the folder), the target in A:, and a memory cap that leaves room for
    // a fifth of the data at a time, so that the data runs out several times while writing.
    Session run(const std::function<void(const std::string&)>& onPrompt) {
        Terminal terminal({REGEN_BINARY, "--lang=ja", "--memory-limit=150000", "--mount",
                           "A:=" + (dir / "disk").string(), "--diskette", "A:=" + target.string(),
                           "A:\\REGEN.EXE", "a:"},
                          dir.path);
        if (!terminal.ready) {
            ADD_FAILURE() << "tmux cannot start a session";
            return {};
        }
        return drive(terminal, onPrompt);
    }
    test::TempDir dir;
    fs::path source;
    fs::path target;
    std::string targetSerial;
};

TEST_F(SingleDriveTest, PromptsSwapTheProgramAndTheTargetWhereverTheDataRunsOut) {
    Session session = run([](const std::string&) {});
    ASSERT_EQ(session.exitCode, 0) << session.screen;
    // A new diskette once; from then on, the program's diskette whenever the data is read
    // and the target back before the next track is written; never the target twice in a row.
    ASSERT_GE(session.prompts.size(), 5u) << session.prompts;
    EXPECT_EQ(session.prompts[0], 'N');
    for (std::size_t at = 1; at < session.prompts.size(); ++at) {
        EXPECT_EQ(session.prompts[at], at % 2 == 1 ? '0' : 'T') << session.prompts;
    }
    EXPECT_NE(session.screen.find("ディスケットの作成が終了しました"), std::string::npos);
    EXPECT_NE(session.screen.find("All done"), std::string::npos);
    // Every write after a swap met the changed diskette, checked its serial and went through.
    EXPECT_TRUE(test::readFile(target) == test::withSerial(test::readFile(source), targetSerial));
    EXPECT_EQ(test::fsckProblems(target), "");
}

TEST_F(SingleDriveTest, TheSameDisketteTakenOutAndPutBackIsWrittenOn) {
    // At the first request for the target after a swap, the image is copied and the copy put
    // in its place: another file, the same diskette.
    Session session = run([&](const std::string& prompts) {
        if (prompts.size() == 3) {
            fs::copy_file(target, dir / "copy.img");
            fs::rename(dir / "copy.img", target);
        }
    });
    ASSERT_EQ(session.exitCode, 0) << session.screen;
    EXPECT_TRUE(test::readFile(target) == test::withSerial(test::readFile(source), targetSerial));
}

TEST_F(SingleDriveTest, AnotherDisketteAfterASwapIsRefused) {
    struct Case {
        std::string what;
        std::function<void()> swap;
    };
    const Case cases[] = {
        {"another formatted diskette put in",
         [&] {
             test::makeFatImage(dir / "other.img", 360, "0DD0DD00");
             fs::rename(dir / "other.img", target);
         }},
        // A drive that cannot tell diskettes apart: only the prompt sets its change line.
        {"a diskette whose serial differs, with nothing else to tell",
         [&] {
             auto modified = fs::last_write_time(target);
             test::patchFile(target, 39, "\x01\x02\x03\x04");
             fs::last_write_time(target, modified);
         }},
    };
    for (const auto& c : cases) {
        fs::remove(target);
        test::makeFatImage(target, 360, "7A26E700");
        Session session = run([&](const std::string& prompts) {
            if (prompts.size() == 3) {
                c.swap();
            }
        });
        EXPECT_EQ(session.exitCode, 1) << c.what << session.screen;
        EXPECT_NE(session.screen.find("REGEN: ディスケットが正しくないため処理を中断しました。"),
                  std::string::npos)
            << c.what << session.screen;
        EXPECT_EQ(session.prompts, "N0T") << c.what;
    }
}

}  // namespace
}  // namespace regen
