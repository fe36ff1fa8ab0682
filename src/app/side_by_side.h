// Work on many PROGRAMs side by side: each on a machine of its own, over the same host's files,
// with its console gathered in memory up to a bound and handed on in the order of the PROGRAMs.
#pragma once

#include <cstddef>
#include <functional>
#include <string_view>

#include "host/host.h"
#include "machine/machine.h"

namespace regen {

// Sets up a job's machine as the command line sets up its own; false when it cannot be (the
// job then ends with exit code 1).
using JobSetUp = std::function<bool(Machine&)>;
// The work on item `at`, on the job's machine; its exit code.
using JobWork = std::function<int(Machine& machine, std::size_t at)>;

// What the calling thread does with each item's output, in the order of the items: `begin`
// once before its first output, `print` for each piece of what it wrote to standard output
// and error, `end` once with its exit code.
struct JobDelivery {
    std::function<void(std::size_t at)> begin;
    std::function<void(std::size_t at, std::string_view output, std::string_view error)> print;
    std::function<void(std::size_t at, int exitCode)> end;
};

// The bytes a job gathers before it waits for its turn to print them.
inline constexpr std::size_t kJobOutputBound = 256 * 1024;

// Runs `work` for the items [0, count), `jobs` at once on threads of their own. Each item's
// output is delivered as soon as it and those before it are done; a job that has gathered
// `outputBound` bytes waits until its item is the one delivered and from then on hands its
// output on in pieces of about that size as it comes. Once the user interrupts no item is
// started; false when an item was never done.
bool runSideBySide(Host& host, std::size_t count, unsigned jobs, const JobSetUp& setUp,
                   const JobWork& work, const JobDelivery& deliver,
                   std::size_t outputBound = kJobOutputBound);

}  // namespace regen
