// CRC-32 of the package format: reflected polynomial 0xEDB88320, initial value 0, no final XOR.
//
// The running value is the raw CRC register: start with 0, pass each result into the next call,
// and use the last result as is. In terms of zlib, crc32Update(b, n, v) == ~crc32(~v, b, n).
#pragma once
#include <cstddef>
#include <cstdint>

namespace regen {

// Continues the running CRC over `count` bytes; start with 0.
std::uint32_t crc32Update(const std::uint8_t* bytes, std::size_t count, std::uint32_t running);

// The portable table-driven path, same results; exposed for tests and the benchmark.
std::uint32_t crc32UpdatePortable(const std::uint8_t* bytes, std::size_t count,
                                  std::uint32_t running);

// The running value after `first`'s bytes and then `second`'s, from the values of each alone
// (both started at 0) and the length of the second: a range's sum from the sums of its parts.
std::uint32_t crc32Combine(std::uint32_t first, std::uint32_t second, std::uint64_t secondLength);

// True when crc32Update uses carry-less multiplication on this processor.
bool crc32UsesCarrylessMultiply();

// The ways crc32Update can compute the sum. It takes the fastest one the processor has.
enum class Crc32Path {
    Portable,      // slicing-by-8 tables
    Carryless128,  // PCLMULQDQ on 128-bit registers (x86-64)
    Carryless512,  // VPCLMULQDQ on 512-bit registers with AVX-512 (x86-64)
};

// True when this processor (and build) can take `path`.
bool crc32PathAvailable(Crc32Path path);

// The path crc32Update takes on this processor.
Crc32Path crc32ChosenPath();

// crc32Update through the given path; an unavailable one falls back to the portable path.
// For tests and the benchmark, which compare and measure the paths one by one.
std::uint32_t crc32UpdateWith(Crc32Path path, const std::uint8_t* bytes, std::size_t count,
                              std::uint32_t running);

// Continues the running CRC over `count` stored bytes and copies them to `destination` with
// `word` subtracted from every 16-bit little-endian word (from an odd last byte, its low
// byte): a block payload's sum and its descrambled copy (format/data_block.h) in one pass over
// the bytes. `destination` may be `bytes` itself, but must not overlap them otherwise.
std::uint32_t crc32UpdateDescrambling(const std::uint8_t* bytes, std::size_t count,
                                      std::uint32_t running, std::uint16_t word,
                                      std::uint8_t* destination);

// crc32UpdateDescrambling through the given path, as crc32UpdateWith.
std::uint32_t crc32UpdateDescramblingWith(Crc32Path path, const std::uint8_t* bytes,
                                          std::size_t count, std::uint32_t running,
                                          std::uint16_t word, std::uint8_t* destination);

}  // namespace regen
