// Reading and extracting the files of a regenerated diskette image.
#include "cli/diskette_contents.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <unordered_set>

#include "diskette/image_writer.h"
#include "format/decoded_stream.h"
#include "format/dos_text.h"
#include "platform/host_family.h"
#include "platform/host_io.h"
#include "stream/stream_layout.h"

namespace regen {

// Rebuilds a diskette image from the package stream and copies the files inside it to a target
// directory. regenerateDisketteImage writes the sectors to a descriptor, such as the scratch file
// a ScratchImage owns and closes; mountDisketteImage opens a descriptor as a FAT volume.
// readDisketteContents then lists that volume, and extractDisketteFiles works through the list in
// order, relying on each directory coming before what it holds. Faults in the stream end the run
// through abortRun, while file system and host errors come back as text for the caller to show.
ScratchImage::~ScratchImage() {
    if (fd >= 0) {
        ::close(fd);
    }
}

Result<Done, std::string> openScratchImage(ScratchImage& image) {
    image.fd = openScratchFile();
    if (image.fd < 0) {
        return failed(std::string("cannot make a scratch file for the image in the temporary "
                                  "directory: ") +
                      std::strerror(errno));
    }
    return kDone;
}

// Reads every sector in cylinder, head, sector order and checks it against the header expected at
// that place. With a negative fd nothing is written, but the stream is still read and checked to
// the last sector.
RegeneratedImage regenerateDisketteImage(Run& run, int fd) {
    RunServices& services = run.services;
    const Failure formatError = failureOf(MSG_ABORT_FORMAT_ERROR, FailureCause::FormatError);
    DisketteImageHeader header;
    if (!readDisketteImageHeader(run.stream, services, header)) {
        abortRun(services, formatError);
    }
    RegeneratedImage image;
    const ImageBpb& bpb = image.bpb = header.bpb;
    // Checked before the loops, which take their bounds from this header and read each sector into
    // the ioBuffer of kIoBufferSize bytes.
    if (!writableDisketteGeometry(bpb, kIoBufferSize)) {
        abortRun(services, failureOf(MSG_ABORT_DISKETTE_TYPE, FailureCause::DisketteType));
    }
    image.cylinders = bpbCylinders(bpb);
    std::uint8_t* sectorBytes = run.context.ioBuffer.get();
    std::uint64_t offset = 0;
    for (std::uint32_t cylinder = 0; cylinder < image.cylinders; ++cylinder) {
        for (std::uint32_t head = 0; head < bpb.headCount; ++head) {
            // Sectors count from 1, cylinders and heads from 0.
            for (std::uint32_t sector = 1; sector <= bpb.sectorsPerTrack; ++sector) {
                const SectorHeader expected{static_cast<std::uint8_t>(cylinder),
                                            static_cast<std::uint8_t>(head),
                                            static_cast<std::uint8_t>(sector)};
                if (!readImageSector(run.stream, services, expected, sectorBytes,
                                     bpb.bytesPerSector)) {
                    abortRun(services, formatError);
                }
                // The first write error is kept for the caller and stops further writing, not
                // reading, so a format error later in the stream is still found.
                if (fd >= 0 && image.writeError == 0) {
                    image.writeError = writeFullyAt(fd, sectorBytes, bpb.bytesPerSector, offset);
                }
                // Sectors lie in the image without gaps. With 512-byte sectors, 9 per track and 2
                // heads, cylinder 1 begins at 18 * 512 = 9216.
                offset += bpb.bytesPerSector;
            }
        }
    }
    return image;
}

Result<Done, std::string> mountDisketteImage(FatVolume& volume, int fd) {
    FatError error = fatMountDescriptor(volume, fd, false);
    // Two cases get a sentence of their own, as they tell the user what kind of diskette it is;
    // the others show the error's name.
    switch (error) {
        case FatError::None:
            return kDone;
        case FatError::NotFat:
            return failed(std::string("the diskette holds no FAT file system"));
        case FatError::Unsupported:
            return failed(std::string("the diskette's file system is not FAT12 or FAT16"));
        default:
            return failed(std::string("the diskette's file system cannot be read (") +
                          fatErrorName(error) + ")");
    }
}

namespace {

// A name that is one component as DOS reads a path: no separator inside it, which a damaged
// or hostile directory entry may hold and which would put the file elsewhere.
bool isSingleName(std::string_view name) {
    int components = 0;
    std::size_t length = 0;
    forEachDosComponent(name, [&](std::string_view component) {
        ++components;
        length = component.size();
    });
    // The length test also refuses a name whose only component is shorter than the name itself, as
    // with a separator at its end.
    return components == 1 && length == name.size();
}

std::string joined(const std::string& directory, const std::string& name) {
    // The root is the empty string, so its entries get no leading backslash: "A.TXT", but
    // "SUB\A.TXT" below SUB.
    return directory.empty() ? name : directory + "\\" + name;
}

}  // namespace

Result<DisketteContents, std::string> readDisketteContents(FatVolume& volume) {
    DisketteContents contents;
    contents.type = volume.layout.type;
    contents.label = volume.label;
    contents.serial = volume.serial;
    // Free space is only information: if it cannot be found, the field keeps its default and the
    // listing goes on.
    if (auto free = fatFreeBytes(volume); free.ok()) {
        contents.freeBytes = free.value;
    }
    // Depth first, each directory's entries in their order; a directory met twice (two entries
    // or a loop that leads back to the same clusters) is a damaged file system.
    std::vector<std::string> pending{""};
    // First clusters of the directories met so far. Each can be entered only once, which is what
    // makes the walk end on a looping file system.
    std::unordered_set<std::uint32_t> seen;
    std::vector<DisketteEntry> entries;
    while (!pending.empty()) {
        // Taken from the back, so pending works as a stack and a subdirectory is finished before
        // its next sibling.
        const std::string directory = std::move(pending.back());
        pending.pop_back();
        auto listing = fatListDirectory(volume, directory);
        if (!listing.ok()) {
            return failed("the diskette's file system is damaged" +
                          (directory.empty() ? std::string() : " in " + directory) + " (" +
                          fatErrorName(listing.error) + ")");
        }
        std::vector<std::string> below;
        for (const FatEntryInfo& info : listing.value) {
            DisketteEntry entry;
            entry.dosPath = joined(directory, info.name);
            entry.directory = info.isDirectory();
            entry.size = entry.directory ? 0 : info.size;
            entry.modified = info.modified;
            entry.attributes = info.attributes;
            // An entry with an unusable name is still listed, only marked; extractDisketteFiles
            // fails when it comes to it.
            entry.writable = isSingleName(info.name) && recordPathStaysInside(entry.dosPath);
            if (entry.directory) {
                // Cluster 0 is no valid start for a subdirectory, since FAT data clusters begin at
                // 2. insert reports false in second when the cluster was already there.
                if (info.firstCluster == 0 || !seen.insert(info.firstCluster).second) {
                    return failed("the diskette's file system is damaged: the directory " +
                                  entry.dosPath + " loops back");
                }
                below.push_back(entry.dosPath);
            }
            // Added before the subdirectory itself is read in a later round, so parents precede
            // their contents in the list.
            contents.entries.push_back(std::move(entry));
        }
        // Pushed in reverse, so that the first subdirectory is listed first.
        pending.insert(pending.end(), below.rbegin(), below.rend());
    }
    return contents;
}

namespace {

// Turns a DOS file error into a message. Faults with a cause of their own ignore `doing`; the rest
// use it, as in "cannot create PATH: No space left on device".
std::string dosFailureText(const DosFileError& error, std::string_view doing) {
    switch (error.fault) {
        case DosFault::ReadOnly:
            return error.hostPath + " is read-only (--overwrite replaces it)";
        case DosFault::LinkInTarget:
            return error.hostPath + " is a symbolic link, which is not followed inside the target";
        case DosFault::IsDirectory:
            return error.hostPath + " is a directory";
        case DosFault::NotRegular:
            return error.hostPath + " is " + hostEntryKind(error.hostPath);
        default:
            break;
    }
    std::string text = std::string("cannot ") + std::string(doing) + " " + error.hostPath;
    // Zero means that the host gave no error number, so no reason is added.
    if (error.hostError != 0) {
        text += std::string(": ") + std::strerror(error.hostError);
    }
    return text;
}

bool directoryExists(Platform& platform, const std::string& dosPath) {
    // DOS finds the NUL device in every directory that exists, so this lookup tells a directory
    // from a plain file or a missing name.
    return dosFindFirst(platform.files, platform.codec, dosPath + "\\NUL").has_value();
}

// The target and the directories above it, made where missing.
Result<Done, std::string> makeTarget(Platform& platform, const std::string& dosTarget) {
    const std::string drive =
        dosTarget.size() >= 2 && dosTarget[1] == ':' ? dosTarget.substr(0, 2) : "";
    // Grows by one component per step: for "C:\OUT\NEW" it is "C:\OUT" first and then
    // "C:\OUT\NEW".
    std::string built = drive;
    Result<Done, std::string> outcome = kDone;
    forEachDosComponent(
        std::string_view(dosTarget).substr(drive.size()), [&](std::string_view component) {
            // The walk over the components is not broken off, so after a failure the remaining
            // calls do nothing and the first error is kept.
            if (!outcome) {
                return;
            }
            built += "\\";
            built += component;
            if (directoryExists(platform, built)) {
                return;
            }
            auto made = dosMakeDirectory(platform.files, platform.codec, built);
            // Exists is not treated as a failure: the name is already there, and the walk goes on
            // to the next component.
            if (!made && made.error().fault != DosFault::Exists) {
                outcome = failed(dosFailureText(made.error(), "make the directory"));
            }
        });
    return outcome;
}

// Copies one file in pieces of the buffer's size. The source is opened first, so a file that
// cannot be opened on the diskette creates nothing on the host.
Result<Done, std::string> copyFile(Platform& platform, FatVolume& volume,
                                   const DisketteEntry& entry, const std::string& dosPath,
                                   bool replaceReadOnly, std::vector<std::uint8_t>& buffer) {
    auto opened = fatOpenFile(volume, entry.dosPath, FatOpenMode::Read);
    if (!opened.ok()) {
        return failed("the diskette's file " + dosNameToHost(platform.codec, entry.dosPath) +
                      " cannot be read (" + fatErrorName(opened.error) + ")");
    }
    // Closes the diskette's file on every way out, the early error returns included. The file was
    // only read, so the result of closing is ignored.
    struct ClosingHandle {
        FatVolume& volume;
        FatHandle handle;
        ~ClosingHandle() { (void)fatCloseFile(volume, handle); }
    } closing{volume, opened.value};
    auto created = dosCreateNewFile(platform.files, platform.codec, dosPath, replaceReadOnly);
    if (!created) {
        return failed(dosFailureText(created.error(), "create"));
    }
    DosNewFile& file = created.value();
    std::uint64_t copied = 0;
    while (true) {
        auto read = fatReadFile(volume, opened.value, buffer);
        if (!read.ok()) {
            return failed("the diskette's file " + dosNameToHost(platform.codec, entry.dosPath) +
                          " cannot be read (" + fatErrorName(read.error) + ")");
        }
        if (read.value == 0) {
            break;
        }
        if (auto written = dosWriteNewFile(file, buffer.data(), read.value); !written) {
            return failed(dosFailureText(written.error(), "write"));
        }
        copied += read.value;
    }
    // The cluster chain may end before the size in the directory entry is reached. This is tested
    // before dosFinishNewFile, so a short copy is reported and not finished as a complete file.
    if (copied != entry.size) {
        return failed("the diskette's file " + dosNameToHost(platform.codec, entry.dosPath) +
                      " ends early: its clusters hold " + std::to_string(copied) + " of " +
                      std::to_string(entry.size) + " bytes");
    }
    const std::uint8_t attributes = entry.attributes & kAttributesSettable;
    // Date, time and attributes are handed over last, when all the data has been written.
    if (auto finished =
            dosFinishNewFile(file, entry.modified.date, entry.modified.time, attributes);
        !finished) {
        return failed(dosFailureText(finished.error(), "finish"));
    }
    return kDone;
}

}  // namespace

// Stops at the first failure and returns its text; what was extracted before that is not removed
// here. An existing directory is merged into, while for an existing file keepExisting and
// replaceReadOnly decide.
Result<DisketteExtraction, std::string> extractDisketteFiles(Platform& platform, FatVolume& volume,
                                                             const DisketteContents& contents,
                                                             const std::string& dosTarget,
                                                             bool replaceReadOnly,
                                                             bool keepExisting) {
    DosFiles& files = platform.files;
    // Set before makeTarget, so it is in place before the first directory is made.
    dosSetWriteFence(files, platform.codec, dosTarget);
    if (auto made = makeTarget(platform, dosTarget); !made) {
        return failed(made.error());
    }
    DisketteExtraction done;
    // One buffer serves all files, which spares an allocation for each.
    std::vector<std::uint8_t> buffer(16384);
    for (const DisketteEntry& entry : contents.entries) {
        if (!entry.writable) {
            return failed(
                "the diskette holds a name that is no safe file name here (a device, "
                "a '..' or a '/'): " +
                dosNameToHost(platform.codec, entry.dosPath));
        }
        const std::string dosPath = dosTarget + "\\" + entry.dosPath;
        if (entry.directory) {
            if (directoryExists(platform, dosPath)) {
                // A directory that was already there counts the same as one made now.
                ++done.directories;
                continue;
            }
            auto made = dosMakeDirectory(files, platform.codec, dosPath);
            if (!made) {
                return failed(dosFailureText(made.error(), "make the directory"));
            }
            ++done.directories;
            continue;
        }
        // Asked before copyFile, so a kept file is not opened or changed, even when
        // replaceReadOnly is set as well.
        if (keepExisting && dosFindFirst(files, platform.codec, dosPath)) {
            ++done.kept;
            continue;
        }
        if (auto copied = copyFile(platform, volume, entry, dosPath, replaceReadOnly, buffer);
            !copied) {
            return failed(copied.error());
        }
        ++done.files;
    }
    // The files still being written in the background are named before the folder is done.
    if (auto deferred = dosSettleWrites(files)) {
        // Repacked as a DosFileError so that a late write failure reads the same as one met during
        // the copy. It turns the whole extraction into a failure, although the file was already
        // counted in done.files.
        DosFileError error{deferred->fault, deferred->hostError, deferred->hostPath, std::nullopt};
        return failed(dosFailureText(error, "write"));
    }
    return done;
}

}  // namespace regen
