// The frame of every volume of a package, and the names of the companion volumes.
//
// Volume 1 is the program file with the container appended; volumes 2 to N are companion
// files. Every volume has the same frame, found from the end of the file (no signature):
//
//   0            H           H+4  H+5  H+6       H+10                               S-12      S
//   +------------+-----------+----+----+---------+--------------+------------------+--------+
//   | prefix     | prefixCrc | no | of | stamp   | script       | data             |trailer |
//   | (H bytes)  | u32       | u8 | u8 | u32     | (scriptSize) | (dataSize)       |12 bytes|
//   +------------+-----------+----+----+---------+--------------+------------------+--------+
//
//   trailer: S-12 scriptSize u32, S-8 dataSize u32, S-4 fileCrc u32 (CRC of [0, S-4))
//
// All fields are little-endian; prefixCrc is the CRC-32 of the prefix. Volume 1's prefix is
// the program itself; companions may have none. The data sections of volumes 1, 2, ... N form
// one continuous stream.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace regen {

constexpr int kMaxVolumes = 10;
constexpr std::uint32_t kVolumeHeaderSize = 10;
constexpr std::uint32_t kVolumeTrailerSize = 12;
constexpr std::uint32_t kVolumeFrameSize = kVolumeHeaderSize + kVolumeTrailerSize;
// Header fields, from the end of the prefix.
constexpr std::uint32_t kHeaderPrefixCrcOffset = 0;
constexpr std::uint32_t kHeaderVolumeNumberOffset = 4;
constexpr std::uint32_t kHeaderVolumeCountOffset = 5;
constexpr std::uint32_t kHeaderTimeStampOffset = 6;
// Trailer fields, from the start of the trailer.
constexpr std::uint32_t kTrailerScriptSizeOffset = 0;
constexpr std::uint32_t kTrailerDataSizeOffset = 4;
constexpr std::uint32_t kTrailerFileCrcOffset = 8;

inline constexpr std::string_view kCompanionExtension = "DAT";
inline constexpr std::string_view kProgramExtension = ".EXE";

// Where the parts of one volume lie, read from its trailer.
struct VolumeFrame {
    std::uint64_t fileSize = 0;
    std::uint32_t scriptSize = 0;
    std::uint32_t dataSize = 0;
    std::uint32_t fileCrc = 0;
    std::uint64_t prefixLength = 0;  // H: the header starts here
    std::uint64_t scriptStart = 0;
    std::uint64_t dataStart = 0;
    std::uint64_t dataEnd = 0;  // the trailer starts here
};

// The frame of a file of `fileSize` bytes whose last 12 bytes are `trailer`; nothing when the
// sections it names do not fit in front of it.
std::optional<VolumeFrame> volumeFrameOf(
    std::uint64_t fileSize, const std::array<std::uint8_t, kVolumeTrailerSize>& trailer);

// Volume paths, entries 1 to kMaxVolumes (entry 0 unused), as the program numbers them.
using VolumePaths = std::array<std::string, kMaxVolumes + 1>;

// Builds the paths of volumes 2 to count from entry 1, the program's path: the same drive and
// directory, the base name with a digit appended (a base name under 8 characters: 1, 2, ...)
// or its last digit counted on (a base name of exactly 8 ending in d: d+1, d+2, ...), and
// `extension`; entry 1 is rebuilt the same way, every entry upper-cased. False when the base
// name or the count allows no such names (count <= 0 builds nothing and succeeds).
[[nodiscard]] bool buildVolumeNames(VolumePaths& paths, std::string_view extension, int count);

}  // namespace regen
