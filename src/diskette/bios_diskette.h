// The program's access to diskettes below the file system: reset, read sectors and write a
// track through the BIOS diskette services, with the single-drive rule and fixed retries.
//
// None of these ends the run or prints anything; each gives back the BIOS status and the
// sectors moved: status 0 done, 6 the diskette was changed, anything else a failure.
#pragma once

#include <cstdint>
#include <span>

#include "machine/bios_diskette.h"

namespace regen {

[[nodiscard]] BiosTransfer resetDisketteDrive(DisketteDrives& drives, int drive);

// Reads `count` sectors from cylinder, head and sector (from 1) on into `buffer`. A reset that
// reports a changed diskette is repeated once, and so is a read that does.
[[nodiscard]] BiosTransfer readDisketteSectors(DisketteDrives& drives, int drive,
                                               std::uint8_t cylinder, std::uint8_t head,
                                               std::uint8_t sector, std::uint8_t count,
                                               std::span<std::uint8_t> buffer);

// Writes `count` sectors from `buffer`, a whole track side in one transfer. A changed diskette
// is not retried here: the status goes back to the caller.
[[nodiscard]] BiosTransfer writeDisketteTrack(DisketteDrives& drives, int drive,
                                              std::uint8_t cylinder, std::uint8_t head,
                                              std::uint8_t sector, std::uint8_t count,
                                              std::span<const std::uint8_t> buffer);

// The raw write: sets the last sector of the track in the diskette parameter table to `count`
// (and leaves it so), then writes; `afterReset` is the look of a reset just before, if any.
[[nodiscard]] BiosTransfer biosWriteSectors(DisketteDrives& drives, int drive, std::uint8_t head,
                                            std::uint8_t cylinder, std::uint8_t sector,
                                            std::uint8_t count,
                                            std::span<const std::uint8_t> buffer,
                                            const DisketteLook* afterReset = nullptr);

}  // namespace regen
