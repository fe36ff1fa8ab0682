// --list and --test: what a package holds, and whether all of it is sound, without writing
// anything. The package is read by the program's own code, volume by volume and block by
// block, exactly as a run reads it; only the writers are left out.
#pragma once

#include <string>

#include "machine/machine.h"
#include "services/failure.h"
#include "services/messages.h"

namespace regen {

enum class PackageReport {
    List,      // volumes, mode, prologue and epilogue, files or diskette type
    ListJson,  // the same as JSON
    Test,      // every volume, block and record checked; a summary or the failure
};

struct PackageReportRequest {
    std::string programPath;   // the program's DOS path
    std::string shownProgram;  // as the user gave it
    PackageReport report = PackageReport::List;
    Language language = Language::Japanese;  // of the program's failure text
    bool inArray = false;  // JSON: one element of an array, without the line feed after it
};

// Reads the package over `machine` and writes the report to the request's output; a package
// that cannot be read gets the program's failure text on the console (or a JSON object with an
// "error" member) and an English line on standard error. Returns the exit code: 0 when the
// whole package could be read, else 1.
int reportPackage(Machine& machine, const PackageReportRequest& request);

// What a report says of a package it could not read: the program's own failure line on the
// console (for JSON, an object with an "error" member instead, so that its output stays one
// document), and the English line on standard error.
void reportUnreadablePackage(Machine& machine, const PackageReportRequest& request,
                             const Failure& failure);

}  // namespace regen
