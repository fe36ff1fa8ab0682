// PROGRAM as the user names it: its DOS path, or what it is when it names no program file (a
// directory, a FIFO, a companion of another); a package from standard input kept while it
// runs; the base name and folder name a package's files go below.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/host_command_line.h"
#include "machine/machine.h"

namespace regen {

// A path that names a DOS drive: "A:..." to "Z:...".
bool isDosDrivePath(std::string_view path);

// What a PROGRAM that is no file is, in words ("no such file", "is a FIFO, not a program file").
std::string notAFile(Host& host, const std::string& program);

// PROGRAM as a DOS path, in the DOS code page as every DOS path; nothing, and a note that says
// why, when it names no program file: a missing file, a directory, a FIFO or device, or a
// companion. On a drive given a stack of images, the image that holds it goes in first.
std::optional<std::string> programDosPath(Machine& machine, const std::string& program);

// The host path PROGRAM stands for: the kept copy of standard input for "-".
const std::string& hostProgramPath(const HostOptions& options, const std::string& program);

// A package read from standard input: kept in a folder of its own in the temporary folder while
// it runs, and removed with it.
struct InputPackage {
    explicit InputPackage(Host& inputHost) : host(inputHost) {}
    InputPackage(const InputPackage&) = delete;
    InputPackage& operator=(const InputPackage&) = delete;
    ~InputPackage();

    Host& host;
    std::string folder;
    std::string file;
};

// Copies standard input into `input`'s file: a one-volume package, for its companions cannot
// come along. The exit code when it ends the command line here.
std::optional<int> keepInputPackage(Machine& machine, InputPackage& input);

// The base name of a PROGRAM as given: DRIVER for A:\\DRIVER.EXE or disks/driver.exe.
std::string programBaseName(const std::string& program);

// A base name as one safe folder name: no separator, no character a host refuses or a
// terminal obeys, no dots or spaces at its end (Windows drops them), never "." or "..".
std::string safeFolderName(std::string name);

// The folders the packages of several PROGRAMs go to below --extract's: each its program
// file's base name made safe, and made unique among them (REGEN, REGEN-2, ...) whatever the
// letter case, as a file system that ignores case would need.
std::vector<std::string> packageFolderNames(const std::vector<std::string>& programs);

}  // namespace regen
