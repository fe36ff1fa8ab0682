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

// Writes every file and directory of `tree`, read from `volume`, below the DOS directory
// `dosTarget`. A name that would not stay inside the folder (a device, a "..", a separator that
// a damaged entry holds) refuses the whole diskette. The failure in words.
[[nodiscard]] Result<DisketteExtraction, std::string> extractDisketteFiles(
    Machine& machine, FatVolume& volume, const FatTree& tree, const std::string& dosTarget,
    bool replaceReadOnly, bool keepExisting);

}  // namespace regen
