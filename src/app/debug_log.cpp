// Debug log.
#include "app/debug_log.h"

#include <cstdio>
#include <string>

#include "app/dialogue.h"
#include "app/run.h"

namespace regen {

// Keeps the debug log behind one handle, context.logFile: openDebugLog sets it, writeLog appends
// through it, and closeDebugLog puts it back to -1. A negative handle stands for no log, and text
// is then dropped without an error.
void openDebugLog(Run& run) {
    RunContext& context = run.context;
    std::string logPath = formatText(kLogNameFormat, {context.programDir, context.baseName});
    context.logFile =
        dosOpenFile(run.platform.files, run.platform.codec, logPath, DosOpenMode::Append);
    if (context.logFile < 0) {
        std::string shown = dosNameToHost(run.platform.codec, logPath);
        std::fprintf(stderr, "regen: cannot open the debug log %s; going on without it\n",
                     shown.c_str());
    }
}

void writeLog(Run& run, std::string_view text) {
    RunContext& context = run.context;
    if (!context.debugEnabled) {
        return;
    }
    // Set before the request, because requestDiskette takes its prompt text for code '0' from this
    // field.
    context.disketteDescription =
        formatText(message(run, MSG_PROGRAM_DISKETTE), {programFileName(run)});
    requestDiskette(run, context.programDrive, '0');
    if (context.logFile < 0) {
        return;
    }
    std::string stored;
    // Leaves room for eight added carriage returns before the string has to grow.
    stored.reserve(text.size() + 8);
    for (char c : text) {
        // "a\nb" goes out as four bytes: a, CR, LF, b.
        if (c == '\n') {
            stored += '\r';
        }
        stored += c;
    }
    dosWriteFile(context.logFile, stored.data(), stored.size());  // a failed write goes unnoticed
}

void printAndLog(Run& run, std::string_view text) {
    printText(run, text);
    writeLog(run, text);
}

void closeDebugLog(Run& run) {
    dosCloseFile(run.context.logFile);
    run.context.logFile = -1;
}

}  // namespace regen
