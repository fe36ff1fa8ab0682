// The frame read from a trailer, and companion volume names.
#include "format/volume_frame.h"

#include "format/dos_text.h"
#include "format/little_endian.h"

namespace regen {

namespace {

// Finds the sections of a volume by counting back from the end of its file, and derives companion
// names from the program's path. The frame comes from the file size and trailer alone; the stored
// CRC is copied, not checked. Name building rewrites the caller's array in place, but only after
// every check has passed, so a refusal leaves the paths as they were.
constexpr std::size_t kDosBaseNameLength = 8;

}  // namespace

std::optional<VolumeFrame> volumeFrameOf(
    std::uint64_t fileSize, const std::array<std::uint8_t, kVolumeTrailerSize>& trailer) {
    VolumeFrame frame;
    frame.fileSize = fileSize;
    frame.scriptSize = readLe32(trailer.data() + kTrailerScriptSizeOffset);
    frame.dataSize = readLe32(trailer.data() + kTrailerDataSizeOffset);
    frame.fileCrc = readLe32(trailer.data() + kTrailerFileCrcOffset);
    // The sum is 64-bit, so two large sizes cannot wrap; passing it also keeps the subtractions
    // below from going under zero.
    if (std::uint64_t{frame.scriptSize} + frame.dataSize + kVolumeFrameSize > fileSize) {
        return std::nullopt;
    }
    // For 1000 bytes with script 100 and data 600: dataEnd 988, dataStart 388, scriptStart 288,
    // prefixLength 278.
    frame.dataEnd = fileSize - kVolumeTrailerSize;
    frame.dataStart = frame.dataEnd - frame.dataSize;
    frame.scriptStart = frame.dataStart - frame.scriptSize;
    frame.prefixLength = frame.scriptStart - kVolumeHeaderSize;
    return frame;
}

bool buildVolumeNames(VolumePaths& paths, std::string_view extension, int count) {
    if (count <= 0) {
        return true;
    }
    if (count > kMaxVolumes) {
        return false;
    }
    DosPathParts parts = splitDosPath(paths[1]);
    // A DOS base name holds at most 8 bytes; a double-byte last character is no digit either.
    std::string baseName = parts.baseName;
    if (baseName.size() > kDosBaseNameLength) {
        return false;
    }
    char digit = '1';
    bool volumeOneDigit = false;
    char lastDigit = 0;
    if (baseName.size() == kDosBaseNameLength) {
        char last = baseName.back();
        int value = last - '0';
        // The highest digit needed is value + count - 1, which must stay within 9: "PACKAGE7"
        // allows 3 volumes, not 4. Characters above '9' fail too, as count is at least 1.
        if (value < 0 || value + count > 10) {
            return false;
        }
        digit = static_cast<char>(last + 1);
        lastDigit = last;
        volumeOneDigit = true;
        baseName.resize(kDosBaseNameLength - 1);
    }
    const std::string head = parts.drive + parts.directory + baseName;
    std::string dotExtension(1, '.');
    dotExtension += extension;
    for (int k = 2; k <= count; ++k) {
        paths[k] = head + digit + dotExtension;
        ++digit;
    }
    // Volume 1 gets its own digit back, or none: "SETUP" stays "SETUP" beside "SETUP1".
    paths[1] = volumeOneDigit ? head + lastDigit + dotExtension : head + dotExtension;
    for (int k = 1; k <= count; ++k) {
        upperCaseDosText(paths[k]);
    }
    return true;
}

}  // namespace regen
