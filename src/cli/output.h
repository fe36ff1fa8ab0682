// What the verbs print on standard output (listings, JSON, reports), and the first failure to
// print it: a listing that could not be written is no success.
#pragma once

#include <string_view>

#include "machine/machine.h"

namespace regen {

// Writes `text` to standard output; the first failure is kept in the console's outputError,
// where the command line finds it at the end.
inline void printOutput(Machine& machine, std::string_view text) {
    auto written = machine.console.host.writeStream(HostStream::Output, text, true);
    if (!written && machine.console.outputError == 0) {
        machine.console.outputError = written.error().code;
    }
}

}  // namespace regen
