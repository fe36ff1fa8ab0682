// The run: its shared state, the entry that runs it from start to end, and its two endings.
//
// Every subsystem keeps one state record for the whole run; `Run` holds them all and is passed
// explicitly to every operation. A run ends only through terminateRun (abortRun and showUsage
// lead there); it unwinds to the entry, which returns the exit code, so a whole run can be
// made in-process as well as by the real binary.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "app/messages.h"
#include "container/volume_set.h"
#include "platform/platform.h"
#include "script/script.h"
#include "stream/buffer_pool.h"

namespace regen {

constexpr std::size_t kIoBufferSize = 16384;

// The diskette believed to be in drives A: and B:: 0 nothing known, '0' the program's diskette,
// '1' to '9' companion diskettes, 'T' the diskette being written ('N' only while asked for).
struct DriveContents {
    std::array<char, 2> codes{};
};

struct RunContext {
    std::string programDir;     // drive and directory of the program, "A:\" or "C:\TOOLS\"
    std::string baseName;       // file name without directory and extension, as given
    std::string versionText;    // "1.00C"
    std::string programPath;    // the program's full DOS path, argument 0
    int programDrive = 0;       // 0 = A:, 1 = B:, 2 = C: ...
    int targetDrive = 0;        // the same numbering
    MemoryBlock ioBuffer;       // kIoBufferSize bytes: track and copy buffer of the writers
    std::string messageBuffer;  // formatted texts, and the failure text an operation leaves
    int logFile = -1;           // the open debug log; -1 when logging is off
    DriveContents driveContents;
    std::string disketteDescription;  // names the diskette a prompt for a digit code asks for
    std::string target;               // the target argument as typed
    bool debugEnabled = false;        // "/debug" was given
    MessageCatalogue catalogue;
    std::string failureText;    // the text of the fatal ending, once there is one
    unsigned promptsShown = 0;  // insert-diskette prompts so far: cached volume bytes are
                                // trusted only while no diskette could have been swapped
};

struct Run {
    explicit Run(Platform& host) : platform(host) {}
    Platform& platform;
    RunContext context;
    VolumeSet volumes;
    ScriptWindow script;
    BufferPool pool;
};

// Thrown by terminateRun to unwind to the entry.
struct RunEnded {
    int exitCode;
};

// Runs the program with its DOS argument vector (element 0 the program's path) over `platform`
// and returns the exit code: 0 after a complete run, 1 for every other ending.
int runProgram(Platform& platform, const std::vector<std::string>& arguments);

// Writes text to the console, byte for byte.
void printText(Run& run, std::string_view text);

inline const std::string& message(const Run& run, MessageId id) {
    return messageText(run.context.catalogue, id);
}

// The program's file name: the part of its path after the last backslash.
std::string_view programFileName(const Run& run);

[[noreturn]] void abortRun(Run& run, std::string_view text);
[[noreturn]] void abortRun(Run& run, MessageId id);
[[noreturn]] void terminateRun(Run& run, int exitCode);
[[noreturn]] void showUsage(Run& run);

// The steps of the run, in order.
void scanDebugSwitch(Run& run, const std::vector<std::string>& arguments);
void initProgramContext(Run& run, std::string_view programPath);
void parseArguments(Run& run, const std::vector<std::string>& arguments);
void openData(Run& run);
void checkDisketteTarget(Run& run);
void checkFileTarget(Run& run);

// Log dates as MM/DD/YY and times as HH:MM:SS.
std::string logDateText(const DosDateTime& when);
std::string logTimeText(const DosDateTime& when);

}  // namespace regen
