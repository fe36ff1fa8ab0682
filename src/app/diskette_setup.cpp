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

SetupResult createBlankDiskette(Host& host, const std::string& path,
                                const BlankDisketteType& type) {
    auto created = host.openFile(kWorkingDirectory, path, HostOpen::CreateNew);
    if (!created) {
        return failed("cannot create " + path + ": " + errorText(created.error().code));
    }
    auto formatted = formatBlankDiskette(host, *created, type);
    host.closeFile(*created);
    if (!formatted) {
        (void)host.removeFile(kWorkingDirectory, path);
        return failed("cannot write " + path + ": " + errorText(formatted.error().code));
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
        for (const std::string& image : stack.images) {
            if (machine.host.status(kWorkingDirectory, image, false)) {
                continue;  // there already
            }
            if (!setup.probed) {
                setup.imageType = probeDisketteImage(machine, programDosPath);
                setup.probed = true;
            }
            const auto now = static_cast<std::uint32_t>(std::time(nullptr));
            if (auto created = createBlankDiskette(
                    machine.host, image,
                    setup.imageType ? *setup.imageType : standardBlankDiskette(now));
                !created) {
                return created;
            }
            setup.createdFiles.push_back(image);
            made = true;
        }
        if (made) {
            attachDisketteStack(machine.diskettes, stack.drive, stack.images);  // anew, whole
        }
    }
    return kDone;
}

void finishDisketteSetup(Machine& machine, const DisketteSetup& setup, int exitCode) {
    if (exitCode == 0) {
        return;
    }
    for (const auto& file : setup.createdFiles) {
        (void)machine.host.removeFile(kWorkingDirectory, file);
    }
}

}  // namespace regen
