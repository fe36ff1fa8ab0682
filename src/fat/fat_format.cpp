// Blank diskettes.
#include "fat/fat_format.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <vector>

#include "format/little_endian.h"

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

std::vector<std::uint8_t> blankBootSector(const BlankDisketteType& type, bool fat12) {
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

}  // namespace

BlankDisketteType standardBlankDiskette(std::uint32_t now) {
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
    BlankDisketteType type;
    std::copy_n(boot.begin() + kBootBpbOffset, kBpbSize, type.bpbBytes.begin());
    type.bpb = parseImageBpb(type.bpbBytes.data());
    writeLe32(type.serial.data(), now);
    return type;
}

HostResult<> formatBlankDiskette(Host& host, HostFile file, const BlankDisketteType& type) {
    const ImageBpb& bpb = type.bpb;
    const BlankLayout layout = blankLayout(bpb);
    const std::uint64_t sectorSize = bpb.bytesPerSector;
    if (auto sized = host.setSize(file, bpb.totalSectors * sectorSize); !sized) {
        return sized;
    }
    std::vector<std::uint8_t> boot = blankBootSector(type, layout.fat12);
    if (auto written = host.writeAt(file, boot.data(), boot.size(), 0); !written) {
        return written;
    }
    if (!layout.fatsFit) {
        return kDone;
    }
    // Each FAT begins with the media descriptor and the end mark of the reserved cluster.
    std::vector<std::uint8_t> fatStart = {bpb.mediaDescriptor, 0xFF, 0xFF};
    if (!layout.fat12) {
        fatStart.push_back(0xFF);
    }
    for (unsigned fat = 0; fat < bpb.fatCount && bpb.sectorsPerFat != 0; ++fat) {
        std::uint64_t sector = bpb.reservedSectors + std::uint64_t{fat} * bpb.sectorsPerFat;
        if (auto written =
                host.writeAt(file, fatStart.data(), fatStart.size(), sector * sectorSize);
            !written) {
            return written;
        }
    }
    return kDone;
}

}  // namespace regen
