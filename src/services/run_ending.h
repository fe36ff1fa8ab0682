// The endings of a run: the common fatal ending and the termination routine that every ending
// goes through. Both unwind to the entry, which returns the exit code, so a whole run can be
// made in-process as well as by the real binary.
#pragma once

#include <optional>

#include "services/failure.h"
#include "services/services.h"

namespace regen {

enum class RunEnd {
    Completed,    // exit code 0
    Refused,      // the usage text or an invalid parameter
    AnsweredNo,   // a question was answered no, or the input ended
    Failed,       // abortRun with a failure
    Interrupted,  // Ctrl-C, a hang-up or a request to terminate; exit code 130
};

constexpr int kInterruptedExitCode = 130;

// Thrown by terminateRun to unwind to the entry.
struct RunEnded {
    int exitCode = 1;
    RunEnd how = RunEnd::Failed;
    std::optional<Failure> failure;  // with RunEnd::Failed
};

// Logs the failure's text, prints it after the program's base name, and ends with exit code 1.
[[noreturn]] void abortRun(RunServices& services, const Failure& failure);

// Writes the closing log line, closes the log, flushes the console and ends the run; a refusal
// may carry the failure that names why.
[[noreturn]] void terminateRun(RunServices& services, int exitCode, RunEnd how,
                               std::optional<Failure> why = std::nullopt);

// Ends the run with exit code 130 when an interrupt has arrived: called where the run can stop
// cleanly, between two pieces of work.
void endIfInterrupted(RunServices& services);

}  // namespace regen
