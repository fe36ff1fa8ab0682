// The host a program's main() runs on: the system's own (POSIX or Windows), its process and
// its command line. Implemented by src/host/posix and src/host/windows, one of which a build
// links.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "host/host.h"

namespace regen {

// The descriptors the console of a system host talks through.
struct SystemStreams {
    int input = 0;
    int output = 1;
    int error = 2;

    int of(HostStream stream) const {
        return stream == HostStream::Input ? input : stream == HostStream::Output ? output : error;
    }
};

std::unique_ptr<Host> makeSystemHost(const SystemStreams& streams = {});

// The program's arguments as UTF-8, its name first. POSIX hosts hand them over as they are;
// Windows reads its own UTF-16 command line, whatever the code page of `argv`.
std::vector<std::string> hostArguments(int argc, char** argv);

// Readies standard output and error for a host program's own text (UTF-8, LF line ends) on
// every host alike: on Windows no C runtime translation of line ends, and a console shows UTF-8
// (its code page is set back when the program ends).
void prepareHostStreams();

// The process's number on its host.
unsigned long hostProcessId();

// The processors this process may run on (at least 1).
unsigned hostProcessorCount();

}  // namespace regen
