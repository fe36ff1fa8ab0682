// BIOS diskette services over image files and block devices.
#include "machine/bios_diskette.h"

#include <algorithm>
#include <cerrno>
#include <utility>

#include "format/little_endian.h"
#include "format/volume_frame.h"

namespace regen {

namespace {

bool validDrive(const DisketteDrives& drives, int drive) {
    return drive >= 0 && drive < kDisketteDriveCount && drives.drives[drive].attached;
}

bool isDevice(const HostStatus& facts) {
    return facts.type == HostEntryType::Device;
}

DisketteIdentity identityOf(const HostStatus& facts) {
    DisketteIdentity identity;
    identity.present = true;
    identity.device = facts.volume;
    identity.inode = facts.file;
    identity.specialDevice = facts.special;
    identity.modified = facts.modified;
    identity.size = facts.size;
    return identity;
}

// What stands at a path that can be a diskette: an image file or a device.
std::optional<HostStatus> diskPathFacts(Host& host, const std::string& hostPath) {
    auto facts = host.status(kWorkingDirectory, hostPath, true);
    if (!facts || (facts->type != HostEntryType::File && !isDevice(*facts))) {
        return std::nullopt;
    }
    return std::move(*facts);
}

// Geometry of a diskette: a regular image by its size first, a device by its boot sector first;
// each falls back on the other.
std::optional<DisketteGeometry> findGeometry(Host& host, HostFile file, const HostStatus& facts) {
    const std::uint64_t size = facts.size;
    auto bySize = standardDisketteGeometry(size);
    if (bySize && !isDevice(facts)) {
        return bySize;
    }
    std::array<std::uint8_t, kBootGeometryEnd> boot{};
    if (size >= kMinDisketteSectorSize) {
        auto read = host.readAt(file, boot.data(), boot.size(), 0);
        if (read && *read == boot.size()) {
            if (auto byBoot = bootSectorGeometry(boot)) {
                return byBoot;
            }
        }
    }
    return bySize;
}

// Forgets the file system of an image whose sectors changed under it: read again when next
// used, and what was open on it dropped unwritten, so as not to undo the change.
void dropMount(DisketteDrive& unit, const std::string& path) {
    for (MountedImage& mounted : unit.mounts) {
        if (mounted.path == path) {
            mounted.volume->openFiles.clear();
        }
    }
    std::erase_if(unit.mounts, [&](const MountedImage& mounted) { return mounted.path == path; });
}

// After a write of the drive's own: the image as the write left it is no change of diskette,
// though what its file system holds may be. The host's error, or 0.
int noteOwnWrite(Host& host, DisketteDrive& unit, HostFile file, int failure) {
    if (unit.held.runOwn && file == unit.held.file) {
        dropMount(unit, unit.hostPath);  // no look at it to keep up to date
        return failure;
    }
    if (auto facts = failure == 0 ? host.fileStatus(file) : hostFailed(failure)) {
        if (isDevice(*facts)) {
            auto synced = host.sync(file);  // a device reports its write errors here
            failure = synced ? 0 : synced.error().code;
        }
        unit.seen = identityOf(*facts);
        dropMount(unit, unit.hostPath);
    }
    return failure;
}

// Writes what the held image has gathered into its file: the host's error, or 0.
int landGatheredWrites(Host& host, DisketteDrive& unit) {
    HeldImage& held = unit.held;
    if (held.gathered.empty()) {
        return 0;
    }
    auto written =
        host.writeAt(held.file, held.gathered.data(), held.gathered.size(), held.gatheredAt);
    held.gathered.clear();
    int failure = written ? 0 : written.error().code;
    if (held.path == unit.hostPath) {
        failure = noteOwnWrite(host, unit, held.file, failure);
    } else {
        dropMount(unit, held.path);  // another image is in the drive: its view stays
    }
    if (unit.lostWrites == 0) {
        unit.lostWrites = failure;
    }
    return failure;
}

// Before anything reads an image other than through a write of the drive's: every drive's
// gathered writes go to their files. The host's error of the first that failed, or 0.
int landEveryGatheredWrite(DisketteDrives& drives) {
    int failure = 0;
    for (DisketteDrive& unit : drives.drives) {
        if (int landed = landGatheredWrites(drives.host, unit); failure == 0) {
            failure = landed;
        }
    }
    return failure;
}

// Lets go of the drive's held image, its gathered writes written first: the host's error of
// that, or 0.
int releaseHeld(Host& host, DisketteDrive& unit) {
    const int landed = landGatheredWrites(host, unit);
    if (unit.held.file.isOpen()) {
        host.closeFile(unit.held.file);
    }
    unit.held = HeldImage{};
    return landed;
}

// The image file held open for the drive when it is still the file at the path, and opened
// for what the operation needs.
bool heldStillThere(const DisketteDrive& unit, const HostStatus& atPath, bool writing) {
    const HeldImage& held = unit.held;
    return held.file.isOpen() && !isDevice(atPath) && held.path == unit.hostPath &&
           held.volume == atPath.volume && held.inode == atPath.file && (held.writable || !writing);
}

bool isWriteRefusal(int error) {
    return error == EACCES || error == EROFS || error == EPERM || error == EBUSY ||
           error == ETXTBSY;
}

// Opens the diskette at the drive's path afresh: nothing, with `status` set, when it cannot be
// had as asked. An image file is kept open for the operations after this one.
HostFile openAtPath(Host& host, DisketteDrive& unit, bool writing, bool runOwn, HostStatus& facts,
                    std::uint8_t& status) {
    (void)releaseHeld(host, unit);  // a failure of what it gathered shows as a change
    auto opened = host.openFile(kWorkingDirectory, unit.hostPath,
                                writing ? HostOpen::ImageWrite : HostOpen::Image);
    if (!opened && writing && isWriteRefusal(opened.error().code)) {
        // A diskette that can be read but not written is write-protected; one that cannot be
        // opened at all is missing.
        if (auto readable = host.openFile(kWorkingDirectory, unit.hostPath, HostOpen::Image)) {
            host.closeFile(*readable);
            status = kBiosWriteProtected;
            return HostFile{};
        }
    }
    status = kBiosOk;
    if (!opened) {
        return HostFile{};
    }
    auto known = host.fileStatus(*opened);
    if (!known || (known->type != HostEntryType::File && !isDevice(*known))) {
        host.closeFile(*opened);
        return HostFile{};
    }
    facts = std::move(*known);
    if (!isDevice(facts) && host.traits().imagesMayStayOpen) {
        unit.held = HeldImage{};
        unit.held.file = *opened;
        unit.held.writable = writing;
        unit.held.path = unit.hostPath;
        unit.held.volume = facts.volume;
        unit.held.inode = facts.file;
        unit.held.facts = facts;
        unit.held.runOwn = runOwn;
    }
    return *opened;
}

// The diskette of the drive for one operation, and what it is now (`facts`); notices a
// replaced one. Nothing, with `status` set, when there is no diskette to use. The file goes
// back through doneWith. `lookedAt`, when given, is what stood at the path at the reset just
// before, taken for the path's facts instead of a second look.
HostFile openDiskette(DisketteDrives& drives, int drive, bool writing, HostStatus& facts,
                      std::uint8_t& status, const DisketteLook* lookedAt = nullptr) {
    if (!validDrive(drives, drive)) {
        if (drive >= 0 && drive < kDisketteDriveCount) {
            drives.drives[drive].soughtWithoutDiskette = true;
        }
        status = kBiosNotReady;
        return HostFile{};
    }
    Host& host = drives.host;
    DisketteDrive& unit = drives.drives[drive];
    // An image the run made is the file held: its name is the run's own, and nothing else
    // writes it (a look at each track, an fstat before and after each write, was a tenth of a
    // run of 4 ms).
    const HeldImage& held = unit.held;
    if (held.file.isOpen() && held.runOwn && held.path == unit.hostPath &&
        (held.writable || !writing)) {
        facts = held.facts;
        status = kBiosOk;
        return held.file;
    }
    // One look at the path tells whether the image held open is still the diskette there; an
    // image replaced by another file, or changed in place, shows in it as well.
    std::optional<HostStatus> atPath;
    if (held.file.isOpen()) {
        atPath = lookedAt != nullptr ? lookedAt->atPath : diskPathFacts(host, unit.hostPath);
    }
    HostFile file;
    status = kBiosOk;
    if (atPath && heldStillThere(unit, *atPath, writing)) {
        file = unit.held.file;
        facts = std::move(*atPath);
    } else {
        const bool runOwn = drives.shownNames.contains(unit.hostPath);
        file = openAtPath(host, unit, writing, runOwn, facts, status);
        if (!file.isOpen() && status == kBiosWriteProtected) {
            return HostFile{};
        }
    }
    if (!file.isOpen()) {
        if (unit.seen.present) {
            unit.changeLine = true;  // the diskette was taken out
        }
        unit.seen = DisketteIdentity{};
        unit.geometry.reset();
        status = kBiosNotReady;
        return HostFile{};
    }
    DisketteIdentity now = identityOf(facts);
    if (now != unit.seen) {
        unit.changeLine = true;  // a diskette was put in, or another image stands at the path
        unit.seen = now;
        unit.geometry = findGeometry(host, file, facts);
    }
    return file;
}

// Ends an operation's use of the file from openDiskette: a device is closed, an image file
// stays open.
void doneWith(Host& host, const DisketteDrive& unit, HostFile file) {
    if (file.isOpen() && file != unit.held.file) {
        host.closeFile(file);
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
bool writeProtected(const HostStatus& facts) {
    return !facts.writable;
}

struct SectorAddress {
    std::uint8_t cylinder;
    std::uint8_t head;
    std::uint8_t sector;
    std::uint8_t count;
};

// Opens the drive for a transfer and places it: the file, or nothing with the status in
// `place` when the transfer cannot start (no diskette, a change to report, write protection,
// an address outside the diskette).
HostFile startTransfer(DisketteDrives& drives, int drive, bool writing,
                       const SectorAddress& address, std::size_t bufferSize, TransferPlace& place,
                       const DisketteLook* lookedAt) {
    HostStatus facts;
    HostFile file = openDiskette(drives, drive, writing, facts, place.status, lookedAt);
    if (!file.isOpen()) {
        return HostFile{};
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
        doneWith(drives.host, unit, file);
        return HostFile{};
    }
    return file;
}

// The result of a transfer that moved what it was placed for: short of the count asked for
// when the track or the image ended first.
BiosTransfer transferred(const TransferPlace& place, std::uint8_t count) {
    return {place.sectors < count ? kBiosSectorNotFound : kBiosOk,
            static_cast<std::uint8_t>(place.sectors)};
}

// Whether writes to the held image are gathered: decided at its first write, for an image the
// run made whose space the host can reserve (a change of its time no look ever sees).
bool gathersWrites(DisketteDrives& drives, DisketteDrive& unit, HostFile file) {
    HeldImage& held = unit.held;
    if (!held.file.isOpen() || file != held.file) {
        return false;
    }
    if (!held.gatherDecided) {
        held.gatherDecided = true;
        held.gathers = held.runOwn && drives.host.reserveSpace(held.file, unit.seen.size).ok();
        if (held.gathers) {
            held.gathered.reserve(kGatheredWriteLimit);
        }
    }
    return held.gathers;
}

// Adds a write to what the held image gathers, landing what it held first when this one does
// not follow on from it or would not fit, and all of it when this one reaches the image's
// end. The host's error of a landing, or 0.
int gatherWrite(Host& host, DisketteDrive& unit, const std::uint8_t* bytes, std::size_t count,
                std::uint64_t offset) {
    HeldImage& held = unit.held;
    if (!held.gathered.empty() && (held.gatheredAt + held.gathered.size() != offset ||
                                   held.gathered.size() + count > kGatheredWriteLimit)) {
        if (int failure = landGatheredWrites(host, unit); failure != 0) {
            return failure;
        }
    }
    if (held.gathered.empty()) {
        held.gatheredAt = offset;
    }
    held.gathered.insert(held.gathered.end(), bytes, bytes + count);
    dropMount(unit, unit.hostPath);  // its file system is read again once the bytes are in
    if (offset + count >= unit.seen.size || held.gathered.size() >= kGatheredWriteLimit) {
        return landGatheredWrites(host, unit);
    }
    return 0;
}

}  // namespace

DisketteDrives::~DisketteDrives() {
    for (DisketteDrive& unit : drives) {
        (void)releaseHeld(host, unit);  // a run that ends here has failed already
    }
}

int releaseDiskettes(DisketteDrives& drives) {
    int failure = 0;
    for (DisketteDrive& unit : drives.drives) {
        (void)releaseHeld(drives.host, unit);  // a failure is kept in lostWrites
        if (failure == 0) {
            failure = unit.lostWrites;
        }
        unit.mounts.clear();
    }
    return failure;
}

const std::string& shownImage(const DisketteDrives& drives, const std::string& hostPath) {
    auto shown = drives.shownNames.find(hostPath);
    return shown == drives.shownNames.end() ? hostPath : shown->second;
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
    (void)releaseHeld(drives.host, unit);  // a failure is kept in lostWrites
    const int lostWrites = unit.lostWrites;
    unit = DisketteDrive{};
    unit.lostWrites = lostWrites;
    unit.attached = true;
    unit.stack = images;
    unit.hostPath = images.front();
    std::uint8_t status = kBiosOk;
    HostStatus facts;
    doneWith(drives.host, unit, openDiskette(drives, drive, false, facts, status));
    unit.changeLine = false;  // a diskette put in before the run is no change
}

std::uint16_t biosEquipmentList(const DisketteDrives& drives) {
    bool onlyA = drives.drives[0].attached && !drives.drives[1].attached;
    int driveCount = onlyA ? 1 : 2;
    return static_cast<std::uint16_t>(kEquipmentDiskettes |
                                      ((driveCount - 1) << kEquipmentDriveCountShift));
}

std::uint8_t biosDisketteReset(DisketteDrives& drives, int drive, DisketteLook* look) {
    std::uint8_t status = kBiosOk;
    HostStatus facts;
    HostFile file = openDiskette(drives, drive, false, facts, status);
    if (look != nullptr) {
        look->atPath.reset();
        if (file.isOpen() && !isDevice(facts)) {
            look->atPath = facts;
        }
    }
    if (!file.isOpen()) {
        if (validDrive(drives, drive) && takeChangeLine(drives.drives[drive])) {
            return kBiosDiskChanged;  // the diskette was taken out: reported once as a change
        }
        return status;
    }
    doneWith(drives.host, drives.drives[drive], file);
    return takeChangeLine(drives.drives[drive]) ? kBiosDiskChanged : kBiosOk;
}

BiosTransfer biosDisketteRead(DisketteDrives& drives, int drive, std::uint8_t cylinder,
                              std::uint8_t head, std::uint8_t sector, std::uint8_t count,
                              std::span<std::uint8_t> buffer) {
    if (landEveryGatheredWrite(drives) != 0) {
        return {kBiosDriveFailure, 0};
    }
    TransferPlace place;
    HostFile file = startTransfer(drives, drive, false, {cylinder, head, sector, count},
                                  buffer.size(), place, nullptr);
    if (!file.isOpen()) {
        return {place.status, 0};
    }
    std::size_t bytes = std::size_t{place.sectors} * drives.drives[drive].geometry->bytesPerSector;
    auto read = drives.host.readAt(file, buffer.data(), bytes, place.offset);
    doneWith(drives.host, drives.drives[drive], file);
    if (!read || *read != bytes) {
        return {kBiosDriveFailure, 0};
    }
    return transferred(place, count);
}

BiosTransfer biosDisketteWrite(DisketteDrives& drives, int drive, std::uint8_t cylinder,
                               std::uint8_t head, std::uint8_t sector, std::uint8_t count,
                               std::span<const std::uint8_t> buffer,
                               const DisketteLook* afterReset) {
    TransferPlace place;
    HostFile file = startTransfer(drives, drive, true, {cylinder, head, sector, count},
                                  buffer.size(), place, afterReset);
    if (!file.isOpen()) {
        return {place.status, 0};
    }
    Host& host = drives.host;
    DisketteDrive& unit = drives.drives[drive];
    std::size_t bytes = std::size_t{place.sectors} * unit.geometry->bytesPerSector;
    int failure = 0;
    if (gathersWrites(drives, unit, file)) {
        failure = gatherWrite(host, unit, buffer.data(), bytes, place.offset);
    } else {
        auto written = host.writeAt(file, buffer.data(), bytes, place.offset);
        failure = noteOwnWrite(host, unit, file, written ? 0 : written.error().code);
    }
    doneWith(host, unit, file);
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
DisketteIdentity identityAt(Host& host, const std::string& hostPath) {
    auto file = host.openFile(kWorkingDirectory, hostPath, HostOpen::Look);
    if (!file) {
        return {};
    }
    DisketteIdentity identity;
    auto facts = host.fileStatus(*file);
    if (facts && (facts->type == HostEntryType::File || isDevice(*facts))) {
        identity = identityOf(*facts);
    }
    host.closeFile(*file);
    return identity;
}

// Reads exactly `count` bytes of an open file at `position`.
bool readFileAt(FatVolume& volume, FatHandle handle, std::uint32_t position, std::uint8_t* bytes,
                std::size_t count) {
    if (fatSeekFile(volume, handle, position) != FatError::None) {
        return false;
    }
    FatResult<std::size_t> read = fatReadFile(volume, handle, {bytes, count});
    return read.ok() && read.value == count;
}

// The volume a file is, read from its frame (trailer, then header); nothing for a file that is
// no volume of a package.
std::optional<VolumeMark> volumeMarkOf(FatVolume& volume, const std::string& dosPath) {
    FatResult<FatEntryInfo> entry = fatStat(volume, dosPath);
    if (!entry.ok() || entry.value.isDirectory() || entry.value.size < kVolumeFrameSize) {
        return std::nullopt;
    }
    FatResult<FatHandle> opened = fatOpenFile(volume, dosPath, FatOpenMode::Read);
    if (!opened.ok()) {
        return std::nullopt;
    }
    const std::uint32_t size = entry.value.size;
    std::array<std::uint8_t, kVolumeTrailerSize> trailer{};
    std::array<std::uint8_t, kVolumeHeaderSize> header{};
    std::optional<VolumeMark> mark;
    if (readFileAt(volume, opened.value, size - kVolumeTrailerSize, trailer.data(),
                   trailer.size())) {
        if (auto frame = volumeFrameOf(size, trailer);
            frame &&
            readFileAt(volume, opened.value, static_cast<std::uint32_t>(frame->prefixLength),
                       header.data(), header.size())) {
            mark = VolumeMark{header[kHeaderVolumeNumberOffset], header[kHeaderVolumeCountOffset],
                              readLe32(&header[kHeaderTimeStampOffset])};
        }
    }
    (void)fatCloseFile(volume, opened.value);  // read only: nothing to fail
    return mark;
}

bool marksMatch(const VolumeMark& wanted, const VolumeMark& found) {
    return found.number == wanted.number && (wanted.count == 0 || found.count == wanted.count) &&
           (wanted.timeStamp == 0 || found.timeStamp == wanted.timeStamp);
}

// True when the image at `hostPath` holds a file at `dosPath` in its FAT file system: the
// volume the wanted one names when it names one.
bool imageHolds(Host& host, const std::string& hostPath, const DisketteWanted& wanted) {
    FatVolume look(host);
    if (fatOpenVolume(look, hostPath, false) != FatError::None) {
        return false;
    }
    if (wanted.volume.number == 0) {
        auto entry = fatStat(look, wanted.dosPath);
        return entry.ok() && !entry.value.isDirectory();
    }
    std::optional<VolumeMark> found = volumeMarkOf(look, wanted.dosPath);
    return found && marksMatch(wanted.volume, *found);
}

// The image of the stack that holds the wanted file, searched from `from` on; nothing when none
// does.
std::optional<std::size_t> imageHolding(Host& host, const DisketteDrive& unit,
                                        const DisketteWanted& wanted, std::size_t from) {
    const std::size_t count = unit.stack.size();
    for (std::size_t step = 0; step < count; ++step) {
        const std::size_t candidate = (from + step) % count;
        if (imageHolds(host, unit.stack[candidate], wanted)) {
            return candidate;
        }
    }
    return std::nullopt;
}

// Which image of the stack a prompt wants: the one holding the file, searched from the one
// after the image in the drive; for the target the last one, so that the images before it,
// which hold the package, are never written to.
DisketteInsertion wantedImage(Host& host, DisketteDrive& unit, const DisketteWanted& wanted) {
    const std::size_t next = (unit.inserted + 1) % unit.stack.size();
    if (wanted.target) {
        if (!unit.targetImage) {
            unit.targetImage = unit.stack.size() - 1;
        }
        return {unit.stack[*unit.targetImage], true};
    }
    std::optional<std::size_t> holding = imageHolding(host, unit, wanted, next);
    return {unit.stack[holding.value_or(next)], holding.has_value()};
}

void putIn(DisketteDrive& unit, const std::string& image) {
    const auto at = std::find(unit.stack.begin(), unit.stack.end(), image);
    unit.inserted = static_cast<std::size_t>(at - unit.stack.begin());
    unit.hostPath = image;
}

MountedImage* mountOf(DisketteDrive& unit, const std::string& path) {
    auto found = std::find_if(unit.mounts.begin(), unit.mounts.end(),
                              [&](const MountedImage& mounted) { return mounted.path == path; });
    return found == unit.mounts.end() ? nullptr : &*found;
}

}  // namespace

DisketteInsertion insertDiskette(DisketteDrives& drives, int drive, const DisketteWanted& wanted) {
    if (drive < 0 || drive >= kDisketteDriveCount) {
        return {};
    }
    DisketteDrive& unit = drives.drives[drive];
    unit.changeLine = true;  // the user may swap diskettes now
    if (!unit.attached || unit.stack.size() < 2) {
        return {};
    }
    (void)landEveryGatheredWrite(drives);  // the images are looked into; failures are kept
    DisketteInsertion insertion = wantedImage(drives.host, unit, wanted);
    putIn(unit, insertion.image);
    return insertion;
}

std::string insertDisketteBeforeRun(DisketteDrives& drives, int drive,
                                    const DisketteWanted& wanted) {
    if (drive < 0 || drive >= kDisketteDriveCount || !drives.drives[drive].attached ||
        drives.drives[drive].stack.size() < 2) {
        return {};
    }
    DisketteDrive& unit = drives.drives[drive];
    (void)landEveryGatheredWrite(drives);  // the images are looked into; failures are kept
    std::optional<std::size_t> holding = imageHolding(drives.host, unit, wanted, unit.inserted);
    if (!holding || *holding == unit.inserted) {
        return {};
    }
    putIn(unit, unit.stack[*holding]);
    std::uint8_t status = kBiosOk;
    HostStatus facts;
    doneWith(drives.host, unit, openDiskette(drives, drive, false, facts, status));
    unit.changeLine = false;  // in the drive before the run began: no change to report
    return unit.hostPath;
}

FatVolume* disketteFileSystem(DisketteDrives& drives, int drive) {
    if (drive < 0 || drive >= kDisketteDriveCount || !drives.drives[drive].attached) {
        return nullptr;
    }
    DisketteDrive& unit = drives.drives[drive];
    unit.filesProblem.clear();
    (void)landEveryGatheredWrite(drives);  // the file system reads the image; failures are kept
    const DisketteIdentity now = identityAt(drives.host, unit.hostPath);
    if (!now.present) {
        return nullptr;
    }
    if (MountedImage* mounted = mountOf(unit, unit.hostPath)) {
        if (mounted->seen == now) {
            return mounted->volume.get();
        }
        // Changed by other means since (another program, another file at the path): read
        // again.
        dropMount(unit, unit.hostPath);
    }
    auto volume = std::make_unique<FatVolume>(drives.host);
    if (FatError error = fatOpenVolume(*volume, unit.hostPath, true); error != FatError::None) {
        unit.filesProblem =
            shownImage(drives, unit.hostPath) + ": " + fatMountProblem(*volume, error);
        return nullptr;
    }
    if (volume->repaired && drives.console != nullptr) {
        consoleNote(*drives.console,
                    "regen: " + shownImage(drives, unit.hostPath) +
                        ": a run cut short while it changed the file system left its FAT copies "
                        "differing; the change was finished or taken back\n");
    }
    unit.mounts.push_back(MountedImage{unit.hostPath, std::move(volume), {}, ++unit.mountCount});
    noteDisketteFilesWritten(drives, drive);  // a repair is no change of diskette either
    return unit.mounts.back().volume.get();
}

std::uint64_t disketteMountNumber(const DisketteDrives& drives, int drive) {
    if (drive < 0 || drive >= kDisketteDriveCount) {
        return 0;
    }
    const DisketteDrive& unit = drives.drives[drive];
    for (const MountedImage& mounted : unit.mounts) {
        if (mounted.path == unit.hostPath) {
            return mounted.number;
        }
    }
    return 0;
}

void noteDisketteFilesWritten(DisketteDrives& drives, int drive) {
    if (drive < 0 || drive >= kDisketteDriveCount) {
        return;
    }
    DisketteDrive& unit = drives.drives[drive];
    (void)landEveryGatheredWrite(drives);  // failures are kept
    DisketteIdentity now = identityAt(drives.host, unit.hostPath);
    if (MountedImage* mounted = mountOf(unit, unit.hostPath)) {
        mounted->seen = now;
    }
    if (unit.seen.present) {
        unit.seen = now;  // the sector layer's view: the same diskette, no swap
    }
}

}  // namespace regen
