// Console dialogue and diskette prompts.
#include "services/dialogue.h"

#include "format/dos_text.h"
#include "services/run_ending.h"

namespace regen {

namespace {

// Before the user is asked anything, the files written in the background have their names and
// the text before the question is out; one that failed ends the run first.
void settleBeforeReading(RunServices& services) {
    if (auto deferred = dosSettleWrites(services.machine.files)) {
        abortRun(services, deferredFileFailure(*deferred));
    }
}

}  // namespace

void initDialogue(Dialogue& dialogue, int programDrive) {
    dialogue.driveContents.codes = {0, 0};
    if (programDrive == kDriveA || programDrive == kDriveB) {
        dialogue.driveContents.codes[programDrive] = '0';
    }
}

bool askYesNo(RunServices& services, std::string_view question) {
    Console& console = services.machine.console;
    if (!questionsShown(services)) {
        return true;
    }
    while (true) {
        printText(services, question);
        if (console.assumeYes) {
            printText(services, "y\n");  // echoed so that the transcript reads as if typed
            return true;
        }
        settleBeforeReading(services);
        auto line = consoleReadLine(console, services.machine.codec);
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
    if (!questionsShown(services)) {
        return;
    }
    printText(services, text);
    if (services.machine.console.assumeYes) {
        printText(services, "\n");
        return;
    }
    settleBeforeReading(services);
    (void)consoleReadLine(services.machine.console, services.machine.codec);  // discarded
    endIfInterrupted(services);
}

namespace {

// A DOS name for a line on standard error: UTF-8, control characters shown visibly.
std::string shownName(RunServices& services, std::string_view shiftJis) {
    Utf8ConsoleFilter filter;
    std::string shown;
    filterForUtf8Console(filter, services.machine.codec, shiftJis, true, shown);
    return shown;
}

// The images of a drive's stack, for a line that says where a file was looked for.
std::string stackList(const DisketteDrives& drives, int drive) {
    std::string list;
    for (const std::string& image : drives.drives[drive].stack) {
        list += (list.empty() ? "" : ", ") + shownImage(drives, image);
    }
    return list;
}

// Puts in the image of a stack that the prompt wants, and says which; when none holds the file
// asked for, says which file that is and where it was looked for.
void insertWanted(RunServices& services, int drive, char code, std::string_view wantedFile,
                  const VolumeMark& volume) {
    DisketteWanted wanted;
    wanted.target = code == 'N' || code == 'T';
    std::string_view file = wantedFile.empty() ? services.program.programPath : wantedFile;
    if (file.size() >= 2 && file[1] == ':') {
        file.remove_prefix(2);
    }
    wanted.dosPath = std::string(file);
    wanted.volume = volume;
    DisketteInsertion inserted = insertDiskette(services.machine.diskettes, drive, wanted);
    if (inserted.image.empty()) {
        return;
    }
    const std::string letter(1, static_cast<char>('A' + drive));
    if (!inserted.holdsWanted) {
        std::string which = shownName(services, dosFileNamePart(wanted.dosPath));
        if (volume.number > 0) {
            which += " (volume " + std::to_string(volume.number) +
                     (volume.count > 0 ? " of " + std::to_string(volume.count) : "") +
                     " of this package)";
        }
        consoleNote(services.machine.console,
                    "regen: no image given to drive " + letter + ": holds " + which +
                        "; looked at " + stackList(services.machine.diskettes, drive) + "\n");
    }
    consoleNote(services.machine.console,
                "regen: drive " + letter + ": now holds " +
                    shownImage(services.machine.diskettes, inserted.image) + "\n");
}

}  // namespace

void requestDiskette(RunServices& services, int drive, char code, std::string_view description,
                     std::string_view wantedFile, const VolumeMark& volume) {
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
    if (questionsShown(services)) {
        printText(services, LINE_ERASER);
    }
    ++services.dialogue.promptsShown;
    insertWanted(services, drive, code, wantedFile, volume);  // the user may swap diskettes now
    waitForEnter(services, prompt);
}

std::string programDisketteDescription(const RunServices& services) {
    return formatText(message(services, MSG_PROGRAM_DISKETTE), {services.program.fileName});
}

}  // namespace regen
