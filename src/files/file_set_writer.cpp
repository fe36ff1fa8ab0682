// File set writer.
#include "files/file_set_writer.h"

#include <algorithm>
#include <cerrno>

#include "files/directories.h"
#include "format/dos_text.h"
#include "services/debug_log.h"
#include "services/dialogue.h"
#include "services/run_ending.h"

namespace regen {

namespace {

Failure fileFailure(MessageId message, FailureCause cause, const std::string& fullPath,
                    std::string subject = {}) {
    Failure failure = failureOf(message, cause, std::move(subject));
    failure.hostPath = fullPath;
    failure.hostError = errno;
    return failure;
}

// Creates one file and copies its contents from the stream in chunks of at most 16 KB.
void writeOneFile(const FileSetTarget& target, StreamReader& stream, RunServices& services,
                  const std::string& fullPath, const FileRecord& record) {
    Platform& platform = services.platform;
    requestDiskette(services, target.drive, 'T');
    int fd = dosOpenFile(platform.files, platform.codec, fullPath, DosOpenMode::CreateTruncate);
    if (fd < 0) {
        abortRun(services,
                 fileFailure(MSG_CANNOT_OPEN, FailureCause::CannotCreateFile, fullPath, fullPath));
    }
    const std::size_t chunkSize = target.copyBuffer.size();
    for (std::int64_t remaining = record.size; remaining > 0;
         remaining -= static_cast<std::int64_t>(chunkSize)) {
        const auto wanted = static_cast<std::size_t>(
            std::min<std::int64_t>(remaining, static_cast<std::int64_t>(chunkSize)));
        // A chunk that lies whole in a pool buffer is written from there; any other passes
        // through the copy buffer.
        const std::uint8_t* chunk = takeStreamInPlace(stream.pool, wanted);
        if (chunk == nullptr) {
            chunk = target.copyBuffer.data();
            if (readStream(stream, services, target.copyBuffer.data(), wanted) != wanted) {
                dosCloseFile(fd);
                abortRun(services,
                         fileFailure(MSG_FILE_IO_ERROR, FailureCause::DataTruncated, fullPath));
            }
        }
        if (!dosWriteFile(fd, chunk, wanted)) {
            Failure failure = fileFailure(MSG_FILE_IO_ERROR, FailureCause::WriteFailed, fullPath);
            dosCloseFile(fd);
            abortRun(services, failure);
        }
    }
    dosCloseFile(fd);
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

bool setFileTimeAndAttributes(Platform& platform, std::string_view fullPath,
                              const FileRecord& record) {
    auto absolute = dosFullPath(platform.files, platform.codec, fullPath);
    if (!absolute) {
        return false;
    }
    int fd = dosOpenFile(platform.files, platform.codec, *absolute, DosOpenMode::ReadWrite);
    if (fd < 0) {
        return false;
    }
    bool stamped = dosSetFileDateTime(fd, record.dosDate, record.dosTime);
    dosCloseFile(fd);
    return stamped &&
           dosSetAttributes(platform.files, platform.codec, *absolute, record.attributes);
}

void writeFileSet(const FileSetTarget& target, StreamReader& stream, ScriptWindow& script,
                  RunServices& services) {
    if (!readFileSetHeader(stream, services)) {
        abortRun(services, failureOf(MSG_FILE_IO_ERROR, FailureCause::DataTruncated));
    }
    skipOtherScriptLines(script, services);
    requestDiskette(services, target.drive, 'T');
    printAndLog(services, message(services, MSG_CREATING_FILES));
    FileRecord record;
    while (nextFileRecord(stream, services, record)) {
        std::string fullPath = joinTargetPath(target.target, record.path);
        if (fullPath.size() > kMaxFullPath) {
            abortRun(services, fileFailure(MSG_CANNOT_OPEN, FailureCause::CannotCreateFile,
                                           fullPath, fullPath));
        }
        makeDirectories(services, fullPath);
        writeOneFile(target, stream, services, fullPath, record);
        if (!setFileTimeAndAttributes(services.platform, fullPath, record)) {
            abortRun(services, fileFailure(MSG_FILE_IO_ERROR, FailureCause::WriteFailed, fullPath));
        }
        printAndLog(services, formatText(message(services, MSG_FILE_CREATED),
                                         {fullPath, static_cast<long long>(record.size)}));
    }
    printAndLog(services, message(services, MSG_FILES_DONE));
}

}  // namespace regen
