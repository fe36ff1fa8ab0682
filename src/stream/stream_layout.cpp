// Field readers of the decoded stream.
#include "stream/stream_layout.h"

#include <cstring>

#include "app/run.h"
#include "stream/buffer_pool.h"

namespace regen {

namespace {

std::uint16_t word16(const std::uint8_t* bytes) {
    return static_cast<std::uint16_t>(bytes[0] | bytes[1] << 8);
}

bool readWhole(Run& run, std::uint8_t* destination, std::size_t count) {
    return readStream(run, destination, count) == count;
}

}  // namespace

ImageBpb parseImageBpb(const std::uint8_t* bytes) {
    ImageBpb bpb;
    bpb.bytesPerSector = word16(bytes + kBpbBytesPerSector);
    bpb.sectorsPerCluster = bytes[kBpbSectorsPerCluster];
    bpb.reservedSectors = word16(bytes + kBpbReservedSectors);
    bpb.fatCount = bytes[kBpbFatCount];
    bpb.rootEntries = word16(bytes + kBpbRootEntries);
    bpb.totalSectors = word16(bytes + kBpbTotalSectors);
    bpb.mediaDescriptor = bytes[kBpbMediaDescriptor];
    bpb.sectorsPerFat = word16(bytes + kBpbSectorsPerFat);
    bpb.sectorsPerTrack = word16(bytes + kBpbSectorsPerTrack);
    bpb.headCount = word16(bytes + kBpbHeadCount);
    return bpb;
}

bool readDisketteImageHeader(Run& run, DisketteImageHeader& header) {
    std::uint8_t bytes[2];
    if (!readWhole(run, bytes, 2)) {
        return false;
    }
    header.headerWord = word16(bytes);
    if (!readWhole(run, &header.headerByte, 1) ||
        !readWhole(run, header.bpbBytes.data(), kImageBpbSize)) {
        return false;
    }
    header.bpb = parseImageBpb(header.bpbBytes.data());
    if (!readWhole(run, bytes, 1)) {
        return false;
    }
    header.recordCount = static_cast<std::int8_t>(bytes[0]);
    skipStreamRecords(run, header.recordCount);
    return true;
}

bool readSectorHeader(Run& run, SectorHeader& header) {
    std::uint8_t bytes[kSectorHeaderSize];
    if (!readWhole(run, bytes, kSectorHeaderSize)) {
        return false;
    }
    header.cylinder = bytes[0];
    header.head = bytes[1];
    header.sector = bytes[2];
    return true;
}

bool readFileSetHeader(Run& run) {
    std::uint8_t bytes[2];
    if (!readWhole(run, bytes, 2)) {
        return false;
    }
    if (word16(bytes) == 0) {
        return true;
    }
    if (!readWhole(run, bytes, 1)) {
        return false;
    }
    skipStreamRecords(run, static_cast<std::int8_t>(bytes[0]));
    return true;
}

FileEntryStatus readFileEntry(Run& run, FileRecord& record) {
    record = FileRecord{};  // nothing of an earlier record survives into this one
    std::uint8_t length = 0;
    if (readStream(run, &length, 1) == 0) {
        return FileEntryStatus::End;
    }
    std::uint8_t bytes[255];
    if (!readWhole(run, bytes, length)) {
        return FileEntryStatus::Truncated;
    }
    if (length < kFileRecordMinimum) {
        return FileEntryStatus::Malformed;
    }
    const void* nul = std::memchr(bytes + kFileRecordPath, '\0', length - kFileRecordPath);
    if (nul == nullptr) {
        return FileEntryStatus::Malformed;
    }
    record.attributes = bytes[kFileRecordAttributes];
    std::uint32_t size = bytes[kFileRecordSize] | std::uint32_t{bytes[kFileRecordSize + 1]} << 8 |
                         std::uint32_t{bytes[kFileRecordSize + 2]} << 16 |
                         std::uint32_t{bytes[kFileRecordSize + 3]} << 24;
    record.size = static_cast<std::int32_t>(size);
    record.dosDate = word16(bytes + kFileRecordDosDate);
    record.dosTime = word16(bytes + kFileRecordDosTime);
    std::memcpy(record.reserved.data(), bytes + kFileRecordReserved, 4);
    record.path.assign(reinterpret_cast<const char*>(bytes + kFileRecordPath),
                       static_cast<const std::uint8_t*>(nul) - (bytes + kFileRecordPath));
    if (record.size < 0) {
        return FileEntryStatus::Malformed;
    }
    return FileEntryStatus::Read;
}

}  // namespace regen
