// The host command line of the real binary: options, exit code 2 for its faults, and the
// program's own arguments handed over untouched.
#include "cli/host_command_line.h"

#include <gtest/gtest.h>
#if !defined(_WIN32)
#include <sys/wait.h>
#endif

#include <cstdlib>
#if !defined(_WIN32)
#include <sys/stat.h>
#endif

#include "test_support.h"

namespace regen {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

// Runs the built binary as a separate process and judges it from outside: by its exit code, its
// two output streams and the files it leaves behind. Before each test the fixture packs a small
// package, REGEN.EXE, into a temporary directory, and its runner starts the binary there, so
// relative names in the arguments and in the checks mean the same files. The tests turn on who
// refuses an argument: a fault found by the host command line ends with 2 and is told on standard
// error, while a refusal by the packaged program ends with 1 in that program's own words.
struct HostCommandLineTest : ::testing::Test {
    void SetUp() override {
        // The one file, A.TXT holding "a", is what later tests read back to prove that a run or an
        // extraction really wrote its target.
        test::pack(test::rawPackage(test::fileSetStream({{"A.TXT", "a"}}), dir / "REGEN.EXE"));
    }
    // `input` becomes the child's standard input. It is empty unless a test has to answer a
    // question or pipe in a whole package.
    test::RunOutput regen(const std::vector<std::string>& arguments, std::string_view input = {}) {
        return test::runBinary(REGEN_BINARY, arguments, input, dir.path);
    }
    test::TempDir dir;
};

TEST_F(HostCommandLineTest, FaultsOfTheHostCommandLineEndWithExitCode2) {
    struct Case {
        std::vector<std::string> arguments;
        // Sought as a substring of standard error, so a row may give just the part that matters,
        // such as the option's name.
        std::string message;
    };
    // The --mount rows separate form from existence: "A:" lacks the directory, "1:=." has a digit
    // for a drive letter, and both get the syntax message, while "A:=missing" is well formed and
    // fails because there is no such directory.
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
        // The joined arguments label each failure, since all rows share the same expectations. For
        // the first row, which has no arguments, the label is empty.
        std::string shown;
        for (const auto& argument : c.arguments) {
            shown += argument + " ";
        }
        EXPECT_EQ(result.exitCode, 2) << shown;
        EXPECT_NE(result.err.find(c.message), std::string::npos) << shown << "\n" << result.err;
        // A fault must leave standard output empty, so that a caller who pipes it on does not take
        // an error text for a result.
        EXPECT_EQ(result.out, "") << shown;
    }
}

#if !defined(_WIN32)
// What a verb prints and cannot write is no success: exit 1, said on standard error.
TEST_F(HostCommandLineTest, AnOutputThatCannotBeWrittenFailsTheVerb) {
    SKIP_UNDER_NODE("the shell cannot start the program, which node runs");
    const std::string regen = std::string(REGEN_BINARY) + " ";
    const std::string program = (dir / "REGEN.EXE").string();
    // A braced list in a range-for needs one element type. The sums are std::string already, and
    // the s suffix makes the last two the same.
    for (const std::string& arguments :
         {"--list " + program, "--list --json " + program, "--test " + program,
          "--identify " + program, "--identify --json " + program, "--help"s, "--version"s}) {
        // std::system hands back a status and no text, so standard error goes to a file that is
        // read afterwards. Each round overwrites it.
        const std::string errors = (dir / "err.txt").string();
        // /dev/full opens normally and fails every write for lack of space, so the fault shows up
        // when output is written or flushed, after the verb has done its work.
        const int status =
            std::system((regen + arguments + " >/dev/full 2>" + errors + " </dev/null").c_str());
        // The value is a wait status, not an exit code: on Linux an exit code of 1 arrives as 256.
        // WEXITSTATUS means something only after WIFEXITED holds, hence the assertion that stops
        // the test first.
        ASSERT_TRUE(WIFEXITED(status)) << arguments;
        EXPECT_EQ(WEXITSTATUS(status), 1) << arguments;
        // The check stops at the colon because the system's own wording of the error follows it.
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
    // The same words with "--" in front: now "--yes" reaches the program, which refuses it itself.
    // That is why the code is 1 instead of 2 and the text is on standard output, in Shift-JIS
    // because of --console=dos.
    auto dos = regen({"--console=dos", "--", "REGEN.EXE", "out", "--yes"});
    EXPECT_EQ(dos.exitCode, 1);
    EXPECT_NE(dos.out.find(test::sjis("パラメーター --yes が無効です")), std::string::npos);
    EXPECT_FALSE(fs::exists(dir / "out"));
    // "--" ends the host options; a Japanese target typed in UTF-8 arrives as Shift-JIS.
    auto japanese = regen({"--yes", "--", "REGEN.EXE", "出力"});
    EXPECT_EQ(japanese.exitCode, 0) << japanese.err;
    // Reading the file under its UTF-8 name shows that the target was turned back from Shift-JIS
    // for the host; otherwise the directory would carry other bytes as its name.
    EXPECT_EQ(test::readFile(dir / "出力/A.TXT"), "a");
}

TEST_F(HostCommandLineTest, TheDefaultConsoleIsReadableUtf8) {
    // Without a target the program prints its syntax and ends with 1. The whole output is
    // compared, so a stray carriage return or an unconverted character would fail.
    auto result = regen({"--lang=ja", "REGEN.EXE"});
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(result.out,
              std::string(kCopyrightNotice) +
                  "(ディスケット/モジュール再生プログラム　バージョン 1.00C)\n"
                  "Syntax: \n   REGEN  target\n"
                  "targetには、a: または b: を指定してください。\n"
                  "モジュールの再生の場合は、a:, b: またはディレクトリーを指定してください。\n");
    auto dos = regen({"--console=dos", "REGEN.EXE"});
    // The first line feed must have a carriage return right before it: in "ab\r\n" the feed is at
    // 3 and the pair at 2. If there is no pair, npos + 1 wraps round to 0, which matches only an
    // output that begins with a line feed.
    EXPECT_EQ(dos.out.find('\n'), dos.out.find("\r\n") + 1);
    EXPECT_NE(dos.out.find(test::sjis("バージョン")), std::string::npos);
}

TEST_F(HostCommandLineTest, PackageTextCannotDriveTheTerminal) {
    // The s suffix keeps both zero bytes, so the stream is three bytes long. A plain literal
    // converted to a string would end after the first byte.
    PackageOptions options = test::rawPackage("\x02\x00\x00"s, dir / "EVIL.EXE");
    // The prologue holds three kinds of terminal sequence: one that sets the window title, ended
    // by the bell 0x07, one that clears the screen, and two that change colour. The zero appended
    // at the end closes the script's record.
    options.script = "PROLOG \x1B]0;owned\x07\x1B[2J\x1B[31mred\x1B[0m\n"s + '\0';
    test::pack(options);
    auto result = regen({"EVIL.EXE", "out"}, "n\n");
    // Title and clear-screen sequences come out in caret notation, where a control byte is shown
    // as the character 0x40 above it: 0x1B becomes ^[ and 0x07 becomes ^G. The colour sequences
    // pass through unchanged, so both halves of the rule are held by one string.
    EXPECT_NE(result.out.find("^[]0;owned^G^[[2J\x1B[31mred\x1B[0m\n"), std::string::npos)
        << result.out;
    auto dos = regen({"--console=dos", "EVIL.EXE", "out"}, "n\n");
    // With --console=dos the bytes go out as the package has them, escapes included.
    EXPECT_NE(dos.out.find("\x1B]0;owned\x07\x1B[2J"), std::string::npos);
}

}  // namespace
}  // namespace regen

namespace regen {
namespace {

TEST_F(HostCommandLineTest, APathWhoseBackslashesTheShellTookGetsANote) {
    fs::create_directories(dir / "out");
    std::string spelled = "c:";
    // relative_path drops the root and the loop adds no separators, so /tmp/x/out becomes
    // c:tmpxout, which is what a POSIX shell leaves of an unquoted c:\tmp\x\out.
    for (const auto& component : (dir / "out").relative_path()) {
        spelled += component.string();
    }
    auto result = regen({"--yes", "REGEN.EXE", spelled});
    EXPECT_NE(result.err.find("regen: note: " + spelled + " may be c:\\"), std::string::npos)
        << result.err;
    // The temporary directory's path lies between the two fragments, so the note is checked at its
    // start and at its end.
    EXPECT_NE(result.err.find("\\out with its backslashes taken by the shell"), std::string::npos);
#if !defined(_WIN32)
    // An absolute POSIX target is a switch to the program: the note says how to give it.
    const std::string absolute = (dir / "abs").string();
    auto slash = regen({"--yes", "REGEN.EXE", absolute});
    // The host command line is in order here; it is the program that refuses the argument, hence 1
    // and not 2.
    EXPECT_EQ(slash.exitCode, 1);
    EXPECT_NE(slash.err.find("regen: note: the program takes " + absolute +
                             " for an option, as DOS did; give a host directory before PROGRAM "
                             "as -C " +
                             absolute + ", or write it as C:" + absolute + "\n"),
              std::string::npos)
        << slash.err;
#endif
    // A plain relative target gets no note.
    auto plain = regen({"--yes", "REGEN.EXE", "here"});
    EXPECT_EQ(plain.err.find("note"), std::string::npos) << plain.err;
}

TEST_F(HostCommandLineTest, AReportsOwnOptionMayStandBehindTheProgram) {
    // Unlike a run, a report hands no command line to the program, so an option after PROGRAM can
    // still be the host's own.
    auto json = regen({"--list", "REGEN.EXE", "--json"});
    EXPECT_EQ(json.exitCode, 0) << json.err;
    EXPECT_TRUE(json.out.starts_with("[{\"format\":1,\"program\":\"REGEN.EXE\"")) << json.out;
    auto help = regen({"--help"});
    EXPECT_TRUE(help.out.starts_with("Usage: regen [OPTION...] PROGRAM [ARGUMENT...]\n"));
    EXPECT_EQ(help.out.find("Excludes"), std::string::npos);
    EXPECT_EQ(help.out.find("Needs"), std::string::npos);
}

// What a user gives by mistake, as PROGRAM or around it: each named as what it is, in the
// program's own words, with exit code 2, and nothing made.
TEST_F(HostCommandLineTest, MistakenProgramsAndMisplacedOptionsAreNamedAsWhatTheyAre) {
    // 120000 bytes at 50000 a volume is 2.4 volumes' worth, so the package takes three files:
    // MYDRV.EXE, MYDRV1.DAT and MYDRV2.DAT.
    PackageOptions three = test::rawPackage(
        test::fileSetStream({{"BIG.BIN", test::randomBytes(120000, 3)}}), dir / "set/MYDRV.EXE");
    three.volumeSize = 50000;
    // The table below names "volume 2 of 3" and "volume 3 of 3". With another count those rows
    // would fail for the wrong reason, so the test stops here.
    ASSERT_EQ(test::pack(three).volumes.size(), 3u);
    fs::create_directories(dir / "folder");
#if !defined(_WIN32) && !defined(__EMSCRIPTEN__)  // neither Windows nor node makes a FIFO
    // Nothing ever writes to this FIFO. A plain open for reading would block until a writer came,
    // so the row for it passes only if the kind of file is found out first.
    ASSERT_EQ(::mkfifo((dir / "FIFO.EXE").c_str(), 0600), 0);
#endif
    struct Case {
        std::vector<std::string> arguments;
        std::string line;  // standard error, whole
    };
    // Closes the message when the options or their use are at fault. Rows about what a named
    // PROGRAM turns out to be on disk go without it.
    const std::string help = "Try 'regen --help' for more information.\n";
    // The volume number is one more than the digit in the name, because the .EXE is volume 1:
    // MYDRV1.DAT is volume 2.
    const Case cases[] = {
        {{"--yes", "set/MYDRV1.DAT", "out"},
         "regen: PROGRAM set/MYDRV1.DAT: MYDRV1.DAT is volume 2 of 3 of a package; run regen on "
         "MYDRV.EXE\n"},
        {{"--list", "set/MYDRV2.DAT"},
         "regen: PROGRAM set/MYDRV2.DAT: MYDRV2.DAT is volume 3 of 3 of a package; run regen on "
         "MYDRV.EXE\n"},
        {{"--yes", "folder", "out"}, "regen: PROGRAM folder: is a directory, not a program file\n"},
#if !defined(_WIN32) && !defined(__EMSCRIPTEN__)
        {{"--test", "FIFO.EXE"}, "regen: PROGRAM FIFO.EXE: is a FIFO, not a program file\n"},
#endif
        {{"--test", "REGEN.EXE", "GONE.EXE"}, "regen: PROGRAM GONE.EXE: no such file\n"},
        {{"REGEN.EXE", "out", "--overwrite"},
         "regen: --overwrite: options go before PROGRAM (what follows PROGRAM is the program's "
         "own command line)\n" +
             help},
        {{"REGEN.EXE", "-q"},
         "regen: -q: options go before PROGRAM (what follows PROGRAM is the program's own "
         "command line)\n" +
             help},
        {{"REGEN.EXE", "--list"},
         "regen: --list: options go before PROGRAM (what follows PROGRAM is the program's own "
         "command line)\n" +
             help},
        {{"--extract"}, "regen: --extract needs a folder or an archive name\n" + help},
        {{"--extract", "-C", "out"}, "regen: no PROGRAM given\n" + help},
        {{"--list"}, "regen: no PROGRAM given\n" + help},
        {{"--identify"}, "regen: no FILE given\n" + help},
        {{"--mount"}, "regen: --mount takes X:=DIR with a drive letter A to Z\n" + help},
        {{"--threads=0", "REGEN.EXE"},
         "regen: --threads takes a number from 1 to 64, not 0\n" + help},
        {{"--jobs", "many", "--list", "REGEN.EXE"},
         "regen: --jobs takes a number from 1 to 256, not many\n" + help},
        {{"--jobs=2", "REGEN.EXE", "out"},
         "regen: --jobs goes with --list, --test, --extract or --identify\n" + help},
        {{"--yes=no", "REGEN.EXE"}, "regen: --yes takes no value\n" + help},
        {{"--lang=fr", "REGEN.EXE"}, "regen: --lang takes ja or en, not fr\n" + help},
        {{"--format=rar", "--extract", "x", "REGEN.EXE"},
         "regen: --format takes zip, tar, tar.gz or tar.xz, not rar\n" + help},
        {{"--image", "REGEN.EXE"}, "regen: --image goes with --extract\n" + help},
        {{"-C", "out", "--list", "REGEN.EXE"},
         "regen: -C (--directory) goes with a run or --extract\n" + help},
        {{"-C", "out", "REGEN.EXE", "other"},
         "regen: -C out gives the target: other after PROGRAM names another\n" + help},
        {{"--list", "-", "REGEN.EXE"},
         "regen: standard input (-) can be the only PROGRAM\n" + help},
        {{"--identify", "-"}, "regen: --identify takes files, not standard input (-)\n" + help},
    };
    for (const Case& c : cases) {
        std::string shown;
        for (const auto& argument : c.arguments) {
            shown += argument + " ";
        }
        auto result = regen(c.arguments);
        EXPECT_EQ(result.exitCode, 2) << shown;
        // Compared whole, unlike the fragments in the first test, so an extra line or a missing
        // hint fails too.
        EXPECT_EQ(result.err, c.line) << shown;
        // Nothing clears the directory between rows. If one row made "out", the rows after it
        // would fail as well, so look at the first failure.
        EXPECT_FALSE(fs::exists(dir / "out")) << shown;
    }
    // A missing PROGRAM beside a sound one: the sound one is reported, the exit code is 2.
    auto beside = regen({"--list", "GONE.EXE", "REGEN.EXE"});
    EXPECT_EQ(beside.exitCode, 2);
    // The missing PROGRAM stands first, so finding this listing shows that one failure does not
    // keep the later ones from being reported.
    EXPECT_NE(beside.out.find("Package REGEN.EXE: 1 volume"), std::string::npos) << beside.out;
}

// "/?" is the help, as on DOS and Windows; -C gives the run its target as a host directory;
// "-" is a package on standard input.
TEST_F(HostCommandLineTest, SlashQuestionMarkHelpsAndDashCIsTheTarget) {
    auto help = regen({"/?"});
    EXPECT_EQ(help.exitCode, 0);
    EXPECT_TRUE(help.out.starts_with("Usage: regen [OPTION...] PROGRAM [ARGUMENT...]\n"));
    // -C takes an absolute host path, which after PROGRAM would be read as a switch. Neither
    // "deep" nor "out" exists yet, so the run has to make both levels.
    auto run = regen({"--yes", "-q", "-C", (dir / "deep/out").string(), "REGEN.EXE"});
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(test::readFile(dir / "deep/out/A.TXT"), "a");
    // A relative -C counts from the directory the binary was started in.
    auto extracted = regen({"--extract", "-C", "there", "REGEN.EXE"});
    EXPECT_EQ(extracted.exitCode, 0) << extracted.err;
    EXPECT_EQ(test::readFile(dir / "there/A.TXT"), "a");
    // PROGRAM - is the package on standard input, kept only while it runs.
    auto piped = regen({"--extract", "piped", "-"}, test::readFile(dir / "REGEN.EXE"));
    EXPECT_EQ(piped.exitCode, 0) << piped.err;
    // --extract took "piped" as its folder, which left "-" to be the PROGRAM.
    EXPECT_EQ(test::readFile(dir / "piped/A.TXT"), "a");
    auto listed = regen({"--list", "-"}, test::readFile(dir / "REGEN.EXE"));
    // With no file name to show, the heading gives the package as "-".
    EXPECT_TRUE(listed.out.starts_with("Package -: 1 volume\n")) << listed.out;
}

}  // namespace
}  // namespace regen
