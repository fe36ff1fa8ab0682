// Writes a data section out as a volume set: the program file (volume 1) with the prefix, the
// header, the script and the first piece of data, and companion .DAT files for the rest, each
// framed and summed as regen verifies it.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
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

// The host names of the companions of a program file, volume 2 first, as regen derives them.
// Refused when the name allows no companions for `volumeCount` volumes.
[[nodiscard]] PackResult<std::vector<std::string>> companionFileNames(
    const std::string& programFileName, int volumeCount);

// Splits `dataSize` bytes of the data section read from `data` over as many volumes as needed
// (at most 10) and writes them. Returns the paths written, volume 1 first.
[[nodiscard]] PackResult<std::vector<std::filesystem::path>> writeVolumes(
    const VolumeWriterOptions& options, std::FILE* data, std::uint64_t dataSize);

}  // namespace regen
