// Volume set: companion names, verification of every volume, and moving to the next one.
#include "container/volume_set.h"

#include <algorithm>

#include "app/debug_log.h"
#include "app/dialogue.h"
#include "app/run.h"
#include "container/crc32.h"

namespace regen {

namespace {

std::uint32_t littleEndian32(const std::uint8_t* bytes) {
    return static_cast<std::uint32_t>(bytes[0]) | static_cast<std::uint32_t>(bytes[1]) << 8 |
           static_cast<std::uint32_t>(bytes[2]) << 16 | static_cast<std::uint32_t>(bytes[3]) << 24;
}

bool readExactly(int fd, std::uint8_t* destination, std::size_t count) {
    return dosReadFile(fd, destination, count) == static_cast<long>(count);
}

bool readAt(int fd, std::uint32_t position, std::uint8_t* destination, std::size_t count) {
    return dosSeekFile(fd, position) && readExactly(fd, destination, count);
}

// The two sums of one volume in a single pass: the prefix sum is continued into the sum of
// everything before the stored file sum. 0, or the failure's message id.
int verifyVolumeSums(Run& run, int fd, std::uint32_t fileSize) {
    VolumeSet& set = run.volumes;
    const VolumeLayout& layout = set.layout;
    // The sums are taken over pieces of the host's read-ahead rather than the 16 KB verify
    // buffer: one read for every 256 KB instead of sixteen (the program's buffer stays held).
    std::vector<std::uint8_t>& pieces = set.dataCache.bytes;
    set.dataCache.volume = 0;
    pieces.resize(kVolumeReadAhead);
    std::uint8_t* chunk = pieces.data();
    const std::uint32_t summedEnd = fileSize - 4;
    std::uint32_t crc = 0;
    bool prefixChecked = false;
    auto checkPrefix = [&]() {
        prefixChecked = true;
        return crc == layout.prefixCrc;
    };
    if (layout.prefixLength == 0 && !checkPrefix()) {
        return MSG_CRC_ERROR;
    }
    if (!dosSeekFile(fd, 0)) {
        return MSG_FILE_IO_ERROR;
    }
    for (std::uint32_t position = 0; position < summedEnd;) {
        std::size_t wanted = std::min<std::size_t>(kVolumeReadAhead, summedEnd - position);
        if (!readExactly(fd, chunk, wanted)) {
            return MSG_FILE_IO_ERROR;  // the file ended before the summed range did
        }
        std::size_t inPrefix = 0;
        if (!prefixChecked && position + wanted >= layout.prefixLength) {
            inPrefix = layout.prefixLength - position;
            crc = crc32Update(chunk, inPrefix, crc);
            if (!checkPrefix()) {
                return MSG_CRC_ERROR;
            }
        }
        crc = crc32Update(chunk + inPrefix, wanted - inPrefix, crc);
        position += static_cast<std::uint32_t>(wanted);
    }
    return crc == layout.fileCrc ? 0 : MSG_CRC_ERROR;
}

}  // namespace

std::string volumeDescription(Run& run, int volume) {
    const std::string& known = run.volumes.volumeDescriptionText[volume];
    if (!known.empty()) {
        return known;
    }
    if (volume == 1) {
        return formatText(message(run, MSG_PROGRAM_DISKETTE), {programFileName(run)});
    }
    return formatText(message(run, MSG_FILE_DISKETTE), {run.volumes.volumeFileName[volume]});
}

int openVolume(Run& run, const std::string& path) {
    VolumeSet& set = run.volumes;
    RunContext& context = run.context;
    set.currentPath = path;
    requestDiskette(run, context.programDrive, set.volumeDiskCode[set.currentVolume - 1]);

    int fd = dosOpenFile(run.platform.files, run.platform.codec, path, DosOpenMode::Read);
    if (fd < 0) {
        context.messageBuffer = formatText(message(run, MSG_CANNOT_OPEN), {path});
        return -1;
    }
    // The log lines wait until the file is closed: a log write may ask for the program's
    // diskette in the drive this volume is read from.
    std::vector<std::string> logLines;
    auto finish = [&](std::string failure) {
        dosCloseFile(fd);
        for (const auto& line : logLines) {
            writeLog(run, line);
        }
        if (failure.empty()) {
            return 0;
        }
        context.messageBuffer = std::move(failure);
        return -1;
    };
    auto fail = [&](MessageId id) { return finish(message(run, id)); };

    auto info = dosFindFirst(run.platform.files, run.platform.codec, path);
    if (!info) {
        return finish(formatText(message(run, MSG_FILE_NOT_FOUND), {path}));
    }
    // The frame's 32-bit fields cannot describe a larger file, and a smaller one has no trailer.
    if (info->size > 0xFFFFFFFFu || info->size < kVolumeTrailerSize) {
        return fail(MSG_FILE_IO_ERROR);
    }
    const auto fileSize = static_cast<std::uint32_t>(info->size);
    std::uint8_t trailer[kVolumeTrailerSize];
    if (!readAt(fd, fileSize - kVolumeTrailerSize, trailer, sizeof trailer)) {
        return fail(MSG_FILE_IO_ERROR);
    }
    VolumeLayout& layout = set.layout;
    layout = VolumeLayout{};
    layout.scriptSize = littleEndian32(trailer + kTrailerScriptSizeOffset);
    layout.dataSize = littleEndian32(trailer + kTrailerDataSizeOffset);
    layout.fileCrc = littleEndian32(trailer + kTrailerFileCrcOffset);
    // A trailer whose sections do not fit in front of it points outside the file.
    if (std::uint64_t{layout.scriptSize} + layout.dataSize + kVolumeHeaderSize +
            kVolumeTrailerSize >
        fileSize) {
        return fail(MSG_FILE_IO_ERROR);
    }
    layout.dataEnd = fileSize - kVolumeTrailerSize;
    layout.dataStart = layout.dataPos = layout.scriptEnd = layout.dataEnd - layout.dataSize;
    layout.scriptStart = layout.scriptPos = layout.dataStart - layout.scriptSize;
    layout.timeStampPos = layout.scriptStart - 4;
    layout.volumeNumberPos = layout.scriptStart - 6;
    layout.prefixLength = layout.scriptStart - kVolumeHeaderSize;

    std::uint8_t field[4];
    if (!readAt(fd, layout.prefixLength, field, 4)) {
        return fail(MSG_FILE_IO_ERROR);
    }
    layout.prefixCrc = littleEndian32(field);
    if (int failure = verifyVolumeSums(run, fd, fileSize); failure != 0) {
        return fail(static_cast<MessageId>(failure));
    }

    if (!readAt(fd, layout.volumeNumberPos, field, 1)) {
        return fail(MSG_FILE_IO_ERROR);
    }
    if (field[0] != set.currentVolume) {
        return finish(formatText(message(run, MSG_FILE_INVALID), {set.currentPath}));
    }
    if (!readExactly(fd, field, 1)) {
        return fail(MSG_FILE_IO_ERROR);
    }
    if (set.volumeCount == 0) {
        set.volumeCount = field[0];
    } else if (field[0] != set.volumeCount) {
        return finish(formatText(message(run, MSG_FILE_INVALID), {set.currentPath}));
    }
    logLines.push_back(
        formatText("File %s(%u of %u) opened\n", {path, static_cast<long long>(set.currentVolume),
                                                  static_cast<long long>(set.volumeCount)}));

    if (!readAt(fd, layout.timeStampPos, field, 4)) {
        return fail(MSG_FILE_IO_ERROR);
    }
    std::uint32_t stamp = littleEndian32(field);
    if (set.timeStamp == 0) {
        set.timeStamp = stamp;
    } else if (stamp != set.timeStamp) {
        return finish(formatText(message(run, MSG_FILE_INVALID), {set.currentPath}));
    }
    if (context.debugEnabled) {
        logLines.push_back(formatText(
            "data:%lu(%lu-%lu), msg:%lu(%lu-%lu), time:%lu\n",
            {static_cast<long long>(layout.dataSize), static_cast<long long>(layout.dataStart),
             static_cast<long long>(layout.dataEnd), static_cast<long long>(layout.scriptSize),
             static_cast<long long>(layout.scriptStart), static_cast<long long>(layout.scriptEnd),
             static_cast<long long>(set.timeStamp)}));
    }
    if (set.currentVolume == 1) {
        set.script =
            ScriptSectionPlace{path, layout.scriptStart, layout.scriptStart, layout.scriptEnd};
    }
    set.dataCache.volume = 0;
    return finish({});
}

int buildVolumeNames(std::array<std::string, kMaxVolumes + 1>& paths, std::string_view extension,
                     int count) {
    if (count <= 0) {
        return 0;
    }
    if (count > kMaxVolumes) {
        return 1;
    }
    DosPathParts parts = splitDosPath(paths[1]);
    // A DOS base name holds at most 8 bytes; a double-byte last character is no digit either.
    std::string baseName = parts.baseName;
    if (baseName.size() > 8) {
        return 1;
    }
    char digit = '1';
    bool volumeOneDigit = false;
    char lastDigit = 0;
    if (baseName.size() == 8) {
        char last = baseName.back();
        int value = last - '0';
        if (value < 0 || value + count > 10) {
            return 1;
        }
        digit = static_cast<char>(last + 1);
        lastDigit = last;
        volumeOneDigit = true;
        baseName.resize(7);
    }
    std::string head = parts.drive + parts.directory + baseName;
    for (int k = 2; k <= count; ++k) {
        paths[k] = head + digit + "." + std::string(extension);
        ++digit;
    }
    paths[1] = volumeOneDigit ? head + lastDigit + "." + std::string(extension)
                              : head + "." + std::string(extension);
    for (int k = 1; k <= count; ++k) {
        upperCaseDosText(paths[k]);
    }
    return 0;
}

int openVolumeSet(Run& run, std::string_view programPath) {
    VolumeSet& set = run.volumes;
    RunContext& context = run.context;
    set.verifyBuffer = allocateMemory(run.platform.memory, kVerifyBufferSize);
    if (!set.verifyBuffer) {
        abortRun(run, MSG_ABORT_NO_MEMORY);
    }
    set.currentVolume = 1;
    context.disketteDescription = volumeDescription(run, 1);
    set.volumeDiskCode[0] = '0';
    if (openVolume(run, std::string(programPath)) != 0) {
        abortRun(run, context.messageBuffer);
    }
    if (set.volumeCount == 0) {
        abortRun(run, MSG_ABORT_FORMAT_ERROR);  // no set has no volumes
    }
    int count = std::min<int>(set.volumeCount, kMaxVolumes);
    set.pathBuffers = allocateMemory(run.platform.memory, kVolumePathBufferSize * count);
    if (!set.pathBuffers) {
        abortRun(run, MSG_ABORT_NO_MEMORY);
    }
    set.volumePath[1] = std::string(programPath);
    if (buildVolumeNames(set.volumePath, kCompanionExtension, set.volumeCount) != 0) {
        abortRun(run, MSG_ABORT_FORMAT_ERROR);
    }
    std::string& first = set.volumePath[1];
    std::size_t nameStart = first.size() - dosFileNamePart(first).size();
    std::size_t dot = first.find('.', nameStart);
    first = first.substr(0, dot) + ".EXE";

    writeLog(run, message(run, MSG_INPUT_FILES_ARE));
    for (int k = 1; k <= set.volumeCount; ++k) {
        set.volumeFileName[k] = std::string(dosFileNamePart(set.volumePath[k]));
    }
    for (int k = 1; k <= set.volumeCount; ++k) {
        set.volumeDescriptionText[k] = volumeDescription(run, k);  // every read names its diskette
    }
    writeLog(run, set.volumeFileName[1]);
    set.companionList.clear();
    for (int k = 2; k <= set.volumeCount; ++k) {
        set.companionList += ' ';
        set.companionList += set.volumeFileName[k];
    }
    writeLog(run, set.companionList);
    writeLog(run, "\n");

    for (int k = 2; k <= set.volumeCount; ++k) {
        if (dosFindFirst(run.platform.files, run.platform.codec, set.volumePath[k])) {
            set.volumeDiskCode[k - 1] = set.volumeDiskCode[0];
            continue;
        }
        if (context.programDrive > kDriveB) {
            context.messageBuffer =
                formatText(message(run, MSG_NEED_IN_SAME_DIR), {set.companionList});
            return 1;
        }
        printText(run, formatText(message(run, MSG_NEED_VOLUME), {set.companionList}));
        if (askYesNo(run, message(run, MSG_CONTINUE_YN)) == 0) {
            terminateRun(run, 1);
        }
        return 0;  // the rest are asked for when the data reader reaches them
    }
    return 0;
}

int nextVolume(Run& run) {
    VolumeSet& set = run.volumes;
    if (set.currentVolume >= set.volumeCount) {
        return 1;
    }
    int k = ++set.currentVolume;
    run.context.disketteDescription = volumeDescription(run, k);
    if (set.volumeDiskCode[k - 1] == 0) {
        // Whatever diskette is in the drive now decides: the file there, or the next diskette.
        bool here = fileExistsOnDrive(run, run.context.programDrive, set.volumeFileName[k]);
        set.volumeDiskCode[k - 1] = static_cast<char>(set.volumeDiskCode[k - 2] + (here ? 0 : 1));
    }
    if (openVolume(run, set.volumePath[k]) != 0) {
        abortRun(run, run.context.messageBuffer);
    }
    return 0;
}

bool fileExistsOnDrive(Run& run, int drive, std::string_view name) {
    std::string path = formatText("%c:%s", {static_cast<long long>('A' + drive), name});
    return dosFindFirst(run.platform.files, run.platform.codec, path).has_value();
}

void freeVolumeNames(Run& run) {
    VolumeSet& set = run.volumes;
    for (auto& path : set.volumePath) {
        path.clear();
    }
    set.pathBuffers.reset();
}

}  // namespace regen
