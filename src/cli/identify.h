// --identify: for each FILE, whether it is the program file of a package (its volumes, mode and
// time stamp), a companion (volume k of N), a damaged volume, or neither; as lines or JSON.
#pragma once

#include <string>
#include <vector>

#include "machine/machine.h"

namespace regen {

// Identifies every file and writes one line (or, with `json`, one array element) for each to
// standard output. 0, or 1 when some file could not be read.
int identifyFiles(Machine& machine, const std::vector<std::string>& hostPaths, bool json);

}  // namespace regen
