// BIOS diskette access.
#include "diskette/bios_diskette.h"

namespace regen {

namespace {

// The single-drive rule: on a machine with one diskette drive, B: is the physical drive A:.
int physicalDrive(const DisketteDrives& drives, int drive) {
    // The BIOS equipment word stores the number of diskette drives less one, so a masked value of
    // zero means a single drive and turns drive 1 into 0; any other value leaves the drive as
    // given.
    std::uint16_t equipment = biosEquipmentList(drives);
    return (equipment & kEquipmentDriveCountMask) == 0 ? 0 : drive;
}

}  // namespace

BiosTransfer resetDisketteDrive(DisketteDrives& drives, int drive) {
    return {biosDisketteReset(drives, drive), 0};
}

BiosTransfer readDisketteSectors(DisketteDrives& drives, int drive, std::uint8_t cylinder,
                                 std::uint8_t head, std::uint8_t sector, std::uint8_t count,
                                 std::span<std::uint8_t> buffer) {
    // Mapped before the reset, so that the reset and the read address the same physical drive.
    drive = physicalDrive(drives, drive);
    BiosTransfer reset = resetDisketteDrive(drives, drive);
    if (reset.status == kBiosDiskChanged) {
        reset = resetDisketteDrive(drives, drive);
    }
    // A second changed status in a row also ends here, with zero sectors moved and the buffer
    // untouched.
    if (reset.status != kBiosOk) {
        return reset;
    }
    BiosTransfer read = biosDisketteRead(drives, drive, cylinder, head, sector, count, buffer);
    // The repeat asks for the whole count again from the same sector, with no reset between, and
    // its result goes back whatever it is.
    if (read.status == kBiosDiskChanged) {
        read = biosDisketteRead(drives, drive, cylinder, head, sector, count, buffer);
    }
    return read;
}

BiosTransfer writeDisketteTrack(DisketteDrives& drives, int drive, std::uint8_t cylinder,
                                std::uint8_t head, std::uint8_t sector, std::uint8_t count,
                                std::span<const std::uint8_t> buffer) {
    drive = physicalDrive(drives, drive);
    DisketteLook look;  // the write takes the reset's look at the image's path
    BiosTransfer reset = {biosDisketteReset(drives, drive, &look), 0};
    // Unlike the read, a changed status returns at once, before the parameter table or the
    // diskette is touched.
    if (reset.status != kBiosOk) {
        return reset;
    }
    // Head comes before cylinder in this call, the reverse of this function's own parameters; both
    // are bytes, so the compiler would not notice a swap.
    return biosWriteSectors(drives, drive, head, cylinder, sector, count, buffer, &look);
}

BiosTransfer biosWriteSectors(DisketteDrives& drives, int drive, std::uint8_t head,
                              std::uint8_t cylinder, std::uint8_t sector, std::uint8_t count,
                              std::span<const std::uint8_t> buffer,
                              const DisketteLook* afterReset) {
    // The entry is a sector number, so the count fits it for a transfer starting at sector 1: nine
    // sectors end at sector 9.
    drives.parameterTable[kParameterLastSector] = count;
    return biosDisketteWrite(drives, drive, cylinder, head, sector, count, buffer, afterReset);
}

}  // namespace regen
