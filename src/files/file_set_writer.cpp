// File set writer.
#include "files/file_set_writer.h"

#include <algorithm>

#include "files/directories.h"
#include "format/dos_text.h"
#include "services/debug_log.h"
#include "services/dialogue.h"
#include "services/run_ending.h"

namespace regen {

namespace {

// Copies the contents from the stream in chunks of at most 16 KB.
void copyContents(const FileSetTarget& target, StreamReader& stream, RunServices& services,
                  DosNewFile& file, const std::string& fullPath, std::int64_t size) {
    const std::size_t chunkSize = target.copyBuffer.size();
    for (std::int64_t remaining = size; remaining > 0;
         remaining -= static_cast<std::int64_t>(chunkSize)) {
        endIfInterrupted(services);
        const auto wanted = static_cast<std::size_t>(
            std::min<std::int64_t>(remaining, static_cast<std::int64_t>(chunkSize)));
        // A chunk that lies whole in a pool buffer is written from there; any other passes
        // through the copy buffer.
        const std::uint8_t* chunk = takeStreamInPlace(stream.pool, wanted);
        if (chunk == nullptr) {
            chunk = target.copyBuffer.data();
            if (readStream(stream, services, target.copyBuffer.data(), wanted) != wanted) {
                Failure failure = failureOf(MSG_FILE_IO_ERROR, FailureCause::DataTruncated);
                failure.hostPath = file.hostPath;
                abortRun(services, failure);
            }
        }
        // Reading the chunk may have had the user change to a companion's diskette in the
        // target's drive: the target goes back in before its file is written on.
        requestDiskette(services, target.drive, 'T');
        if (auto written = dosWriteNewFile(file, chunk, wanted); !written) {
            abortRun(services, fileFailure(MSG_FILE_IO_ERROR, fullPath, written.error(),
                                           FailureCause::WriteFailed));
        }
    }
}

// Writes one file under a temporary name and lets it take its name, with its date, time and
// attributes, once it is complete. A run that ends on the way leaves the name as it was.
void writeOneFile(const FileSetTarget& target, StreamReader& stream, RunServices& services,
                  const std::string& fullPath, const FileRecord& record) {
    Machine& machine = services.machine;
    requestDiskette(services, target.drive, 'T');
    auto created = dosCreateNewFile(machine.files, machine.codec, fullPath, target.replaceReadOnly);
    if (!created) {
        abortRun(services, fileFailure(MSG_CANNOT_OPEN, fullPath, created.error(),
                                       FailureCause::CannotCreateFile));
    }
    copyContents(target, stream, services, *created, fullPath, record.size);
    if (auto finished = setFileTimeAndAttributes(*created, record); !finished) {
        abortRun(services, fileFailure(MSG_FILE_IO_ERROR, fullPath, finished.error(),
                                       FailureCause::WriteFailed));
    }
}

}  // namespace

std::string joinTargetPath(std::string_view target, std::string_view path) {
    if (target.empty()) {
        return std::string(path);
    }
    const std::size_t lastAt = lastCharPosition(target);
    const char last = target[lastAt];
    const bool lastIsSingleByte = shiftJisCharLength(target, lastAt) == 1;
    if (lastIsSingleByte && (last == ':' || last == '\\')) {
        return std::string(target) + std::string(path);
    }
    return std::string(target) + "\\" + std::string(path);
}

DosResult<> setFileTimeAndAttributes(DosNewFile& file, const FileRecord& record) {
    return dosFinishNewFile(file, record.dosDate, record.dosTime, record.attributes);
}

void writeFileSet(const FileSetTarget& target, StreamReader& stream, ScriptWindow& script,
                  RunServices& services) {
    if (!readFileSetHeader(stream, services)) {
        abortRun(services, failureOf(MSG_FILE_IO_ERROR, FailureCause::DataTruncated));
    }
    skipOtherScriptLines(script, services);
    // Below the target (or the folder several packages go below), no write follows a link; the
    // directories of that folder itself count for nothing against the limit.
    const std::string& fence = target.fence.empty() ? target.target : target.fence;
    dosSetWriteFence(services.machine.files, services.machine.codec, fence);
    const std::size_t uncounted =
        target.fence.empty()
            ? 0
            : directoryEntries(splitDosPath(fence + "\\X").directory, SIZE_MAX).size();
    requestDiskette(services, target.drive, 'T');
    printAndLog(services, message(services, MSG_CREATING_FILES));
    // A companion reached from here on is read once: what is made of it waits for its check in
    // the background writer, which a diskette's file system has not.
    const DosFiles& files = services.machine.files;
    stream.volumes.readCompanionsOnce = target.readCompanionsOnce && target.drive >= 0 &&
                                        target.drive < kDosDriveCount &&
                                        files.drives[target.drive].diskette < 0;
    FileRecord record;
    // The directory of the file before, made or found a moment ago: a file in the same one (the
    // common case) needs no probe of its directories again. Nothing in between can have taken
    // them away but another program; and the file is made in the directory kept open, which a
    // link put in its place is not.
    std::string directoryBefore;
    while (nextFileRecord(stream, services, record)) {
        boundCompanionHold(stream.volumes, services);
        std::string fullPath = joinTargetPath(target.target, record.path);
        if (fullPath.size() > kMaxFullPath) {
            abortRun(services,
                     failureOf(MSG_CANNOT_OPEN, FailureCause::CannotCreateFile, fullPath));
        }
        const DosPathParts parts = splitDosPath(fullPath);
        std::string directory = parts.drive + parts.directory;
        if (directory != directoryBefore) {
            makeDirectories(services, fullPath, uncounted);
            directoryBefore = std::move(directory);
        }
        Machine& machine = services.machine;
        if (target.keepExisting && dosFindFirst(machine.files, machine.codec, fullPath)) {
            // Its contents are read from the package all the same, and dropped.
            if (!skipStreamBytes(stream, services, record.size, target.copyBuffer)) {
                abortRun(services, failureOf(MSG_FILE_IO_ERROR, FailureCause::DataTruncated));
            }
            printAndLog(services, formatText(message(services, MSG_FILE_KEPT),
                                             {fullPath, static_cast<long long>(record.size)}));
            continue;
        }
        writeOneFile(target, stream, services, fullPath, record);
        if (printedOrLogged(services)) {
            printAndLog(services, formatText(message(services, MSG_FILE_CREATED),
                                             {fullPath, static_cast<long long>(record.size)}));
        }
    }
    printAndLog(services, message(services, MSG_FILES_DONE));
}

}  // namespace regen
