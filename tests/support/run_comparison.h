// What a whole run leaves, for holding two runs of one package against each other byte for byte:
// every entry of the tree it wrote, its debug log, and runs in this process with settings the
// command line does not offer (Linux: the facts are read with lstat and the extended attribute).
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "app/run.h"
#include "test_support.h"

namespace regen::test {

// Everything a run leaves below a folder: each entry's kind, bytes, time, permissions and kept
// attribute byte, by its path below the folder.
std::map<std::string, std::string> treeOf(const fs::path& root);

// The entries in which two trees differ, one per line: empty when they are the same.
std::string treeDifference(const std::map<std::string, std::string>& got,
                           const std::map<std::string, std::string>& expected);

// The log without the two lines that carry the time of the run.
std::string logWithoutTimes(const fs::path& log);

// A run of the program as the command line makes it (--yes --console=dos --lang=ja), in this
// process over the system host: `threads` as --threads gives them, `settings` beside.
// Standard error holds the line the command line adds for a failing run.
struct InProcessRun {
    int threads = 1;
    RunSettings settings;
};
RunOutput runInProcess(const fs::path& program, const std::vector<std::string>& dosArguments,
                       const InProcessRun& how);

}  // namespace regen::test
