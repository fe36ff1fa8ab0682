// Section readers.
//
// Every read asks for the right diskette, opens the volume file and closes it again, so that
// diskettes can be swapped between any two reads. The data reader reads ahead a piece of the
// current volume's data section and serves the block decoder's small field reads from it; the
// piece is dropped whenever a diskette prompt has been shown since it was read.
#include "container/section_readers.h"

#include <algorithm>
#include <cstring>

#include "app/dialogue.h"
#include "app/run.h"
#include "container/volume_set.h"

namespace regen {

namespace {

constexpr std::size_t kDataReadAhead = kVolumeReadAhead;

// Reads `count` bytes at `position` of the file at `path` into `destination`: the number
// read, or -1 with the failure text in the message buffer.
long readVolumeBytes(Run& run, const std::string& path, std::uint32_t position,
                     std::uint8_t* destination, std::size_t count) {
    int fd = dosOpenFile(run.platform.files, run.platform.codec, path, DosOpenMode::Read);
    if (fd < 0) {
        run.context.messageBuffer = formatText(message(run, MSG_CANNOT_OPEN), {path});
        return -1;
    }
    if (!dosSeekFile(fd, position)) {
        dosCloseFile(fd);
        run.context.messageBuffer = message(run, MSG_FILE_IO_ERROR);
        return -1;
    }
    long got = dosReadFile(fd, destination, count);
    dosCloseFile(fd);
    return std::max(got, 0L);  // a failed read counts as a short one; the caller decides
}

void askForCurrentVolume(Run& run) {
    VolumeSet& set = run.volumes;
    run.context.disketteDescription = volumeDescription(run, set.currentVolume);
    requestDiskette(run, run.context.programDrive, set.volumeDiskCode[set.currentVolume - 1]);
}

bool cacheHolds(const Run& run, std::uint32_t position, std::size_t count) {
    const DataReadCache& cache = run.volumes.dataCache;
    return cache.volume == run.volumes.currentVolume &&
           cache.promptsShown == run.context.promptsShown && position >= cache.start &&
           position + count <= cache.start + cache.bytes.size();
}

// Reads the read-ahead piece of the current volume from `position`, at least `count` bytes
// and as far as its data section goes; false with the failure text when it cannot be read.
bool fillCache(Run& run, std::uint32_t position, std::size_t count) {
    VolumeSet& set = run.volumes;
    DataReadCache& cache = set.dataCache;
    cache.volume = 0;
    cache.bytes.resize(std::max<std::size_t>(
        count, std::min<std::size_t>(kDataReadAhead, set.layout.dataEnd - position)));
    long got =
        readVolumeBytes(run, set.currentPath, position, cache.bytes.data(), cache.bytes.size());
    if (got < 0) {
        return false;
    }
    cache.bytes.resize(static_cast<std::size_t>(got));
    cache.volume = set.currentVolume;
    cache.start = position;
    cache.promptsShown = run.context.promptsShown;
    return true;
}

// Reads up to `count` bytes of the current volume at dataPos, through the read-ahead piece
// where it helps. Not bounded by dataEnd: the caller limits the count where it must.
long readCurrentVolume(Run& run, std::uint8_t* destination, std::size_t count) {
    VolumeSet& set = run.volumes;
    DataReadCache& cache = set.dataCache;
    const std::uint32_t position = set.layout.dataPos;
    if (!cacheHolds(run, position, count)) {
        if (count >= kDataReadAhead || position + count > set.layout.dataEnd) {
            cache.volume = 0;
            return readVolumeBytes(run, set.currentPath, position, destination, count);
        }
        if (!fillCache(run, position, count)) {
            return -1;
        }
    }
    std::size_t available = cache.start + cache.bytes.size() - position;
    std::size_t taken = std::min(count, available);
    std::memcpy(destination, cache.bytes.data() + (position - cache.start), taken);
    return static_cast<long>(taken);
}

}  // namespace

int readScriptSection(Run& run, std::uint8_t* destination, std::uint16_t count) {
    ScriptSectionPlace& script = run.volumes.script;
    if (script.scriptPos >= script.scriptEnd) {
        return 0;
    }
    run.context.disketteDescription = volumeDescription(run, 1);
    requestDiskette(run, run.context.programDrive, '0');
    std::size_t wanted = std::min<std::size_t>(count, script.scriptEnd - script.scriptPos);
    long got = readVolumeBytes(run, script.path, script.scriptPos, destination, wanted);
    if (got < 0) {
        return -1;
    }
    script.scriptPos += static_cast<std::uint32_t>(got);
    return static_cast<int>(got);
}

const std::uint8_t* peekDataSection(Run& run, std::uint16_t count) {
    VolumeSet& set = run.volumes;
    VolumeLayout& layout = set.layout;
    const std::uint32_t position = layout.dataPos;
    if (position >= layout.dataEnd || count > layout.dataEnd - position ||
        count >= kDataReadAhead) {
        return nullptr;
    }
    askForCurrentVolume(run);
    if (!cacheHolds(run, position, count) &&
        (!fillCache(run, position, count) || !cacheHolds(run, position, count))) {
        return nullptr;
    }
    layout.dataPos += count;
    return set.dataCache.bytes.data() + (position - set.dataCache.start);
}

long readDataSection(Run& run, std::uint8_t* destination, std::uint16_t count) {
    VolumeSet& set = run.volumes;
    VolumeLayout& layout = set.layout;
    if (layout.dataPos >= layout.dataEnd) {
        if (nextVolume(run) == 1) {
            return 0;
        }
    }
    askForCurrentVolume(run);
    std::size_t first = std::min<std::size_t>(count, layout.dataEnd - layout.dataPos);
    long got = readCurrentVolume(run, destination, first);
    if (got < 0) {
        return -1;
    }
    layout.dataPos += static_cast<std::uint32_t>(got);
    if (got == count) {
        return got;
    }
    // The rest of the request comes from the start of the next volume's data section; this
    // read asks for the whole remainder, whatever that volume's section holds.
    if (nextVolume(run) == 1) {
        return got;
    }
    long more = readCurrentVolume(run, destination + got, count - static_cast<std::size_t>(got));
    if (more < 0) {
        return -1;
    }
    layout.dataPos += static_cast<std::uint32_t>(more);
    return got + more;
}

}  // namespace regen
