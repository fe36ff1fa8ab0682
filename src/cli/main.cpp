// regen: recreates a diskette image or a set of files from a self-regenerating package.
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "cli/host_command_line.h"
#include "host/system.h"
#include "machine/memory.h"

int main(int argc, char** argv) {
    regen::keepFreedMemory();
    regen::prepareHostStreams();
    std::vector<std::string> arguments = regen::hostArguments(argc, argv);
    try {
        return regen::runHostCommandLine(arguments, regen::HostStreams{});
    } catch (const std::exception& error) {
        std::fprintf(stderr, "regen: %s\n", error.what());
        return 1;
    }
}
