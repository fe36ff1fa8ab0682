// Script section.
#include "script/script.h"

#include <cstring>

#include "container/section_readers.h"
#include "services/dialogue.h"
#include "services/run_ending.h"

namespace regen {

namespace {

// Reads NUL-terminated script lines through a window that slides forward over the section. Every
// reader first tops up the window, then checks for the section's end, measures the line and
// compares its keyword, and moves currentLine past what it consumed. loadScript must come first,
// since the others read the buffer it allocates. Returned text points into that buffer, so a later
// refill can overwrite it.
const Failure kFormatError = failureOf(MSG_ABORT_FORMAT_ERROR, FailureCause::FormatError);

const char* windowAt(const ScriptWindow& window, std::size_t offset) {
    return reinterpret_cast<const char*>(window.windowBuffer.get()) + offset;
}

// Moves the `held` unread bytes to the front and reads behind them. With currentLine 9000 and
// windowEnd 9216, 216 bytes move and up to 9000 more are read. The regions can overlap, hence
// memmove.
void fillWindow(ScriptWindow& window, RunServices& services, std::size_t held) {
    std::uint8_t* buffer = window.windowBuffer.get();
    std::memmove(buffer, buffer + window.currentLine, held);
    auto got = readScriptSection(window.section, services, buffer + held,
                                 static_cast<std::uint16_t>(kScriptWindowSize - held));
    if (!got) {
        abortRun(services, got.error());
    }
    // Only a read of zero bytes marks the end; a short read leaves the section open for another
    // try.
    if (*got == 0) {
        window.sectionExhausted = true;
    }
    window.currentLine = 0;
    window.windowEnd = held + *got;
}

void refillWindow(ScriptWindow& window, RunServices& services) {
    std::size_t held = window.windowEnd - window.currentLine;
    // A full line limit in hand is enough to judge the next line, so the buffer is left alone and
    // earlier text stays put.
    if (held >= kScriptLineLimit || window.sectionExhausted) {
        return;
    }
    fillWindow(window, services, held);
}

bool atSectionEnd(const ScriptWindow& window) {
    return window.currentLine == window.windowEnd;
}

// Length of the current line with its NUL, or 0 when it breaks the format: a line must end
// within 256 bytes and within the window.
std::size_t measureCurrentLine(const ScriptWindow& window) {
    std::size_t held = window.windowEnd - window.currentLine;
    std::size_t searched = held < kScriptLineLimit ? held : kScriptLineLimit;
    const char* line = windowAt(window, window.currentLine);
    const void* nul = std::memchr(line, '\0', searched);
    if (nul == nullptr) {
        // Zero is free to mean a broken line, because even an empty line measures 1 with its NUL.
        return 0;
    }
    return static_cast<std::size_t>(static_cast<const char*>(nul) - line) + 1;
}

// For callers that cannot go on past a broken line; they rely on abortRun not returning, as a
// length of 0 would never advance.
std::size_t currentLineLength(const ScriptWindow& window, RunServices& services) {
    std::size_t length = measureCurrentLine(window);
    if (length == 0) {
        abortRun(services, kFormatError);
    }
    return length;
}

// True when the current line starts with `keyword`. A keyword directly followed by the NUL
// has no separator and breaks the format.
bool lineStartsWith(const ScriptWindow& window, RunServices& services, std::string_view keyword,
                    std::size_t lineLength) {
    std::string_view line(windowAt(window, window.currentLine), lineLength - 1);
    if (!line.starts_with(keyword)) {
        return false;
    }
    if (line.size() == keyword.size()) {
        abortRun(services, kFormatError);
    }
    return true;
}

void takePause(ScriptWindow& window, RunServices& services, std::size_t lineLength) {
    // The wait gets an empty text; whatever follows the keyword on the pause line is not shown.
    waitForEnter(services, "");
    window.currentLine += lineLength;
}

}  // namespace

Checked<> loadScript(ScriptWindow& window, RunServices& services,
                     const ScriptSectionPlace& section) {
    window.section = section;
    window.windowBuffer = allocateMemory(services.machine.memory, kScriptWindowSize);
    if (!window.windowBuffer) {
        return failed(failureOf(MSG_ABORT_NO_MEMORY, FailureCause::NoMemory));
    }
    // The offsets must be zero before the first fill, which moves and reads relative to them.
    window.currentLine = 0;
    window.windowEnd = 0;
    window.sectionExhausted = false;
    fillWindow(window, services, 0);
    return kDone;
}

// Null means either the section's end or a line of another keyword. In the second case that line
// stays current for the next call, though a pause before it has been consumed.
const char* nextScriptLine(ScriptWindow& window, RunServices& services, std::string_view keyword) {
    if (keyword != kPrologKeyword && keyword != kEpilogKeyword) {
        abortRun(services, kFormatError);
    }
    refillWindow(window, services);
    if (atSectionEnd(window)) {
        return nullptr;
    }
    std::size_t length = currentLineLength(window, services);
    if (lineStartsWith(window, services, kPauseKeyword, length)) {
        takePause(window, services, length);  // at most one pause per call, no refill behind it
        if (atSectionEnd(window)) {
            return nullptr;
        }
        length = currentLineLength(window, services);
    }
    if (!lineStartsWith(window, services, keyword, length)) {
        return nullptr;
    }
    // Skips the keyword and one separator: in "PROLOG Hi" the text starts at offset 7 and the line
    // takes 10 bytes with its NUL. lineStartsWith has ensured that a byte follows the keyword.
    const char* text = windowAt(window, window.currentLine + keyword.size() + 1);
    window.currentLine += length;
    return text;
}

void printScriptLines(ScriptWindow& window, RunServices& services, std::string_view keyword) {
    printProgress(services, "\n");
    while (const char* text = nextScriptLine(window, services, keyword)) {
        printText(services, std::string_view(text));  // as it stands: no "%" is interpreted
    }
}

void skipOtherScriptLines(ScriptWindow& window, RunServices& services) {
    refillWindow(window, services);
    if (atSectionEnd(window)) {
        return;
    }
    std::size_t length = currentLineLength(window, services);
    if (lineStartsWith(window, services, kPauseKeyword, length)) {
        takePause(window, services, length);
    }
    while (true) {
        refillWindow(window, services);
        if (atSectionEnd(window)) {
            return;
        }
        length = currentLineLength(window, services);
        if (lineStartsWith(window, services, kPrologKeyword, length) ||
            lineStartsWith(window, services, kEpilogKeyword, length) ||
            lineStartsWith(window, services, kPauseKeyword, length)) {
            // The line found is left unconsumed, so a second pause in a row also stops here.
            return;
        }
        window.currentLine += length;
    }
}

void forEachRemainingScriptLine(ScriptWindow& window, RunServices& services,
                                const std::function<void(const ScriptLine&)>& each) {
    while (true) {
        refillWindow(window, services);
        // Measures without aborting, so a broken line ends the listing quietly; a failed read in
        // the refill still ends the run.
        std::size_t length = atSectionEnd(window) ? 0 : measureCurrentLine(window);
        if (length == 0) {
            return;
        }
        std::string_view line(windowAt(window, window.currentLine), length - 1);
        ScriptLine entry;
        entry.keyword = scriptLineKeyword(line);
        // An unknown keyword is cut at PROLOG's length, or at the line's end if shorter: "ABC"
        // gives start "ABC" and no text.
        std::size_t keywordLength = entry.keyword == ScriptKeyword::Other
                                        ? std::min<std::size_t>(kPrologKeyword.size(), line.size())
                                        : scriptKeywordText(entry.keyword).size();
        entry.start = line.substr(0, keywordLength);
        if (line.size() > keywordLength + 1) {
            entry.text = line.substr(keywordLength + 1);
        }
        // The views are good only during this call, as the next refill may move the bytes.
        each(entry);
        window.currentLine += length;
    }
}

void freeScript(ScriptWindow& window) {
    // The offsets keep their old values; loadScript resets them before the window is used again.
    window.windowBuffer.reset();
}

}  // namespace regen
