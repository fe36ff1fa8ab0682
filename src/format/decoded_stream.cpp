// File records of the decoded stream.
#include "format/decoded_stream.h"

#include <cstring>

#include "format/dos_text.h"
#include "format/little_endian.h"

namespace regen {

// Converts file records between their stored bytes and FileRecord, and vets and trims the DOS
// paths they carry. parseFileRecord starts behind the length byte while encodeFileRecord writes
// that byte first, so encoded output is read back from its second byte on. Parsing does not judge
// the path; a caller has to ask recordPathStaysInside for that. Both path functions walk Shift-JIS
// characters and share trimmedLength, so they agree on where each component ends.
Result<FileRecord, RecordFault> parseFileRecord(const std::uint8_t* bytes, std::size_t length) {
    if (length < kFileRecordMinimum) {
        return failed(RecordFault::TooShort);
    }
    // The check above leaves at least one byte to search (14 - 13 = 1) and keeps the subtraction
    // from wrapping. The first NUL ends the path; bytes behind it are ignored.
    const void* nul = std::memchr(bytes + kFileRecordPath, '\0', length - kFileRecordPath);
    if (nul == nullptr) {
        return failed(RecordFault::NoPathEnd);
    }
    FileRecord record;
    record.attributes = bytes[kFileRecordAttributes];
    record.size = static_cast<std::int32_t>(readLe32(bytes + kFileRecordSize));
    record.dosDate = readLe16(bytes + kFileRecordDosDate);
    record.dosTime = readLe16(bytes + kFileRecordDosTime);
    std::memcpy(record.reserved.data(), bytes + kFileRecordReserved, record.reserved.size());
    record.path.assign(reinterpret_cast<const char*>(bytes + kFileRecordPath),
                       static_cast<const std::uint8_t*>(nul) - (bytes + kFileRecordPath));
    if (record.size < 0) {
        return failed(RecordFault::NegativeSize);
    }
    return record;
}

std::vector<std::uint8_t> encodeFileRecord(const FileRecord& record) {
    std::vector<std::uint8_t> out;
    // The length byte counts the fixed part, the path and its NUL, but not itself: "A.TXT" gives
    // 13 + 5 + 1 = 19. The path must not exceed kMaxRecordPath (241 bytes), which gives 255, the
    // most a byte holds.
    out.push_back(static_cast<std::uint8_t>(kFileRecordFixedSize + record.path.size() + 1));
    out.push_back(record.attributes);
    appendLe32(out, static_cast<std::uint32_t>(record.size));
    appendLe16(out, record.dosDate);
    appendLe16(out, record.dosTime);
    out.insert(out.end(), record.reserved.begin(), record.reserved.end());
    out.insert(out.end(), record.path.begin(), record.path.end());
    out.push_back(0);
    return out;
}

namespace {

bool isControlByte(char c) {
    // Where char is signed, bytes from 0x80 up would be negative and pass for control bytes
    // without the cast.
    const auto byte = static_cast<std::uint8_t>(c);
    return byte < 0x20 || byte == 0x7F;
}

// The end of a component without the dots and spaces DOS does not keep there.
std::size_t trimmedLength(std::string_view component) {
    std::size_t length = component.size();
    while (length > 0 && (component[length - 1] == '.' || component[length - 1] == ' ')) {
        --length;
    }
    return length;
}

// Whether one component names a file or directory below the target.
bool componentStaysInside(std::string_view component) {
    if (component.empty()) {
        return true;  // a doubled separator, which DOS reads as one
    }
    // "." and ".." trim to nothing, so the emptiness test refuses them without naming them.
    std::string_view stored = component.substr(0, trimmedLength(component));
    return !stored.empty() && !isDosDeviceName(stored) &&
           component.find('/') == std::string_view::npos;
}

}  // namespace

bool recordPathStaysInside(std::string_view path) {
    if (path.empty() || isDosSeparator(path[0])) {
        return false;  // absolute (or nothing at all)
    }
    std::size_t start = 0;
    // Runs one step past the text, so that the last component, with no separator behind it, is
    // checked too.
    for (std::size_t at = 0; at <= path.size();) {
        bool end = at == path.size();
        std::size_t length = end ? 1 : shiftJisCharLength(path, at);
        if (!end && length == 1 && (path[at] == ':' || isControlByte(path[at]))) {
            return false;  // names a drive, or holds what a terminal would take as a command
        }
        if (end || (length == 1 && isDosSeparator(path[at]))) {
            if (!componentStaysInside(path.substr(start, at - start))) {
                return false;
            }
            start = at + 1;
        }
        at += length;
    }
    return true;
}

// Check the path as recorded, not this result: "X\..\A" becomes "X\\A", where the ".." no longer
// shows.
std::string storedRecordPath(std::string_view path) {
    std::string stored;
    stored.reserve(path.size());
    std::size_t start = 0;
    for (std::size_t at = 0; at <= path.size();) {
        bool end = at == path.size();
        std::size_t length = end ? 1 : shiftJisCharLength(path, at);
        if (end || (length == 1 && isDosSeparator(path[at]))) {
            std::string_view component = path.substr(start, at - start);
            stored += component.substr(0, trimmedLength(component));
            if (!end) {
                stored += path[at];
            }
            start = at + 1;
        }
        at += length;
    }
    return stored;
}

}  // namespace regen
