// The host command line: regen [OPTION...] PROGRAM [ARGUMENT...].
//
// Host options come before PROGRAM and begin with "--"; everything from PROGRAM on is the
// program's own command line, handed over untouched.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/run.h"
#include "cli/diskette_setup.h"
#include "cli/package_report.h"
#include "platform/console.h"

namespace regen {

struct HostOptions {
    std::vector<std::pair<int, std::string>> mounts;     // drive index, host directory
    std::vector<DisketteStack> diskettes;                // A: or B:, and its images or device
    ConsoleMode consoleMode = ConsoleMode::Utf8;
    bool assumeYes = false;
    bool quiet = false;
    std::size_t memoryLimit = 0;
    RunSettings settings;                 // the language, --overwrite, --keep-existing
    std::optional<PackageReport> report;  // --list, --list --json or --test instead of a run
    std::string program;                  // PROGRAM as given
    std::vector<std::string> arguments;   // the program's own arguments
};

// What parsing decided: run the program, or end at once with `exitCode` after printing `text`
// (help and version on standard output, errors on standard error).
struct HostCommand {
    std::optional<HostOptions> options;
    int exitCode = 0;
    std::string text;
    bool textIsError = false;
};

HostCommand parseHostCommandLine(const std::vector<std::string>& arguments);

// The descriptors a run talks through.
struct HostStreams {
    int output = 1;
    int input = 0;
    int error = 2;
};

// Runs regen as the real binary does; returns the exit code. Messages about the host command
// line go to the error stream.
int runHostCommandLine(const std::vector<std::string>& arguments, const HostStreams& streams);

}  // namespace regen
