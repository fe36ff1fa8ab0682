// Whole runs: the banner, the arguments, the target check, the run mode, and the endings.
#include "app/run.h"

#include <gtest/gtest.h>

#include "test_support.h"

namespace regen {
namespace {

using test::sjis;

const std::string kCopyright(kCopyrightNotice);

using test::crlfOf;

std::string bannerBytes() {
    return crlfOf(kCopyright + sjis("(ディスケット/モジュール再生プログラム　バージョン 1.00C)\n"));
}

// `baseName` is the program's file name without its extension: the same text is expected with
// REGEN from the fixture's package and with DISK from the diskette packages.
std::string usageBytes(const std::string& baseName) {
    return crlfOf(
        "Syntax: \n   " + baseName + "  target\n" +
        sjis("targetには、a: または b: を指定してください。\n"
             "モジュールの再生の場合は、a:, b: またはディレクトリーを指定してください。\n"));
}

std::string badParameterBytes(const std::string& argument) {
    return crlfOf(sjis("パラメーター ") + argument + sjis(" が無効です\n"));
}

// Each test gets its own temporary folder and a freshly packed REGEN.EXE, so nothing one run
// leaves there reaches another test.
struct RunTest : ::testing::Test {
    // A file-set package with one file and a prologue; the runs answer no to the question.
    void SetUp() override {
        test::writeFile(dir / "tree/A.TXT", "a");
        PackageOptions options = test::treePackage(dir / "tree", dir / "REGEN.EXE");
        // The length 13 takes "PROLOG hello" and its line feed without the literal's own
        // terminator; the one NUL that ends the script is then added explicitly.
        options.script = std::string("PROLOG hello\n", 13) + '\0';
        test::pack(options);
        program = (dir / "REGEN.EXE").string();
    }
    // `arguments` is taken by value because the console option and the program path go in front of
    // it. With the default input, a run that reaches the question is declined and ends with 1.
    test::RunOutput run(std::vector<std::string> arguments, std::string_view input = "n\n") {
        arguments.insert(arguments.begin(), {"--console=dos", program});
        return test::runRegen(arguments, input);
    }
    test::TempDir dir;
    std::string program;
};

TEST_F(RunTest, WithoutArgumentsShowsBannerAndUsage) {
    auto result = run({});
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(result.out, bannerBytes() + usageBytes("REGEN"));
}

TEST_F(RunTest, ParsesArgumentsAsTheProgramDoes) {
    // All three outcomes end with exit code 1, since even an accepted command line is declined at
    // the question. Only the printed text tells them apart.
    enum Outcome { Usage, Rejected, Runs };
    struct Case {
        std::vector<std::string> arguments;
        Outcome outcome;
        std::string rejected;  // the argument named by the message
    };
    // A leading '?' wins over a bad option after it, as in "?x" with "/DEBUG". Options match by
    // lower-case beginnings: "/debugging" and "-lxyz" pass, "/DEBUG" does not. A second target is
    // itself the rejected argument, and of several arguments the message names the first bad one:
    // "/x", not "more".
    const Case cases[] = {
        {{"?"}, Usage, ""},
        {{"?x", "/DEBUG"}, Usage, ""},
        {{"/?"}, Rejected, "/?"},
        {{"/DEBUG"}, Rejected, "/DEBUG"},
        {{"out", "-"}, Rejected, "-"},
        {{"a:", "b:"}, Rejected, "b:"},
        {{"out", "/x", "more"}, Rejected, "/x"},
        {{"out", "-debug", "/dx", "/debugging", "/l", "-lxyz"}, Runs, ""},
        {{"out"}, Runs, ""},
        {{"-d"}, Runs, ""},  // a file set may have no target at all
    };
    for (const auto& c : cases) {
        auto result = run(c.arguments);
        std::string shown;
        for (const auto& argument : c.arguments) {
            shown += argument + " ";
        }
        EXPECT_EQ(result.exitCode, 1) << shown;
        switch (c.outcome) {
            case Usage:
                EXPECT_EQ(result.out, bannerBytes() + usageBytes("REGEN")) << shown;
                break;
            case Rejected:
                EXPECT_EQ(result.out,
                          bannerBytes() + badParameterBytes(c.rejected) + usageBytes("REGEN"))
                    << shown;
                break;
            case Runs:
                // Only the end is compared: the script's "hello" between blank lines, then the
                // question. As the question comes last, this also shows that declining prints
                // nothing more.
                EXPECT_TRUE(result.out.ends_with("\r\nhello\r\n\r\n" +
                                                 sjis("処理を続けますか？（Ｙ／Ｎ）")))
                    << shown;
                break;
        }
    }
    // None of the cases may leave a log beside the program, not even the accepted ones that pass
    // "/l" or "-lxyz".
    EXPECT_FALSE(std::filesystem::exists(dir / "REGEN.LOG"));
}

TEST_F(RunTest, ADisketteImageNeedsDriveAOrB) {
    test::TempDir other;
    // The smallest diskette stream regen reads this far: the mode and nothing else.
    test::pack(test::rawPackage(std::string(1, '\x01'), other / "DISK.EXE"));
    const std::string disk = (other / "DISK.EXE").string();
    struct Case {
        std::string target;
        std::string shown;  // empty: accepted
    };
    // A rejected target is shown in upper case, so "ab" comes back as "AB". Even "a:\" is refused:
    // the drive has to stand alone.
    const Case cases[] = {
        {"a:", ""}, {"B:", ""}, {"a:\\", "A:\\"}, {"c:", "C:"}, {"ab", "AB"}, {"", ""},
    };
    for (const auto& c : cases) {
        std::vector<std::string> arguments{"--console=dos", disk};
        if (!c.target.empty()) {
            arguments.push_back(c.target);
        } else {
            arguments.push_back("/l");  // an option alone leaves the target empty
        }
        auto result = test::runRegen(arguments, "n\n");
        EXPECT_EQ(result.exitCode, 1);
        // An empty `shown` is not enough to mean accepted, because the last case has an empty
        // target too. For {"", ""} this gives false, and the message is expected with an empty
        // name in it.
        bool accepted = !c.target.empty() && c.shown.empty();
        if (accepted) {
            EXPECT_TRUE(result.out.ends_with(sjis("処理を続けますか？（Ｙ／Ｎ）"))) << c.target;
        } else {
            EXPECT_TRUE(result.out.ends_with(badParameterBytes(c.shown) + usageBytes("DISK")))
                << c.target;
        }
    }
}

TEST_F(RunTest, ARunModeOtherThanOneOrTwoIsAFormatError) {
    const std::string formatError = crlfOf(
        "DISK: " + sjis("データ・ファイル内にフォーマット・エラーがあるため処理を中断しました\n"));
    // The last stream needs its length of 1: built from the literal alone, the string would stop
    // at the NUL and repeat the empty case.
    for (const std::string& stream : {std::string("\x03"), std::string(), std::string("\x00", 1)}) {
        test::TempDir other;
        test::pack(test::rawPackage(stream, other / "DISK.EXE"));
        auto result = test::runRegen({"--console=dos", (other / "DISK.EXE").string(), "out"});
        EXPECT_EQ(result.exitCode, 1);
        EXPECT_TRUE(result.out.ends_with(formatError)) << stream.size();
    }
}

TEST_F(RunTest, EndOfInputAnswersNo) {
    auto result = run({"out"}, "");
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_TRUE(result.out.ends_with(sjis("処理を続けますか？（Ｙ／Ｎ）")));
    // "out" is a relative target, so the file is looked for under the working directory and not in
    // the fixture's folder.
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::current_path() / "out" / "A.TXT"));
}

TEST_F(RunTest, ProgramPathsAreSplitTheDosWay) {
    test::RunHarness harness;
    regen::Run& r = harness.run;
    struct Case {
        std::string path;
        int drive;
        std::string programDir, baseName, fileName;
    };
    // A drive letter is returned in upper case, while folders and names keep their case. In
    // Shift-JIS the second byte of both 表 and ソ is 0x5C, the backslash, so the last case fails if
    // the path is split byte by byte instead of by character.
    const Case cases[] = {
        {"A:\\REGEN.EXE", 0, "A:\\", "REGEN", "REGEN.EXE"},
        {"c:\\tools\\Disk.exe", 2, "C:\\tools\\", "Disk", "Disk.exe"},
        {"b:INST", 1, "B:", "INST", "b:INST"},        // no backslash: the whole path
        {"REGEN.EXE", -1, "", "REGEN", "REGEN.EXE"},  // no drive: the current one
        {sjis("C:\\表\\ソフト.EXE"), 2, sjis("C:\\表\\"), sjis("ソフト"), sjis("ソフト.EXE")},
    };
#if !defined(_WIN32)
    EXPECT_EQ(harness.machine.files.currentDrive, kDriveC);  // "/" and the working directory
#endif
    for (const auto& c : cases) {
        r.context = RunContext{};
        initProgramContext(r, c.path);
        const ProgramIdentity& program = r.context.program;
        const int drive = c.drive < 0 ? harness.machine.files.currentDrive : c.drive;
        EXPECT_EQ(program.programDrive, drive) << c.path;
        EXPECT_EQ(program.programDir, c.programDir) << c.path;
        EXPECT_EQ(program.baseName, c.baseName) << c.path;
        EXPECT_EQ(program.fileName, c.fileName) << c.path;
        // The drive the program runs from is marked '0' and the other stays 0. The first case
        // marks A: and the second expects that entry to be 0 again, so a mark carried over between
        // cases would fail here.
        EXPECT_EQ(r.dialogue.driveContents.codes[0], drive == 0 ? '0' : 0);
        EXPECT_EQ(r.dialogue.driveContents.codes[1], drive == 1 ? '0' : 0);
    }
}

}  // namespace
}  // namespace regen
