// The files on a diskette image that a package regenerates. The image is rebuilt in a scratch
// file by the program's own readers; its FAT file system is read back through the platform's
// FAT layer, the one the DOS file services use for A: and B:.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/run.h"
#include "format/boot_sector.h"
#include "format/result.h"
#include "platform/fat_volume.h"
#include "platform/platform.h"

namespace regen {

// A file with no name that holds an image while it is looked into; closed with it.
struct ScratchImage {
    ScratchImage() = default;
    ScratchImage(const ScratchImage&) = delete;
    ScratchImage& operator=(const ScratchImage&) = delete;
    ~ScratchImage();
    int fd = -1;
};

// Makes the scratch file; the failure in words.
[[nodiscard]] Result<Done, std::string> openScratchImage(ScratchImage& image);

// A diskette image as a package holds it.
struct RegeneratedImage {
    ImageBpb bpb;
    std::uint32_t cylinders = 0;
    int writeError = 0;  // errno of the first write to the scratch file that failed
};

// Reads the rest of an opened diskette-image package as a run does, every sector checked and
// in order, and writes the image into `fd` when it is open (>= 0). A package that breaks the
// format ends the run through abortRun, as it would a run.
RegeneratedImage regenerateDisketteImage(Run& run, int fd);

struct DisketteEntry {
    std::string dosPath;  // Shift-JIS, from the root: "UTILS\SETUP.EXE"
    bool directory = false;
    std::uint32_t size = 0;
    FatTimestamp modified;
    std::uint8_t attributes = 0;
    bool writable = true;  // a relative path that stays inside a folder it is written to
};

struct DisketteContents {
    FatType type = FatType::Fat12;
    std::string label;  // Shift-JIS
    std::optional<std::uint32_t> serial;
    std::uint64_t freeBytes = 0;
    std::vector<DisketteEntry> entries;  // each directory before what it holds
};

// Mounts the file system of the image in `fd`, read only; the reason in words when there is
// none this program reads.
[[nodiscard]] Result<Done, std::string> mountDisketteImage(FatVolume& volume, int fd);

// Every file and directory of the mounted volume, directories in the order of their entries.
[[nodiscard]] Result<DisketteContents, std::string> readDisketteContents(FatVolume& volume);

// What extracting the files of a diskette did.
struct DisketteExtraction {
    std::size_t files = 0;
    std::size_t directories = 0;
    std::size_t kept = 0;  // existing files left alone (--keep-existing)
};

// Writes every file and directory of `contents` below the DOS directory `dosTarget` through the
// DOS file services, fenced there: names as the host spells them, DOS dates, attributes. The
// failure in words.
[[nodiscard]] Result<DisketteExtraction, std::string> extractDisketteFiles(
    Platform& platform, FatVolume& volume, const DisketteContents& contents,
    const std::string& dosTarget, bool replaceReadOnly, bool keepExisting);

}  // namespace regen
