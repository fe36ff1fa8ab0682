// The script section: prologue and epilogue lines, and pauses that wait for Enter.
//
// The section is a sequence of lines, each a keyword at its very start, one separator
// character, the text, and a NUL:
//
//   +---------------------+-----+----------------------------+-----+
//   | PROLOG|EPILOG|PAUSE | sep | text (Shift-JIS, often \n) | NUL |   at most 256 bytes
//   +---------------------+-----+----------------------------+-----+
//
// It is held in a window of 9,216 bytes that is refilled whenever fewer than 256 bytes are in
// hand, and read strictly forward.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/memory.h"

namespace regen {

struct Run;

constexpr std::size_t kScriptWindowSize = 9216;
constexpr std::size_t kScriptLineLimit = 256;  // a line with its NUL

struct ScriptWindow {
    MemoryBlock windowBuffer;       // kScriptWindowSize bytes
    std::size_t currentLine = 0;    // offset of the line the next call examines
    std::size_t windowEnd = 0;      // end (exclusive) of the section bytes held
    bool sectionExhausted = false;  // a read of the section returned 0 bytes
};

// 0, or -1 with MSG_ABORT_NO_MEMORY in the message buffer. A failed read ends the run.
int loadScript(Run& run);

// The text of the current line when it carries `keyword` ("PROLOG" or "EPILOG"), moving past
// it; a pause standing first is waited for. Nothing when the line carries another keyword.
// The text stays valid until the next call of this module.
const char* nextScriptLine(Run& run, std::string_view keyword);

// Prints a line feed, then every line of `keyword` as it stands.
void printScriptLines(Run& run, std::string_view keyword);

// Takes a pause standing at the current line, then passes over the lines whose keyword is none
// of PROLOG, EPILOG and PAUSE.
void skipOtherScriptLines(Run& run);

void freeScript(Run& run);

}  // namespace regen
