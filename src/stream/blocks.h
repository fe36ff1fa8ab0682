// Data blocks: the checked, scrambled, run-length coded pieces of the decoded stream.
//
// The data section, read as one stream across all volumes:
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
// The payload is stored with scrambleWord added to every 16-bit word (an odd last byte gets its
// low byte). Descrambled it is a sequence of runs:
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

namespace regen {

struct Run;

constexpr std::size_t kBlockBufferSize = 16384;
constexpr std::size_t kBlockLengthSize = 2;
constexpr std::size_t kBlockCrcSize = 4;
constexpr std::size_t kBlockOutputLimit = 16384;

constexpr std::uint8_t kRunTwoByteHeader = 0x80;
constexpr std::uint8_t kRunFill = 0x40;
constexpr std::uint8_t kRunShortLengthMask = 0x3F;
constexpr std::uint8_t kRunLongLengthMask = 0x1F;

// Subtracts the scramble word from every 16-bit little-endian word; source and destination
// may be the same.
void descramble(std::uint16_t word, const std::uint8_t* source, std::uint8_t* destination,
                std::size_t length);

// Expands the runs of one descrambled payload into `destination`, which has room for
// `room` bytes. The number of bytes written, or -1 when a run reaches past the payload or
// past the room: such a payload breaks the format and nothing outside either is touched.
long expandRuns(const std::uint8_t* source, std::size_t length, std::uint8_t* destination,
                std::size_t room);

// Decodes whole blocks into `destination` while at least 16,384 bytes of `space` are left:
// the number of bytes placed, or -1 with the failure text in the message buffer.
long decodeBlocks(Run& run, std::uint8_t* destination, std::size_t space);

}  // namespace regen
