// Volume set writer.
#include "pack/volume_writer.h"

#include <algorithm>
#include <array>
#include <memory>

#include "format/crc32.h"
#include "format/data_block.h"
#include "format/little_endian.h"
#include "format/volume_frame.h"
#include "platform/text_codec.h"

namespace regen {

namespace {

// Writes bytes to a file while summing them; a failed write is kept and stops the rest.
struct SummedFile {
    std::FILE* file = nullptr;
    std::uint32_t crc = 0;
    std::uint64_t written = 0;
    bool failed = false;
};

void put(SummedFile& out, const void* bytes, std::size_t count) {
    if (count == 0 || out.failed) {
        return;
    }
    if (std::fwrite(bytes, 1, count, out.file) != count) {
        out.failed = true;
        return;
    }
    out.crc = crc32Update(static_cast<const std::uint8_t*>(bytes), count, out.crc);
    out.written += count;
}

void put32(SummedFile& out, std::uint32_t value) {
    std::uint8_t bytes[4];
    writeLe32(bytes, value);
    put(out, bytes, 4);
}

PackResult<std::vector<std::uint64_t>> fixedSplits(const VolumeWriterOptions& options,
                                                   std::uint64_t dataSize) {
    const std::vector<std::uint64_t>& splits = options.splitAt;
    if (!std::is_sorted(splits.begin(), splits.end()) || splits.back() > dataSize) {
        return packFailure("split offsets must rise and stay within the data section");
    }
    return splits;
}

// Where the data section is cut: the offsets at which volumes 2, 3, ... begin.
PackResult<std::vector<std::uint64_t>> planSplits(const VolumeWriterOptions& options,
                                                  std::uint64_t dataSize) {
    if (!options.splitAt.empty()) {
        return fixedSplits(options, dataSize);
    }
    std::vector<std::uint64_t> splits;
    if (options.volumeSize == 0) {
        return splits;
    }
    const std::uint64_t firstOverhead =
        options.prefix.size() + options.script.size() + kVolumeFrameSize;
    const std::uint64_t companionOverhead = options.companionPrefix.size() + kVolumeFrameSize;
    if (options.volumeSize <= firstOverhead || options.volumeSize <= companionOverhead) {
        return packFailure("the volume size leaves no room for data beside the program and script");
    }
    std::uint64_t position = std::min(dataSize, options.volumeSize - firstOverhead);
    while (position < dataSize) {
        splits.push_back(position);
        position = std::min(dataSize, position + options.volumeSize - companionOverhead);
    }
    // regen reads a block across at most one boundary, so a volume between two others must
    // hold a whole block.
    if (splits.size() >= 2 && options.volumeSize - companionOverhead < kLargestBlock) {
        return packFailure("the volume size must leave room for a whole block (" +
                           std::to_string(kLargestBlock + companionOverhead) +
                           " bytes) when the data needs three volumes or more");
    }
    return splits;
}

// Copies `count` bytes of the encoded data into the volume; false when they cannot be read.
bool copyData(SummedFile& out, std::FILE* data, std::uint64_t count) {
    std::array<std::uint8_t, 1 << 16> chunk;
    while (count > 0) {
        std::size_t wanted = static_cast<std::size_t>(std::min<std::uint64_t>(count, chunk.size()));
        if (std::fread(chunk.data(), 1, wanted, data) != wanted) {
            return false;
        }
        put(out, chunk.data(), wanted);
        count -= wanted;
    }
    return true;
}

struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};

// One volume: the prefix, the header, the script, its piece of data and the trailer.
struct VolumePiece {
    int number = 1;
    int count = 1;
    const std::vector<std::uint8_t>* prefix = nullptr;
    std::string script;
    std::uint64_t dataBytes = 0;
};

PackResult<> writeVolume(const std::filesystem::path& path, const VolumePiece& piece,
                         std::uint32_t timeStamp, std::FILE* data) {
    std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "wb"));
    if (!file) {
        return packFailure("cannot create " + path.string());
    }
    SummedFile out{file.get()};
    put(out, piece.prefix->data(), piece.prefix->size());
    put32(out, out.crc);
    const std::uint8_t numbers[2] = {static_cast<std::uint8_t>(piece.number),
                                     static_cast<std::uint8_t>(piece.count)};
    put(out, numbers, 2);
    put32(out, timeStamp);
    put(out, piece.script.data(), piece.script.size());
    if (!copyData(out, data, piece.dataBytes)) {
        return packFailure("cannot read the encoded data back");
    }
    put32(out, static_cast<std::uint32_t>(piece.script.size()));
    put32(out, static_cast<std::uint32_t>(piece.dataBytes));
    put32(out, out.crc);
    if (out.failed || std::fclose(file.release()) != 0) {
        return packFailure("cannot write " + path.string());
    }
    return kDone;
}

}  // namespace

PackResult<std::vector<std::string>> companionFileNames(const std::string& programFileName,
                                                        int volumeCount) {
    if (volumeCount > kMaxVolumes) {
        return packFailure("the package needs " + std::to_string(volumeCount) +
                           " volumes; at most 10 are possible: choose a larger volume size");
    }
    TextCodec codec;
    VolumePaths paths;
    paths[1] = hostNameToDos(codec, programFileName);
    if (!buildVolumeNames(paths, kCompanionExtension, volumeCount)) {
        return packFailure("the program name " + programFileName +
                           " gives no companion names: its base name must have at most 8 "
                           "characters, and one of 8 must end in a digit that leaves room for "
                           "the companions");
    }
    std::vector<std::string> names;
    for (int k = 2; k <= volumeCount; ++k) {
        names.push_back(dosNameToHost(codec, paths[k]));
    }
    return names;
}

PackResult<std::vector<std::filesystem::path>> writeVolumes(const VolumeWriterOptions& options,
                                                            std::FILE* data,
                                                            std::uint64_t dataSize) {
    auto splits = planSplits(options, dataSize);
    if (!splits) {
        return failed(std::move(splits.error()));
    }
    const int volumeCount = static_cast<int>(splits->size()) + 1;
    auto companions = companionFileNames(options.programPath.filename().string(), volumeCount);
    if (!companions) {
        return failed(std::move(companions.error()));
    }
    if (options.prefix.size() + options.script.size() + dataSize > 0xFFFFFF00u) {
        return packFailure("a volume cannot exceed 4 GiB");
    }
    std::vector<std::filesystem::path> paths{options.programPath};
    for (const auto& name : *companions) {
        paths.push_back(options.programPath.parent_path() / name);
    }
    if (std::fseek(data, 0, SEEK_SET) != 0) {
        return packFailure("cannot read the encoded data back");
    }
    for (int volume = 1; volume <= volumeCount; ++volume) {
        std::uint64_t begin = volume == 1 ? 0 : (*splits)[volume - 2];
        std::uint64_t end = volume == volumeCount ? dataSize : (*splits)[volume - 1];
        VolumePiece piece{volume, volumeCount,
                          volume == 1 ? &options.prefix : &options.companionPrefix,
                          volume == 1 ? options.script : std::string(), end - begin};
        if (auto written = writeVolume(paths[volume - 1], piece, options.timeStamp, data);
            !written) {
            return failed(std::move(written.error()));
        }
    }
    return paths;
}

}  // namespace regen
