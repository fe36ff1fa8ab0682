// Builds a whole package: the stream of a diskette image or a directory tree, coded into
// blocks, written out as the program file and its companions.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "pack/block_encoder.h"
#include "pack/stream_builder.h"
#include "pack/volume_writer.h"

namespace regen {

enum class PackageSource {
    DisketteImage,  // mode 1: `input` is an image file
    DirectoryTree,  // mode 2: `input` is a directory
    RawStream,      // `stream` holds the decoded stream as it is to be stored (for tests)
};

struct PackageOptions {
    PackageSource source = PackageSource::DirectoryTree;
    std::filesystem::path input;
    std::vector<std::uint8_t> stream;
    std::filesystem::path output;                     // the program file, volume 1
    std::optional<std::vector<std::uint8_t>> prefix;  // default: a small DOS stub
    std::string script;                               // the stored script section
    std::uint32_t timeStamp = 0;
    std::uint64_t volumeSize = 0;
    std::vector<std::uint64_t> splitAt;
    BlockEncoderOptions encoder;  // the scramble word among them
    DisketteStreamOptions diskette;
    FileSetStreamOptions fileSet;
    std::vector<std::uint8_t> companionPrefix;
};

struct PackageResult {
    std::vector<std::filesystem::path> volumes;
    std::vector<std::filesystem::path> removedCompanions;  // of an earlier, longer set
    std::uint64_t streamBytes = 0;                         // decoded stream
    std::uint64_t dataBytes = 0;                           // data section
    PackWarnings warnings;
};

// Builds the package; refused when it cannot be built as asked.
[[nodiscard]] PackResult<PackageResult> buildPackage(const PackageOptions& options);

// A small DOS program that says, when run on DOS, that regen unpacks this file.
std::vector<std::uint8_t> defaultProgramStub();

}  // namespace regen
