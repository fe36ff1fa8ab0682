// Builds the decoded stream of a package: a diskette image sector by sector, or a directory
// tree file by file with each file's DOS date, time and attributes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "format/decoded_stream.h"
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

// Streams a diskette image. Refused when the image has no usable boot sector; an image that
// regen can list and extract but not write onto a drive gets a warning in `warnings`.
[[nodiscard]] PackResult<> buildDisketteStream(const std::filesystem::path& image,
                                               const DisketteStreamOptions& options,
                                               const StreamSink& sink,
                                               PackWarnings* warnings = nullptr);

// A regular file of a tree and the record it gets.
struct TreeFile {
    std::filesystem::path path;  // on the host
    FileRecord record;           // its DOS path, date, time, attributes and size
};

struct TreeListing {
    std::vector<TreeFile> files;  // in name order, directory by directory
};

// Lists every regular file below `tree` in name order with its record. Refused, with every
// problem in the tree on a line of its own, for names that DOS cannot hold (no Shift-JIS
// form, not 8.3, a forbidden character, a device name), siblings whose names differ only in
// letter case, paths too long for a record and files of 2 GiB or more.
[[nodiscard]] PackResult<TreeListing> listTree(const std::filesystem::path& tree,
                                               PackWarnings& warnings);

// Streams the listed files: the file-set header, then each record and its contents. Refused
// when a file cannot be read or has shrunk since it was listed.
[[nodiscard]] PackResult<> streamTreeListing(const TreeListing& listing,
                                             const FileSetStreamOptions& options,
                                             const StreamSink& sink);

// Lists and streams a tree (listTree, then streamTreeListing).
[[nodiscard]] PackResult<> buildFileSetStream(const std::filesystem::path& tree,
                                              const FileSetStreamOptions& options,
                                              const StreamSink& sink, PackWarnings& warnings);

// DOS date and time (local time) of a host time, clamped to 1980 to 2107.
std::pair<std::uint16_t, std::uint16_t> hostTimeToDos(std::time_t when);

}  // namespace regen
