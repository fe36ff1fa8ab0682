// Console dialogue and diskette prompts.
#include "services/dialogue.h"

#include "services/run_ending.h"

namespace regen {

void initDialogue(Dialogue& dialogue, int programDrive) {
    dialogue.driveContents.codes = {0, 0};
    if (programDrive == kDriveA || programDrive == kDriveB) {
        dialogue.driveContents.codes[programDrive] = '0';
    }
}

bool askYesNo(RunServices& services, std::string_view question) {
    Console& console = services.platform.console;
    while (true) {
        printText(services, question);
        if (console.assumeYes) {
            printText(services, "y\n");  // echoed so that the transcript reads as if typed
            return true;
        }
        auto line = consoleReadLine(console, services.platform.codec);
        endIfInterrupted(services);
        if (!line) {
            return false;
        }
        char first = line->empty() ? '\0' : (*line)[0];
        if (first == 'Y' || first == 'y') {
            return true;
        }
        if (first == 'N' || first == 'n') {
            return false;
        }
    }
}

void waitForEnter(RunServices& services, std::string_view text) {
    printText(services, text);
    if (services.platform.console.assumeYes) {
        printText(services, "\n");
        return;
    }
    (void)consoleReadLine(services.platform.console, services.platform.codec);  // discarded
    endIfInterrupted(services);
}

void requestDiskette(RunServices& services, int drive, char code, std::string_view description) {
    if (drive != kDriveA && drive != kDriveB) {
        return;
    }
    char& believed = services.dialogue.driveContents.codes[drive];
    if (believed == code) {
        return;
    }
    believed = code;
    if (code == 'N') {
        description = message(services, MSG_NEW_FORMATTED_DISKETTE);
        believed = 'T';  // the new diskette is the target from now on
    } else if (code == 'T') {
        description = message(services, MSG_TARGET_DISKETTE);
    }
    std::string prompt = formatText(
        message(services, MSG_INSERT_DISKETTE),
        {description, message(services, drive == kDriveA ? MSG_WIDE_DRIVE_A : MSG_WIDE_DRIVE_B)});
    printText(services, LINE_ERASER);
    ++services.dialogue.promptsShown;
    markDisketteChanged(services.platform.diskettes, drive);  // the user may swap diskettes now
    waitForEnter(services, prompt);
}

std::string programDisketteDescription(const RunServices& services) {
    return formatText(message(services, MSG_PROGRAM_DISKETTE), {services.program.fileName});
}

}  // namespace regen
