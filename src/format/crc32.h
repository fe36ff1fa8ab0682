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

}  // namespace regen
