// The verbs over many PROGRAMs: --list, --test, --extract and --identify, each PROGRAM in its
// turn or N at once (--jobs), each job on a machine of its own, printed in the order given;
// --extract's places (folders or an archive) and its question before anything is replaced.
#pragma once

#include <functional>

#include "cli/host_command_line.h"

namespace regen {

// Sets up a job's machine as the command line sets up its own; false when it cannot be.
using JobMachineSetUp = std::function<bool(Machine&)>;

// The verb of `options` over every PROGRAM: 0 when every one of them succeeded, 2 when one
// names no program file, else 1; 130 as soon as the user interrupts.
int runOverPackages(Machine& machine, const HostOptions& options,
                    const JobMachineSetUp& setUpJobMachine);

}  // namespace regen
