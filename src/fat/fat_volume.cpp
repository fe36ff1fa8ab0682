// The FAT volume: the device, mounting, the FAT and its cluster chains, and open files.
#include "fat/fat_volume.h"

#include <algorithm>
#include <cerrno>

#include "format/boot_sector.h"
#include "format/little_endian.h"

namespace regen {

using namespace fat_internal;

namespace {

// The boot sector's layout is format/boot_sector.h's; what the file system needs of it beyond
// the parameter block is read here.
constexpr std::size_t kBootReadSize = 512;
// The shortest volume mountVolume accepts: its boot sector must reach to the end of the label
// field. A volume between this size and 512 bytes is read as far as it goes, and the rest of the
// buffer stays zero.
constexpr std::size_t kBootMinimumSize = kBootLabel + kBootLabelSize;
constexpr std::uint8_t kOldExtendedBootSignature = 0x28;  // a serial, but no label

// Cluster counts from which FAT16 and FAT32 are used.
constexpr std::uint32_t kFat16MinClusters = 4085;
// FAT16 therefore covers 4,085 to 65,524 clusters. The highest cluster number is then 65,525,
// which stays below the bad-cluster value 0xFFF7 (65,527), so a cluster number and a mark cannot
// be confused. FAT12 ends at number 4,085, below 0xFF7 (4,087).
constexpr std::uint32_t kFat32MinClusters = 65525;

// FAT entry values from which on a chain ends, and the one written to end one. The value just
// below (0xFF7, 0xFFF7) marks a bad cluster, which no chain may reach.
constexpr std::uint32_t kFat12EndFrom = 0xFF8;
constexpr std::uint32_t kFat16EndFrom = 0xFFF8;
// The written marks are the highest value an entry can hold, so isChainEnd recognises them by the
// same comparison that accepts the lower end values other programs write.
constexpr std::uint32_t kFat12End = 0xFFF;
constexpr std::uint32_t kFat16End = 0xFFFF;

// The size field of a directory entry has 32 bits, and so has a file's position here. fatWriteFile
// cuts a write at this limit, which keeps the sum of position and length from wrapping.
constexpr std::uint32_t kMaxFileSize = 0xFFFFFFFF;

// Diskettes of DOS 1, which carry no parameter block: their layout follows from the size and
// the media byte at the start of the FAT.
struct BpbLessDiskette {
    // The volume must have exactly this many bytes to match.
    std::uint64_t size;
    std::uint8_t media;
    std::uint8_t sectorsPerCluster;
    std::uint16_t rootEntries;
    std::uint16_t sectorsPerFat;
};
// The fields not listed are the same for the four: 512-byte sectors, one reserved sector, two
// FATs. For 160 KB that gives 320 sectors, of which 1 + 2 * 1 + 4 (64 entries of 32 bytes) come
// before the data, leaving 313 clusters.
constexpr BpbLessDiskette kBpbLessDiskettes[] = {
    {163840, 0xFE, 1, 64, 1},   // 160 KB
    {184320, 0xFC, 1, 64, 2},   // 180 KB
    {327680, 0xFF, 2, 112, 1},  // 320 KB
    {368640, 0xFD, 2, 112, 2},  // 360 KB
};

// Subtracting one flips the lowest set bit and those below it, so the AND is zero when just one
// bit was set: 8 & 7 is 0, but 6 & 5 is 4. Zero would pass that test too and is ruled out first,
// since the result guards a later divisor.
bool isPowerOfTwo(std::uint32_t value) {
    return value != 0 && (value & (value - 1)) == 0;
}

// A boot sector's FAT32 mark, behind the parameter block FAT32 extends.
constexpr std::size_t kFat32TypeOffset = 82;
// Five characters without the padding of the field, matching the length the comparison in
// layoutOfBootSector takes.
constexpr std::string_view kFat32Type = "FAT32";

std::string counted(std::uint64_t count, const char* what) {
    return std::to_string(count) + " " + what;
}

// Why a boot sector's parameter block describes no FAT12 or FAT16 file system, in words.
std::string parameterFault(const std::uint8_t* boot, const ImageBpb& bpb,
                           std::uint32_t totalSectors) {
    // Tested first, because a zeroed sector would otherwise be reported as giving 0 bytes per
    // sector, which tells the user less.
    if (std::all_of(boot, boot + kBootReadSize, [](std::uint8_t byte) { return byte == 0; })) {
        return "its boot sector is all zeros: it was never formatted";
    }
    if (!isDisketteSectorSize(bpb.bytesPerSector)) {
        return "its boot sector holds no FAT parameters: it gives " +
               counted(bpb.bytesPerSector, "bytes per sector");
    }
    // This also turns away 0, by which layoutOfBootSector divides when it counts the clusters.
    if (!isPowerOfTwo(bpb.sectorsPerCluster)) {
        return "its boot sector gives " + counted(bpb.sectorsPerCluster, "sectors per cluster");
    }
    if (bpb.reservedSectors == 0) {
        return "its boot sector gives 0 reserved sectors";
    }
    if (bpb.fatCount == 0) {
        return "its boot sector gives 0 FAT copies";
    }
    // The caller has already tried the 32-bit sector count, so 0 here means that both fields are
    // empty.
    if (totalSectors == 0) {
        return "its boot sector gives 0 sectors";
    }
    // An empty string means no fault; layoutOfBootSector tests for just that.
    return {};
}

// The layout a boot sector describes, checked for sense against itself; NotFat (or
// Unsupported, for FAT32) with the reason in `why` when it names no FAT12 or FAT16 file system.
FatResult<FatLayout> layoutOfBootSector(const std::uint8_t* boot, std::string& why) {
    const ImageBpb bpb = parseImageBpb(boot + kBootBpbOffset);
    FatLayout layout;
    layout.bytesPerSector = bpb.bytesPerSector;
    layout.sectorsPerCluster = bpb.sectorsPerCluster;
    layout.reservedSectors = bpb.reservedSectors;
    layout.fatCount = bpb.fatCount;
    layout.rootEntries = bpb.rootEntries;
    layout.totalSectors = bpb.totalSectors;
    // The 16-bit field cannot hold 65,536 sectors or more. Larger volumes leave it 0 and give the
    // count in the 32-bit field.
    if (layout.totalSectors == 0) {
        layout.totalSectors = readLe32(boot + kBootTotalSectors32);
    }
    layout.media = bpb.mediaDescriptor;
    layout.sectorsPerFat = bpb.sectorsPerFat;
    // The basic checks come before the arithmetic below, which divides by the sector size and the
    // cluster size. The assignment also empties `why` when there is no fault, so a reason left
    // from an earlier attempt does not survive.
    why = parameterFault(boot, bpb, layout.totalSectors);
    if (!why.empty()) {
        return fatFailure<FatLayout>(FatError::NotFat);
    }
    // Both counts must be 0 and the text must be there for the verdict FAT32. With the text
    // missing, the zero counts fall through to the next check and are reported as a fault in the
    // boot sector.
    if (layout.sectorsPerFat == 0 && layout.rootEntries == 0 &&
        std::string_view(reinterpret_cast<const char*>(boot + kFat32TypeOffset), 5) == kFat32Type) {
        why = "it is FAT32, which DOS never read";  // FAT32 keeps both counts elsewhere
        return fatFailure<FatLayout>(FatError::Unsupported);
    }
    if (layout.sectorsPerFat == 0 || layout.rootEntries == 0) {
        why = std::string("its boot sector gives 0 ") +
              (layout.sectorsPerFat == 0 ? "sectors per FAT" : "root directory entries");
        return fatFailure<FatLayout>(FatError::NotFat);
    }
    layout.clusterBytes = layout.bytesPerSector * layout.sectorsPerCluster;
    // Rounded up to whole sectors: 224 entries of 32 bytes are 7,168 bytes, 14 sectors of 512.
    // With one reserved sector and two FATs of nine, a 1.44 MB diskette has its root at sector 19
    // and its data from sector 33.
    std::uint64_t rootSectors =
        (std::uint64_t{layout.rootEntries} * kEntrySize + layout.bytesPerSector - 1) /
        layout.bytesPerSector;
    std::uint64_t rootStart =
        layout.reservedSectors + std::uint64_t{layout.fatCount} * layout.sectorsPerFat;
    std::uint64_t dataStart = rootStart + rootSectors;
    if (dataStart >= layout.totalSectors) {
        why = "its FATs and root directory do not fit in its " +
              counted(layout.totalSectors, "sectors");
        return fatFailure<FatLayout>(FatError::NotFat);
    }
    // The casts lose nothing: dataStart was just found to be below the 32-bit sector count, and
    // rootStart is not above dataStart.
    layout.rootStart = static_cast<std::uint32_t>(rootStart);
    layout.dataStart = static_cast<std::uint32_t>(dataStart);
    // Sectors left over after the last whole cluster belong to none. A 1.44 MB diskette gets 2,880
    // - 33 = 2,847 clusters of one sector.
    layout.clusterCount = (layout.totalSectors - layout.dataStart) / layout.sectorsPerCluster;
    if (layout.clusterCount == 0) {
        why = "it has no room for a data cluster";
        return fatFailure<FatLayout>(FatError::NotFat);
    }
    if (layout.clusterCount >= kFat32MinClusters) {
        why = "its " + counted(layout.clusterCount, "clusters") +
              " make it FAT32, which DOS never read";
        return fatFailure<FatLayout>(FatError::Unsupported);
    }
    // The cluster count decides the type, whatever the type text in the boot sector says. The
    // width of the FAT entries follows from it, so a wrong choice would misread the cluster
    // chains: 2,847 clusters mean FAT12.
    layout.type = layout.clusterCount < kFat16MinClusters ? FatType::Fat12 : FatType::Fat16;
    std::uint64_t entryBits = layout.type == FatType::Fat12 ? 12 : 16;
    // The FAT must have an entry for the highest cluster number, clusterCount + 1; the 2 added
    // below stands for the reserved entries 0 and 1. Nine sectors of 512 bytes hold 9 * 512 * 8 /
    // 12 = 3,072 entries, enough for 2,849. Without this check, looking up a high cluster could
    // run past the table.
    std::uint64_t fatEntries =
        std::uint64_t{layout.sectorsPerFat} * layout.bytesPerSector * 8 / entryBits;
    if (fatEntries < std::uint64_t{layout.clusterCount} + 2) {
        why = "its FAT of " + counted(layout.sectorsPerFat, "sectors") + " cannot hold its " +
              counted(layout.clusterCount, "clusters");
        return fatFailure<FatLayout>(FatError::NotFat);
    }
    return {FatError::None, layout};
}

// The boot sector a DOS 1 diskette would have had, when the volume is one; else nothing.
std::optional<std::array<std::uint8_t, kBootReadSize>> bpbLessBootSector(const FatVolume& volume) {
    // The tests are in order of cost: the FAT is read from the volume only when the size fits. The
    // FAT starts at byte 512, right behind the one boot sector, with the media byte and two bytes
    // of 0xFF. A failed read counts as no match.
    for (const auto& diskette : kBpbLessDiskettes) {
        std::array<std::uint8_t, 512> fatStart{};  // the first sector of the FAT
        if (volume.size != diskette.size ||
            deviceRead(volume, 512, fatStart.data(), fatStart.size()) != FatError::None ||
            fatStart[0] != diskette.media || fatStart[1] != 0xFF || fatStart[2] != 0xFF) {
            continue;
        }
        // The extended boot signature stays 0 in this made-up sector, so mountVolume and readLabel
        // take neither a serial nor a label from it.
        std::array<std::uint8_t, kBootReadSize> boot{};
        writeLe16(&boot[kBootBytesPerSector], 512);
        boot[kBootSectorsPerCluster] = diskette.sectorsPerCluster;
        writeLe16(&boot[kBootReservedSectors], 1);
        boot[kBootFatCount] = 2;
        writeLe16(&boot[kBootRootEntries], diskette.rootEntries);
        // The cast fits the table: the largest entry, 368,640 bytes, makes 720 sectors.
        writeLe16(&boot[kBootTotalSectors], static_cast<std::uint16_t>(diskette.size / 512));
        boot[kBootMediaDescriptor] = diskette.media;
        writeLe16(&boot[kBootSectorsPerFat], diskette.sectorsPerFat);
        return boot;
    }
    return std::nullopt;
}

// The field has a fixed width and no terminator, so the string is built with an explicit length.
// Blanks and zero bytes go from the end alone; a blank inside a label stays.
std::string trimmedLabel(const std::uint8_t* bytes) {
    std::string label(reinterpret_cast<const char*>(bytes), kBootLabelSize);
    while (!label.empty() && (label.back() == ' ' || label.back() == '\0')) {
        label.pop_back();
    }
    return label;
}

// The label the root directory holds, else the boot sector's.
FatError readLabel(FatVolume& volume, const std::uint8_t* boot) {
    // The boot sector's label is taken first as a fallback, then the root directory is searched,
    // and a label entry found there replaces it. A directory without one leaves the fallback in
    // place.
    volume.label.clear();
    // The older signature 0x28 comes with a serial but no label, so it is not accepted here,
    // although mountVolume accepts it for the serial.
    if (boot[kBootSignature] == kExtendedBootSignature) {
        volume.label = trimmedLabel(boot + kBootLabel);
        if (volume.label == "NO NAME") {
            volume.label.clear();  // what formatting programs write for a diskette without one
        }
    }
    DirectoryCursor cursor;
    if (FatError error = openCursor(volume, kRootDirectory, 0, cursor); error != FatError::None) {
        return error;
    }
    DirectorySlot slot;
    for (;;) {
        FatResult<bool> more = nextSlot(volume, cursor, slot);
        // One return serves two cases: a failed read hands on its error, and the end of the
        // directory hands on None, keeping the label from the boot sector.
        if (!more.ok() || !more.value) {
            return more.error;
        }
        const EntryBytes& entry = slot.bytes;
        // Slots of long names carry the volume label bit among their attributes, so they have to
        // be excluded before the bit means anything.
        if (!isFreeSlot(entry) && !isLongNameSlot(entry) &&
            (entryAttributes(entry) & kAttributeVolumeLabel)) {
            volume.label = trimmedLabel(entry.data());
            return FatError::None;
        }
    }
}

// Forgets the FAT as held in memory without writing it. Changes worth keeping must be settled
// before this is called, as fatCloseVolume does by closing the open files first.
void dropTables(FatVolume& volume) {
    volume.fat.clear();
    volume.committed.clear();
    volume.primaryOnDisk.clear();
    volume.backupOnDisk.clear();
    volume.primaryStale.clear();
    volume.backupStale.clear();
    volume.pendingClusters.clear();
}

// Clears what the last image left, reads the boot sector, derives the layout, loads the FAT, then
// reads serial and label. Clearing first means a refused image leaves no open files, tables, label
// or serial of the one before it. On a refusal `volume.refusal` holds the reason for
// fatMountProblem.
FatError mountVolume(FatVolume& volume) {
    volume.mounted = false;
    volume.openFiles.clear();
    dropTables(volume);
    volume.label.clear();
    volume.serial.reset();
    volume.refusal.clear();
    // Counted up before anything can fail, so a number remembered from before a mount differs
    // afterwards even when the mount was refused.
    ++volume.generation;
    std::array<std::uint8_t, kBootReadSize> boot{};
    if (volume.size < kBootMinimumSize) {
        volume.refusal =
            "it holds " + counted(volume.size, "bytes") + ", too few for a boot sector";
        return FatError::NotFat;
    }
    // A volume shorter than a full sector is read only to its end, since deviceRead fails a
    // request that reaches past it.
    std::size_t bootBytes = static_cast<std::size_t>(std::min<std::uint64_t>(volume.size, 512));
    if (FatError error = deviceRead(volume, 0, boot.data(), bootBytes); error != FatError::None) {
        volume.refusal = "its boot sector cannot be read";
        return error;
    }
    FatResult<FatLayout> layout = layoutOfBootSector(boot.data(), volume.refusal);
    // Just the verdict NotFat leads to the DOS 1 table; a boot sector recognised as FAT32 stays
    // unsupported. If the table does not help either, the first layout's error and reason stand.
    if (layout.error == FatError::NotFat) {
        if (auto dosOne = bpbLessBootSector(volume)) {
            boot = *dosOne;
            std::string ignored;  // the boot sector's own fault is the one to tell
            if (FatResult<FatLayout> old = layoutOfBootSector(boot.data(), ignored); old.ok()) {
                layout = old;
                volume.refusal.clear();
            }
        }
    }
    if (!layout.ok()) {
        return layout.error;
    }
    volume.layout = layout.value;
    const FatLayout& fat = volume.layout;
    // The layout is what the boot sector claims; this is what the image really holds. An image may
    // be shorter than claimed as long as its FATs and root directory are there in full.
    std::uint64_t volumeSectors = volume.size / fat.bytesPerSector;
    if (volumeSectors < fat.dataStart) {
        volume.refusal = "the image ends inside its FAT or root directory";
        return FatError::Corrupt;
    }
    // Clusters past the end of a cut-short image are never allocated.
    std::uint64_t whole = (volumeSectors - fat.dataStart) / fat.sectorsPerCluster;
    // The highest number that may be allocated, hence the 1 added to a count that starts at
    // cluster 2. A full 1.44 MB image gives 2,848; one cut to 1,000 sectors has 967 clusters left
    // and gives 968. An image that ends right at the data area gives 1, and allocateCluster then
    // finds no room.
    volume.lastUsableCluster =
        static_cast<std::uint32_t>(std::min<std::uint64_t>(whole, fat.clusterCount) + 1);
    // One sector, shared by reads and writes of partial sectors. Its contents mean nothing from
    // one operation to the next.
    volume.sectorBuffer.assign(fat.bytesPerSector, 0);
    volume.allocationHint = 2;
    if (FatError error = loadFat(volume); error != FatError::None) {
        volume.refusal = error == FatError::IoError
                             ? "its FAT cannot be read"
                             : "its FAT copies cannot be brought back in line";
        return error;
    }
    if (boot[kBootSignature] == kOldExtendedBootSignature ||
        boot[kBootSignature] == kExtendedBootSignature) {
        volume.serial = readLe32(&boot[kBootSerialOffset]);
    }
    // The flag goes up before the label is read through the directory functions and comes down
    // again if that fails, so a volume whose root directory is unreadable is not left mounted.
    volume.mounted = true;
    if (FatError error = readLabel(volume, boot.data()); error != FatError::None) {
        volume.mounted = false;
        volume.refusal = "its root directory cannot be read";
        return error;
    }
    return FatError::None;
}

// The volume's bytes in the host file as it stands now: a swapped image may differ in size.
FatError measureVolume(FatVolume& volume) {
    auto facts = volume.host.fileStatus(volume.file);
    if (!facts) {
        return FatError::IoError;
    }
    volume.blockDevice = facts->type == HostEntryType::Device;
    const std::uint64_t hostSize = facts->size;
    // Zero until the start is known to lie inside the file. If it does not, the size stays 0 and
    // deviceRead and deviceWrite refuse requests for data.
    volume.size = 0;
    if (volume.base > hostSize) {
        return FatError::IoError;
    }
    std::uint64_t available = hostSize - volume.base;
    // A size of 0 asks for the rest of the file. Another size is cut to what is there: with the
    // volume starting at byte 1,000 of a 5,000-byte file, asking for 6,000 gives 4,000.
    volume.size = volume.sizeAsked == 0 ? available : std::min(volume.sizeAsked, available);
    return FatError::None;
}

// The common end of opening by path and mounting a file already open. The previous volume is
// closed first, while its own file is still recorded. When measuring or mounting fails the new
// file stays attached, so fatRemount can try again, and an owned file is closed by fatCloseVolume
// later.
FatError attachFile(FatVolume& volume, HostFile file, bool owns, bool writable, std::uint64_t base,
                    std::uint64_t size) {
    fatCloseVolume(volume);
    volume.file = file;
    volume.ownsFile = owns;
    volume.writable = writable;
    volume.base = base;
    volume.sizeAsked = size;
    if (FatError error = measureVolume(volume); error != FatError::None) {
        return error;
    }
    return mountVolume(volume);
}

// As for the BIOS diskette: an image file without write permission for its owner is a
// write-protected diskette whoever runs the program, and so is a read-only device.
bool isWriteProtected(Host& host, HostFile file) {
    auto facts = host.fileStatus(file);
    // When the host cannot tell, the file counts as write-protected.
    return !facts || !facts->writable;
}

// Errors that say writing is refused while reading may still work. fatOpenVolume answers these by
// opening the file read only, and gives up on others.
bool isWriteRefusal(int error) {
    return error == EACCES || error == EROFS || error == EPERM || error == EBUSY ||
           error == ETXTBSY;
}

}  // namespace

// The switch has no default, so a compiler can warn when a new error lacks its text. The return
// behind it serves a value outside the enumeration.
const char* fatErrorName(FatError error) {
    switch (error) {
        case FatError::None:
            return "no error";
        case FatError::NotFound:
            return "file not found";
        case FatError::PathNotFound:
            return "path not found";
        case FatError::Exists:
            return "the name exists";
        case FatError::AccessDenied:
            return "access denied";
        case FatError::IsDirectory:
            return "is a directory";
        case FatError::NotDirectory:
            return "not a directory";
        case FatError::NotEmpty:
            return "directory not empty";
        case FatError::NoSpace:
            return "no space left on the diskette";
        case FatError::RootFull:
            return "root directory full";
        case FatError::InvalidName:
            return "invalid name";
        case FatError::WriteProtected:
            return "write-protected";
        case FatError::IoError:
            return "read or write failure";
        case FatError::Corrupt:
            return "damaged file system";
        case FatError::NotFat:
            return "no FAT file system";
        case FatError::Unsupported:
            return "unsupported file system";
        case FatError::InvalidHandle:
            return "invalid handle";
        case FatError::NotMounted:
            return "no file system mounted";
    }
    return "unknown error";
}

// Joins the error with the reason the last mount left in `volume.refusal`, so it has to be called
// before the volume is mounted again or the reason is lost.
std::string fatMountProblem(const FatVolume& volume, FatError error) {
    const std::string why = volume.refusal.empty() ? "" : " (" + volume.refusal + ")";
    switch (error) {
        case FatError::NotFat:
        case FatError::Unsupported:
            return "not a FAT12 or FAT16 file system" + why;
        case FatError::Corrupt:
            return "damaged file system" + why;
        default:
            return std::string("its file system cannot be read: ") + fatErrorName(error) + why;
    }
}

FatTimestamp fatTimestamp(const DosDateTime& when) {
    if (when.year < 1980) {
        return {static_cast<std::uint16_t>(1 << 5 | 1), 0};  // 1980-01-01, the first DOS date
    }
    // The year has seven bits counted from 1980, so 2107 is the last that fits. A later year is
    // written as 2107 with its month and day kept, instead of spilling out of the field.
    int year = std::min(when.year, 2107) - 1980;
    // Date and time are packed into 16 bits apiece, with seconds halved to fit five bits, so an
    // odd second is rounded down. 1999-12-31 23:59:58 becomes 19 << 9 | 12 << 5 | 31 = 0x279F and
    // 23 << 11 | 59 << 5 | 29 = 0xBF7D.
    return {static_cast<std::uint16_t>(year << 9 | when.month << 5 | when.day),
            static_cast<std::uint16_t>(when.hour << 11 | when.minute << 5 | when.second / 2)};
}

FatVolume::FatVolume(Host& volumeHost) : host(volumeHost) {}

// Closing writes the entries of files still open, but a destructor cannot report an error. A
// caller that must know whether the data arrived calls fatCommitOpenFiles or closes the files
// first.
FatVolume::~FatVolume() {
    fatCloseVolume(*this);
}

// --- The device ---

FatError deviceRead(const FatVolume& volume, std::uint64_t offset, std::uint8_t* bytes,
                    std::size_t count) {
    // The length is compared with what is left behind the offset, because offset + count could
    // wrap. The subtraction is reached only once the offset is known to be within the volume.
    if (!volume.file.isOpen() || offset > volume.size || count > volume.size - offset) {
        return FatError::IoError;
    }
    auto read = volume.host.readAt(volume.file, bytes, count, volume.base + offset);
    // A short read counts as a failure, so callers may use the whole buffer when they get None.
    if (!read || *read != count) {
        return FatError::IoError;
    }
    return FatError::None;
}

FatError deviceWrite(const FatVolume& volume, std::uint64_t offset, const std::uint8_t* bytes,
                     std::size_t count) {
    // Checked before the range, so a read-only volume answers with write protection wherever the
    // write was aimed.
    if (!volume.writable) {
        return FatError::WriteProtected;
    }
    if (!volume.file.isOpen() || offset > volume.size || count > volume.size - offset) {
        return FatError::IoError;
    }
    if (auto written = volume.host.writeAt(volume.file, bytes, count, volume.base + offset);
        !written) {
        // Host errors that mean the file may not be written become WriteProtected, EBADF among
        // them, which a file opened without write access gives. The rest are reported as a failing
        // device.
        const int error = written.error().code;
        bool refused = error == EROFS || error == EPERM || error == EACCES || error == EBADF;
        return refused ? FatError::WriteProtected : FatError::IoError;
    }
    return FatError::None;
}

// --- Mounting ---

FatError fatOpenVolume(FatVolume& volume, const std::string& hostPath, bool writable,
                       std::uint64_t base, std::uint64_t size) {
    // The old volume is closed before the new path is tried, so a failed open leaves nothing
    // mounted.
    fatCloseVolume(volume);
    Host& host = volume.host;
    HostFile file;
    if (writable) {
        // A device in use (a mounted file system) is not written to behind its back.
        auto opened = host.openFile(kWorkingDirectory, hostPath, HostOpen::ImageWrite);
        // A refusal to open for writing is not the end: `file` stays closed and the read-only open
        // below gets its turn. A missing file or another error ends here.
        if (!opened && !isWriteRefusal(opened.error().code)) {
            return opened.error().code == ENOENT ? FatError::NotFound : FatError::IoError;
        }
        if (opened) {
            file = *opened;
            // The host may let a privileged user open a file for writing that its permissions
            // protect. That file is closed again and reopened read only below, so the diskette
            // behaves the same for whoever runs the program.
            if (isWriteProtected(host, file)) {
                host.closeFile(file);
                file = HostFile{};
            }
        }
    }
    const bool forWriting = file.isOpen();
    if (!forWriting) {
        auto opened = host.openFile(kWorkingDirectory, hostPath, HostOpen::Image);
        if (!opened) {
            return opened.error().code == ENOENT ? FatError::NotFound : FatError::IoError;
        }
        file = *opened;
    }
    return attachFile(volume, file, true, forWriting, base, size);
}

// The volume does not own this file: fatCloseVolume leaves it open, and the caller must keep it
// open for as long as the volume uses it.
FatError fatMountFile(FatVolume& volume, HostFile file, bool writable, std::uint64_t base,
                      std::uint64_t size) {
    return attachFile(volume, file, false, writable, base, size);
}

FatError fatRemount(FatVolume& volume) {
    if (!volume.file.isOpen()) {
        return FatError::NotMounted;
    }
    // Open files are forgotten without writing their entries, because the image behind the file
    // may have been swapped and the entries' places belong to the old one. This comes before
    // measuring, so old handles are invalid even if that fails.
    volume.mounted = false;
    volume.openFiles.clear();
    if (FatError error = measureVolume(volume); error != FatError::None) {
        return error;
    }
    return mountVolume(volume);
}

// The order matters: open files are closed while the volume is still mounted and its host file
// open, since this writes their entries; then the host file goes, and the tables last. Errors from
// closing the files are dropped. Calling it on a volume already closed does no harm.
void fatCloseVolume(FatVolume& volume) {
    for (std::uint32_t slot = 0; slot < volume.openFiles.size(); ++slot) {
        if (volume.openFiles[slot].inUse && volume.mounted) {
            (void)fatCloseFile(volume, {slot, volume.openFiles[slot].serial});
        }
    }
    if (volume.ownsFile && volume.file.isOpen()) {
        volume.host.closeFile(volume.file);
    }
    volume.file = HostFile{};
    volume.ownsFile = false;
    volume.mounted = false;
    volume.openFiles.clear();
    dropTables(volume);
}

// --- The FAT ---

namespace fat_internal {

// FAT12 packs two entries into three bytes, so entry n starts at byte n + n / 2. An even entry is
// the low 12 bits of the two bytes there, an odd one the high 12. With bytes 3 to 5 holding 03 40
// 00, cluster 2 reads 0x4003 & 0xFFF = 3 and cluster 3 reads 0x0040 >> 4 = 4.
std::uint32_t tableEntry(const FatVolume& volume, const std::vector<std::uint8_t>& table,
                         std::uint32_t cluster) {
    if (volume.layout.type == FatType::Fat16) {
        return readLe16(&table[std::size_t{cluster} * 2]);
    }
    std::uint32_t pair = readLe16(&table[cluster + cluster / 2]);
    return (cluster & 1) != 0 ? pair >> 4 : pair & 0xFFF;
}

// The counterpart of tableEntry. In FAT12 the two bytes also hold four bits of a neighbouring
// entry, which are masked out and put back. Setting cluster 3 to 0xFFF where the pair is 0x0040
// writes 0xFFF0, and the low four bits stay with cluster 2.
void setTableEntry(const FatVolume& volume, std::vector<std::uint8_t>& table, std::uint32_t cluster,
                   std::uint32_t value) {
    if (volume.layout.type == FatType::Fat16) {
        writeLe16(&table[std::size_t{cluster} * 2], static_cast<std::uint16_t>(value));
        return;
    }
    const std::size_t at = cluster + cluster / 2;
    std::uint32_t pair = readLe16(&table[at]);
    pair = (cluster & 1) != 0 ? (pair & 0x000F) | (value & 0xFFF) << 4
                              : (pair & 0xF000) | (value & 0xFFF);
    writeLe16(&table[at], static_cast<std::uint16_t>(pair));
}

std::uint32_t fatEntryValue(const FatVolume& volume, std::uint32_t cluster) {
    return tableEntry(volume, volume.fat, cluster);
}

// The limit depends on the type: 0xFF8 ends a chain in FAT12 but is an ordinary cluster number in
// FAT16.
bool isChainEnd(const FatVolume& volume, std::uint32_t value) {
    return value >= (volume.layout.type == FatType::Fat12 ? kFat12EndFrom : kFat16EndFrom);
}

std::uint32_t chainEndMark(const FatVolume& volume) {
    return volume.layout.type == FatType::Fat12 ? kFat12End : kFat16End;
}

// The FAT sectors that hold the first and the last byte of an entry. They are mostly the same one,
// but a FAT12 entry can straddle two: with 512-byte sectors cluster 341 starts at byte 511 and
// ends at 512, so it needs sectors 0 and 1.
std::pair<std::size_t, std::size_t> entrySectors(const FatVolume& volume, std::uint32_t cluster) {
    const std::size_t at =
        volume.layout.type == FatType::Fat16 ? std::size_t{cluster} * 2 : cluster + cluster / 2;
    return {at / volume.layout.bytesPerSector, (at + 1) / volume.layout.bytesPerSector};
}

// Changes `committed`, the table that is meant for the volume, and marks the sectors touched as
// stale for the first copy and the backups alike. Nothing is written here; that happens when the
// copies are flushed or settled.
void setCommittedEntry(FatVolume& volume, std::uint32_t cluster, std::uint32_t value) {
    setTableEntry(volume, volume.committed, cluster, value);
    const auto [first, second] = entrySectors(volume, cluster);
    volume.primaryStale[first] = volume.primaryStale[second] = true;
    volume.backupStale[first] = volume.backupStale[second] = true;
}

// `fat` is the state this program works with and takes the change at once. `committed` follows
// unless the cluster is pending, meaning it belongs to a file whose directory entry does not name
// it yet.
void setFatEntry(FatVolume& volume, std::uint32_t cluster, std::uint32_t value) {
    setTableEntry(volume, volume.fat, cluster, value);
    if (!volume.pendingClusters[cluster]) {
        setCommittedEntry(volume, cluster, value);
    }
}

FatError checkMounted(const FatVolume& volume) {
    return volume.mounted ? FatError::None : FatError::NotMounted;
}

FatError checkWritable(const FatVolume& volume) {
    if (!volume.mounted) {
        return FatError::NotMounted;
    }
    return volume.writable ? FatError::None : FatError::WriteProtected;
}

bool isDataCluster(const FatVolume& volume, std::uint32_t cluster) {
    // Entries 0 and 1 are reserved, so data clusters run from 2 to clusterCount + 1. The limit is
    // the layout's, not lastUsableCluster: a chain in a cut-short image may lead past its end, and
    // reading there fails in deviceRead.
    return cluster >= 2 && cluster <= volume.layout.clusterCount + 1;
}

FatResult<std::vector<std::uint32_t>> clusterChain(const FatVolume& volume,
                                                   std::uint32_t firstCluster) {
    std::vector<std::uint32_t> chain;
    // First cluster 0 is how an entry says that the file has no clusters. It is a valid, empty
    // chain and not damage.
    if (firstCluster == 0) {
        return {FatError::None, chain};
    }
    // Indexed by cluster number, so it needs two places more than there are clusters. Since a
    // repeated cluster ends the walk, the loop runs at most clusterCount + 1 times even on a
    // damaged FAT.
    std::vector<bool> seen(std::size_t{volume.layout.clusterCount} + 2, false);
    std::uint32_t cluster = firstCluster;
    for (;;) {
        // A number out of range, a cluster met twice (a loop) or a link into a free or bad
        // cluster all mean the chain cannot be trusted.
        if (!isDataCluster(volume, cluster) || seen[cluster]) {
            return fatFailure<std::vector<std::uint32_t>>(FatError::Corrupt);
        }
        seen[cluster] = true;
        chain.push_back(cluster);
        std::uint32_t next = fatEntryValue(volume, cluster);
        if (isChainEnd(volume, next)) {
            return {FatError::None, std::move(chain)};
        }
        cluster = next;
    }
}

void freeClusters(FatVolume& volume, std::span<const std::uint32_t> clusters) {
    for (std::uint32_t cluster : clusters) {
        // The pending mark has to go first. Otherwise setFatEntry would free the cluster in `fat`
        // alone, and `committed` would go on showing it as used.
        volume.pendingClusters[cluster] = false;
        setFatEntry(volume, cluster, 0);
    }
}

// Takes the next free cluster from the hint on, going round once, and links it behind `previous`
// unless that is 0. The cluster's old contents stay on the volume, so the caller must overwrite or
// clear them. Pending clusters are already taken in `fat`, so a second file cannot get them.
FatResult<std::uint32_t> allocateCluster(FatVolume& volume, std::uint32_t previous, bool pending) {
    std::uint32_t last = volume.lastUsableCluster;
    std::uint32_t usable = last >= 2 ? last - 1 : 0;  // clusters 2 to last
    std::uint32_t start =
        volume.allocationHint >= 2 && volume.allocationHint <= last ? volume.allocationHint : 2;
    for (std::uint32_t step = 0; step < usable; ++step) {
        // The remainder wraps the search back to cluster 2. With last = 10 there are 9 usable
        // clusters; starting at 9 the search tries 9, 10, 2, 3 and so on to 8, meeting each one
        // once.
        std::uint32_t cluster = 2 + (start - 2 + step) % usable;
        if (fatEntryValue(volume, cluster) != 0) {
            continue;
        }
        if (pending) {
            // Neither the cluster nor the link to it reach `committed` before the file's entry
            // names them.
            volume.pendingClusters[cluster] = true;
            setTableEntry(volume, volume.fat, cluster, chainEndMark(volume));
            if (previous != 0) {
                setTableEntry(volume, volume.fat, previous, cluster);
            }
        } else {
            setFatEntry(volume, cluster, chainEndMark(volume));
            if (previous != 0) {
                setFatEntry(volume, previous, cluster);
            }
        }
        // This may be one past the last cluster; the next call sees that it is out of range and
        // starts from 2.
        volume.allocationHint = cluster + 1;
        return {FatError::None, cluster};
    }
    return fatFailure<std::uint32_t>(FatError::NoSpace);
}

// Data clusters are numbered from 2, so `cluster` must be at least that or the subtraction wraps.
// On a 1.44 MB diskette cluster 5 is sector 33 + 3 = 36, byte 18,432.
std::uint64_t clusterOffset(const FatVolume& volume, std::uint32_t cluster) {
    const FatLayout& layout = volume.layout;
    return (layout.dataStart + std::uint64_t{cluster - 2} * layout.sectorsPerCluster) *
           layout.bytesPerSector;
}

FatError zeroCluster(FatVolume& volume, std::uint32_t cluster) {
    std::vector<std::uint8_t> zeros(volume.layout.bytesPerSector, 0);
    std::uint64_t start = clusterOffset(volume, cluster);
    for (std::uint32_t sector = 0; sector < volume.layout.sectorsPerCluster; ++sector) {
        FatError error = deviceWrite(volume, start + std::uint64_t{sector} * zeros.size(),
                                     zeros.data(), zeros.size());
        if (error != FatError::None) {
            return error;
        }
    }
    return FatError::None;
}

// An open file is known by the place of its directory entry. Unnamed files have no entry, so their
// offset says nothing and must not be compared.
bool isFileOpen(const FatVolume& volume, std::uint64_t entryOffset) {
    return std::any_of(volume.openFiles.begin(), volume.openFiles.end(),
                       [&](const FatOpenFile& file) {
                           return file.inUse && !file.unnamed && file.entryOffset == entryOffset;
                       });
}

FatTimestamp now(const FatVolume& volume) {
    return fatTimestamp(volume.clock != nullptr ? volume.clock() : volume.host.localNow());
}

}  // namespace fat_internal

FatResult<std::uint64_t> fatFreeBytes(const FatVolume& volume) {
    if (FatError error = checkMounted(volume); error != FatError::None) {
        return fatFailure<std::uint64_t>(error);
    }
    std::uint64_t freeClusters = 0;
    // Counting stops at the last cluster the image really holds, so a cut-short image does not
    // promise space it lacks. Pending clusters count as used, because `fat` already links them.
    for (std::uint32_t cluster = 2; cluster <= volume.lastUsableCluster; ++cluster) {
        freeClusters += fatEntryValue(volume, cluster) == 0 ? 1 : 0;
    }
    return {FatError::None, freeClusters * volume.layout.clusterBytes};
}

// --- Open files ---

namespace {

// Zeros for filling the gap when a file is written past its end.
constexpr std::array<std::uint8_t, kMaxDisketteSectorSize> kZeroSector{};

// A slot is used again after its file is closed. The serial tells the old handle from the new one,
// so a handle kept too long gets null instead of somebody else's file.
FatOpenFile* openFileOf(FatVolume& volume, FatHandle handle) {
    if (!volume.mounted || handle.slot >= volume.openFiles.size()) {
        return nullptr;
    }
    FatOpenFile& file = volume.openFiles[handle.slot];
    return file.inUse && file.serial == handle.serial ? &file : nullptr;
}

const FatOpenFile* openFileOf(const FatVolume& volume, FatHandle handle) {
    return openFileOf(const_cast<FatVolume&>(volume), handle);
}

// The open file behind a handle that may be written through.
FatError writableFileOf(FatVolume& volume, FatHandle handle, FatOpenFile*& file) {
    file = openFileOf(volume, handle);
    if (file == nullptr) {
        return FatError::InvalidHandle;
    }
    if (!file->writable) {
        return FatError::AccessDenied;
    }
    return checkWritable(volume);
}

FatHandle addOpenFile(FatVolume& volume, FatOpenFile file) {
    auto freeSlot = std::find_if(volume.openFiles.begin(), volume.openFiles.end(),
                                 [](const FatOpenFile& open) { return !open.inUse; });
    // The index is taken before emplace_back, which may invalidate the iterator. With no free slot
    // it equals the old size, which is where the new element lands.
    auto slot = static_cast<std::uint32_t>(freeSlot - volume.openFiles.begin());
    if (freeSlot == volume.openFiles.end()) {
        volume.openFiles.emplace_back();
    }
    file.inUse = true;
    file.serial = volume.nextHandleSerial++;
    // When the counter wraps round it goes on from 1, leaving 0 out.
    if (volume.nextHandleSerial == 0) {
        volume.nextHandleSerial = 1;
    }
    volume.openFiles[slot] = std::move(file);
    return {slot, volume.openFiles[slot].serial};
}

// A file may have several readers or a single writer. Opening for writing conflicts with whatever
// has the entry open, opening for reading just with a writer.
bool conflictsWithOpenFile(const FatVolume& volume, std::uint64_t entryOffset, bool writing) {
    return std::any_of(volume.openFiles.begin(), volume.openFiles.end(),
                       [&](const FatOpenFile& open) {
                           return open.inUse && !open.unnamed && open.entryOffset == entryOffset &&
                                  (writing || open.writable);
                       });
}

FatResult<FatHandle> createFile(FatVolume& volume, const ResolvedPath& place) {
    FatResult<std::uint64_t> slot = claimSlot(volume, place.parent);
    if (!slot.ok()) {
        return fatFailure<FatHandle>(slot.error);
    }
    FatOpenFile file;
    file.writable = true;
    file.entryOffset = slot.value;
    file.modified = now(volume);
    // The new entry goes to the volume at once with no clusters and size 0. Until a commit updates
    // it, the diskette shows an empty file, however much has been written.
    EntryBytes entry = newEntry(place.name, kAttributeArchive, file.modified, 0);
    FatError error = writeSlot(volume, slot.value, entry);
    if (error == FatError::None) {
        error = settleFat(volume);  // a directory grown for the entry
    }
    if (error != FatError::None) {
        return fatFailure<FatHandle>(error);
    }
    return {FatError::None, addOpenFile(volume, std::move(file))};
}

// Cuts an existing file to nothing as it is opened ("wb"): the entry lets go of the clusters
// before they are freed.
FatError truncateOnOpen(FatVolume& volume, FatOpenFile& file, EntryBytes entry) {
    file.modified = now(volume);
    setEntryCluster(entry, 0);
    setEntrySize(entry, 0);
    setEntryStamp(entry, file.modified);
    setEntryAttributes(entry, entryAttributes(entry) | kAttributeArchive);
    // The order keeps the entry from naming freed clusters: the backups announce the release, then
    // the entry lets go, and then freeClusters gives the clusters back. If the entry cannot be
    // written, the old file still has its chain in `fat`.
    if (FatError error = announceInBackups(volume, releasing(file.clusters));
        error != FatError::None) {
        return error;
    }
    if (FatError error = writeSlot(volume, file.entryOffset, entry); error != FatError::None) {
        (void)settleFat(volume);  // the copies alike again: nothing was let go
        return error;
    }
    freeClusters(volume, file.clusters);
    file.clusters.clear();
    file.entryCluster = 0;
    file.size = 0;
    return settleFat(volume);
}

FatResult<FatHandle> openExisting(FatVolume& volume, const FoundEntry& found, FatOpenMode mode) {
    const EntryBytes& entry = found.slot.bytes;
    bool writing = mode != FatOpenMode::Read;
    if ((entryAttributes(entry) & kAttributeDirectory) != 0) {
        return fatFailure<FatHandle>(FatError::IsDirectory);
    }
    // Read-only files can still be opened for reading; the sharing rule applies to both kinds of
    // access.
    if ((writing && (entryAttributes(entry) & kAttributeReadOnly) != 0) ||
        conflictsWithOpenFile(volume, found.slot.offset, writing)) {
        return fatFailure<FatHandle>(FatError::AccessDenied);
    }
    FatResult<std::vector<std::uint32_t>> chain = clusterChain(volume, entryCluster(entry));
    if (!chain.ok()) {
        return fatFailure<FatHandle>(chain.error);
    }
    FatOpenFile file;
    file.writable = writing;
    file.entryOffset = found.slot.offset;
    file.entryCluster = entryCluster(entry);
    file.clusters = std::move(chain.value);
    file.size = entrySize(entry);
    file.modified = entryStamp(entry);
    // Clusters needed for the size, rounded up: 1,025 bytes in clusters of 512 need 3. A shorter
    // chain is refused for writing alone; a reader gets the part that exists, and placeOf reports
    // the damage where the chain ends.
    std::uint64_t needed =
        (std::uint64_t{file.size} + volume.layout.clusterBytes - 1) / volume.layout.clusterBytes;
    if (writing && file.clusters.size() < needed) {
        return fatFailure<FatHandle>(FatError::Corrupt);  // a size its clusters cannot hold
    }
    if (mode == FatOpenMode::CreateTruncate) {
        if (FatError error = truncateOnOpen(volume, file, entry); error != FatError::None) {
            return fatFailure<FatHandle>(error);
        }
    }
    // Append sets the starting position and nothing more; a later seek can move it back into the
    // existing data.
    if (mode == FatOpenMode::Append) {
        file.position = file.size;
    }
    return {FatError::None, addOpenFile(volume, std::move(file))};
}

// Where a byte of an open file lies: the volume offset of its sector and its place in it.
struct FilePlace {
    FatError error = FatError::None;
    std::uint64_t sectorOffset = 0;
    std::uint32_t inSector = 0;
    std::uint32_t sectorsLeftInCluster = 0;  // whole sectors from this one to the cluster's end
};

// Example with clusters of two 512-byte sectors: position 1,700 is in the file's second cluster at
// byte 676, which is that cluster's second sector, byte 164, with one sector left. Callers limit a
// transfer to that count because the next cluster of the file may lie elsewhere.
FilePlace placeOf(const FatVolume& volume, const FatOpenFile& file, std::uint32_t position) {
    const FatLayout& layout = volume.layout;
    std::uint32_t index = position / layout.clusterBytes;
    if (index >= file.clusters.size()) {
        return {FatError::Corrupt};  // the size runs past the end of the chain
    }
    std::uint32_t inCluster = position % layout.clusterBytes;
    std::uint32_t sector = inCluster / layout.bytesPerSector;
    return {
        FatError::None,
        clusterOffset(volume, file.clusters[index]) + std::uint64_t{sector} * layout.bytesPerSector,
        inCluster % layout.bytesPerSector, layout.sectorsPerCluster - sector};
}

// Makes sure the cluster that holds `position` belongs to the file.
FatError reachCluster(FatVolume& volume, FatOpenFile& file, std::uint32_t position) {
    std::uint32_t index = position / volume.layout.clusterBytes;
    // An empty file passes 0 as the previous cluster, so its first cluster is linked to nothing.
    // If space runs out, clusters already taken stay with the file.
    while (file.clusters.size() <= index) {
        std::uint32_t previous = file.clusters.empty() ? 0 : file.clusters.back();
        // Taken in memory only until the file's entry names it.
        FatResult<std::uint32_t> cluster = allocateCluster(volume, previous, true);
        if (!cluster.ok()) {
            return cluster.error;
        }
        file.clusters.push_back(cluster.value);
    }
    return FatError::None;
}

// Writes `count` bytes at the position (zeros when `source` is null), a sector at a time or
// whole sectors at once. A sector only partly written keeps the file's bytes that were there and
// zeros past the end of the file.
FatResult<std::size_t> writeBytes(FatVolume& volume, FatOpenFile& file, const std::uint8_t* source,
                                  std::size_t count) {
    const std::uint32_t sectorSize = volume.layout.bytesPerSector;
    std::size_t done = 0;
    while (done < count) {
        if (FatError error = reachCluster(volume, file, file.position); error != FatError::None) {
            return {error, done};
        }
        FilePlace place = placeOf(volume, file, file.position);
        std::size_t left = count - done;
        std::size_t piece = 0;
        FatError error = FatError::None;
        // Whole sectors go straight from the caller's bytes to the volume, as many as the cluster
        // still has. Zeros have no source buffer of that length, so they take the other way, at
        // most a sector at a time.
        if (place.inSector == 0 && left >= sectorSize && source != nullptr) {
            piece =
                std::min<std::size_t>(left / sectorSize, place.sectorsLeftInCluster) * sectorSize;
            error = deviceWrite(volume, place.sectorOffset, source + done, piece);
        } else {
            piece = std::min<std::size_t>(left, sectorSize - place.inSector);
            std::uint8_t* sector = volume.sectorBuffer.data();
            // True if the sector begins before the end of the file. At position and size 700 the
            // sector starts at 512 and is read to keep its 188 bytes. At position and size 1,024
            // the sector is new, so it is filled with zeros, and what a deleted file left there
            // does not become part of this one.
            bool holdsData = file.position - place.inSector < file.size;
            if (holdsData && (place.inSector != 0 || piece < sectorSize)) {
                error = deviceRead(volume, place.sectorOffset, sector, sectorSize);
            } else {
                std::fill_n(sector, sectorSize, 0);
            }
            const std::uint8_t* from = source != nullptr ? source + done : kZeroSector.data();
            std::copy_n(from, piece, sector + place.inSector);
            // After a failed read the buffer does not hold the file's bytes, so writing it would
            // destroy data beside the piece.
            if (error == FatError::None) {
                error = deviceWrite(volume, place.sectorOffset, sector, sectorSize);
            }
        }
        if (error != FatError::None) {
            return {error, done};
        }
        // Position and size advance after each piece that was written, so on an error they agree
        // with the count returned. The entry on the volume is left for a later commit.
        done += piece;
        file.position += static_cast<std::uint32_t>(piece);
        file.size = std::max(file.size, file.position);
        file.dataChanged = true;
        file.entryPending = true;
    }
    return {FatError::None, done};
}

// Fills the file with zeros from its end up to its position.
FatError fillToPosition(FatVolume& volume, FatOpenFile& file) {
    if (file.position <= file.size) {
        return FatError::None;
    }
    std::uint32_t target = file.position;
    // writeBytes works from the current position, so that is moved back to the end of the data.
    // After a full fill it has arrived at the target by itself. After a failure it is put back,
    // and another attempt continues from the size reached.
    file.position = file.size;
    FatResult<std::size_t> filled = writeBytes(volume, file, nullptr, target - file.size);
    if (!filled.ok()) {
        file.position = target;
    }
    return filled.error;
}

// Writes the open file's size, first cluster, date and time into its directory entry, which
// must still be the one it was opened from; the first FAT copy takes its new clusters first.
FatError updateEntry(FatVolume& volume, FatOpenFile& file) {
    // The entry is read afresh so that fields this file does not own, such as its name, keep what
    // the volume has now. If the slot is free or its first cluster is not the one last seen, it
    // belongs to something else and is left alone.
    FatResult<EntryBytes> entry = readSlot(volume, file.entryOffset);
    if (!entry.ok()) {
        return entry.error;
    }
    EntryBytes& bytes = entry.value;
    if (isFreeSlot(bytes) || entryCluster(bytes) != file.entryCluster) {
        return FatError::Corrupt;
    }
    std::uint32_t firstCluster = file.clusters.empty() ? 0 : file.clusters.front();
    setEntryCluster(bytes, firstCluster);
    setEntrySize(bytes, file.size);
    setEntryStamp(bytes, file.modified);
    if (file.dataChanged) {
        setEntryAttributes(bytes, entryAttributes(bytes) | kAttributeArchive);
    }
    // The clusters enter `committed` and the first FAT copy before the entry names them. In the
    // other order an interruption could leave an entry that points to clusters marked free. The
    // remaining copies are the caller's task, through settleFat.
    publishClusters(volume, file.clusters);
    if (FatError error = flushPrimary(volume); error != FatError::None) {
        return error;
    }
    if (FatError error = writeSlot(volume, file.entryOffset, bytes); error != FatError::None) {
        return error;
    }
    // Updated only after the entry is written, so after an error the file still counts as pending
    // and a later commit tries again.
    file.entryCluster = firstCluster;
    file.entryPending = false;
    return FatError::None;
}

}  // namespace

FatResult<FatHandle> fatOpenFile(FatVolume& volume, std::string_view path, FatOpenMode mode) {
    bool writing = mode != FatOpenMode::Read;
    if (FatError error = writing ? checkWritable(volume) : checkMounted(volume);
        error != FatError::None) {
        return fatFailure<FatHandle>(error);
    }
    FatResult<ResolvedPath> place = resolvePath(volume, path);
    if (!place.ok() || place.value.isRoot) {
        return fatFailure<FatHandle>(place.ok() ? FatError::IsDirectory : place.error);
    }
    FatResult<FoundEntry> found = findEntry(volume, place.value.parent, place.value.name);
    bool creates = mode == FatOpenMode::CreateTruncate || mode == FatOpenMode::Append;
    // Just a missing name leads to a new file; a directory that cannot be read is an error and
    // must not be taken for an absent entry.
    if (found.error == FatError::NotFound && creates) {
        return createFile(volume, place.value);
    }
    if (!found.ok()) {
        return fatFailure<FatHandle>(found.error);
    }
    return openExisting(volume, found.value, mode);
}

// A file without a directory entry: its data goes to the volume, but its clusters are taken in
// memory alone. fatCommitUnnamedFile gives it a name, and fatCloseFile without that discards it.
FatResult<FatHandle> fatCreateUnnamedFile(FatVolume& volume) {
    if (FatError error = checkWritable(volume); error != FatError::None) {
        return fatFailure<FatHandle>(error);
    }
    FatOpenFile file;
    file.writable = true;
    file.unnamed = true;
    file.modified = now(volume);
    return {FatError::None, addOpenFile(volume, std::move(file))};
}

namespace {

// The entry an unnamed file takes over: an existing file of its name that may be replaced.
FatResult<std::optional<FoundEntry>> replacedByNewFile(FatVolume& volume, const ResolvedPath& place,
                                                       bool replaceReadOnly) {
    using Found = std::optional<FoundEntry>;
    FatResult<FoundEntry> found = findEntry(volume, place.parent, place.name);
    if (found.error == FatError::NotFound) {
        return {FatError::None, Found{}};
    }
    if (!found.ok()) {
        return fatFailure<Found>(found.error);
    }
    const std::uint8_t attributes = entryAttributes(found.value.slot.bytes);
    if ((attributes & kAttributeDirectory) != 0) {
        return fatFailure<Found>(FatError::IsDirectory);
    }
    // replaceReadOnly overrides the attribute but not the second test: an open file is not
    // replaced, since its handle would go on using clusters that are about to be freed.
    if (((attributes & kAttributeReadOnly) != 0 && !replaceReadOnly) ||
        isFileOpen(volume, found.value.slot.offset)) {
        return fatFailure<Found>(FatError::AccessDenied);
    }
    return {FatError::None, Found{std::move(found.value)}};
}

}  // namespace

// Gives an unnamed file its name, replacing an existing file in one write of its entry. Up to that
// write the old file is still the one the directory names. On success the handle is used up; on an
// error before the entry is written the file stays open and unnamed.
FatError fatCommitUnnamedFile(FatVolume& volume, FatHandle handle, std::string_view path,
                              FatTimestamp stamp, std::uint8_t attributes, bool replaceReadOnly) {
    FatOpenFile* file = nullptr;
    if (FatError error = writableFileOf(volume, handle, file); error != FatError::None) {
        return error;
    }
    if (!file->unnamed) {
        return FatError::InvalidHandle;
    }
    FatResult<ResolvedPath> place = resolvePath(volume, path);
    if (!place.ok() || place.value.isRoot) {
        return place.ok() ? FatError::IsDirectory : place.error;
    }
    FatResult<std::optional<FoundEntry>> replaced =
        replacedByNewFile(volume, place.value, replaceReadOnly);
    if (!replaced.ok()) {
        return replaced.error;
    }
    // Everything that can refuse comes before the first FAT copy takes the new clusters.
    EntryBytes entry{};
    std::uint64_t slot = 0;
    std::vector<std::uint32_t> oldClusters;
    if (replaced.value) {
        slot = replaced.value->slot.offset;
        entry = replaced.value->slot.bytes;  // its name, long name and case as they are
        FatResult<std::vector<std::uint32_t>> chain = clusterChain(volume, entryCluster(entry));
        if (!chain.ok()) {
            return chain.error;
        }
        // Kept aside until the new entry is written; freeing them sooner would leave the old file
        // without its data if a later step failed.
        oldClusters = std::move(chain.value);
    } else {
        FatResult<std::uint64_t> claimed = claimSlot(volume, place.value.parent);
        if (!claimed.ok()) {
            return claimed.error;
        }
        slot = claimed.value;
        entry = newEntry(place.value.name, 0, stamp, 0);
    }
    const std::uint32_t firstCluster = file->clusters.empty() ? 0 : file->clusters.front();
    // Bits outside the settable ones are dropped, so a caller cannot turn the entry into something
    // other than a file through its attributes.
    setEntryAttributes(entry, attributes & kAttributesSettable);
    setEntryStamp(entry, stamp);
    setEntryCluster(entry, firstCluster);
    setEntrySize(entry, file->size);
    // The new chain goes to the first FAT copy, then the backups show the old clusters released,
    // then the entry changes hands. Whichever step is the last to succeed, the entry names a chain
    // that the first copy still holds.
    publishClusters(volume, file->clusters);
    FatError error = flushPrimary(volume);
    if (error == FatError::None) {
        error = announceInBackups(volume, releasing(oldClusters));
    }
    if (error == FatError::None) {
        error = writeSlot(volume, slot, entry);  // the new file takes its name here
    }
    if (error != FatError::None) {
        // Still unnamed: its clusters leave the copies again where they reached them.
        for (std::uint32_t cluster : file->clusters) {
            // `fat` keeps the chain while `committed` shows the clusters free again, the state
            // they had before publishing. The caller can therefore try the commit again or close
            // the file to discard it.
            volume.pendingClusters[cluster] = true;
            setCommittedEntry(volume, cluster, 0);
        }
        (void)settleFat(volume);
        return error;
    }
    freeClusters(volume, oldClusters);
    *file = FatOpenFile{};
    return settleFat(volume);
}

FatResult<std::size_t> fatReadFile(FatVolume& volume, FatHandle handle,
                                   std::span<std::uint8_t> bytes) {
    FatOpenFile* file = openFileOf(volume, handle);
    if (file == nullptr) {
        return fatFailure<std::size_t>(FatError::InvalidHandle);
    }
    // At or past the end the count is 0, and the read succeeds with no bytes; that is how the end
    // of the file is told. The first test also keeps the subtraction from wrapping after a seek
    // beyond the end.
    std::size_t count = file->position >= file->size
                            ? 0
                            : std::min<std::size_t>(bytes.size(), file->size - file->position);
    const std::uint32_t sectorSize = volume.layout.bytesPerSector;
    std::size_t done = 0;
    while (done < count) {
        FilePlace place = placeOf(volume, *file, file->position);
        std::size_t left = count - done;
        std::size_t piece = 0;
        FatError error = place.error;
        if (error == FatError::None && place.inSector == 0 && left >= sectorSize) {
            piece =
                std::min<std::size_t>(left / sectorSize, place.sectorsLeftInCluster) * sectorSize;
            error = deviceRead(volume, place.sectorOffset, bytes.data() + done, piece);
        } else if (error == FatError::None) {
            // The first and last parts of a read may cover part of a sector. The volume is read in
            // whole sectors, so these go through the shared buffer.
            piece = std::min<std::size_t>(left, sectorSize - place.inSector);
            error = deviceRead(volume, place.sectorOffset, volume.sectorBuffer.data(), sectorSize);
            std::copy_n(volume.sectorBuffer.begin() + place.inSector, piece, bytes.data() + done);
        }
        if (error != FatError::None) {
            return {error, done};
        }
        done += piece;
        file->position += static_cast<std::uint32_t>(piece);
    }
    return {FatError::None, done};
}

FatResult<std::size_t> fatWriteFile(FatVolume& volume, FatHandle handle,
                                    std::span<const std::uint8_t> bytes) {
    FatOpenFile* file = nullptr;
    if (FatError error = writableFileOf(volume, handle, file); error != FatError::None) {
        return fatFailure<std::size_t>(error);
    }
    // A seek past the end leaves a gap, which is filled with zeros before the new bytes. This
    // happens even for an empty write, so writing nothing beyond the end makes the file longer.
    FatError error = fillToPosition(volume, *file);
    FatResult<std::size_t> written{error, 0};
    if (error == FatError::None) {
        // A file ends at 4 GiB less one byte; what does not fit finds no space.
        std::size_t room = kMaxFileSize - file->position;
        written = writeBytes(volume, *file, bytes.data(), std::min(bytes.size(), room));
        if (written.ok() && written.value < bytes.size()) {
            written.error = FatError::NoSpace;
        }
    }
    return written;  // its clusters reach the FAT copies when its entry names them
}

FatError fatSeekFile(FatVolume& volume, FatHandle handle, std::uint32_t position) {
    FatOpenFile* file = openFileOf(volume, handle);
    if (file == nullptr) {
        return FatError::InvalidHandle;
    }
    // Positions past the end are accepted. The file does not grow until something is written there
    // or it is truncated at that point.
    file->position = position;
    return FatError::None;
}

// Sets the file's end to its position. If that lies behind the present end, the file is extended
// with zeros, and its entry waits for a commit; a shorter file has its entry written at once.
FatError fatTruncateFile(FatVolume& volume, FatHandle handle) {
    FatOpenFile* file = nullptr;
    if (FatError error = writableFileOf(volume, handle, file); error != FatError::None) {
        return error;
    }
    if (file->position >= file->size) {
        return fillToPosition(volume, *file);
    }
    std::uint32_t clusterBytes = volume.layout.clusterBytes;
    // Clusters still needed, rounded up: position 1,025 with clusters of 512 keeps 3, position 0
    // keeps none. The sum is made in 64 bits because a position near 4 GiB would overflow 32.
    std::size_t keep = (std::uint64_t{file->position} + clusterBytes - 1) / clusterBytes;
    std::vector<std::uint32_t> cut(file->clusters.begin() + static_cast<std::ptrdiff_t>(keep),
                                   file->clusters.end());
    file->clusters.resize(keep);
    file->size = file->position;
    file->dataChanged = true;
    file->entryPending = true;
    if (!file->stampGiven) {
        file->modified = now(volume);
    }
    // The other copies show the chain cut before the entry takes the shorter size; the first
    // one after it.
    std::vector<std::pair<std::uint32_t, std::uint32_t>> changes = releasing(cut);
    // The last cluster kept must now end the chain. With nothing cut it does so already, and with
    // nothing kept there is no such cluster.
    if (keep > 0 && !cut.empty()) {
        changes.emplace_back(file->clusters.back(), chainEndMark(volume));
    }
    if (FatError error = announceInBackups(volume, changes); error != FatError::None) {
        return error;
    }
    if (FatError error = updateEntry(volume, *file); error != FatError::None) {
        (void)settleFat(volume);  // the copies alike again: nothing was let go
        return error;
    }
    // The clusters are given back only after the entry holds the shorter size, so a failure above
    // leaves them linked in `fat` and not open to another file.
    freeClusters(volume, cut);
    if (keep > 0) {
        setFatEntry(volume, file->clusters.back(), chainEndMark(volume));
    }
    return settleFat(volume);
}

FatResult<std::uint32_t> fatFilePosition(const FatVolume& volume, FatHandle handle) {
    const FatOpenFile* file = openFileOf(volume, handle);
    return file == nullptr ? fatFailure<std::uint32_t>(FatError::InvalidHandle)
                           : FatResult<std::uint32_t>{FatError::None, file->position};
}

// The size as written through this handle, which the directory entry may not show until the next
// commit.
FatResult<std::uint32_t> fatFileSize(const FatVolume& volume, FatHandle handle) {
    const FatOpenFile* file = openFileOf(volume, handle);
    return file == nullptr ? fatFailure<std::uint32_t>(FatError::InvalidHandle)
                           : FatResult<std::uint32_t>{FatError::None, file->size};
}

FatResult<FatTimestamp> fatFileDateTime(const FatVolume& volume, FatHandle handle) {
    const FatOpenFile* file = openFileOf(volume, handle);
    return file == nullptr ? fatFailure<FatTimestamp>(FatError::InvalidHandle)
                           : FatResult<FatTimestamp>{FatError::None, file->modified};
}

FatError fatSetFileDateTime(FatVolume& volume, FatHandle handle, FatTimestamp stamp) {
    FatOpenFile* file = openFileOf(volume, handle);
    if (file == nullptr) {
        return FatError::InvalidHandle;
    }
    // The volume must be writable, but the handle need not be: a file opened for reading can be
    // given a new date, which closing it then writes. The mark stampGiven keeps a later commit
    // from replacing that date with the current time.
    if (FatError error = checkWritable(volume); error != FatError::None) {
        return error;
    }
    file->modified = stamp;
    file->stampGiven = true;
    file->entryPending = true;
    return FatError::None;
}

FatError fatCommitFile(FatVolume& volume, FatHandle handle) {
    FatOpenFile* file = openFileOf(volume, handle);
    if (file == nullptr) {
        return FatError::InvalidHandle;
    }
    // This comes before the test for write protection, so that closing a file that was just read
    // succeeds on a read-only volume.
    if (!file->entryPending) {
        return FatError::None;
    }
    if (FatError error = checkWritable(volume); error != FatError::None) {
        return error;
    }
    if (file->unnamed) {
        return FatError::None;  // nothing names it yet
    }
    if (file->dataChanged && !file->stampGiven) {
        file->modified = now(volume);  // DOS stamps a written file as it closes it
    }
    if (FatError error = updateEntry(volume, *file); error != FatError::None) {
        return error;
    }
    // updateEntry has written the first FAT copy and the entry; this brings the other copies in
    // line.
    return settleFat(volume);
}

FatError fatCloseFile(FatVolume& volume, FatHandle handle) {
    FatOpenFile* file = openFileOf(volume, handle);
    if (file == nullptr) {
        return FatError::InvalidHandle;
    }
    if (file->unnamed) {
        freeClusters(volume, file->clusters);  // never on the volume: nothing to write
        *file = FatOpenFile{};
        return FatError::None;
    }
    // The slot is emptied whatever the commit returned, so the handle is gone even after an error.
    // A caller that wants to try again uses fatCommitFile before closing.
    FatError error = fatCommitFile(volume, handle);
    *file = FatOpenFile{};
    return error;
}

FatError fatCommitOpenFiles(FatVolume& volume) {
    FatError first = FatError::None;
    for (std::uint32_t slot = 0; slot < volume.openFiles.size(); ++slot) {
        const FatOpenFile& file = volume.openFiles[slot];
        // Files opened for reading are passed over, so a date set on one of them is written when
        // it is closed. Unnamed files have no entry to write.
        if (file.inUse && file.writable && !file.unnamed) {
            FatError error = fatCommitFile(volume, FatHandle{slot, file.serial});
            // An error does not stop the loop: the remaining files are still committed, and the
            // first error is the one reported.
            first = first == FatError::None ? error : first;
        }
    }
    return first;
}

}  // namespace regen
