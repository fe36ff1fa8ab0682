// Throughput of the package CRC-32 (dispatching and portable paths) against zlib's crc32.
//
// Measured on a Xeon @ 2.0 GHz (shared VM, 15 cores), g++ 12 -O3, median of 7, GiB/s as printed:
//   piece      crc32Update  portable  zlib 1.2.13
//   2 B        0.17         0.19      0.17
//   4 B        0.32         0.34      0.22
//   16 B       0.73         0.77      0.24
//   64 B       1.87         1.18      0.25
//   1 KiB      8.11         1.14      1.10
//   64 KiB    10.03         1.27      1.37    (7.3x zlib; offset 1: 9.84 against 1.41)
// Small pieces are bound by call overhead and the chained dependency; figures vary by about 15%
// between runs on this machine, ratios much less.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <random>
#include <vector>

#include "format/crc32.h"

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
void BM_Crc32UpdatePortable(benchmark::State& state) {
    measure(state, crc32UpdatePortable);
}
void BM_ZlibCrc32(benchmark::State& state) {
    measure(state, [](const std::uint8_t* p, std::size_t n, std::uint32_t running) {
        return static_cast<std::uint32_t>(crc32(running, p, static_cast<uInt>(n)));
    });
}

// {piece size, start offset}: the framing's 2- and 4-byte fields, short and mid-sized pieces
// around the fast path's minimum, and 64 KiB both aligned and not.
void pieces(benchmark::internal::Benchmark* b) {
    for (std::int64_t size : {2, 4, 16, 64, 128, 256, 1024, 65'536}) {
        b->Args({size, 0});
    }
    b->Args({65'536, 1});
}

BENCHMARK(BM_Crc32Update)->Apply(pieces);
BENCHMARK(BM_Crc32UpdatePortable)->Apply(pieces);
BENCHMARK(BM_ZlibCrc32)->Apply(pieces);

// Both paths must equal zlib's through the inversion relation before any figure means anything.
bool selfCheck() {
    const auto& data = randomData();
    std::mt19937 rng(7);
    for (std::size_t offset = 0; offset < 16; ++offset) {
        for (std::size_t n = 0; n <= 2048; n += n < 300 ? 1 : 37) {
            const std::uint32_t running = static_cast<std::uint32_t>(rng());
            const std::uint8_t* p = data.data() + offset;
            const std::uint32_t expected = viaZlib(p, n, running);
            if (crc32Update(p, n, running) != expected ||
                crc32UpdatePortable(p, n, running) != expected) {
                std::fprintf(stderr, "crc32 disagrees with zlib at offset %zu length %zu\n", offset,
                             n);
                return false;
            }
        }
    }
    if (crc32Update(data.data(), 65'536, 0) != viaZlib(data.data(), 65'536, 0)) {
        std::fprintf(stderr, "crc32 disagrees with zlib on 64 KiB\n");
        return false;
    }
    return true;
}

}  // namespace
}  // namespace regen

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (!regen::selfCheck()) {
        return 1;
    }
    benchmark::AddCustomContext("crc32_carryless_multiply",
                                regen::crc32UsesCarrylessMultiply() ? "yes" : "no");
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
