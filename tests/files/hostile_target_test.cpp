// Hostile folders and special files: below the target nothing is written through a link, a run
// that ends early leaves no partial file, a FIFO never holds the run, an interrupt ends it
// cleanly, and memory stays flat however many directories a package holds.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <sys/wait.h>

#include <chrono>
#include <csignal>
#include <map>
#include <random>

#include "format/dos_time.h"
#include "test_support.h"

namespace regen {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

// What a victim folder looks like to its owner: every entry's kind, contents, permissions,
// modification time and kept attributes. (Not its link count or change time: replacing a
// hard link in the target changes those, and nothing else.)
struct EntryState {
    mode_t mode = 0;
    std::int64_t modifiedNanoseconds = 0;
    std::string contents;  // a file's bytes, a link's target
    std::string keptAttributes;
    bool operator==(const EntryState&) const = default;
};

std::map<std::string, EntryState> snapshot(const fs::path& folder) {
    std::map<std::string, EntryState> state;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        struct stat info {};
        ::lstat(entry.path().c_str(), &info);
        EntryState item;
        item.mode = info.st_mode;
        item.modifiedNanoseconds = info.st_mtim.tv_sec * 1000000000LL + info.st_mtim.tv_nsec;
        if (S_ISREG(info.st_mode)) {
            item.contents = test::readFile(entry.path());
        } else if (S_ISLNK(info.st_mode)) {
            item.contents = fs::read_symlink(entry.path()).string();
        }
        char text[32] = {};
        ssize_t length = ::lgetxattr(entry.path().c_str(), "user.DOSATTRIB", text, sizeof text);
        item.keptAttributes = length > 0 ? std::string(text, length) : "";
        state[fs::relative(entry.path(), folder).string()] = item;
    }
    return state;
}

// Every name in a folder, so that a test sees what a run left there (temporary files too).
std::vector<std::string> namesIn(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

const std::uint16_t kDate = packDosDate(1995, 6, 1);

struct HostileTargetTest : ::testing::Test {
    void SetUp() override {
        fs::create_directories(dir / "out");
        test::writeFile(dir / "victim/TARGET.TXT", "the victim's own bytes");
        ::chmod((dir / "victim/TARGET.TXT").c_str(), 0640);
        fs::create_directories(dir / "victim/DIR");
    }
    fs::path packStream(const std::string& stream) {
        fs::remove_all(dir / "pkg");
        test::pack(test::rawPackage(stream, dir / "pkg/REGEN.EXE"));
        return dir / "pkg/REGEN.EXE";
    }
    test::RunOutput regenerate(const fs::path& program, std::vector<std::string> extra = {}) {
        std::vector<std::string> arguments{"--yes", "--console=dos", program.string(), out()};
        arguments.insert(arguments.end(), extra.begin(), extra.end());
        return test::runBinary(REGEN_BINARY, arguments);
    }
    std::string out() const { return test::dosTarget(dir / "out"); }
    test::TempDir dir;
};

TEST_F(HostileTargetTest, NothingIsWrittenThroughALinkBelowTheTarget) {
    SKIP_UNDER_NODE("its C library makes no hard links");
    const fs::path victim = dir / "victim";
    const std::string noLinks = " is a symbolic link: below the target nothing is written";
    struct Case {
        std::string what;
        std::function<void()> prepare;
        std::string record;     // the package's one file
        int exitCode;           // of the run
        std::string errorPart;  // stderr holds it
        std::string madeFile;   // below out/: the new file, a regular file after the run
    };
    const std::vector<Case> cases = {
        {"a directory link", [&] { fs::create_directory_symlink(victim / "DIR", dir / "out/SUB"); },
         "SUB\\EVIL.TXT", 1, (dir / "out/SUB").string() + noLinks, ""},
        {"a directory link found case-insensitively",
         [&] { fs::create_directory_symlink(victim / "DIR", dir / "out/sub"); }, "SUB\\EVIL.TXT", 1,
         (dir / "out/sub").string() + noLinks, ""},
        {"a directory link deeper down",
         [&] {
             fs::create_directories(dir / "out/A");
             fs::create_directory_symlink(victim / "DIR", dir / "out/A/B");
         },
         "A\\B\\C\\EVIL.TXT", 1, (dir / "out/A/B").string() + noLinks, ""},
        {"a file link", [&] { fs::create_symlink(victim / "TARGET.TXT", dir / "out/FILE.TXT"); },
         "FILE.TXT", 0, "", "FILE.TXT"},
        {"a dangling link",
         [&] { fs::create_symlink(victim / "MISSING.TXT", dir / "out/FILE.TXT"); }, "FILE.TXT", 0,
         "", "FILE.TXT"},
        {"a file link found case-insensitively",
         [&] { fs::create_symlink(victim / "TARGET.TXT", dir / "out/file.txt"); }, "FILE.TXT", 0,
         "", "file.txt"},
        {"a hard link", [&] { fs::create_hard_link(victim / "TARGET.TXT", dir / "out/FILE.TXT"); },
         "FILE.TXT", 0, "", "FILE.TXT"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(dir / "out");
        fs::create_directories(dir / "out");
        c.prepare();
        const auto before = snapshot(victim);
        fs::path program = packStream(test::fileSetStream({{c.record, "new", 0x21, kDate}}));
        auto result = regenerate(program);
        EXPECT_EQ(result.exitCode, c.exitCode) << result.out << result.err;
        EXPECT_TRUE(snapshot(victim) == before) << "the victim was touched";
        EXPECT_FALSE(fs::exists(victim / "EVIL.TXT"));
        EXPECT_FALSE(fs::exists(victim / "DIR/EVIL.TXT"));
        EXPECT_FALSE(fs::exists(victim / "MISSING.TXT"));
        if (c.exitCode != 0) {
            EXPECT_NE(result.err.find(c.errorPart), std::string::npos) << result.err;
            EXPECT_NE(result.out.find(test::sjis("を作成できなかったため処理を中断しました")),
                      std::string::npos)
                << result.out;
            continue;
        }
        struct stat made {};
        ASSERT_EQ(::lstat((dir / "out" / c.madeFile).c_str(), &made), 0);
        EXPECT_TRUE(S_ISREG(made.st_mode));
        EXPECT_EQ(made.st_nlink, 1u);
        EXPECT_EQ(made.st_mode & 0222, 0u) << "read-only, as the record says";
        EXPECT_EQ(test::readFile(dir / "out" / c.madeFile), "new");
        EXPECT_EQ(namesIn(dir / "out"), std::vector<std::string>{c.madeFile});
    }
}

TEST_F(HostileTargetTest, TheTargetItselfAndTheFoldersAboveItMayBeLinks) {
    fs::create_directories(dir / "real/target");
    fs::create_directory_symlink(dir / "real", dir / "above");
    fs::path program = packStream(test::fileSetStream({{"SUB\\FILE.TXT", "in"}}));
    auto result = test::runBinary(
        REGEN_BINARY, {"--yes", program.string(), test::dosTarget(dir / "above/target")});
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(test::readFile(dir / "real/target/SUB/FILE.TXT"), "in");
}

TEST_F(HostileTargetTest, TheDebugLogIsNeverFollowedThroughALink) {
    fs::path program = packStream(test::fileSetStream({{"FILE.TXT", "x"}}));
    fs::create_symlink(dir / "victim/TARGET.TXT", dir / "pkg/REGEN.LOG");
    const auto before = snapshot(dir / "victim");
    auto result = regenerate(program, {"/debug"});
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_TRUE(snapshot(dir / "victim") == before);
    EXPECT_NE(result.err.find("REGEN.LOG is not kept (it is a symbolic link)"), std::string::npos)
        << result.err;
}

TEST_F(HostileTargetTest, TheDebugLogIsNeverAppendedThroughAHardLink) {
    SKIP_UNDER_NODE("its C library makes no hard links");
    fs::path program = packStream(test::fileSetStream({{"FILE.TXT", "x"}}));
    fs::create_hard_link(dir / "victim/TARGET.TXT", dir / "pkg/REGEN.LOG");
    const auto before = snapshot(dir / "victim");
    auto result = regenerate(program, {"/debug"});
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_TRUE(snapshot(dir / "victim") == before);
    EXPECT_NE(result.err.find("REGEN.LOG is not kept (it has other hard links)"), std::string::npos)
        << result.err;
}

// A file that cannot be made is said to be read-only only when it exists and is: else the
// host's own reason is given.
TEST_F(HostileTargetTest, OnlyAFileThatExistsIsSaidToBeReadOnly) {
    fs::path program = packStream(test::fileSetStream({{"NEW.TXT", "x"}}));
    const fs::path mountPoint = dir / "frozen";
    fs::create_directories(mountPoint);
    auto result = test::runOnSmallFileSystem(
        mountPoint, 64, REGEN_BINARY,
        {"--yes", "--lang=en", program.string(), test::dosTarget(mountPoint)}, {}, "ro");
    if (!result) {
        GTEST_SKIP() << "this machine cannot mount a small tmpfs in a namespace of its own";
    }
    EXPECT_EQ(result->exitCode, 1);
    EXPECT_EQ(result->err.find("read-only (--overwrite"), std::string::npos) << result->err;
    EXPECT_NE(result->err.find("Read-only file system"), std::string::npos) << result->err;
}

TEST_F(HostileTargetTest, ControlBytesFromThePackageAreShownVisiblyInTheLog) {
    // A name that holds control bytes is refused, and shown visibly wherever it is named.
    fs::path program = packStream(test::fileSetStream({{"A\x1B[2J\x07.TXT", "x"}}));
    auto result = regenerate(program, {"/debug"});
    EXPECT_EQ(result.exitCode, 1) << result.err;
    std::string log = test::readFile(dir / "pkg/REGEN.LOG");
    EXPECT_NE(log.find("A^[[2J^G.TXT"), std::string::npos) << log;
    for (const std::string& text : {log, result.out, result.err}) {
        EXPECT_EQ(text.find('\x1B'), std::string::npos) << text;
        EXPECT_EQ(text.find('\x07'), std::string::npos) << text;
    }
    EXPECT_TRUE(namesIn(dir / "out").empty());
}

TEST_F(HostileTargetTest, ARunThatFailsInTheMiddleOfAFileLeavesTheOldFileAsItWas) {
    const std::string big = test::randomBytes(400000, 21);
    fs::path program = packStream(test::fileSetStream({{"BIG.BIN", big}}));
    // A byte of a later block is changed and the volume's sums made to hold again: the run
    // meets the damage only when it is well into the file.
    const std::uint64_t size = fs::file_size(program);
    std::string bytes = test::readFile(program);
    bytes[size - 12 - 60000] ^= 0x40;
    test::writeFile(program, bytes);
    test::refreshVolumeSums(program);
    test::writeFile(dir / "out/BIG.BIN", "the old contents");
    auto result = regenerate(program);
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_TRUE(result.out.ends_with(
        test::dosFailureLine("REGEN", test::sjis("ＣＲＣエラーがおきました\n"))))
        << result.out;
    EXPECT_EQ(test::readFile(dir / "out/BIG.BIN"), "the old contents");
    EXPECT_EQ(namesIn(dir / "out"), std::vector<std::string>{"BIG.BIN"});
}

TEST_F(HostileTargetTest, AFifoAsProgramOrCompanionEndsTheRunAtOnce) {
    SKIP_UNDER_NODE("its C library makes no FIFOs");
    ASSERT_EQ(::mkfifo((dir / "FIFO.EXE").c_str(), 0600), 0);
    auto program =
        test::runBinary(REGEN_BINARY, {"--yes", (dir / "FIFO.EXE").string(), out()}, {}, {}, 10);
    EXPECT_EQ(program.exitCode, 2) << "a run that waits on the FIFO is killed after 10 seconds";
    EXPECT_NE(program.err.find("FIFO.EXE: is a FIFO, not a program file"), std::string::npos)
        << program.err;

    PackageOptions options = test::rawPackage(
        test::fileSetStream({{"BIG.BIN", test::randomBytes(90000, 4)}}), dir / "pkg/REGEN.EXE");
    options.volumeSize = 50000;
    fs::remove_all(dir / "pkg");
    ASSERT_EQ(test::pack(options).volumes.size(), 2u);
    fs::remove(dir / "pkg/REGEN1.DAT");
    ASSERT_EQ(::mkfifo((dir / "pkg/REGEN1.DAT").c_str(), 0600), 0);
    auto companion = test::runBinary(
        REGEN_BINARY, {"--yes", "--console=dos", (dir / "pkg/REGEN.EXE").string(), out()}, {}, {},
        10);
    EXPECT_EQ(companion.exitCode, 1);
    EXPECT_TRUE(companion.out.ends_with(
        test::dosFailureLine("REGEN", test::sjis("ファイルの入出力エラーがおきました\n"))))
        << companion.out;
    EXPECT_NE(companion.err.find("REGEN1.DAT is a FIFO, not a file (volume 2 of 2)"),
              std::string::npos)
        << companion.err;
    EXPECT_EQ(namesIn(dir / "out"), std::vector<std::string>{});
}

TEST_F(HostileTargetTest, AnInterruptInTheMiddleOfAFileEndsTheRunCleanly) {
    SKIP_UNDER_NODE("a WebAssembly program has no signals");
    // The program runs from drive A: and its companion is on "another diskette": when the data
    // reaches it, in the middle of the large file, the run waits for Enter, and is interrupted.
    // The memory limit leaves the pool one buffer, so the companion is reached while writing.
    PackageOptions options = test::rawPackage(
        test::fileSetStream({{"BIG.BIN", test::randomBytes(90000, 4)}}), dir / "disk/REGEN.EXE");
    options.volumeSize = 50000;
    ASSERT_EQ(test::pack(options).volumes.size(), 2u);
    fs::rename(dir / "disk/REGEN1.DAT", dir / "REGEN1.DAT");
    // One file at a time, the file is on disk without a name meanwhile (or, where the file system
    // makes no such files, under a temporary one); with files written in the background its
    // first part may still be in memory. Either way nothing of it is left.
    for (const char* threads : {"--threads=1", "--threads=4"}) {
        test::RunningBinary run(REGEN_BINARY, {threads, "--memory-limit=130000",
                                               "--mount=A:=" + (dir / "disk").string(),
                                               "A:\\REGEN.EXE", out(), "/debug"});
        // Yes: the companion comes on a diskette; yes: go on after the prologue.
        ASSERT_EQ(::write(run.inputFd, "y\ny\n", 4), 4);
        ASSERT_TRUE(run.waitForOutput("REGEN1.DAT)")) << threads;  // the prompt for its diskette
        std::vector<std::string> during = namesIn(dir / "out");
        ASSERT_LE(during.size(), 1u);
        if (!during.empty()) {
            EXPECT_TRUE(during[0].starts_with(".regen-")) << "the file is being written";
        }
        run.signal(SIGINT);
        auto result = run.finish();
        EXPECT_EQ(result.exitCode, 130) << threads;
        EXPECT_NE(result.err.find("regen: interrupted"), std::string::npos) << result.err;
        EXPECT_EQ(namesIn(dir / "out"), std::vector<std::string>{}) << threads;
        EXPECT_TRUE(test::readFile(dir / "disk/REGEN.LOG").find("*** Process terminated on ") !=
                    std::string::npos);
    }
}

// Killed at any moment, a run leaves no file under its final name that is not whole, and the
// next run leaves no temporary file either, whatever the earlier one left.
TEST_F(HostileTargetTest, AKillAtAnyMomentLeavesNothingThatLooksLikeAResult) {
    std::vector<test::StreamFile> files;
    std::map<std::string, std::string> expected;
    for (int n = 0; n < 240; ++n) {
        char path[32];
        std::snprintf(path, sizeof path, "D%d\\F%03d.BIN", n % 4, n);
        std::string contents = test::randomBytes(n % 40 == 0 ? 3000000 : 700 + 37 * n, n);
        files.push_back({path, contents});
        std::string host = path;
        std::replace(host.begin(), host.end(), '\\', '/');
        expected[host] = std::move(contents);
    }
    const fs::path program = packStream(test::fileSetStream(files));
    std::mt19937 random(20261230);
    for (int round = 0; round < 16; ++round) {
        fs::remove_all(dir / "out");
        fs::create_directories(dir / "out");
        for (const char* threads : {"--threads=1", "--threads=4"}) {
            test::RunningBinary run(REGEN_BINARY,
                                    {threads, "--yes", "--overwrite", program.string(), out()});
            ::usleep(std::uniform_int_distribution<int>(0, 120000)(random));
            run.signal(SIGKILL);
            (void)run.finish();
            // What stands under a final name is whole.
            for (const auto& entry : fs::recursive_directory_iterator(dir / "out")) {
                const std::string name = fs::relative(entry.path(), dir / "out").string();
                if (entry.is_regular_file() && !name.starts_with(".") &&
                    name.find("/.") == std::string::npos) {
                    ASSERT_TRUE(expected.contains(name)) << name;
                    EXPECT_EQ(test::readFile(entry.path()), expected[name]) << name << round;
                }
            }
        }
        // The next run completes, and leaves no temporary file of its own or of the killed ones.
        auto next =
            test::runBinary(REGEN_BINARY, {"--yes", "--overwrite", program.string(), out()});
        ASSERT_EQ(next.exitCode, 0) << next.err;
        for (const auto& entry : fs::recursive_directory_iterator(dir / "out")) {
            EXPECT_EQ(entry.path().filename().string().find(".regen-"), std::string::npos)
                << entry.path() << " round " << round;
        }
    }
}

// Ctrl-C or SIGTERM in the first moments of a run: once the program has started to open files,
// the run ends cleanly (exit 130, nothing left); only before that may the signal end it.
TEST_F(HostileTargetTest, ASignalInTheFirstMomentsEndsTheRunCleanly) {
    SKIP_UNDER_NODE("a WebAssembly program takes no signals: Ctrl-C ends node itself");
    fs::path program = packStream(test::fileSetStream({{"A.TXT", "a"}, {"B\\C.TXT", "c"}}));
    // The signals land from the start to past the end of a whole run as long as it takes here
    // (loading the libraries before main() included, and longer under a sanitizer or a load):
    // the shortest of three, in 60 steps over one and a half times it.
    long runMicroseconds = 0;
    for (int round = 0; round < 3; ++round) {
        fs::remove_all(dir / "out");
        fs::create_directories(dir / "out");
        const auto started = std::chrono::steady_clock::now();
        ASSERT_EQ(test::runBinary(REGEN_BINARY, {"--yes", program.string(), out()}).exitCode, 0);
        const long took = static_cast<long>(std::chrono::duration_cast<std::chrono::microseconds>(
                                                std::chrono::steady_clock::now() - started)
                                                .count());
        runMicroseconds = round == 0 ? took : std::min(runMicroseconds, took);
    }
    int cleanly = 0;
    for (int attempt = 0; attempt < 60; ++attempt) {
        fs::remove_all(dir / "out");
        fs::create_directories(dir / "out");
        test::RunningBinary run(REGEN_BINARY, {"--yes", program.string(), out()});
        ::usleep(static_cast<useconds_t>(runMicroseconds * 3 / 2 * attempt / 60));
        run.signal(attempt % 2 == 0 ? SIGINT : SIGTERM);
        auto result = run.finish();
        if (result.exitCode == 130) {
            ++cleanly;
            EXPECT_NE(result.err.find("regen: interrupted"), std::string::npos) << result.err;
        } else if (result.exitCode != 0) {
            // Ended by the signal itself: before the program had opened anything.
            EXPECT_EQ(result.exitCode, -1) << result.err;
        }
        // Whatever stands under a final name is whole: a file finished before the interrupt.
        for (const auto& entry : fs::recursive_directory_iterator(dir / "out")) {
            EXPECT_FALSE(entry.path().filename().string().starts_with(".regen-")) << entry.path();
            if (entry.is_regular_file()) {
                EXPECT_EQ(test::readFile(entry.path()),
                          entry.path().filename() == "A.TXT" ? "a" : "c")
                    << entry.path();
            }
        }
    }
    EXPECT_GT(cleanly, 0);
}

// What a run that was cut off left in a folder (its temporary files, named after its process)
// is removed by the next run that writes there; what a run still going writes is left to it.
TEST_F(HostileTargetTest, TheTemporariesOfARunThatWasCutOffAreRemovedByTheNext) {
    pid_t gone = ::fork();
    if (gone == 0) {
        ::_exit(0);
    }
    ::waitpid(gone, nullptr, 0);
    char name[64];
    std::snprintf(name, sizeof name, ".regen-%08x-0123456789ab.tmp", static_cast<unsigned>(gone));
    const std::string dead = name;
    std::snprintf(name, sizeof name, ".regen-%08x-0123456789ab.tmp",
                  static_cast<unsigned>(::getpid()));
    const std::string alive = name;
    for (const std::string& left :
         {dead, dead + "-1", ".regen-0123456789ab.tmp"s, alive, ".regen-notours"s, "KEEP.TXT"s}) {
        test::writeFile(dir / "out" / left, "left over");
    }
    fs::path program = packStream(test::fileSetStream({{"NEW.TXT", "new"}}));
    auto result = regenerate(program);
    ASSERT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(namesIn(dir / "out"),
              (std::vector<std::string>{alive, ".regen-notours", "KEEP.TXT", "NEW.TXT"}));
}

TEST_F(HostileTargetTest, MemoryStaysWithinItsLimitForAPackageOfManyDirectories) {
    // 200,000 directories of one file each, under a memory limit that the run's own buffers
    // nearly fill: the lookup caches must stay within what is left.
    std::string stream("\x02\x00\x00", 3);
    char name[32];
    for (int n = 0; n < 200000; ++n) {
        std::snprintf(name, sizeof name, "D%02d\\S%04d\\F.TXT", n / 10000, n % 10000);
        stream += test::fileEntry({name, ""});
    }
    // On tmpfs where there is one: the test is about memory, not the disk.
    fs::path out = fs::exists("/dev/shm")
                       ? fs::path("/dev/shm/regen-test-many-" + std::to_string(::getpid()))
                       : dir / "many";
    fs::create_directories(out);
    fs::path program = packStream(stream);
    auto result = test::runBinary(
        REGEN_BINARY, {"--yes", "--memory-limit=1000000", program.string(), test::dosTarget(out)});
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_TRUE(fs::exists(out / "D19/S9999/F.TXT"));
    fs::remove_all(out);
}

}  // namespace
}  // namespace regen
