// Telling package volumes from other files by their frames.
#include "container/volume_identity.h"

#include <array>
#include <cerrno>
#include <memory>

#include "format/crc32.h"
#include "format/data_block.h"
#include "format/decoded_stream.h"
#include "format/little_endian.h"
#include "format/volume_frame.h"

namespace regen {

namespace {

constexpr std::size_t kReadChunk = 1 << 20;
// Enough of the data section for its header, the first block's length and a few empty runs.
constexpr std::size_t kDataGlance = 64;

// Owns the handle, so it is closed on every return of identifyVolumeFile. The helpers take it by
// reference, because a copy would close the same handle a second time.
struct OpenVolume {
    DosFiles& files;
    DosHandle handle;
    ~OpenVolume() { dosCloseFile(files, handle); }
};

FileIdentity unreadable(int error) {
    FileIdentity identity;
    identity.kind = FileKind::Unreadable;
    identity.hostError = error;
    return identity;
}

// Reads exactly `count` bytes at `offset`; the host's error, EIO when the file ends first.
int readExactly(const OpenVolume& volume, void* destination, std::size_t count,
                std::uint64_t offset) {
    if (auto moved = dosSeekFile(volume.files, volume.handle, offset); !moved) {
        // Callers take 0 for success, so a fault that carries no host error number must still
        // become a nonzero one.
        return moved.error().hostError != 0 ? moved.error().hostError : EIO;
    }
    auto read = dosReadFile(volume.files, volume.handle, destination, count);
    if (!read) {
        return read.error().hostError != 0 ? read.error().hostError : EIO;
    }
    return *read == count ? 0 : EIO;
}

// The CRC of [0, end) and, on the way, the CRC of [0, split); the host's error when a read
// fails.
Result<std::pair<std::uint32_t, std::uint32_t>, int> sumsOf(const OpenVolume& volume,
                                                            std::uint64_t split,
                                                            std::uint64_t end) {
    auto buffer = std::make_unique<std::uint8_t[]>(kReadChunk);
    std::uint32_t running = 0;
    std::uint32_t atSplit = 0;
    std::uint64_t at = 0;
    while (at < end) {
        // A piece stops at the split, so that the running sum is exactly the sum of [0, split)
        // when `at` gets there. With split 1,500,000 and end 3,000,000 the reads are 1,048,576,
        // 451,424, 1,048,576 and 451,424 bytes, and atSplit is taken after the second. A split of
        // 0 leaves atSplit at 0, the sum of no bytes. The split must not lie beyond the end.
        std::uint64_t stop = at < split ? split : end;
        std::size_t count =
            static_cast<std::size_t>(std::min<std::uint64_t>(kReadChunk, stop - at));
        if (int error = readExactly(volume, buffer.get(), count, at); error != 0) {
            return failed(error);
        }
        running = crc32Update(buffer.get(), count, running);
        at += count;
        if (at == split) {
            atSplit = running;
        }
    }
    return std::make_pair(atSplit, running);
}

// What a file whose frame is sound is: which volume of which set, and whether its sums hold.
FileIdentity identifyFramed(const OpenVolume& volume, std::uint64_t size,
                            const VolumeFrame& frame) {
    FileIdentity identity;
    std::uint8_t header[kVolumeHeaderSize];
    if (readExactly(volume, header, sizeof header, frame.prefixLength) != 0) {
        return identity;
    }
    const int number = header[kHeaderVolumeNumberOffset];
    const int count = header[kHeaderVolumeCountOffset];
    // Checked before the sums, since those read the whole file: volume 0, or volume 3 of 2, is
    // turned away as Other after reading only the header.
    if (number < 1 || count < number || count > kMaxVolumes) {
        return identity;
    }
    // The last four bytes hold the stored file sum and are not part of what it covers.
    auto sums = sumsOf(volume, frame.prefixLength, size - 4);
    if (!sums) {
        return unreadable(sums.error());
    }
    const bool prefixSound = sums->first == readLe32(header + kHeaderPrefixCrcOffset);
    const bool fileSound = sums->second == frame.fileCrc;
    // One sum that holds is enough to take the file for a volume; with neither, the frame is put
    // down to chance and the file stays Other.
    if (!prefixSound && !fileSound) {
        return identity;
    }
    identity.volumeNumber = number;
    identity.volumeCount = count;
    identity.timeStamp = readLe32(header + kHeaderTimeStampOffset);
    // The number, count and time stamp are already filled in, so a damaged volume can still be
    // matched to its set.
    if (!prefixSound || !fileSound) {
        identity.kind = FileKind::Damaged;
        return identity;
    }
    identity.kind = number == 1 ? FileKind::Program : FileKind::Companion;
    if (number == 1) {
        std::uint8_t glance[kDataGlance];
        // A data section shorter than the glance is read only to its own end: 10 bytes of data
        // give a length of 10.
        const std::size_t length =
            static_cast<std::size_t>(std::min<std::uint64_t>(kDataGlance, frame.dataSize));
        // A failed read here only leaves runMode empty; the file is still a Program, as its sums
        // have held.
        if (readExactly(volume, glance, length, frame.dataStart) == 0) {
            identity.runMode = firstDecodedByte({glance, length});
        }
    }
    return identity;
}

}  // namespace

FileIdentity identifyVolumeFile(Machine& machine, std::string_view dosPath) {
    DosFiles& files = machine.files;
    auto opened = dosOpenFile(files, machine.codec, dosPath, DosOpenMode::Read);
    if (!opened) {
        const DosFileError& error = opened.error();
        // These kinds say enough by themselves, so hostError stays 0.
        if (error.fault == DosFault::IsDirectory || error.fault == DosFault::NotRegular) {
            FileIdentity identity;
            identity.kind =
                error.fault == DosFault::IsDirectory ? FileKind::Directory : FileKind::NotRegular;
            return identity;
        }
        return unreadable(error.hostError != 0 ? error.hostError : ENOENT);
    }
    // From here on the handle is closed by the destructor; the returns above have none to close.
    OpenVolume volume{files, *opened};
    auto size = dosFileSize(files, volume.handle);
    if (!size) {
        return unreadable(size.error().hostError);
    }
    std::array<std::uint8_t, kVolumeTrailerSize> trailer{};
    // Must come before the trailer is read, as the unsigned subtraction for its offset would wrap
    // on a tiny file.
    if (*size < kVolumeFrameSize || *size > UINT32_MAX) {
        return {};  // too small for a frame, too large for its 32-bit sizes
    }
    if (int error = readExactly(volume, trailer.data(), trailer.size(), *size - kVolumeTrailerSize);
        error != 0) {
        return unreadable(error);
    }
    std::optional<VolumeFrame> frame = volumeFrameOf(*size, trailer);
    // Without a frame the file is Other after a single small read; only framed files go on to be
    // summed whole.
    if (!frame) {
        return {};
    }
    return identifyFramed(volume, *size, *frame);
}

}  // namespace regen
