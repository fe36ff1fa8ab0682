// Builds the decoded stream of a package: a diskette image sector by sector, or a directory
// tree file by file with each file's DOS date, time and attributes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "pack/pack_result.h"

namespace regen {

using StreamSink = std::function<void(const std::uint8_t* bytes, std::size_t count)>;

struct DisketteStreamOptions {
    std::uint16_t headerWord = 0;  // carried, not interpreted by regen
    std::uint8_t headerByte = 0;
    int headerRecords = 0;  // 15-byte records in the header (0 to 127)
    // Tracks (cylinder, head) whose first two sectors are written in the wrong order.
    std::vector<std::pair<int, int>> swappedTracks;
};

struct FileSetStreamOptions {
    bool flagWord = false;  // write a non-zero flag word with a record count
    int headerRecords = 0;  // 15-byte records behind the count (0 to 127)
};

// What a tree held that a package cannot carry (empty directories, links, devices).
using PackWarnings = std::vector<std::string>;

// Streams a diskette image. Refused when the image has no usable boot sector.
[[nodiscard]] PackResult<> buildDisketteStream(const std::filesystem::path& image,
                                               const DisketteStreamOptions& options,
                                               const StreamSink& sink);

// Streams every regular file below `tree` in name order. Refused for a name without a
// Shift-JIS form, a path too long for a record, or a file of 2 GiB or more.
[[nodiscard]] PackResult<> buildFileSetStream(const std::filesystem::path& tree,
                                              const FileSetStreamOptions& options,
                                              const StreamSink& sink, PackWarnings& warnings);

// DOS date and time (local time) of a host time, clamped to 1980 to 2107.
std::pair<std::uint16_t, std::uint16_t> hostTimeToDos(std::time_t when);

}  // namespace regen
