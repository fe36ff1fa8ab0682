// The verbs over several PROGRAMs side by side: whatever each job prints, however much past
// what it gathers before waiting its turn, and whichever fail among them, the bytes on each
// stream, the exit code and what is written are those of one PROGRAM at a time.
#include <gtest/gtest.h>

#include "app/side_by_side.h"
#include "test_support.h"

namespace regen {
namespace {

namespace fs = std::filesystem;

struct PackageVerbsTest : ::testing::Test {
    void SetUp() override {
        std::vector<test::StreamFile> files;
        for (int k = 0; k < 6000; ++k) {
            files.push_back({"DIR" + std::to_string(k % 5) + "\\FILE" + std::to_string(k) + ".TXT",
                             std::string(static_cast<std::size_t>(k % 50), 'x')});
        }
        PackageOptions big = test::rawPackage(test::fileSetStream(files), dir / "big/BIG.EXE");
        big.volumeSize = 100000;
        test::pack(big);
        test::pack(
            test::rawPackage(test::fileSetStream({{"A.TXT", "a"}}), dir / "small/SMALL.EXE"));
        test::writeFile(dir / "bad/BAD.EXE", test::randomBytes(4000, 2));
    }
    test::RunOutput regen(const std::vector<std::string>& arguments) {
        return test::runBinary(REGEN_BINARY, arguments, {}, dir.path);
    }
    // `verb` over `programs` one at a time and four at once: the same of everything. With
    // `printsMuch`, several jobs print more than they gather before they wait.
    void expectTheSame(const std::vector<std::string>& verb,
                       const std::vector<std::string>& programs, int exitCode,
                       bool printsMuch = true) {
        std::vector<std::string> arguments = verb;
        arguments.push_back("--jobs=1");
        arguments.insert(arguments.end(), programs.begin(), programs.end());
        const auto oneAtATime = regen(arguments);
        const std::vector<std::string> written = writtenTree();
        arguments[verb.size()] = "--jobs=4";
        const auto sideBySide = regen(arguments);
        EXPECT_EQ(oneAtATime.exitCode, exitCode) << oneAtATime.err;
        EXPECT_EQ(sideBySide.exitCode, oneAtATime.exitCode);
        if (printsMuch) {
            EXPECT_GT(oneAtATime.out.size(), 3 * kJobOutputBound) << "several jobs pass the bound";
        }
        EXPECT_TRUE(sideBySide.out == oneAtATime.out)
            << sideBySide.out.size() << " bytes against " << oneAtATime.out.size();
        EXPECT_EQ(sideBySide.err, oneAtATime.err);
        EXPECT_EQ(writtenTree(), written);
    }
    // What an extraction wrote, taken away for the next.
    std::vector<std::string> writtenTree() {
        std::vector<std::string> tree;
        if (fs::exists(dir / "out")) {
            for (const auto& entry : fs::recursive_directory_iterator(dir / "out")) {
                tree.push_back(entry.path().lexically_relative(dir / "out").string() +
                               (entry.is_regular_file() ? " " + test::readFile(entry.path()) : ""));
            }
            std::sort(tree.begin(), tree.end());
            fs::remove_all(dir / "out");
        }
        return tree;
    }
    test::TempDir dir;
};

TEST_F(PackageVerbsTest, ListingsAndTestsSideBySideAreThoseOneAtATime) {
    const std::vector<std::string> programs = {"bad/BAD.EXE", "big/BIG.EXE",     "GONE.EXE",
                                               "big/BIG.EXE", "small/SMALL.EXE", "big/BIG1.DAT",
                                               "big/BIG.EXE"};
    const auto one = regen({"--list", "big/BIG.EXE"});
    ASSERT_GT(one.out.size(), kJobOutputBound) << "one listing passes a job's bound";
    for (const std::vector<std::string>& verb :
         {std::vector<std::string>{"--list"}, {"--list", "--json"}}) {
        SCOPED_TRACE(verb.back());
        expectTheSame(verb, programs, 2);
    }
    std::vector<std::string> many;
    for (int round = 0; round < 40; ++round) {
        many.insert(many.end(), programs.begin(), programs.end());
    }
    SCOPED_TRACE("--test");
    expectTheSame({"--test"}, many, 2, false);
}

TEST_F(PackageVerbsTest, ExtractionsSideBySideAreThoseOneAtATime) {
    expectTheSame({"--extract", "out"},
                  {"bad/BAD.EXE", "big/BIG.EXE", "GONE.EXE", "small/SMALL.EXE", "big/BIG.EXE"}, 2);
}

}  // namespace
}  // namespace regen
