// Volume set writer: the data section goes straight into the volumes as it is made, each summed
// on the way; the volume count in every header is only known at the end, so the header's sum
// is joined to the rest's then (crc32Combine) rather than by reading the volume again. Writing
// straight to the volumes, instead of to a temporary file copied into them, took 0.3 s off
// packing the 256 MiB benchmark tree (bench/pack_bench.sh).
#include "pack/volume_writer.h"

#include <algorithm>
#include <array>
#include <cerrno>

#include "format/code_page_932.h"
#include "format/crc32.h"
#include "format/data_block.h"
#include "format/little_endian.h"
#include "format/volume_frame.h"
#include "host/host_paths.h"
#include "host/system.h"
#include "host/system_files.h"
#include "pack/host_errors.h"
#include "pack/shown_text.h"

namespace regen {

namespace {

constexpr std::size_t kVolumeBuffer = std::size_t{1} << 20;
constexpr std::uint32_t kHeaderCountOffset = kHeaderVolumeCountOffset;
// The largest data section one volume's 32-bit fields can describe, with its frame.
constexpr std::uint64_t kMaxVolumeBytes = 0xFFFFFF00u;

// Later failures are dropped, so the message names the first cause. Once `failure` is set,
// writeVolumeData stops writing and finishVolumeSet gives up the set instead of renaming it.
void failWith(VolumeSetWriter& writer, std::string text) {
    if (!writer.failure) {
        writer.failure = PackError{std::move(text)};
    }
}

// A volume that cannot be written, with the reason the host gave (`error`, an errno).
void failWriting(VolumeSetWriter& writer, const VolumeFile& volume, int error) {
    failWith(writer, "cannot write " + shownPath(volume.path) + ": " + hostErrorWords(error));
}

void putBytes(VolumeSetWriter& writer, VolumeFile& volume, const void* bytes, std::size_t count) {
    // A zero count is skipped because an empty vector's data() may be null. The stream is
    // buffered, so a full disk may show only in a later write or in the fclose of completeVolume.
    if (count > 0 && std::fwrite(bytes, 1, count, volume.file) != count) {
        failWriting(writer, volume, errno);
    }
}

void putBody(VolumeSetWriter& writer, VolumeFile& volume, const void* bytes, std::size_t count) {
    putBytes(writer, volume, bytes, count);
    // The sum covers script and data only. The prefix and header stay out because the header's
    // count is not known yet; completeVolume puts their sum in front.
    volume.bodyCrc = crc32Update(static_cast<const std::uint8_t*>(bytes), count, volume.bodyCrc);
}

// The header after the prefix: its sum, the volume's number and count, the time stamp.
std::array<std::uint8_t, kVolumeHeaderSize> volumeHeader(std::uint32_t prefixCrc, int number,
                                                         int count, std::uint32_t timeStamp) {
    // Zeroed first, so that any byte not set below is 0 both when openVolume writes the header and
    // when completeVolume sums it again.
    std::array<std::uint8_t, kVolumeHeaderSize> header{};
    writeLe32(header.data() + kHeaderPrefixCrcOffset, prefixCrc);
    header[kHeaderVolumeNumberOffset] = static_cast<std::uint8_t>(number);
    header[kHeaderVolumeCountOffset] = static_cast<std::uint8_t>(count);
    writeLe32(header.data() + kHeaderTimeStampOffset, timeStamp);
    return header;
}

// Data-section bytes volume `number` may take (the last of a fixed split takes the rest).
std::uint64_t capacityOf(const VolumeWriterOptions& options, int number) {
    // With splitAt {100, 250}, volume 1 takes 100 bytes, volume 2 takes 250 - 100 = 150, and
    // volume 3 has no limit. The subtraction cannot wrap because checkOptions has refused offsets
    // that fall.
    const std::vector<std::uint64_t>& splits = options.splitAt;
    if (!splits.empty()) {
        const auto index = static_cast<std::size_t>(number - 1);
        if (index >= splits.size()) {
            return UINT64_MAX;
        }
        return splits[index] - (index == 0 ? 0 : splits[index - 1]);
    }
    if (options.volumeSize == 0) {
        return UINT64_MAX;
    }
    const std::uint64_t overhead =
        number == 1 ? options.prefix.size() + options.script.size() + kVolumeFrameSize
                    : options.companionPrefix.size() + kVolumeFrameSize;
    // The volume size counts the whole file, so prefix, frame and, in volume 1, the script come
    // off it. checkOptions has made sure that the size is larger than this overhead; otherwise the
    // unsigned result would wrap to a huge capacity.
    return options.volumeSize - overhead;
}

PackResult<> checkOptions(const VolumeWriterOptions& options) {
    const std::vector<std::uint64_t>& splits = options.splitAt;
    // Equal offsets pass: they give a volume of capacity 0, which holds no data. Whether the last
    // offset lies within the data can only be told at the end, in checkCompleteSet.
    if (!std::is_sorted(splits.begin(), splits.end())) {
        return packFailure("split offsets must rise and stay within the data section");
    }
    // N offsets make N + 1 volumes, so nine offsets are the most that ten volumes allow.
    if (splits.size() + 1 > static_cast<std::size_t>(kMaxVolumes)) {
        return packFailure("the package needs " + std::to_string(splits.size() + 1) +
                           " volumes; at most 10 are possible: choose a larger volume size");
    }
    if (splits.empty() && options.volumeSize > 0) {
        const std::uint64_t firstOverhead =
            options.prefix.size() + options.script.size() + kVolumeFrameSize;
        const std::uint64_t companionOverhead = options.companionPrefix.size() + kVolumeFrameSize;
        // Equality is refused too: with a capacity of 0 for every companion, writeVolumeData would
        // open volumes without placing a byte, and volumesNeeded would divide by zero.
        if (options.volumeSize <= firstOverhead || options.volumeSize <= companionOverhead) {
            return packFailure(
                "the volume size leaves no room for data beside the program and script");
        }
    }
    return kDone;
}

// A new file beside `path` that only this run uses, with the permissions a new file gets;
// nothing, with errno, when none can be made.
std::optional<std::filesystem::path> createTemporary(const std::filesystem::path& path,
                                                     std::FILE*& file) {
    // For GAME.EXE in process 1234 the first name tried is .GAME.EXE.regen-pack-1234-0. It lies in
    // the target's own directory, so that the final rename stays within one file system.
    std::string base = ".";
    base += hostPathText(path.filename());
    base += ".regen-pack-";
    base += std::to_string(hostProcessId());
    base += '-';
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::filesystem::path name =
            path.parent_path() / hostPath(base + std::to_string(attempt));
        const int fd = createHostFile(hostPathText(name));
        if (fd >= 0) {
            file = openHostStream(fd);
            if (file == nullptr) {
                // Closing and removing the file may change errno, which the caller turns into its
                // message, so the value is kept and put back.
                const int error = errno;
                closeHostFile(fd);
                (void)removeHostFile(hostPathText(name));
                errno = error;
                return std::nullopt;
            }
            return name;
        }
        // Only a name already taken is worth another attempt; any other error would come back for
        // the next name as well. After 100 taken names errno is still EEXIST for the caller.
        if (errno != EEXIST) {
            return std::nullopt;
        }
    }
    return std::nullopt;
}

// The name volume `number` (2 or more) takes beside the program file.
PackResult<std::filesystem::path> companionPath(const VolumeWriterOptions& options, int number) {
    auto names = companionFileNames(hostPathText(options.programPath.filename()), number);
    if (!names) {
        return failed(std::move(names.error()));
    }
    // The list starts at volume 2, so its last entry is the name of volume `number`. For number 1
    // the list would be empty and back() invalid.
    return options.programPath.parent_path() / hostPath(names->back());
}

// Opens volume `number` and writes its prefix, its header (count still open) and its script.
PackResult<> openVolume(VolumeSetWriter& writer, int number) {
    const VolumeWriterOptions& options = writer.options;
    VolumeFile volume;
    if (number == 1) {
        volume.path = options.programPath;
    } else {
        auto path = companionPath(options, number);
        if (!path) {
            return failed(std::move(path.error()));
        }
        volume.path = std::move(*path);
    }
    auto temporary = createTemporary(volume.path, volume.file);
    if (!temporary) {
        return packFailure("cannot create " + shownPath(volume.path) + ": " +
                           hostErrorWords(errno));
    }
    volume.temporary = std::move(*temporary);
    // setvbuf is only allowed before the first read or write on a stream, so it stands ahead of
    // the prefix.
    std::setvbuf(volume.file, nullptr, _IOFBF, kVolumeBuffer);
    volume.capacity = capacityOf(options, number);
    // The volume joins the set before anything is written to it, so that abandonVolumeSet closes
    // and removes it if a write fails. The push may move the other volumes in memory: references
    // to them taken earlier are no longer valid.
    writer.volumes.push_back(std::move(volume));
    VolumeFile& opened = writer.volumes.back();
    const std::vector<std::uint8_t>& prefix =
        number == 1 ? options.prefix : options.companionPrefix;
    // The count goes in as 0 and completeVolume overwrites that byte. The prefix's own sum is
    // already final.
    const auto header =
        volumeHeader(crc32Update(prefix.data(), prefix.size(), 0), number, 0, options.timeStamp);
    putBytes(writer, opened, prefix.data(), prefix.size());
    putBytes(writer, opened, header.data(), header.size());
    opened.headSize = prefix.size() + header.size();
    if (number == 1) {
        putBody(writer, opened, options.script.data(), options.script.size());
        opened.scriptSize = static_cast<std::uint32_t>(options.script.size());
    }
    // Success means only that the file was opened. A failed write is kept in `writer.failure`, so
    // callers that go on must look there too.
    return kDone;
}

// How many volumes `dataSize` bytes take when split by size.
std::uint64_t volumesNeeded(const VolumeWriterOptions& options, std::uint64_t dataSize) {
    const std::uint64_t first = capacityOf(options, 1);
    if (dataSize <= first) {
        return 1;
    }
    const std::uint64_t companion = capacityOf(options, 2);
    // Rounds up. With 1000 bytes in volume 1, 1200 in each companion and 3500 in all, this is 1 +
    // (2500 + 1199) / 1200 = 4; three volumes would hold only 3400.
    return 1 + (dataSize - first + companion - 1) / companion;
}

// Opens the next volume when more data arrives than the last one takes.
bool openNextVolume(VolumeSetWriter& writer) {
    const int number = static_cast<int>(writer.volumes.size()) + 1;
    if (number > kMaxVolumes) {
        // Only a split by size comes here: checkOptions limits fixed splits to ten volumes, and
        // the last of those has no limit.
        writer.tooManyVolumes = true;  // told at the end, with the count the whole data needs
        failWith(writer, "too many volumes");
        return false;
    }
    if (auto opened = openVolume(writer, number); !opened) {
        failWith(writer, std::move(opened.error().text));
        return false;
    }
    return true;
}

// The checks that need the whole data section.
PackResult<> checkCompleteSet(VolumeSetWriter& writer) {
    const VolumeWriterOptions& options = writer.options;
    if (!options.splitAt.empty()) {
        // The offsets do not fall, so testing the last one covers them all. An offset equal to the
        // data size is accepted and makes an empty last volume.
        if (options.splitAt.back() > writer.dataBytes) {
            return packFailure("split offsets must rise and stay within the data section");
        }
        // Volumes that a split puts where the data has already ended hold no data.
        while (writer.volumes.size() < options.splitAt.size() + 1) {
            // writeVolumeData opens a volume only when a byte arrives for it. With splitAt {500}
            // and exactly 500 bytes, volume 2 is therefore opened here, with no data.
            if (auto opened = openVolume(writer, static_cast<int>(writer.volumes.size()) + 1);
                !opened) {
                return opened;
            }
        }
    } else if (writer.volumes.size() >= 3 && capacityOf(options, 2) < kLargestBlock) {
        // regen reads a block across at most one boundary, so a volume between two others must
        // hold a whole block.
        return packFailure(
            "the volume size must leave room for a whole block (" +
            std::to_string(kLargestBlock + options.companionPrefix.size() + kVolumeFrameSize) +
            " bytes) when the data needs three volumes or more");
    }
    for (const VolumeFile& volume : writer.volumes) {
        // completeVolume stores the data size in 32 bits, so this has to pass before any trailer
        // is written.
        if (volume.headSize + volume.scriptSize + volume.dataBytes > kMaxVolumeBytes) {
            return packFailure("a volume cannot exceed 4 GiB: choose a volume size");
        }
    }
    return kDone;
}

// Sets the count in a volume's header, writes its trailer with the file's sum and closes it.
void completeVolume(VolumeSetWriter& writer, VolumeFile& volume, int number, int count) {
    const std::vector<std::uint8_t>& prefix =
        number == 1 ? writer.options.prefix : writer.options.companionPrefix;
    const std::uint32_t prefixCrc = crc32Update(prefix.data(), prefix.size(), 0);
    const auto header = volumeHeader(prefixCrc, number, count, writer.options.timeStamp);
    // Summed with the real count, though the file still holds 0 there; the byte written further
    // down makes the two agree.
    const std::uint32_t headCrc = crc32Update(header.data(), header.size(), prefixCrc);
    std::uint8_t trailer[kVolumeTrailerSize];
    writeLe32(trailer + kTrailerScriptSizeOffset, volume.scriptSize);
    writeLe32(trailer + kTrailerDataSizeOffset, static_cast<std::uint32_t>(volume.dataBytes));
    // Gives the sum of head and body together from their separate sums. It needs the length of the
    // second part, here script plus data, and would be wrong with any other.
    const std::uint32_t bodyEnd =
        crc32Combine(headCrc, volume.bodyCrc, volume.scriptSize + volume.dataBytes);
    // The file's sum also covers the trailer's bytes ahead of the sum field, so both sizes must
    // already be in place.
    writeLe32(trailer + kTrailerFileCrcOffset,
              crc32Update(trailer, kTrailerFileCrcOffset, bodyEnd));
    // The stream still stands at the end of the data, so the trailer has to go out before the seek
    // back to the header.
    putBytes(writer, volume, trailer, sizeof trailer);
    const auto countAt = static_cast<long>(prefix.size() + kHeaderCountOffset);
    const auto countByte = static_cast<std::uint8_t>(count);
    if (std::fseek(volume.file, countAt, SEEK_SET) != 0) {
        failWriting(writer, volume, errno);
    }
    putBytes(writer, volume, &countByte, 1);
    // Closing flushes what is still buffered, so a write error may first appear here. The stream
    // is gone even when fclose fails; the null pointer keeps abandonVolumeSet from closing it
    // again.
    const bool closed = std::fclose(volume.file) == 0;
    const int error = errno;
    volume.file = nullptr;
    if (!closed) {
        failWriting(writer, volume, error);
    }
}

// Removes the companions that an earlier set of the same name had beyond `count` volumes.
std::vector<std::filesystem::path> removeStaleCompanions(const VolumeWriterOptions& options,
                                                         int count) {
    std::vector<std::filesystem::path> removed;
    const std::string program = hostPathText(options.programPath.filename());
    // Looks for the largest set the program name has companion names for, trying smaller counts
    // while companionFileNames refuses, and works through that one list only.
    for (int most = kMaxVolumes; most > count; --most) {
        auto names = companionFileNames(program, most);
        if (!names) {
            continue;
        }
        // The list starts at volume 2, hence the index number - 2. After a new set of 2 volumes
        // with names for 10, volumes 3 to 10 are looked for, at indexes 1 to 8.
        for (int number = count + 1; number <= most; ++number) {
            const std::filesystem::path path =
                options.programPath.parent_path() / hostPath((*names)[number - 2]);
            // Anything at the name that is not a file is left alone, and a file that cannot be
            // removed is left out of the result without failing the finished set.
            if (systemEntryAt(hostPathText(path), false).type == SystemEntryType::File &&
                removeHostFile(hostPathText(path))) {
                removed.push_back(path);
            }
        }
        break;
    }
    return removed;
}

}  // namespace

PackResult<std::vector<std::string>> companionFileNames(const std::string& programFileName,
                                                        int volumeCount) {
    // Comes before the names are built, so that no count above the limit reaches `paths`.
    if (volumeCount > kMaxVolumes) {
        return packFailure("the package needs " + std::to_string(volumeCount) +
                           " volumes; at most 10 are possible: choose a larger volume size");
    }
    VolumePaths paths;
    // `paths` is indexed by volume number, with the program at 1. Names are built in code page 932
    // and turned back to UTF-8 below; a name that does not convert is used as it stands, in either
    // direction.
    paths[1] = utf8ToCodePage932(programFileName).value_or(programFileName);
    if (!buildVolumeNames(paths, kCompanionExtension, volumeCount)) {
        return packFailure("the program name " + shownText(programFileName) +
                           " gives no companion names: its base name must have at most 8 "
                           "characters, and one of 8 must end in a digit that leaves room for "
                           "the companions");
    }
    std::vector<std::string> names;
    for (int k = 2; k <= volumeCount; ++k) {
        names.push_back(codePage932ToUtf8(paths[k]).value_or(paths[k]));
    }
    return names;
}

PackResult<> beginVolumeSet(VolumeSetWriter& writer, VolumeWriterOptions options) {
    // Checked before the writer is touched, so refused options leave it as it was.
    if (auto checked = checkOptions(options); !checked) {
        return checked;
    }
    // An earlier set in this writer must have been finished or abandoned by now: assigning over it
    // closes no file and removes no temporary.
    writer = VolumeSetWriter{};
    writer.options = std::move(options);
    if (auto opened = openVolume(writer, 1); !opened) {
        abandonVolumeSet(writer);
        return opened;
    }
    return kDone;
}

void writeVolumeData(VolumeSetWriter& writer, const std::uint8_t* bytes, std::size_t count) {
    while (count > 0 && !writer.failure) {
        // Fetched anew in each round, since opening a volume may move the vector's elements.
        VolumeFile* volume = &writer.volumes.back();
        // A full volume gets its successor only when another byte arrives, so data that ends
        // exactly at a boundary leaves no empty volume behind when splitting by size.
        if (volume->dataBytes == volume->capacity) {
            if (!openNextVolume(writer)) {
                break;
            }
            // The new volume is checked as well: it may have a capacity of 0 from equal split
            // offsets, or its opening writes may have failed, which ends the loop.
            continue;
        }
        const auto take = static_cast<std::size_t>(
            std::min<std::uint64_t>(count, volume->capacity - volume->dataBytes));
        putBody(writer, *volume, bytes, take);
        volume->dataBytes += take;
        writer.dataBytes += take;
        bytes += take;
        count -= take;
    }
    writer.dataBytes += count;  // past a failure only counted, for its message
}

PackResult<VolumeSetResult> finishVolumeSet(VolumeSetWriter& writer) {
    if (writer.tooManyVolumes) {
        // `failure` is set here, because openNextVolume records one together with the flag. Its
        // short text gives way to one with the count, which can be worked out because bytes were
        // counted after the failure too.
        writer.failure->text = "the package needs " +
                               std::to_string(volumesNeeded(writer.options, writer.dataBytes)) +
                               " volumes; at most 10 are possible: choose a larger volume size";
    }
    if (!writer.failure) {
        if (auto checked = checkCompleteSet(writer); !checked) {
            failWith(writer, std::move(checked.error().text));
        }
    }
    // Taken after checkCompleteSet, which may have opened further volumes. Every header gets this
    // count.
    const int count = static_cast<int>(writer.volumes.size());
    // All volumes are completed and closed before the first is renamed, so a write error found
    // late still leaves the earlier set in place.
    for (int number = 1; number <= count && !writer.failure; ++number) {
        completeVolume(writer, writer.volumes[number - 1], number, count);
    }
    if (writer.failure) {
        PackError failure = std::move(*writer.failure);
        abandonVolumeSet(writer);
        return failed(std::move(failure));
    }
    VolumeSetResult result;
    for (const VolumeFile& volume : writer.volumes) {
        std::error_code error;
        std::filesystem::rename(volume.temporary, volume.path, error);
        if (error) {
            // Said before the set is abandoned, which lets go of `volume`.
            std::string failure = "cannot write " + shownPath(volume.path) + ": " +
                                  hostErrorWords(error);
            abandonVolumeSet(writer);
            return packFailure(std::move(failure));
        }
        result.volumes.push_back(volume.path);
    }
    // The temporaries have their final names now, so a later abandonVolumeSet finds nothing to do.
    // The options stay for the next step.
    writer.volumes.clear();
    result.removed = removeStaleCompanions(writer.options, count);
    return result;
}

void abandonVolumeSet(VolumeSetWriter& writer) {
    // Works on a set in any state: volumes already closed have a null `file`, and an empty set is
    // left as it is. `failure` and the options are not reset.
    for (VolumeFile& volume : writer.volumes) {
        if (volume.file != nullptr) {
            std::fclose(volume.file);
            volume.file = nullptr;
        }
        (void)removeHostFile(hostPathText(volume.temporary));
    }
    writer.volumes.clear();
}

PackResult<std::vector<std::filesystem::path>> writeVolumes(const VolumeWriterOptions& options,
                                                            std::FILE* data,
                                                            std::uint64_t dataSize) {
    VolumeSetWriter writer;
    if (auto begun = beginVolumeSet(writer, options); !begun) {
        return failed(std::move(begun.error()));
    }
    // Reads from the start of `data` wherever its position was. VolumeSetWriter does not clean up
    // by itself, so each early return from here on abandons the set first.
    if (std::fseek(data, 0, SEEK_SET) != 0) {
        const int error = errno;
        abandonVolumeSet(writer);
        return packFailure("cannot read the encoded data back: " + hostErrorWords(error));
    }
    std::array<std::uint8_t, 1 << 16> chunk;
    for (std::uint64_t left = dataSize; left > 0;) {
        const auto wanted = static_cast<std::size_t>(std::min<std::uint64_t>(left, chunk.size()));
        if (std::fread(chunk.data(), 1, wanted, data) != wanted) {
            // A short read without a stream error means that `data` holds fewer than `dataSize`
            // bytes; 0 stands for that. errno is saved before the clean-up can change it.
            const int error = std::ferror(data) ? errno : 0;
            abandonVolumeSet(writer);
            return packFailure("cannot read the encoded data back: " +
                               (error == 0 ? std::string("it ends early") : hostErrorWords(error)));
        }
        // Write failures are not looked at here: reading goes on so that every byte is counted,
        // and finishVolumeSet reports the failure. With a `dataSize` of 0 the loop is skipped and
        // volume 1 holds just the script.
        writeVolumeData(writer, chunk.data(), wanted);
        left -= wanted;
    }
    auto finished = finishVolumeSet(writer);
    if (!finished) {
        return failed(std::move(finished.error()));
    }
    return std::move(finished->volumes);
}

}  // namespace regen
