// The run: the entry that runs the program from start to end over a machine, the state
// records of every subsystem for the run, and the steps of the run sequence.
//
// A run ends only through terminateRun (abortRun and showUsage lead there); it unwinds to the
// entry, which returns the exit code, so a whole run can be made in-process as well as by the
// real binary.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "container/volume_set.h"
#include "script/script.h"
#include "services/debug_log.h"
#include "services/dialogue.h"
#include "services/run_ending.h"
#include "stream/buffer_pool.h"

namespace regen {

constexpr std::size_t kIoBufferSize = 16384;

// The host's choices for a run, beside its DOS command line.
struct RunSettings {
    Language language = Language::Japanese;  // of the program's messages
    bool replaceReadOnly = false;            // --overwrite: read-only files are replaced too
    bool keepExisting = false;               // --keep-existing: existing files are left alone
    std::string fence;  // --extract: the folder the files go below (a DOS path); empty: the target
    // A file set's companions are read once, their files held until each checks out; false:
    // each is checked whole when the run reaches it, then read again.
    bool readCompanionsOnce = true;
};

// The run control's own state.
struct RunContext {
    ProgramIdentity program;
    std::string versionText;  // "1.00C"
    std::string target;       // the target argument as typed
    int targetDrive = 0;      // 0 = A:, 1 = B:, 2 = C: ...
    MemoryBlock ioBuffer;     // kIoBufferSize bytes: track and copy buffer of the writers
};

// Every state record of a run, and the services value that hands the shared ones on.
struct Run {
    explicit Run(Machine& host) : machine(host) {}
    Run(const Run&) = delete;
    Run& operator=(const Run&) = delete;

    Machine& machine;
    MessageCatalogue catalogue;
    RunContext context;
    RunSettings settings;
    Dialogue dialogue;
    DebugLog log;
    VolumeSet volumes;
    ScriptWindow script;
    BufferPool pool;
    RunServices services{machine, catalogue, dialogue, log, context.program};
    StreamReader stream{pool, volumes};
};

// How a run ended.
struct RunOutcome {
    int exitCode = 1;
    RunEnd how = RunEnd::Failed;
    std::optional<Failure> failure;  // when it failed
};

// Runs the program with its DOS argument vector (element 0 the program's path) over `machine`:
// 0 after a complete run, 1 for every other ending.
RunOutcome runProgram(Machine& machine, const std::vector<std::string>& arguments,
                      const RunSettings& settings = {});

// What the program's own readers have open when a package has been opened as a run opens it:
// volumes verified, script loaded, the pool filled and grown, and the run mode read.
struct OpenedPackage {
    Run& run;
    std::uint8_t runMode = 0;
};

// Opens the package at DOS path `programPath` as a run does, quietly (the console writes
// nowhere, every question is answered yes), and hands it to `inspect`, which reads on with the
// program's own readers. The failure that ended it, if any.
std::optional<Failure> inspectPackage(Machine& machine, std::string_view programPath,
                                      const std::function<void(OpenedPackage&)>& inspect,
                                      Language language = Language::Japanese);

// A glance at the start of the stream for a run that opens the package itself afterwards: as
// inspectPackage, but the volumes' sums are not checked (the run checks them before it uses
// any of their bytes) and only the first pool buffer is filled, so that the glance reads no
// more than `inspect` takes from the stream.
std::optional<Failure> glanceAtPackage(Machine& machine, std::string_view programPath,
                                       const std::function<void(OpenedPackage&)>& inspect);

// The steps of the run, in order.
void scanDebugSwitch(Run& run, const std::vector<std::string>& arguments);
void initProgramContext(Run& run, std::string_view programPath);
void parseArguments(Run& run, const std::vector<std::string>& arguments);
void openData(Run& run);
void checkDisketteTarget(Run& run);
// Prints the usage text and ends the run, refused for `why` (nothing when it was asked for).
[[noreturn]] void showUsage(Run& run, std::optional<Failure> why = std::nullopt);

}  // namespace regen
