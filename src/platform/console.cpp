// Console output conversion and line input.
//
// The UTF-8 console shows a package's text as printable characters and colour only: every
// other control character and escape sequence is shown visibly (^[, ^G, ...), so text from a
// package cannot drive the user's terminal. The DOS console passes every byte.
#include "platform/console.h"

#include <cerrno>
#include <cstdint>

#include "format/dos_text.h"
#include "platform/console_host.h"
#include "platform/deferred_writes.h"
#include "platform/interrupts.h"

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

void filterForUtf8Console(Utf8ConsoleFilter& filter, TextCodec& codec, std::string_view bytes,
                          bool flush, std::string& out) {
    std::string input = std::move(filter.held);
    filter.held.clear();
    input.append(bytes);
    std::string_view text = input;
    std::size_t at = 0;
    while (at < text.size()) {
        auto byte = static_cast<std::uint8_t>(text[at]);
        if (isShiftJisLeadByte(byte)) {
            if (at + 1 == text.size()) {
                if (!flush) {
                    filter.held = text.substr(at);
                    return;
                }
                out += kReplacement;
                ++at;
                continue;
            }
            auto trail = static_cast<std::uint8_t>(text[at + 1]);
            if (!isShiftJisTrailByte(trail)) {
                out += kReplacement;  // the stray lead byte; the next byte stands on its own
                ++at;
                continue;
            }
            // A run of double-byte characters goes to the converter in one piece.
            std::size_t runEnd = at + 2;
            while (runEnd + 1 < text.size() &&
                   isShiftJisLeadByte(static_cast<std::uint8_t>(text[runEnd])) &&
                   isShiftJisTrailByte(static_cast<std::uint8_t>(text[runEnd + 1]))) {
                runEnd += 2;
            }
            auto converted = shiftJisToUtf8(codec, text.substr(at, runEnd - at));
            if (converted) {
                out += *converted;
            } else {
                for (std::size_t pair = at; pair < runEnd; pair += 2) {
                    appendDoubleByte(codec, text.substr(pair, 2), out);
                }
            }
            at = runEnd;
        } else if (byte == '\r') {
            if (at + 1 == text.size() && !flush) {
                filter.held.assign(1, '\r');
                return;
            }
            if (at + 1 < text.size() && text[at + 1] == '\n') {
                out += '\n';
                at += 2;
            } else {
                out += '\r';
                ++at;
            }
        } else if (byte == kEscape) {
            std::size_t end = at + 1;
            EscapeKind kind = EscapeKind::Incomplete;
            while (true) {
                kind = classifyEscape(text.substr(at, end - at));
                if (kind != EscapeKind::Incomplete || end == text.size()) {
                    break;
                }
                ++end;
            }
            if (kind == EscapeKind::Incomplete && !flush) {
                filter.held = text.substr(at);
                return;
            }
            if (kind == EscapeKind::Colour) {
                out += text.substr(at, end - at);
                at = end;
            } else {
                appendVisibleControl(byte, out);  // the rest is shown as the text it is
                ++at;
            }
        } else if (byte == '\n' || byte == '\t') {
            out += static_cast<char>(byte);
            ++at;
        } else if (byte < 0x20 || byte == 0x7F) {
            appendVisibleControl(byte, out);
            ++at;
        } else if (byte < 0x80) {
            out += static_cast<char>(byte);
            ++at;
        } else if (byte >= 0xA1 && byte <= 0xDF) {
            appendDoubleByte(codec, text.substr(at, 1), out);  // half-width katakana
            ++at;
        } else {
            out += kReplacement;  // 0x80, 0xA0 and 0xFD to 0xFF are no characters
            ++at;
        }
    }
}

namespace {

// Output for a file or a pipe is gathered into writes of this size at least.
constexpr std::size_t kOutputChunk = 64 * 1024;

void writePending(Console& console) {
    if (console.gate != nullptr && !console.discardOutput && !console.pendingOutput.empty() &&
        holdOutput(*console.gate, console.outputFd, console.pendingOutput, console.pendingAfter)) {
        console.pendingOutput.clear();
        return;
    }
    if (!console.discardOutput) {
        writeConsoleText(console.outputFd, console.pendingOutput,
                         console.mode == ConsoleMode::Utf8);
    }
    console.pendingOutput.clear();
}

}  // namespace

void consoleWrite(Console& console, TextCodec& codec, std::string_view bytes) {
    std::string& out = console.pendingOutput;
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
            !console.discardOutput && isConsoleTerminal(console.outputFd) ? 1 : 0;
    }
    const bool filesInFlight = console.gate != nullptr && !console.gate->pendingPaths.empty();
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
    writeConsoleText(console.errorFd, line, true);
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
        long got = readConsoleInput(console.inputFd, chunk, sizeof chunk,
                                    console.mode == ConsoleMode::Utf8);
        if (got < 0 && errno == EINTR) {
            if (interruptRequested()) {
                return std::nullopt;  // the caller ends the run; the input has not ended
            }
            continue;
        }
        if (got <= 0) {
            console.inputEnded = true;
        } else {
            console.pendingInput.append(chunk, static_cast<std::size_t>(got));
        }
    }
}

}  // namespace regen
