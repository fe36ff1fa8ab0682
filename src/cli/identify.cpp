// Telling package volumes from other files by their frames.
#include "cli/identify.h"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <memory>

#include "cli/json_text.h"
#include "format/crc32.h"
#include "format/data_block.h"
#include "format/decoded_stream.h"
#include "format/little_endian.h"
#include "format/volume_frame.h"
#include "platform/host_io.h"

namespace regen {

namespace {

// Classifies files as volumes of a package or something else, and reports the result as text lines
// or a JSON array. For each path in turn, identifyFiles calls identifyFile, which finds a frame
// from the file's size and trailer, checks the header it points to, then confirms it with two
// checksums. The resulting FileIdentity goes to identityLine or identityJson, which do no file
// access of their own. Which of its fields carry meaning depends on its kind, so the formatters
// look at the kind first.
constexpr std::size_t kReadChunk = 1 << 20;
// Enough of the data section for its header, the first block's length and a few empty runs.
constexpr std::size_t kDataGlance = 64;

// Closes the descriptor on every way out of the scope. It must not be copied, since each copy
// would close the same number again.
struct ClosingFd {
    int fd;
    ~ClosingFd() { ::close(fd); }
};

// Takes the identity by value so that a caller can move in what it has filled so far, the path
// included, and return the result directly.
FileIdentity unreadable(FileIdentity identity, int error) {
    identity.kind = FileKind::Unreadable;
    identity.error = std::strerror(error);
    return identity;
}

// The CRC of [0, end) and, on the way, the CRC of [0, split).
std::optional<std::pair<std::uint32_t, std::uint32_t>> sumsOf(int fd, std::uint64_t split,
                                                              std::uint64_t end) {
    // Needs split <= end. One pass yields both sums, because the CRC of the whole range continues
    // from the CRC of its first part.
    auto buffer = std::make_unique<std::uint8_t[]>(kReadChunk);
    std::uint32_t running = 0;
    std::uint32_t atSplit = 0;
    std::uint64_t at = 0;
    while (at < end) {
        // A read never crosses split, so the running sum can be caught exactly there. With split
        // at 1.5 MiB and end at 2 MiB, the reads are 1 MiB, 0.5 MiB up to the split, then 0.5 MiB.
        std::uint64_t stop = at < split ? split : end;
        std::size_t count =
            static_cast<std::size_t>(std::min<std::uint64_t>(kReadChunk, stop - at));
        if (!readFullyAt(fd, buffer.get(), count, at)) {
            return std::nullopt;
        }
        running = crc32Update(buffer.get(), count, running);
        at += count;
        if (at == split) {
            // When split is 0 this is never reached, and atSplit keeps its initial 0, the sum that
            // running also starts from.
            atSplit = running;
        }
    }
    return std::make_pair(atSplit, running);
}

}  // namespace

FileIdentity identifyFile(const std::string& hostPath) {
    FileIdentity identity;
    identity.hostPath = hostPath;
    std::uint64_t size = 0;
    int fd = openRegularFile(hostPath, size);
    if (fd < 0) {
        // Saved at once, before a later library call can overwrite errno.
        const int error = errno;
        if (error == EISDIR || error == EINVAL) {
            identity.kind = error == EISDIR ? FileKind::Directory : FileKind::NotRegular;
            return identity;
        }
        return unreadable(std::move(identity), error);
    }
    ClosingFd closing{fd};
    std::array<std::uint8_t, kVolumeTrailerSize> trailer{};
    if (size < kVolumeFrameSize || size > UINT32_MAX) {
        return identity;  // too small for a frame, too large for its 32-bit sizes
    }
    // Cleared so that a failure that sets no errno, such as a file ending early, is reported as
    // EIO and not as some older error.
    errno = 0;
    if (!readFullyAt(fd, trailer.data(), trailer.size(), size - kVolumeTrailerSize)) {
        return unreadable(std::move(identity), errno != 0 ? errno : EIO);
    }
    // From here on, a file that does not fit the format is no error: it is returned with the kind
    // it started with.
    std::optional<VolumeFrame> frame = volumeFrameOf(size, trailer);
    std::uint8_t header[kVolumeHeaderSize];
    if (!frame || !readFullyAt(fd, header, sizeof header, frame->prefixLength)) {
        return identity;
    }
    const int number = header[kHeaderVolumeNumberOffset];
    const int count = header[kHeaderVolumeCountOffset];
    // Volumes count from 1, so 3 of 2 or 0 of 1 is rejected. This cheap test comes before the
    // checksums, which read nearly the whole file.
    if (number < 1 || count < number || count > kMaxVolumes) {
        return identity;
    }
    errno = 0;
    // The file sum leaves out the last four bytes; the prefix sum covers everything before the
    // header.
    auto sums = sumsOf(fd, frame->prefixLength, size - 4);
    if (!sums) {
        return unreadable(std::move(identity), errno != 0 ? errno : EIO);
    }
    const bool prefixSound = sums->first == readLe32(header + kHeaderPrefixCrcOffset);
    const bool fileSound = sums->second == frame->fileCrc;
    // One matching sum is enough to take the file for a volume. If neither matches, the frame may
    // be mere coincidence, so the file is not called damaged.
    if (!prefixSound && !fileSound) {
        return identity;
    }
    // Filled in before the damage test, so a damaged volume still reports its number, count and
    // time stamp.
    identity.volumeNumber = number;
    identity.volumeCount = count;
    identity.timeStamp = readLe32(header + kHeaderTimeStampOffset);
    if (!prefixSound || !fileSound) {
        identity.kind = FileKind::Damaged;
        return identity;
    }
    identity.kind = number == 1 ? FileKind::Program : FileKind::Companion;
    if (number == 1) {
        std::uint8_t glance[kDataGlance];
        // A data section shorter than the glance is read only to its own end: with 40 bytes of
        // data, 40 are read, not 64.
        const std::size_t length =
            static_cast<std::size_t>(std::min<std::uint64_t>(kDataGlance, frame->dataSize));
        // A failed read here does not change the kind. The run mode stays empty and is shown as
        // unknown.
        if (readFullyAt(fd, glance, length, frame->dataStart)) {
            identity.runMode = firstDecodedByte({glance, length});
        }
    }
    return identity;
}

namespace {

// A path as a line can show it: control characters would end or redraw the line.
std::string shownPath(std::string path) {
    for (char& c : path) {
        // The cast matters where char is signed: bytes of 0x80 and up, as in UTF-8 names, would be
        // negative there and turn into question marks.
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
            c = '?';
        }
    }
    return path;
}

// An empty optional equals neither mode, so it ends at the last return along with unrecognized
// values.
std::string modeName(std::optional<std::uint8_t> runMode) {
    if (runMode == kRunModeFileSet) {
        return "a set of files";
    }
    if (runMode == kRunModeDisketteImage) {
        return "a diskette image";
    }
    return "contents unknown";
}

std::string identityLine(const FileIdentity& identity) {
    std::string line = shownPath(identity.hostPath) + ": ";
    const std::string of =
        std::to_string(identity.volumeNumber) + " of " + std::to_string(identity.volumeCount);
    const std::string stamp = "time stamp " + std::to_string(identity.timeStamp);
    switch (identity.kind) {
        case FileKind::Program:
            line += "program file of a package of " + std::to_string(identity.volumeCount) +
                    (identity.volumeCount == 1 ? " volume" : " volumes") + ", " +
                    modeName(identity.runMode) + ", " + stamp;
            break;
        case FileKind::Companion:
            line += "companion, volume " + of + ", " + stamp;
            break;
        case FileKind::Damaged:
            line += "damaged volume " + of + " (its checksum does not match), " + stamp;
            break;
        case FileKind::Other:
            line += "not a volume of a package";
            break;
        case FileKind::Directory:
            line += "a directory";
            break;
        case FileKind::NotRegular:
            line += "not a regular file";
            break;
        case FileKind::Unreadable:
            line += "cannot be read: " + identity.error;
            break;
    }
    return line + "\n";
}

const char* kindName(FileKind kind) {
    switch (kind) {
        case FileKind::Program:
            return "program";
        case FileKind::Companion:
            return "companion";
        case FileKind::Damaged:
            return "damaged";
        case FileKind::Other:
            return "other";
        case FileKind::Directory:
            return "directory";
        case FileKind::NotRegular:
            return "special";
        case FileKind::Unreadable:
            return "unreadable";
    }
    // Reached only by a value outside the enumeration; the switch has no default, so compilers can
    // warn when a new kind is not handled.
    return "other";
}

std::string identityJson(const FileIdentity& identity) {
    std::string out = "{";
    // The path goes through jsonString, not shownPath, so control characters are not replaced by
    // question marks as in the text listing.
    appendMember(out, "file", jsonString(identity.hostPath));
    appendMember(out, "kind", jsonString(kindName(identity.kind)));
    const FileKind kind = identity.kind;
    // These are the only kinds for which identifyFile fills in the numbers; for others the members
    // are left out.
    if (kind == FileKind::Program || kind == FileKind::Companion || kind == FileKind::Damaged) {
        appendMember(out, "volume", std::to_string(identity.volumeNumber));
        appendMember(out, "volumes", std::to_string(identity.volumeCount));
        appendMember(out, "timeStamp", std::to_string(identity.timeStamp));
    }
    if (kind == FileKind::Program) {
        // The values are finished JSON text, hence the inner quotes; null stands without them.
        const char* mode = identity.runMode == kRunModeFileSet         ? "\"files\""
                           : identity.runMode == kRunModeDisketteImage ? "\"diskette\""
                                                                       : "null";
        appendMember(out, "mode", mode);
    }
    if (kind == FileKind::Unreadable) {
        appendMember(out, "error", jsonString(identity.error));
    }
    return out + "}";
}

}  // namespace

int identifyFiles(const std::vector<std::string>& hostPaths, bool json, int outputFd) {
    int exitCode = 0;
    // No paths means no output at all, not even an empty array in JSON mode.
    if (hostPaths.empty()) {
        return 0;
    }
    std::string out = json ? "[" : "";
    for (std::size_t at = 0; at < hostPaths.size(); ++at) {
        FileIdentity identity = identifyFile(hostPaths[at]);
        // Only an unreadable file makes the exit code 1; damaged volumes, directories and
        // unrelated files leave it at 0. The loop goes on to the remaining paths either way.
        if (identity.kind == FileKind::Unreadable) {
            exitCode = 1;
        }
        if (json) {
            // The separator goes before each entry but the first and depends on the index, not on
            // out being empty, so it stays right after a flush.
            out += (at == 0 ? "" : ",\n") + identityJson(identity);
        } else {
            out += identityLine(identity);
        }
        // Written as it goes, so that a long listing shows while it is made.
        if (out.size() >= kReadChunk / 16 || at + 1 == hostPaths.size()) {
            // The last entry always causes a flush, whatever the size, so the closing bracket is
            // written exactly once.
            if (json && at + 1 == hostPaths.size()) {
                out += "]\n";
            }
            (void)writeFully(outputFd, out.data(), out.size());
            out.clear();
        }
    }
    return exitCode;
}

}  // namespace regen
