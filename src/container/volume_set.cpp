// Volume set: companion names, verification of every volume, and moving to the next one.
#include "container/volume_set.h"

#include <algorithm>

#include "container/volume_sums.h"
#include "format/byte_buffer.h"
#include "format/crc32.h"
#include "format/dos_text.h"
#include "format/little_endian.h"
#include "services/debug_log.h"
#include "services/dialogue.h"
#include "services/run_ending.h"

namespace regen {

namespace {

bool readAt(DosFiles& files, DosHandle file, std::uint32_t position, std::uint8_t* destination,
            std::size_t count) {
    auto read = dosReadFileAt(files, file, destination, count, position);
    return read && *read == count;
}

// A failure of the volume now being opened, naming it.
Failure volumeFailure(const VolumeSet& set, MessageId message, FailureCause cause,
                      std::string subject = {}) {
    Failure failure = failureOf(message, cause, std::move(subject));
    failure.volume = set.currentVolume;
    failure.volumeCount = set.volumeCount;
    failure.dosPath = set.currentPath;
    return failure;
}

// The bytes of a piece to sum [from, to) through: no more than the stretch, so that a small
// volume takes no buffer of the read-ahead's whole size.
std::size_t sumPieceSize(std::uint64_t from, std::uint64_t to) {
    return static_cast<std::size_t>(
        std::clamp<std::uint64_t>(to > from ? to - from : 0, 1, kVolumeReadAhead));
}

// The volume now to be opened, as its frame names it: the set's count and time stamp once
// volume 1 has given them.
VolumeMark currentVolumeMark(const VolumeSet& set) {
    return {set.currentVolume, set.volumeCount, set.timeStamp};
}

// A volume that cannot be opened. One that is neither a regular file nor a directory (a FIFO,
// socket or device) is refused as unreadable before anything waits on it.
Failure openFailure(Host& host, const VolumeSet& set, const DosFileError& error,
                    const std::string& path) {
    Failure failure =
        error.fault == DosFault::NotRegular
            ? volumeFailure(set, MSG_FILE_IO_ERROR, FailureCause::NotRegularFile)
            : volumeFailure(set, MSG_CANNOT_OPEN,
                            error.fault == DosFault::Missing ? FailureCause::VolumeMissing
                                                             : FailureCause::VolumeUnreadable,
                            path);
    failure.hostPath = error.hostPath;
    failure.hostError = error.hostError;
    failure.detail =
        error.fault == DosFault::NotRegular ? hostEntryKind(host, error.hostPath) : error.detail;
    return failure;
}

// Sums the volume's prefix from its start into `crc` and compares the prefix sum; the failure
// when it does not hold.
Checked<> sumPrefix(VolumeSet& set, DosFiles& files, VolumeSumJob& job, std::uint32_t& crc) {
    const VolumeLayout& layout = set.layout;
    auto damaged = [&] {
        return failed(volumeFailure(set, MSG_CRC_ERROR, FailureCause::VolumeDamaged));
    };
    if (layout.prefixLength == 0 && layout.prefixCrc != 0) {
        return damaged();
    }
    job.from = 0;
    job.to = layout.prefixLength;
    if (!sumVolumeBytes(files, job, crc)) {
        // the file ended before the summed range did
        return failed(volumeFailure(set, MSG_FILE_IO_ERROR, FailureCause::VolumeUnreadable));
    }
    if (layout.prefixLength > 0 && crc != layout.prefixCrc) {
        return damaged();
    }
    return kDone;
}

// Continues the sum of the volume's bytes from where `job` ended up to `to`.
Checked<> sumOnTo(VolumeSet& set, DosFiles& files, VolumeSumJob& job, std::uint32_t to,
                  std::uint32_t& crc) {
    job.from = job.to;
    job.to = to;
    if (!sumVolumeBytes(files, job, crc)) {
        return failed(volumeFailure(set, MSG_FILE_IO_ERROR, FailureCause::VolumeUnreadable));
    }
    return kDone;
}

// The two sums of one volume in a single read of its bytes: the prefix sum is continued into
// the sum of everything before the stored file sum. The sums are taken over pieces of the
// read-ahead's size rather than the 16 KB verify buffer: one read for every 256 KB instead of
// sixteen (the program's buffer stays held).
Checked<> verifyVolumeSums(VolumeSet& set, RunServices& services, DosHandle fd,
                           std::uint32_t fileSize) {
    DosFiles& files = services.machine.files;
    set.readAhead.volume = 0;
    set.readAhead.size = 0;
    const std::size_t pieceSize = sumPieceSize(0, fileSize);
    VolumeSumJob job{fd,        0,
                     0,         readAheadBuffer(set.readAhead, pieceSize),
                     pieceSize, volumeReadThreads(services)};
    std::uint32_t crc = 0;
    if (auto prefix = sumPrefix(set, files, job, crc); !prefix) {
        return prefix;
    }
    if (auto rest = sumOnTo(set, files, job, fileSize - 4, crc); !rest) {
        return rest;
    }
    if (crc != set.layout.fileCrc) {
        return failed(volumeFailure(set, MSG_CRC_ERROR, FailureCause::VolumeDamaged));
    }
    return kDone;
}

// Reads the trailer and places the sections in front of it.
Checked<> readVolumeLayout(VolumeSet& set, DosFiles& files, DosHandle fd, std::uint32_t fileSize) {
    auto unreadable = [&](FailureCause cause) {
        return failed(volumeFailure(set, MSG_FILE_IO_ERROR, cause));
    };
    std::uint8_t trailer[kVolumeTrailerSize];
    if (!readAt(files, fd, fileSize - kVolumeTrailerSize, trailer, sizeof trailer)) {
        return unreadable(FailureCause::VolumeUnreadable);
    }
    VolumeLayout& layout = set.layout;
    layout = VolumeLayout{};
    layout.scriptSize = readLe32(trailer + kTrailerScriptSizeOffset);
    layout.dataSize = readLe32(trailer + kTrailerDataSizeOffset);
    layout.fileCrc = readLe32(trailer + kTrailerFileCrcOffset);
    // A trailer whose sections do not fit in front of it points outside the file.
    if (std::uint64_t{layout.scriptSize} + layout.dataSize + kVolumeFrameSize > fileSize) {
        return unreadable(FailureCause::NotAPackage);
    }
    layout.dataEnd = fileSize - kVolumeTrailerSize;
    layout.dataStart = layout.dataPos = layout.scriptEnd = layout.dataEnd - layout.dataSize;
    layout.scriptStart = layout.scriptPos = layout.dataStart - layout.scriptSize;
    layout.prefixLength = layout.scriptStart - kVolumeHeaderSize;
    layout.volumeNumberPos = layout.prefixLength + kHeaderVolumeNumberOffset;
    layout.timeStampPos = layout.prefixLength + kHeaderTimeStampOffset;
    std::uint8_t field[4];
    if (!readAt(files, fd, layout.prefixLength + kHeaderPrefixCrcOffset, field, 4)) {
        return unreadable(FailureCause::VolumeUnreadable);
    }
    layout.prefixCrc = readLe32(field);
    return kDone;
}

// Checks the header's volume number, count and time stamp against the set, taking the count
// and stamp from the first volume that has them. Adds the log lines of a volume opened.
Checked<> checkVolumeHeader(VolumeSet& set, RunServices& services, DosHandle fd,
                            std::vector<std::string>& logLines) {
    DosFiles& files = services.machine.files;
    const VolumeLayout& layout = set.layout;
    auto unreadable = [&] {
        return failed(volumeFailure(set, MSG_FILE_IO_ERROR, FailureCause::VolumeUnreadable));
    };
    auto invalid = [&](FailureCause cause) {
        return failed(volumeFailure(set, MSG_FILE_INVALID, cause, set.currentPath));
    };
    std::uint8_t field[4];
    if (!readAt(files, fd, layout.volumeNumberPos, field, 1)) {
        return unreadable();
    }
    if (field[0] != set.currentVolume) {
        return invalid(FailureCause::WrongVolume);
    }
    if (!readAt(files, fd, layout.prefixLength + kHeaderVolumeCountOffset, field, 1)) {
        return unreadable();
    }
    if (set.volumeCount == 0) {
        set.volumeCount = field[0];
    } else if (field[0] != set.volumeCount) {
        return invalid(FailureCause::OtherSet);
    }
    logLines.push_back(formatText("File %s(%u of %u) opened\n",
                                  {set.currentPath, static_cast<long long>(set.currentVolume),
                                   static_cast<long long>(set.volumeCount)}));
    if (!readAt(files, fd, layout.timeStampPos, field, 4)) {
        return unreadable();
    }
    std::uint32_t stamp = readLe32(field);
    if (set.timeStamp == 0) {
        set.timeStamp = stamp;
    } else if (stamp != set.timeStamp) {
        return invalid(FailureCause::OtherSet);
    }
    if (services.log.enabled) {
        logLines.push_back(formatText(
            "data:%lu(%lu-%lu), msg:%lu(%lu-%lu), time:%lu\n",
            {static_cast<long long>(layout.dataSize), static_cast<long long>(layout.dataStart),
             static_cast<long long>(layout.dataEnd), static_cast<long long>(layout.scriptSize),
             static_cast<long long>(layout.scriptStart), static_cast<long long>(layout.scriptEnd),
             static_cast<long long>(set.timeStamp)}));
    }
    return kDone;
}

// Whether the volume number, count and time stamp are those checkVolumeHeader takes, read
// without taking them.
bool headerFits(const VolumeSet& set, DosFiles& files, DosHandle fd) {
    const VolumeLayout& layout = set.layout;
    std::uint8_t field[4];
    if (!readAt(files, fd, layout.volumeNumberPos, field, 1) || field[0] != set.currentVolume) {
        return false;
    }
    if (!readAt(files, fd, layout.prefixLength + kHeaderVolumeCountOffset, field, 1) ||
        (set.volumeCount != 0 && field[0] != set.volumeCount)) {
        return false;
    }
    if (!readAt(files, fd, layout.timeStampPos, field, 4)) {
        return false;
    }
    return set.timeStamp == 0 || readLe32(field) == set.timeStamp;
}

// A companion may be read once where its reader holds what it makes, where no diskette prompt
// comes between its reads (the program is on a fixed drive) and where the host's file is read
// (not a diskette's file system): then its header that will be taken is looked at first, so that
// a companion of another set fails as it does when checked whole.
bool mayReadOnce(const VolumeSet& set, DosFiles& files, DosHandle fd) {
    return set.readCompanionsOnce && set.checkSums && set.currentVolume > 1 &&
           set.programDrive > kDriveB && dosFileIdentity(files, fd).has_value() &&
           headerFits(set, files, fd);
}

void checkHeldCompanion(void* context) {
    VolumeSet& set = *static_cast<VolumeSet*>(context);
    finishCompanionSums(set, *set.companionSums.services);
}

// Starts reading a companion once: its bytes before the data section are summed now (the
// prefix sum compared, as the whole check compares it first), the rest as they are read; a hold
// keeps back what comes of them from now on.
Checked<> startCompanionSums(VolumeSet& set, RunServices& services, DosHandle fd,
                             std::uint32_t fileSize) {
    const VolumeLayout& layout = set.layout;
    DosFiles& files = services.machine.files;
    set.readAhead.volume = 0;
    set.readAhead.size = 0;
    const std::size_t pieceSize = sumPieceSize(0, layout.dataStart);
    VolumeSumJob job{fd, 0, 0, readAheadBuffer(set.readAhead, pieceSize), pieceSize, 1};
    std::uint32_t crc = 0;
    if (auto prefix = sumPrefix(set, files, job, crc); !prefix) {
        return prefix;
    }
    if (auto rest = sumOnTo(set, files, job, layout.dataStart, crc); !rest) {
        return rest;
    }
    CompanionSums& sums = set.companionSums;
    sums.active = true;
    sums.volume = set.currentVolume;
    sums.path = set.currentPath;
    sums.summedEnd = fileSize - 4;
    sums.fileCrc = layout.fileCrc;
    sums.services = &services;
    {
        std::lock_guard lock(sums.mutex);
        sums.summedTo = layout.dataStart;
        sums.crc = crc;
        sums.aheadAdds = true;
    }
    // The console's text so far comes before the hold.
    consoleFlush(services.machine.console, services.machine.codec);
    openHold(files, HoldCheck{&checkHeldCompanion, &set});
    return kDone;
}

// Verifies the open volume: its size, layout, sums and header; a companion read once has only
// its first bytes summed now.
Checked<> verifyOpenVolume(VolumeSet& set, RunServices& services, DosHandle fd,
                           std::vector<std::string>& logLines) {
    DosFiles& files = services.machine.files;
    auto info = dosFindFirst(services.machine.files, services.machine.codec, set.currentPath);
    if (!info) {
        return failed(
            volumeFailure(set, MSG_FILE_NOT_FOUND, FailureCause::VolumeMissing, set.currentPath));
    }
    // The frame's 32-bit fields cannot describe a larger file, and a smaller one has no trailer.
    if (info->size > 0xFFFFFFFFu || info->size < kVolumeTrailerSize) {
        return failed(volumeFailure(set, MSG_FILE_IO_ERROR, FailureCause::NotAPackage));
    }
    const auto fileSize = static_cast<std::uint32_t>(info->size);
    set.volumeSize[set.currentVolume] = fileSize;
    if (auto layout = readVolumeLayout(set, files, fd, fileSize); !layout) {
        return layout;
    }
    if (set.checkSums) {
        Checked<> sums = mayReadOnce(set, files, fd)
                             ? startCompanionSums(set, services, fd, fileSize)
                             : verifyVolumeSums(set, services, fd, fileSize);
        if (!sums) {
            return sums;
        }
    }
    return checkVolumeHeader(set, services, fd, logLines);
}

}  // namespace

const std::string& volumeDescription(const VolumeSet& set, int volume) {
    return set.volumeDescriptionText[volume];
}

Checked<> openVolume(VolumeSet& set, RunServices& services, const std::string& path,
                     std::string_view description) {
    set.currentPath = path;
    requestDiskette(services, set.programDrive, set.volumeDiskCode[set.currentVolume - 1],
                    description, path, currentVolumeMark(set));
    DosFiles& files = services.machine.files;
    auto opened = dosOpenFile(files, services.machine.codec, path, DosOpenMode::Read);
    if (!opened) {
        return failed(openFailure(services.machine.host, set, opened.error(), path));
    }
    const DosHandle fd = *opened;
    // The log lines wait until the file is closed, or kept for the data reader: a log write
    // may ask for the program's diskette in the drive this volume is read from.
    std::vector<std::string> logLines;
    Checked<> verified = verifyOpenVolume(set, services, fd, logLines);
    closeKeptVolume(set.dataFile);
    std::optional<DosFileIdentity> identity = verified ? dosFileIdentity(files, fd) : std::nullopt;
    if (identity) {
        KeptVolumeFile& kept = set.dataFile;
        kept.files = &files;
        kept.handle = fd;
        kept.volume = set.currentVolume;
        kept.path = path;
        kept.identity = *identity;
        kept.promptsShown = services.dialogue.promptsShown;
    } else {
        dosCloseFile(files, fd);
    }
    for (const auto& line : logLines) {
        writeLog(services, line);
    }
    if (!verified) {
        return verified;
    }
    if (set.currentVolume == 1) {
        const VolumeLayout& layout = set.layout;
        set.script = ScriptSectionPlace{path,
                                        layout.scriptStart,
                                        layout.scriptStart,
                                        layout.scriptEnd,
                                        set.programDrive,
                                        std::string(description)};
    }
    set.readAhead.volume = 0;
    return kDone;
}

namespace {

// Names the companions and logs the list of input files.
void nameVolumes(VolumeSet& set, RunServices& services, std::string_view programPath) {
    set.volumePath[1] = std::string(programPath);
    if (!buildVolumeNames(set.volumePath, kCompanionExtension, set.volumeCount)) {
        abortRun(services, failureOf(MSG_ABORT_FORMAT_ERROR, FailureCause::FormatError));
    }
    std::string& first = set.volumePath[1];
    std::size_t nameStart = first.size() - dosFileNamePart(first).size();
    std::size_t dot = first.find('.', nameStart);
    first = first.substr(0, dot) + std::string(kProgramExtension);

    writeLog(services, message(services, MSG_INPUT_FILES_ARE));
    for (int k = 1; k <= set.volumeCount; ++k) {
        set.volumeFileName[k] = std::string(dosFileNamePart(set.volumePath[k]));
    }
    for (int k = 2; k <= set.volumeCount; ++k) {
        set.volumeDescriptionText[k] =
            formatText(message(services, MSG_FILE_DISKETTE), {set.volumeFileName[k]});
    }
    writeLog(services, set.volumeFileName[1]);
    set.companionList.clear();
    for (int k = 2; k <= set.volumeCount; ++k) {
        set.companionList += ' ';
        set.companionList += set.volumeFileName[k];
    }
    writeLog(services, set.companionList);
    writeLog(services, "\n");
}

// Looks for the companions beside the program. On a fixed drive a missing one is the caller's
// failure; on A: or B: the user is told which diskettes to have at hand.
Checked<> findCompanions(VolumeSet& set, RunServices& services) {
    Machine& machine = services.machine;
    for (int k = 2; k <= set.volumeCount; ++k) {
        if (dosFindFirst(machine.files, machine.codec, set.volumePath[k])) {
            set.volumeDiskCode[k - 1] = set.volumeDiskCode[0];
            continue;
        }
        if (set.programDrive > kDriveB) {
            Failure failure =
                failureOf(MSG_NEED_IN_SAME_DIR, FailureCause::CompanionsMissing, set.companionList);
            failure.volume = k;
            failure.volumeCount = set.volumeCount;
            failure.dosPath = set.volumePath[k];
            return failed(std::move(failure));
        }
        if (questionsShown(services)) {
            printText(services,
                      formatText(message(services, MSG_NEED_VOLUME), {set.companionList}));
        }
        if (!askYesNo(services, message(services, MSG_CONTINUE_YN))) {
            terminateRun(services, 1, RunEnd::AnsweredNo);
        }
        return kDone;  // the rest are asked for when the data reader reaches them
    }
    return kDone;
}

}  // namespace

KeptVolumeFile::~KeptVolumeFile() {
    closeKeptVolume(*this);
}

void closeKeptVolume(KeptVolumeFile& kept) {
    if (kept.files != nullptr && kept.handle >= 0) {
        dosCloseFile(*kept.files, kept.handle);
    }
    kept.files = nullptr;
    kept.handle = -1;
    kept.volume = 0;
    kept.path.clear();
}

int volumeReadThreads(const RunServices& services) {
    const DosFiles& files = services.machine.files;
    return files.writes.threads > 0 && files.host.traits().backgroundWrites ? files.writes.threads
                                                                            : 1;
}

std::uint8_t* readAheadBuffer(VolumeReadAhead& ahead, std::size_t bytes) {
    if (ahead.capacity < bytes) {
        ahead.capacity = std::min(std::max(bytes, 2 * ahead.capacity), kVolumeReadAhead);
        ahead.bytes = uninitialisedBytes(ahead.capacity);  // the volume is read over it
        ahead.size = 0;
        ahead.volume = 0;
    }
    return ahead.bytes.get();
}

Checked<> openVolumeSet(VolumeSet& set, RunServices& services, std::string_view programPath) {
    MemoryBudget& memory = services.machine.memory;
    const Failure noMemory = failureOf(MSG_ABORT_NO_MEMORY, FailureCause::NoMemory);
    set.programDrive = services.program.programDrive;
    set.verifyMemory = allocateMemory(memory, kVerifyMemorySize);
    if (!set.verifyMemory) {
        abortRun(services, noMemory);
    }
    set.currentVolume = 1;
    set.volumeDescriptionText[1] = programDisketteDescription(services);
    set.volumeDiskCode[0] = '0';
    if (auto opened =
            openVolume(set, services, std::string(programPath), set.volumeDescriptionText[1]);
        !opened) {
        abortRun(services, opened.error());
    }
    if (set.volumeCount == 0) {
        abortRun(services, failureOf(MSG_ABORT_FORMAT_ERROR, FailureCause::NotAPackage));
    }
    int count = std::min<int>(set.volumeCount, kMaxVolumes);
    set.pathBuffers = allocateMemory(memory, kVolumePathBufferSize * count);
    if (!set.pathBuffers) {
        abortRun(services, noMemory);
    }
    nameVolumes(set, services, programPath);
    return findCompanions(set, services);
}

NextVolume nextVolume(VolumeSet& set, RunServices& services) {
    finishCompanionSums(set, services);  // a companion read once ends here
    if (set.currentVolume >= set.volumeCount) {
        return NextVolume::NoneLeft;
    }
    int k = ++set.currentVolume;
    if (set.volumeDiskCode[k - 1] == 0) {
        // Whatever diskette is in the drive now decides: the file there, or the next diskette.
        bool here = fileExistsOnDrive(services, set.programDrive, set.volumeFileName[k]);
        set.volumeDiskCode[k - 1] = static_cast<char>(set.volumeDiskCode[k - 2] + (here ? 0 : 1));
    }
    if (auto opened = openVolume(set, services, set.volumePath[k], volumeDescription(set, k));
        !opened) {
        abortRun(services, opened.error());
    }
    return NextVolume::Opened;
}

void addCompanionBytes(VolumeSet& set, std::uint32_t position, const std::uint8_t* bytes,
                       std::size_t count) {
    CompanionSums& sums = set.companionSums;
    if (!sums.active || sums.volume != set.currentVolume) {
        return;
    }
    std::lock_guard lock(sums.mutex);
    const std::uint64_t end = std::uint64_t{position} + count;
    if (position <= sums.summedTo && end > sums.summedTo) {
        const std::uint32_t skipped = sums.summedTo - position;
        sums.crc = crc32Update(bytes + skipped, count - skipped, sums.crc);
        sums.summedTo = static_cast<std::uint32_t>(end);
    }
}

void sumCompanionTo(VolumeSet& set, RunServices& services, std::uint32_t position) {
    CompanionSums& sums = set.companionSums;
    if (!sums.active || sums.volume != set.currentVolume || set.dataFile.handle < 0) {
        return;
    }
    std::lock_guard lock(sums.mutex);
    if (sums.summedTo >= position) {
        return;
    }
    const std::size_t pieceSize = sumPieceSize(sums.summedTo, position);
    auto piece = uninitialisedBytes(pieceSize);
    std::uint32_t crc = sums.crc;
    VolumeSumJob job{set.dataFile.handle, sums.summedTo, position, piece.get(), pieceSize, 1};
    if (sumVolumeBytes(services.machine.files, job, crc)) {
        sums.crc = crc;
        sums.summedTo = position;
    }  // else the rest is read when the sums are compared, and fails there
}

void finishCompanionSums(VolumeSet& set, RunServices& services) {
    CompanionSums& sums = set.companionSums;
    if (!sums.active) {
        return;
    }
    sums.active = false;
    std::uint32_t crc = 0;
    std::uint32_t from = 0;
    {
        std::lock_guard lock(sums.mutex);
        sums.aheadAdds = false;
        crc = sums.crc;
        from = sums.summedTo;
    }
    DosFiles& files = services.machine.files;
    auto failure = [&](MessageId message, FailureCause cause) {
        Failure found = failureOf(message, cause);
        found.volume = sums.volume;
        found.volumeCount = set.volumeCount;
        found.dosPath = sums.path;
        return found;
    };
    std::optional<Failure> failed;
    const KeptVolumeFile& kept = set.dataFile;
    if (kept.handle < 0 || kept.volume != sums.volume) {
        failed = failure(MSG_FILE_IO_ERROR, FailureCause::VolumeUnreadable);
    } else {
        const std::size_t pieceSize = sumPieceSize(from, sums.summedEnd);
        auto piece = uninitialisedBytes(pieceSize);
        VolumeSumJob job{kept.handle, from,      sums.summedEnd,
                         piece.get(), pieceSize, volumeReadThreads(services)};
        if (!sumVolumeBytes(files, job, crc)) {
            failed = failure(MSG_FILE_IO_ERROR, FailureCause::VolumeUnreadable);
        } else if (crc != sums.fileCrc) {
            failed = failure(MSG_CRC_ERROR, FailureCause::VolumeDamaged);
        }
    }
    if (failed) {
        // As when the companion fails its check on opening: nothing from it was ever made.
        dropHold(files);
        abortRun(services, *failed);
    }
    releaseHold(files);
}

void boundCompanionHold(VolumeSet& set, RunServices& services) {
    if (!set.companionSums.active) {
        return;
    }
    const HeldAmount held = heldAmount(services.machine.files);
    if (held.files >= kHeldFileLimit || held.bytes >= kHeldBytesLimit) {
        finishCompanionSums(set, services);
    }
}

bool fileExistsOnDrive(RunServices& services, int drive, std::string_view name) {
    std::string path = formatText("%c:%s", {static_cast<long long>('A' + drive), name});
    return dosFindFirst(services.machine.files, services.machine.codec, path).has_value();
}

void freeVolumeNames(VolumeSet& set) {
    for (auto& path : set.volumePath) {
        path.clear();
    }
    set.pathBuffers.reset();
}

}  // namespace regen
