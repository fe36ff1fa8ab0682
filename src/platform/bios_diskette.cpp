// BIOS diskette services over image files and block devices.
#include "platform/bios_diskette.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "platform/disk_files.h"
#include "platform/host_io.h"

namespace regen {

namespace {

bool validDrive(const DisketteDrives& drives, int drive) {
    return drive >= 0 && drive < kDisketteDriveCount && drives.drives[drive].attached;
}

bool sameIdentity(const DisketteIdentity& a, const DisketteIdentity& b) {
    return a.present == b.present && a.device == b.device && a.inode == b.inode &&
           a.specialDevice == b.specialDevice && sameTime(a.modified, b.modified) &&
           a.size == b.size;
}

DisketteIdentity identityOf(const DiskFileFacts& facts) {
    DisketteIdentity identity;
    identity.present = true;
    identity.device = facts.volume;
    identity.inode = facts.file;
    identity.specialDevice = facts.special;
    identity.modified = facts.modified;
    identity.size = facts.size;
    return identity;
}

// Geometry of a diskette: a regular image by its size first, a device by its boot sector first;
// each falls back on the other.
std::optional<DisketteGeometry> findGeometry(int fd, const DiskFileFacts& facts) {
    const std::uint64_t size = facts.size;
    auto bySize = standardDisketteGeometry(size);
    if (bySize && !facts.device) {
        return bySize;
    }
    std::array<std::uint8_t, kBootGeometryEnd> boot{};
    if (size >= kMinDisketteSectorSize && readFullyAt(fd, boot.data(), boot.size(), 0)) {
        if (auto byBoot = bootSectorGeometry(boot)) {
            return byBoot;
        }
    }
    return bySize;
}

void releaseHeld(HeldImage& held) {
    if (held.fd >= 0) {
        ::close(held.fd);
    }
    held.fd = -1;
    held.writable = false;
    held.path.clear();
}

// The image file held open for the drive when it is still the file at the path, and opened
// for what the operation needs.
bool heldStillThere(const DisketteDrive& unit, const DiskFileFacts& atPath, bool writing) {
    const HeldImage& held = unit.held;
    return held.fd >= 0 && !atPath.device && held.path == unit.hostPath &&
           held.device == atPath.volume && held.inode == atPath.file && (held.writable || !writing);
}

// Opens the diskette at the drive's path afresh: -1 with `status` set when it cannot be had
// as asked. An image file is kept open for the operations after this one.
int openAtPath(DisketteDrive& unit, bool writing, DiskFileFacts& facts, std::uint8_t& status) {
    releaseHeld(unit.held);
    // A device in use (a mounted file system) is not written to.
    int fd = openDiskFile(unit.hostPath, writing ? DiskOpen::Write : DiskOpen::Read);
    if (fd < 0 && writing &&
        (errno == EACCES || errno == EROFS || errno == EPERM || errno == EBUSY ||
         errno == ETXTBSY)) {
        // A diskette that can be read but not written is write-protected; one that cannot be
        // opened at all is missing.
        int readable = openDiskFile(unit.hostPath, DiskOpen::Read);
        if (readable >= 0) {
            ::close(readable);
            status = kBiosWriteProtected;
            return -1;
        }
    }
    if (fd >= 0 && !diskFileFacts(fd, facts)) {
        ::close(fd);
        fd = -1;
    }
    if (fd >= 0 && !facts.device && diskFilesMayStayOpen()) {
        unit.held.fd = fd;
        unit.held.writable = writing;
        unit.held.path = unit.hostPath;
        unit.held.device = facts.volume;
        unit.held.inode = facts.file;
    }
    status = kBiosOk;
    return fd;
}

// The diskette of the drive for one operation, and what it is now (`facts`); notices a
// replaced one. -1 with `status` set when there is no diskette to use. The descriptor goes
// back through doneWith.
int openDiskette(DisketteDrives& drives, int drive, bool writing, DiskFileFacts& facts,
                 std::uint8_t& status) {
    if (!validDrive(drives, drive)) {
        if (drive >= 0 && drive < kDisketteDriveCount) {
            drives.drives[drive].soughtWithoutDiskette = true;
        }
        status = kBiosNotReady;
        return -1;
    }
    DisketteDrive& unit = drives.drives[drive];
    // One look at the path tells whether the image held open is still the diskette there; an
    // image replaced by another file, or changed in place, shows in it as well.
    DiskFileFacts atPath;
    const bool found = unit.held.fd >= 0 && diskPathFacts(unit.hostPath, atPath);
    int fd = -1;
    status = kBiosOk;
    if (found && heldStillThere(unit, atPath, writing)) {
        fd = unit.held.fd;
        facts = atPath;
    } else {
        fd = openAtPath(unit, writing, facts, status);
        if (fd < 0 && status == kBiosWriteProtected) {
            return -1;
        }
    }
    if (fd < 0) {
        if (unit.seen.present) {
            unit.changeLine = true;  // the diskette was taken out
        }
        unit.seen = DisketteIdentity{};
        unit.geometry.reset();
        status = kBiosNotReady;
        return -1;
    }
    DisketteIdentity now = identityOf(facts);
    if (!sameIdentity(now, unit.seen)) {
        unit.changeLine = true;  // a diskette was put in, or another image stands at the path
        unit.seen = now;
        unit.geometry = findGeometry(fd, facts);
        unit.filesStale = true;
    }
    return fd;
}

// Ends an operation's use of the descriptor from openDiskette: a device is closed, an image
// file stays open.
void doneWith(const DisketteDrive& unit, int fd) {
    if (fd >= 0 && fd != unit.held.fd) {
        ::close(fd);
    }
}

bool takeChangeLine(DisketteDrive& unit) {
    bool changed = unit.changeLine;
    unit.changeLine = false;
    return changed;
}

// Where a transfer lies: its byte offset and the sectors it can move, bounded by the track's
// last sector in the parameter table and by the end of the image.
struct TransferPlace {
    std::uint8_t status = kBiosOk;
    std::uint64_t offset = 0;
    std::uint32_t sectors = 0;
};

TransferPlace placeTransfer(const DisketteDrives& drives, const DisketteDrive& unit,
                            std::uint8_t cylinder, std::uint8_t head, std::uint8_t sector,
                            std::uint8_t count, std::size_t bufferSize) {
    TransferPlace place;
    if (!unit.geometry) {
        place.status = kBiosSectorNotFound;  // nothing on it can be found: an unformatted disk
        return place;
    }
    const DisketteGeometry& geometry = *unit.geometry;
    if (count == 0 || std::size_t{count} * geometry.bytesPerSector > bufferSize) {
        place.status = kBiosBadCommand;
        return place;
    }
    std::uint32_t lastSector = std::min<std::uint32_t>(drives.parameterTable[kParameterLastSector],
                                                       geometry.sectorsPerTrack);
    if (cylinder >= geometry.cylinders || head >= geometry.heads || sector == 0 ||
        sector > lastSector) {
        place.status = kBiosSectorNotFound;
        return place;
    }
    place.offset = ((std::uint64_t{cylinder} * geometry.heads + head) * geometry.sectorsPerTrack +
                    (sector - 1u)) *
                   geometry.bytesPerSector;
    std::uint64_t inImage = unit.seen.size > place.offset
                                ? (unit.seen.size - place.offset) / geometry.bytesPerSector
                                : 0;
    place.sectors = static_cast<std::uint32_t>(
        std::min<std::uint64_t>({count, lastSector - sector + 1u, inImage}));
    if (place.sectors == 0) {
        place.status = kBiosSectorNotFound;
    }
    return place;
}

// The write-protect tab of an image file is its missing write permission, whoever runs the
// program; a device has its own.
bool writeProtected(const DiskFileFacts& facts) {
    return facts.writeProtected;
}

struct SectorAddress {
    std::uint8_t cylinder;
    std::uint8_t head;
    std::uint8_t sector;
    std::uint8_t count;
};

// Opens the drive for a transfer and places it: the descriptor, or -1 with the status in
// `place` when the transfer cannot start (no diskette, a change to report, write protection,
// an address outside the diskette).
int startTransfer(DisketteDrives& drives, int drive, bool writing, const SectorAddress& address,
                  std::size_t bufferSize, TransferPlace& place) {
    DiskFileFacts facts;
    int fd = openDiskette(drives, drive, writing, facts, place.status);
    if (fd < 0) {
        return -1;
    }
    DisketteDrive& unit = drives.drives[drive];
    if (takeChangeLine(unit)) {
        place.status = kBiosDiskChanged;
    } else if (writing && writeProtected(facts)) {
        place.status = kBiosWriteProtected;
    } else {
        place = placeTransfer(drives, unit, address.cylinder, address.head, address.sector,
                              address.count, bufferSize);
    }
    if (place.status != kBiosOk) {
        doneWith(unit, fd);
        return -1;
    }
    return fd;
}

// The result of a transfer that moved what it was placed for: short of the count asked for
// when the track or the image ended first.
BiosTransfer transferred(const TransferPlace& place, std::uint8_t count) {
    return {place.sectors < count ? kBiosSectorNotFound : kBiosOk,
            static_cast<std::uint8_t>(place.sectors)};
}

}  // namespace

HeldImage::HeldImage(HeldImage&& other) noexcept
    : fd(other.fd),
      writable(other.writable),
      path(std::move(other.path)),
      device(other.device),
      inode(other.inode) {
    other.fd = -1;
}

HeldImage& HeldImage::operator=(HeldImage&& other) noexcept {
    if (this != &other) {
        releaseHeld(*this);
        fd = other.fd;
        writable = other.writable;
        path = std::move(other.path);
        device = other.device;
        inode = other.inode;
        other.fd = -1;
    }
    return *this;
}

HeldImage::~HeldImage() {
    releaseHeld(*this);
}

void attachDiskette(DisketteDrives& drives, int drive, const std::string& hostPath) {
    attachDisketteStack(drives, drive, {hostPath});
}

void attachDisketteStack(DisketteDrives& drives, int drive,
                         const std::vector<std::string>& images) {
    if (drive < 0 || drive >= kDisketteDriveCount || images.empty()) {
        return;
    }
    DisketteDrive& unit = drives.drives[drive];
    unit = DisketteDrive{};
    unit.attached = true;
    unit.stack = images;
    unit.hostPath = images.front();
    std::uint8_t status = kBiosOk;
    DiskFileFacts facts;
    doneWith(unit, openDiskette(drives, drive, false, facts, status));
    unit.changeLine = false;  // a diskette put in before the run is no change
}

std::uint16_t biosEquipmentList(const DisketteDrives& drives) {
    bool onlyA = drives.drives[0].attached && !drives.drives[1].attached;
    int driveCount = onlyA ? 1 : 2;
    return static_cast<std::uint16_t>(kEquipmentDiskettes |
                                      ((driveCount - 1) << kEquipmentDriveCountShift));
}

std::uint8_t biosDisketteReset(DisketteDrives& drives, int drive) {
    std::uint8_t status = kBiosOk;
    DiskFileFacts facts;
    int fd = openDiskette(drives, drive, false, facts, status);
    if (fd < 0) {
        if (validDrive(drives, drive) && takeChangeLine(drives.drives[drive])) {
            return kBiosDiskChanged;  // the diskette was taken out: reported once as a change
        }
        return status;
    }
    doneWith(drives.drives[drive], fd);
    return takeChangeLine(drives.drives[drive]) ? kBiosDiskChanged : kBiosOk;
}

BiosTransfer biosDisketteRead(DisketteDrives& drives, int drive, std::uint8_t cylinder,
                              std::uint8_t head, std::uint8_t sector, std::uint8_t count,
                              std::span<std::uint8_t> buffer) {
    TransferPlace place;
    int fd =
        startTransfer(drives, drive, false, {cylinder, head, sector, count}, buffer.size(), place);
    if (fd < 0) {
        return {place.status, 0};
    }
    std::size_t bytes = std::size_t{place.sectors} * drives.drives[drive].geometry->bytesPerSector;
    bool done = readFullyAt(fd, buffer.data(), bytes, place.offset);
    doneWith(drives.drives[drive], fd);
    if (!done) {
        return {kBiosDriveFailure, 0};
    }
    return transferred(place, count);
}

BiosTransfer biosDisketteWrite(DisketteDrives& drives, int drive, std::uint8_t cylinder,
                               std::uint8_t head, std::uint8_t sector, std::uint8_t count,
                               std::span<const std::uint8_t> buffer) {
    TransferPlace place;
    int fd =
        startTransfer(drives, drive, true, {cylinder, head, sector, count}, buffer.size(), place);
    if (fd < 0) {
        return {place.status, 0};
    }
    DisketteDrive& unit = drives.drives[drive];
    std::size_t bytes = std::size_t{place.sectors} * unit.geometry->bytesPerSector;
    int failure = writeFullyAt(fd, buffer.data(), bytes, place.offset);
    DiskFileFacts facts;
    if (failure == 0 && diskFileFacts(fd, facts)) {
        if (facts.device) {
            failure = flushDiskFile(fd);  // a device reports its write errors here
        }
        unit.seen = identityOf(facts);  // our own write is no change of diskette
        unit.filesStale = true;         // but what the file system holds may be
    }
    doneWith(unit, fd);
    if (failure != 0) {
        bool protectedDisk = failure == EROFS || failure == EPERM || failure == EACCES;
        return {protectedDisk ? kBiosWriteProtected : kBiosDriveFailure, 0};
    }
    return transferred(place, count);
}

void markDisketteChanged(DisketteDrives& drives, int drive) {
    if (drive >= 0 && drive < kDisketteDriveCount) {
        drives.drives[drive].changeLine = true;
    }
}

namespace {

// The image as the host shows it now, or an absent one.
DisketteIdentity identityAt(const std::string& hostPath) {
    int fd = openDiskFile(hostPath, DiskOpen::Look);
    if (fd < 0) {
        return {};
    }
    DiskFileFacts facts;
    DisketteIdentity identity;
    if (diskFileFacts(fd, facts)) {
        identity = identityOf(facts);
    }
    ::close(fd);
    return identity;
}

// True when the image at `hostPath` holds a file at `dosPath` in its FAT file system.
bool imageHolds(const std::string& hostPath, const std::string& dosPath) {
    FatVolume look;
    if (fatOpenVolume(look, hostPath, false) != FatError::None) {
        return false;
    }
    auto entry = fatStat(look, dosPath);
    return entry.ok() && !entry.value.isDirectory();
}

// Which image of the stack a prompt wants: the one holding the file, searched from the one
// after the image in the drive; for the target the last one, so that the images before it,
// which hold the package, are never written to.
std::size_t wantedImage(DisketteDrive& unit, const DisketteWanted& wanted) {
    const std::size_t count = unit.stack.size();
    const std::size_t next = (unit.inserted + 1) % count;
    if (wanted.target) {
        if (!unit.targetImage) {
            unit.targetImage = count - 1;
        }
        return *unit.targetImage;
    }
    for (std::size_t step = 0; step < count; ++step) {
        std::size_t candidate = (next + step) % count;
        if (imageHolds(unit.stack[candidate], wanted.dosPath)) {
            return candidate;
        }
    }
    return next;
}

}  // namespace

std::string insertDiskette(DisketteDrives& drives, int drive, const DisketteWanted& wanted) {
    if (drive < 0 || drive >= kDisketteDriveCount) {
        return {};
    }
    DisketteDrive& unit = drives.drives[drive];
    unit.changeLine = true;  // the user may swap diskettes now
    if (!unit.attached || unit.stack.size() < 2) {
        return {};
    }
    unit.inserted = wantedImage(unit, wanted);
    unit.hostPath = unit.stack[unit.inserted];
    unit.filesStale = true;
    return unit.hostPath;
}

FatVolume* disketteFileSystem(DisketteDrives& drives, int drive) {
    if (drive < 0 || drive >= kDisketteDriveCount || !drives.drives[drive].attached) {
        return nullptr;
    }
    DisketteDrive& unit = drives.drives[drive];
    DisketteIdentity now = identityAt(unit.hostPath);
    if (!now.present) {
        unit.files.reset();
        return nullptr;
    }
    if (unit.files && !unit.filesStale && sameIdentity(now, unit.filesSeen)) {
        return unit.files.get();
    }
    if (unit.files && sameIdentity(identityAt(unit.filesPath), unit.filesSeen)) {
        // The diskette goes out of the drive as DOS lets it go: what its open files have
        // written is recorded in their directory entries first. Not when the image has been
        // changed meanwhile by other means (sector writes, another program): that would undo
        // them.
        (void)fatCommitOpenFiles(*unit.files);  // a failure shows in the files' own writes
    }
    unit.files = std::make_unique<FatVolume>();
    ++unit.fileMounts;
    if (fatOpenVolume(*unit.files, unit.hostPath, true) != FatError::None) {
        unit.files.reset();
        return nullptr;
    }
    unit.filesStale = false;
    unit.filesPath = unit.hostPath;
    unit.filesSeen = now;
    return unit.files.get();
}

void noteDisketteFilesWritten(DisketteDrives& drives, int drive) {
    if (drive < 0 || drive >= kDisketteDriveCount) {
        return;
    }
    DisketteDrive& unit = drives.drives[drive];
    DisketteIdentity now = identityAt(unit.hostPath);
    unit.filesSeen = now;
    if (unit.seen.present) {
        unit.seen = now;  // the sector layer's view: the same diskette, no swap
    }
}

}  // namespace regen
