// The raw section readers over real volume files.
#include "container/section_readers.h"

#include <gtest/gtest.h>

#include <cstdio>

#include "app/run.h"
#include "container/volume_set.h"
#include "test_support.h"

namespace regen {
namespace {

namespace fs = std::filesystem;

// A set whose data sections are plain bytes (the readers do not interpret them).
struct SectionReadersTest : ::testing::Test {
    void open(const std::string& data, std::vector<std::uint64_t> splits, std::string script) {
        VolumeWriterOptions options;
        options.programPath = dir / "RAW.EXE";
        options.prefix = test::bytesOf("prefix");
        options.script = std::move(script);
        options.timeStamp = 7;
        options.splitAt = std::move(splits);
        test::writeRawVolumes(options, data);
        regen::Run& run = harness.run;
        initProgramContext(run, hostPathToDos(harness.machine.host, harness.machine.codec,
                                              (dir / "RAW.EXE").string()));
        ASSERT_TRUE(openVolumeSet(run.volumes, run.services, run.context.program.programPath));
    }
    // Bytes read, or -1 after a failure.
    static long countOf(const Checked<std::size_t>& got) {
        return got ? static_cast<long>(*got) : -1;
    }
    std::string readData(std::uint16_t count, long expected) {
        std::string bytes(count, '\0');
        long got = countOf(readDataSection(harness.run.volumes, harness.run.services,
                                           reinterpret_cast<std::uint8_t*>(bytes.data()), count));
        EXPECT_EQ(got, expected);
        bytes.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
        return bytes;
    }
    long readScript(std::uint8_t* bytes, std::uint16_t count) {
        return countOf(
            readScriptSection(harness.run.volumes.script, harness.run.services, bytes, count));
    }
    test::TempDir dir;
    test::RunHarness harness;
};

TEST_F(SectionReadersTest, DataFlowsAcrossVolumesAndEndsWithZero) {
    const std::string data = test::randomBytes(100, 5);
    open(data, {30, 60, 61}, "");
    EXPECT_EQ(readData(30, 30), data.substr(0, 30));  // ends exactly at volume 1's end
    // Using up a section does not open the next volume; that waits until more bytes are wanted.
    EXPECT_EQ(harness.run.volumes.currentVolume, 1);
    EXPECT_EQ(readData(2, 2), data.substr(30, 2));  // the next read moves on first
    EXPECT_EQ(harness.run.volumes.currentVolume, 2);
    // Offsets 32 to 60: 28 bytes left in volume 2 and the single byte of volume 3.
    EXPECT_EQ(readData(29, 29), data.substr(32, 29));  // across 2 and into the one-byte 3rd
    EXPECT_EQ(harness.run.volumes.currentVolume, 3);
    EXPECT_EQ(readData(50, 39), data.substr(61));  // the rest, fewer than asked
    // Asked twice, because the end must stay the end on repeated reads.
    EXPECT_EQ(readData(10, 0), "");
    EXPECT_EQ(readData(10, 0), "");
}

TEST_F(SectionReadersTest, ARemainderLongerThanTheNextSectionReadsOnIntoItsTrailer) {
    const std::string data = test::randomBytes(20, 6);
    open(data, {10}, "");
    // Volume 1 gives 10 bytes and the remaining 20 are taken from volume 2 without stopping at its
    // section's end. A read that starts inside the last volume does stop there, as the 39 bytes in
    // the test above show.
    std::string got = readData(30, 30);  // volume 2 holds 10 data bytes; its trailer follows
    EXPECT_EQ(got.substr(0, 20), data);
    // In RAW1.DAT 10 bytes precede the 10 data bytes, so the trailer begins at 20.
    EXPECT_EQ(got.substr(20), test::readFile(dir / "RAW1.DAT").substr(10 + 10, 10));
}

TEST_F(SectionReadersTest, ScriptReadsStayWithTheProgramFile) {
    const std::string script = test::randomBytes(50, 8);
    open(test::randomBytes(40, 2), {20}, script);
    std::uint8_t bytes[64];
    EXPECT_EQ(readScript(bytes, 20), 20);
    readData(30, 30);  // the data reader has moved on to volume 2
    ASSERT_EQ(harness.run.volumes.currentVolume, 2);
    // 30 of the 50 script bytes were left, and the script position was not disturbed by the data
    // reads.
    EXPECT_EQ(readScript(bytes + 20, 64), 30);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(bytes), 50), script);
    EXPECT_EQ(readScript(bytes, 64), 0);
}

TEST_F(SectionReadersTest, AVolumeThatCannotBeOpenedAnyMoreIsReported) {
    open(test::randomBytes(40, 2), {}, "");
    // Moved away rather than removed: Windows keeps the name of a removed file that is still
    // open until it is closed.
    fs::rename(dir / "RAW.EXE", dir / "RAW.OLD");
    std::uint8_t bytes[4];
    auto got = readDataSection(harness.run.volumes, harness.run.services, bytes, 4);
    ASSERT_FALSE(got);
    EXPECT_NE(failureText(harness.run.catalogue, got.error()).find("RAW.EXE"), std::string::npos);
}

}  // namespace
}  // namespace regen
