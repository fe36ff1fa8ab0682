// Console output for every subsystem.
#include "services/services.h"

namespace regen {

void printText(RunServices& services, std::string_view text) {
    consoleWrite(services.machine.console, services.machine.codec, text);
}

void printProgress(RunServices& services, std::string_view text) {
    if (!services.machine.console.quiet) {
        printText(services, text);
    }
}

bool questionsShown(const RunServices& services) {
    const Console& console = services.machine.console;
    return !(console.assumeYes && console.quiet);
}

}  // namespace regen
