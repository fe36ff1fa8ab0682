// The file set writer: every file of the stream with its contents, date, time and attributes,
// under the target.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "script/script.h"
#include "stream/stream_layout.h"

namespace regen {

// The longest full path DOS can create, in bytes.
constexpr std::size_t kMaxFullPath = 259;

// Where the files go: the target as typed, its drive, and the buffer contents pass through.
struct FileSetTarget {
    std::string target;                  // possibly empty: the current directory
    int drive = 0;                       // 0 = A: ..., for the target's diskette prompts
    std::span<std::uint8_t> copyBuffer;  // the run's 16 KB I/O buffer
    bool replaceReadOnly = false;        // an existing read-only file is replaced, not refused
    bool keepExisting = false;           // an existing file is left as it is
    std::string fence;  // the directory below which no link is followed; empty: the target
    // A companion may be read once, its files held until it checks out (on a host directory).
    bool readCompanionsOnce = true;
};

// Returns after the last file; ends the run on every failure.
void writeFileSet(const FileSetTarget& target, StreamReader& stream, ScriptWindow& script,
                  RunServices& services);

// Target and record path joined as the file is created: the path alone for an empty target,
// directly behind a target ending in ':' or '\', else behind a backslash.
std::string joinTargetPath(std::string_view target, std::string_view path);

// Gives a file whose contents are written its date and time, then its attributes, and lets it
// take its name.
[[nodiscard]] DosResult<> setFileTimeAndAttributes(DosNewFile& file, const FileRecord& record);

}  // namespace regen
