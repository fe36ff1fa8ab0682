// The console dialogue: yes/no questions, waits for Enter, and the insert-diskette prompts
// that let the program's diskette, the companion diskettes and the target share one drive.
#pragma once

#include <string_view>

namespace regen {

struct Run;

// 1 for yes, 0 for no; the end of input answers no. Asks again until the answer begins with
// Y, y, N or n.
int askYesNo(Run& run, std::string_view question);

// Prints the text and waits for one input line.
void waitForEnter(Run& run, std::string_view text);

// Asks for diskette `code` in drive `drive` (0 = A:, 1 = B:) unless it is believed to be there:
// '0' the program's, '1' to '9' companion diskettes (named by the description set last), 'N' a
// new formatted diskette, 'T' the diskette being written. Other drives are never asked for.
void requestDiskette(Run& run, int drive, char code);

}  // namespace regen
