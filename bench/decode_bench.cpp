// Throughput of block decoding (CRC check, descramble, expand) against memcpy of the same output.
//
// Three streams (a half-full 360 KB diskette image, 256 KiB of random bytes, 256 KiB of text)
// are coded once with the package builder's encoder, then decoded block by block into a ring of
// five 64,512-byte buffers, filled as the buffer pool fills them (whole blocks while 16,384
// bytes of room are left). The peer copies the same bytes from the decoded stream into the
// same places with memcpy, in the same pieces. Every figure is bytes of stream produced per
// second; the table at the end gives each with its ratio to memcpy on the same stream. Streams,
// pool and payload buffer stay in the second-level cache, as in a real run, where the data
// reader's 256 KiB read-ahead piece feeds the decoder; the file reads are left out.
//
// BM_BlockPath is what decodeBlocks does with a block once its bytes are in memory: the sum of
// the length bytes, one pass that sums the stored payload and writes it descrambled into the
// payload buffer (crc32UpdateDescrambling), the comparison, the expansion; BM_BlockPath128 the
// same with the 128-bit carry-less multiplication a processor without AVX-512 takes.
// BM_BlockPathUnfused
// takes the sum and the descrambling copy in two passes, BM_DescrambleExpand leaves the sum
// out, and the BM_Part* benchmarks time each piece alone. Figures, with the commands that gave
// them, are in bench/README.md.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ostream>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "bench_data.h"
#include "format/crc32.h"
#include "pack/block_encoder.h"
#include "rate_reporter.h"
#include "stream/blocks.h"
#include "stream/buffer_pool.h"

namespace regen {
namespace {

constexpr std::uint16_t kScrambleWord = 0x1D2B;  // regen-pack's default
using bench::kSectorSize;
constexpr std::size_t kDisketteSectors = 720;  // a 360 KB diskette
constexpr std::size_t kDataAreaStart = 12;     // boot sector, two FATs of 2, root of 7
// As large as the data reader's read-ahead piece, so that, as in a real run, the coded bytes,
// the pool and the payload buffer all stay in the second-level cache.
constexpr std::size_t kStreamSize = 256 * 1024;
constexpr std::size_t kSectionHeaderSize = 4;  // scramble word, reserved word

// --- Test streams -----------------------------------------------------------------------------

// A 360 KB diskette image about half full: boot sector and FATs, a root directory of 30
// entries, then file clusters and the formatted rest of the data area.
std::vector<std::uint8_t> disketteStream() {
    std::mt19937 rng(360);
    std::vector<std::uint8_t> out;
    out.reserve(kDisketteSectors * kSectorSize);
    bench::appendBinary(out, kSectorSize, rng);  // boot sector
    for (int fat = 0; fat < 2; ++fat) {
        bench::appendBinary(out, kSectorSize, rng);  // the part of the FAT in use
        out.insert(out.end(), kSectorSize, 0);
    }
    for (int entry = 0; entry < 30; ++entry) {
        bench::appendText(out, 11, rng);  // name
        bench::appendBinary(out, 21, rng);
    }
    out.resize(kDataAreaStart * kSectorSize, 0);  // the rest of the 7-sector root directory
    bench::appendDisketteSectors(out, kDisketteSectors - kDataAreaStart, 0.5, rng);
    return out;
}

std::vector<std::uint8_t> randomStream() {
    std::mt19937 rng(4096);
    std::vector<std::uint8_t> out;
    bench::appendRandom(out, kStreamSize, rng);
    return out;
}

std::vector<std::uint8_t> textStream() {
    std::mt19937 rng(80);
    std::vector<std::uint8_t> out;
    out.reserve(kStreamSize);
    bench::appendText(out, kStreamSize, rng);
    return out;
}

// --- The coded stream, its blocks and where they land ---------------------------------------

struct CodedBlock {
    std::size_t at = 0;      // offset of its length bytes in the section
    std::size_t length = 0;  // payload bytes
    std::size_t streamAt = 0;
    std::size_t produced = 0;  // stream bytes it expands to
    std::size_t placeAt = 0;   // offset of its output in the pool ring
};

struct CodedStream {
    std::vector<std::uint8_t> stream;
    std::vector<std::uint8_t> section;
    std::vector<std::uint8_t> descrambled;  // the section with every payload descrambled
    std::vector<CodedBlock> blocks;
};

std::uint16_t getU16(const std::uint8_t* at) {
    return static_cast<std::uint16_t>(at[0] | at[1] << 8);
}

std::uint32_t getU32(const std::uint8_t* at) {
    return at[0] | (std::uint32_t{at[1]} << 8) | (std::uint32_t{at[2]} << 16) |
           (std::uint32_t{at[3]} << 24);
}

// Where each block's output goes: buffers are filled in turn with whole blocks while 16,384
// bytes of room are left, as decodeBlocks does for a pool buffer of the largest size.
void placeBlocks(CodedStream& coded) {
    std::size_t buffer = 0;
    std::size_t used = 0;
    for (CodedBlock& block : coded.blocks) {
        if (kPoolLargestBuffer - used < kMaxBlockOutput) {
            buffer = (buffer + 1) % kPoolBufferCount;
            used = 0;
        }
        block.placeAt = buffer * kPoolLargestBuffer + used;
        used += block.produced;
    }
}

CodedStream encode(std::vector<std::uint8_t> stream) {
    CodedStream coded;
    coded.stream = std::move(stream);
    BlockEncoder encoder;
    BlockEncoderOptions options;
    options.scrambleWord = kScrambleWord;
    const auto begun =
        beginDataSection(encoder, options, [&](const std::uint8_t* bytes, std::size_t count) {
            coded.section.insert(coded.section.end(), bytes, bytes + count);
        });
    if (!begun) {
        std::abort();  // the default block output is always taken
    }
    encodeStreamBytes(encoder, coded.stream.data(), coded.stream.size());
    endDataSection(encoder);

    coded.descrambled = coded.section;
    std::vector<std::uint8_t> scratch(kMaxBlockOutput);
    std::size_t streamAt = 0;
    for (std::size_t at = kSectionHeaderSize; at < coded.section.size();) {
        CodedBlock block;
        block.at = at;
        block.length = getU16(coded.section.data() + at);
        std::uint8_t* payload = coded.descrambled.data() + at + kBlockLengthSize;
        descramble(kScrambleWord, payload, payload, block.length);
        block.produced = static_cast<std::size_t>(
            expandRuns(payload, block.length, scratch.data(), scratch.size()));
        block.streamAt = streamAt;
        streamAt += block.produced;
        coded.blocks.push_back(block);
        at += kBlockLengthSize + block.length + kBlockCrcSize;
    }
    placeBlocks(coded);
    return coded;
}

const CodedStream& codedStream(int which) {
    static const CodedStream diskette = encode(disketteStream());
    static const CodedStream random = encode(randomStream());
    static const CodedStream text = encode(textStream());
    return which == 0 ? diskette : which == 1 ? random : text;
}

const char* const kStreamNames[] = {"diskette", "random", "text"};

// --- Benchmarks -------------------------------------------------------------------------------

struct Workspace {
    std::vector<std::uint8_t> ring =
        std::vector<std::uint8_t>(kPoolBufferCount * kPoolLargestBuffer);
    std::vector<std::uint8_t> payload = std::vector<std::uint8_t>(kMaxBlockPayload);
};

// Runs `perBlock(coded, block, work)` over every block of the stream given by the benchmark's
// argument, once per iteration; a false result ends the benchmark with an error.
template <typename PerBlock>
void measure(benchmark::State& state, PerBlock perBlock) {
    const CodedStream& coded = codedStream(static_cast<int>(state.range(0)));
    Workspace work;
    // The buffers escape, so that the compiler keeps every store into them.
    benchmark::DoNotOptimize(work.ring.data());
    benchmark::DoNotOptimize(work.payload.data());
    for (auto _ : state) {
        for (const CodedBlock& block : coded.blocks) {
            if (!perBlock(coded, block, work)) {
                state.SkipWithError("block failed to decode");
                return;
            }
        }
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(coded.stream.size()));
    state.SetLabel(std::to_string(coded.section.size() * 100 / coded.stream.size()) +
                   "% coded size");
}

void BM_Memcpy(benchmark::State& state) {
    measure(state, [](const CodedStream& coded, const CodedBlock& block, Workspace& work) {
        std::memcpy(work.ring.data() + block.placeAt, coded.stream.data() + block.streamAt,
                    block.produced);
        return true;
    });
}

void BM_DescrambleExpand(benchmark::State& state) {
    measure(state, [](const CodedStream& coded, const CodedBlock& block, Workspace& work) {
        const std::uint8_t* stored = coded.section.data() + block.at + kBlockLengthSize;
        descramble(kScrambleWord, stored, work.payload.data(), block.length);
        return expandRuns(work.payload.data(), block.length, work.ring.data() + block.placeAt,
                          kMaxBlockOutput) >= 0;
    });
}

// All decodeBlocks does with a block once its bytes are in memory: the sum of the stored
// payload taken in the same pass as its descrambled copy, compared, then the runs expanded.
// Unfused, the descrambling copy is a pass of its own after the sum: what the one pass is
// measured against.
// The 128-bit path is the fused pass through PCLMULQDQ alone, as on a processor without
// AVX-512.
template <bool kFused, bool k128 = false>
bool decodeBlock(const CodedStream& coded, const CodedBlock& block, Workspace& work) {
    const std::uint8_t* lengthBytes = coded.section.data() + block.at;
    const std::size_t length = getU16(lengthBytes);
    if (length > kMaxBlockPayload) {
        return false;
    }
    const std::uint8_t* stored = lengthBytes + kBlockLengthSize;
    std::uint32_t crc = crc32Update(lengthBytes, kBlockLengthSize, 0);
    if constexpr (k128) {
        crc = crc32UpdateDescramblingWith(Crc32Path::Carryless128, stored, length, crc,
                                          kScrambleWord, work.payload.data());
    } else if constexpr (kFused) {
        crc = crc32UpdateDescrambling(stored, length, crc, kScrambleWord, work.payload.data());
    } else {
        crc = crc32Update(stored, length, crc);
    }
    if (crc != getU32(stored + length)) {
        return false;
    }
    if constexpr (!kFused) {
        descramble(kScrambleWord, stored, work.payload.data(), length);
    }
    return expandRuns(work.payload.data(), length, work.ring.data() + block.placeAt,
                      kMaxBlockOutput) >= 0;
}

void BM_BlockPath(benchmark::State& state) {
    measure(state, decodeBlock<true>);
}

void BM_BlockPath128(benchmark::State& state) {
    measure(state, decodeBlock<true, true>);
}

void BM_BlockPathUnfused(benchmark::State& state) {
    measure(state, decodeBlock<false>);
}

// The parts on their own, to show where the time of the block path goes.
void BM_PartDescramble(benchmark::State& state) {
    measure(state, [](const CodedStream& coded, const CodedBlock& block, Workspace& work) {
        descramble(kScrambleWord, coded.section.data() + block.at + kBlockLengthSize,
                   work.payload.data(), block.length);
        return true;
    });
}

void BM_PartExpand(benchmark::State& state) {
    measure(state, [](const CodedStream& coded, const CodedBlock& block, Workspace& work) {
        return expandRuns(coded.descrambled.data() + block.at + kBlockLengthSize, block.length,
                          work.ring.data() + block.placeAt, kMaxBlockOutput) >= 0;
    });
}

void BM_PartCrc(benchmark::State& state) {
    measure(state, [](const CodedStream& coded, const CodedBlock& block, Workspace&) {
        const std::uint8_t* lengthBytes = coded.section.data() + block.at;
        std::uint32_t crc = crc32Update(lengthBytes, kBlockLengthSize + block.length, 0);
        return crc == getU32(lengthBytes + kBlockLengthSize + block.length);
    });
}

void BM_PartCrcDescramble(benchmark::State& state) {
    measure(state, [](const CodedStream& coded, const CodedBlock& block, Workspace& work) {
        const std::uint8_t* lengthBytes = coded.section.data() + block.at;
        std::uint32_t crc = crc32Update(lengthBytes, kBlockLengthSize, 0);
        crc = crc32UpdateDescrambling(lengthBytes + kBlockLengthSize, block.length, crc,
                                      kScrambleWord, work.payload.data());
        return crc == getU32(lengthBytes + kBlockLengthSize + block.length);
    });
}

// The same pass through the 128-bit carry-less path, as on a processor without AVX-512.
void BM_PartCrcDescramble128(benchmark::State& state) {
    measure(state, [](const CodedStream& coded, const CodedBlock& block, Workspace& work) {
        const std::uint8_t* lengthBytes = coded.section.data() + block.at;
        std::uint32_t crc = crc32Update(lengthBytes, kBlockLengthSize, 0);
        crc = crc32UpdateDescramblingWith(Crc32Path::Carryless128, lengthBytes + kBlockLengthSize,
                                          block.length, crc, kScrambleWord, work.payload.data());
        return crc == getU32(lengthBytes + kBlockLengthSize + block.length);
    });
}

void streams(benchmark::internal::Benchmark* b) {
    b->ArgName("stream");
    for (int which = 0; which < 3; ++which) {
        b->Arg(which);
    }
}

const char* const kBenchmarkNames[] = {"BM_Memcpy",
                                       "BM_BlockPath",
                                       "BM_BlockPath128",
                                       "BM_BlockPathUnfused",
                                       "BM_DescrambleExpand",
                                       "BM_PartDescramble",
                                       "BM_PartExpand",
                                       "BM_PartCrc",
                                       "BM_PartCrcDescramble",
                                       "BM_PartCrcDescramble128"};

BENCHMARK(BM_Memcpy)->Apply(streams);
BENCHMARK(BM_DescrambleExpand)->Apply(streams);
BENCHMARK(BM_BlockPath)->Apply(streams);
BENCHMARK(BM_BlockPath128)->Apply(streams);
BENCHMARK(BM_BlockPathUnfused)->Apply(streams);
BENCHMARK(BM_PartDescramble)->Apply(streams);
BENCHMARK(BM_PartExpand)->Apply(streams);
BENCHMARK(BM_PartCrc)->Apply(streams);
BENCHMARK(BM_PartCrcDescramble)->Apply(streams);
BENCHMARK(BM_PartCrcDescramble128)->Apply(streams);

// The console report, then a table of every benchmark's rate on each stream with its ratio to
// memcpy's on the same stream.
class RatioReporter : public bench::RateReporter {
  public:
    void Finalize() override {
        std::ostream& out = GetOutputStream();
        char line[160];
        std::snprintf(line, sizeof line, "\n%-22s", "GB/s (ratio to memcpy)");
        out << line;
        for (const char* name : kStreamNames) {
            std::snprintf(line, sizeof line, "  %-*s", kCellWidth - 2, name);
            out << line;
        }
        out << "\n";
        for (const char* function : kBenchmarkNames) {
            if (!rate(function, "stream:0") && !rate(function, "stream:1") &&
                !rate(function, "stream:2")) {
                continue;  // filtered out
            }
            std::snprintf(line, sizeof line, "%-22s", function);
            out << line;
            for (int which = 0; which < 3; ++which) {
                const std::string args = "stream:" + std::to_string(which);
                out << cell(rate(function, args), rate("BM_Memcpy", args));
            }
            out << "\n";
        }
    }
};

// Every stream must decode back to itself, block by block, before any figure means anything.
bool selfCheck() {
    std::vector<std::uint8_t> payload(kMaxBlockPayload);
    for (int which = 0; which < 3; ++which) {
        const CodedStream& coded = codedStream(which);
        std::vector<std::uint8_t> decoded;
        for (const CodedBlock& block : coded.blocks) {
            const std::uint8_t* stored = coded.section.data() + block.at + kBlockLengthSize;
            if (crc32Update(coded.section.data() + block.at, kBlockLengthSize + block.length, 0) !=
                getU32(stored + block.length)) {
                std::fprintf(stderr, "%s: CRC mismatch at %zu\n", kStreamNames[which], block.at);
                return false;
            }
            descramble(kScrambleWord, stored, payload.data(), block.length);
            std::uint8_t out[kMaxBlockOutput];
            long produced = expandRuns(payload.data(), block.length, out, sizeof out);
            if (produced < 0) {
                std::fprintf(stderr, "%s: bad runs at %zu\n", kStreamNames[which], block.at);
                return false;
            }
            decoded.insert(decoded.end(), out, out + produced);
        }
        if (decoded != coded.stream) {
            std::fprintf(stderr, "%s: decoded stream differs\n", kStreamNames[which]);
            return false;
        }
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
    regen::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
