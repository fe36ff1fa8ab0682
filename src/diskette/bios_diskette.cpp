// BIOS diskette access.
#include "diskette/bios_diskette.h"

#include "app/run.h"
#include "platform/bios_diskette.h"

namespace regen {

namespace {

int bothBytes(std::uint8_t status) {
    return status << 8 | status;
}

// The single-drive rule: on a machine with one diskette drive, B: is the physical drive A:.
int physicalDrive(Run& run, int drive) {
    std::uint16_t equipment = biosEquipmentList(run.platform.diskettes);
    return (equipment & kEquipmentDriveCountMask) == 0 ? 0 : drive;
}

}  // namespace

int resetDisketteDrive(Run& run, int drive) {
    return bothBytes(biosDisketteReset(run.platform.diskettes, drive));
}

int readDisketteSectors(Run& run, int drive, std::uint8_t cylinder, std::uint8_t head,
                        std::uint8_t sector, std::uint8_t count, std::span<std::uint8_t> buffer) {
    drive = physicalDrive(run, drive);
    int status = resetDisketteDrive(run, drive) & 0xFF;
    if (status == kBiosDiskChanged) {
        status = resetDisketteDrive(run, drive) & 0xFF;
    }
    if (status != kBiosOk) {
        return bothBytes(static_cast<std::uint8_t>(status));
    }
    BiosTransfer read =
        biosDisketteRead(run.platform.diskettes, drive, cylinder, head, sector, count, buffer);
    if (read.status == kBiosDiskChanged) {
        read =
            biosDisketteRead(run.platform.diskettes, drive, cylinder, head, sector, count, buffer);
    }
    return bothBytes(read.status);
}

int writeDisketteTrack(Run& run, int drive, std::uint8_t cylinder, std::uint8_t head,
                       std::uint8_t sector, std::uint8_t count,
                       std::span<const std::uint8_t> buffer) {
    drive = physicalDrive(run, drive);
    int status = resetDisketteDrive(run, drive) & 0xFF;
    if (status != kBiosOk) {
        return bothBytes(static_cast<std::uint8_t>(status));
    }
    int ax = biosWriteSectors(run, drive, head, cylinder, sector, count, buffer);
    return bothBytes(static_cast<std::uint8_t>(ax >> 8));
}

int biosWriteSectors(Run& run, int drive, std::uint8_t head, std::uint8_t cylinder,
                     std::uint8_t sector, std::uint8_t count,
                     std::span<const std::uint8_t> buffer) {
    DisketteDrives& drives = run.platform.diskettes;
    drives.parameterTable[kParameterLastSector] = count;
    BiosTransfer written = biosDisketteWrite(drives, drive, cylinder, head, sector, count, buffer);
    return written.status << 8 | written.sectors;
}

}  // namespace regen
