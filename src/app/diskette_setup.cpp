// Diskettes for --diskette: attaching them, and formatting a blank one for a new image file.
#include "app/diskette_setup.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <vector>

#include "app/run.h"
#include "diskette/image_writer.h"
#include "stream/stream_layout.h"

namespace regen {

namespace {

std::string errorText(int error) {
    return hostErrorText(error);
}

// Reads what the blank needs from the decoded stream: the image header and, from the first
// track, the boot sector's serial (the sectors of that track may come in any order).
std::optional<BlankDisketteType> readImageType(OpenedPackage& package) {
    Run& run = package.run;
    DisketteImageHeader header;
    if (package.runMode != kRunModeDisketteImage ||
        !readDisketteImageHeader(run.stream, run.services, header) ||
        !disketteDriveRefusal(header.bpb, kIoBufferSize).empty()) {
        return std::nullopt;
    }
    BlankDisketteType type;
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

// Where a new image is made: a temporary name in the directory of `image`, cleared first of
// what killed runs left there.
std::string temporaryImagePath(Machine& machine, const std::string& image) {
    Host& host = machine.host;
    std::size_t cut = image.find_last_of(host.traits().separator == '/' ? "/" : "/\\");
    if (cut == std::string::npos && host.traits().separator != '/' && image.size() >= 2 &&
        image[1] == ':') {
        cut = 1;  // "C:NAME": the working directory of drive C:
    }
    const std::string directory = cut == std::string::npos ? "" : image.substr(0, cut + 1);
    if (auto opened = host.openDirectory(kWorkingDirectory, directory.empty() ? "." : directory,
                                         HostWalk::FollowLinks)) {
        removeStaleTemporaries(machine.files, *opened);
        host.closeDirectory(*opened);
    }
    return directory + temporaryName(machine.files);
}

}  // namespace

std::optional<BlankDisketteType> probeDisketteImage(Machine& machine,
                                                    const std::string& programDosPath) {
    std::optional<BlankDisketteType> type;
    // The look into the package is no part of the run: the run's memory cap does not bind it.
    const std::size_t limit = machine.memory.limit;
    machine.memory.limit = 0;
    // A package that cannot be read is the run's to report: here it only gives no blank. The
    // run verifies every volume before it uses any of their bytes, and a blank made from a
    // damaged package is removed with the run's failure.
    (void)glanceAtPackage(machine, programDosPath,
                          [&](OpenedPackage& package) { type = readImageType(package); });
    machine.memory.limit = limit;
    return type;
}

SetupResult createBlankDiskette(Host& host, const std::string& path, const BlankDisketteType& type,
                                std::string_view shown) {
    const std::string named(shown.empty() ? std::string_view(path) : shown);
    auto created = host.openFile(kWorkingDirectory, path, HostOpen::CreateNew);
    if (!created) {
        return failed("cannot create " + named + ": " + errorText(created.error().code));
    }
    auto formatted = formatBlankDiskette(host, *created, type);
    host.closeFile(*created);
    if (!formatted) {
        (void)host.removeFile(kWorkingDirectory, path);
        return failed("cannot write " + named + ": " + errorText(formatted.error().code));
    }
    return kDone;
}

SetupResult attachDiskettes(Machine& machine, DisketteSetup& setup,
                            const std::vector<DisketteStack>& stacks,
                            const std::vector<int>& mountedDrives) {
    setup.stacks = stacks;
    for (const DisketteStack& stack : stacks) {
        for (const std::string& image : stack.images) {
            const std::string named = std::string("--diskette ") +
                                      static_cast<char>('A' + stack.drive) + ":=" + image + ": ";
            auto entry = machine.host.status(kWorkingDirectory, image, true);
            if (entry) {
                if (entry->type != HostEntryType::File && entry->type != HostEntryType::Device) {
                    return failed(named + "neither an image file nor a block device");
                }
            } else if (entry.error().code != ENOENT) {
                return failed(named + errorText(entry.error().code));
            }
        }
        attachDisketteStack(machine.diskettes, stack.drive, stack.images);
        if (std::find(mountedDrives.begin(), mountedDrives.end(), stack.drive) ==
            mountedDrives.end()) {
            useDisketteDrive(machine.files, stack.drive);
        }
    }
    return kDone;
}

std::string insertProgramDiskette(Machine& machine, const std::string& programDosPath) {
    const int drive = dosPathDrive(machine.files, programDosPath);
    if ((drive != kDriveA && drive != kDriveB) || machine.files.drives[drive].diskette != drive ||
        programDosPath.size() < 2 || programDosPath[1] != ':') {
        return {};  // not on a diskette: a directory given with --mount, or a fixed drive
    }
    DisketteWanted wanted;
    wanted.dosPath = programDosPath.substr(2);
    wanted.volume.number = 1;
    return insertDisketteBeforeRun(machine.diskettes, drive, wanted);
}

SetupResult makeMissingDiskettes(Machine& machine, DisketteSetup& setup,
                                 const std::string& programDosPath, int targetDrive) {
    for (const DisketteStack& stack : setup.stacks) {
        if (stack.drive != targetDrive) {
            continue;  // an image no run can write to is not made
        }
        bool made = false;
        std::vector<std::string> inDrive;  // the stack as the drive takes it
        for (const std::string& image : stack.images) {
            inDrive.push_back(image);
            if (machine.host.status(kWorkingDirectory, image, false)) {
                continue;  // there already
            }
            if (!setup.probed) {
                setup.imageType = probeDisketteImage(machine, programDosPath);
                setup.probed = true;
            }
            const auto now = static_cast<std::uint32_t>(std::time(nullptr));
            const std::string temporary = temporaryImagePath(machine, image);
            if (auto created = createBlankDiskette(
                    machine.host, temporary,
                    setup.imageType ? *setup.imageType : standardBlankDiskette(now), image);
                !created) {
                return created;
            }
            auto madeFile = machine.host.status(kWorkingDirectory, temporary, false);
            if (!madeFile) {
                (void)machine.host.removeFile(kWorkingDirectory, temporary);
                return failed("cannot create " + image + ": " + errorText(madeFile.error().code));
            }
            setup.madeImages.push_back({image, temporary, madeFile->volume, madeFile->file});
            machine.diskettes.shownNames[temporary] = image;
            inDrive.back() = temporary;
            made = true;
        }
        if (made) {
            attachDisketteStack(machine.diskettes, stack.drive, inDrive);  // anew, whole
        }
    }
    return kDone;
}

SetupResult finishDisketteSetup(Machine& machine, const DisketteSetup& setup, int exitCode) {
    if (setup.madeImages.empty()) {
        return kDone;
    }
    const int lostWrites = releaseDiskettes(machine.diskettes);
    std::string failure;
    if (exitCode == 0 && lostWrites != 0) {
        failure = "cannot write " + setup.madeImages.front().image + ": " + errorText(lostWrites);
    }
    for (const MadeImage& made : setup.madeImages) {
        auto atTemporary = machine.host.status(kWorkingDirectory, made.temporary, false);
        if (!atTemporary || atTemporary->volume != made.volume || atTemporary->file != made.file) {
            if (exitCode == 0 && failure.empty()) {
                failure = "the new image " + made.image + " was replaced while it was written (" +
                          made.temporary + ")";
            }
            continue;  // not the run's file: left as it is
        }
        if (exitCode == 0 && failure.empty()) {
            auto named = machine.host.rename(kWorkingDirectory, made.temporary, kWorkingDirectory,
                                             made.image);
            if (named) {
                continue;
            }
            failure = "cannot give the new image its name " + made.image + ": " +
                      errorText(named.error().code);
        }
        (void)machine.host.removeFile(kWorkingDirectory, made.temporary);
    }
    if (!failure.empty()) {
        return failed(failure);
    }
    return kDone;
}

}  // namespace regen
