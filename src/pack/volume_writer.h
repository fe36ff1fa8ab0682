// Writes a data section out as a volume set while it is being made: the program file (volume 1)
// with the prefix, the header, the script and the first piece of data, and companion .DAT files
// for the rest, each framed and summed as regen verifies it. Volumes are written under
// temporary names beside their own and renamed when the set is complete, so that a refused or
// failed build leaves an earlier set as it was; companions of an earlier, longer set of the same
// name are removed then, so that the files on disk always form one set.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "pack/pack_result.h"

namespace regen {

struct VolumeWriterOptions {
    std::filesystem::path programPath;  // volume 1
    std::vector<std::uint8_t> prefix;   // volume 1's leading bytes: the program itself
    std::string script;                 // script section of volume 1, as stored
    std::uint32_t timeStamp = 0;
    std::uint64_t volumeSize = 0;  // largest volume file in bytes; 0: everything in volume 1
    // Data-section offsets at which volumes 2, 3, ... begin; overrides volumeSize.
    std::vector<std::uint64_t> splitAt;
    std::vector<std::uint8_t> companionPrefix;  // leading bytes of each companion (usually none)
};

// One volume being written.
struct VolumeFile {
    std::filesystem::path path;       // its name once the set is complete
    std::filesystem::path temporary;  // its name while it is written
    std::FILE* file = nullptr;
    std::uint64_t headSize = 0;   // prefix and header
    std::uint32_t bodyCrc = 0;    // CRC-32 of the script and data, from 0
    std::uint64_t dataBytes = 0;  // data-section bytes in this volume
    std::uint64_t capacity = 0;   // data-section bytes it may take
    std::uint32_t scriptSize = 0;
};

struct VolumeSetWriter {
    VolumeWriterOptions options;
    std::vector<VolumeFile> volumes;   // opened so far, volume 1 first
    std::uint64_t dataBytes = 0;       // the whole data section so far
    std::optional<PackError> failure;  // the first failure; writes after it are counted only
    bool tooManyVolumes = false;       // the data needs more than 10 volumes
};

struct VolumeSetResult {
    std::vector<std::filesystem::path> volumes;  // volume 1 first
    std::vector<std::filesystem::path> removed;  // companions of an earlier set, removed
};

// The host names of the companions of a program file, volume 2 first, as regen derives them.
// Refused when the name allows no companions for `volumeCount` volumes.
[[nodiscard]] PackResult<std::vector<std::string>> companionFileNames(
    const std::string& programFileName, int volumeCount);

// Opens volume 1 (under its temporary name). Refused when the options cannot make a set.
[[nodiscard]] PackResult<> beginVolumeSet(VolumeSetWriter& writer, VolumeWriterOptions options);

// Appends data-section bytes, opening companions as volumes fill. A failure is kept for
// finishVolumeSet.
void writeVolumeData(VolumeSetWriter& writer, const std::uint8_t* bytes, std::size_t count);

// Completes every volume's header and trailer, gives the volumes their names and removes the
// companions of an earlier set beyond the new one. On a refusal nothing is renamed or removed
// and the temporaries are gone.
[[nodiscard]] PackResult<VolumeSetResult> finishVolumeSet(VolumeSetWriter& writer);

// Closes and removes the temporaries of a set that is not to be completed.
void abandonVolumeSet(VolumeSetWriter& writer);

// Splits `dataSize` bytes of the data section read from `data` over as many volumes as needed
// (at most 10) and writes them. Returns the paths written, volume 1 first.
[[nodiscard]] PackResult<std::vector<std::filesystem::path>> writeVolumes(
    const VolumeWriterOptions& options, std::FILE* data, std::uint64_t dataSize);

}  // namespace regen
