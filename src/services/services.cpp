// Console output for every subsystem.
#include "services/services.h"

namespace regen {

void printText(RunServices& services, std::string_view text) {
    consoleWrite(services.platform.console, services.platform.codec, text);
}

}  // namespace regen
