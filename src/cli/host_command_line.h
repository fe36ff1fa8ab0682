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

#include "app/diskette_setup.h"
#include "app/run.h"
#include "archive/archive_writer.h"
#include "cli/package_report.h"
#include "host/host.h"
#include "machine/console.h"
#include "machine/machine.h"

namespace regen {

// What the command line asks for.
enum class HostAction {
    Run,       // the program, with its arguments
    List,      // --list [--json] PROGRAM...
    Test,      // --test PROGRAM...
    Extract,   // --extract OUT PROGRAM...: a folder, an archive or standard output
    Identify,  // --identify [--json] FILE...
};

struct HostOptions {
    std::vector<std::pair<int, std::string>> mounts;  // drive index, host directory
    std::vector<DisketteStack> diskettes;             // A: or B:, and its images or device
    ConsoleMode consoleMode = ConsoleMode::Utf8;
    bool assumeYes = false;
    bool quiet = false;
    std::size_t memoryLimit = 0;
    int writeThreads = 0;  // --threads; 0: by the processors
    RunSettings settings;  // the language, --overwrite, --keep-existing
    HostAction action = HostAction::Run;
    bool json = false;                     // --list and --identify as JSON
    std::string extractTarget;             // --extract's folder or archive (a host path)
    std::optional<ArchiveFormat> archive;  // --extract to an archive: its format
    bool extractToOutput = false;          // --extract -: the archive on standard output
    bool extractImage = false;             // --image: a diskette package gives its image
    std::string directory;                 // -C DIR: the run's target, --extract's folder
    bool programFromInput = false;         // PROGRAM "-": the package on standard input,
    std::string inputProgramPath;          // kept in this file while it runs
    unsigned jobs = 0;                     // --jobs; 0: by the processors
    std::string program;                   // PROGRAM as given (the first of several)
    std::vector<std::string> arguments;    // the program's own arguments
    std::vector<std::string> programs;     // every PROGRAM or FILE of an action other than Run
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

// The English line on standard error that says how a run that did not complete ended; empty
// for one that did.
std::string endingLine(Machine& machine, const std::string& program, const RunOutcome& outcome);

// Runs regen over `host` as the real binary runs it over the system's; returns the exit code.
// Messages about the host command line go to the host's standard error.
int runCommandLine(Host& host, const std::vector<std::string>& arguments);

// Runs what a parsed command line asks for over `host` (runCommandLine after its parsing): for
// a caller that runs the same command line many times and parses it once.
int runHostOptions(Host& host, const HostOptions& options);

// Runs regen over the system's host, its console on `streams`.
int runHostCommandLine(const std::vector<std::string>& arguments, const HostStreams& streams);

}  // namespace regen
