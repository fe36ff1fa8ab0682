// The run's shared services, handed to every subsystem operation: the machine, the message
// catalogue, the console dialogue, the debug log, and who the program is.
//
// A subsystem operation takes its own state record and this small value; nothing below the
// run sequence sees the whole run.
#pragma once

#include <string>
#include <string_view>

#include "machine/machine.h"
#include "services/messages.h"

namespace regen {

struct Dialogue;
struct DebugLog;

// The program file itself, from its path (argument 0).
struct ProgramIdentity {
    std::string programPath;  // the program's full DOS path
    std::string programDir;   // drive and directory, "A:\" or "C:\TOOLS\"
    std::string baseName;     // file name without directory and extension, as given
    std::string fileName;     // the part of the path after its last separator
    int programDrive = 0;     // 0 = A:, 1 = B:, 2 = C: ...
};

struct RunServices {
    Machine& machine;
    const MessageCatalogue& catalogue;
    Dialogue& dialogue;
    DebugLog& log;
    const ProgramIdentity& program;
};

inline const std::string& message(const RunServices& services, MessageId id) {
    return messageText(services.catalogue, id);
}

// Writes text to the console, byte for byte.
void printText(RunServices& services, std::string_view text);

// Writes progress (the banner, what is being made, the reading messages): not with --quiet.
void printProgress(RunServices& services, std::string_view text);

// False with --quiet: progress that costs work to make is not made then.
bool progressShown(const RunServices& services);

// False when --yes answers the questions and --quiet keeps them off the console.
bool questionsShown(const RunServices& services);

}  // namespace regen
