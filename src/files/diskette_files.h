// The files of a diskette image written under a folder through the DOS file services, fenced
// there: names as the host spells them, DOS dates and attributes.
#pragma once

#include <cstddef>
#include <string>

#include "fat/fat_tree.h"
#include "format/result.h"
#include "machine/machine.h"

namespace regen {

// What extracting the files of a diskette did.
struct DisketteExtraction {
    std::size_t files = 0;
    std::size_t directories = 0;
    std::size_t kept = 0;  // existing files left alone (--keep-existing)
};

// Where the files of a diskette go.
struct DisketteFilesTarget {
    std::string dosTarget;  // the folder, as a DOS path
    std::string dosFence;   // the folder below which no link is followed; empty: dosTarget
    bool replaceReadOnly = false;
    bool keepExisting = false;
};

// Writes every file and directory of `tree`, read from `volume`, below the target. A name that
// would not stay inside the folder (a device, a "..", a separator that a damaged entry holds, a
// control character) refuses the whole diskette before anything is made. The failure in words.
[[nodiscard]] Result<DisketteExtraction, std::string> extractDisketteFiles(
    Machine& machine, FatVolume& volume, const FatTree& tree, const DisketteFilesTarget& target);

}  // namespace regen
