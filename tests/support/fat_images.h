// Real FAT diskette images for the diskette tests: made with mkfs.fat, filled and read back
// with mtools, checked with fsck.fat, and packed by regen-pack.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "test_support.h"

namespace regen::test {

// The full path of a tool found in PATH (or in /usr/sbin and /sbin, where mkfs.fat and
// fsck.fat live), or empty.
std::string findTool(const std::string& name);

// Why a test that needs the host tools `names` cannot run here (the first that is missing), or
// empty when all are there.
std::string toolsAbsence(const std::vector<std::string>& names);

// Runs a tool found by findTool; throws when it is missing.
RunOutput runTool(const std::string& name, const std::vector<std::string>& arguments,
                  const fs::path& workingDir = {});

// A standard diskette size in KB and the figures the image writer sees for it.
struct DisketteType {
    int kilobytes;
    int sectorsPerTrack;
    int heads;
    int cylinders;
};
extern const DisketteType kStandardTypes[4];  // 360 KB, 720 KB, 1.2 MB, 1.44 MB

// mkfs.fat -C of a new image of `kilobytes` with the volume serial `serial` (hex, 8 digits).
void makeFatImage(const fs::path& image, int kilobytes, const std::string& serial,
                  const std::vector<std::string>& extra = {});

// Copies the files (DOS path with '/' -> contents) onto the image with mtools, creating their
// directories.
void putFiles(const fs::path& image, const std::map<std::string, std::string>& files,
              const fs::path& scratch);

// Copies files (names -> contents) into the image's root directory with a single mcopy, however
// many there are (a full root directory of 512 entries among them).
void putRootFiles(const fs::path& image, const std::map<std::string, std::string>& files,
                  const fs::path& scratch);

// A few real files of different sizes, filling about a third of a diskette of `kilobytes`.
std::map<std::string, std::string> sampleFiles(int kilobytes, std::uint32_t seed);

// The contents of a file on the image, read back with mcopy.
std::string readImageFile(const fs::path& image, const std::string& dosPath,
                          const fs::path& scratch);

// fsck.fat -n: the output when the image is not clean, else empty.
std::string fsckProblems(const fs::path& image);

// Packs `image` with regen-pack into `program` (its directory is created), with a prologue and
// an epilogue line and any further options.
void packImage(const fs::path& image, const fs::path& program,
               const std::vector<std::string>& extra = {});

// The 4 bytes of the volume serial of a boot sector.
std::string serialOf(const std::string& image);

// `image` with bytes 39 to 42 replaced by `serial`.
std::string withSerial(std::string image, const std::string& serial);

// The number of times `needle` occurs in `text`.
std::size_t countOf(const std::string& text, const std::string& needle);

// Sets up a loop device over `image` (read-only when asked); empty when the machine cannot.
std::string attachLoopDevice(const fs::path& image, bool readOnly);
void detachLoopDevice(const std::string& device);

}  // namespace regen::test
