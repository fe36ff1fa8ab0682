// The buffer pool over real packages: reads across buffers and refills, the end of the stream,
// the size rule under a memory limit, and the records passed over.
#include "stream/buffer_pool.h"

#include <gtest/gtest.h>

#include "services/debug_log.h"
#include "test_support.h"

namespace regen {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

// What a run holds before the pool: I/O 16,384, checksums 16,384, one volume name 260, script
// window 9,216 and block buffer 16,384 bytes.
constexpr std::size_t kRunBuffers = 58628;

struct BufferPoolTest : ::testing::Test {
    // A package whose decoded stream is `stream`, in blocks of `blockOutput` stream bytes.
    fs::path build(const std::string& stream, std::size_t blockOutput = 16384) {
        PackageOptions options = test::rawPackage(stream, dir / "POOL.EXE");
        options.encoder.blockOutput = blockOutput;
        test::pack(options);
        return dir / "POOL.EXE";
    }
    std::string read(test::RunHarness& harness, std::size_t count) {
        std::string out(count, '\0');
        out.resize(readStream(harness.run.stream, harness.run.services,
                              reinterpret_cast<std::uint8_t*>(out.data()), count));
        return out;
    }
    test::TempDir dir;
};

TEST_F(BufferPoolTest, HandsOutTheStreamInAnyPiecesAcrossBuffersAndRefills) {
    const std::string stream = test::randomBytes(700000, 11);
    fs::path program = build(stream, 10000);
    // Pieces that end exactly at buffer ends, span them, and span a whole fill phase.
    for (std::size_t piece : {std::size_t{1}, std::size_t{1000}, std::size_t{16384},
                              std::size_t{50000}, std::size_t{65535}}) {
        EXPECT_TRUE(test::decodedStream(program, piece) == stream) << piece;
    }
    // Under a memory limit the pool has a single small buffer and refills often.
    EXPECT_TRUE(test::decodedStream(program, 777, 80000) == stream);
}

TEST_F(BufferPoolTest, DecodesTheSameStreamWhereverTheDataIsCutIntoTwoVolumes) {
    // Literal and fill runs of both header forms in blocks of 40 stream bytes: the cut falls
    // in turn inside the leading words, every block's length, payload and CRC, and on every
    // boundary between them.
    std::string stream(1, '\x02');
    stream += test::randomBytes(70, 4);
    stream.append(90, 'f');
    stream += "text";
    PackageOptions options = test::rawPackage(stream, dir / "CUT.EXE");
    options.encoder.blockOutput = 40;
    const std::uint64_t dataBytes = test::pack(options).dataBytes;
    ASSERT_GT(dataBytes, 100u);
    for (std::uint64_t cut = 1; cut < dataBytes; ++cut) {
        fs::remove_all(dir / "cut");
        fs::create_directories(dir / "cut");
        options.output = dir / "cut/CUT.EXE";
        options.splitAt = {cut};
        ASSERT_EQ(test::pack(options).volumes.size(), 2u);
        for (std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{4096}}) {
            ASSERT_TRUE(test::decodedStream(options.output, piece) == stream)
                << "cut " << cut << ", pieces of " << piece;
        }
    }
}

TEST_F(BufferPoolTest, ARequestEndingAtTheLastFilledByteLeavesTheRefillToTheNextRequest) {
    const std::string stream = test::randomBytes(100000, 3);
    fs::path program = build(stream, 10000);
    test::RunHarness harness;
    // Room for one buffer of 17,408 bytes beside the run's other buffers: 10,000 bytes a fill.
    harness.machine.memory.limit = kRunBuffers + 17408 + 1000;
    test::openPackage(harness, program);
    addPoolBuffers(harness.run.stream, harness.run.services);
    ASSERT_EQ(harness.run.pool.extraCount, 0);
    ASSERT_EQ(harness.run.pool.poolBuffers[0].capacity, 17408u);
    harness.output();
    EXPECT_EQ(read(harness, 10000), stream.substr(0, 10000));
    EXPECT_EQ(harness.output(), "");  // no fill phase yet
    EXPECT_EQ(read(harness, 1), stream.substr(10000, 1));
    const std::string reading = test::sjis("データを読み込んでいます。お待ちください。\r");
    EXPECT_EQ(harness.output(), reading + std::string(LINE_ERASER));
    EXPECT_EQ(read(harness, 0), "");
    EXPECT_EQ(harness.output(), "");
}

TEST_F(BufferPoolTest, TheEndOfTheStreamGivesWhatRemainsThenNothing) {
    const std::string stream = test::randomBytes(30000, 4);
    test::RunHarness harness;
    test::openPackage(harness, build(stream));
    addPoolBuffers(harness.run.stream, harness.run.services);
    EXPECT_EQ(read(harness, 29990), stream.substr(0, 29990));
    EXPECT_EQ(read(harness, 100), stream.substr(29990));
    EXPECT_EQ(read(harness, 100), "");
    EXPECT_EQ(read(harness, 1), "");
}

TEST_F(BufferPoolTest, AnEmptyStreamOrSectionGivesNothing) {
    test::RunHarness empty;
    test::openPackage(empty, build(""));
    EXPECT_EQ(read(empty, 1), "");

    // A data section of one byte cannot even hold its two leading words.
    VolumeWriterOptions options;
    options.programPath = dir / "SHORT.EXE";
    options.timeStamp = 1;
    test::writeRawVolumes(options, "\x2B");
    auto result = test::runRegen({"--console=dos", (dir / "SHORT.EXE").string(), "out"});
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_TRUE(result.out.ends_with("SHORT: " + test::sjis("ファイルの入出力エラーがおきました") +
                                     "\r\n"));
}

TEST_F(BufferPoolTest, TheSizeRuleShowsInTheDebugLines) {
    // With room for everything but some of the pool, the buffers step down by 1,024 bytes.
    struct Case {
        std::size_t limit;
        std::string allocated, additional;
    };
    // The run holds 16,384 (I/O) + 16,384 (checksums) + 260 (names) + 9,216 (script) + 16,384
    // (block) = 58,628 bytes before the pool.
    const Case cases[] = {
        {0, "64512", "64512 64512 64512 64512 "},
        {kRunBuffers + 64512 + 40000, "64512", "39936 "},
        {kRunBuffers + 20000, "19456", ""},
        {kRunBuffers + 17408 + 1000, "17408", ""},
    };
    fs::path program = build("\x02\x00\x00"s);
    for (const auto& c : cases) {
        fs::remove(dir / "POOL.LOG");
        std::vector<std::string> arguments{"--console=dos", "--yes"};
        if (c.limit != 0) {
            arguments.push_back("--memory-limit=" + std::to_string(c.limit));
        }
        arguments.insert(arguments.end(),
                         {program.string(), test::dosTarget(dir / "out"), "/debug"});
        auto result = test::runRegen(arguments);
        EXPECT_EQ(result.exitCode, 0) << c.limit << result.out;
        std::string log = test::readFile(dir / "POOL.LOG");
        EXPECT_NE(log.find("Allocated data buf size : " + c.allocated + " \r\n"), std::string::npos)
            << c.limit << "\n"
            << log;
        EXPECT_NE(log.find("Additional data buf size : " + c.additional + "\r\n"),
                  std::string::npos)
            << c.limit << "\n"
            << log;
        // The console shows the same lines, with the reading message among them.
        EXPECT_NE(result.out.find("Allocated data buf size : " + c.allocated + " \r\n"),
                  std::string::npos);
    }
    // No room for the primary buffer at any size.
    auto result =
        test::runRegen({"--console=dos", "--memory-limit=" + std::to_string(kRunBuffers + 17407),
                        program.string(), "out", "/debug"});
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_NE(result.out.find("Allocated data buf size : 16384 \r\n"), std::string::npos);
    EXPECT_TRUE(result.out.ends_with(
        "POOL: " + test::sjis("メモリーが足りないため処理を中断しました") + "\r\n"));
}

TEST_F(BufferPoolTest, SkipsCountedRecordsOnly) {
    const std::string records = test::randomBytes(3 * 15, 6);
    test::RunHarness harness;
    test::openPackage(harness, build(records + "tail"));
    for (int count : {0, -128, -1}) {
        skipStreamRecords(harness.run.stream, harness.run.services,
                          static_cast<std::int8_t>(count));
    }
    skipStreamRecords(harness.run.stream, harness.run.services, 3);
    EXPECT_EQ(read(harness, 4), "tail");
}

}  // namespace
}  // namespace regen
