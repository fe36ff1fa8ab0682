// Diskettes for --diskette: attaching them, and formatting a blank one for a new image file.
#include "cli/diskette_setup.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <vector>

#include "app/run.h"
#include "diskette/image_writer.h"
#include "format/little_endian.h"
#include "platform/host_io.h"
#include "stream/stream_layout.h"

namespace regen {

namespace {

// The boot sector of a blank diskette (fields in format/boot_sector.h), with a jump to a code
// that hands back to the BIOS: the diskette holds no system.
constexpr std::uint8_t kJump[] = {0xEB, 0x3C, 0x90};     // jmp short to offset 62; nop
constexpr std::uint8_t kBootCodeBytes[] = {0xCD, 0x18,   // int 18h: no system here
                                           0xEB, 0xFE};  // jmp $
constexpr std::uint8_t kBootMarkerBytes[] = {0x55, 0xAA};
constexpr std::size_t kDirectoryEntrySize = 32;
constexpr std::uint32_t kLargestFat12Clusters = 4084;

std::string errorText(int error = errno) {
    return std::strerror(error);
}

// Reads what the blank needs from the decoded stream: the image header and, from the first
// track, the boot sector's serial (the sectors of that track may come in any order).
std::optional<ImageDisketteType> readImageType(OpenedPackage& package) {
    Run& run = package.run;
    DisketteImageHeader header;
    if (package.runMode != kRunModeDisketteImage ||
        !readDisketteImageHeader(run.stream, run.services, header) ||
        !writableDisketteGeometry(header.bpb, kIoBufferSize)) {
        return std::nullopt;
    }
    ImageDisketteType type;
    type.bpbBytes = header.bpbBytes;
    type.bpb = header.bpb;
    std::vector<std::uint8_t> sector(header.bpb.bytesPerSector);
    for (unsigned n = 0; n < header.bpb.sectorsPerTrack; ++n) {
        SectorHeader place;
        if (!readSectorHeader(run.stream, run.services, place) ||
            readStream(run.stream, run.services, sector.data(), sector.size()) != sector.size()) {
            break;
        }
        if (place == SectorHeader{0, 0, 1}) {
            std::copy_n(sector.begin() + kBootSerialOffset, type.serial.size(),
                        type.serial.begin());
            break;
        }
    }
    return type;
}

std::vector<std::uint8_t> blankBootSector(const ImageDisketteType& type, bool fat12) {
    const ImageBpb& bpb = type.bpb;
    std::vector<std::uint8_t> boot(bpb.bytesPerSector, 0);
    std::copy(std::begin(kJump), std::end(kJump), boot.begin() + kBootJump);
    std::memcpy(boot.data() + kBootOemName, "REGEN   ", 8);
    std::copy(type.bpbBytes.begin(), type.bpbBytes.end(), boot.begin() + kBootBpbOffset);
    boot[kBootSignature] = kExtendedBootSignature;
    std::copy(type.serial.begin(), type.serial.end(), boot.begin() + kBootSerialOffset);
    std::memcpy(boot.data() + kBootLabel, "NO NAME    ", kBootLabelSize);
    std::memcpy(boot.data() + kBootFileSystemType, fat12 ? "FAT12   " : "FAT16   ", 8);
    std::copy(std::begin(kBootCodeBytes), std::end(kBootCodeBytes), boot.begin() + kBootCode);
    if (boot.size() >= kBootMarker + 2) {
        std::copy(std::begin(kBootMarkerBytes), std::end(kBootMarkerBytes),
                  boot.begin() + kBootMarker);
    }
    return boot;
}

// How the blank is laid out: FATs and root directory only where the parameters leave room for
// them; the boot sector alone already makes the diskette of the image's type.
struct BlankLayout {
    bool fatsFit = false;
    bool fat12 = true;
};

BlankLayout blankLayout(const ImageBpb& bpb) {
    const std::uint64_t sectorSize = bpb.bytesPerSector;
    const std::uint64_t rootSectors =
        (std::uint64_t{bpb.rootEntries} * kDirectoryEntrySize + sectorSize - 1) / sectorSize;
    const std::uint64_t systemSectors = std::uint64_t{bpb.reservedSectors} +
                                        std::uint64_t{bpb.fatCount} * bpb.sectorsPerFat +
                                        rootSectors;
    BlankLayout layout;
    layout.fatsFit =
        bpb.reservedSectors >= 1 && bpb.sectorsPerCluster != 0 && systemSectors <= bpb.totalSectors;
    const std::uint64_t clusters =
        layout.fatsFit ? (bpb.totalSectors - systemSectors) / bpb.sectorsPerCluster : 0;
    layout.fat12 = clusters <= kLargestFat12Clusters;
    return layout;
}

// Writes the blank's boot sector and the start of each FAT; 0 or the errno of the failure.
int writeBlank(int fd, const ImageDisketteType& type, const BlankLayout& layout) {
    const ImageBpb& bpb = type.bpb;
    const std::uint64_t sectorSize = bpb.bytesPerSector;
    if (int error = setHostFileSize(fd, bpb.totalSectors * sectorSize); error != 0) {
        return error;
    }
    std::vector<std::uint8_t> boot = blankBootSector(type, layout.fat12);
    if (int error = writeFullyAt(fd, boot.data(), boot.size(), 0); error != 0) {
        return error;
    }
    if (!layout.fatsFit) {
        return 0;
    }
    // Each FAT begins with the media descriptor and the end mark of the reserved cluster.
    std::vector<std::uint8_t> fatStart = {bpb.mediaDescriptor, 0xFF, 0xFF};
    if (!layout.fat12) {
        fatStart.push_back(0xFF);
    }
    for (unsigned fat = 0; fat < bpb.fatCount && bpb.sectorsPerFat != 0; ++fat) {
        std::uint64_t sector = bpb.reservedSectors + std::uint64_t{fat} * bpb.sectorsPerFat;
        if (int error = writeFullyAt(fd, fatStart.data(), fatStart.size(), sector * sectorSize);
            error != 0) {
            return error;
        }
    }
    return 0;
}

}  // namespace

std::optional<ImageDisketteType> probeDisketteImage(Platform& platform,
                                                    const std::string& programDosPath) {
    std::optional<ImageDisketteType> type;
    // The look into the package is no part of the run: the run's memory cap does not bind it.
    const std::size_t limit = platform.memory.limit;
    platform.memory.limit = 0;
    // A package that cannot be read is the run's to report: here it only gives no blank. The
    // run verifies every volume before it uses any of their bytes, and a blank made from a
    // damaged package is removed with the run's failure.
    (void)glanceAtPackage(platform, programDosPath,
                          [&](OpenedPackage& package) { type = readImageType(package); });
    platform.memory.limit = limit;
    return type;
}

HostResult createBlankDiskette(const std::string& path, const ImageDisketteType& type) {
    int fd = createHostFile(path);
    if (fd < 0) {
        return failed("cannot create " + path + ": " + errorText());
    }
    int error = writeBlank(fd, type, blankLayout(type.bpb));
    if (::close(fd) != 0 && error == 0) {
        error = errno;
    }
    if (error != 0) {
        (void)removeHostFile(path);
        return failed("cannot write " + path + ": " + errorText(error));
    }
    return kDone;
}

ImageDisketteType standardBlankDiskette() {
    // 1.44 MB: 512-byte sectors, a cluster a sector, one reserved sector, two FATs of nine
    // sectors, 224 root entries, 2,880 sectors, media 0xF0, 18 sectors a track, two heads.
    std::array<std::uint8_t, kBootGeometryEnd> boot{};
    writeLe16(boot.data() + kBootBytesPerSector, 512);
    boot[kBootSectorsPerCluster] = 1;
    writeLe16(boot.data() + kBootReservedSectors, 1);
    boot[kBootFatCount] = 2;
    writeLe16(boot.data() + kBootRootEntries, 224);
    writeLe16(boot.data() + kBootTotalSectors, 2880);
    boot[kBootMediaDescriptor] = 0xF0;
    writeLe16(boot.data() + kBootSectorsPerFat, 9);
    writeLe16(boot.data() + kBootSectorsPerTrack, 18);
    writeLe16(boot.data() + kBootHeadCount, 2);
    ImageDisketteType type;
    std::copy_n(boot.begin() + kBootBpbOffset, kBpbSize, type.bpbBytes.begin());
    type.bpb = parseImageBpb(type.bpbBytes.data());
    writeLe32(type.serial.data(), static_cast<std::uint32_t>(std::time(nullptr)));
    return type;
}

HostResult attachDiskettes(Platform& platform, DisketteSetup& setup,
                           const std::vector<DisketteStack>& stacks,
                           const std::vector<int>& mountedDrives) {
    setup.stacks = stacks;
    for (const DisketteStack& stack : stacks) {
        for (const std::string& image : stack.images) {
            const std::string named = std::string("--diskette ") +
                                      static_cast<char>('A' + stack.drive) + ":=" + image + ": ";
            const HostEntry entry = hostEntryAt(image);
            if (entry.type != HostEntryType::Missing) {
                if (entry.type != HostEntryType::File && entry.type != HostEntryType::Device) {
                    return failed(named + "neither an image file nor a block device");
                }
            } else if (entry.error != ENOENT) {
                return failed(named + errorText(entry.error));
            }
        }
        attachDisketteStack(platform.diskettes, stack.drive, stack.images);
        if (std::find(mountedDrives.begin(), mountedDrives.end(), stack.drive) ==
            mountedDrives.end()) {
            useDisketteDrive(platform.files, stack.drive);
        }
    }
    return kDone;
}

HostResult makeMissingDiskettes(Platform& platform, DisketteSetup& setup,
                                const std::string& programDosPath, int targetDrive) {
    for (const DisketteStack& stack : setup.stacks) {
        if (stack.drive != targetDrive) {
            continue;  // an image no run can write to is not made
        }
        bool made = false;
        for (const std::string& image : stack.images) {
            if (hostEntryAt(image).type != HostEntryType::Missing) {
                continue;
            }
            if (!setup.probed) {
                setup.imageType = probeDisketteImage(platform, programDosPath);
                setup.probed = true;
            }
            if (auto created = createBlankDiskette(
                    image, setup.imageType ? *setup.imageType : standardBlankDiskette());
                !created) {
                return created;
            }
            setup.createdFiles.push_back(image);
            made = true;
        }
        if (made) {
            attachDisketteStack(platform.diskettes, stack.drive, stack.images);  // anew, whole
        }
    }
    return kDone;
}

void finishDisketteSetup(const DisketteSetup& setup, int exitCode) {
    if (exitCode == 0) {
        return;
    }
    for (const auto& file : setup.createdFiles) {
        (void)removeHostFile(file);
    }
}

}  // namespace regen
