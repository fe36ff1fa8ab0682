// Tree facts and in-process runs for comparing runs.
#include "run_comparison.h"

#include <sys/stat.h>
#include <sys/xattr.h>

#include <functional>
#include <regex>

#include "cli/host_command_line.h"
#include "host/system.h"

namespace regen::test {

// Turns what a run leaves into text that can be compared, and makes such runs inside the test
// process. treeOf maps each path below a folder to a line of facts, and treeDifference compares
// two of these maps. A missing folder gives an empty map, so its entries show up as missing or
// extra. The digests come from std::hash, so both trees have to be read in the same process.
std::map<std::string, std::string> treeOf(const fs::path& root) {
    std::map<std::string, std::string> tree;
    if (!fs::exists(root)) {
        return tree;
    }
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        struct stat info {};
        ::lstat(entry.path().c_str(), &info);
        // Zeroed, with the last byte held back, so the value always ends in a NUL and an entry
        // without the attribute shows an empty string.
        char kept[16] = {};
        (void)::lgetxattr(entry.path().c_str(), "user.DOSATTRIB", kept, sizeof kept - 1);
        // The mode is in octal with the file type bits, such as 100644 for a plain file. Only
        // regular files show their time; other entries show 0.
        char facts[64];
        std::snprintf(facts, sizeof facts, "%o %s %lld ", static_cast<unsigned>(info.st_mode), kept,
                      S_ISREG(info.st_mode) ? static_cast<long long>(info.st_mtime) : 0LL);
        std::string shown = facts;
        if (S_ISREG(info.st_mode)) {
            // The contents by size and digest, so that a difference reads in a line.
            const std::string contents = readFile(entry.path());
            shown += std::to_string(contents.size()) + ":" +
                     std::to_string(std::hash<std::string>{}(contents));
        }
        tree[fs::relative(entry.path(), root).string()] = shown;
    }
    return tree;
}

// The first pass finds missing and changed entries, the second those only in `got`. A changed line
// gives the value found before the one expected.
std::string treeDifference(const std::map<std::string, std::string>& got,
                           const std::map<std::string, std::string>& expected) {
    std::string difference;
    for (const auto& [path, shown] : expected) {
        auto found = got.find(path);
        if (found == got.end()) {
            difference += "missing " + path + "\n";
        } else if (found->second != shown) {
            difference += "changed " + path + ": " + found->second + " for " + shown + "\n";
        }
    }
    for (const auto& [path, shown] : got) {
        if (!expected.contains(path)) {
            difference += "extra " + path + ": " + shown + "\n";
        }
    }
    return difference;
}

std::string logWithoutTimes(const fs::path& log) {
    return std::regex_replace(readFile(log), std::regex("[0-9]{2}[/:][0-9]{2}[/:][0-9]{2}"),
                              "TIME");
}

RunOutput runInProcess(const fs::path& program, const std::vector<std::string>& dosArguments,
                       const InProcessRun& how) {
    // The callback receives output before input, while SystemStreams takes input first.
    return runOnScratchStreams({}, [&](int output, int input, int error) {
        std::unique_ptr<Host> host = makeSystemHost(SystemStreams{input, output, error});
        Machine machine(*host);
        if (!initDosFiles(machine.files)) {
            throw std::runtime_error("the machine cannot be set up");
        }
        machine.console.mode = ConsoleMode::Dos;
        machine.console.assumeYes = true;
        const HostTraits traits = host->traits();
        // Writer threads are used only for more than one thread on a host that supports background
        // writes: 4 stays 4 there, while 1 becomes 0.
        machine.files.writes.threads = how.threads > 1 && traits.backgroundWrites ? how.threads : 0;
        machine.files.writes.unnamedFiles = traits.unnamedFiles;
        // The program's own path leads the arguments, in DOS form, ahead of the caller's.
        std::vector<std::string> arguments{hostPathToDos(*host, machine.codec, program.string())};
        arguments.insert(arguments.end(), dosArguments.begin(), dosArguments.end());
        const RunOutcome outcome = runProgram(machine, arguments, how.settings);
        consoleNote(machine.console, endingLine(machine, program.string(), outcome));
        return outcome.exitCode;
    });
}

}  // namespace regen::test
