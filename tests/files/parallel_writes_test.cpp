// Files written in the background against one file at a time: the same transcript, log and
// tree, whether the run completes or fails part-way.
#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "run_comparison.h"
#include "test_support.h"

namespace regen {
namespace {

namespace fs = std::filesystem;
using test::logWithoutTimes;
using test::treeDifference;
using test::treeOf;

std::string numbered(const char* format, int n) {
    char text[32];
    std::snprintf(text, sizeof text, format, n);
    return text;
}

struct ParallelWritesTest : ::testing::Test {
    // A package of many small files in a few folders, some read-only or hidden, with a few
    // large ones among them, the way a driver distribution looks.
    fs::path packMany(int count, const std::string& name = "MANY") {
        std::vector<test::StreamFile> files;
        for (int n = 0; n < count; ++n) {
            char path[40];
            std::snprintf(path, sizeof path, "D%d\\S%d\\F%04d.TXT", n % 3, (n / 7) % 4, n);
            std::string contents = test::randomBytes(n % 97 == 0 ? 150000 : 200 + n % 900, n);
            const std::uint8_t attributes = n % 11 == 0 ? 0x21 : n % 13 == 0 ? 0x22 : 0x20;
            files.push_back(
                {path, contents, attributes,
                 static_cast<std::uint16_t>((15 << 9) | ((1 + n % 12) << 5) | (1 + n % 28)),
                 static_cast<std::uint16_t>(((n % 24) << 11) | ((n % 60) << 5))});
        }
        PackageOptions options =
            test::rawPackage(test::fileSetStream(files), dir / name / (name + ".EXE"));
        test::pack(options);
        return dir / name / (name + ".EXE");
    }
    // A run into dir/out, which is then moved to dir/`keptAs`, its log beside it: every run
    // names the same target, so that transcripts and logs compare byte for byte.
    test::RunOutput run(const fs::path& program, const std::string& threads,
                        const std::string& keptAs, std::vector<std::string> more = {}) {
        std::vector<std::string> arguments{threads, "--yes", "--console=dos", "--lang=ja"};
        arguments.insert(arguments.end(), more.begin(), more.end());
        arguments.push_back(program.string());
        arguments.push_back("C:" + (dir / "out").string());
        arguments.push_back("/debug");
        fs::path log = program;
        log.replace_extension(".LOG");
        fs::remove(log);
        auto result = test::runBinary(REGEN_BINARY, arguments, {}, dir.path, 300);
        fs::rename(dir / "out", dir / keptAs);
        fs::rename(log, dir / (keptAs + ".log"));
        return result;
    }
    // The target of the next run, prepared.
    fs::path target() {
        fs::create_directories(dir / "out");
        return dir / "out";
    }
    test::TempDir dir;
};

TEST_F(ParallelWritesTest, ACompleteRunIsTheSameWithAndWithoutWorkers) {
    fs::path program = packMany(1500);
    auto one = run(program, "--threads=1", "one");
    auto four = run(program, "--threads=4", "four");
    ASSERT_EQ(one.exitCode, 0) << one.err;
    ASSERT_EQ(four.exitCode, 0) << four.err;
    EXPECT_EQ(four.out, one.out);
    EXPECT_EQ(four.err, one.err);
    EXPECT_EQ(logWithoutTimes(dir / "four.log"), logWithoutTimes(dir / "one.log"));
    auto tree = treeOf(dir / "one");
    EXPECT_EQ(treeOf(dir / "four"), tree);
    EXPECT_GT(tree.size(), 1500u);
    // No temporary file is left in either.
    for (const auto& [path, shown] : tree) {
        EXPECT_EQ(path.find(".regen-"), std::string::npos) << path;
    }
}

// Each case is run once with one file at a time and once with workers, into targets prepared
// alike; the two must end alike in every observable way.
TEST_F(ParallelWritesTest, AFailurePartWayLeavesWhatARunWithoutWorkersLeaves) {
    fs::path program = packMany(900);
    struct Case {
        std::string what;
        std::function<void(const fs::path& target)> prepare;
    };
    const Case cases[] = {
        {"a read-only file in the middle",
         [](const fs::path& target) {
             test::writeFile(target / "D1/S1/F0400.TXT", "kept");
             fs::permissions(target / "D1/S1/F0400.TXT", fs::perms::owner_read);
         }},
        {"a directory where a file goes",
         [](const fs::path& target) { fs::create_directories(target / "D2/S3/F0500.TXT/X"); }},
        {"a file where a directory goes",
         [](const fs::path& target) {
             test::writeFile(target / "D0/S0/F0000.TXT", "old");
             test::writeFile(target / "D2/S3", "not a directory");
         }},
    };
    for (const Case& c : cases) {
        const std::string tag = std::to_string(&c - cases);
        // The files prepared get one time in both targets.
        auto prepare = [&] {
            c.prepare(target());
            for (const auto& entry : fs::recursive_directory_iterator(dir / "out")) {
                if (entry.is_regular_file()) {
                    fs::last_write_time(entry.path(), fs::file_time_type{});
                }
            }
        };
        prepare();
        auto one = run(program, "--threads=1", "one" + tag);
        prepare();
        auto four = run(program, "--threads=4", "four" + tag);
        EXPECT_EQ(one.exitCode, 1) << c.what;
        EXPECT_EQ(four.exitCode, one.exitCode) << c.what;
        EXPECT_EQ(four.out, one.out) << c.what;
        EXPECT_EQ(four.err, one.err) << c.what;
        EXPECT_EQ(logWithoutTimes(dir / ("four" + tag + ".log")),
                  logWithoutTimes(dir / ("one" + tag + ".log")))
            << c.what;
        EXPECT_EQ(treeDifference(treeOf(dir / ("four" + tag)), treeOf(dir / ("one" + tag))), "")
            << c.what;
    }
}

TEST_F(ParallelWritesTest, AFullFileSystemStopsAtTheSameFileEitherWay) {
    fs::path program = packMany(700);
    for (const std::string limit : {"size", "inodes"}) {
        std::map<std::string, test::RunOutput> results;
        std::map<std::string, std::map<std::string, std::string>> trees;
        for (const std::string threads : {"--threads=1", "--threads=4"}) {
            // The same mount point for both, so that the transcripts name the same files.
            fs::path mountPoint = dir / ("small-" + limit);
            fs::path left = dir / ("left-" + limit + threads.substr(10));
            fs::create_directories(mountPoint);
            fs::create_directories(left);
            auto result = test::runOnSmallFileSystem(
                mountPoint, limit == "size" ? 400 : 4096, REGEN_BINARY,
                {threads, "--yes", "--console=dos", program.string(), "C:" + mountPoint.string()},
                "cp -a " + mountPoint.string() + "/. " + left.string(),
                limit == "inodes" ? "nr_inodes=300" : "");
            if (!result) {
                GTEST_SKIP() << "this machine cannot mount a small tmpfs in a namespace of its own";
            }
            results[threads] = *result;
            trees[threads] = treeOf(left);
        }
        const auto& one = results["--threads=1"];
        const auto& four = results["--threads=4"];
        EXPECT_EQ(one.exitCode, 1) << limit;
        EXPECT_EQ(four.exitCode, one.exitCode) << limit << ": " << four.err;
        EXPECT_EQ(four.out, one.out) << limit;
        EXPECT_EQ(treeDifference(trees["--threads=4"], trees["--threads=1"]), "") << limit;
    }
}

// A file too large for the workers is written by the program itself, after the small files
// before it: a file system that fills up in its middle, or in a small file after it, stops the
// run at the same file, with the same transcript and log, as a run without workers. The large
// file spans volumes, so that the program reads on (and says so) in the middle of it.
TEST_F(ParallelWritesTest, ALargeFileThatFillsTheFileSystemStopsWhereWritingAtOnceStops) {
    std::vector<test::StreamFile> files;
    for (int n = 0; n < 12; ++n) {
        files.push_back({numbered("A\\S%02d.TXT", n), test::randomBytes(300 + 40 * n, n)});
    }
    files.push_back({"A\\BIG.BIN", test::randomBytes(3 * 1024 * 1024 + 777, 99), 0x21});
    for (int n = 0; n < 12; ++n) {
        files.push_back({numbered("B\\T%02d.TXT", n), test::randomBytes(500, 100 + n)});
    }
    PackageOptions options = test::rawPackage(test::fileSetStream(files), dir / "BIG/BIG.EXE");
    options.volumeSize = 700 * 1024;
    test::pack(options);
    ASSERT_TRUE(fs::exists(dir / "BIG/BIG3.DAT"));
    // Full in the middle of BIG.BIN; full a little after it (in 4 KiB pages, BIG.BIN and the
    // files before it take 3,124 KiB, the files after it 48 more); room for everything.
    for (const int kilobytes : {1500, 3140, 8192}) {
        std::map<std::string, test::RunOutput> results;
        std::map<std::string, std::map<std::string, std::string>> trees;
        for (const std::string threads : {"--threads=1", "--threads=4"}) {
            const std::string tag = std::to_string(kilobytes) + threads.substr(10);
            fs::path mountPoint = dir / ("small-" + std::to_string(kilobytes));
            fs::path left = dir / ("left-" + tag);
            fs::create_directories(mountPoint);
            fs::create_directories(left);
            fs::remove(dir / "BIG/BIG.LOG");
            auto result = test::runOnSmallFileSystem(
                mountPoint, kilobytes, REGEN_BINARY,
                {threads, "--yes", "--lang=en", (dir / "BIG/BIG.EXE").string(),
                 "C:" + mountPoint.string(), "/debug"},
                "cp -a " + mountPoint.string() + "/. " + left.string());
            if (!result) {
                GTEST_SKIP() << "this machine cannot mount a small tmpfs in a namespace of its own";
            }
            results[threads] = *result;
            trees[threads] = treeOf(left);
            trees[threads]["log"] = logWithoutTimes(dir / "BIG/BIG.LOG");
        }
        const auto& one = results["--threads=1"];
        const auto& four = results["--threads=4"];
        EXPECT_EQ(one.exitCode, kilobytes == 8192 ? 0 : 1) << kilobytes << ": " << one.err;
        EXPECT_EQ(four.exitCode, one.exitCode) << kilobytes << ": " << four.err;
        EXPECT_EQ(four.out, one.out) << kilobytes;
        EXPECT_EQ(four.err, one.err) << kilobytes;
        EXPECT_EQ(treeDifference(trees["--threads=4"], trees["--threads=1"]), "") << kilobytes;
        if (kilobytes != 8192) {
            EXPECT_NE(one.err.find("out of space writing"), std::string::npos) << one.err;
        }
        if (kilobytes == 1500) {
            EXPECT_NE(one.err.find("BIG.BIN"), std::string::npos) << one.err;
        }
    }
}

TEST_F(ParallelWritesTest, ANameGivenTwiceEndsAsTheLastOneEitherWay) {
    // The same DOS file twice (in other letter cases): the second replaces the first; with
    // --keep-existing the first stays.
    std::vector<test::StreamFile> files;
    for (int n = 0; n < 300; ++n) {
        files.push_back({numbered("F%d.TXT", n), numbered("first %d", n)});
    }
    for (int n = 0; n < 300; n += 3) {
        files.push_back({numbered("f%d.txt", n), numbered("second %d", n)});
    }
    PackageOptions options = test::rawPackage(test::fileSetStream(files), dir / "TWICE/TWICE.EXE");
    test::pack(options);
    for (const std::vector<std::string>& more :
         {std::vector<std::string>{}, std::vector<std::string>{"--keep-existing"}}) {
        const std::string tag = more.empty() ? "" : "-keep";
        auto one = run(dir / "TWICE/TWICE.EXE", "--threads=1", "one" + tag, more);
        auto four = run(dir / "TWICE/TWICE.EXE", "--threads=4", "four" + tag, more);
        ASSERT_EQ(one.exitCode, 0) << one.err;
        EXPECT_EQ(four.exitCode, 0) << four.err;
        EXPECT_EQ(four.out, one.out);
        EXPECT_EQ(treeDifference(treeOf(dir / ("four" + tag)), treeOf(dir / ("one" + tag))), "");
        EXPECT_EQ(test::readFile(dir / ("one" + tag) / "F3.TXT"),
                  more.empty() ? "second 3" : "first 3");
    }
}

// Names that clash inside one package: whatever the package holds, a run with workers ends as a
// run without them, in its tree, transcript, standard error, log and exit code.
TEST_F(ParallelWritesTest, NamesThatClashEndAsWithoutWorkers) {
    struct Case {
        std::string what;
        std::vector<test::StreamFile> files;
    };
    auto many = [](std::vector<test::StreamFile> around) {
        // Small files before and after, so that the clash lies among files in the background.
        std::vector<test::StreamFile> files;
        for (int n = 0; n < 40; ++n) {
            files.push_back({numbered("A%02d.TXT", n), numbered("before %d", n)});
        }
        files.insert(files.end(), around.begin(), around.end());
        for (int n = 0; n < 40; ++n) {
            files.push_back({numbered("Z%02d.TXT", n), numbered("after %d", n)});
        }
        return files;
    };
    const Case cases[] = {
        {"a file, then a directory of its name", many({{"X", "file x"}, {"X\\Y.TXT", "y"}})},
        {"a directory, then a file of its name", many({{"X\\Y.TXT", "y"}, {"X", "file x"}})},
        {"a file, then a deeper directory of its name",
         many({{"D\\X", "file x"}, {"D\\X\\E\\Y.TXT", "y"}})},
        {"one name twice in other cases", many({{"Same.Txt", "one"}, {"SAME.TXT", "two"}})},
        {"a directory twice in other cases",
         many({{"Dir\\A.TXT", "a"}, {"DIR\\B.TXT", "b"}, {"dir", "file"}})},
    };
    for (const Case& c : cases) {
        const std::string tag = std::to_string(&c - cases);
        PackageOptions options =
            test::rawPackage(test::fileSetStream(c.files), dir / ("C" + tag) / "CLASH.EXE");
        test::pack(options);
        const fs::path program = dir / ("C" + tag) / "CLASH.EXE";
        target();
        auto one = run(program, "--threads=1", "clash-one" + tag);
        target();
        auto four = run(program, "--threads=4", "clash-four" + tag);
        EXPECT_EQ(four.exitCode, one.exitCode) << c.what;
        EXPECT_EQ(four.out, one.out) << c.what;
        EXPECT_EQ(four.err, one.err) << c.what;
        EXPECT_EQ(logWithoutTimes(dir / ("clash-four" + tag + ".log")),
                  logWithoutTimes(dir / ("clash-one" + tag + ".log")))
            << c.what;
        EXPECT_EQ(
            treeDifference(treeOf(dir / ("clash-four" + tag)), treeOf(dir / ("clash-one" + tag))),
            "")
            << c.what;
    }
}

}  // namespace
}  // namespace regen
