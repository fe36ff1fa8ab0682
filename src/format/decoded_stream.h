// The decoded stream that a package's blocks expand to, read strictly from front to back.
//
//   RunMode u8: 1 a diskette image, 2 a file set
//
//   Diskette image:                        File set:
//   +-------------+ u16 not interpreted     +-------------+ u16 flag word
//   | header word |                         | flag        |   0: no count, no records
//   | header byte | u8 not interpreted      | count       | i8 (only when flag != 0)
//   | ImageBpb    | 17 bytes (boot 11..27)  | records     | count x 15, passed over
//   | count       | i8: 1..127 records      +-------------+
//   | records     | count x 15, passed over | entries     | until the stream ends:
//   +-------------+                         |   L  u8     |   record length, 14..255
//   | sectors     | per sector: cylinder,   |   FileRecord| L bytes (below)
//   |             | head, sector (u8 each), |   contents  | size bytes
//   |             | then its bytes          +-------------+
//   +-------------+
//
//   Sectors come cylinder by cylinder, head by head, sector 1 to S; the first is the boot
//   sector, whose parameters are the ImageBpb.
//
//   FileRecord:  0 attributes u8 | 1 size i32 | 5 dosDate u16 | 7 dosTime u16 |
//                9 four bytes not interpreted | 13 path, backslashes, NUL inside the record
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "format/boot_sector.h"
#include "format/result.h"

namespace regen {

constexpr std::uint8_t kRunModeDisketteImage = 1;
constexpr std::uint8_t kRunModeFileSet = 2;

constexpr std::size_t kHeaderRecordSize = 15;  // the records a header count announces
constexpr std::size_t kDisketteHeaderWordSize = 2;
constexpr std::size_t kDisketteHeaderByteSize = 1;
constexpr std::size_t kFileSetFlagSize = 2;
constexpr std::size_t kSectorHeaderSize = 3;

constexpr std::size_t kFileRecordFixedSize = 13;
constexpr std::size_t kFileRecordMinimum = 14;   // the fixed part and at least the NUL
constexpr std::size_t kFileRecordMaximum = 255;  // its length is one byte
constexpr std::size_t kFileRecordAttributes = 0;
constexpr std::size_t kFileRecordSize = 1;
constexpr std::size_t kFileRecordDosDate = 5;
constexpr std::size_t kFileRecordDosTime = 7;
constexpr std::size_t kFileRecordReserved = 9;
constexpr std::size_t kFileRecordPath = 13;
// The longest record path: the record's length byte bounds it, with the NUL.
constexpr std::size_t kMaxRecordPath = kFileRecordMaximum - kFileRecordFixedSize - 1;

struct SectorHeader {
    std::uint8_t cylinder = 0;
    std::uint8_t head = 0;
    std::uint8_t sector = 0;  // from 1
    bool operator==(const SectorHeader&) const = default;
};

struct FileRecord {
    std::uint8_t attributes = 0;
    std::int32_t size = 0;
    std::uint16_t dosDate = 0;
    std::uint16_t dosTime = 0;
    std::array<std::uint8_t, 4> reserved{};
    std::string path;  // Shift-JIS, backslashes, without its NUL
};

enum class RecordFault {
    TooShort,      // a length below 14
    NoPathEnd,     // no NUL inside the record
    NegativeSize,  // a size below 0
};

// Reads the `length` bytes of a record (the byte after its length byte on).
Result<FileRecord, RecordFault> parseFileRecord(const std::uint8_t* bytes, std::size_t length);

// The stored form of a record, its length byte first.
std::vector<std::uint8_t> encodeFileRecord(const FileRecord& record);

// True when a record's path, joined behind a target, stays below it and names files there:
// relative, without a drive, a component made only of dots ("." and ".." among them) or of
// spaces, a DOS device name ("CON", "CON .TXT"), a control character, or a '/' left inside a
// component (the second byte of an invalid double-byte character), which a host would take for
// a separator where DOS did not.
bool recordPathStaysInside(std::string_view path);

// A record's path as DOS stored its names: each component without the dots and spaces at its
// end ("A." is A, as in the 8.3 form), so that every host makes the same file of it.
std::string storedRecordPath(std::string_view path);

}  // namespace regen
