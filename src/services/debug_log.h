// The debug log beside the program (BASENAME.LOG), kept only with "/debug" and appended to run
// after run.
#pragma once

#include <string>
#include <string_view>

#include "format/dos_time.h"
#include "services/services.h"

namespace regen {

struct DebugLog {
    bool enabled = false;  // "/debug" was given
    DosHandle file = -1;   // the open log; -1 when there is none
};

// Opens the log for appending; a log that cannot be opened leaves the run without one, with a
// note on standard error.
void openDebugLog(RunServices& services);

// Appends the text (line feeds stored as CR LF, other control bytes shown as ^X), after making
// sure the program's diskette is in its drive. Does nothing without "/debug".
void writeLog(RunServices& services, std::string_view text);

// Prints the text on the console and appends it to the log, as most progress lines go.
void printAndLog(RunServices& services, std::string_view text);

// False when printAndLog would neither show nor log: with -q and no log, a line a file is not
// worth making.
bool printedOrLogged(const RunServices& services);

void closeDebugLog(RunServices& services);

// Log dates as MM/DD/YY and times as HH:MM:SS.
std::string logDateText(const DosDateTime& when);
std::string logTimeText(const DosDateTime& when);

}  // namespace regen
