// Hostile folders and special files: below the target nothing is written through a link, a run
// that ends early leaves no partial file, a FIFO never holds the run, an interrupt ends it
// cleanly, and memory stays flat however many directories a package holds.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <csignal>
#include <map>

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

TEST_F(HostileTargetTest, ControlBytesFromThePackageAreShownVisiblyInTheLog) {
    fs::path program = packStream(test::fileSetStream({{"A\x1B[2J\x07.TXT", "x"}}));
    auto result = regenerate(program, {"/debug"});
    EXPECT_EQ(result.exitCode, 0) << result.err;
    std::string log = test::readFile(dir / "pkg/REGEN.LOG");
    EXPECT_NE(log.find("A^[[2J^G.TXT"), std::string::npos) << log;
    EXPECT_EQ(log.find('\x1B'), std::string::npos);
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
    EXPECT_EQ(program.exitCode, 1) << "a run that waits on the FIFO is killed after 10 seconds";
    EXPECT_NE(program.err.find("FIFO.EXE is a FIFO, not a file"), std::string::npos) << program.err;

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
    // One file at a time, the file is on disk under its temporary name meanwhile; with files
    // written in the background its first part may still be in memory. Either way nothing of
    // it is left.
    for (const char* threads : {"--threads=1", "--threads=4"}) {
        test::RunningBinary run(REGEN_BINARY, {threads, "--memory-limit=130000",
                                               "--mount=A:=" + (dir / "disk").string(),
                                               "A:\\REGEN.EXE", out(), "/debug"});
        // Yes: the companion comes on a diskette; yes: go on after the prologue.
        ASSERT_EQ(::write(run.inputFd, "y\ny\n", 4), 4);
        ASSERT_TRUE(run.waitForOutput("REGEN1.DAT)")) << threads;  // the prompt for its diskette
        std::vector<std::string> during = namesIn(dir / "out");
        if (std::string_view(threads) == "--threads=1") {
            ASSERT_EQ(during.size(), 1u);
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
