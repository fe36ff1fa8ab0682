// The data section of a package: a scramble word, a reserved word, then the decoded stream
// cut into checked, scrambled, run-length coded blocks. Read as one stream across all volumes:
//
//   +--------------+----------+---------+---------+-----
//   | scrambleWord | reserved | block 1 | block 2 | ...
//   | u16          | u16      |         |         |
//   +--------------+----------+---------+---------+-----
//
// One block:
//
//   0      2                 2+L
//   +------+-----------------+-----------+
//   | L    | payload         | crc       |   crc: CRC-32 of the 2 length bytes and the
//   | u16  | (L <= 16384)    | u32       |        payload as stored
//   +------+-----------------+-----------+
//
// The payload is stored with scrambleWord added to every 16-bit little-endian word (an odd last
// byte gets its low byte). Descrambled it is a sequence of runs:
//
//   00nnnnnn              literal, n = 0..63, n bytes follow
//   01nnnnnn v            fill, v repeated n times
//   10xhhhhh llllllll     literal, n = hhhhh * 256 + llllllll (0..8191); x is ignored
//   11xhhhhh llllllll v   fill
//
// A block expands to at most 16,384 bytes, and its runs end exactly at the payload's end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace regen {

constexpr std::size_t kSectionScrambleOffset = 0;
constexpr std::size_t kSectionReservedOffset = 2;
constexpr std::size_t kSectionHeaderSize = 4;

constexpr std::size_t kBlockLengthSize = 2;
constexpr std::size_t kBlockCrcSize = 4;
constexpr std::size_t kMaxBlockPayload = 16384;
constexpr std::size_t kMaxBlockOutput = 16384;  // stream bytes one block may expand to
constexpr std::size_t kLargestBlock = kBlockLengthSize + kMaxBlockPayload + kBlockCrcSize;

constexpr std::uint8_t kRunTwoByteHeader = 0x80;
constexpr std::uint8_t kRunFill = 0x40;
constexpr std::uint8_t kRunIgnoredBit = 0x20;  // bit 5 of a two-byte header
constexpr std::uint8_t kRunShortLengthMask = 0x3F;
constexpr std::uint8_t kRunLongLengthMask = 0x1F;
constexpr std::size_t kMaxShortRun = 63;
constexpr std::size_t kMaxLongRun = 8191;

// The first byte of the decoded stream, from the start of a data section (its header and as
// much of block 1 as `section` holds), without checking the block: nothing when the bytes end
// or the runs make no sense first. Enough to tell a package's run mode at a glance.
std::optional<std::uint8_t> firstDecodedByte(std::span<const std::uint8_t> section);

}  // namespace regen
