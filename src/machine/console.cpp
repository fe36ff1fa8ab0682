// Console output conversion and line input.
//
// The UTF-8 console shows a package's text as printable characters and colour only: every
// other control character and escape sequence is shown visibly (^[, ^G, ...), so text from a
// package cannot drive the user's terminal. The DOS console passes every byte.
#include "machine/console.h"

#include <cerrno>
#include <cstdint>

#include "format/dos_text.h"
#include "format/visible_text.h"
#include "machine/deferred_writes.h"

namespace regen {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD
constexpr char kEscape = '\x1B';
constexpr std::size_t kLongestColourSequence = 32;

void appendVisibleControl(std::uint8_t byte, std::string& out) {
    out += '^';
    out += byte == 0x7F ? '?' : static_cast<char>(byte + 0x40);
}

// An escape sequence that only sets colours and attributes: ESC [ digits and semicolons m.
enum class EscapeKind { Colour, Incomplete, Other };

EscapeKind classifyEscape(std::string_view sequence) {
    // sequence[0] is ESC
    if (sequence.size() < 2) {
        return EscapeKind::Incomplete;
    }
    if (sequence[1] != '[') {
        return EscapeKind::Other;
    }
    for (std::size_t at = 2; at < sequence.size(); ++at) {
        char c = sequence[at];
        if (c == 'm') {
            return at + 1 == sequence.size() ? EscapeKind::Colour : EscapeKind::Other;
        }
        if (!((c >= '0' && c <= '9') || c == ';')) {
            return EscapeKind::Other;
        }
    }
    return sequence.size() >= kLongestColourSequence ? EscapeKind::Other : EscapeKind::Incomplete;
}

void appendDoubleByte(TextCodec& codec, std::string_view pair, std::string& out) {
    auto converted = shiftJisToUtf8(codec, pair);
    out += converted ? std::string_view(*converted) : kReplacement;
}

}  // namespace

namespace {

// Where the conversion stands in the text it converts: how far it got, and whether what may
// continue in the next write has to be kept back (`held`: 0 when none is).
struct FilterCursor {
    std::string_view text;
    std::size_t at = 0;
    bool flush = false;
    std::size_t heldFrom = std::string_view::npos;
};

// A lead byte at `at`: a run of double-byte characters goes to the converter in one piece; a
// lead byte without its trail is replaced (kept back when the trail may still come).
void convertDoubleBytes(FilterCursor& cursor, TextCodec& codec, std::string& out) {
    std::string_view text = cursor.text;
    const std::size_t at = cursor.at;
    if (at + 1 == text.size()) {
        if (!cursor.flush) {
            cursor.heldFrom = at;
            return;
        }
        out += kReplacement;
        ++cursor.at;
        return;
    }
    if (!isShiftJisTrailByte(static_cast<std::uint8_t>(text[at + 1]))) {
        out += kReplacement;  // the stray lead byte; the next byte stands on its own
        ++cursor.at;
        return;
    }
    std::size_t runEnd = at + 2;
    while (runEnd + 1 < text.size() &&
           isShiftJisLeadByte(static_cast<std::uint8_t>(text[runEnd])) &&
           isShiftJisTrailByte(static_cast<std::uint8_t>(text[runEnd + 1]))) {
        runEnd += 2;
    }
    if (auto converted = shiftJisToUtf8(codec, text.substr(at, runEnd - at))) {
        out += *converted;
    } else {
        for (std::size_t pair = at; pair < runEnd; pair += 2) {
            appendDoubleByte(codec, text.substr(pair, 2), out);
        }
    }
    cursor.at = runEnd;
}

// A carriage return: CR LF becomes LF, a lone CR stays (a progress line overwrites itself).
void convertCarriageReturn(FilterCursor& cursor, std::string& out) {
    std::string_view text = cursor.text;
    const std::size_t at = cursor.at;
    if (at + 1 == text.size() && !cursor.flush) {
        cursor.heldFrom = at;
        return;
    }
    if (at + 1 < text.size() && text[at + 1] == '\n') {
        out += '\n';
        cursor.at += 2;
    } else {
        out += '\r';
        ++cursor.at;
    }
}

// An escape: a colour sequence passes, anything else is shown as the text it is.
void convertEscape(FilterCursor& cursor, std::string& out) {
    std::string_view text = cursor.text;
    const std::size_t at = cursor.at;
    std::size_t end = at + 1;
    EscapeKind kind = EscapeKind::Incomplete;
    while (true) {
        kind = classifyEscape(text.substr(at, end - at));
        if (kind != EscapeKind::Incomplete || end == text.size()) {
            break;
        }
        ++end;
    }
    if (kind == EscapeKind::Incomplete && !cursor.flush) {
        cursor.heldFrom = at;
        return;
    }
    if (kind == EscapeKind::Colour) {
        out += text.substr(at, end - at);
        cursor.at = end;
    } else {
        appendVisibleControl(static_cast<std::uint8_t>(text[at]), out);
        ++cursor.at;
    }
}

// Any other byte: itself, a control shown visibly, a half-width katakana, or a replacement.
void convertSingleByte(FilterCursor& cursor, TextCodec& codec, std::string& out) {
    const auto byte = static_cast<std::uint8_t>(cursor.text[cursor.at]);
    if (byte == '\n' || byte == '\t') {
        out += static_cast<char>(byte);
    } else if (byte < 0x20 || byte == 0x7F) {
        appendVisibleControl(byte, out);
    } else if (byte < 0x80) {
        out += static_cast<char>(byte);
    } else if (byte >= 0xA1 && byte <= 0xDF) {
        appendDoubleByte(codec, cursor.text.substr(cursor.at, 1), out);  // half-width katakana
    } else {
        out += kReplacement;  // 0x80, 0xA0 and 0xFD to 0xFF are no characters
    }
    ++cursor.at;
}

}  // namespace

void filterForUtf8Console(Utf8ConsoleFilter& filter, TextCodec& codec, std::string_view bytes,
                          bool flush, std::string& out) {
    std::string input = std::move(filter.held);
    filter.held.clear();
    input.append(bytes);
    FilterCursor cursor{input, 0, flush};
    while (cursor.at < cursor.text.size() && cursor.heldFrom == std::string_view::npos) {
        const auto byte = static_cast<std::uint8_t>(cursor.text[cursor.at]);
        if (isShiftJisLeadByte(byte)) {
            convertDoubleBytes(cursor, codec, out);
        } else if (byte == '\r') {
            convertCarriageReturn(cursor, out);
        } else if (byte == kEscape) {
            convertEscape(cursor, out);
        } else {
            convertSingleByte(cursor, codec, out);
        }
    }
    if (cursor.heldFrom != std::string_view::npos) {
        filter.held = cursor.text.substr(cursor.heldFrom);
    }
}

namespace {

// Output for a file or a pipe is gathered into writes of this size at least.
constexpr std::size_t kOutputChunk = 64 * 1024;

void writePending(Console& console) {
    const bool utf8 = console.mode == ConsoleMode::Utf8;
    if (console.gate != nullptr && !console.discardOutput && !console.pendingOutput.empty() &&
        holdOutput(*console.gate, HostStream::Output, utf8, console.pendingOutput,
                   console.pendingAfter)) {
        console.pendingOutput.clear();
        return;
    }
    if (!console.discardOutput && !console.pendingOutput.empty()) {
        // A console that cannot be written to is not the run's failure; the run's ending
        // learns of it.
        auto written = console.host.writeStream(HostStream::Output, console.pendingOutput, utf8);
        if (!written && console.outputError == 0) {
            console.outputError = written.error().code;
        }
    }
    console.pendingOutput.clear();
}

}  // namespace

void consoleWrite(Console& console, TextCodec& codec, std::string_view bytes) {
    std::string& out = console.pendingOutput;
    if (console.discardOutput) {
        return;  // nothing of it is shown: not worth converting
    }
    if (console.gate != nullptr && console.gate->outputStopped) {
        return;  // after a file that failed: a run without workers never said it
    }
    if (console.gate != nullptr) {
        // Text keeps the place it has among the files written in the background: what came
        // before a file is never taken back with it, and what came after it can be.
        if (!out.empty() && console.gate->submitted != console.pendingAfter) {
            writePending(console);
        }
        if (out.empty()) {
            console.pendingAfter = console.gate->submitted;
        }
    }
    if (console.mode == ConsoleMode::Dos) {
        out.reserve(out.size() + bytes.size() + 8);
        for (char c : bytes) {
            if (c == '\n') {
                out += '\r';
            }
            out += c;
        }
    } else {
        filterForUtf8Console(console.filter, codec, bytes, false, out);
    }
    if (console.outputIsTerminal < 0) {
        console.outputIsTerminal =
            !console.discardOutput && console.host.isTerminal(HostStream::Output) ? 1 : 0;
    }
    const bool filesInFlight = console.gate != nullptr && writesPending(*console.gate);
    if (console.outputIsTerminal == 1 || out.size() >= kOutputChunk || filesInFlight) {
        writePending(console);
    }
}

void consoleFlush(Console& console, TextCodec& codec) {
    if (console.mode == ConsoleMode::Utf8 && !console.filter.held.empty()) {
        filterForUtf8Console(console.filter, codec, {}, true, console.pendingOutput);
    }
    writePending(console);
}

void consoleNote(Console& console, std::string_view line) {
    std::string shown;
    if (!line.empty() && line.back() == '\n') {
        shown = visibleText(line.substr(0, line.size() - 1)) + '\n';
    } else {
        shown = visibleText(line);
    }
    (void)console.host.writeStream(HostStream::Error, shown, true);  // nowhere else to say it
}

std::optional<std::string> consoleReadLine(Console& console, TextCodec& codec) {
    consoleFlush(console, codec);
    while (true) {
        std::size_t lineFeed = console.pendingInput.find('\n');
        std::size_t take = std::string::npos;
        if (lineFeed != std::string::npos && lineFeed < kConsoleLineLimit) {
            take = lineFeed + 1;
        } else if (console.pendingInput.size() >= kConsoleLineLimit) {
            take = kConsoleLineLimit;
        } else if (console.inputEnded) {
            if (console.pendingInput.empty()) {
                return std::nullopt;
            }
            take = console.pendingInput.size();  // a last line without its line feed
        }
        if (take != std::string::npos) {
            std::string line = console.pendingInput.substr(0, take);
            console.pendingInput.erase(0, take);
            return line;
        }
        char chunk[4096];
        auto got = console.host.readInput(chunk, sizeof chunk, console.mode == ConsoleMode::Utf8);
        if (!got && got.error().code == EINTR) {
            if (console.host.interruptRequested()) {
                return std::nullopt;  // the caller ends the run; the input has not ended
            }
            continue;
        }
        if (!got || *got == 0) {
            console.inputEnded = true;
        } else {
            console.pendingInput.append(chunk, *got);
        }
    }
}

}  // namespace regen
