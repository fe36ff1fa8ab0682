// Work on many PROGRAMs side by side: each on a machine of its own, over the same host's files,
// with its console gathered in memory and handed back in the order of the PROGRAMs.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

#include "host/host.h"
#include "machine/machine.h"

namespace regen {

// What one job printed, and how it ended.
struct JobOutput {
    int exitCode = 0;
    std::string output;  // its standard output
    std::string error;   // its standard error
};

// Sets up a job's machine as the command line sets up its own; false when it cannot be (the
// job then ends with exit code 1).
using JobSetUp = std::function<bool(Machine&)>;
// The work on item `at`, on the job's machine; its exit code.
using JobWork = std::function<int(Machine& machine, std::size_t at)>;
// Takes item `at`'s output, on the calling thread.
using JobDelivery = std::function<void(std::size_t at, JobOutput&& done)>;

// Runs `work` for the items [0, count), `jobs` at once on threads of their own. `deliver` gets
// each item's output in the order of the items, as soon as it and those before it are done.
// Once the user interrupts no item is started; false when an item was never done.
bool runSideBySide(Host& host, std::size_t count, unsigned jobs, const JobSetUp& setUp,
                   const JobWork& work, const JobDelivery& deliver);

}  // namespace regen
