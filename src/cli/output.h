// What the verbs print on standard output (listings, JSON, reports), and the first failure to
// print it: a listing that could not be written is no success.
#pragma once

#include <cstdint>
#include <string>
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

// "1 file", "2 files": a count with the word in its number.
inline std::string counted(std::uint64_t count, std::string_view one, std::string_view many) {
    return std::to_string(count) + " " + std::string(count == 1 ? one : many);
}

}  // namespace regen
