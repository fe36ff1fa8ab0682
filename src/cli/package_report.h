// --list and --test: what a package holds, and whether all of it is sound, without writing
// anything. The package is read by the program's own code, volume by volume and block by
// block, exactly as a run reads it; only the writers are left out.
#pragma once

#include <string>

#include "platform/platform.h"

namespace regen {

enum class PackageReport {
    List,      // volumes, mode, prologue and epilogue, files or diskette type
    ListJson,  // the same as JSON
    Test,      // every volume, block and record checked; a summary or the failure
};

// Reads the package whose DOS path is `programPath` over `platform` (its console receives the
// program's failure text, if any) and writes the report to `outputFd`. Returns the exit code:
// 0 when the whole package could be read, else 1.
int reportPackage(Platform& platform, const std::string& programPath, PackageReport report,
                  int outputFd);

}  // namespace regen
