// Console output for every subsystem.
#include "services/services.h"

namespace regen {

// Passes text to the platform's console, where quiet alone holds back progress but not questions.
void printText(RunServices& services, std::string_view text) {
    consoleWrite(services.platform.console, services.platform.codec, text);
}

void printProgress(RunServices& services, std::string_view text) {
    if (!services.platform.console.quiet) {
        printText(services, text);
    }
}

bool questionsShown(const RunServices& services) {
    const Console& console = services.platform.console;
    // Questions disappear only with both switches set; quiet alone still needs an answer.
    return !(console.assumeYes && console.quiet);
}

}  // namespace regen
