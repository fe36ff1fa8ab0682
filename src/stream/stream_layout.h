// The decoded stream, read field by field from front to back.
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
//   +-------------+                         |   L  u8     |   record length
//   | sectors     | per sector: cylinder,   |   FileRecord| L bytes (below)
//   |             | head, sector (u8 each), |   contents  | size bytes
//   |             | then its bytes          +-------------+
//   +-------------+
//
//   FileRecord:  0 attributes u8 | 1 size i32 | 5 dosDate u16 | 7 dosTime u16 |
//                9 four bytes not interpreted | 13 path, backslashes, NUL inside the record
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace regen {

struct Run;

constexpr std::uint8_t kRunModeDisketteImage = 1;
constexpr std::uint8_t kRunModeFileSet = 2;

// ImageBpb: bytes 11 to 27 of a DOS boot sector.
constexpr std::size_t kImageBpbSize = 17;
constexpr std::size_t kBootBpbOffset = 11;
// The volume serial of a DOS extended boot record, bytes 39 to 42 of the boot sector.
constexpr std::size_t kBootSerialOffset = 39;
constexpr std::size_t kBootSerialSize = 4;
constexpr std::size_t kBpbBytesPerSector = 0;     // u16, offsets within ImageBpb
constexpr std::size_t kBpbSectorsPerCluster = 2;  // u8
constexpr std::size_t kBpbReservedSectors = 3;    // u16
constexpr std::size_t kBpbFatCount = 5;           // u8
constexpr std::size_t kBpbRootEntries = 6;        // u16
constexpr std::size_t kBpbTotalSectors = 8;       // u16
constexpr std::size_t kBpbMediaDescriptor = 10;   // u8
constexpr std::size_t kBpbSectorsPerFat = 11;     // u16
constexpr std::size_t kBpbSectorsPerTrack = 13;   // u16
constexpr std::size_t kBpbHeadCount = 15;         // u16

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

ImageBpb parseImageBpb(const std::uint8_t* bytes);

struct DisketteImageHeader {
    std::uint16_t headerWord = 0;
    std::uint8_t headerByte = 0;
    std::array<std::uint8_t, kImageBpbSize> bpbBytes{};
    ImageBpb bpb;
    std::int8_t recordCount = 0;
};

struct SectorHeader {
    std::uint8_t cylinder = 0;
    std::uint8_t head = 0;
    std::uint8_t sector = 0;  // from 1
};

constexpr std::size_t kSectorHeaderSize = 3;
constexpr std::size_t kFileRecordFixedSize = 13;
constexpr std::size_t kFileRecordMinimum = 14;  // the fixed part and at least the NUL
constexpr std::size_t kFileRecordAttributes = 0;
constexpr std::size_t kFileRecordSize = 1;
constexpr std::size_t kFileRecordDosDate = 5;
constexpr std::size_t kFileRecordDosTime = 7;
constexpr std::size_t kFileRecordReserved = 9;
constexpr std::size_t kFileRecordPath = 13;

struct FileRecord {
    std::uint8_t attributes = 0;
    std::int32_t size = 0;
    std::uint16_t dosDate = 0;
    std::uint16_t dosTime = 0;
    std::array<std::uint8_t, 4> reserved{};
    std::string path;  // Shift-JIS, backslashes, without its NUL
};

// Reads the diskette image header and passes over its records; false when the stream ends
// inside it.
bool readDisketteImageHeader(Run& run, DisketteImageHeader& header);

// False when the stream ends inside the sector header.
bool readSectorHeader(Run& run, SectorHeader& header);

// Reads the file set's flag word and, when present, its record count and records; false when
// the stream ends inside the flag word or the count.
bool readFileSetHeader(Run& run);

enum class FileEntryStatus {
    Read,       // a record was read; its contents follow in the stream
    End,        // the stream ended where the next record length stands: the set is complete
    Truncated,  // the stream ended inside the record
    Malformed,  // a length below 14, no NUL inside the record, or a negative size
};

FileEntryStatus readFileEntry(Run& run, FileRecord& record);

}  // namespace regen
