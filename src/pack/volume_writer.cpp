// Volume set writer.
#include "pack/volume_writer.h"

#include <algorithm>
#include <array>

#include "format/crc32.h"
#include "format/data_block.h"
#include "format/little_endian.h"
#include "format/volume_frame.h"
#include "platform/text_codec.h"

namespace regen {

namespace {

// Writes bytes to a file while summing them.
struct SummedFile {
    std::FILE* file = nullptr;
    std::uint32_t crc = 0;
    std::uint64_t written = 0;
};

void put(SummedFile& out, const void* bytes, std::size_t count) {
    if (count == 0) {
        return;
    }
    if (std::fwrite(bytes, 1, count, out.file) != count) {
        throw PackError("cannot write a volume file");
    }
    out.crc = crc32Update(static_cast<const std::uint8_t*>(bytes), count, out.crc);
    out.written += count;
}

void put32(SummedFile& out, std::uint32_t value) {
    std::uint8_t bytes[4];
    writeLe32(bytes, value);
    put(out, bytes, 4);
}

// Where the data section is cut: the offsets at which volumes 2, 3, ... begin.
std::vector<std::uint64_t> planSplits(const VolumeWriterOptions& options, std::uint64_t dataSize) {
    if (!options.splitAt.empty()) {
        std::vector<std::uint64_t> splits = options.splitAt;
        if (!std::is_sorted(splits.begin(), splits.end()) || splits.back() > dataSize) {
            throw PackError("split offsets must rise and stay within the data section");
        }
        return splits;
    }
    std::vector<std::uint64_t> splits;
    if (options.volumeSize == 0) {
        return splits;
    }
    const std::uint64_t frame = kVolumeHeaderSize + kVolumeTrailerSize;
    const std::uint64_t firstOverhead = options.prefix.size() + options.script.size() + frame;
    const std::uint64_t companionOverhead = options.companionPrefix.size() + frame;
    if (options.volumeSize <= firstOverhead || options.volumeSize <= companionOverhead) {
        throw PackError("the volume size leaves no room for data beside the program and script");
    }
    std::uint64_t position = std::min(dataSize, options.volumeSize - firstOverhead);
    while (position < dataSize) {
        splits.push_back(position);
        position = std::min(dataSize, position + options.volumeSize - companionOverhead);
    }
    // regen reads a block across at most one boundary, so a volume between two others must
    // hold a whole block.
    if (splits.size() >= 2 && options.volumeSize - companionOverhead < kLargestBlock) {
        throw PackError("the volume size must leave room for a whole block (" +
                        std::to_string(kLargestBlock + companionOverhead) +
                        " bytes) when the data needs three volumes or more");
    }
    return splits;
}

void copyData(SummedFile& out, std::FILE* data, std::uint64_t count) {
    std::array<std::uint8_t, 1 << 16> chunk;
    while (count > 0) {
        std::size_t wanted = static_cast<std::size_t>(std::min<std::uint64_t>(count, chunk.size()));
        if (std::fread(chunk.data(), 1, wanted, data) != wanted) {
            throw PackError("cannot read the encoded data back");
        }
        put(out, chunk.data(), wanted);
        count -= wanted;
    }
}

}  // namespace

std::vector<std::string> companionFileNames(const std::string& programFileName, int volumeCount) {
    if (volumeCount > kMaxVolumes) {
        throw PackError("the package needs " + std::to_string(volumeCount) +
                        " volumes; at most 10 are possible: choose a larger volume size");
    }
    TextCodec codec;
    VolumePaths paths;
    paths[1] = hostNameToDos(codec, programFileName);
    if (!buildVolumeNames(paths, kCompanionExtension, volumeCount)) {
        throw PackError("the program name " + programFileName +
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

std::vector<std::filesystem::path> writeVolumes(const VolumeWriterOptions& options, std::FILE* data,
                                                std::uint64_t dataSize) {
    std::vector<std::uint64_t> splits = planSplits(options, dataSize);
    const int volumeCount = static_cast<int>(splits.size()) + 1;
    std::vector<std::string> companions =
        companionFileNames(options.programPath.filename().string(), volumeCount);
    if (options.prefix.size() + options.script.size() + dataSize > 0xFFFFFF00u) {
        throw PackError("a volume cannot exceed 4 GiB");
    }
    std::vector<std::filesystem::path> paths{options.programPath};
    for (const auto& name : companions) {
        paths.push_back(options.programPath.parent_path() / name);
    }
    if (std::fseek(data, 0, SEEK_SET) != 0) {
        throw PackError("cannot read the encoded data back");
    }
    for (int volume = 1; volume <= volumeCount; ++volume) {
        std::uint64_t begin = volume == 1 ? 0 : splits[volume - 2];
        std::uint64_t end = volume == volumeCount ? dataSize : splits[volume - 1];
        const auto& prefix = volume == 1 ? options.prefix : options.companionPrefix;
        const std::string script = volume == 1 ? options.script : std::string();
        std::FILE* file = std::fopen(paths[volume - 1].c_str(), "wb");
        if (file == nullptr) {
            throw PackError("cannot create " + paths[volume - 1].string());
        }
        SummedFile out{file};
        try {
            put(out, prefix.data(), prefix.size());
            put32(out, out.crc);
            std::uint8_t numbers[2] = {static_cast<std::uint8_t>(volume),
                                       static_cast<std::uint8_t>(volumeCount)};
            put(out, numbers, 2);
            put32(out, options.timeStamp);
            put(out, script.data(), script.size());
            copyData(out, data, end - begin);
            put32(out, static_cast<std::uint32_t>(script.size()));
            put32(out, static_cast<std::uint32_t>(end - begin));
            put32(out, out.crc);
        } catch (...) {
            std::fclose(file);
            throw;
        }
        if (std::fclose(file) != 0) {
            throw PackError("cannot write " + paths[volume - 1].string());
        }
    }
    return paths;
}

}  // namespace regen
