// The diskettes of --diskette X:=FILE: the image file or block device that drive A: or B: holds
// for sector access, and a blank formatted diskette made for a FILE that does not exist yet.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fat/fat_format.h"
#include "format/result.h"
#include "machine/machine.h"
#include "services/failure.h"

namespace regen {

// Done, or an English text saying why not.
using SetupResult = Result<Done, std::string>;

// The images given to one drive with --diskette X:=IMAGE[,IMAGE...].
struct DisketteStack {
    int drive = 0;  // 0 = A:, 1 = B:
    std::vector<std::string> images;
};

// A blank made for the run: under a temporary name beside the image it becomes.
struct MadeImage {
    std::string image;         // the path the user gave
    std::string temporary;     // where it is until the run is done
    std::uint64_t volume = 0;  // the file made there (HostStatus::volume and ::file): the
    std::uint64_t file = 0;    // drives look at it through the open file, not at its name
};

struct DisketteSetup {
    std::vector<DisketteStack> stacks;
    std::vector<MadeImage> madeImages;  // blanks made for this run
    bool probed = false;                // the package was looked into
    std::optional<BlankDisketteType> imageType;
};

// Puts each stack's images into its drive, the first in it, for sector access and for DOS file
// access through the images' FAT file systems (unless --mount gave the drive a directory).
// Images that do not exist yet are left for makeMissingDiskettes. Fails when an image cannot
// serve as a diskette.
[[nodiscard]] SetupResult attachDiskettes(Machine& machine, DisketteSetup& setup,
                                          const std::vector<DisketteStack>& stacks,
                                          const std::vector<int>& mountedDrives);

// Before a run or a report of a program on drive A: or B: given a stack of images: the image
// that holds the program file (a volume 1) goes in, wherever it stands in the stack. The image
// put in; empty when the one in the drive holds it, or none does.
std::string insertProgramDiskette(Machine& machine, const std::string& programDosPath);

// Makes every image of the target's drive (`targetDrive`, 0 = A:, 1 = B:) that does not exist a
// blank formatted diskette: of the type the package's image needs, carrying its serial, so
// that the regenerated diskette is the image byte for byte; for a file set a 1.44 MB diskette
// for its files. Each is made under a temporary name in the directory of its image (where the
// temporaries of killed runs are removed first) and takes its own name only when the run is
// done: a run cut off leaves no image that looks like a result.
[[nodiscard]] SetupResult makeMissingDiskettes(Machine& machine, DisketteSetup& setup,
                                               const std::string& programDosPath, int targetDrive);

// After the run: a blank made for it takes its name when the run completed (exit code 0), and
// is removed when it did not, so that no half-written image is left behind. Fails when an
// image cannot take its name, or its temporary name no longer names the file the run wrote
// (which is then left as it is).
[[nodiscard]] SetupResult finishDisketteSetup(Machine& machine, const DisketteSetup& setup,
                                              int exitCode);

// Decodes the start of the package quietly, with the program's own readers: the parameters
// and the serial of its diskette image; nothing when it holds none or cannot be read. The
// volumes' sums are left to the run that follows.
std::optional<BlankDisketteType> probeDisketteImage(Machine& machine,
                                                    const std::string& programDosPath);

// Creates `path` (which must not exist) as an empty FAT diskette of the given type; a failure
// leaves no file behind, and names the image `shown` (`path` when empty).
[[nodiscard]] SetupResult createBlankDiskette(Host& host, const std::string& path,
                                              const BlankDisketteType& type,
                                              std::string_view shown = {});

}  // namespace regen
