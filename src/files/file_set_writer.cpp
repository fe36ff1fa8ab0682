// File set writer.
#include "files/file_set_writer.h"

#include <algorithm>

#include "app/debug_log.h"
#include "app/dialogue.h"
#include "app/run.h"
#include "files/directories.h"
#include "script/script.h"
#include "stream/buffer_pool.h"
#include "stream/stream_layout.h"

namespace regen {

namespace {

// Creates one file and copies its contents from the stream in chunks of at most 16 KB.
void writeOneFile(Run& run, const std::string& fullPath, const FileRecord& record) {
    Platform& platform = run.platform;
    requestDiskette(run, run.context.targetDrive, 'T');
    int fd = dosOpenFile(platform.files, platform.codec, fullPath, DosOpenMode::CreateTruncate);
    if (fd < 0) {
        run.context.messageBuffer = formatText(message(run, MSG_CANNOT_OPEN), {fullPath});
        abortRun(run, run.context.messageBuffer);
    }
    for (std::int64_t remaining = record.size; remaining > 0; remaining -= kIoBufferSize) {
        std::size_t wanted =
            static_cast<std::size_t>(std::min<std::int64_t>(remaining, kIoBufferSize));
        // A chunk that lies whole in a pool buffer is written from there; any other passes
        // through the I/O buffer.
        const std::uint8_t* chunk = takeStreamInPlace(run, wanted);
        if (chunk == nullptr) {
            chunk = run.context.ioBuffer.get();
            if (readStream(run, run.context.ioBuffer.get(), wanted) != wanted) {
                dosCloseFile(fd);
                abortRun(run, MSG_FILE_IO_ERROR);
            }
        }
        if (!dosWriteFile(fd, chunk, wanted)) {
            dosCloseFile(fd);
            abortRun(run, MSG_FILE_IO_ERROR);
        }
    }
    dosCloseFile(fd);
}

}  // namespace

std::string joinTargetPath(std::string_view target, std::string_view path) {
    if (target.empty()) {
        return std::string(path);
    }
    char last = target[lastCharPosition(target)];
    bool lastIsSingleByte = shiftJisCharLength(target, lastCharPosition(target)) == 1;
    if (lastIsSingleByte && (last == ':' || last == '\\')) {
        return std::string(target) + std::string(path);
    }
    return std::string(target) + "\\" + std::string(path);
}

bool isContainedPath(std::string_view path) {
    if (path.empty() || isDosSeparator(path[0])) {
        return false;  // absolute (or nothing at all)
    }
    std::size_t start = 0;
    for (std::size_t at = 0; at <= path.size();) {
        bool end = at == path.size();
        std::size_t length = end ? 1 : shiftJisCharLength(path, at);
        if (!end && length == 1 && path[at] == ':') {
            return false;  // names a drive
        }
        if (end || (length == 1 && isDosSeparator(path[at]))) {
            if (path.substr(start, at - start) == "..") {
                return false;
            }
            start = at + 1;
        }
        at += length;
    }
    return true;
}

int setFileTimeAndAttributes(Run& run, std::string_view fullPath, const FileRecord& record) {
    Platform& platform = run.platform;
    auto absolute = dosFullPath(platform.files, platform.codec, fullPath);
    if (!absolute) {
        return -1;
    }
    int fd = dosOpenFile(platform.files, platform.codec, *absolute, DosOpenMode::ReadWrite);
    if (fd < 0) {
        return -1;
    }
    bool stamped = dosSetFileDateTime(fd, record.dosDate, record.dosTime);
    dosCloseFile(fd);
    if (!stamped) {
        return -1;
    }
    return dosSetAttributes(platform.files, platform.codec, *absolute, record.attributes) ? 0 : -1;
}

bool nextFileRecord(Run& run, FileRecord& record) {
    switch (readFileEntry(run, record)) {
        case FileEntryStatus::End:
            return false;
        case FileEntryStatus::Truncated:
            abortRun(run, MSG_FILE_IO_ERROR);
        case FileEntryStatus::Malformed:
            abortRun(run, MSG_ABORT_FORMAT_ERROR);
        case FileEntryStatus::Read:
            break;
    }
    // A path that would leave the target is refused before anything is made for it.
    if (!isContainedPath(record.path)) {
        run.context.messageBuffer = formatText(message(run, MSG_ABORT_UNSAFE_PATH), {record.path});
        abortRun(run, run.context.messageBuffer);
    }
    return true;
}

void writeFileSet(Run& run) {
    RunContext& context = run.context;
    if (!readFileSetHeader(run)) {
        abortRun(run, MSG_FILE_IO_ERROR);
    }
    skipOtherScriptLines(run);
    requestDiskette(run, context.targetDrive, 'T');
    printAndLog(run, message(run, MSG_CREATING_FILES));
    FileRecord record;
    while (nextFileRecord(run, record)) {
        std::string fullPath = joinTargetPath(context.target, record.path);
        if (fullPath.size() > kMaxFullPath) {
            context.messageBuffer = formatText(message(run, MSG_CANNOT_OPEN), {fullPath});
            abortRun(run, context.messageBuffer);
        }
        makeDirectories(run, fullPath);
        writeOneFile(run, fullPath, record);
        if (setFileTimeAndAttributes(run, fullPath, record) != 0) {
            abortRun(run, MSG_FILE_IO_ERROR);
        }
        context.messageBuffer = formatText(message(run, MSG_FILE_CREATED),
                                           {fullPath, static_cast<long long>(record.size)});
        printAndLog(run, context.messageBuffer);
    }
    printAndLog(run, message(run, MSG_FILES_DONE));
}

}  // namespace regen
