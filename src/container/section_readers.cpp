// Section readers.
//
// Every read asks for the right diskette, so that diskettes can be swapped between any two
// reads. The script reader opens the program file for each read and closes it again; the data
// reader reads through the volume file kept open since its check (KeptVolumeFile), and reads
// ahead a piece of the current volume's data section to serve the block decoder's small field
// reads from; the piece is dropped whenever a diskette prompt has been shown since it was
// read.
#include "container/section_readers.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "services/dialogue.h"

namespace regen {

namespace {

constexpr std::size_t kDataReadAhead = kVolumeReadAhead;

Failure readerFailure(const std::string& path, MessageId message, std::string subject = {}) {
    Failure failure = failureOf(message, FailureCause::VolumeUnreadable, std::move(subject));
    failure.dosPath = path;
    return failure;
}

// Reads `count` bytes at `position` of the file at `path` into `destination`: the number
// read (a failed read counts as a short one; the caller decides), or the failure when the file
// cannot be opened or positioned.
Checked<std::size_t> readVolumeBytes(RunServices& services, const std::string& path,
                                     std::uint32_t position, std::uint8_t* destination,
                                     std::size_t count) {
    Machine& machine = services.machine;
    DosFiles& files = machine.files;
    auto opened = dosOpenFile(files, machine.codec, path, DosOpenMode::Read);
    if (!opened) {
        Failure failure = readerFailure(path, MSG_CANNOT_OPEN, path);
        failure.hostError = opened.error().hostError;
        failure.detail = opened.error().detail;
        return failed(std::move(failure));
    }
    const DosHandle fd = *opened;
    if (!dosSeekFile(files, fd, position)) {
        dosCloseFile(files, fd);
        return failed(readerFailure(path, MSG_FILE_IO_ERROR));
    }
    auto got = dosReadFile(files, fd, destination, count);
    dosCloseFile(files, fd);
    return got ? *got : 0;  // a failed read is a short one, as the program reads it
}

// The current volume's file open for a read: the one kept, while its path still names it and
// no prompt has been shown since it was opened; else opened afresh, and kept where it can be.
// The handle, or the failure when it cannot be opened; `keptOpen` false: the caller closes it.
Checked<DosHandle> currentVolumeHandle(VolumeSet& set, RunServices& services, bool& keptOpen) {
    Machine& machine = services.machine;
    KeptVolumeFile& kept = set.dataFile;
    // A companion read once is read on from the file its sums are taken of.
    const bool summed = set.companionSums.active && set.companionSums.volume == set.currentVolume;
    if (kept.handle >= 0 && (kept.volume != set.currentVolume || kept.path != set.currentPath ||
                             (!summed && (kept.promptsShown != services.dialogue.promptsShown ||
                                          dosPathIdentity(machine.files, machine.codec,
                                                          kept.path) != kept.identity)))) {
        closeKeptVolume(kept);
    }
    keptOpen = true;
    if (kept.handle >= 0) {
        return kept.handle;
    }
    auto opened = dosOpenFile(machine.files, machine.codec, set.currentPath, DosOpenMode::Read);
    if (!opened) {
        Failure failure = readerFailure(set.currentPath, MSG_CANNOT_OPEN, set.currentPath);
        failure.hostError = opened.error().hostError;
        return failed(std::move(failure));
    }
    std::optional<DosFileIdentity> identity = dosFileIdentity(machine.files, *opened);
    if (!identity) {
        keptOpen = false;
        return *opened;
    }
    kept.files = &machine.files;
    kept.handle = *opened;
    kept.volume = set.currentVolume;
    kept.path = set.currentPath;
    kept.identity = *identity;
    kept.promptsShown = services.dialogue.promptsShown;
    return kept.handle;
}

// Reads `count` bytes at `position` of the current volume's file: the number read (a failed
// read counts as a short one, as the program reads it), or the failure when it cannot be
// opened or positioned.
Checked<std::size_t> readCurrentVolumeBytes(VolumeSet& set, RunServices& services,
                                            std::uint32_t position, std::uint8_t* destination,
                                            std::size_t count) {
    DosFiles& files = services.machine.files;
    bool keptOpen = true;
    auto handle = currentVolumeHandle(set, services, keptOpen);
    if (!handle) {
        return failed(std::move(handle.error()));
    }
    if (keptOpen) {
        auto got = dosReadFileAt(files, *handle, destination, count, position);
        if (!got) {
            return std::size_t{0};
        }
        addCompanionBytes(set, position, destination, *got);
        return *got;
    }
    if (!dosSeekFile(files, *handle, position)) {
        dosCloseFile(files, *handle);
        return failed(readerFailure(set.currentPath, MSG_FILE_IO_ERROR));
    }
    auto got = dosReadFile(files, *handle, destination, count);
    dosCloseFile(files, *handle);
    return got ? *got : 0;
}

void askForCurrentVolume(const VolumeSet& set, RunServices& services) {
    requestDiskette(services, set.programDrive, set.volumeDiskCode[set.currentVolume - 1],
                    volumeDescription(set, set.currentVolume), set.currentPath,
                    VolumeMark{set.currentVolume, set.volumeCount, set.timeStamp});
}

bool readAheadHolds(const VolumeSet& set, const Dialogue& dialogue, std::uint32_t position,
                    std::size_t count) {
    const VolumeReadAhead& ahead = set.readAhead;
    return ahead.volume == set.currentVolume && ahead.promptsShown == dialogue.promptsShown &&
           position >= ahead.start && position + count <= ahead.start + ahead.size;
}

// Reads the read-ahead piece of the current volume from `position`, at least `count` bytes
// and as far as its data section goes.
Checked<> fillReadAhead(VolumeSet& set, RunServices& services, std::uint32_t position,
                        std::size_t count) {
    VolumeReadAhead& ahead = set.readAhead;
    ahead.volume = 0;
    ahead.size = 0;
    const std::size_t wanted = std::max<std::size_t>(
        count, std::min<std::size_t>(kDataReadAhead, set.layout.dataEnd - position));
    const std::size_t taken = std::min(wanted, kDataReadAhead);
    auto got =
        readCurrentVolumeBytes(set, services, position, readAheadBuffer(ahead, taken), taken);
    if (!got) {
        return failed(std::move(got.error()));
    }
    ahead.size = *got;
    ahead.volume = set.currentVolume;
    ahead.start = position;
    ahead.promptsShown = services.dialogue.promptsShown;
    return kDone;
}

// Reads up to `count` bytes of the current volume at dataPos, through the read-ahead piece
// where it helps. Not bounded by dataEnd: the caller limits the count where it must.
Checked<std::size_t> readCurrentVolume(VolumeSet& set, RunServices& services,
                                       std::uint8_t* destination, std::size_t count) {
    VolumeReadAhead& ahead = set.readAhead;
    const std::uint32_t position = set.layout.dataPos;
    if (!readAheadHolds(set, services.dialogue, position, count)) {
        if (count >= kDataReadAhead || position + count > set.layout.dataEnd) {
            ahead.volume = 0;
            return readCurrentVolumeBytes(set, services, position, destination, count);
        }
        if (auto filled = fillReadAhead(set, services, position, count); !filled) {
            return failed(std::move(filled.error()));
        }
    }
    std::size_t available = ahead.start + ahead.size - position;
    std::size_t taken = std::min(count, available);
    std::memcpy(destination, ahead.bytes.get() + (position - ahead.start), taken);
    return taken;
}

}  // namespace

Checked<std::size_t> readScriptSection(ScriptSectionPlace& script, RunServices& services,
                                       std::uint8_t* destination, std::uint16_t count) {
    if (script.scriptPos >= script.scriptEnd) {
        return std::size_t{0};
    }
    requestDiskette(services, script.drive, '0', script.description, script.path, VolumeMark{1});
    std::size_t wanted = std::min<std::size_t>(count, script.scriptEnd - script.scriptPos);
    auto got = readVolumeBytes(services, script.path, script.scriptPos, destination, wanted);
    if (got) {
        script.scriptPos += static_cast<std::uint32_t>(*got);
    }
    return got;
}

const std::uint8_t* peekDataSection(VolumeSet& set, RunServices& services, std::uint16_t count) {
    VolumeLayout& layout = set.layout;
    const std::uint32_t position = layout.dataPos;
    // (A count of 16 bits always fits the read-ahead piece.)
    static_assert(std::numeric_limits<std::uint16_t>::max() < kDataReadAhead);
    if (position >= layout.dataEnd || count > layout.dataEnd - position) {
        return nullptr;
    }
    askForCurrentVolume(set, services);
    if (!readAheadHolds(set, services.dialogue, position, count) &&
        (!fillReadAhead(set, services, position, count) ||
         !readAheadHolds(set, services.dialogue, position, count))) {
        return nullptr;
    }
    layout.dataPos += count;
    return set.readAhead.bytes.get() + (position - set.readAhead.start);
}

Checked<std::size_t> readDataSection(VolumeSet& set, RunServices& services,
                                     std::uint8_t* destination, std::uint16_t count) {
    boundCompanionHold(set, services);
    VolumeLayout& layout = set.layout;
    if (layout.dataPos >= layout.dataEnd && nextVolume(set, services) == NextVolume::NoneLeft) {
        return std::size_t{0};
    }
    askForCurrentVolume(set, services);
    std::size_t first = std::min<std::size_t>(count, layout.dataEnd - layout.dataPos);
    auto got = readCurrentVolume(set, services, destination, first);
    if (!got) {
        return got;
    }
    layout.dataPos += static_cast<std::uint32_t>(*got);
    if (*got == count) {
        return got;
    }
    // The rest of the request comes from the start of the next volume's data section; this
    // read asks for the whole remainder, whatever that volume's section holds.
    if (nextVolume(set, services) == NextVolume::NoneLeft) {
        return got;
    }
    // Its log lines, written once it was verified, may have asked for the program's diskette
    // in the same drive: the new volume's is asked for again (silent when it is still there).
    askForCurrentVolume(set, services);
    auto more = readCurrentVolume(set, services, destination + *got, count - *got);
    if (!more) {
        return more;
    }
    layout.dataPos += static_cast<std::uint32_t>(*more);
    return *got + *more;
}

}  // namespace regen
