// A FAT volume's whole tree, walked once: every file and directory with its size, date,
// attributes and path, each directory before what it holds.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "fat/fat_volume.h"
#include "format/result.h"

namespace regen {

struct FatTreeEntry {
    std::string dosPath;  // Shift-JIS, from the root: "UTILS\SETUP.EXE"
    std::string name;     // its last component as the directory entry holds it
    bool directory = false;
    std::uint32_t size = 0;
    FatTimestamp modified;
    std::uint8_t attributes = 0;
};

struct FatTree {
    FatType type = FatType::Fat12;
    std::string label;  // Shift-JIS
    std::optional<std::uint32_t> serial;
    std::uint64_t freeBytes = 0;
    std::vector<FatTreeEntry> entries;  // each directory before what it holds
};

// Mounts the file system on an image file of the volume's host, read only; the reason in
// words when there is none that this program reads.
[[nodiscard]] Result<Done, std::string> mountImageFileSystem(FatVolume& volume, HostFile file);

// Every file and directory of the mounted volume, directories in the order of their entries;
// a directory that loops back, or one that cannot be read, is a damaged file system.
[[nodiscard]] Result<FatTree, std::string> readFatTree(FatVolume& volume);

}  // namespace regen
