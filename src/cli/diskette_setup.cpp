// Diskettes for --diskette: attaching them, and formatting a blank one for a new image file.
#include "cli/diskette_setup.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "app/run.h"
#include "diskette/image_writer.h"

namespace regen {

namespace {

// The boot sector of a blank diskette:
//
//   +------+--------+---------+--------+--------+-------+------+-----+--------+-------+------+
//   | jump | OEM    | BPB     | hidden | total  | drive | 0x29 | ser | label  | type  | code |
//   | (3)  | name   | (17)    | u32    | u32    | u8    |      | (4) | (11)   | (8)   |  ... |
//   +------+--------+---------+--------+--------+-------+------+-----+--------+-------+------+
//   0      3        11        28       32       36      38     39    43       54      62
//
// and 0x55 0xAA in its last two bytes of the first 512. The code hands back to the BIOS: the
// diskette holds no system.
constexpr std::size_t kBootOemName = 3;
constexpr std::size_t kBootSignature = 38;
constexpr std::size_t kBootLabel = 43;
constexpr std::size_t kBootFileSystemType = 54;
constexpr std::size_t kBootCode = 62;
constexpr std::size_t kBootMarker = 510;
constexpr std::uint8_t kExtendedBootSignature = 0x29;
constexpr std::uint8_t kJump[] = {0xEB, 0x3C, 0x90};     // jmp short to offset 62; nop
constexpr std::uint8_t kBootCodeBytes[] = {0xCD, 0x18,   // int 18h: no system here
                                           0xEB, 0xFE};  // jmp $
constexpr std::uint8_t kBootMarkerBytes[] = {0x55, 0xAA};
constexpr std::size_t kDirectoryEntrySize = 32;
constexpr std::uint32_t kLargestFat12Clusters = 4084;

std::string errorText() {
    return std::strerror(errno);
}

// Reads what the blank needs from the decoded stream: the image header and, from the first
// track, the boot sector's serial (the sectors of that track may come in any order).
std::optional<ImageDisketteType> readImageType(Run& run, const std::string& programDosPath) {
    initProgramContext(run, programDosPath);
    openData(run);
    std::uint8_t runMode = 0;
    if (readStream(run, &runMode, 1) != 1 || runMode != kRunModeDisketteImage) {
        return std::nullopt;
    }
    DisketteImageHeader header;
    if (!readDisketteImageHeader(run, header) || !writableDisketteGeometry(header.bpb)) {
        return std::nullopt;
    }
    ImageDisketteType type;
    type.bpbBytes = header.bpbBytes;
    type.bpb = header.bpb;
    std::vector<std::uint8_t> sector(header.bpb.bytesPerSector);
    for (unsigned n = 0; n < header.bpb.sectorsPerTrack; ++n) {
        SectorHeader place;
        if (!readSectorHeader(run, place) ||
            readStream(run, sector.data(), sector.size()) != sector.size()) {
            break;
        }
        if (place.cylinder == 0 && place.head == 0 && place.sector == 1) {
            std::copy_n(sector.begin() + kBootSerialOffset, type.serial.size(),
                        type.serial.begin());
            break;
        }
    }
    return type;
}

bool writeBytes(int fd, const std::uint8_t* bytes, std::size_t count, std::uint64_t offset) {
    while (count > 0) {
        ssize_t put = ::pwrite(fd, bytes, count, static_cast<off_t>(offset));
        if (put < 0 && errno == EINTR) {
            continue;
        }
        if (put <= 0) {
            return false;
        }
        bytes += put;
        count -= static_cast<std::size_t>(put);
        offset += static_cast<std::uint64_t>(put);
    }
    return true;
}

std::vector<std::uint8_t> blankBootSector(const ImageDisketteType& type, bool fat12) {
    const ImageBpb& bpb = type.bpb;
    std::vector<std::uint8_t> boot(bpb.bytesPerSector, 0);
    std::copy(std::begin(kJump), std::end(kJump), boot.begin());
    std::memcpy(boot.data() + kBootOemName, "REGEN   ", 8);
    std::copy(type.bpbBytes.begin(), type.bpbBytes.end(), boot.begin() + kBootBpbOffset);
    boot[kBootSignature] = kExtendedBootSignature;
    std::copy(type.serial.begin(), type.serial.end(), boot.begin() + kBootSerialOffset);
    std::memcpy(boot.data() + kBootLabel, "NO NAME    ", 11);
    std::memcpy(boot.data() + kBootFileSystemType, fat12 ? "FAT12   " : "FAT16   ", 8);
    std::copy(std::begin(kBootCodeBytes), std::end(kBootCodeBytes), boot.begin() + kBootCode);
    if (boot.size() >= kBootMarker + 2) {
        std::copy(std::begin(kBootMarkerBytes), std::end(kBootMarkerBytes),
                  boot.begin() + kBootMarker);
    }
    return boot;
}

}  // namespace

std::optional<ImageDisketteType> probeDisketteImage(const DosFiles& files,
                                                    const std::string& programDosPath) {
    Platform quiet;
    if (!textCodecReady(quiet.codec)) {
        return std::nullopt;
    }
    quiet.files = files;
    int devNull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (devNull < 0) {
        return std::nullopt;
    }
    quiet.console.outputFd = devNull;
    quiet.console.inputFd = devNull;
    quiet.console.assumeYes = true;
    std::optional<ImageDisketteType> type;
    {
        Run run(quiet);
        if (initMessageCatalogue(run.context.catalogue, quiet.codec)) {
            try {
                type = readImageType(run, programDosPath);
            } catch (const RunEnded&) {
                // the run proper meets the same failure and reports it
            }
        }
    }
    ::close(devNull);
    return type;
}

bool createBlankDiskette(const std::string& path, const ImageDisketteType& type,
                         std::string& failure) {
    const ImageBpb& bpb = type.bpb;
    const std::uint64_t sectorSize = bpb.bytesPerSector;
    const std::uint64_t rootSectors =
        (std::uint64_t{bpb.rootEntries} * kDirectoryEntrySize + sectorSize - 1) / sectorSize;
    const std::uint64_t systemSectors = std::uint64_t{bpb.reservedSectors} +
                                        std::uint64_t{bpb.fatCount} * bpb.sectorsPerFat +
                                        rootSectors;
    // FATs and root directory are laid out only where the parameters leave room for them; the
    // boot sector alone already makes the diskette of the image's type.
    const bool layoutFits =
        bpb.reservedSectors >= 1 && bpb.sectorsPerCluster != 0 && systemSectors <= bpb.totalSectors;
    const std::uint64_t clusters =
        layoutFits ? (bpb.totalSectors - systemSectors) / bpb.sectorsPerCluster : 0;
    const bool fat12 = clusters <= kLargestFat12Clusters;

    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) {
        failure = "cannot create " + path + ": " + errorText();
        return false;
    }
    bool done = ::ftruncate(fd, static_cast<off_t>(bpb.totalSectors * sectorSize)) == 0;
    std::vector<std::uint8_t> boot = blankBootSector(type, fat12);
    done = done && writeBytes(fd, boot.data(), boot.size(), 0);
    if (layoutFits) {
        // Each FAT begins with the media descriptor and the end mark of the reserved cluster.
        std::vector<std::uint8_t> fatStart = {bpb.mediaDescriptor, 0xFF, 0xFF};
        if (!fat12) {
            fatStart.push_back(0xFF);
        }
        for (unsigned fat = 0; fat < bpb.fatCount && bpb.sectorsPerFat != 0; ++fat) {
            std::uint64_t sector = bpb.reservedSectors + std::uint64_t{fat} * bpb.sectorsPerFat;
            done = done && writeBytes(fd, fatStart.data(), fatStart.size(), sector * sectorSize);
        }
    }
    if (!done) {
        failure = "cannot write " + path + ": " + errorText();
    }
    if (::close(fd) != 0 && done) {
        failure = "cannot write " + path + ": " + errorText();
        done = false;
    }
    if (!done) {
        ::unlink(path.c_str());
    }
    return done;
}

bool setUpDiskette(Platform& platform, DisketteSetup& setup, int drive, const std::string& file,
                   const std::string& programDosPath, std::string& failure) {
    const std::string named =
        std::string("--diskette ") + static_cast<char>('A' + drive) + ":=" + file + ": ";
    struct stat fileStat {};
    if (::stat(file.c_str(), &fileStat) == 0) {
        if (!S_ISREG(fileStat.st_mode) && !S_ISBLK(fileStat.st_mode)) {
            failure = named + "neither an image file nor a block device";
            return false;
        }
    } else if (errno == ENOENT) {
        if (!setup.probed) {
            setup.imageType = probeDisketteImage(platform.files, programDosPath);
            setup.probed = true;
        }
        if (setup.imageType) {
            if (!createBlankDiskette(file, *setup.imageType, failure)) {
                return false;
            }
            setup.createdFiles.push_back(file);
        }
    } else {
        failure = named + errorText();
        return false;
    }
    attachDiskette(platform.diskettes, drive, file);
    return true;
}

void finishDisketteSetup(const DisketteSetup& setup, int exitCode) {
    if (exitCode == 0) {
        return;
    }
    for (const auto& file : setup.createdFiles) {
        ::unlink(file.c_str());
    }
}

}  // namespace regen
