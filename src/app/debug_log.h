// The debug log beside the program (BASENAME.LOG), kept only with "/debug" and appended to run
// after run.
#pragma once

#include <string_view>

namespace regen {

struct Run;

// Opens the log for appending; a log that cannot be opened leaves the run without one.
void openDebugLog(Run& run);

// Appends the text unchanged (line feeds stored as CR LF), after making sure the program's
// diskette is in its drive. Does nothing without "/debug".
void writeLog(Run& run, std::string_view text);

// Prints the text on the console and appends it to the log, as most progress lines go.
void printAndLog(Run& run, std::string_view text);

void closeDebugLog(Run& run);

}  // namespace regen
