// The process as its host starts it: its arguments, and the processors it may use.
#pragma once

#include <string>
#include <vector>

namespace regen {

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
