// The console dialogue: yes/no questions, waits for Enter, and the insert-diskette prompts
// that let the program's diskette, the companion diskettes and the target share one drive.
#pragma once

#include <array>
#include <string_view>

#include "services/services.h"

namespace regen {

// The diskette believed to be in drives A: and B:: 0 nothing known, '0' the program's diskette,
// '1' to '9' companion diskettes, 'T' the diskette being written ('N' only while asked for).
struct DriveContents {
    std::array<char, 2> codes{};
};

struct Dialogue {
    DriveContents driveContents;
    unsigned promptsShown = 0;  // insert-diskette prompts so far: bytes read ahead from a
                                // volume are trusted only while no diskette could have been
                                // swapped
};

// Starts the dialogue of a run: nothing known about A: and B:, but the program's own drive,
// which holds the program's diskette from the start.
void initDialogue(Dialogue& dialogue, int programDrive);

// True for yes, false for no; the end of input answers no. Asks again until the answer begins
// with Y, y, N or n.
[[nodiscard]] bool askYesNo(RunServices& services, std::string_view question);

// Prints the text and waits for one input line.
void waitForEnter(RunServices& services, std::string_view text);

// Asks for diskette `code` in drive `drive` (0 = A:, 1 = B:) unless it is believed to be there:
// '0' the program's, '1' to '9' companion diskettes, named by `description` and holding the
// file at DOS path `wantedFile` (the program itself for '0' when none is given); 'N' a new
// formatted diskette, 'T' the diskette being written (both named by their own texts). Other
// drives are never asked for. A drive given a stack of images gets the one the prompt wants:
// the one whose file is the volume `volume` names, when it names one.
void requestDiskette(RunServices& services, int drive, char code, std::string_view description = {},
                     std::string_view wantedFile = {}, const VolumeMark& volume = {});

// The description of the program's own diskette: MSG_PROGRAM_DISKETTE with its file name.
std::string programDisketteDescription(const RunServices& services);

}  // namespace regen
