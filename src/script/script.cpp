// Script section.
#include "script/script.h"

#include <cstring>

#include "app/dialogue.h"
#include "app/run.h"
#include "container/section_readers.h"

namespace regen {

namespace {

constexpr std::string_view kPrologKeyword = "PROLOG";
constexpr std::string_view kEpilogKeyword = "EPILOG";
constexpr std::string_view kPauseKeyword = "PAUSE";

const char* windowAt(ScriptWindow& window, std::size_t offset) {
    return reinterpret_cast<const char*>(window.windowBuffer.get()) + offset;
}

void fillWindow(Run& run, std::size_t held) {
    ScriptWindow& window = run.script;
    std::uint8_t* buffer = window.windowBuffer.get();
    std::memmove(buffer, buffer + window.currentLine, held);
    int got =
        readScriptSection(run, buffer + held, static_cast<std::uint16_t>(kScriptWindowSize - held));
    if (got < 0) {
        abortRun(run, run.context.messageBuffer);
    }
    if (got == 0) {
        window.sectionExhausted = true;
    }
    window.currentLine = 0;
    window.windowEnd = held + static_cast<std::size_t>(got);
}

void refillWindow(Run& run) {
    ScriptWindow& window = run.script;
    std::size_t held = window.windowEnd - window.currentLine;
    if (held >= kScriptLineLimit || window.sectionExhausted) {
        return;
    }
    fillWindow(run, held);
}

bool atSectionEnd(const ScriptWindow& window) {
    return window.currentLine == window.windowEnd;
}

// Length of the current line with its NUL. A line must end within 256 bytes and within the
// window, and every keyword needs its separator: anything else breaks the section's format.
std::size_t currentLineLength(Run& run) {
    ScriptWindow& window = run.script;
    std::size_t held = window.windowEnd - window.currentLine;
    std::size_t searched = held < kScriptLineLimit ? held : kScriptLineLimit;
    const void* nul = std::memchr(windowAt(window, window.currentLine), '\0', searched);
    if (nul == nullptr) {
        abortRun(run, MSG_ABORT_FORMAT_ERROR);
    }
    return static_cast<std::size_t>(static_cast<const char*>(nul) -
                                    windowAt(window, window.currentLine)) +
           1;
}

// True when the current line starts with `keyword`. A keyword directly followed by the NUL
// has no separator and breaks the format.
bool lineStartsWith(Run& run, std::string_view keyword, std::size_t lineLength) {
    ScriptWindow& window = run.script;
    std::string_view line(windowAt(window, window.currentLine), lineLength - 1);
    if (!line.starts_with(keyword)) {
        return false;
    }
    if (line.size() == keyword.size()) {
        abortRun(run, MSG_ABORT_FORMAT_ERROR);
    }
    return true;
}

void takePause(Run& run, std::size_t lineLength) {
    waitForEnter(run, "");
    run.script.currentLine += lineLength;
}

}  // namespace

int loadScript(Run& run) {
    ScriptWindow& window = run.script;
    window.windowBuffer = allocateMemory(run.platform.memory, kScriptWindowSize);
    if (!window.windowBuffer) {
        run.context.messageBuffer = message(run, MSG_ABORT_NO_MEMORY);
        return -1;
    }
    window.currentLine = 0;
    window.windowEnd = 0;
    window.sectionExhausted = false;
    fillWindow(run, 0);
    return 0;
}

const char* nextScriptLine(Run& run, std::string_view keyword) {
    if (keyword != kPrologKeyword && keyword != kEpilogKeyword) {
        abortRun(run, MSG_ABORT_FORMAT_ERROR);
    }
    ScriptWindow& window = run.script;
    refillWindow(run);
    if (atSectionEnd(window)) {
        return nullptr;
    }
    std::size_t length = currentLineLength(run);
    if (lineStartsWith(run, kPauseKeyword, length)) {
        takePause(run, length);  // at most one pause per call, without a refill behind it
        if (atSectionEnd(window)) {
            return nullptr;
        }
        length = currentLineLength(run);
    }
    if (!lineStartsWith(run, keyword, length)) {
        return nullptr;
    }
    const char* text = windowAt(window, window.currentLine + keyword.size() + 1);
    window.currentLine += length;
    return text;
}

void printScriptLines(Run& run, std::string_view keyword) {
    printText(run, "\n");
    while (const char* text = nextScriptLine(run, keyword)) {
        printText(run, std::string_view(text));  // as it stands: no "%" is ever interpreted
    }
}

void skipOtherScriptLines(Run& run) {
    ScriptWindow& window = run.script;
    refillWindow(run);
    if (atSectionEnd(window)) {
        return;
    }
    std::size_t length = currentLineLength(run);
    if (lineStartsWith(run, kPauseKeyword, length)) {
        takePause(run, length);
    }
    while (true) {
        refillWindow(run);
        if (atSectionEnd(window)) {
            return;
        }
        length = currentLineLength(run);
        if (lineStartsWith(run, kPrologKeyword, length) ||
            lineStartsWith(run, kEpilogKeyword, length) ||
            lineStartsWith(run, kPauseKeyword, length)) {
            return;
        }
        window.currentLine += length;
    }
}

void freeScript(Run& run) {
    run.script.windowBuffer.reset();
}

}  // namespace regen
