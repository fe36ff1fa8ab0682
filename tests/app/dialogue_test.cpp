// Questions, waits and diskette prompts, fed with real input.
#include "app/dialogue.h"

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
        EXPECT_EQ(askYesNo(harness.run, kQuestion), c.answer) << c.input;
        std::string shown;
        for (int i = 0; i < c.questionsShown; ++i) {
            shown += kQuestion;
        }
        EXPECT_EQ(harness.output(), shown) << c.input;
    }
}

TEST(AskYesNo, AssumedYesReadsNothing) {
    test::RunHarness harness("n\n");
    harness.platform.console.assumeYes = true;
    EXPECT_EQ(askYesNo(harness.run, kQuestion), 1);
    EXPECT_EQ(harness.output(), kQuestion + "y\r\n");
    EXPECT_EQ(consoleReadLine(harness.platform.console, harness.platform.codec), "n\n");
}

TEST(WaitForEnter, TakesOneLineOrTheEndOfInput) {
    test::RunHarness harness("first\nsecond\n");
    waitForEnter(harness.run, "press");
    EXPECT_EQ(consoleReadLine(harness.platform.console, harness.platform.codec), "second\n");
    waitForEnter(harness.run, "");  // at the end of input it returns at once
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
    run.context.driveContents.codes = {0, '0'};  // the program runs from B:
    run.context.disketteDescription = sjis("ファイル(X1.DAT)の入っているディスケット");
    const std::string newDisk = sjis("フォーマット済みの新しいディスケット");
    const std::string target = sjis("作成用ディスケット");

    requestDiskette(run, 1, '0');  // the program's diskette is in B: from the start
    EXPECT_EQ(harness.output(), "");
    requestDiskette(run, 0, 'N');
    EXPECT_EQ(harness.output(), insertPrompt(newDisk, sjis("Ａ")));
    EXPECT_EQ(run.context.driveContents.codes[0], 'T');
    requestDiskette(run, 0, 'T');  // the new diskette is the target
    EXPECT_EQ(harness.output(), "");
    requestDiskette(run, 0, 'N');  // 'N' always asks
    EXPECT_EQ(harness.output(), insertPrompt(newDisk, sjis("Ａ")));
    requestDiskette(run, 1, '1');
    EXPECT_EQ(harness.output(), insertPrompt(run.context.disketteDescription, sjis("Ｂ")));
    requestDiskette(run, 1, 'T');
    EXPECT_EQ(harness.output(), insertPrompt(target, sjis("Ｂ")));
    for (int drive : {2, 3, 25, -1}) {
        requestDiskette(run, drive, '0');
    }
    EXPECT_EQ(harness.output(), "");
    EXPECT_EQ(run.context.driveContents.codes[0], 'T');
    EXPECT_EQ(run.context.driveContents.codes[1], 'T');
}

TEST(RequestDiskette, LeavesTheCallersMessageBufferAlone) {
    test::RunHarness harness("\n");
    harness.run.context.messageBuffer = "prepared";
    requestDiskette(harness.run, 0, 'T');
    EXPECT_EQ(harness.run.context.messageBuffer, "prepared");
}

}  // namespace
}  // namespace regen
