// The files --extract would replace: found whatever their letter case and whatever bounds the
// search keeps to, counted whole, and shown by --extract as before, on a terminal every one.
#include "app/existing_files.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>

#include "cli/host_command_line.h"
#include "host/memory/memory_host.h"
#include "machine/dos_files.h"
#include "test_support.h"

namespace regen {
namespace {

namespace fs = std::filesystem;

// The pieces one after another (g++ 12 warns wrongly of overlaps in chains of `+`).
std::string joined(std::initializer_list<std::string_view> pieces) {
    std::string text;
    for (std::string_view piece : pieces) {
        text += piece;
    }
    return text;
}

std::string lettersLowered(std::string text) {
    for (char& c : text) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return text;
}

// Records in folders taken in turn, so that a small bound lets a listing go before it is needed
// again; `stem` names the files.
std::vector<test::StreamFile> interleavedFiles(int count, const std::string& stem) {
    std::vector<test::StreamFile> files;
    for (int k = 0; k < count; ++k) {
        files.push_back(
            {joined({"D", std::to_string(k % 3), "\\SUB\\", stem, std::to_string(k), ".TXT"}),
             "x"});
    }
    return files;
}

TEST(ExistingFiles, AreFoundWhateverTheBoundsOnListingsAndKeptFiles) {
    test::TempDir dir;
    std::vector<test::StreamFile> files = interleavedFiles(30, "F");
    files.push_back({"TOP.TXT", "top"});
    files.push_back({"D1\\SUB", "a file where the folder holds a directory"});
    test::pack(test::rawPackage(test::fileSetStream(files), dir / "SET.EXE"));
    // The folder holds every fourth file in lower case, the top one read-only, a directory where
    // the package has a file (d1/sub, made by d1's file), and files of its own.
    std::vector<std::string> expected;  // host paths, in the package's order
    const fs::path out = dir / "out";
    for (int k = 0; k < 30; k += 4) {
        const fs::path path = out / joined({"d", std::to_string(k % 3)}) / "sub" /
                              joined({"f", std::to_string(k), ".txt"});
        test::writeFile(path, "old");
        expected.push_back(test::hostText(path));
    }
    test::writeFile(out / "TOP.TXT", "old");
    test::makeReadOnlyOnHost(out / "TOP.TXT");
    expected.push_back(test::hostText(out / "TOP.TXT"));
    test::writeFile(out / "d2" / "OWN.TXT", "mine");

    Machine machine(test::systemHost());
    ASSERT_TRUE(initDosFiles(machine.files));
    const std::string program =
        hostPathToDos(machine.host, machine.codec, test::hostText(dir / "SET.EXE"));
    struct Case {
        ExistingFileBounds bounds;
        const char* what;
    };
    for (const Case& test : std::vector<Case>{{{}, "the bounds of --extract"},
                                              {{2, 1}, "every listing let go at the next"},
                                              {{0, 600}, "a listing or two held, no file kept"}}) {
        SCOPED_TRACE(test.what);
        std::vector<std::string> each;
        const ExistingFiles found = existingFilesOf(
            machine, program, test::hostText(out), Language::English,
            [&](const ExistingFile& file) { each.push_back(file.path); }, test.bounds);
        EXPECT_EQ(each, expected);
        ASSERT_EQ(found.count, expected.size());
        ASSERT_EQ(found.first.size(), std::min(expected.size(), test.bounds.kept));
        for (std::size_t at = 0; at < found.first.size(); ++at) {
            EXPECT_EQ(found.first[at].path, expected[at]);
            EXPECT_EQ(found.first[at].readOnly.empty(), at + 1 < expected.size()) << at;
        }
    }
    // A folder that holds nothing, or is not there: nothing is read from the package.
    fs::create_directories(dir / "empty");
    EXPECT_EQ(
        existingFilesOf(machine, program, test::hostText(dir / "empty"), Language::English).count,
        0u);
    EXPECT_EQ(
        existingFilesOf(machine, program, test::hostText(dir / "gone"), Language::English).count,
        0u);
}

// Two packages extracted again into the folder that holds them, more files in each than the
// search keeps: refused with the first three named and the rest counted; on a terminal every
// file is listed before the question of its package.
TEST(ExistingFiles, ExtractingAgainNamesTheFirstAndListsEveryOneOnATerminal) {
    test::TempDir dir;
    const std::size_t kFiles = ExistingFileBounds{}.kept + 40;
    MemoryHost host;
    host.addDirectory("/work");
    host.setWorkingDirectory("/work");
    for (const std::string name : {"ONE", "TWO"}) {
        test::pack(
            test::rawPackage(test::fileSetStream(interleavedFiles(static_cast<int>(kFiles), name)),
                             dir / (name + ".EXE")));
        host.addFile("/work/" + name + ".EXE", test::readFile(dir / (name + ".EXE")));
    }
    auto regen = [&](const std::string& input, bool terminal) {
        host.console = MemoryConsole{};
        host.console.input = input;
        host.console.inputTerminal = terminal;
        host.console.errorTerminal = terminal;
        return runCommandLine(host, {"regen", "--extract", "out", "ONE.EXE", "TWO.EXE"});
    };
    ASSERT_EQ(regen("", false), 0) << host.console.error;
    ASSERT_EQ(host.names("/work/out"), (std::vector<std::string>{"ONE", "TWO"}));

    EXPECT_EQ(regen("", false), 1);
    EXPECT_EQ(host.console.error,
              "regen: error: out/ONE/D0/SUB/ONE0.TXT, out/ONE/D1/SUB/ONE1.TXT, "
              "out/ONE/D2/SUB/ONE2.TXT and " +
                  std::to_string(2 * kFiles - 3) +
                  " more exist: --extract replaces no file unasked; add --overwrite to replace "
                  "them or --keep-existing to keep them\n");

    EXPECT_EQ(regen("n\nq\n", true), 1);
    std::string asked;
    for (const std::string name : {"ONE", "TWO"}) {
        asked += "regen: " + name + ".EXE:\n";
        for (std::size_t k = 0; k < kFiles; ++k) {
            asked += joined({"  out/", name, "/D", std::to_string(k % 3), "/SUB/", name,
                             std::to_string(k), ".TXT\n"});
        }
        asked += "regen: replace " + std::to_string(kFiles) +
                 " existing files? [y]es, [n]o (keep them), [a]ll (and of every later PROGRAM), "
                 "[q]uit: ";
    }
    EXPECT_EQ(host.console.error, asked + "regen: stopped: nothing was written\n");
}

// A folder whose listings take more than the search holds, some of its names in lower case:
// every existing file counted, the first three named as the package has them.
TEST(ExistingFiles, ExtractingAgainIntoMoreListingsThanTheSearchHoldsNamesTheFirst) {
    test::TempDir dir;
    constexpr int kFolders = 8;
    constexpr int kEach = 9000;  // 8 listings of about 190 KB, 1.5 MB in all
    std::vector<test::StreamFile> files;
    MemoryHost host;
    host.addDirectory("/work/out");
    host.setWorkingDirectory("/work");
    for (int k = 0; k < kFolders * kEach; ++k) {
        char name[16];
        std::snprintf(name, sizeof name, "F%07d.TXT", k);
        const std::string folder = joined({"D", std::to_string(k / kEach)});
        files.push_back({joined({folder, "\\", name}), ""});
        if (k % 2 == 1) {
            host.addFile(k / kEach % 2 == 0
                             ? joined({"/work/out/", folder, "/", name})
                             : lettersLowered(joined({"/work/out/", folder, "/", name})),
                         "old");
        }
    }
    test::pack(test::rawPackage(test::fileSetStream(files), dir / "MANY.EXE"));
    host.addFile("/work/MANY.EXE", test::readFile(dir / "MANY.EXE"));
    EXPECT_EQ(runCommandLine(host, {"regen", "--extract", "out", "MANY.EXE"}), 1);
    EXPECT_EQ(host.console.error,
              "regen: error: out/D0/F0000001.TXT, out/D0/F0000003.TXT, out/D0/F0000005.TXT and " +
                  std::to_string(kFolders * kEach / 2 - 3) +
                  " more exist: --extract replaces no file unasked; add --overwrite to replace "
                  "them or --keep-existing to keep them\n");
}

}  // namespace
}  // namespace regen
