// regen-pack refusing what it is given, run as a user runs it: bad trees and paths, each problem
// on a line of its own that names its path and says why, exit code 1, nothing written; and the
// warning for a modification time DOS cannot keep.
#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

#if !defined(_WIN32)
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "test_support.h"

namespace regen {
namespace {

namespace fs = std::filesystem;

// A run to refuse: its arguments, and its lines on standard error after "regen-pack: ".
struct Refusal {
    std::vector<std::string> arguments;
    // In the order the program prints them, without the line feed; expectRefused adds that and the
    // program's name.
    std::vector<std::string> lines;
};

// A bad input made in a fresh directory `root`; OUTPUT is root/out/P.EXE.
struct BadInput {
    const char* what;
    // Called once, just before the run: it puts the bad input on disk and returns the command line
    // with the lines to expect. A case that needs another OUTPUT ignores `out` and puts its own
    // path into the arguments.
    std::function<Refusal(const fs::path& root, const std::string& out)> make;
};

// Used for the arguments and for the expected messages alike, so a path has the same spelling on
// both sides of the comparison.
std::string text(const fs::path& path) {
    return test::hostText(path);
}

// A path below a directory (`name` with slashes), as regen-pack's messages show it: with the
// host's separator.
std::string below(const fs::path& directory, std::string name) {
    // `name` is taken by value because it is changed in place: SUB/lpt1.dat stays as it is on
    // POSIX and becomes SUB\lpt1.dat on Windows. The cast is needed there, where the separator is
    // a wchar_t.
    std::replace(name.begin(), name.end(), '/', static_cast<char>(fs::path::preferred_separator));
    return text(directory) + static_cast<char>(fs::path::preferred_separator) + name;
}

// Runs the refusal and checks that it ends as a refusal should: exit code 1, no exception text,
// exactly the lines expected, nothing written.
void expectRefused(const fs::path& root, const Refusal& refusal) {
    const auto run = test::runBinary(REGEN_PACK_BINARY, refusal.arguments, {}, {}, 60);
    EXPECT_EQ(run.exitCode, 1);
    // The comparison below would fail on such text too; this check says outright that an exception
    // got through. It also means that no expected line, file names included, may contain one of
    // these strings.
    for (const char* crash : {"terminate called", "what()", "exception", "filesystem error"}) {
        EXPECT_EQ(run.err.find(crash), std::string::npos) << run.err;
    }
    std::string expected;
    for (const std::string& line : refusal.lines) {
        expected += "regen-pack: " + line + "\n";
    }
    // One comparison covers the number of lines, their order and their wording, so an extra
    // problem reported for the same input fails as well.
    EXPECT_EQ(run.err, expected);
    EXPECT_EQ(run.out, "");
    // Holds as a check only while no case makes root/out itself. A case that needs something in
    // OUTPUT's place has to put it elsewhere.
    EXPECT_FALSE(fs::exists(root / "out"));
}

// A tree of one good file and what `add` puts beside it.
Refusal treeWith(const fs::path& root, const std::string& out,
                 const std::function<void(const fs::path&)>& add, std::vector<std::string> lines) {
    // Written before `add` runs, so that root/tree exists by then: create_symlink and mkfifo make
    // no parent directories. It also keeps the tree from being empty, which leaves the added entry
    // as the thing to refuse.
    test::writeFile(root / "tree/GOOD.TXT", "fine");
    add(root / "tree");
    // The arguments start with --tree, and a case may insert another option with its value in
    // front of them.
    return {{"--tree", text(root / "tree"), out}, std::move(lines)};
}

// The shared end of the four symbolic link messages; what stands before it tells the kinds of link
// apart.
const std::string kLinkRefused = "; a package carries regular files only and follows no link";

TEST(PackRefusals, EveryBadTreeOrPathIsOneLineWithItsPathAndReason) {
    // Longer than the 255 that common file systems allow for one name, so the system itself turns
    // the path down. The lambdas hold it by reference, which is sound because it outlives `cases`.
    const std::string longName(300, 'a');
    const std::vector<BadInput> cases = {
#if !defined(_WIN32)
        {"--tree below a link that loops",
         [](const fs::path& root, const std::string& out) -> Refusal {
             // A relative link target is resolved from the directory the link stands in, so this
             // link names itself. Going through it to x never arrives, and the system gives up
             // with the error expected below.
             fs::create_symlink("loop", root / "loop");
             return {
                 {"--tree", text(root / "loop/x"), out},
                 {"cannot read " + text(root / "loop/x") + ": too many levels of symbolic links"}};
         }},
        {"a link that loops in the tree",
         [](const fs::path& root, const std::string& out) {
             return treeWith(
                 root, out, [](const fs::path& t) { fs::create_symlink("LOOP", t / "LOOP"); },
                 {below(root / "tree", "LOOP") + ": a symbolic link that loops" + kLinkRefused});
         }},
        {"a dangling link",
         [](const fs::path& root, const std::string& out) {
             // GONE.TXT is never made, so the link exists while its target does not.
             return treeWith(
                 root, out, [](const fs::path& t) { fs::create_symlink("GONE.TXT", t / "OLD"); },
                 {below(root / "tree", "OLD") + ": a symbolic link to nothing" + kLinkRefused});
         }},
        {"a link to a directory",
         [](const fs::path& root, const std::string& out) {
             return treeWith(root, out,
                             [](const fs::path& t) {
                                 // SUB needs a file in it. Empty, it would be a problem of its own
                                 // and add a second line to the one expected.
                                 test::writeFile(t / "SUB/A.TXT", "a");
                                 fs::create_symlink("SUB", t / "SUBLINK");
                             },
                             {below(root / "tree", "SUBLINK") + ": a symbolic link to a directory" +
                              kLinkRefused});
         }},
        {"a link to a file",
         [](const fs::path& root, const std::string& out) {
             // The target is the good file that treeWith wrote: a link is refused even when what
             // it leads to could be packed.
             return treeWith(root, out,
                             [](const fs::path& t) { fs::create_symlink("GOOD.TXT", t / "ALSO"); },
                             {below(root / "tree", "ALSO") + ": a symbolic link" + kLinkRefused});
         }},
#if !defined(__EMSCRIPTEN__)  // node's C library makes no FIFO
        {"a FIFO",
         [](const fs::path& root, const std::string& out) {
             // Opening a FIFO to read normally waits until someone opens it to write. The walk has
             // to know it by its kind, without opening it, or the run would hang.
             return treeWith(root, out,
                             [](const fs::path& t) { ::mkfifo((t / "PIPE").c_str(), 0644); },
                             {below(root / "tree", "PIPE") +
                              ": a FIFO (named pipe); a package carries regular files only"});
         }},
        {"a FIFO as --image",
         [](const fs::path& root, const std::string& out) -> Refusal {
             ::mkfifo((root / "disk.img").c_str(), 0644);
             // The same danger for a path given directly: the kind of file has to be checked
             // before a blocking open.
             return {{"--image", text(root / "disk.img"), out},
                     {"cannot read " + text(root / "disk.img") + ": not a regular file"}};
         }},
#endif
        {"a 300-character --tree",
         [&longName](const fs::path& root, const std::string& out) -> Refusal {
             return {{"--tree", text(root / longName), out},
                     {"cannot read " + text(root / longName) + ": the name is too long"}};
         }},
#if !defined(__EMSCRIPTEN__)  // node's file system takes names of any length
        {"a 300-character --script",
         [&longName](const fs::path& root, const std::string& out) {
             Refusal refusal = treeWith(root, out, [](const fs::path&) {}, {});
             // Gives --script PATH --tree TREE OUTPUT. The tree is good, so the script is the one
             // thing that can fail.
             refusal.arguments.insert(refusal.arguments.begin(),
                                      {"--script", text(root / longName)});
             refusal.lines = {"cannot read " + text(root / longName) + ": the name is too long"};
             return refusal;
         }},
        {"a 300-character OUTPUT",
         [&longName](const fs::path& root, const std::string&) {
             Refusal refusal =
                 treeWith(root, text(root / "out" / longName), [](const fs::path&) {}, {});
             // The name that is too long stands inside root/out, and expectRefused still wants
             // root/out absent. A directory made for the output must therefore not be left behind
             // when creating the file fails.
             refusal.lines = {"cannot create " + text(root / "out" / longName) +
                              ": the name is too long"};
             return refusal;
         }},
#endif
        {"names DOS cannot hold, clashing and device names",
         [](const fs::path& root, const std::string& out) {
             return treeWith(root, out,
                             [](const fs::path& t) {
                                 // The four names give three lines, since the two spellings of
                                 // README share one. That pair needs a file system that tells
                                 // letter case apart; elsewhere the second write would go to the
                                 // first file. The lines come in byte order, C, L, R, and
                                 // README.TXT stands before Readme.txt because E (0x45) is less
                                 // than e (0x65).
                                 test::writeFile(t / "CON.TXT", "a device");
                                 test::writeFile(t / "LONGNAME12.TXT", "too long");
                                 test::writeFile(t / "Readme.txt", "one");
                                 test::writeFile(t / "README.TXT", "the other");
                             },
                             {below(root / "tree", "CON.TXT") + ": CON is a DOS device name",
                              below(root / "tree", "LONGNAME12.TXT") +
                                  ": not a DOS 8.3 name (a base of 1 to 8 bytes, "
                                  "then at most a dot and 1 to 3 bytes, in Shift-JIS)",
                              below(root / "tree", "README.TXT") + " and " +
                                  below(root / "tree", "Readme.txt") +
                                  ": the names differ only in letter case, and DOS takes them "
                                  "for one"});
         }},
#if !defined(__EMSCRIPTEN__)  // node's file system keeps no name that is not UTF-8
        {"names that would break the line or drive the terminal",
         [](const fs::path& root, const std::string& out) {
             return treeWith(
                 root, out,
                 [](const fs::path& t) {
                     // The expected lines follow the bytes of the names and not the order of
                     // creation: 0x1B, then A (0x41), then 0x9B, then 0xC2.
                     test::writeFile(t / "A\nB.TXT", "a line feed");
                     test::writeFile(t / "\x1B[2J.TXT", "an escape sequence");
                     // The literal is split because a \x escape takes all the hexadecimal digits
                     // that follow: unsplit, the 1 of 1m would become part of the number. A lone
                     // 0x9B is not UTF-8, so the message shows it as the byte \x9B.
                     test::writeFile(t / "\x9B"
                                         "1m.TXT",
                                     "not UTF-8");
                     test::writeFile(t / "\xC2\x9B"
                                         "1m.TXT",
                                     "a C1 control");
                 },
                 {below(root / "tree", "^[[2J.TXT") +
                      ": a DOS name cannot hold a control character",
                  below(root / "tree", "A^JB.TXT") + ": a DOS name cannot hold a control character",
                  below(root / "tree", "\\x9B1m.TXT") +
                      ": the name has no Shift-JIS (code page 932) form",
                  below(root / "tree", "\\u009B1m.TXT") +
                      ": the name has no Shift-JIS (code page 932) form"});
         }},
#endif
        {"a tree deeper than a record's path can go",
         [](const fs::path& root, const std::string& out) {
             // The 121st directory's path, D\D\...\D, leaves no room for a file's name.
             std::string deep = "D";
             // Makes 300 levels. A path of n directories takes 2n - 1 bytes: 120 take 239, and a
             // one-letter file name with its separator just reaches the limit of 241, while 121
             // take 241 by themselves.
             for (int level = 2; level <= 300; ++level) {
                 deep += "/D";
             }
             // One line is expected though 179 more directories lie below the one it names: the
             // walk reports the first that is too deep and goes no further down.
             return treeWith(
                 root, out,
                 [&deep](const fs::path& t) { test::writeFile(t / deep / "X.TXT", "x"); },
                 {below(root / "tree", deep.substr(0, 2 * 121 - 1)) +
                  ": the path is too long for a package (at most 241 bytes in Shift-JIS)"});
         }},
        {"device names, with an extension or without",
         [](const fs::path& root, const std::string& out) {
             return treeWith(
                 root, out,
                 [](const fs::path& t) {
                     // A device name is refused with no extension, and also in lower case, with an
                     // extension and below a subdirectory. The message gives the device in
                     // capitals, LPT1 for lpt1.dat. On Windows these names would reach the
                     // devices, so the case is left out there.
                     test::writeFile(t / "NUL", "x");
                     test::writeFile(t / "SUB/lpt1.dat", "x");
                 },
                 {below(root / "tree", "NUL") + ": NUL is a DOS device name",
                  below(root / "tree", "SUB/lpt1.dat") + ": LPT1 is a DOS device name"});
         }},
#endif
        {"an empty directory",
         [](const fs::path& root, const std::string& out) {
             // GOOD.TXT stands beside EMPTY, so what is refused is the empty directory and not a
             // tree without files.
             return treeWith(root, out,
                             [](const fs::path& t) { fs::create_directories(t / "EMPTY"); },
                             {below(root / "tree", "EMPTY") +
                              ": an empty directory; a package carries files only, "
                              "and regen makes the directories that hold them"});
         }},
        {"a --tree that does not exist",
         [](const fs::path& root, const std::string& out) -> Refusal {
             return {{"--tree", text(root / "nosuch"), out},
                     {"cannot read " + text(root / "nosuch") + ": no such file or directory"}};
         }},
        {"a --tree that is a file",
         [](const fs::path& root, const std::string& out) -> Refusal {
             // The path exists and can be read, so the message says what is wrong with it instead
             // of starting with "cannot read".
             test::writeFile(root / "file.txt", "not a directory");
             return {{"--tree", text(root / "file.txt"), out},
                     {text(root / "file.txt") + " is not a directory"}};
         }},
        {"a --script that does not exist",
         [](const fs::path& root, const std::string& out) {
             Refusal refusal = treeWith(root, out, [](const fs::path&) {}, {});
             refusal.arguments.insert(refusal.arguments.begin(),
                                      {"--script", text(root / "nosuch.script")});
             refusal.lines = {"cannot read " + text(root / "nosuch.script") +
                              ": no such file or directory"};
             return refusal;
         }},
        {"a --script that is a directory",
         [](const fs::path& root, const std::string& out) {
             Refusal refusal = treeWith(root, out, [](const fs::path&) {}, {});
             // The good tree serves as the directory, so nothing more has to be made. The same
             // path is fine for --tree and refused for --script.
             refusal.arguments.insert(refusal.arguments.begin(), {"--script", text(root / "tree")});
             refusal.lines = {"cannot read " + text(root / "tree") + ": is a directory"};
             return refusal;
         }},
        {"a --prefix that does not exist",
         [](const fs::path& root, const std::string& out) {
             Refusal refusal = treeWith(root, out, [](const fs::path&) {}, {});
             refusal.arguments.insert(refusal.arguments.begin(),
                                      {"--prefix", text(root / "STUB.EXE")});
             refusal.lines = {"cannot read " + text(root / "STUB.EXE") +
                              ": no such file or directory"};
             return refusal;
         }},
        {"an --image that does not exist",
         [](const fs::path& root, const std::string& out) -> Refusal {
             return {{"--image", text(root / "disk.img"), out},
                     {"cannot read " + text(root / "disk.img") + ": no such file or directory"}};
         }},
        {"an --image that is a directory",
         [](const fs::path& root, const std::string& out) -> Refusal {
             // Opening a directory can succeed on POSIX where reading it fails, so the same reason
             // is expected here as for a script.
             fs::create_directories(root / "disk.img");
             return {{"--image", text(root / "disk.img"), out},
                     {"cannot read " + text(root / "disk.img") + ": is a directory"}};
         }},
        {"an empty --image",
         [](const fs::path& root, const std::string& out) -> Refusal {
             // No bytes at all has a message of its own, apart from the one for a file that is
             // merely too short.
             test::writeFile(root / "disk.img", "");
             return {{"--image", text(root / "disk.img"), out},
                     {text(root / "disk.img") + " is empty, not a diskette image"}};
         }},
        {"an --image shorter than a boot sector",
         [](const fs::path& root, const std::string& out) -> Refusal {
             // The message gives the actual size, 100, beside the 512 needed. The length has to be
             // judged before a field of the boot sector is read.
             test::writeFile(root / "disk.img", std::string(100, '\xF6'));
             return {{"--image", text(root / "disk.img"), out},
                     {text(root / "disk.img") + " is too small for a diskette image (100 bytes; "
                                                "its boot sector alone takes 512)"}};
         }},
        {"an --image with no geometry",
         [](const fs::path& root, const std::string& out) -> Refusal {
             // Long enough to pass the size check, so the boot sector is read, and its fields are
             // all 0. Counts and sizes of 0 have to be refused before they are used to work out
             // the disk's layout.
             test::writeFile(root / "disk.img", std::string(4096, '\0'));
             return {{"--image", text(root / "disk.img"), out},
                     {text(root / "disk.img") +
                      " has no usable boot sector (sector size, sectors per track, heads and "
                      "total sectors must not be 0)"}};
         }},
        {"an OUTPUT that is a directory",
         [](const fs::path& root, const std::string&) {
             // Made directly under root, because expectRefused takes the existence of root/out for
             // something written.
             fs::create_directories(root / "P.EXE");
             Refusal refusal = treeWith(root, text(root / "P.EXE"), [](const fs::path&) {}, {});
             refusal.lines = {"cannot write " + text(root / "P.EXE") + ": is a directory"};
             return refusal;
         }},
    };
    for (const BadInput& c : cases) {
        SCOPED_TRACE(c.what);
        // A new directory for each case keeps one case's links, files and images out of the next
        // one's tree.
        test::TempDir dir;
        // make has to run before expectRefused, since it puts on disk the input that the arguments
        // name.
        const Refusal refusal = c.make(dir.path, text(dir / "out/P.EXE"));
        expectRefused(dir.path, refusal);
    }
}

TEST(PackRefusals, WhatCannotBeReadIsAProblemOfTheWalk) {
#if defined(_WIN32)
    GTEST_SKIP() << "needs POSIX permission bits";
#else
    // Root reads files whatever their permission bits say, so the tree would be packed and the
    // refusal would not come.
    if (::geteuid() == 0) {
        GTEST_SKIP() << "runs as root, whom permission bits do not stop from reading";
    }
    test::TempDir dir;
    const fs::path tree = dir / "tree";
    test::writeFile(tree / "GOOD.TXT", "fine");
    test::writeFile(tree / "SECRET.TXT", "hidden");
    test::writeFile(tree / "LOCKED/INSIDE.TXT", "hidden");
    // Permissions are taken away after the three files are written; with LOCKED closed first,
    // INSIDE.TXT could not be made.
    fs::permissions(tree / "SECRET.TXT", fs::perms::none);
    fs::permissions(tree / "LOCKED", fs::perms::none);
    const std::string t = text(tree);
    // Two lines from one run: the walk notes LOCKED, which it cannot list, and goes on to
    // SECRET.TXT. INSIDE.TXT gets no line, as its name cannot be seen. The plain slash is enough,
    // because this branch is not built for Windows.
    expectRefused(dir.path, {{"--tree", t, text(dir / "out/P.EXE")},
                             {"cannot read " + t + "/LOCKED: permission denied",
                              "cannot read " + t + "/SECRET.TXT: permission denied"}});
    // Without this the temporary directory could not be emptied by an ordinary user: removing
    // INSIDE.TXT needs write and search permission on LOCKED. SECRET.TXT can stay as it is, since
    // removing a file depends on its directory. expectRefused uses EXPECT alone, so a failed check
    // still gets here.
    fs::permissions(tree / "LOCKED", fs::perms::owner_all);
#endif
}

TEST(PackRefusals, ATimeOutsideDosDatesIsStoredAtTheirEndWithAWarning) {
    SKIP_UNDER_NODE("its C library counts time in 32 bits: no date after January 2038");
    test::TempDir dir;
    const fs::path tree = dir / "tree";
    const struct {
        const char* name;
        // Made from local time, because DOS dates carry no time zone and are shown as they are
        // stored.
        std::time_t modified;
        const char* listed;   // as regen --list shows the stored date and time
        // A time is warned about when its date lies outside the range, not when it merely loses a
        // second. DOS keeps seconds in steps of two, so 18:30:41 is stored as 18:30:40 and
        // 23:59:59 as 23:59:58, both without a word.
        const char* warning;  // after "regen-pack: warning: TREE/NAME: ", empty for none
    } cases[] = {
        {"OLD.TXT", test::localTime(1970, 1, 1, 12, 0, 0), "1980-01-01 00:00:00",
         "modified 1970-01-01, before DOS dates begin; stored as 1980-01-01 00:00:00"},
        {"EARLY.TXT", test::localTime(1979, 12, 31, 23, 59, 59), "1980-01-01 00:00:00",
         "modified 1979-12-31, before DOS dates begin; stored as 1980-01-01 00:00:00"},
        {"LATE.TXT", test::localTime(2150, 6, 1, 8, 0, 0), "2107-12-31 23:59:58",
         "modified 2150-06-01, after DOS dates end; stored as 2107-12-31 23:59:58"},
        {"FIRST.TXT", test::localTime(1980, 1, 1, 0, 0, 0), "1980-01-01 00:00:00", ""},
        {"LAST.TXT", test::localTime(2107, 12, 31, 23, 59, 59), "2107-12-31 23:59:58", ""},
        {"ODD.TXT", test::localTime(1995, 12, 24, 18, 30, 41), "1995-12-24 18:30:40", ""},
    };
    for (const auto& c : cases) {
        test::writeFile(tree / c.name, c.name);
        // Has to come after the write, which sets the modification time to now.
        test::setModifiedTime(tree / c.name, c.modified);
    }
    const auto run =
        test::runBinary(REGEN_PACK_BINARY, {"--tree", text(tree), text(dir / "out/P.EXE")});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    std::string warnings;
    // The table is not in name order, so the expected lines are picked from it by name. `name` is
    // a string_view, which makes the comparison below one of text and not of two pointers.
    for (const std::string_view name : {"EARLY.TXT", "LATE.TXT", "OLD.TXT"}) {  // in name order
        for (const auto& c : cases) {
            if (c.name == name) {
                warnings += "regen-pack: warning: " + below(tree, c.name) + ": " + c.warning + "\n";
            }
        }
    }
    // Also shows that FIRST.TXT, LAST.TXT and ODD.TXT give no warning, as a line for one of them
    // would make the texts differ.
    EXPECT_EQ(run.err, warnings);
    const auto listed = test::runRegen({"--list", (dir / "out/P.EXE").string()});
    for (const auto& c : cases) {
        // A row ends with the file's name. The two spaces before it and the line feed after it
        // keep the search from stopping inside a longer name.
        const std::size_t at = listed.out.find(std::string("  ") + c.name + "\n");
        // An ASSERT, because the position is used below to find the start of the row.
        ASSERT_NE(at, std::string::npos) << c.name << "\n" << listed.out;
        // Goes back to the line feed before the row and one past it. Were the row the first of the
        // output, rfind would give npos, and adding 1 wraps to 0, the right start.
        const std::size_t line = listed.out.rfind('\n', at) + 1;
        // Compares the start of the row alone, two spaces and the 19 characters of date and time,
        // so the columns between them and the name can change without breaking this test.
        EXPECT_EQ(listed.out.substr(line, 2 + std::string_view(c.listed).size()),
                  std::string("  ") + c.listed)
            << listed.out;
    }
}

}  // namespace
}  // namespace regen
