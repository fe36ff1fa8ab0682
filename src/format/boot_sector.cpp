// Boot sector fields and diskette geometries.
#include "format/boot_sector.h"

#include "format/little_endian.h"

namespace regen {

namespace {

// Decodes the little-endian parameter fields of a boot sector and derives cylinder counts,
// geometries and type names from them. parseImageBpb copies the fields unjudged, so zeros and odd
// values reach whoever uses the result, while bootSectorGeometry checks what it reads and gives
// nothing when a value fails. The two lookups search the same table of standard diskettes.
constexpr std::uint32_t kLargestBiosAddress = 255;  // sectors a track and heads: one byte each

}  // namespace

ImageBpb parseImageBpb(const std::uint8_t* bpbBytes) {
    // Only bytes 11 to 27 are read through this pointer, so the caller need not hold the bytes
    // before them.
    const std::uint8_t* boot = bpbBytes - kBootBpbOffset;  // fields named by boot offset
    ImageBpb bpb;
    bpb.bytesPerSector = readLe16(boot + kBootBytesPerSector);
    bpb.sectorsPerCluster = boot[kBootSectorsPerCluster];
    bpb.reservedSectors = readLe16(boot + kBootReservedSectors);
    bpb.fatCount = boot[kBootFatCount];
    bpb.rootEntries = readLe16(boot + kBootRootEntries);
    bpb.totalSectors = readLe16(boot + kBootTotalSectors);
    bpb.mediaDescriptor = boot[kBootMediaDescriptor];
    bpb.sectorsPerFat = readLe16(boot + kBootSectorsPerFat);
    bpb.sectorsPerTrack = readLe16(boot + kBootSectorsPerTrack);
    bpb.headCount = readLe16(boot + kBootHeadCount);
    return bpb;
}

std::uint32_t bpbCylinders(const ImageBpb& bpb) {
    if (bpb.sectorsPerTrack == 0 || bpb.headCount == 0) {
        return 0;
    }
    // A partial last cylinder is lost: 2880 / 18 / 2 gives 80, and so does 2900 / 18 / 2.
    return std::uint32_t{bpb.totalSectors} / bpb.sectorsPerTrack / bpb.headCount;
}

std::string disketteTypeName(const ImageBpb& bpb) {
    // Widened first, because two 16-bit values multiply as int, which 65535 * 65535 overflows.
    const std::uint64_t size = std::uint64_t{bpb.totalSectors} * bpb.bytesPerSector;
    for (const auto& standard : kStandardDiskettes) {
        // Size alone does not settle the name: 720 sectors of 512 bytes at 8 a track are not
        // called "360 KB".
        if (standard.size == size && standard.geometry.sectorsPerTrack == bpb.sectorsPerTrack &&
            standard.geometry.heads == bpb.headCount) {
            return standard.name;
        }
    }
    return "a diskette of " + std::to_string(bpb.totalSectors) + " sectors of " +
           std::to_string(bpb.bytesPerSector) + " bytes";
}

std::optional<DisketteGeometry> standardDisketteGeometry(std::uint64_t size) {
    for (const auto& standard : kStandardDiskettes) {
        if (standard.size == size) {
            return standard.geometry;
        }
    }
    return std::nullopt;
}

std::optional<DisketteGeometry> bootSectorGeometry(std::span<const std::uint8_t> bootSector) {
    if (bootSector.size() < kBootGeometryEnd) {
        return std::nullopt;
    }
    const std::uint8_t* boot = bootSector.data();
    DisketteGeometry geometry;
    geometry.bytesPerSector = readLe16(boot + kBootBytesPerSector);
    geometry.sectorsPerTrack = readLe16(boot + kBootSectorsPerTrack);
    geometry.heads = readLe16(boot + kBootHeadCount);
    std::uint32_t total = readLe16(boot + kBootTotalSectors);
    // A zero 16-bit count sends the reader to the 32-bit one at offset 32, which is why 36 bytes
    // are required above.
    if (total == 0) {
        total = readLe32(boot + kBootTotalSectors32);
    }
    // The zero checks must stay ahead of the divisions below.
    if (!isDisketteSectorSize(geometry.bytesPerSector) || geometry.sectorsPerTrack == 0 ||
        geometry.sectorsPerTrack > kLargestBiosAddress || geometry.heads == 0 ||
        geometry.heads > kLargestBiosAddress) {
        return std::nullopt;
    }
    geometry.cylinders = total / geometry.sectorsPerTrack / geometry.heads;
    // Fewer sectors than one cylinder holds, or none, end here: 35 / 18 / 2 is 0.
    if (geometry.cylinders == 0) {
        return std::nullopt;
    }
    return geometry;
}

}  // namespace regen
