// Tests for the package CRC-32: known values, chaining, and every path against the definition.
#include "format/crc32.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <ostream>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace regen {

// Names the paths in test output (found by argument-dependent lookup, so outside the unnamed
// namespace).
void PrintTo(Crc32Path path, std::ostream* out) {
    *out << (path == Crc32Path::Portable       ? "Portable"
             : path == Crc32Path::Carryless128 ? "Carryless128"
                                               : "Carryless512");
}

namespace {

using Update = std::uint32_t (*)(const std::uint8_t*, std::size_t, std::uint32_t);

struct Path {
    const char* name;
    Update update;
};
// Each carry-less path falls back to the portable one where the processor lacks it.
constexpr Path kPaths[] = {
    {"dispatching", crc32Update},
    {"portable", crc32UpdatePortable},
    {"carry-less 128",
     [](const std::uint8_t* p, std::size_t n, std::uint32_t running) {
         return crc32UpdateWith(Crc32Path::Carryless128, p, n, running);
     }},
    {"carry-less 512",
     [](const std::uint8_t* p, std::size_t n, std::uint32_t running) {
         return crc32UpdateWith(Crc32Path::Carryless512, p, n, running);
     }},
};

std::vector<std::uint8_t> randomBytes(std::size_t count, std::uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<std::uint8_t> out(count);
    for (auto& b : out) {
        b = static_cast<std::uint8_t>(rng());
    }
    return out;
}

const std::uint8_t* bytesOf(std::string_view s) {
    return reinterpret_cast<const std::uint8_t*>(s.data());
}

// One bit at a time, straight from the definition: an oracle sharing no tables with the code.
std::uint32_t bitwiseCrc(const std::uint8_t* p, std::size_t n, std::uint32_t crc) {
    for (std::size_t i = 0; i < n; ++i) {
        crc ^= p[i];
        for (int bit = 0; bit < 8; ++bit) {
            crc = (crc >> 1) ^ ((crc & 1u) != 0 ? 0xEDB88320u : 0u);
        }
    }
    return crc;
}

TEST(Crc32, KnownValues) {
    struct Case {
        std::string_view data;
        std::uint32_t running;
        std::uint32_t expected;
    };
    const Case cases[] = {
        {"123456789", 0, 0x2DFD2D88u},
        // From 0xFFFFFFFF this is zlib's register before its final inversion: ~0xCBF43926.
        {"123456789", 0xFFFFFFFFu, 0x340BC6D9u},
        {"", 0, 0},
        // A single byte from 0 reads straight out of the basic table.
        {"\x01", 0, 0x77073096u},
        {"\x80", 0, 0xEDB88320u},
        {"\xFF", 0, 0x2D02EF8Du},
    };
    for (const Path& path : kPaths) {
        for (const Case& c : cases) {
            EXPECT_EQ(path.update(bytesOf(c.data), c.data.size(), c.running), c.expected)
                << path.name << " \"" << c.data << "\" from " << c.running;
        }
    }
}

TEST(Crc32, ZerosFromZeroStayZero) {
    // With no initial or final inversion, leading zeros do not change the value; a path that
    // inverts anywhere fails this at once.
    const std::vector<std::uint8_t> zeros(100'000, 0);
    for (const Path& path : kPaths) {
        for (std::size_t n : {std::size_t{1}, std::size_t{63}, std::size_t{64}, zeros.size()}) {
            EXPECT_EQ(path.update(zeros.data(), n, 0), 0u) << path.name << " " << n;
        }
    }
}

TEST(Crc32, ZeroCountReturnsRunningValueUnchanged) {
    const std::uint8_t byte = 0x5A;
    for (const Path& path : kPaths) {
        for (std::uint32_t running : {0u, 1u, 0x80000000u, 0x2DFD2D88u, 0xFFFFFFFFu}) {
            EXPECT_EQ(path.update(nullptr, 0, running), running) << path.name;
            EXPECT_EQ(path.update(&byte, 0, running), running) << path.name;
        }
    }
}

TEST(Crc32, PortableMatchesBitwiseDefinition) {
    const auto data = randomBytes(1200, 1);
    std::mt19937 rng(2);
    for (std::size_t n = 0; n <= data.size(); ++n) {
        const std::uint32_t running = rng();
        ASSERT_EQ(crc32UpdatePortable(data.data(), n, running), bitwiseCrc(data.data(), n, running))
            << "length " << n;
    }
}

TEST(Crc32, SplitAtEveryPointEqualsWhole) {
    const auto data = randomBytes(300, 3);
    for (const Path& path : kPaths) {
        const std::uint32_t whole = path.update(data.data(), data.size(), 0);
        for (std::size_t split = 0; split <= data.size(); ++split) {
            const std::uint32_t head = path.update(data.data(), split, 0);
            ASSERT_EQ(path.update(data.data() + split, data.size() - split, head), whole)
                << path.name << " split at " << split;
        }
    }
}

TEST(Crc32, ManyPiecesEqualWhole) {
    // Piece sizes straddle the fast path's minimum so chains mix both paths.
    const auto data = randomBytes(200'000, 4);
    std::mt19937 rng(5);
    std::uniform_int_distribution<std::size_t> pieceSize(0, 300);
    for (const Path& path : kPaths) {
        const std::uint32_t whole = path.update(data.data(), data.size(), 0);
        for (int round = 0; round < 5; ++round) {
            std::uint32_t running = 0;
            for (std::size_t at = 0; at < data.size();) {
                const std::size_t n = std::min(pieceSize(rng), data.size() - at);
                running = path.update(data.data() + at, n, running);
                at += n;
            }
            EXPECT_EQ(running, whole) << path.name << " round " << round;
        }
    }
}

TEST(Crc32, ContinuationEqualsConcatenation) {
    const std::string_view first = "The quick brown fox ";
    const std::string_view second = "jumps over the lazy dog, and then some more text to pass 64.";
    std::string both(first);
    both += second;
    for (const Path& path : kPaths) {
        for (std::uint32_t start : {0u, 0x12345678u}) {
            const std::uint32_t chained = path.update(
                bytesOf(second), second.size(), path.update(bytesOf(first), first.size(), start));
            EXPECT_EQ(chained, path.update(bytesOf(both), both.size(), start)) << path.name;
        }
    }
}

TEST(Crc32, ChoosesTheWidestCarrylessPathTheProcessorHas) {
#if defined(__x86_64__)
    __builtin_cpu_init();
    Crc32Path expected = Crc32Path::Portable;
    if (__builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1")) {
        expected = Crc32Path::Carryless128;
        if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
            __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("vpclmulqdq")) {
            expected = Crc32Path::Carryless512;
        }
    }
    // Otherwise the comparisons below would test the portable path against itself.
    EXPECT_EQ(crc32ChosenPath(), expected);
    EXPECT_EQ(crc32UsesCarrylessMultiply(), expected != Crc32Path::Portable);
#else
    EXPECT_EQ(crc32ChosenPath(), Crc32Path::Portable);
    EXPECT_FALSE(crc32UsesCarrylessMultiply());
#endif
    EXPECT_TRUE(crc32PathAvailable(Crc32Path::Portable));
    EXPECT_TRUE(crc32PathAvailable(crc32ChosenPath()));
}

// Each path on its own, through crc32UpdateWith; a path this processor lacks is skipped.
class Crc32EachPath : public ::testing::TestWithParam<Crc32Path> {
  protected:
    void SetUp() override {
        if (!crc32PathAvailable(GetParam())) {
            GTEST_SKIP() << "this processor lacks the instructions of " << name(GetParam());
        }
    }
    std::uint32_t update(const std::uint8_t* p, std::size_t n, std::uint32_t running) const {
        return crc32UpdateWith(GetParam(), p, n, running);
    }
    static const char* name(Crc32Path path) {
        switch (path) {
            case Crc32Path::Portable:
                return "the portable path";
            case Crc32Path::Carryless128:
                return "the 128-bit carry-less path (PCLMULQDQ, SSE4.1)";
            case Crc32Path::Carryless512:
                return "the 512-bit carry-less path (VPCLMULQDQ, AVX-512 F/BW/VL)";
        }
        return "?";
    }
};

INSTANTIATE_TEST_SUITE_P(AllPaths, Crc32EachPath,
                         ::testing::Values(Crc32Path::Portable, Crc32Path::Carryless128,
                                           Crc32Path::Carryless512),
                         [](const auto& info) {
                             switch (info.param) {
                                 case Crc32Path::Portable:
                                     return std::string("Portable");
                                 case Crc32Path::Carryless128:
                                     return std::string("Carryless128");
                                 case Crc32Path::Carryless512:
                                     return std::string("Carryless512");
                             }
                             return std::string("Unknown");
                         });

TEST_P(Crc32EachPath, MatchesTheDefinitionAtEveryShortLengthAndAlignment) {
    // Every length from 0 to 300 at every start offset 0..63 from a 64-byte boundary, from a
    // random running value: all the fold widths (16, 64, 256 bytes) and every tail length.
    std::vector<std::uint8_t> buffer(64 + 300 + 64);
    const std::uint8_t* aligned =
        buffer.data() + (64 - reinterpret_cast<std::uintptr_t>(buffer.data()) % 64);
    std::mt19937 rng(21);
    for (auto& b : buffer) {
        b = static_cast<std::uint8_t>(rng());
    }
    for (std::size_t offset = 0; offset < 64; ++offset) {
        for (std::size_t n = 0; n <= 300; ++n) {
            const std::uint32_t running = static_cast<std::uint32_t>(rng());
            const std::uint8_t* p = aligned + offset;
            ASSERT_EQ(update(p, n, running), bitwiseCrc(p, n, running))
                << "offset " << offset << " length " << n << " running " << running;
        }
    }
}

TEST_P(Crc32EachPath, MatchesPortableAroundEveryFoldBoundary) {
    // Lengths on both sides of the widths the paths switch at, and of multiples of the 256 bytes
    // the widest path folds at a time, up to a whole block's 16 KiB and past it.
    const auto data =
        randomBytes(16'384 + 80 + 64, 22);  // the longest length at the largest offset
    std::mt19937 rng(23);
    for (std::size_t boundary : {std::size_t{512}, std::size_t{768}, std::size_t{1024},
                                 std::size_t{4096}, std::size_t{16'384}}) {
        for (std::size_t n = boundary - 80; n <= boundary + 80; ++n) {
            for (std::size_t offset :
                 {std::size_t{0}, std::size_t{1}, std::size_t{31}, std::size_t{63}}) {
                const std::uint32_t running = static_cast<std::uint32_t>(rng());
                const std::uint8_t* p = data.data() + offset;
                ASSERT_EQ(update(p, n, running), crc32UpdatePortable(p, n, running))
                    << "offset " << offset << " length " << n;
            }
        }
    }
}

TEST_P(Crc32EachPath, MatchesPortableOnLargeAndUniformBuffers) {
    std::mt19937 rng(8);
    for (std::size_t n :
         {std::size_t{16'384}, std::size_t{16'384 + 2 + 4}, std::size_t{65'536},
          std::size_t{65'536 + 13}, std::size_t{1'000'003}, std::size_t{4'194'304}}) {
        const auto data = randomBytes(n, static_cast<std::uint32_t>(n));
        const std::uint32_t running = rng();
        EXPECT_EQ(update(data.data(), n, running), crc32UpdatePortable(data.data(), n, running))
            << "length " << n;
    }
    // All-ones data keeps every product term alive through the folds; zeros from 0 stay 0.
    const std::vector<std::uint8_t> ones(100'000, 0xFF);
    const std::vector<std::uint8_t> zeros(100'000, 0);
    for (std::size_t n : {std::size_t{16}, std::size_t{255}, std::size_t{16'384}, ones.size()}) {
        EXPECT_EQ(update(ones.data(), n, 0xFFFFFFFFu),
                  crc32UpdatePortable(ones.data(), n, 0xFFFFFFFFu))
            << "ones " << n;
        EXPECT_EQ(update(zeros.data(), n, 0), 0u) << "zeros " << n;
    }
}

TEST_P(Crc32EachPath, ChainedPiecesEqualTheWhole) {
    // Pieces of random sizes around every width, chained: the running value must carry through
    // every combination of paths and tails.
    const auto data = randomBytes(200'000, 4);
    const std::uint32_t whole = crc32UpdatePortable(data.data(), data.size(), 0x5EED5EEDu);
    std::mt19937 rng(5);
    std::uniform_int_distribution<std::size_t> pieceSize(0, 700);
    for (int round = 0; round < 3; ++round) {
        std::uint32_t running = 0x5EED5EEDu;
        for (std::size_t at = 0; at < data.size();) {
            const std::size_t n = std::min(pieceSize(rng), data.size() - at);
            running = update(data.data() + at, n, running);
            at += n;
        }
        EXPECT_EQ(running, whole) << "round " << round;
    }
}

// The stored bytes less `word` in every little-endian 16-bit word, an odd last byte less its
// low byte: the descrambling, written out from its definition.
std::vector<std::uint8_t> descrambledByDefinition(const std::uint8_t* p, std::size_t n,
                                                  std::uint16_t word) {
    std::vector<std::uint8_t> out(p, p + n);
    for (std::size_t at = 0; at < n; at += 2) {
        const unsigned high = at + 1 < n ? p[at + 1] : 0;
        const unsigned value = (p[at] | high << 8) - word;
        out[at] = static_cast<std::uint8_t>(value);
        if (at + 1 < n) {
            out[at + 1] = static_cast<std::uint8_t>(value >> 8);
        }
    }
    return out;
}

TEST_P(Crc32EachPath, DescramblingPassSumsTheStoredBytesAndCopiesThemDescrambled) {
    // Every length 0..300 at every source offset 0..63, each with another destination offset,
    // a random word and running value; the bytes around the copy must stay as they were.
    constexpr std::size_t kGuard = 64;
    const auto data = randomBytes(64 + 300, 31);
    std::vector<std::uint8_t> out(kGuard + 64 + 300 + kGuard);
    std::mt19937 rng(32);
    for (std::size_t offset = 0; offset < 64; ++offset) {
        for (std::size_t n = 0; n <= 300; ++n) {
            const std::uint8_t* p = data.data() + offset;
            const std::size_t outAt = kGuard + (offset * 37 + n) % 64;
            const auto word = static_cast<std::uint16_t>(rng());
            const std::uint32_t running = static_cast<std::uint32_t>(rng());
            std::fill(out.begin(), out.end(), 0xA5);
            const std::uint32_t crc =
                crc32UpdateDescramblingWith(GetParam(), p, n, running, word, out.data() + outAt);
            ASSERT_EQ(crc, bitwiseCrc(p, n, running)) << "offset " << offset << " length " << n;
            const auto expected = descrambledByDefinition(p, n, word);
            ASSERT_TRUE(std::equal(expected.begin(), expected.end(), out.begin() + outAt))
                << "offset " << offset << " length " << n << " word " << word;
            ASSERT_TRUE(
                std::all_of(out.begin(), out.begin() + outAt, [](auto b) { return b == 0xA5; }))
                << "written before the copy: offset " << offset << " length " << n;
            ASSERT_TRUE(
                std::all_of(out.begin() + outAt + n, out.end(), [](auto b) { return b == 0xA5; }))
                << "written past the copy: offset " << offset << " length " << n;
        }
    }
}

TEST_P(Crc32EachPath, DescramblingPassWorksInPlaceAtEveryWidth) {
    // In place, the tail must be summed from the stored bytes, not from those the pass has
    // already descrambled in front of it.
    std::mt19937 rng(33);
    std::vector<std::size_t> lengths;
    for (std::size_t n = 0; n <= 600; ++n) {
        lengths.push_back(n);
    }
    for (std::size_t n : {1023, 1024, 1025, 4095, 16'383, 16'384}) {
        lengths.push_back(n);
    }
    for (std::size_t n : lengths) {
        auto bytes = randomBytes(n + 1, static_cast<std::uint32_t>(n));
        std::uint8_t* p = bytes.data() + n % 2;  // odd and even starts
        const auto word = static_cast<std::uint16_t>(rng());
        const std::uint32_t running = static_cast<std::uint32_t>(rng());
        const std::uint32_t expectedCrc = crc32UpdatePortable(p, n, running);
        const auto expected = descrambledByDefinition(p, n, word);
        ASSERT_EQ(crc32UpdateDescramblingWith(GetParam(), p, n, running, word, p), expectedCrc)
            << "length " << n;
        ASSERT_TRUE(std::equal(expected.begin(), expected.end(), p)) << "length " << n;
    }
}

TEST_P(Crc32EachPath, LongInputsMatchThePlainCodeAtEverySplit) {
    // From 8 KiB on the 128-bit path folds a block's front while it clears its back without
    // products, in segments of at most 16 KiB: the cleared stretch grows every 192 bytes, an odd
    // last byte goes with the remainder, and past 16 KiB the last two segments are cut to keep
    // both long. Every length across the first steps and the cuts, at odd and even offsets, into
    // another buffer and in place, against the portable sum and the descrambling's definition.
    std::vector<std::size_t> lengths;
    for (std::size_t n = 8192 - 8; n <= 8192 + 420; ++n) {
        lengths.push_back(n);
    }
    for (std::size_t n = 16'384 - 200; n <= 16'384 + 200; n += 3) {
        lengths.push_back(n);
    }
    for (std::size_t n : {24'575, 24'576, 24'577, 32'768, 32'769, 100'003}) {
        lengths.push_back(n);
    }
    const auto data = randomBytes(100'003 + 16, 35);
    std::vector<std::uint8_t> copy(data.size());
    std::vector<std::uint8_t> inPlace(data.size());
    std::mt19937 rng(36);
    for (const std::size_t n : lengths) {
        for (const std::size_t offset : {std::size_t{0}, std::size_t{1}, std::size_t{15}}) {
            const std::uint8_t* p = data.data() + offset;
            const auto word = static_cast<std::uint16_t>(rng());
            const auto running = static_cast<std::uint32_t>(rng());
            const std::uint32_t expectedCrc = crc32UpdatePortable(p, n, running);
            ASSERT_EQ(update(p, n, running), expectedCrc) << "length " << n << " offset " << offset;
            const auto expected = descrambledByDefinition(p, n, word);
            ASSERT_EQ(crc32UpdateDescramblingWith(GetParam(), p, n, running, word, copy.data()),
                      expectedCrc)
                << "length " << n << " offset " << offset;
            ASSERT_TRUE(std::equal(expected.begin(), expected.end(), copy.begin()))
                << "length " << n << " offset " << offset;
            std::uint8_t* const q = inPlace.data() + offset;
            std::copy(p, p + n, q);
            ASSERT_EQ(crc32UpdateDescramblingWith(GetParam(), q, n, running, word, q), expectedCrc)
                << "in place, length " << n << " offset " << offset;
            ASSERT_TRUE(std::equal(expected.begin(), expected.end(), q))
                << "in place, length " << n << " offset " << offset;
        }
    }
}

TEST(Crc32, DescramblingPassTakesTheChosenPath) {
    const auto data = randomBytes(16'384 + 7, 34);
    std::vector<std::uint8_t> viaChosen(data.size()), viaPortable(data.size());
    for (std::size_t n : {std::size_t{0}, std::size_t{23}, std::size_t{24}, data.size()}) {
        EXPECT_EQ(crc32UpdateDescrambling(data.data(), n, 7, 0x1D2B, viaChosen.data()),
                  crc32UpdateDescramblingWith(Crc32Path::Portable, data.data(), n, 7, 0x1D2B,
                                              viaPortable.data()))
            << n;
        EXPECT_EQ(viaChosen, viaPortable) << n;
    }
}

TEST(Crc32, FastPathMatchesPortableAtEveryLengthAndAlignment) {
    const auto data = randomBytes(1100 + 16, 6);
    std::mt19937 rng(7);
    for (std::size_t offset = 0; offset < 16; ++offset) {
        for (std::size_t n = 0; n + offset <= data.size() && n <= 1100; ++n) {
            // A nonzero running value exercises the fast path's folding of it into the first block.
            const std::uint32_t running = n % 2 == 0 ? 0u : static_cast<std::uint32_t>(rng());
            const std::uint8_t* p = data.data() + offset;
            ASSERT_EQ(crc32Update(p, n, running), crc32UpdatePortable(p, n, running))
                << "offset " << offset << " length " << n << " running " << running;
        }
    }
}

TEST(Crc32, FastPathMatchesPortableOnLargeBuffers) {
    std::mt19937 rng(8);
    for (std::size_t n : {std::size_t{65'536}, std::size_t{65'536 + 13}, std::size_t{1'000'003},
                          std::size_t{4'194'304}}) {
        const auto data = randomBytes(n, static_cast<std::uint32_t>(n));
        const std::uint32_t running = rng();
        EXPECT_EQ(crc32Update(data.data(), n, running),
                  crc32UpdatePortable(data.data(), n, running))
            << "length " << n;
    }
    // All-ones data keeps every product term alive through the folds.
    const std::vector<std::uint8_t> ones(100'000, 0xFF);
    EXPECT_EQ(crc32Update(ones.data(), ones.size(), 0xFFFFFFFFu),
              crc32UpdatePortable(ones.data(), ones.size(), 0xFFFFFFFFu));
}

TEST(Crc32, CombinedSumsOfTwoPartsAreTheSumOfTheWhole) {
    const auto data = randomBytes(100'000, 12);
    const std::uint32_t whole = crc32Update(data.data(), data.size(), 0);
    for (std::size_t cut : {std::size_t{0}, std::size_t{1}, std::size_t{4095}, std::size_t{65'536},
                            data.size() - 1, data.size()}) {
        const std::uint32_t first = crc32Update(data.data(), cut, 0);
        const std::uint32_t second = crc32Update(data.data() + cut, data.size() - cut, 0);
        EXPECT_EQ(crc32Combine(first, second, data.size() - cut), whole) << "cut at " << cut;
    }
}

}  // namespace
}  // namespace regen
