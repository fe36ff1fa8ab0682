// Boot sector fields and diskette geometries.
#include "format/boot_sector.h"

#include "format/little_endian.h"

namespace regen {

namespace {

// Cylinders, heads and sectors a track: one byte each.
constexpr std::uint32_t kLargestBiosAddress = 255;

}  // namespace

ImageBpb parseImageBpb(const std::uint8_t* bpbBytes) {
    const std::uint8_t* boot = bpbBytes - kBootBpbOffset;  // fields named by boot offset
    ImageBpb bpb;
    // Fields are taken exactly as stored and nothing is checked here, so a count of 0 reaches the
    // caller; bpbCylinders and readableDisketteGeometry are what cope with it.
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
    // This test has to come before the division below, which would otherwise divide by 0. With
    // 2880 sectors, 18 a track and 2 heads the result is 2880 / 18 / 2 = 80.
    if (bpb.sectorsPerTrack == 0 || bpb.headCount == 0) {
        return 0;
    }
    return std::uint32_t{bpb.totalSectors} / bpb.sectorsPerTrack / bpb.headCount;
}

bool readableDisketteGeometry(const ImageBpb& bpb) {
    // The cylinder test also refuses a total that is not 0 but fills less than one cylinder: 20
    // sectors at 18 a track and 2 heads give 20 / 18 = 1, then 1 / 2 = 0.
    return isDisketteSectorSize(bpb.bytesPerSector) && bpb.sectorsPerTrack != 0 &&
           bpb.headCount != 0 && bpb.totalSectors != 0 && bpbCylinders(bpb) != 0;
}

std::string disketteDriveRefusal(const ImageBpb& bpb, std::size_t trackBufferSize) {
    if (!readableDisketteGeometry(bpb)) {
        return "its parameters give no diskette geometry (a sector size of " +
               std::to_string(bpb.bytesPerSector) +
               " bytes, or 0 sectors, heads or sectors a "
               "track)";
    }
    const std::uint32_t cylinders = bpbCylinders(bpb);
    // For 18 sectors of 512 bytes this is 9216, which fits a buffer of 16384 bytes; 36 sectors
    // give 18432, so a 2.88 MB diskette is refused with a buffer of that size.
    const std::size_t trackSide = std::size_t{bpb.sectorsPerTrack} * bpb.bytesPerSector;
    if (trackSide > trackBufferSize) {
        return "a track side of " + std::to_string(trackSide) + " bytes does not fit the " +
               std::to_string(trackBufferSize / 1024) + " KB track buffer it is written through";
    }
    if (cylinders > kLargestBiosAddress || bpb.headCount > kLargestBiosAddress ||
        bpb.sectorsPerTrack > kLargestBiosAddress) {
        return "its " + std::to_string(cylinders) + " cylinders, " + std::to_string(bpb.headCount) +
               " heads and " + std::to_string(bpb.sectorsPerTrack) +
               " sectors a track are more than a diskette drive addresses (255 each)";
    }
    // The empty text is the caller's sign that the diskette can be written.
    return {};
}

std::string disketteTypeName(const ImageBpb& bpb) {
    // Widened before multiplying, because the fields may be unchecked: 65535 * 65535 would
    // overflow an int.
    const std::uint64_t size = std::uint64_t{bpb.totalSectors} * bpb.bytesPerSector;
    for (const auto& standard : kStandardDiskettes) {
        // The byte size alone does not settle the name; an image of 1474560 bytes with other
        // sectors a track or heads gets the descriptive text below.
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
        // Only an exact size matches, and the sizes in the table all differ, so the order of its
        // entries does not matter.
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
    // The 32-bit total counts only when the 16-bit one is 0; otherwise it is ignored.
    if (total == 0) {
        total = readLe32(boot + kBootTotalSectors32);
    }
    // Rules out the zero divisors before the division below. The cylinder count has no upper limit
    // here, unlike in disketteDriveRefusal.
    if (!isDisketteSectorSize(geometry.bytesPerSector) || geometry.sectorsPerTrack == 0 ||
        geometry.sectorsPerTrack > kLargestBiosAddress || geometry.heads == 0 ||
        geometry.heads > kLargestBiosAddress) {
        return std::nullopt;
    }
    geometry.cylinders = total / geometry.sectorsPerTrack / geometry.heads;
    // Reached when both totals are 0 or when the sectors fill less than one cylinder.
    if (geometry.cylinders == 0) {
        return std::nullopt;
    }
    return geometry;
}

}  // namespace regen
