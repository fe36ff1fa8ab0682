// SIGKILL sent to the real binary at random moments while it writes a file set onto a FAT
// image (--diskette A:=IMAGE, target a:): after each kill every name on the image holds a whole
// file, the old one or the new one, and the next run leaves no temporary entry and a volume
// that fsck.fat -n finds clean. The image is nearly full, so that one file is given up first.
// And while it makes a new image: after each kill there is no image of that name, and the next
// run leaves the whole image and no temporary file beside it.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <thread>

#include "fat_images.h"
#include "test_support.h"

namespace regen {
namespace {

namespace fs = std::filesystem;

#if !defined(_WIN32)
// Every file of an image as mcopy copies them all out at once, by path ("DIR/C.BIN").
std::map<std::string, std::string> filesOn(const fs::path& image, const fs::path& scratch) {
    fs::remove_all(scratch);
    fs::create_directories(scratch);
    auto copied =
        test::runTool("mcopy", {"-s", "-n", "-i", image.string(), "::/*", scratch.string()});
    EXPECT_EQ(copied.exitCode, 0) << copied.err;
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(scratch)) {
        if (entry.is_regular_file()) {
            files[fs::relative(entry.path(), scratch).generic_string()] =
                test::readFile(entry.path());
        }
    }
    return files;
}

#endif

TEST(DisketteKillTest, AKillAtAnyMomentLeavesWholeFilesAndTheNextRunACleanImage) {
#if defined(_WIN32)
    GTEST_SKIP() << "signals and mtools are Linux's";
#else
    SKIP_UNDER_NODE("a run there is mostly node starting: the kills land before it writes");
    if (std::string missing = test::toolsAbsence({"mkfs.fat", "mcopy", "mdir", "fsck.fat"});
        !missing.empty()) {
        GTEST_SKIP() << missing;
    }
    test::TempDir dir;
    // What the image holds before, what the package brings; DIR/C.BIN does not fit beside its
    // old self once A.BIN is replaced.
    const std::map<std::string, std::string> old = {
        {"A.BIN", test::randomBytes(100000, 1)},
        {"B.TXT", "old b\r\n"},
        {"DIR/C.BIN", test::randomBytes(300000, 2)},
        {"FILL.BIN", test::randomBytes(100000, 3)},
    };
    std::map<std::string, std::string> fresh = {
        {"A.BIN", test::randomBytes(100000, 4)},     {"B.TXT", "new b\r\n"},
        {"DIR/C.BIN", test::randomBytes(300000, 5)}, {"DIR/SUB/D.TXT", "d\r\n"},
        {"E.BIN", test::randomBytes(50000, 6)},
    };
    // Many small files: many moments at which a file takes its name.
    for (int n = 0; n < 120; ++n) {
        fresh["MANY/F" + std::to_string(n) + ".TXT"] = test::randomBytes(700, 100 + n);
    }
    for (const auto& [path, contents] : fresh) {
        test::writeFile(dir / "tree" / path, contents);
    }
    const fs::path program = dir / "pkg/FILES.EXE";
    test::pack(test::treePackage(dir / "tree", program));
    const fs::path image = dir / "target.img";
    test::makeFatImage(image, 720, "00000720");
    test::putFiles(image, old, dir.path);
    const std::string before = test::readFile(image);
    const std::vector<std::string> arguments = {
        "--lang=en", "--yes", "-q", "--diskette", "A:=" + image.string(), program.string(), "a:"};

    // A whole run's length, which the kills fall within.
    const auto started = std::chrono::steady_clock::now();
    auto whole = test::runBinary(REGEN_BINARY, arguments);
    ASSERT_EQ(whole.exitCode, 0) << whole.err;
    ASSERT_NE(whole.err.find("a:DIR\\C.BIN: the diskette has no room"), std::string::npos)
        << whole.err;
    const auto length = std::chrono::duration_cast<std::chrono::microseconds>(
        std::chrono::steady_clock::now() - started);

    std::mt19937 random(1994);
    std::uniform_int_distribution<long> delay(0, length.count() * 5 / 4);
    int partial = 0;
    for (int trial = 0; trial < 40; ++trial) {
        const long after = delay(random);
        SCOPED_TRACE("killed after " + std::to_string(after) + " us");
        test::writeFile(image, before);
        {
            test::RunningBinary running(REGEN_BINARY, arguments);
            std::this_thread::sleep_for(std::chrono::microseconds(after));
            running.signal(SIGKILL);
            (void)running.finish();
        }
        // Every name holds a whole file: the old one or the new one.
        int renewed = 0;
        for (const auto& [path, contents] : filesOn(image, dir / "left")) {
            const bool isOld = old.contains(path) && old.at(path) == contents;
            const bool isNew = fresh.contains(path) && fresh.at(path) == contents;
            EXPECT_TRUE(isOld || isNew) << path << " holds " << contents.size() << " bytes";
            renewed += isNew && !isOld ? 1 : 0;
        }
        partial += renewed > 0 && renewed < static_cast<int>(fresh.size()) ? 1 : 0;

        // The next run finds the image as the kill left it: every file new, nothing else.
        auto next = test::runBinary(REGEN_BINARY, arguments);
        EXPECT_EQ(next.exitCode, 0) << next.err;
        EXPECT_EQ(test::fsckProblems(image), "");
        std::map<std::string, std::string> expected = fresh;
        expected["FILL.BIN"] = old.at("FILL.BIN");
        EXPECT_TRUE(filesOn(image, dir / "after") == expected) << "a file is not as packed, or "
                                                                  "a temporary entry is left";
    }
    EXPECT_GT(partial, 0) << "some kills fell while the files were written";
#endif
}

#if !defined(_WIN32)
// The names in `directory` other than `keep`: what a run left beside its image.
std::vector<std::string> namesBeside(const fs::path& directory, const std::string& keep) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(directory)) {
        if (entry.path().filename() != keep) {
            names.push_back(entry.path().filename().string());
        }
    }
    std::sort(names.begin(), names.end());
    return names;
}
#endif

// A new image, of a diskette package (the image itself) or of a file set (a blank with its
// files): killed at any moment, the image is not there under its name; the next run makes it
// whole and removes what the killed one left.
TEST(DisketteKillTest, ANewImageKilledAtAnyMomentIsNotThereAndTheNextRunMakesItWhole) {
#if defined(_WIN32)
    GTEST_SKIP() << "signals and mtools are Linux's";
#else
    SKIP_UNDER_NODE("a run there is mostly node starting: the kills land before it writes");
    if (std::string missing = test::toolsAbsence({"mkfs.fat", "mcopy", "fsck.fat"});
        !missing.empty()) {
        GTEST_SKIP() << missing;
    }
    test::TempDir dir;
    const fs::path source = dir / "source.img";
    test::makeFatImage(source, 1440, "00001440");
    std::map<std::string, std::string> files;
    for (int n = 0; n < 40; ++n) {
        char name[16];  // not "F" + std::to_string(n), of which g++ 12 warns wrongly
        std::snprintf(name, sizeof name, "F%d.BIN", n);
        files[name] = test::randomBytes(20000, 200 + n);
    }
    test::putFiles(source, files, dir.path);
    for (const auto& [path, contents] : files) {
        test::writeFile(dir / "tree" / path, contents);
    }
    test::packImage(source, dir / "image/DISK.EXE");
    test::pack(test::treePackage(dir / "tree", dir / "files/FILES.EXE"));

    struct Case {
        const char* label;
        fs::path program;
    };
    for (const Case& row : {Case{"a diskette image", dir / "image/DISK.EXE"},
                            Case{"a file set onto a new image", dir / "files/FILES.EXE"}}) {
        SCOPED_TRACE(row.label);
        const fs::path out = dir / "out";
        fs::remove_all(out);
        fs::create_directories(out);
        const fs::path image = out / "new.img";
        const std::vector<std::string> arguments = {
            "--lang=en",          "--yes", "-q", "--diskette", "A:=" + image.string(),
            row.program.string(), "a:"};
        const auto started = std::chrono::steady_clock::now();
        auto whole = test::runBinary(REGEN_BINARY, arguments);
        ASSERT_EQ(whole.exitCode, 0) << whole.err;
        const auto length = std::chrono::duration_cast<std::chrono::microseconds>(
            std::chrono::steady_clock::now() - started);
        const std::string made = test::readFile(image);
        if (row.program == dir / "image/DISK.EXE") {
            ASSERT_EQ(made, test::readFile(source));
        }
        ASSERT_EQ(namesBeside(out, "new.img"), std::vector<std::string>{});

        std::mt19937 random(1440);
        std::uniform_int_distribution<long> delay(0, length.count() * 5 / 4);
        int leftSomething = 0;
        for (int trial = 0; trial < 20; ++trial) {
            const long after = delay(random);
            SCOPED_TRACE("killed after " + std::to_string(after) + " us");
            fs::remove(image);
            {
                test::RunningBinary running(REGEN_BINARY, arguments);
                std::this_thread::sleep_for(std::chrono::microseconds(after));
                running.signal(SIGKILL);
                (void)running.finish();
            }
            // An image under its name is a whole one: a kill after it took its name.
            if (fs::exists(image)) {
                EXPECT_EQ(test::fsckProblems(image), "");
                EXPECT_TRUE(filesOn(image, dir / "left") == files) << "a partial image";
                if (row.program == dir / "image/DISK.EXE") {
                    EXPECT_EQ(test::readFile(image), made);
                }
            }
            leftSomething += namesBeside(out, "new.img").empty() ? 0 : 1;

            fs::remove(image);
            auto next = test::runBinary(REGEN_BINARY, arguments);
            ASSERT_EQ(next.exitCode, 0) << next.err;
            EXPECT_EQ(namesBeside(out, "new.img"), std::vector<std::string>{});
            EXPECT_EQ(test::fsckProblems(image), "");
            EXPECT_TRUE(filesOn(image, dir / "after") == files);
            if (row.program == dir / "image/DISK.EXE") {
                EXPECT_EQ(test::readFile(image), made);
            }
        }
        EXPECT_GT(leftSomething, 0) << "some kills fell while the image was being made";
    }
#endif
}

}  // namespace
}  // namespace regen
