// Formatting a blank FAT diskette: the boot sector of a given type with its volume serial, and
// empty FATs and root directory where the type leaves room for them.
#pragma once

#include <array>
#include <cstdint>

#include "format/boot_sector.h"
#include "host/host.h"

namespace regen {

// A diskette's type as a blank is formatted to it: the parameter block and the volume serial of
// its boot sector.
struct BlankDisketteType {
    std::array<std::uint8_t, kBpbSize> bpbBytes{};  // boot sector bytes 11 to 27
    ImageBpb bpb;
    std::array<std::uint8_t, kBootSerialSize> serial{};  // boot sector bytes 39 to 42
};

// A 1.44 MB diskette, its serial from the clock's `now` (seconds).
BlankDisketteType standardBlankDiskette(std::uint32_t now);

// Writes a blank diskette of the type into `file` (an empty image file of the host): its size,
// the boot sector, the start of each FAT. The host's error when a write fails.
[[nodiscard]] HostResult<> formatBlankDiskette(Host& host, HostFile file,
                                               const BlankDisketteType& type);

}  // namespace regen
