// A companion read once, its files held until it checks out, against one checked whole when the
// run reaches it and then read again, as the DOS program read it: the same transcript, standard
// error, log, tree and exit code, with workers and without, whether the run completes or meets a
// damaged companion, a damaged block or a companion of another set.
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>

#include "run_comparison.h"
#include "test_support.h"

namespace regen {
namespace {

namespace fs = std::filesystem;

std::string numbered(const char* format, int n, int m = 0) {
    char text[32];
    std::snprintf(text, sizeof text, format, n, m);
    return text;
}

// What a run left: its streams and exit code, its log and its tree.
struct Ending {
    test::RunOutput run;
    std::string log;
    std::map<std::string, std::string> tree;
};

struct CompanionOnceTest : ::testing::Test {
    // Files spread over volumes of 120,000 bytes: `small` small files in a few folders, then
    // large ones that cross volume ends, then small ones again. Random bytes, so that each
    // volume holds about its size of them.
    fs::path packSet(const std::string& name, int small, int large, std::uint32_t seed) {
        std::vector<test::StreamFile> files;
        for (int n = 0; n < small; ++n) {
            files.push_back({numbered("D%d\\F%03d.TXT", n % 3, n),
                             test::randomBytes(300 + (n * 37) % 900, seed + n),
                             static_cast<std::uint8_t>(n % 9 == 0 ? 0x21 : 0x20)});
        }
        for (int n = 0; n < large; ++n) {
            files.push_back(
                {numbered("BIG\\L%d.BIN", n), test::randomBytes(200000, seed + 999 + n)});
        }
        for (int n = 0; n < small; ++n) {
            files.push_back({numbered("E\\G%03d.TXT", n), test::randomBytes(400, seed + 2000 + n)});
        }
        const fs::path program = dir / name / (name + ".EXE");
        PackageOptions options = test::rawPackage(test::fileSetStream(files), program);
        options.volumeSize = 120000;
        test::pack(options);
        return program;
    }
    // A run into dir/out, which is then kept as dir/`keptAs`.
    Ending run(const fs::path& program, int threads, bool readOnce, const std::string& keptAs) {
        fs::path log = program;
        log.replace_extension(".LOG");
        fs::remove(log);
        test::removeAll(dir / "out");
        fs::create_directories(dir / "out");
        test::InProcessRun how;
        how.threads = threads;
        how.settings.readCompanionsOnce = readOnce;
        Ending ending;
        ending.run = test::runInProcess(program, {"C:" + (dir / "out").string(), "/debug"}, how);
        ending.log = fs::exists(log) ? test::logWithoutTimes(log) : "";
        ending.tree = test::treeOf(dir / "out");
        fs::rename(dir / "out", dir / keptAs);
        return ending;
    }
    void expectSame(const Ending& got, const Ending& expected, const std::string& what) {
        EXPECT_EQ(got.run.exitCode, expected.run.exitCode) << what << "\n" << got.run.err;
        EXPECT_EQ(got.run.out, expected.run.out) << what;
        EXPECT_EQ(got.run.err, expected.run.err) << what;
        EXPECT_EQ(got.log, expected.log) << what;
        EXPECT_EQ(test::treeDifference(got.tree, expected.tree), "") << what;
    }
    // Every way of running a package ends as the DOS program's two passes over its companions
    // without workers end; that ending, for the caller to look at.
    Ending expectAllAlike(const fs::path& program, const std::string& what) {
        const Ending twice = run(program, 1, false, "twice");
        expectSame(run(program, 4, false, "twice-4"), twice, what + ", checked whole, workers");
        expectSame(run(program, 1, true, "once"), twice, what + ", read once");
        expectSame(run(program, 4, true, "once-4"), twice, what + ", read once, workers");
        for (const char* kept : {"twice", "twice-4", "once", "once-4"}) {
            test::removeAll(dir / kept);
        }
        return twice;
    }
    test::TempDir dir;
};

// Each case damages one package in one way; `ends` says how the run must end.
struct DamageCase {
    std::string what;
    std::function<void(const fs::path& program)> damage;
    int exitCode;
    std::string errorHas;
    bool filesBefore = true;  // files are written before the damage is met
};

void patchMiddle(const fs::path& volume) {
    test::patchFile(volume, fs::file_size(volume) / 2, "damage");
}

// A byte of the last block of a volume changed and the volume's sums made to hold again: the
// volume checks out, and the block fails when it is reached.
void damageLastBlock(const fs::path& volume) {
    test::patchFile(volume, fs::file_size(volume) - 12 - 30, "\x5a");
    test::refreshVolumeSums(volume);
}

// The companions the cases damage lie beyond what the pool reads before the first file is
// written (five buffers of 64,512 bytes), so that each is reached while files are written; the
// program file's last block lies within it.
TEST_F(CompanionOnceTest, EveryEndingIsThatOfCheckingCompanionsWhole) {
    const std::vector<DamageCase> cases = {
        {"a sound package", [](const fs::path&) {}, 0, ""},
        {"a damaged companion",
         [](const fs::path& program) { patchMiddle(program.parent_path() / "SET4.DAT"); }, 1,
         "SET4.DAT is damaged"},
        {"a companion damaged near its end",
         [](const fs::path& program) {
             const fs::path last = program.parent_path() / "SET5.DAT";
             test::patchFile(last, fs::file_size(last) - 12 - 3, "\x01");
         },
         1, "SET5.DAT is damaged"},
        {"a damaged last block of the program file",
         [](const fs::path& program) { damageLastBlock(program); }, 1, "", false},
        {"a damaged last block of a companion",
         [](const fs::path& program) { damageLastBlock(program.parent_path() / "SET4.DAT"); }, 1,
         ""},
        {"a companion of another set",
         [this](const fs::path& program) {
             const fs::path other = packSet("OTHER", 150, 4, 77);
             fs::copy_file(other.parent_path() / "OTHER4.DAT", program.parent_path() / "SET4.DAT",
                           fs::copy_options::overwrite_existing);
         },
         1, "SET4.DAT"},
    };
    // Many small files: each companion holds more than a hold keeps back, so its sums are taken
    // whole part-way; few: the large files' companions are held to their ends.
    for (const int small : {150, 4}) {
        for (const DamageCase& c : cases) {
            const std::string what = c.what + " (" + std::to_string(small) + " small files)";
            test::removeAll(dir / "SET");
            const fs::path program = packSet("SET", small, 3, 5);
            ASSERT_TRUE(fs::exists(dir / "SET/SET5.DAT")) << what;
            c.damage(program);
            const Ending ending = expectAllAlike(program, what);
            EXPECT_EQ(ending.run.exitCode, c.exitCode) << what << "\n" << ending.run.err;
            EXPECT_NE(ending.run.err.find(c.errorHas), std::string::npos) << what << "\n"
                                                                          << ending.run.err;
            EXPECT_EQ(ending.tree.contains("D0"), c.filesBefore) << what;
        }
    }
}

// A companion that holds more small files than a hold keeps back, damaged at its very end: the
// run checks it whole part-way, and fails there as a run that checks it on opening fails.
TEST_F(CompanionOnceTest, ACompanionTooLargeToHoldFailsAsWhenCheckedWhole) {
    std::vector<test::StreamFile> files;
    for (int n = 0; n < 1200; ++n) {
        files.push_back({numbered("D%d\\F%04d.TXT", n / 400, n),
                         test::randomBytes(500 + (n * 53) % 500, 9 + n)});
    }
    const fs::path program = dir / "SET/SET.EXE";
    PackageOptions options = test::rawPackage(test::fileSetStream(files), program);
    options.volumeSize = 200000;
    test::pack(options);
    const fs::path third = dir / "SET/SET2.DAT";
    ASSERT_TRUE(fs::exists(third));
    test::patchFile(third, fs::file_size(third) - 12 - 3, "\x01");
    const Ending ending = expectAllAlike(program, "too large to hold");
    EXPECT_EQ(ending.run.exitCode, 1);
    EXPECT_NE(ending.run.err.find("SET2.DAT is damaged"), std::string::npos) << ending.run.err;
    // What came before the damaged companion is there; nothing of what it holds is.
    EXPECT_TRUE(ending.tree.contains("D0/F0100.TXT"));
    EXPECT_FALSE(ending.tree.contains("D2/F0900.TXT"));
}

// The question after the prologue waits; meanwhile a companion is replaced by a damaged copy,
// or by a sound copy of itself. The run reads the companion that stands there when it reaches
// it, as the DOS program did: its ending is that of a run of the package as it was replaced.
TEST_F(CompanionOnceTest, ACompanionReplacedWhileTheQuestionWaitsIsTheOneRead) {
    SKIP_UNDER_NODE("its console shows a line only when the line ends: the question stays unseen");
    for (const bool damaged : {true, false}) {
        const std::string what = damaged ? "a damaged copy" : "a sound copy";
        test::removeAll(dir / "SET");
        const fs::path program = packSet("SET", 30, 3, 11);
        const fs::path companion = dir / "SET/SET4.DAT";
        const fs::path copy = dir / "SET4.copy";
        fs::copy_file(companion, copy, fs::copy_options::overwrite_existing);
        if (damaged) {
            patchMiddle(copy);
        }
        const std::vector<std::string> arguments{"--console=dos", "--lang=en", program.string(),
                                                 "C:" + (dir / "out").string(), "/debug"};
        fs::path log = program;
        log.replace_extension(".LOG");
        auto ending = [&](const test::RunOutput& result, const std::string& keptAs) {
            Ending kept{result, test::logWithoutTimes(log), test::treeOf(dir / "out")};
            fs::rename(dir / "out", dir / keptAs);
            fs::remove(log);
            return kept;
        };
        test::RunningBinary running(REGEN_BINARY, arguments);
        ASSERT_TRUE(running.waitForOutput("(Y/N)")) << what;
        fs::rename(copy, companion);  // a new file at the companion's name
        ASSERT_EQ(::write(running.inputFd, "y\n", 2), 2);
        const Ending replaced = ending(running.finish(60), "replaced");
        const Ending asReplaced = ending(test::runBinary(REGEN_BINARY, arguments, "y\n"), "as");
        expectSame(replaced, asReplaced, what);
        EXPECT_EQ(replaced.run.exitCode, damaged ? 1 : 0) << what << "\n" << replaced.run.err;
        EXPECT_TRUE(replaced.tree.contains("D0")) << what;
        test::removeAll(dir / "replaced");
        test::removeAll(dir / "as");
    }
}

}  // namespace
}  // namespace regen
