// Tests for the package CRC-32: known values, chaining, and the fast path against the portable one.
#include "format/crc32.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace regen {
namespace {

using Update = std::uint32_t (*)(const std::uint8_t*, std::size_t, std::uint32_t);

struct Path {
    const char* name;
    Update update;
};
constexpr Path kPaths[] = {{"dispatching", crc32Update}, {"portable", crc32UpdatePortable}};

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

TEST(Crc32, UsesCarrylessMultiplyWhereAvailable) {
#if defined(__x86_64__)
    __builtin_cpu_init();
    if (!__builtin_cpu_supports("pclmul") || !__builtin_cpu_supports("sse4.1")) {
        GTEST_SKIP() << "processor lacks PCLMULQDQ or SSE4.1";
    }
    // Otherwise the comparisons below would test the portable path against itself.
    EXPECT_TRUE(crc32UsesCarrylessMultiply());
#else
    EXPECT_FALSE(crc32UsesCarrylessMultiply());
#endif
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
