// The DOS boot sector of a diskette: its BIOS parameter block, the extended boot record with
// the volume serial, and the standard diskette types.
//
//   0      3        11                              28       32       36    38   39     43
//   +------+--------+-------------------------------+--------+--------+-----+----+------+-----
//   | jump | OEM    | BIOS parameter block (below)  | hidden | total  | drv | 29 | ser. | label
//   | (3)  | name   | 17 bytes                      | u32    | u32    | u8  |    | u32  | (11)
//   +------+--------+-------------------------------+--------+--------+-----+----+------+-----
//   54 file system type (8), 62 boot code, 510 0x55 0xAA
//
//   BIOS parameter block, at its boot-sector offsets:
//   11 bytesPerSector u16 | 13 sectorsPerCluster u8 | 14 reservedSectors u16 | 16 fatCount u8 |
//   17 rootEntries u16 | 19 totalSectors u16 | 21 mediaDescriptor u8 | 22 sectorsPerFat u16 |
//   24 sectorsPerTrack u16 | 26 headCount u16
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace regen {

constexpr std::size_t kBootJump = 0;
constexpr std::size_t kBootOemName = 3;
constexpr std::size_t kBootBpbOffset = 11;
constexpr std::size_t kBootBytesPerSector = 11;
constexpr std::size_t kBootSectorsPerCluster = 13;
constexpr std::size_t kBootReservedSectors = 14;
constexpr std::size_t kBootFatCount = 16;
constexpr std::size_t kBootRootEntries = 17;
constexpr std::size_t kBootTotalSectors = 19;
constexpr std::size_t kBootMediaDescriptor = 21;
constexpr std::size_t kBootSectorsPerFat = 22;
constexpr std::size_t kBootSectorsPerTrack = 24;
constexpr std::size_t kBootHeadCount = 26;
constexpr std::size_t kBootTotalSectors32 = 32;
constexpr std::size_t kBootGeometryEnd = 36;  // what the geometry needs of a boot sector
constexpr std::size_t kBootSignature = 38;
constexpr std::size_t kBootSerialOffset = 39;
constexpr std::size_t kBootSerialSize = 4;
constexpr std::size_t kBootLabel = 43;
constexpr std::size_t kBootLabelSize = 11;
constexpr std::size_t kBootFileSystemType = 54;
constexpr std::size_t kBootCode = 62;
constexpr std::size_t kBootMarker = 510;
constexpr std::uint8_t kExtendedBootSignature = 0x29;

constexpr std::size_t kBpbSize = 17;  // boot-sector bytes 11 to 27

// The parameter block, as stored in a boot sector and in a diskette image package.
struct ImageBpb {
    std::uint16_t bytesPerSector = 0;
    std::uint8_t sectorsPerCluster = 0;
    std::uint16_t reservedSectors = 0;
    std::uint8_t fatCount = 0;
    std::uint16_t rootEntries = 0;
    std::uint16_t totalSectors = 0;
    std::uint8_t mediaDescriptor = 0;
    std::uint16_t sectorsPerFat = 0;
    std::uint16_t sectorsPerTrack = 0;
    std::uint16_t headCount = 0;
};

// Reads the parameter block from its 17 bytes (boot-sector bytes 11 to 27).
ImageBpb parseImageBpb(const std::uint8_t* bpbBytes);

// The sector sizes a diskette may have: 128 to 4096 bytes, a power of two.
constexpr std::size_t kMinDisketteSectorSize = 128;
constexpr std::size_t kMaxDisketteSectorSize = 4096;

constexpr bool isDisketteSectorSize(std::size_t size) {
    return size >= kMinDisketteSectorSize && size <= kMaxDisketteSectorSize &&
           (size & (size - 1)) == 0;
}

struct DisketteGeometry {
    std::uint32_t bytesPerSector = 0;
    std::uint32_t sectorsPerTrack = 0;
    std::uint32_t heads = 0;
    std::uint32_t cylinders = 0;
};

// The cylinders of a parameter block: total / sectors per track / heads, remainders dropped
// (0 when either divisor is 0).
std::uint32_t bpbCylinders(const ImageBpb& bpb);

// The program's track buffer, through which it writes a diskette a track side at a time.
constexpr std::size_t kTrackBufferSize = 16384;

// Whether an image of these parameters can be regenerated sector by sector into a file: a
// diskette's sector size, and no count of 0.
bool readableDisketteGeometry(const ImageBpb& bpb);

// Why a diskette of these parameters cannot be written onto a drive track by track through a
// buffer of `trackBufferSize` bytes, in words; empty when it can (a track side that fits the
// buffer, and at most 255 cylinders, heads and sectors a track, which the BIOS addresses by a
// byte each).
std::string disketteDriveRefusal(const ImageBpb& bpb, std::size_t trackBufferSize);

struct StandardDiskette {
    std::uint64_t size;  // bytes
    DisketteGeometry geometry;
    const char* name;  // as users call it: "1.44 MB"
};

inline constexpr StandardDiskette kStandardDiskettes[] = {
    {163840, {512, 8, 1, 40}, "160 KB"},    {184320, {512, 9, 1, 40}, "180 KB"},
    {327680, {512, 8, 2, 40}, "320 KB"},    {368640, {512, 9, 2, 40}, "360 KB"},
    {737280, {512, 9, 2, 80}, "720 KB"},    {1228800, {512, 15, 2, 80}, "1.2 MB"},
    {1474560, {512, 18, 2, 80}, "1.44 MB"}, {2949120, {512, 36, 2, 80}, "2.88 MB"},
};

// What a user calls a diskette of these parameters: "1.44 MB" for a standard one, else its
// size and sectors ("a diskette of 2000 sectors of 512 bytes").
std::string disketteTypeName(const ImageBpb& bpb);

// The geometry of a standard diskette of `size` bytes (160 KB to 2.88 MB), or none.
std::optional<DisketteGeometry> standardDisketteGeometry(std::uint64_t size);

// The geometry that a DOS boot sector describes, or none when its parameters name no diskette
// that the BIOS could address (more than 255 sectors a track or heads).
std::optional<DisketteGeometry> bootSectorGeometry(std::span<const std::uint8_t> bootSector);

}  // namespace regen
