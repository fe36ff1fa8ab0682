// --identify: for each FILE, whether it is the program file of a package (its volumes, mode and
// time stamp), a companion (volume k of N), a damaged volume, or neither; as lines or JSON.
#pragma once

#include <string>
#include <vector>

#include "machine/machine.h"

namespace regen {

// Identifies the file at `hostPath` and writes one line (or, with `json`, one array element)
// to standard output. 0, or 1 when the file could not be read.
int identifyFile(Machine& machine, const std::string& hostPath, bool json);

}  // namespace regen
