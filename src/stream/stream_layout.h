// Field readers of the decoded stream (layout in format/decoded_stream.h), and the walkers
// that every reader of a package shares: every sector of a diskette image, every file record.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "format/decoded_stream.h"
#include "stream/buffer_pool.h"

namespace regen {

struct DisketteImageHeader {
    std::uint16_t headerWord = 0;
    std::uint8_t headerByte = 0;
    std::array<std::uint8_t, kBpbSize> bpbBytes{};
    ImageBpb bpb;
    std::int8_t recordCount = 0;
};

// Reads the diskette image header and passes over its records; false when the stream ends
// inside it.
[[nodiscard]] bool readDisketteImageHeader(StreamReader& stream, RunServices& services,
                                           DisketteImageHeader& header);

// False when the stream ends inside the sector header.
[[nodiscard]] bool readSectorHeader(StreamReader& stream, RunServices& services,
                                    SectorHeader& header);

// Reads the next sector of an image into `destination` (`bytesPerSector` bytes); false when it
// is not the sector `expected` at this place of the order, or the stream ends inside it.
[[nodiscard]] bool readImageSector(StreamReader& stream, RunServices& services,
                                   const SectorHeader& expected, std::uint8_t* destination,
                                   std::size_t bytesPerSector);

// Reads the file set's flag word and, when present, its record count and records; false when
// the stream ends inside the flag word or the count.
[[nodiscard]] bool readFileSetHeader(StreamReader& stream, RunServices& services);

enum class FileEntryStatus {
    Read,       // a record was read; its contents follow in the stream
    End,        // the stream ended where the next record length stands: the set is complete
    Truncated,  // the stream ended inside the record
    Malformed,  // a length below 14, no NUL inside the record, or a negative size
};

[[nodiscard]] FileEntryStatus readFileEntry(StreamReader& stream, RunServices& services,
                                            FileRecord& record);

// The next file record: false at the end of the set. A record cut short (MSG_FILE_IO_ERROR),
// malformed (MSG_ABORT_FORMAT_ERROR), or with a path that would leave the target
// (MSG_ABORT_UNSAFE_PATH) ends the run, before anything is made for it.
[[nodiscard]] bool nextFileRecord(StreamReader& stream, RunServices& services, FileRecord& record);

// Reads and drops `count` bytes of the stream through `buffer`; false when it ends first.
[[nodiscard]] bool skipStreamBytes(StreamReader& stream, RunServices& services, std::int64_t count,
                                   std::span<std::uint8_t> buffer);

}  // namespace regen
