// Builds the decoded stream of a package: a diskette image sector by sector, or a directory
// tree file by file with each file's DOS date, time and attributes.
#pragma once

#include <cstdint>
#include <ctime>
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

// What the builder changed on the way to a package that is still written (a modification time
// outside DOS's dates), one line each.
using PackWarnings = std::vector<std::string>;

// Whether `image` can be packed: a regular file that can be read, with a boot sector whose
// geometry a package can carry and that the file is long enough for. Refused with the reason.
[[nodiscard]] PackResult<> checkDisketteImage(const std::filesystem::path& image);

// Streams a diskette image, track side by track side. Refused as checkDisketteImage refuses, or
// when the image cannot be read to its end; an image that regen can list and extract but not
// write onto a drive gets a warning in `warnings`.
[[nodiscard]] PackResult<> buildDisketteStream(const std::filesystem::path& image,
                                               const DisketteStreamOptions& options,
                                               const StreamSink& sink,
                                               PackWarnings* warnings = nullptr);

// A regular file of a tree and the record it gets.
struct TreeFile {
    std::filesystem::path path;  // on the host
    std::string shown;           // as messages name it: below the tree as the user gave it
    FileRecord record;           // its DOS path, date, time, attributes and size
};

struct TreeListing {
    std::vector<TreeFile> files;  // in name order, directory by directory
};

// Lists every regular file below `tree` in name order with its record; a modification time
// outside DOS's dates is a warning. Refused, after one walk of the whole tree, with every problem
// on a line of its own that names its path: names that DOS cannot hold (no Shift-JIS form, not
// 8.3, a forbidden character, a device name), siblings whose names differ only in letter case,
// paths too long for a record, files of 2 GiB or more, links, empty directories, FIFOs, sockets
// and devices, and entries that cannot be read (with the host's reason).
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

// Where a host time lies against the dates DOS can keep.
enum class DosDateRange { Within, BeforeFirst, AfterLast };

// A host time as DOS keeps it: local date and time in two-second steps; a time before 1980 or
// after 2107 becomes the nearest end of DOS's dates.
struct DosStamp {
    std::uint16_t date = 0;
    std::uint16_t time = 0;
    DosDateRange range = DosDateRange::Within;
};

DosStamp dosStampOf(std::time_t when);

}  // namespace regen
