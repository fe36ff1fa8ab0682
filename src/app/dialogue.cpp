// Console dialogue and diskette prompts.
#include "app/dialogue.h"

#include "app/run.h"

namespace regen {

int askYesNo(Run& run, std::string_view question) {
    Console& console = run.platform.console;
    while (true) {
        printText(run, question);
        if (console.assumeYes) {
            printText(run, "y\n");  // echoed so that the transcript reads as if typed
            return 1;
        }
        auto line = consoleReadLine(console, run.platform.codec);
        if (!line) {
            return 0;
        }
        char first = line->empty() ? '\0' : (*line)[0];
        if (first == 'Y' || first == 'y') {
            return 1;
        }
        if (first == 'N' || first == 'n') {
            return 0;
        }
    }
}

void waitForEnter(Run& run, std::string_view text) {
    printText(run, text);
    if (run.platform.console.assumeYes) {
        printText(run, "\n");
        return;
    }
    consoleReadLine(run.platform.console, run.platform.codec);
}

void requestDiskette(Run& run, int drive, char code) {
    if (drive != kDriveA && drive != kDriveB) {
        return;
    }
    char& believed = run.context.driveContents.codes[drive];
    if (believed == code) {
        return;
    }
    believed = code;
    std::string_view description;
    if (code == 'N') {
        description = message(run, MSG_NEW_FORMATTED_DISKETTE);
        believed = 'T';  // the new diskette is the target from now on
    } else if (code == 'T') {
        description = message(run, MSG_TARGET_DISKETTE);
    } else {
        description = run.context.disketteDescription;
    }
    // The prompt is composed in a buffer of its own: the caller's message buffer stays intact.
    std::string prompt =
        formatText(message(run, MSG_INSERT_DISKETTE),
                   {description, message(run, drive == kDriveA ? WIDE_DRIVE_A : WIDE_DRIVE_B)});
    printText(run, LINE_ERASER);
    ++run.context.promptsShown;
    markDisketteChanged(run.platform.diskettes, drive);  // the user may swap diskettes now
    waitForEnter(run, prompt);
}

}  // namespace regen
