// Field readers of the decoded stream.
#include "stream/stream_layout.h"

#include <algorithm>

#include "format/dos_text.h"
#include "format/little_endian.h"
#include "services/run_ending.h"

namespace regen {

namespace {

// Turns readStream's count into a yes or no. A short count means the stream ended inside the
// request; the bytes that did arrive are already consumed, so a caller cannot retry after false.
bool readWhole(StreamReader& stream, RunServices& services, std::uint8_t* destination,
               std::size_t count) {
    return readStream(stream, services, destination, count) == count;
}

}  // namespace

bool readDisketteImageHeader(StreamReader& stream, RunServices& services,
                             DisketteImageHeader& header) {
    std::uint8_t bytes[kDisketteHeaderWordSize];
    if (!readWhole(stream, services, bytes, kDisketteHeaderWordSize)) {
        return false;
    }
    header.headerWord = readLe16(bytes);
    if (!readWhole(stream, services, &header.headerByte, kDisketteHeaderByteSize) ||
        !readWhole(stream, services, header.bpbBytes.data(), kBpbSize)) {
        return false;
    }
    header.bpb = parseImageBpb(header.bpbBytes.data());
    if (!readWhole(stream, services, bytes, 1)) {
        return false;
    }
    // The count byte is taken as signed: 0x03 passes over 3 records, 45 bytes, while 0x80 to 0xFF
    // become -128 to -1, for which skipStreamRecords reads nothing.
    header.recordCount = static_cast<std::int8_t>(bytes[0]);
    skipStreamRecords(stream, services, header.recordCount);
    return true;
}

bool readSectorHeader(StreamReader& stream, RunServices& services, SectorHeader& header) {
    std::uint8_t bytes[kSectorHeaderSize];
    if (!readWhole(stream, services, bytes, kSectorHeaderSize)) {
        return false;
    }
    header = SectorHeader{bytes[0], bytes[1], bytes[2]};
    return true;
}

bool readImageSector(StreamReader& stream, RunServices& services, const SectorHeader& expected,
                     std::uint8_t* destination, std::size_t bytesPerSector) {
    SectorHeader header;
    // The order of the tests matters: the header is consumed first, and on a mismatch the sector's
    // data stays unread and `destination` untouched.
    return readSectorHeader(stream, services, header) && header == expected &&
           readWhole(stream, services, destination, bytesPerSector);
}

bool readFileSetHeader(StreamReader& stream, RunServices& services) {
    std::uint8_t bytes[kFileSetFlagSize];
    if (!readWhole(stream, services, bytes, kFileSetFlagSize)) {
        return false;
    }
    // With a zero flag word no count byte follows, so the next byte in the stream is already the
    // first file record's length.
    if (readLe16(bytes) == 0) {
        return true;
    }
    if (!readWhole(stream, services, bytes, 1)) {
        return false;
    }
    // The skip reports nothing back, so true vouches only for the flag word and the count.
    skipStreamRecords(stream, services, static_cast<std::int8_t>(bytes[0]));
    return true;
}

FileEntryStatus readFileEntry(StreamReader& stream, RunServices& services, FileRecord& record) {
    record = FileRecord{};  // nothing of an earlier record survives into this one
    std::uint8_t length = 0;
    // A request for one byte gives 0 or 1, so 0 here can only mean that the stream ended between
    // records. Once a length has been read, running out of bytes is Truncated instead.
    if (readStream(stream, services, &length, 1) == 0) {
        return FileEntryStatus::End;
    }
    // `length` is not checked before the read and can be as high as 255, so this buffer has to
    // hold that many.
    std::uint8_t bytes[kFileRecordMaximum];
    if (!readWhole(stream, services, bytes, length)) {
        return FileEntryStatus::Truncated;
    }
    auto parsed = parseFileRecord(bytes, length);
    if (!parsed) {
        return FileEntryStatus::Malformed;
    }
    record = std::move(*parsed);
    return FileEntryStatus::Read;
}

bool nextFileRecord(StreamReader& stream, RunServices& services, FileRecord& record) {
    switch (readFileEntry(stream, services, record)) {
        case FileEntryStatus::End:
            return false;
        case FileEntryStatus::Truncated:
            // This case and the next have no break: they rely on abortRun not returning.
            abortRun(services, failureOf(MSG_FILE_IO_ERROR, FailureCause::DataTruncated));
        case FileEntryStatus::Malformed:
            abortRun(services, failureOf(MSG_ABORT_FORMAT_ERROR, FailureCause::FormatError));
        case FileEntryStatus::Read:
            break;
    }
    // A path that would leave the target is refused before anything is made for it, and shown
    // with its control bytes made visible.
    if (!recordPathStaysInside(record.path)) {
        abortRun(services, failureOf(MSG_ABORT_UNSAFE_PATH, FailureCause::UnsafePath,
                                     visibleControlBytes(record.path)));
    }
    // Rewritten only after the check, which therefore judges the path as the record holds it;
    // callers see just the rewritten form.
    record.path = storedRecordPath(record.path);
    return true;
}

bool skipStreamBytes(StreamReader& stream, RunServices& services, std::int64_t count,
                     std::span<std::uint8_t> buffer) {
    while (count > 0) {
        // The minimum is taken in 64 bits, before narrowing to size_t. With a buffer of 4,096
        // bytes, a count of 10,000 is read as 4,096, 4,096 and 1,808. The buffer must not be
        // empty, or `count` would never fall; a count of 0 or less returns true at once.
        std::size_t wanted =
            static_cast<std::size_t>(std::min<std::int64_t>(count, std::ssize(buffer)));
        if (readStream(stream, services, buffer.data(), wanted) != wanted) {
            return false;
        }
        count -= static_cast<std::int64_t>(wanted);
    }
    return true;
}

}  // namespace regen
