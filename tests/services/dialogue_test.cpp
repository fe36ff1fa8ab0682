// Questions, waits and diskette prompts, fed with real input.
#include "services/dialogue.h"

#include <gtest/gtest.h>

#include "test_support.h"

namespace regen {
namespace {

using test::sjis;

const std::string kQuestion = "Q?";

TEST(AskYesNo, DecidesOnTheFirstCharacterAndAsksAgainOtherwise) {
    struct Case {
        std::string input;
        int answer;
        int questionsShown;
    };
    const std::string longLine = "x" + std::string(299, 'z') + "\n";
    const Case cases[] = {
        {"yes\n", 1, 1},
        {"Y\n", 1, 1},
        {"no\n", 0, 1},
        {"N\n", 0, 1},
        {" y\nok\n\ny\n", 1, 4},  // a leading blank, ok and an empty line ask again
        {"", 0, 1},               // the end of input answers no
        {"maybe\n", 0, 2},        // ... also after an undecided answer
        // 300 characters: the first 255 are one answer, the rest the next; both ask again.
        {longLine + "n\n", 0, 3},
        {"x" + std::string(254, 'z') + "yes\n", 1, 2},  // "yes" begins the second piece
    };
    for (const auto& c : cases) {
        test::RunHarness harness(c.input);
        EXPECT_EQ(askYesNo(harness.run.services, kQuestion), c.answer) << c.input;
        std::string shown;
        for (int i = 0; i < c.questionsShown; ++i) {
            shown += kQuestion;
        }
        EXPECT_EQ(harness.output(), shown) << c.input;
    }
}

TEST(AskYesNo, AssumedYesReadsNothing) {
    test::RunHarness harness("n\n");
    harness.machine.console.assumeYes = true;
    EXPECT_EQ(askYesNo(harness.run.services, kQuestion), 1);
    EXPECT_EQ(harness.output(), kQuestion + "y\r\n");
    EXPECT_EQ(consoleReadLine(harness.machine.console, harness.machine.codec), "n\n");
}

TEST(WaitForEnter, TakesOneLineOrTheEndOfInput) {
    test::RunHarness harness("first\nsecond\n");
    waitForEnter(harness.run.services, "press");
    EXPECT_EQ(consoleReadLine(harness.machine.console, harness.machine.codec), "second\n");
    waitForEnter(harness.run.services, "");  // at the end of input it returns at once
    EXPECT_EQ(harness.output(), "press");
}

std::string insertPrompt(const std::string& description, const std::string& wideDrive) {
    std::string prompt = std::string(LINE_ERASER) + description + sjis("を\r\nドライブ") +
                         wideDrive + sjis("に入れて改行キーを押してください\r\n");
    return prompt;
}

TEST(RequestDiskette, PromptsOnlyWhenTheDiskInTheDriveDiffers) {
    test::RunHarness harness("\n\n\n\n\n\n");
    regen::Run& run = harness.run;
    RunServices& services = run.services;
    run.dialogue.driveContents.codes = {0, '0'};  // the program runs from B:
    const std::string companion = sjis("ファイル(X1.DAT)の入っているディスケット");
    const std::string newDisk = sjis("フォーマット済みの新しいディスケット");
    const std::string target = sjis("作成用ディスケット");

    requestDiskette(services, 1, '0');  // the program's diskette is in B: from the start
    EXPECT_EQ(harness.output(), "");
    requestDiskette(services, 0, 'N');
    EXPECT_EQ(harness.output(), insertPrompt(newDisk, sjis("Ａ")));
    EXPECT_EQ(run.dialogue.driveContents.codes[0], 'T');
    requestDiskette(services, 0, 'T');  // the new diskette is the target
    EXPECT_EQ(harness.output(), "");
    requestDiskette(services, 0, 'N');  // 'N' always asks
    EXPECT_EQ(harness.output(), insertPrompt(newDisk, sjis("Ａ")));
    requestDiskette(services, 1, '1', companion);
    EXPECT_EQ(harness.output(), insertPrompt(companion, sjis("Ｂ")));
    requestDiskette(services, 1, 'T');
    EXPECT_EQ(harness.output(), insertPrompt(target, sjis("Ｂ")));
    for (int drive : {2, 3, 25, -1}) {
        requestDiskette(services, drive, '0');
    }
    EXPECT_EQ(harness.output(), "");
    EXPECT_EQ(run.dialogue.driveContents.codes[0], 'T');
    EXPECT_EQ(run.dialogue.driveContents.codes[1], 'T');
}

TEST(RequestDiskette, NamesTheDisketteItIsGivenAndLeavesTheCallersTextAlone) {
    test::RunHarness harness("\n\n");
    RunServices& services = harness.run.services;
    const std::string prepared = sjis("ファイル(X2.DAT)の入っているディスケット");
    const std::string kept = prepared;
    requestDiskette(services, 0, '1', prepared);
    requestDiskette(services, 0, '2', sjis("プログラム(X.EXE)の入っているディスケット"));
    EXPECT_EQ(harness.output(),
              insertPrompt(kept, sjis("Ａ")) +
                  insertPrompt(sjis("プログラム(X.EXE)の入っているディスケット"), sjis("Ａ")));
    EXPECT_EQ(prepared, kept);
}

}  // namespace
}  // namespace regen
