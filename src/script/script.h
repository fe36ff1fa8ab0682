// The script section (lines as in format/script_lines.h): prologue and epilogue lines, pauses
// that wait for Enter, and lines of other keywords passed over.
//
// The section is held in a window of 9,216 bytes that is refilled whenever fewer than 256 bytes
// are in hand, and read strictly forward.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "container/volume_set.h"
#include "format/script_lines.h"
#include "machine/memory.h"
#include "services/failure.h"

namespace regen {

constexpr std::size_t kScriptWindowSize = 9216;

struct ScriptWindow {
    ScriptSectionPlace section;     // where the section is read from
    MemoryBlock windowBuffer;       // kScriptWindowSize bytes
    std::size_t currentLine = 0;    // offset of the line the next call examines
    std::size_t windowEnd = 0;      // end (exclusive) of the section bytes held
    bool sectionExhausted = false;  // a read of the section returned 0 bytes
};

// Takes the window's memory and reads the first piece of `section`. MSG_ABORT_NO_MEMORY when
// the window cannot be had; a failed read ends the run.
[[nodiscard]] Checked<> loadScript(ScriptWindow& window, RunServices& services,
                                   const ScriptSectionPlace& section);

// The text of the current line when it carries `keyword` (PROLOG or EPILOG), moving past it; a
// pause standing first is waited for. Nothing when the line carries another keyword. The text
// stays valid until the next call of this module.
[[nodiscard]] const char* nextScriptLine(ScriptWindow& window, RunServices& services,
                                         std::string_view keyword);

// Prints a line feed, then every line of `keyword` as it stands.
void printScriptLines(ScriptWindow& window, RunServices& services, std::string_view keyword);

// Takes a pause standing at the current line, then passes over the lines whose keyword is none
// of PROLOG, EPILOG and PAUSE.
void skipOtherScriptLines(ScriptWindow& window, RunServices& services);

// One line of the section as a listing shows it, in the window: valid until the window moves.
struct ScriptLine {
    ScriptKeyword keyword = ScriptKeyword::Other;
    std::string_view start;  // the keyword, or the line's first six bytes for another keyword
    std::string_view text;   // after the keyword and its separator, as stored
};

// Hands every line of the section from the current one on to `each`, without waiting at
// pauses; stops at the first line that breaks the format.
void forEachRemainingScriptLine(ScriptWindow& window, RunServices& services,
                                const std::function<void(const ScriptLine&)>& each);

void freeScript(ScriptWindow& window);

}  // namespace regen
