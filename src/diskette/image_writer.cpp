// Diskette image writer.
//
// The writer checks first and writes afterwards: until the target's boot sector has been read
// and found to be of the image's type, the diskette is untouched. Each track side is assembled
// whole in the I/O buffer and written in one transfer.
#include "diskette/image_writer.h"

#include <array>
#include <cstring>
#include <span>

#include "app/debug_log.h"
#include "app/dialogue.h"
#include "app/run.h"
#include "diskette/bios_diskette.h"
#include "platform/bios_diskette.h"
#include "script/script.h"
#include "stream/buffer_pool.h"

namespace regen {

namespace {

constexpr unsigned kLargestAddress = 255;  // cylinders, heads and sectors are one byte each

constexpr std::string_view kTrackShareFormat = "1 track is %f %%\n";

using BootBuffer = std::array<std::uint8_t, kMaxDisketteSectorSize>;
using VolumeSerial = std::array<std::uint8_t, kBootSerialSize>;

struct Geometry {
    unsigned bytesPerSector = 0;   // B
    unsigned totalSectors = 0;     // the boot sector's 16-bit count
    unsigned sectorsPerTrack = 0;  // S
    unsigned heads = 0;            // H
    unsigned cylinders = 0;        // K = total / S / H, remainders dropped
};

Geometry geometryOf(const ImageBpb& bpb) {
    Geometry geometry;
    geometry.bytesPerSector = bpb.bytesPerSector;
    geometry.totalSectors = bpb.totalSectors;
    geometry.sectorsPerTrack = bpb.sectorsPerTrack;
    geometry.heads = bpb.headCount;
    if (geometry.sectorsPerTrack != 0 && geometry.heads != 0) {
        geometry.cylinders = geometry.totalSectors / geometry.sectorsPerTrack / geometry.heads;
    }
    return geometry;
}

int readBootSector(Run& run, BootBuffer& boot) {
    return readDisketteSectors(run, run.context.targetDrive, 0, 0, 1, 1, boot) & 0xFF;
}

// Fills the track buffer with the sectors of one track side as the stream brings them, each
// checked against its place; the boot sector gets the target's serial.
void assembleTrack(Run& run, const Geometry& geometry, unsigned cylinder, unsigned head,
                   const VolumeSerial& targetSerial) {
    std::uint8_t* place = run.context.ioBuffer.get();
    for (unsigned sector = 1; sector <= geometry.sectorsPerTrack; ++sector) {
        SectorHeader header;
        if (!readSectorHeader(run, header) || header.cylinder != cylinder || header.head != head ||
            header.sector != sector) {
            abortRun(run, MSG_ABORT_FORMAT_ERROR);
        }
        if (readStream(run, place, geometry.bytesPerSector) != geometry.bytesPerSector) {
            abortRun(run, MSG_ABORT_FORMAT_ERROR);
        }
        if (header.cylinder == 0 && header.head == 0 && header.sector == 1) {
            std::memcpy(place + kBootSerialOffset, targetSerial.data(), kBootSerialSize);
        }
        place += geometry.bytesPerSector;
    }
}

// Writes the assembled track side. A changed diskette is written again once, after its boot
// sector shows that it is still the target.
void writeTrack(Run& run, const Geometry& geometry, unsigned cylinder, unsigned head,
                const VolumeSerial& targetSerial) {
    const int drive = run.context.targetDrive;
    std::span<const std::uint8_t> track(run.context.ioBuffer.get(), kIoBufferSize);
    const auto cylinderByte = static_cast<std::uint8_t>(cylinder);
    const auto headByte = static_cast<std::uint8_t>(head);
    const auto count = static_cast<std::uint8_t>(geometry.sectorsPerTrack);
    int status = writeDisketteTrack(run, drive, cylinderByte, headByte, 1, count, track) & 0xFF;
    if (status == kBiosDiskChanged) {
        BootBuffer boot{};
        if (readBootSector(run, boot) != kBiosOk) {
            abortRun(run, MSG_DISKETTE_IO_ERROR);
        }
        if (std::memcmp(boot.data() + kBootSerialOffset, targetSerial.data(), kBootSerialSize) !=
            0) {
            abortRun(run, MSG_ABORT_WRONG_DISKETTE);
        }
        status = writeDisketteTrack(run, drive, cylinderByte, headByte, 1, count, track) & 0xFF;
    }
    if (status != kBiosOk) {
        abortRun(run, MSG_DISKETTE_IO_ERROR);
    }
}

}  // namespace

int sameDisketteType(const std::uint8_t* bootFrom11, const ImageBpb& image) {
    ImageBpb target = parseImageBpb(bootFrom11);
    bool same =
        target.bytesPerSector == image.bytesPerSector &&
        target.sectorsPerCluster == image.sectorsPerCluster && target.fatCount == image.fatCount &&
        target.rootEntries == image.rootEntries && target.totalSectors == image.totalSectors &&
        target.mediaDescriptor == image.mediaDescriptor &&
        target.sectorsPerFat == image.sectorsPerFat &&
        target.sectorsPerTrack == image.sectorsPerTrack && target.headCount == image.headCount;
    return same ? 1 : 0;
}

bool writableDisketteGeometry(const ImageBpb& image) {
    Geometry geometry = geometryOf(image);
    return isDisketteSectorSize(geometry.bytesPerSector) && geometry.sectorsPerTrack != 0 &&
           geometry.heads != 0 && geometry.totalSectors != 0 && geometry.cylinders != 0 &&
           geometry.sectorsPerTrack * geometry.bytesPerSector <= kIoBufferSize &&
           geometry.cylinders <= kLargestAddress && geometry.heads <= kLargestAddress &&
           geometry.sectorsPerTrack <= kLargestAddress;
}

void writeDisketteImage(Run& run) {
    RunContext& context = run.context;
    DisketteImageHeader header;
    if (!readDisketteImageHeader(run, header)) {
        abortRun(run, MSG_ABORT_FORMAT_ERROR);
    }
    // An image that no diskette could take is refused before a diskette is asked for.
    if (!writableDisketteGeometry(header.bpb)) {
        abortRun(run, MSG_ABORT_DISKETTE_TYPE);
    }
    skipOtherScriptLines(run);

    requestDiskette(run, context.targetDrive, 'N');
    if (askYesNo(run, message(run, MSG_ERASE_WARNING_YN)) == 0) {
        terminateRun(run, 1);
    }
    requestDiskette(run, context.targetDrive, 'T');
    BootBuffer boot{};
    if (readBootSector(run, boot) != kBiosOk) {
        abortRun(run, MSG_DISKETTE_IO_ERROR);
    }
    if (sameDisketteType(boot.data() + kBootBpbOffset, header.bpb) == 0) {
        abortRun(run, MSG_ABORT_DISKETTE_TYPE);
    }
    VolumeSerial targetSerial;
    std::memcpy(targetSerial.data(), boot.data() + kBootSerialOffset, kBootSerialSize);

    printAndLog(run, message(run, MSG_CREATING_DISKETTE));
    const Geometry geometry = geometryOf(parseImageBpb(boot.data() + kBootBpbOffset));
    const float trackShare = static_cast<float>(static_cast<double>(geometry.sectorsPerTrack) /
                                                geometry.totalSectors * 100.0f);
    context.messageBuffer = formatText(kTrackShareFormat, {static_cast<double>(trackShare)});
    writeLog(run, context.messageBuffer);

    float percentDone = 0;
    for (unsigned cylinder = 0; cylinder < geometry.cylinders; ++cylinder) {
        for (unsigned head = 0; head < geometry.heads; ++head) {
            assembleTrack(run, geometry, cylinder, head, targetSerial);
            requestDiskette(run, context.targetDrive, 'T');
            writeTrack(run, geometry, cylinder, head, targetSerial);
            percentDone = percentDone + trackShare;
            context.messageBuffer =
                formatText(message(run, MSG_PERCENT_DONE), {static_cast<double>(percentDone)});
            printText(run, context.messageBuffer);
        }
    }
    printAndLog(run, message(run, MSG_DISKETTE_DONE));
}

}  // namespace regen
