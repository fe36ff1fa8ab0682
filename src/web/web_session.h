// What the page runs regen over: the files a user gave it and what each run made, all in a
// memory host. Every run starts from those files alone, so that a run the page repeats with
// one more answer does what the first did up to where that answer is read.
#pragma once

#include <cstdint>
#include <ctime>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "format/dos_time.h"
#include "host/memory/memory_host.h"

namespace regen {

// Where the page's files stand in the memory host: what it was given, and the run's target.
inline constexpr std::string_view kWebInputFolder = "/in";
inline constexpr std::string_view kWebOutputFolder = "/out";

struct WebInputFile {
    std::string name;  // as the user's file had it, UTF-8
    std::string bytes;
    std::time_t modified = 0;
};

struct WebSession {
    std::vector<WebInputFile> inputs;
    DosDateTime now{2026, 1, 1, 12, 0, 0};  // the clock of every run, so that runs repeat
    std::unique_ptr<MemoryHost> host;       // the last run's, with what it made
};

// What a run printed and how it ended. `waiting`: it stopped because it reads an answer or a
// key that the input did not hold; the page asks the user and runs again with it added.
struct WebRunResult {
    int exitCode = 0;
    std::string output;  // standard output, UTF-8
    std::string error;   // standard error
    bool waiting = false;
};

void addWebInput(WebSession& session, WebInputFile file);

// Runs the command line (the program's name first) over a new memory host holding the inputs
// in kWebInputFolder, its working directory, standard input `input`.
WebRunResult runWebCommandLine(WebSession& session, const std::vector<std::string>& arguments,
                               std::string_view input);

// The result as JSON: {"exitCode":0,"output":"...","error":"...","waiting":false}.
std::string webRunJson(const WebRunResult& result);

// Every entry below `folder` in the last run's host, as a JSON array of objects with its path
// ("SUB/FILE.TXT", '/' between components), "directory", "size", its DOS date and time as
// "date" ("1996-03-11") and "time" ("09:20:00"), and its DOS "attributes" byte.
std::string webTreeJson(WebSession& session, std::string_view folder);

// The bytes of a file in the last run's host; empty when there is none.
std::string webFileBytes(WebSession& session, std::string_view path);

// The names (UTF-8) of the program files a diskette image among the inputs may hold: the
// .EXE and .COM files in its root, as a JSON array; empty when it holds no FAT file system.
std::string webImageProgramsJson(WebSession& session, std::string_view imageName);

}  // namespace regen
