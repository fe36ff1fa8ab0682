// The host command line of the real binary: options, exit code 2 for its faults, and the
// program's own arguments handed over untouched.
#include "cli/host_command_line.h"

#include <gtest/gtest.h>
#if !defined(_WIN32)
#include <sys/wait.h>
#endif

#include <cstdlib>

#include "test_support.h"

namespace regen {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

struct HostCommandLineTest : ::testing::Test {
    void SetUp() override {
        test::pack(test::rawPackage(test::fileSetStream({{"A.TXT", "a"}}), dir / "REGEN.EXE"));
    }
    test::RunOutput regen(const std::vector<std::string>& arguments, std::string_view input = {}) {
        return test::runBinary(REGEN_BINARY, arguments, input, dir.path);
    }
    test::TempDir dir;
};

TEST_F(HostCommandLineTest, FaultsOfTheHostCommandLineEndWithExitCode2) {
    struct Case {
        std::vector<std::string> arguments;
        std::string message;
    };
    const Case cases[] = {
        {{}, "no PROGRAM given"},
        {{"--yes"}, "no PROGRAM given"},
        {{"--frobnicate", "REGEN.EXE"}, "unknown option --frobnicate"},
        {{"--mount", "A:", "REGEN.EXE"}, "--mount takes X:=DIR"},
        {{"--mount", "1:=.", "REGEN.EXE"}, "--mount takes X:=DIR"},
        {{"--mount", "A:=missing", "REGEN.EXE"}, "--mount A:=missing: not a directory"},
        {{"--console=ascii", "REGEN.EXE"}, "--console"},
        {{"--memory-limit=lots", "REGEN.EXE"}, "--memory-limit"},
        {{"MISSING.EXE", "out"}, "PROGRAM MISSING.EXE: no such file"},
        {{"B:\\REGEN.EXE", "out"}, "drive B: is not mounted"},
    };
    for (const auto& c : cases) {
        auto result = regen(c.arguments);
        std::string shown;
        for (const auto& argument : c.arguments) {
            shown += argument + " ";
        }
        EXPECT_EQ(result.exitCode, 2) << shown;
        EXPECT_NE(result.err.find(c.message), std::string::npos) << shown << "\n" << result.err;
        EXPECT_EQ(result.out, "") << shown;
    }
}

#if !defined(_WIN32)
// What a verb prints and cannot write is no success: exit 1, said on standard error.
TEST_F(HostCommandLineTest, AnOutputThatCannotBeWrittenFailsTheVerb) {
    const std::string regen = std::string(REGEN_BINARY) + " ";
    const std::string program = (dir / "REGEN.EXE").string();
    for (const std::string& arguments :
         {"--list " + program, "--list --json " + program, "--test " + program,
          "--identify " + program, "--identify --json " + program, "--help"s, "--version"s}) {
        const std::string errors = (dir / "err.txt").string();
        const int status =
            std::system((regen + arguments + " >/dev/full 2>" + errors + " </dev/null").c_str());
        ASSERT_TRUE(WIFEXITED(status)) << arguments;
        EXPECT_EQ(WEXITSTATUS(status), 1) << arguments;
        EXPECT_NE(test::readFile(errors).find("regen: cannot write to standard output: "),
                  std::string::npos)
            << arguments;
    }
}
#endif

TEST_F(HostCommandLineTest, HelpAndVersionSayWhatTheyShould) {
    auto help = regen({"--help"});
    EXPECT_EQ(help.exitCode, 0);
    for (const char* word : {"PROGRAM", "--mount", "--console", "--yes", "--memory-limit",
                             "--version", "C:", "Exit codes"}) {
        EXPECT_NE(help.out.find(word), std::string::npos) << word;
    }
    auto version = regen({"--version"});
    EXPECT_EQ(version.exitCode, 0);
    EXPECT_NE(version.out.find("1.00C"), std::string::npos);
}

TEST_F(HostCommandLineTest, EverythingFromProgramOnBelongsToTheProgram) {
    // "--yes" behind PROGRAM is none of the program's switches: an option put in the wrong
    // place, refused before anything is made. After "--" it is the program's (invalid) own.
    auto behind = regen({"--console=dos", "REGEN.EXE", "out", "--yes"});
    EXPECT_EQ(behind.exitCode, 2);
    EXPECT_NE(behind.err.find("--yes: options go before PROGRAM"), std::string::npos);
    EXPECT_FALSE(fs::exists(dir / "out"));
    auto dos = regen({"--console=dos", "--", "REGEN.EXE", "out", "--yes"});
    EXPECT_EQ(dos.exitCode, 1);
    EXPECT_NE(dos.out.find(test::sjis("パラメーター --yes が無効です")), std::string::npos);
    EXPECT_FALSE(fs::exists(dir / "out"));
    // "--" ends the host options; a Japanese target typed in UTF-8 arrives as Shift-JIS.
    auto japanese = regen({"--yes", "--", "REGEN.EXE", "出力"});
    EXPECT_EQ(japanese.exitCode, 0) << japanese.err;
    EXPECT_EQ(test::readFile(dir / "出力/A.TXT"), "a");
}

TEST_F(HostCommandLineTest, TheDefaultConsoleIsReadableUtf8) {
    auto result = regen({"--lang=ja", "REGEN.EXE"});
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(result.out,
              std::string(kCopyrightNotice) +
                  "(ディスケット/モジュール再生プログラム　バージョン 1.00C)\n"
                  "Syntax: \n   REGEN  target\n"
                  "targetには、a: または b: を指定してください。\n"
                  "モジュールの再生の場合は、a:, b: またはディレクトリーを指定してください。\n");
    auto dos = regen({"--console=dos", "REGEN.EXE"});
    EXPECT_EQ(dos.out.find('\n'), dos.out.find("\r\n") + 1);
    EXPECT_NE(dos.out.find(test::sjis("バージョン")), std::string::npos);
}

TEST_F(HostCommandLineTest, PackageTextCannotDriveTheTerminal) {
    PackageOptions options = test::rawPackage("\x02\x00\x00"s, dir / "EVIL.EXE");
    options.script = "PROLOG \x1B]0;owned\x07\x1B[2J\x1B[31mred\x1B[0m\n"s + '\0';
    test::pack(options);
    auto result = regen({"EVIL.EXE", "out"}, "n\n");
    EXPECT_NE(result.out.find("^[]0;owned^G^[[2J\x1B[31mred\x1B[0m\n"), std::string::npos)
        << result.out;
    auto dos = regen({"--console=dos", "EVIL.EXE", "out"}, "n\n");
    EXPECT_NE(dos.out.find("\x1B]0;owned\x07\x1B[2J"), std::string::npos);
}

}  // namespace
}  // namespace regen

namespace regen {
namespace {

TEST_F(HostCommandLineTest, APathWhoseBackslashesTheShellTookGetsANote) {
    fs::create_directories(dir / "out");
    std::string spelled = "c:";
    for (const auto& component : (dir / "out").relative_path()) {
        spelled += component.string();
    }
    auto result = regen({"--yes", "REGEN.EXE", spelled});
    EXPECT_NE(result.err.find("regen: note: " + spelled + " may be c:\\"), std::string::npos)
        << result.err;
    EXPECT_NE(result.err.find("\\out with its backslashes taken by the shell"), std::string::npos);
    // A plain relative target gets no note.
    auto plain = regen({"--yes", "REGEN.EXE", "here"});
    EXPECT_EQ(plain.err.find("note"), std::string::npos) << plain.err;
}

TEST_F(HostCommandLineTest, AReportsOwnOptionMayStandBehindTheProgram) {
    auto json = regen({"--list", "REGEN.EXE", "--json"});
    EXPECT_EQ(json.exitCode, 0) << json.err;
    EXPECT_TRUE(json.out.starts_with("[{\"format\":1,\"program\":\"REGEN.EXE\"")) << json.out;
    auto help = regen({"--help"});
    EXPECT_TRUE(help.out.starts_with("Usage: regen [OPTION...] PROGRAM [ARGUMENT...]\n"));
    EXPECT_EQ(help.out.find("Excludes"), std::string::npos);
    EXPECT_EQ(help.out.find("Needs"), std::string::npos);
}

}  // namespace
}  // namespace regen
