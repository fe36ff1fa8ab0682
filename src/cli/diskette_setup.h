// The host side of --diskette X:=FILE: the image file or block device that drive A: or B: holds
// for sector access, and a blank formatted diskette made for a FILE that does not exist yet.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "format/boot_sector.h"
#include "format/result.h"
#include "platform/platform.h"
#include "services/failure.h"

namespace regen {

// Done, or an English text saying why not.
using HostResult = Result<Done, std::string>;

// What a blank target needs to take a package's diskette image: the image's parameters and
// the volume serial of its boot sector.
struct ImageDisketteType {
    std::array<std::uint8_t, kBpbSize> bpbBytes{};  // boot sector bytes 11 to 27
    ImageBpb bpb;
    std::array<std::uint8_t, 4> serial{};  // boot sector bytes 39 to 42
};

struct DisketteSetup {
    std::vector<std::string> createdFiles;  // blanks made for this run
    bool probed = false;                    // the package was looked into
    std::optional<ImageDisketteType> imageType;
};

// Puts FILE into drive `drive` (0 = A:, 1 = B:). A FILE that does not exist, or is empty, is
// first made a blank formatted diskette of the type the package's image needs, carrying the
// image's serial, so that the regenerated diskette is the image byte for byte; when the package
// holds no image that could be written, the drive stays empty. Fails when FILE cannot serve as
// a diskette.
[[nodiscard]] HostResult setUpDiskette(Platform& platform, DisketteSetup& setup, int drive,
                                       const std::string& file, const std::string& programDosPath);

// After the run: a blank made for it is removed when the run did not complete, so that no
// half-written image is left behind.
void finishDisketteSetup(const DisketteSetup& setup, int exitCode);

// Decodes the start of the package quietly, with the program's own readers: the parameters
// and the serial of its diskette image; nothing when it holds none or cannot be read.
std::optional<ImageDisketteType> probeDisketteImage(Platform& platform,
                                                    const std::string& programDosPath);

// Creates `path` (which must not exist) as an empty FAT diskette of the given type; a failure
// leaves no file behind.
[[nodiscard]] HostResult createBlankDiskette(const std::string& path,
                                             const ImageDisketteType& type);

}  // namespace regen
