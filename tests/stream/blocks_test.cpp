// Block decoding: descrambling and run expansion as tables, and whole blocks read from real
// volume files, damaged and hostile ones included.
#include "stream/blocks.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <random>

#include "container/section_readers.h"
#include "container/volume_set.h"
#include "format/crc32.h"
#include "test_support.h"

namespace regen {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

std::vector<std::uint8_t> bytes(std::initializer_list<int> values) {
    std::vector<std::uint8_t> out;
    for (int value : values) {
        out.push_back(static_cast<std::uint8_t>(value));
    }
    return out;
}

TEST(Descramble, SubtractsTheWordFromEveryWordAndItsLowByteFromAnOddLastByte) {
    struct Case {
        std::uint16_t word;
        std::vector<std::uint8_t> stored, plain;
    };
    const Case cases[] = {
        {0x0000, bytes({1, 2, 3}), bytes({1, 2, 3})},
        {0x0102, bytes({0x03, 0x05}), bytes({0x01, 0x04})},
        {0x0102, bytes({0x01, 0x00}),
         bytes({0xFF, 0xFE})},  // the borrow crosses into the high byte
        {0xFFFF, bytes({0x00, 0x00, 0x10}), bytes({0x01, 0x00, 0x11})},
        {0x1D2B, bytes({0x2B, 0x1D, 0x2C, 0x1D, 0x2B}), bytes({0, 0, 1, 0, 0})},
        {0x8000, bytes({}), bytes({})},
        {0x00FF, bytes({0x00}), bytes({0x01})},
    };
    for (const auto& c : cases) {
        std::vector<std::uint8_t> out(c.stored.size());
        descramble(c.word, c.stored.data(), out.data(), out.size());
        EXPECT_EQ(out, c.plain) << c.word;
        std::vector<std::uint8_t> inPlace = c.stored;
        descramble(c.word, inPlace.data(), inPlace.data(), inPlace.size());
        EXPECT_EQ(inPlace, c.plain);
    }
}

TEST(Descramble, MatchesTheDefinitionAtEveryLengthAndAlignment) {
    // Lengths 0..300 from every offset 0..63, out of place at another offset and in place; the
    // bytes around the result must stay as they were.
    std::mt19937 rng(41);
    std::vector<std::uint8_t> stored(64 + 300);
    for (auto& b : stored) {
        b = static_cast<std::uint8_t>(rng());
    }
    std::vector<std::uint8_t> out(64 + 64 + 300 + 64);
    for (std::size_t offset = 0; offset < 64; ++offset) {
        for (std::size_t n = 0; n <= 300; ++n) {
            const auto word = static_cast<std::uint16_t>(rng());
            const std::uint8_t* p = stored.data() + offset;
            std::vector<std::uint8_t> expected(p, p + n);
            for (std::size_t at = 0; at < n; at += 2) {
                const unsigned value = (p[at] | (at + 1 < n ? p[at + 1] << 8 : 0)) - word;
                expected[at] = static_cast<std::uint8_t>(value);
                if (at + 1 < n) {
                    expected[at + 1] = static_cast<std::uint8_t>(value >> 8);
                }
            }
            const std::size_t outAt = 64 + (offset * 29 + n) % 64;
            std::fill(out.begin(), out.end(), 0xA5);
            descramble(word, p, out.data() + outAt, n);
            ASSERT_TRUE(std::equal(expected.begin(), expected.end(), out.begin() + outAt))
                << "offset " << offset << " length " << n;
            ASSERT_EQ(std::count(out.begin(), out.end(), 0xA5) -
                          std::count(out.begin() + outAt, out.begin() + outAt + n, 0xA5),
                      static_cast<long>(out.size() - n))
                << "written outside: offset " << offset << " length " << n;
            std::vector<std::uint8_t> inPlace(p, p + n);
            descramble(word, inPlace.data(), inPlace.data(), n);
            ASSERT_EQ(inPlace, expected) << "in place, length " << n;
        }
    }
}

TEST(ExpandRuns, DecodesEveryRunForm) {
    const std::string long8191(8191, 'L');
    struct Case {
        std::string what;
        std::vector<std::uint8_t> payload;
        std::string expected;  // "!" for a payload that breaks the format
    };
    std::vector<std::uint8_t> literal8191 = bytes({0xBF, 0xFF});
    literal8191.insert(literal8191.end(), long8191.begin(), long8191.end());
    std::vector<std::uint8_t> literal8191Bit5Clear = literal8191;
    literal8191Bit5Clear[0] = 0x9F;
    const Case cases[] = {
        {"empty", {}, ""},
        {"short literal", bytes({0x03, 'a', 'b', 'c'}), "abc"},
        {"short fill", bytes({0x45, 'x'}), "xxxxx"},
        {"long fill", bytes({0xC1, 0x00, 'z'}), std::string(256, 'z')},
        {"long fill, bit 5 set", bytes({0xE1, 0x00, 'z'}), std::string(256, 'z')},
        {"long literal", bytes({0x80, 0x02, 'h', 'i'}), "hi"},
        {"literal of 8191, bit 5 set", literal8191, long8191},
        {"literal of 8191, bit 5 clear", literal8191Bit5Clear, long8191},
        {"zero-length runs of all forms",
         bytes({0x00, 0x40, 'v', 0x80, 0x00, 0xC0, 0x00, 'w', 0x01, 'k'}), "k"},
        {"a literal past the payload", bytes({0x05, 'a', 'b'}), "!"},
        {"a fill without its value", bytes({0x02, 'a', 'b', 0x43}), "!"},
        {"a two-byte header cut off", bytes({0x81}), "!"},
        {"a long fill without its value", bytes({0xC0, 0x10}), "!"},
    };
    for (const auto& c : cases) {
        std::vector<std::uint8_t> out(kMaxBlockOutput, 0xEE);
        long produced = expandRuns(c.payload.data(), c.payload.size(), out.data(), out.size());
        if (c.expected == "!") {
            EXPECT_EQ(produced, -1) << c.what;
        } else {
            ASSERT_EQ(produced, static_cast<long>(c.expected.size())) << c.what;
            EXPECT_EQ(std::string(out.begin(), out.begin() + produced), c.expected) << c.what;
        }
    }
}

TEST(ExpandRuns, NeverWritesPastItsRoom) {
    // Three fills of 8191 exceed a block's 16,384 bytes of output.
    auto payload = bytes({0xDF, 0xFF, 1, 0xDF, 0xFF, 2, 0xDF, 0xFF, 3});
    std::vector<std::uint8_t> out(kMaxBlockOutput + 64, 0xEE);
    EXPECT_EQ(expandRuns(payload.data(), payload.size(), out.data(), kMaxBlockOutput), -1);
    for (std::size_t at = kMaxBlockOutput; at < out.size(); ++at) {
        ASSERT_EQ(out[at], 0xEE) << at;
    }
    EXPECT_EQ(expandRuns(payload.data(), 6, out.data(), kMaxBlockOutput), 16382);

    // Short runs right up to the end of the room, literal and fill by turns.
    std::vector<std::uint8_t> shortRuns;
    std::string expected;
    for (int run = 0; run < 300; ++run) {
        std::size_t count = 1 + run % 63;
        if (run % 2 == 0) {
            shortRuns.push_back(static_cast<std::uint8_t>(count));
            for (std::size_t at = 0; at < count; ++at) {
                shortRuns.push_back(static_cast<std::uint8_t>('a' + at % 26));
                expected += static_cast<char>('a' + at % 26);
            }
        } else {
            shortRuns.push_back(static_cast<std::uint8_t>(0x40 | count));
            shortRuns.push_back('#');
            expected += std::string(count, '#');
        }
    }
    for (std::size_t slack : {std::size_t{0}, std::size_t{1}, std::size_t{63}, std::size_t{64}}) {
        std::vector<std::uint8_t> exact(expected.size() + slack + 64, 0xEE);
        long produced =
            expandRuns(shortRuns.data(), shortRuns.size(), exact.data(), expected.size() + slack);
        ASSERT_EQ(produced, static_cast<long>(expected.size())) << slack;
        EXPECT_EQ(std::string(exact.begin(), exact.begin() + produced), expected) << slack;
        for (std::size_t at = expected.size() + slack; at < exact.size(); ++at) {
            ASSERT_EQ(exact[at], 0xEE) << slack << " " << at;
        }
    }
}

// A data section written byte for byte: the scramble word, the reserved word, raw blocks.
struct RawBlocks {
    std::string section;
    explicit RawBlocks(std::uint16_t word) {
        section += static_cast<char>(word);
        section += static_cast<char>(word >> 8);
        section += "\x00\x00"s;
    }
    // A block around `payload` (stored as given), with a correct CRC unless told otherwise.
    RawBlocks& block(const std::string& payload, std::uint32_t crcChange = 0,
                     std::optional<std::uint16_t> length = {}) {
        std::uint16_t stored = length.value_or(static_cast<std::uint16_t>(payload.size()));
        std::string frame;
        frame += static_cast<char>(stored);
        frame += static_cast<char>(stored >> 8);
        frame += payload;
        std::uint32_t crc =
            crc32Update(reinterpret_cast<const std::uint8_t*>(frame.data()), frame.size(), 0) ^
            crcChange;
        for (int i = 0; i < 4; ++i) {
            frame += static_cast<char>(crc >> (8 * i));
        }
        section += frame;
        return *this;
    }
};

struct DecodeBlocksTest : ::testing::Test {
    // Writes the section as a one-volume package and opens it, with the pool's block buffer.
    void open(const std::string& section, std::vector<std::uint64_t> splits = {}) {
        VolumeWriterOptions options;
        options.programPath = dir / "RAW.EXE";
        options.timeStamp = 1;
        options.splitAt = std::move(splits);
        closeKeptVolume(harness.run.volumes.dataFile);  // Windows replaces no open file
        test::writeRawVolumes(options, section);
        regen::Run& run = harness.run;
        initProgramContext(run, hostPathToDos(harness.machine.host, harness.machine.codec,
                                              (dir / "RAW.EXE").string()));
        ASSERT_TRUE(openVolumeSet(run.volumes, run.services, run.context.program.programPath));
        run.pool.blockBuffer = allocateMemory(harness.machine.memory, kMaxBlockPayload);
        std::uint8_t words[4];
        auto got = readDataSection(run.volumes, run.services, words, 4);
        ASSERT_TRUE(got && *got == 4);
        run.pool.scrambleWord = static_cast<std::uint16_t>(words[0] | words[1] << 8);
    }
    // Decodes into a sentinel-filled buffer of `space` bytes: the count, or -1 after a failure.
    long decode(std::size_t space) {
        destination.assign(space + 16, '\xEE');
        regen::Run& run = harness.run;
        auto placed = decodeBlocks(run.pool, run.volumes, run.services,
                                   reinterpret_cast<std::uint8_t*>(destination.data()), space);
        if (!placed) {
            lastFailure = placed.error();
            return -1;
        }
        return static_cast<long>(*placed);
    }
    std::string failure() { return test::utf8(failureText(harness.run.catalogue, lastFailure)); }

    test::TempDir dir;
    test::RunHarness harness;
    std::string destination;
    Failure lastFailure;
};

TEST_F(DecodeBlocksTest, DecodesBlocksWhileAWholeBlockOfRoomIsLeft) {
    RawBlocks blocks(0);
    blocks.block("\x43z"s).block("").block("\x02hi"s).block("\x41q"s);
    open(blocks.section);
    EXPECT_EQ(decode(16383), 0);  // less than a block of room: nothing is read
    EXPECT_EQ(decode(16384), 3);  // exactly a block of room: one block
    EXPECT_EQ(destination.substr(0, 3), "zzz");
    EXPECT_EQ(decode(16384 + 1), 2);  // the empty block, then "hi"; 16,383 are left after it
    EXPECT_EQ(destination.substr(0, 2), "hi");
    EXPECT_EQ(decode(65536), 1);  // the data section ends right after a block's CRC
    EXPECT_EQ(decode(65536), 0);
    EXPECT_EQ(decode(65536), 0);
}

TEST_F(DecodeBlocksTest, DescramblesWithTheSectionsWord) {
    // "\x03abc" with 0x0101 added to each word: 0x03+1, 'a'+1, 'b'+1, 'c'+1.
    RawBlocks blocks(0x0101);
    blocks.block(
        "\x04"
        "bcd"s);
    open(blocks.section);
    EXPECT_EQ(decode(16384), 3);
    EXPECT_EQ(destination.substr(0, 3), "abc");
}

TEST_F(DecodeBlocksTest, AChangedBitFailsTheBlockBeforeAnyOfItsBytesArrive) {
    for (std::size_t bit = 0; bit < 8 * 10; bit += 3) {  // every byte of the 10-byte block
        RawBlocks blocks(0);
        blocks.block("\x42x"s).block("\x43y\x01z"s);
        std::string section = blocks.section;
        std::size_t secondBlock = 4 + 2 + 2 + 4;
        ASSERT_LT(secondBlock + bit / 8, section.size());
        section[secondBlock + bit / 8] ^= static_cast<char>(1 << (bit % 8));
        fs::remove(dir / "RAW.EXE");
        open(section);
        long result = decode(40000);
        EXPECT_EQ(result, -1) << bit;
        std::string expected = bit / 8 < 2 ? "" : "ＣＲＣエラーがおきました\n";
        if (!expected.empty()) {
            EXPECT_EQ(failure(), expected) << bit;
        }
        // Only the first block arrived (the room behind its output is the decoder's to use).
        EXPECT_EQ(destination.substr(0, 2), "xx") << bit;
        EXPECT_EQ(destination.find_first_of("yz"), std::string::npos) << bit;
    }
}

// `plain` with `word` added to every little-endian 16-bit word, as a payload is stored.
std::string scrambled(std::uint16_t word, const std::string& plain) {
    std::string out = plain;
    for (std::size_t at = 0; at < out.size(); at += 2) {
        const unsigned high = at + 1 < out.size() ? static_cast<std::uint8_t>(out[at + 1]) : 0;
        const unsigned value = (static_cast<std::uint8_t>(out[at]) | high << 8) + word;
        out[at] = static_cast<char>(value);
        if (at + 1 < out.size()) {
            out[at + 1] = static_cast<char>(value >> 8);
        }
    }
    return out;
}

// A payload of 6,999 bytes (literals of 3,000 and 3,990, a fill of 5,000 and a last run with an
// odd byte), cut between two volumes at the offset of the data section given (0: not cut). A
// cut payload is read whole into the block buffer, and summed and descrambled there in one pass
// over the same bytes.
struct LongPayloadTest : DecodeBlocksTest, ::testing::WithParamInterface<std::uint64_t> {
    static constexpr std::uint16_t kWord = 0x1D2B;
    static constexpr std::size_t kPayloadStart = 4 + 2;  // the section's two words, the length
    LongPayloadTest() {
        const std::string first = test::randomBytes(3000, 42);
        const std::string second = test::randomBytes(3990, 43);
        const std::string plain =
            "\x8B\xB8"s + first + "\x8F\x96"s + second + "\xD3\x88q"s + "\x01z"s;
        expected = first + second + std::string(5000, 'q') + "z";
        RawBlocks blocks(kWord);
        blocks.block(scrambled(kWord, plain));
        section = blocks.section;
    }
    std::vector<std::uint64_t> splits() const {
        return GetParam() == 0 ? std::vector<std::uint64_t>{} : std::vector{GetParam()};
    }
    std::string section;
    std::string expected;
};

TEST_P(LongPayloadTest, IsSummedAndDescrambledWhereverAVolumeEnds) {
    open(section, splits());
    ASSERT_EQ(decode(16384), static_cast<long>(expected.size()));
    EXPECT_EQ(destination.substr(0, expected.size()), expected);
}

TEST_P(LongPayloadTest, FailsOnAChangedBitNearItsEnd) {
    section[kPayloadStart + 6990] ^= 0x10;
    open(section, splits());
    EXPECT_EQ(decode(16384), -1);
    EXPECT_EQ(failure(), "ＣＲＣエラーがおきました\n");
    EXPECT_EQ(destination.find_first_not_of('\xEE'), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Cuts, LongPayloadTest,
                         ::testing::Values(0, LongPayloadTest::kPayloadStart + 1,
                                           LongPayloadTest::kPayloadStart + 2999,
                                           LongPayloadTest::kPayloadStart + 6998));

TEST_F(DecodeBlocksTest, ASectionEndingInsideABlockIsAnInputError) {
    RawBlocks first(0);
    first.block("\x43z"s);
    RawBlocks both = first;
    both.block(
        "\x04"
        "abcd"s);
    const std::size_t secondStart = first.section.size();
    // Cut inside the second block's length, payload and CRC.
    for (std::size_t kept : {std::size_t{1}, std::size_t{4}, std::size_t{2 + 5 + 2}}) {
        fs::remove(dir / "RAW.EXE");
        open(both.section.substr(0, secondStart + kept));
        EXPECT_EQ(decode(40000), -1) << kept;
        EXPECT_EQ(failure(), "ファイルの入出力エラーがおきました\n") << kept;
    }
}

TEST_F(DecodeBlocksTest, BlocksBeyondTheFormatsLimitsAreRefused) {
    const std::string formatError =
        "データ・ファイル内にフォーマット・エラーがあるため処理を中断しました\n";
    struct Case {
        std::string what;
        RawBlocks blocks;
    };
    std::vector<Case> cases;
    cases.push_back({"a length over 16,384", RawBlocks(0)});
    cases.back().blocks.block(std::string(16385, '\0'));
    cases.push_back({"output over 16,384", RawBlocks(0)});
    cases.back().blocks.block("\xDF\xFF\x01\xDF\xFF\x02\xC0\x03\x03"s);
    cases.push_back({"a run past its payload", RawBlocks(0)});
    cases.back().blocks.block(
        "\x3F"
        "abc"s);
    for (auto& c : cases) {
        fs::remove(dir / "RAW.EXE");
        open(c.blocks.section);
        EXPECT_EQ(decode(40000), -1) << c.what;
        EXPECT_EQ(failure(), formatError) << c.what;
        EXPECT_EQ(destination[16384], '\xEE') << c.what;
    }
}

}  // namespace
}  // namespace regen
