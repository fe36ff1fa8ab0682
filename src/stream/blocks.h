// Data blocks (layout in format/data_block.h): read, checked, descrambled and expanded.
#pragma once

#include <cstddef>
#include <cstdint>

#include "format/data_block.h"
#include "services/failure.h"
#include "services/services.h"

namespace regen {

struct BufferPool;
struct VolumeSet;

// Subtracts the scramble word from every 16-bit little-endian word; source and destination
// may be the same. The decoder itself does this in the pass that sums the payload
// (crc32UpdateDescrambling); this is the plain form, for tools and tests.
void descramble(std::uint16_t word, const std::uint8_t* source, std::uint8_t* destination,
                std::size_t length);

// Expands the runs of one descrambled payload into `destination`, which has room for
// `room` bytes. The number of bytes written, or -1 when a run reaches past the payload or
// past the room: such a payload breaks the format and nothing outside either is touched.
[[nodiscard]] long expandRuns(const std::uint8_t* source, std::size_t length,
                              std::uint8_t* destination, std::size_t room);

// Decodes whole blocks of the volumes' data sections into `destination` while at least 16,384
// bytes of `space` are left: the number of bytes placed, or the failure.
[[nodiscard]] Checked<std::size_t> decodeBlocks(BufferPool& pool, VolumeSet& volumes,
                                                RunServices& services, std::uint8_t* destination,
                                                std::size_t space);

}  // namespace regen
