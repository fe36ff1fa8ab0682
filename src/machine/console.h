// The console: standard output as DOS wrote it or converted for a UTF-8 terminal, and standard
// input one line at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "host/host.h"
#include "machine/text_codec.h"

namespace regen {

struct DeferredWrites;

enum class ConsoleMode {
    Utf8,  // Shift-JIS converted to UTF-8, CR LF to LF, control characters made visible
    Dos,   // bytes exactly as DOS writes them: Shift-JIS, line feeds as CR LF
};

// What the UTF-8 conversion holds back between writes: an incomplete character, a carriage
// return that may begin a CR LF pair, or the start of an escape sequence.
struct Utf8ConsoleFilter {
    std::string held;
};

struct Console {
    explicit Console(Host& consoleHost) : host(consoleHost) {}

    Host& host;  // its standard output, input and error are the console's
    ConsoleMode mode = ConsoleMode::Utf8;
    bool assumeYes = false;      // --yes: every question answered yes, stdin never read
    bool quiet = false;          // --quiet: no progress, only questions and failures
    bool discardOutput = false;  // console text goes nowhere (a quiet run)
    int outputError = 0;         // the host's error of the first write that failed
    Utf8ConsoleFilter filter;    // state of the UTF-8 conversion
    std::string pendingOutput;   // converted text not yet written (not to a terminal)
    int outputIsTerminal = -1;   // -1 until known
    std::string pendingInput;    // input read and not yet handed out
    bool inputEnded = false;     // the input reported its end (or an error)
    // Files written in the background: text that comes after them waits until they have their
    // names (see deferred_writes.h). Reads of input come only after the writes are settled.
    DeferredWrites* gate = nullptr;
    std::uint64_t pendingAfter = 0;  // the last file submitted when pendingOutput began
};

// Longest line handed out by one read, line feed included, as a 256-byte DOS buffer holds.
constexpr std::size_t kConsoleLineLimit = 255;

// Converts console bytes for a UTF-8 terminal. Text that may continue in the next write is kept
// in the filter; `flush` releases it (before input is read and at the end of the run).
void filterForUtf8Console(Utf8ConsoleFilter& filter, TextCodec& codec, std::string_view bytes,
                          bool flush, std::string& out);

void consoleWrite(Console& console, TextCodec& codec, std::string_view bytes);

// Writes out everything the console holds back: text kept for a file or pipe, and what the
// UTF-8 conversion waits on. Text for a terminal is written at once.
void consoleFlush(Console& console, TextCodec& codec);

// Writes one of the host's own English notes (a line, its line end included) to standard
// error, apart from the program's console text; every control character in it but the line
// feed at its end is shown visibly.
void consoleNote(Console& console, std::string_view line);

// Reads one line of at most kConsoleLineLimit bytes, line feed included; a longer line is
// handed out in pieces. Nothing at the end of input.
std::optional<std::string> consoleReadLine(Console& console, TextCodec& codec);

}  // namespace regen
