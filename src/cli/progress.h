// The progress line on a terminal: files and bytes done of the total, one line redrawn in
// place on standard error while long work goes on, and gone when it ends.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "host/host.h"

namespace regen {

struct ProgressLine {
    Host* host = nullptr;  // null: no line (not a terminal, -q, --console=dos)
    std::chrono::steady_clock::time_point started;
    std::chrono::steady_clock::time_point drawn;
    bool shown = false;
    std::size_t width = 0;       // of the line drawn last
    std::string what = "files";  // what is counted: "files", "packages"
    std::uint64_t total = 0;     // of them; 0 when not known
    std::uint64_t totalBytes = 0;
};

// A line for the work about to start; shown only when standard error is a terminal, the user
// asked for the per-file lines (no -q) and the console is the UTF-8 one.
ProgressLine startProgress(Host& host, bool quiet, bool dosConsole, std::string what,
                           std::uint64_t total, std::uint64_t totalBytes);

// Counts `done` of them and `bytes` so far: drawn once the work has taken about a second, and
// at most ten times a second.
void showProgress(ProgressLine& line, std::uint64_t done, std::uint64_t bytes);

// Takes the line away (before other text, and at the end); the next showProgress draws it again.
void clearProgress(ProgressLine& line);

}  // namespace regen
