// Diskette image writer.
//
// The writer checks first and writes afterwards: until the target's boot sector has been read
// and found to be of the image's type, the diskette is untouched. Each track side is assembled
// whole in the track buffer and written in one transfer.
#include "diskette/image_writer.h"

#include <array>
#include <cstring>

#include "diskette/bios_diskette.h"
#include "services/debug_log.h"
#include "services/dialogue.h"
#include "services/run_ending.h"

namespace regen {

namespace {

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
    return {bpb.bytesPerSector, bpb.totalSectors, bpb.sectorsPerTrack, bpb.headCount,
            bpbCylinders(bpb)};
}

Failure disketteFailure(MessageId message, FailureCause cause, int drive) {
    Failure failure = failureOf(message, cause);
    failure.drive = drive;
    return failure;
}

BiosTransfer readBootSector(DisketteDrives& drives, int drive, BootBuffer& boot) {
    return readDisketteSectors(drives, drive, 0, 0, 1, 1, boot);
}

// Fills the track buffer with the sectors of one track side as the stream brings them, each
// checked against its place; the boot sector gets the target's serial.
void assembleTrack(const DisketteTarget& target, StreamReader& stream, RunServices& services,
                   const Geometry& geometry, unsigned cylinder, unsigned head,
                   const VolumeSerial& targetSerial) {
    std::uint8_t* place = target.trackBuffer.data();
    for (unsigned sector = 1; sector <= geometry.sectorsPerTrack; ++sector) {
        const SectorHeader expected{static_cast<std::uint8_t>(cylinder),
                                    static_cast<std::uint8_t>(head),
                                    static_cast<std::uint8_t>(sector)};
        if (!readImageSector(stream, services, expected, place, geometry.bytesPerSector)) {
            abortRun(services, failureOf(MSG_ABORT_FORMAT_ERROR, FailureCause::FormatError));
        }
        if (cylinder == 0 && head == 0 && sector == 1) {
            std::memcpy(place + kBootSerialOffset, targetSerial.data(), kBootSerialSize);
        }
        place += geometry.bytesPerSector;
    }
}

// Writes the assembled track side. A changed diskette is written again once, after its boot
// sector shows that it is still the target.
void writeTrack(const DisketteTarget& target, RunServices& services, const Geometry& geometry,
                unsigned cylinder, unsigned head, const VolumeSerial& targetSerial) {
    DisketteDrives& drives = services.machine.diskettes;
    const int drive = target.drive;
    std::span<const std::uint8_t> track(target.trackBuffer);
    const auto cylinderByte = static_cast<std::uint8_t>(cylinder);
    const auto headByte = static_cast<std::uint8_t>(head);
    const auto count = static_cast<std::uint8_t>(geometry.sectorsPerTrack);
    BiosTransfer written =
        writeDisketteTrack(drives, drive, cylinderByte, headByte, 1, count, track);
    if (written.status == kBiosDiskChanged) {
        BootBuffer boot{};
        if (readBootSector(drives, drive, boot).status != kBiosOk) {
            abortRun(services,
                     disketteFailure(MSG_DISKETTE_IO_ERROR, FailureCause::DisketteIo, drive));
        }
        if (std::memcmp(boot.data() + kBootSerialOffset, targetSerial.data(), kBootSerialSize) !=
            0) {
            abortRun(services,
                     disketteFailure(MSG_ABORT_WRONG_DISKETTE, FailureCause::WrongDiskette, drive));
        }
        written = writeDisketteTrack(drives, drive, cylinderByte, headByte, 1, count, track);
    }
    if (written.status != kBiosOk) {
        Failure failure = disketteFailure(MSG_DISKETTE_IO_ERROR, FailureCause::DisketteIo, drive);
        failure.hostError = written.status;
        failure.hostPath = drives.drives[drive].hostPath;  // the image or device it is
        abortRun(services, failure);
    }
}

// Asks for the diskette to write on and checks it: the target's boot sector, of the image's
// type. Gives the target's volume serial; nothing has been written yet.
VolumeSerial takeTargetDiskette(const DisketteTarget& target, RunServices& services,
                                const ImageBpb& image, BootBuffer& boot) {
    requestDiskette(services, target.drive, 'N');
    if (!askYesNo(services, message(services, MSG_ERASE_WARNING_YN))) {
        terminateRun(services, 1, RunEnd::AnsweredNo);
    }
    requestDiskette(services, target.drive, 'T');
    if (readBootSector(services.machine.diskettes, target.drive, boot).status != kBiosOk) {
        abortRun(services,
                 disketteFailure(MSG_DISKETTE_IO_ERROR, FailureCause::DisketteIo, target.drive));
    }
    if (sameDisketteType(boot.data() + kBootBpbOffset, image) == 0) {
        Failure failure =
            disketteFailure(MSG_ABORT_DISKETTE_TYPE, FailureCause::DisketteType, target.drive);
        failure.detail = "the diskette in drive " +
                         std::string(1, static_cast<char>('A' + target.drive)) + ": is " +
                         disketteTypeName(parseImageBpb(boot.data() + kBootBpbOffset)) +
                         "; this package needs a " + disketteTypeName(image) + " diskette";
        abortRun(services, failure);
    }
    VolumeSerial serial;
    std::memcpy(serial.data(), boot.data() + kBootSerialOffset, kBootSerialSize);
    return serial;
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

void writeDisketteImage(const DisketteTarget& target, StreamReader& stream, ScriptWindow& script,
                        RunServices& services) {
    DisketteImageHeader header;
    if (!readDisketteImageHeader(stream, services, header)) {
        abortRun(services, failureOf(MSG_ABORT_FORMAT_ERROR, FailureCause::FormatError));
    }
    // An image that no diskette could take is refused before a diskette is asked for.
    if (std::string refusal = disketteDriveRefusal(header.bpb, target.trackBuffer.size());
        !refusal.empty()) {
        Failure failure =
            disketteFailure(MSG_ABORT_DISKETTE_TYPE, FailureCause::DisketteType, target.drive);
        failure.detail = "the package's diskette image (" + disketteTypeName(header.bpb) +
                         ") cannot be written onto a diskette drive: " + refusal +
                         "; --list, --test and --extract read it";
        abortRun(services, failure);
    }
    skipOtherScriptLines(script, services);
    BootBuffer boot{};
    const VolumeSerial targetSerial = takeTargetDiskette(target, services, header.bpb, boot);

    printAndLog(services, message(services, MSG_CREATING_DISKETTE));
    const Geometry geometry = geometryOf(parseImageBpb(boot.data() + kBootBpbOffset));
    const float trackShare = static_cast<float>(static_cast<double>(geometry.sectorsPerTrack) /
                                                geometry.totalSectors * 100.0f);
    writeLog(services, formatText(kTrackShareFormat, {static_cast<double>(trackShare)}));

    float percentDone = 0;
    for (unsigned cylinder = 0; cylinder < geometry.cylinders; ++cylinder) {
        for (unsigned head = 0; head < geometry.heads; ++head) {
            endIfInterrupted(services);
            assembleTrack(target, stream, services, geometry, cylinder, head, targetSerial);
            requestDiskette(services, target.drive, 'T');
            writeTrack(target, services, geometry, cylinder, head, targetSerial);
            percentDone = percentDone + trackShare;
            if (progressShown(services)) {  // a float printed for every track, else
                printProgress(services, formatText(message(services, MSG_PERCENT_DONE),
                                                   {static_cast<double>(percentDone)}));
            }
        }
    }
    printAndLog(services, message(services, MSG_DISKETTE_DONE));
}

}  // namespace regen
