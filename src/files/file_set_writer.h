// The file set writer: every file of the stream with its contents, date, time and attributes,
// under the target.
#pragma once

#include <string>
#include <string_view>

namespace regen {

struct Run;
struct FileRecord;

// The longest full path DOS can create, in bytes.
constexpr std::size_t kMaxFullPath = 259;

// Returns after the last file; ends the run on every failure.
void writeFileSet(Run& run);

// Reads the next file record: false at the end of the set. A record cut short, malformed, or
// with a path that would leave the target ends the run.
bool nextFileRecord(Run& run, FileRecord& record);

// Target and record path joined as the file is created: the path alone for an empty target,
// directly behind a target ending in ':' or '\', else behind a backslash.
std::string joinTargetPath(std::string_view target, std::string_view path);

// True when a record's path stays inside the target: relative, without a drive and without a
// ".." component.
bool isContainedPath(std::string_view path);

// 0, or -1 when a step fails.
int setFileTimeAndAttributes(Run& run, std::string_view fullPath, const FileRecord& record);

}  // namespace regen
