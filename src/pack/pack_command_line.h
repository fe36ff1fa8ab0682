// regen-pack's command line: what it asks for, or its fault in the program's own words.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "pack/pack_result.h"
#include "pack/package.h"

namespace regen {

// The files the command line names beside the source; they are read once it has been checked.
struct PackInputFiles {
    std::string script;  // --script: PROLOG, EPILOG and PAUSE lines
    std::vector<std::string> prologLines;
    std::vector<std::string> epilogLines;
    std::string prefix;           // --prefix
    std::string rawScript;        // --test-raw-script: the script section as stored
    std::string companionPrefix;  // --test-companion-prefix
    std::string rawStream;        // --test-raw-stream: the decoded stream as stored
};

enum class PackAction { Pack, ShowHelp, ShowVersion };

struct PackCommand {
    PackAction action = PackAction::Pack;
    PackageOptions options;  // the source, OUTPUT and how the package is coded and cut
    PackInputFiles inputs;
};

// The command line's arguments without the program's name. A fault of the command line is
// refused with one line that says what is wrong (without the leading "regen-pack: ").
[[nodiscard]] PackResult<PackCommand> parsePackCommandLine(
    const std::vector<std::string>& arguments);

// What --help shows: the usage, the options a user needs, examples and exit codes.
std::string_view packHelpText();

}  // namespace regen
