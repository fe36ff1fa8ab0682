// Console output for every subsystem.
#include "services/services.h"

namespace regen {

void printText(RunServices& services, std::string_view text) {
    consoleWrite(services.machine.console, services.machine.codec, text);
}

void printProgress(RunServices& services, std::string_view text) {
    if (progressShown(services)) {
        printText(services, text);
    }
}

bool progressShown(const RunServices& services) {
    return !services.machine.console.quiet;
}

bool questionsShown(const RunServices& services) {
    const Console& console = services.machine.console;
    return !(console.assumeYes && console.quiet);
}

}  // namespace regen
