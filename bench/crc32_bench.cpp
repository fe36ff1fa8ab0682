// Throughput of the package CRC-32, each path and the dispatching one, against zlib's crc32.
//
// Every call is chained into the next, as the container does. Figures, with the commands that
// gave them, are in bench/README.md; the table at the end gives each path's rate on every piece
// with its ratio to zlib's.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <ostream>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "format/crc32.h"
#include "rate_reporter.h"

namespace regen {
namespace {

// Room for the largest piece plus a misaligning offset.
constexpr std::size_t kDataSize = 65'536 + 64;

const std::vector<std::uint8_t>& randomData() {
    static const std::vector<std::uint8_t> data = [] {
        std::mt19937 rng(20240);
        std::vector<std::uint8_t> out(kDataSize);
        for (auto& b : out) {
            b = static_cast<std::uint8_t>(rng());
        }
        return out;
    }();
    return data;
}

// Ours is the raw register; zlib inverts on entry and exit.
std::uint32_t viaZlib(const std::uint8_t* p, std::size_t n, std::uint32_t running) {
    return ~static_cast<std::uint32_t>(crc32(~running, p, static_cast<uInt>(n)));
}

// Chains every call into the next, as the container does, so calls cannot overlap.
template <typename Crc>
void measure(benchmark::State& state, Crc crc) {
    const auto size = static_cast<std::size_t>(state.range(0));
    const std::uint8_t* p = randomData().data() + state.range(1);
    std::uint32_t running = 0;
    for (auto _ : state) {
        running = crc(p, size, running);
        benchmark::DoNotOptimize(running);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(size));
}

void BM_Crc32Update(benchmark::State& state) {
    measure(state, crc32Update);
}
void BM_Portable(benchmark::State& state) {
    measure(state, crc32UpdatePortable);
}
void BM_Carryless128(benchmark::State& state) {
    if (!crc32PathAvailable(Crc32Path::Carryless128)) {
        state.SkipWithError("no PCLMULQDQ on this processor");
        return;
    }
    measure(state, [](const std::uint8_t* p, std::size_t n, std::uint32_t running) {
        return crc32UpdateWith(Crc32Path::Carryless128, p, n, running);
    });
}
void BM_Carryless512(benchmark::State& state) {
    if (!crc32PathAvailable(Crc32Path::Carryless512)) {
        state.SkipWithError("no VPCLMULQDQ with AVX-512 on this processor");
        return;
    }
    measure(state, [](const std::uint8_t* p, std::size_t n, std::uint32_t running) {
        return crc32UpdateWith(Crc32Path::Carryless512, p, n, running);
    });
}
void BM_Zlib(benchmark::State& state) {
    measure(state, [](const std::uint8_t* p, std::size_t n, std::uint32_t running) {
        return static_cast<std::uint32_t>(crc32(running, p, static_cast<uInt>(n)));
    });
}

// {piece size, start offset}: the framing's 2- and 4-byte fields, short and mid-sized pieces
// around the fold widths (16, 64, 256 bytes), a whole block's payload of 16 KiB with and
// without its 2-byte length, and 64 KiB both aligned and not.
const std::pair<std::int64_t, std::int64_t> kPieces[] = {
    {2, 0},    {4, 0},      {16, 0},     {20, 0},     {24, 0},     {32, 0},
    {64, 0},   {100, 0},    {128, 0},    {256, 0},    {300, 0},    {1024, 0},
    {4096, 0}, {16'384, 0}, {16'384, 2}, {16'386, 0}, {65'536, 0}, {65'536, 1}};

void pieces(benchmark::internal::Benchmark* b) {
    for (const auto& [size, offset] : kPieces) {
        b->Args({size, offset});
    }
}

const char* const kBenchmarkNames[] = {"BM_Crc32Update", "BM_Carryless512", "BM_Carryless128",
                                       "BM_Portable", "BM_Zlib"};

BENCHMARK(BM_Crc32Update)->Apply(pieces);
BENCHMARK(BM_Carryless512)->Apply(pieces);
BENCHMARK(BM_Carryless128)->Apply(pieces);
BENCHMARK(BM_Portable)->Apply(pieces);
BENCHMARK(BM_Zlib)->Apply(pieces);

// The console report, then a table of every path's rate on each piece with its ratio to
// zlib's on the same piece.
class RatioReporter : public bench::RateReporter {
  public:
    void Finalize() override {
        std::ostream& out = GetOutputStream();
        char line[160];
        std::snprintf(line, sizeof line, "\n%-20s  %-12s", "GB/s (ratio to zlib)", "piece/offset");
        out << line;
        for (const char* function : kBenchmarkNames) {
            std::snprintf(line, sizeof line, "  %-*s", kCellWidth - 2, function + 3);
            out << line;
        }
        out << "\n";
        for (const auto& [size, offset] : kPieces) {
            const std::string args = std::to_string(size) + "/" + std::to_string(offset);
            if (!rate("BM_Zlib", args) && !rate("BM_Crc32Update", args)) {
                continue;  // filtered out
            }
            std::snprintf(line, sizeof line, "%20s  %-12s", "", args.c_str());
            out << line;
            for (const char* function : kBenchmarkNames) {
                out << cell(rate(function, args), rate("BM_Zlib", args));
            }
            out << "\n";
        }
    }
};

// Every path must equal zlib's through the inversion relation before any figure means anything.
bool selfCheck() {
    const auto& data = randomData();
    std::mt19937 rng(7);
    for (Crc32Path path : {Crc32Path::Portable, Crc32Path::Carryless128, Crc32Path::Carryless512}) {
        for (std::size_t offset = 0; offset < 16; ++offset) {
            for (std::size_t n = 0; n <= 2048; n += n < 300 ? 1 : 37) {
                const std::uint32_t running = static_cast<std::uint32_t>(rng());
                const std::uint8_t* p = data.data() + offset;
                const std::uint32_t expected = viaZlib(p, n, running);
                if (crc32UpdateWith(path, p, n, running) != expected ||
                    crc32Update(p, n, running) != expected) {
                    std::fprintf(stderr, "crc32 disagrees with zlib at offset %zu length %zu\n",
                                 offset, n);
                    return false;
                }
            }
        }
        if (crc32UpdateWith(path, data.data(), 65'536, 0) != viaZlib(data.data(), 65'536, 0)) {
            std::fprintf(stderr, "crc32 disagrees with zlib on 64 KiB\n");
            return false;
        }
    }
    return true;
}

const char* pathName(Crc32Path path) {
    switch (path) {
        case Crc32Path::Carryless512:
            return "VPCLMULQDQ, 512 bits";
        case Crc32Path::Carryless128:
            return "PCLMULQDQ, 128 bits";
        case Crc32Path::Portable:
            break;
    }
    return "portable";
}

}  // namespace
}  // namespace regen

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (!regen::selfCheck()) {
        return 1;
    }
    benchmark::AddCustomContext("crc32_path", regen::pathName(regen::crc32ChosenPath()));
    regen::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
