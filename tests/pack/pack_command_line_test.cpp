// regen-pack's command line, run as a user runs it: its help, and every mistake told in the
// program's own words with exit code 2.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "test_support.h"

namespace regen {
namespace {

namespace fs = std::filesystem;

// Passes the arguments alone and leaves the later parameters of runBinary at their defaults. A
// test that depends on the working directory calls runBinary itself, as the one about two dashes
// does.
test::RunOutput regenPack(const std::vector<std::string>& arguments) {
    return test::runBinary(REGEN_PACK_BINARY, arguments);
}

TEST(PackCommandLine, EveryMistakeIsOneLineOfTheProgramsOwnAndExitsTwo) {
    test::TempDir dir;
    // The tree is a good one, so a case that names it fails for its command line and not for what
    // the tree holds.
    test::writeFile(dir / "tree/A.TXT", "a");
    const std::string tree = test::hostText(dir / "tree");
    // out/ is not made here. Its absence after a run therefore shows that the program stopped
    // before it began to write.
    const std::string out = test::hostText(dir / "out/P.EXE");
    // Ends the messages about a missing, empty or unknown argument. A message about a bad value
    // says what the option takes instead, and goes without this hint.
    const std::string usage = " (regen-pack --help shows the usage)";
    // The common start of several expected lines: a case adds ", and none follows it" when the
    // value is missing, or ", not 1.5M" when it is there but wrong.
    const std::string volumeSizes =
        "--volume-size takes a byte count (1440k, 1M) or a diskette: 360k, 720k, 1.2M, 1.44M or "
        "2.88M";
    const std::string encodings =
        "--test-encoding takes bit5, zero-runs, empty-blocks, two-byte-headers, literal-only or "
        "full-parse, separated by commas";
    const struct {
        const char* what;
        std::vector<std::string> arguments;
        // Compared in full, so a change to the program's wording or punctuation has to be made
        // here too.
        std::string line;  // after "regen-pack: "
    } cases[] = {
        {"nothing at all",
         {},
         "nothing to pack and no program file to write: regen-pack --tree DIRECTORY OUTPUT, or "
         "regen-pack --image IMAGE OUTPUT" +
             usage},
        {"no OUTPUT", {"--tree", tree}, "the program file to write is missing" + usage},
        {"an empty OUTPUT",
         {"--tree", tree, ""},
         "the program file to write is an empty name" + usage},
        {"no source", {out}, "nothing to pack: give --tree DIRECTORY or --image IMAGE" + usage},
        {"two OUTPUTs",
         {"--tree", tree, out, "b"},
         "unexpected argument b: only one OUTPUT is taken"},
        {"unknown option", {"--tree", tree, "--bogus", out}, "unknown option --bogus" + usage},
        {"unknown option with a value",
         {"--tree", tree, "--bogus=1", out},
         "unknown option --bogus" + usage},
        {"unknown short option", {"-x", "--tree", tree, out}, "unknown option -x" + usage},
        {"a value missing at the end",
         {"--tree", tree, out, "--volume-size"},
         volumeSizes + ", and none follows it"},
        {"a value missing before an option",
         {"--tree", "--volume-size", "1M", out},
         "--tree takes a directory, and none follows it"},
        {"an empty value", {"--tree", "", out}, "--tree takes a directory, not an empty value"},
        {"both sources",
         {"--tree", tree, "--image", tree, out},
         "--tree and --image do not go together: a package holds one tree or one image"},
        {"a source twice", {"--tree", tree, "--tree", tree, out}, "--tree is given more than once"},
        {"threads 0",
         {"--tree", tree, "--threads", "0", out},
         "--threads takes a number from 1 to 64, not 0"},
        {"threads 65",
         {"--tree", tree, "--threads=65", out},
         "--threads takes a number from 1 to 64, not 65"},
        {"threads no number",
         {"--tree", tree, "--threads", "four", out},
         "--threads takes a number from 1 to 64, not four"},
        {"a value that would break the line",
         {"--tree", tree, "--threads", "1\n\x1B[2J", out},
         "--threads takes a number from 1 to 64, not 1^J^[[2J"},
        {"volume size", {"--tree", tree, "--volume-size", "1.5M", out}, volumeSizes + ", not 1.5M"},
        {"hexadecimal volume size with a unit",
         {"--tree", tree, "--volume-size", "0x10k", out},
         volumeSizes + ", not 0x10k"},
        {"volume size unit",
         {"--tree", tree, "--volume-size", "20q", out},
         volumeSizes + ", not 20q"},
        {"scramble word",
         {"--tree", tree, "--scramble", "0x10000", out},
         "--scramble takes a number from 0 to 0xFFFF, not 0x10000"},
        {"negative time stamp",
         {"--tree", tree, "--time-stamp", "-5", out},
         "--time-stamp takes a number from 0 to 4294967295, not -5"},
        {"time stamp too large",
         {"--tree", tree, "--time-stamp", "4294967296", out},
         "--time-stamp takes a number from 0 to 4294967295, not 4294967296"},
        {"test encoding",
         {"--tree", tree, "--test-encoding", "bit5,zip", out},
         encodings + ", not zip"},
        {"test encoding list",
         {"--tree", tree, "--test-encoding", "bit5,", out},
         encodings + ", not bit5,"},
        {"test block output",
         {"--tree", tree, "--test-block-output", "16385", out},
         "--test-block-output takes a number from 1 to 16384, not 16385"},
        {"test header records",
         {"--tree", tree, "--test-header-records", "128", out},
         "--test-header-records takes a number from 0 to 127, not 128"},
        {"test split",
         {"--tree", tree, "--test-split-at", "5,,9", out},
         "--test-split-at takes data-section offsets separated by commas, not 5,,9"},
        {"test swapped track",
         {"--image", tree, "--test-swap-sectors", "1-0", out},
         "--test-swap-sectors takes CYLINDER:HEAD, two numbers from 0 to 255, not 1-0"},
        {"a flag with a value", {"--tree", tree, "--version=2", out}, "--version takes no value"},
        {"help with a value", {"--help=yes"}, "--help takes no value"},
    };
    // The checks are EXPECTs, so one failing case does not hide those after it. Some cases give
    // the tree directory as --image and still expect exit code 2: the command line is judged
    // before a source is opened, since an unreadable source ends with 1.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto run = regenPack(c.arguments);
        EXPECT_EQ(run.exitCode, 2);
        // Equality with a single line feed at the end rules out a second message, and also a raw
        // control byte from the user's value. For "1\n\x1B[2J" the line shows 1^J^[[2J: a control
        // byte becomes a caret and the character 0x40 above it, so 0x0A gives ^J and 0x1B gives
        // ^[, and the plain [2J follows unchanged.
        EXPECT_EQ(run.err, "regen-pack: " + c.line + "\n");
        EXPECT_EQ(run.out, "");
        EXPECT_FALSE(fs::exists(dir / "out"));
    }
}

TEST(PackCommandLine, HelpIsForUsersAndSlashQuestionMarkAsksForIt) {
    const auto help = regenPack({"--help"});
    EXPECT_EQ(help.exitCode, 0);
    EXPECT_EQ(help.err, "");
    EXPECT_TRUE(help.out.starts_with("Usage: regen-pack --tree DIRECTORY [OPTION...] OUTPUT\n"))
        << help.out;
    for (const char* part : {"--image IMAGE", "--script FILE", "--volume-size SIZE", "1.44M",
                             "(default 0x1D2B)", "Examples:", "Exit codes: 0", "/?"}) {
        EXPECT_NE(help.out.find(part), std::string::npos) << part;
    }
    // The test options work, but are no part of what a user is shown.
    EXPECT_EQ(help.out.find("--test-"), std::string::npos) << help.out;
    // Looked for apart from the option prefix, because a sentence of the help could speak of
    // encodings without naming a test option.
    EXPECT_EQ(help.out.find("encoding"), std::string::npos) << help.out;
    // No line overflows a terminal of 100 columns.
    std::size_t start = 0;
    // start is the first byte of a line and end its line feed, so end - start is the length
    // without the line feed. For "ab\ncd\n" the pairs are 0 and 2, then 3 and 5; the search from 6
    // finds nothing and ends the loop.
    for (std::size_t end; (end = help.out.find('\n', start)) != std::string::npos;
         start = end + 1) {
        EXPECT_LE(end - start, 100u) << help.out.substr(start, end - start);
    }
    // A request for help wins over what else is wrong: --bogus alone is a mistake with exit code
    // 2, and --tree x lacks an OUTPUT, yet with /? or --help behind them both runs end with 0 and
    // the same text.
    for (const std::vector<std::string>& asked : std::vector<std::vector<std::string>>{
             {"/?"}, {"-h"}, {"--tree", "x", "/?"}, {"--bogus", "--help"}}) {
        SCOPED_TRACE(asked.back());
        const auto again = regenPack(asked);
        EXPECT_EQ(again.exitCode, 0);
        EXPECT_EQ(again.out, help.out);
        EXPECT_EQ(again.err, "");
    }
    const auto version = regenPack({"--version"});
    EXPECT_EQ(version.exitCode, 0);
    // Compares the start alone, so a new minor version does not break the test.
    EXPECT_TRUE(version.out.starts_with("regen-pack 1.")) << version.out;
}

TEST(PackCommandLine, WhatFollowsTwoDashesIsOutputEvenWhenItBeginsWithADash) {
    test::TempDir dir;
    test::writeFile(dir / "tree/A.TXT", "a");
    // The name has to begin with a dash, which an absolute path would not. The run therefore takes
    // the temporary directory as its working directory, and the relative -P.EXE lands there.
    const auto run = test::runBinary(
        REGEN_PACK_BINARY, {"--tree", test::hostText(dir / "tree"), "--", "-P.EXE"}, {}, dir.path);
    ASSERT_EQ(run.exitCode, 0) << run.err;
    // On success standard output holds the name of the file written, as it was given on the
    // command line.
    EXPECT_EQ(run.out, "-P.EXE\n");
    EXPECT_TRUE(fs::exists(dir / "-P.EXE"));
    // A prologue line may begin with a dash, and /? as an option's value is that value.
    const auto texts = regenPack({"--tree", test::hostText(dir / "tree"), "--prolog", "-- hello",
                                  "--epilog", "/?", test::hostText(dir / "Q.EXE")});
    ASSERT_EQ(texts.exitCode, 0) << texts.err;
    // Reads the package back with regen, which shows that both texts went into the file and were
    // not merely accepted as arguments.
    const auto listed = test::runRegen({"--list", (dir / "Q.EXE").string()});
    EXPECT_NE(listed.out.find("-- hello"), std::string::npos) << listed.out;
    EXPECT_NE(listed.out.find("/?"), std::string::npos) << listed.out;
}

}  // namespace
}  // namespace regen
