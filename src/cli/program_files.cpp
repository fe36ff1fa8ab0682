// PROGRAM as the user names it.
#include "cli/program_files.h"

#include <algorithm>
#include <cctype>
#include <cerrno>

#include "app/diskette_setup.h"
#include "container/volume_identity.h"
#include "format/dos_text.h"
#include "host/system.h"

namespace regen {

namespace {

// A name that a companion has: a base name ending in a digit, and .DAT.
bool looksLikeCompanion(std::string_view name) {
    // The size test keeps the index of the digit in range and asks for at least one character
    // before it: A1.DAT passes, 1.DAT does not. This judges the name alone; what the file holds is
    // identified later.
    return name.size() > 5 && sameLettersFolded(name.substr(name.size() - 4), ".DAT") &&
           std::isdigit(static_cast<unsigned char>(name[name.size() - 5])) != 0;
}

// The program file beside a companion whose set it belongs to (NAME.* of the same volume count
// and time stamp); empty when there is none.
std::string programOfCompanion(Machine& machine, const std::string& companion,
                               const FileIdentity& identity) {
    Host& host = machine.host;
    // A backslash splits the path only on a host that uses it as separator; elsewhere it is an
    // ordinary character of a file name.
    const std::size_t slash = companion.find_last_of(host.traits().separator == '\\' ? "/\\" : "/");
    const std::string directory = slash == std::string::npos ? "." : companion.substr(0, slash);
    std::string base = companion.substr(slash == std::string::npos ? 0 : slash + 1);
    // Counts on the caller having matched the name with looksLikeCompanion: the last four
    // characters are .DAT, and a shorter name would make the subtraction wrap. The volume number's
    // digits go next, so DRIVER12.DAT leaves DRIVER.
    base.erase(base.size() - 4);
    while (!base.empty() && std::isdigit(static_cast<unsigned char>(base.back())) != 0) {
        base.pop_back();
    }
    auto names = host.listDirectory(kWorkingDirectory, directory);
    if (!names) {
        return {};
    }
    // Sorted so that the answer does not depend on the order in which the host lists the folder
    // when several files match.
    std::sort(names->begin(), names->end());
    for (const std::string& name : *names) {
        // The length test comes first because it makes the index valid. With the base DRIVER,
        // driver.exe goes on, while DRIVERS.EXE fails at the character where the dot must be, and
        // DRIVER.DAT is skipped.
        if (name.size() <= base.size() + 1 || name[base.size()] != '.' ||
            !sameLettersFolded(name.substr(0, base.size()), base) ||
            sameLettersFolded(name.substr(base.size()), ".DAT")) {
            continue;
        }
        const std::string path =
            slash == std::string::npos ? name : childHostPath(host, directory, name);
        const FileIdentity candidate =
            identifyVolumeFile(machine, hostPathToDos(host, machine.codec, path));
        // A matching name is not enough: the volume count and time stamp must both agree, or a
        // program of another package in the same folder would be recommended.
        if (candidate.kind == FileKind::Program && candidate.volumeCount == identity.volumeCount &&
            candidate.timeStamp == identity.timeStamp) {
            return name;
        }
    }
    return {};
}

// Why a PROGRAM that is a companion is none: which volume it is, and the file to run instead.
std::optional<std::string> companionInsteadOfProgram(Machine& machine, const std::string& program) {
    const std::size_t slash = program.find_last_of("/\\");
    const std::string name = program.substr(slash == std::string::npos ? 0 : slash + 1);
    // The name is tested first, so that only a likely companion is opened for its identity here. A
    // file that has such a name but is not identified as a companion is let through as an ordinary
    // PROGRAM.
    if (!looksLikeCompanion(name)) {
        return std::nullopt;
    }
    const FileIdentity identity =
        identifyVolumeFile(machine, hostPathToDos(machine.host, machine.codec, program));
    if (identity.kind != FileKind::Companion) {
        return std::nullopt;
    }
    const std::string programFile = programOfCompanion(machine, program, identity);
    return name + " is volume " + std::to_string(identity.volumeNumber) + " of " +
           std::to_string(identity.volumeCount) + " of a package; run regen on " +
           (programFile.empty() ? "its program file (volume 1)" : programFile);
}

}  // namespace

bool isDosDrivePath(std::string_view path) {
    return path.size() >= 2 && path[1] == ':' &&
           ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z'));
}

std::string notAFile(Host& host, const std::string& program) {
    auto entry = host.status(kWorkingDirectory, program, true);
    // Any entry that exists gets these words, a regular file included, so the caller must have
    // ruled out a regular file first.
    if (entry) {
        return std::string("is ") + hostEntryWords(entry->type) + ", not a program file";
    }
    if (entry.error().code == ENOENT) {
        return "no such file";
    }
    return hostErrorText(entry.error().code);
}

const std::string& hostProgramPath(const HostOptions& options, const std::string& program) {
    // "-" stands for standard input only when the options say so; otherwise it is a file of that
    // name. The result refers to one of the two arguments, so it must not outlive them, nor a
    // temporary string passed as `program`.
    return options.programFromInput && program == "-" ? options.inputProgramPath : program;
}

std::optional<std::string> programDosPath(Machine& machine, const std::string& program) {
    Console& console = machine.console;
    // A letter and a colon mean a DOS drive on every host. Such a path leaves through this branch,
    // so the host status and companion checks below do not apply to it.
    if (isDosDrivePath(program)) {
        std::string dosPath = hostNameToDos(machine.codec, program);
        if (!resolveDosPath(machine.files, machine.codec, dosPath)) {
            consoleNote(console, std::string("regen: drive ") + program[0] +
                                     ": is not mounted (see --mount)\n");
            return std::nullopt;
        }
        if (std::string image = insertProgramDiskette(machine, dosPath); !image.empty()) {
            consoleNote(console, std::string("regen: drive ") +
                                     static_cast<char>(
                                         std::toupper(static_cast<unsigned char>(program[0]))) +
                                     ": now holds " + image + ", which holds " + program + "\n");
        }
        return dosPath;
    }
    auto entry = machine.host.status(kWorkingDirectory, program, true);
    if (!entry || entry->type != HostEntryType::File) {
        consoleNote(console,
                    "regen: PROGRAM " + program + ": " + notAFile(machine.host, program) + "\n");
        return std::nullopt;
    }
    // Comes after the check for a regular file, since identifying a companion means reading it,
    // which a directory or FIFO does not allow in the ordinary way.
    if (auto companion = companionInsteadOfProgram(machine, program)) {
        consoleNote(console, "regen: PROGRAM " + program + ": " + *companion + "\n");
        return std::nullopt;
    }
    return hostPathToDos(machine.host, machine.codec, program);
}

InputPackage::~InputPackage() {
    // The file goes before the folder, because a folder must be empty to be removed. An empty name
    // means that step was never reached, so a half-finished keepInputPackage is cleaned up too.
    if (!file.empty()) {
        (void)host.removeFile(kWorkingDirectory, file);
    }
    if (!folder.empty()) {
        (void)host.removeDirectory(kWorkingDirectory, folder);
    }
}

std::optional<int> keepInputPackage(Machine& machine, InputPackage& input) {
    Host& host = machine.host;
    auto cannot = [&](const std::string& what, int error) {
        consoleNote(machine.console, "regen: error: standard input: cannot " + what + ": " +
                                         hostErrorText(error) + "\n");
        return 1;
    };
    // Asked before anything is created: reading from a terminal would sit waiting for typed input.
    // This is a usage error, hence 2 where the failures reported through `cannot` give 1.
    if (host.isTerminal(HostStream::Input)) {
        consoleNote(machine.console,
                    "regen: PROGRAM - reads a package from standard input, "
                    "which is a terminal; give it a file or a pipe\n");
        return 2;
    }
    auto temporary = host.temporaryDirectory();
    if (!temporary) {
        return cannot("find the temporary folder", temporary.error().code);
    }
    // Tries names until one is new: process 4711 tries regen-input-4711-1, then regen-input-4711-2
    // if the first exists. Only EEXIST leads to another try, and the hundredth failure ends it;
    // any other error ends it at once.
    for (int attempt = 1; input.folder.empty(); ++attempt) {
        const std::string folder = childHostPath(
            host, *temporary,
            "regen-input-" + std::to_string(host.processId()) + "-" + std::to_string(attempt));
        auto made = host.makeDirectory(kWorkingDirectory, folder);
        if (made) {
            // Recorded only once this call has made the folder, so the destructor never removes
            // one that was already there. The file name below is recorded after its creation for
            // the same reason.
            input.folder = folder;
        } else if (made.error().code != EEXIST || attempt == 100) {
            return cannot("make a folder in " + *temporary, made.error().code);
        }
    }
    const std::string file = childHostPath(host, input.folder, "STDIN.EXE");
    auto opened = host.openFile(kWorkingDirectory, file, HostOpen::CreateNew);
    if (!opened) {
        return cannot("keep it in " + input.folder, opened.error().code);
    }
    input.file = file;
    std::vector<char> buffer(256 * 1024);
    int error = 0;
    while (error == 0) {
        auto read = host.readInput(buffer.data(), buffer.size(), false);
        // A read broken off by a signal that is not the user's interrupt is simply repeated. With
        // an interrupt requested, EINTR falls through and ends the loop as an error.
        if (!read && read.error().code == EINTR && !host.interruptRequested()) {
            continue;
        }
        if (!read) {
            error = read.error().code;
            break;
        }
        if (*read == 0) {
            break;
        }
        if (auto written = host.write(*opened, buffer.data(), *read); !written) {
            error = written.error().code;
        }
    }
    host.closeFile(*opened);
    // Tested before `error`, because an interrupted read leaves EINTR there; the other order would
    // report a read failure in place of the interrupt's exit code.
    if (host.interruptRequested()) {
        return kInterruptedExitCode;
    }
    if (error != 0) {
        return cannot("read it", error);
    }
    const FileIdentity identity =
        identifyVolumeFile(machine, hostPathToDos(host, machine.codec, file));
    // Only a volume of a larger set is refused. Input not identified as either kind passes here
    // and is left to the caller, as nullopt means to carry on.
    if ((identity.kind == FileKind::Program && identity.volumeCount > 1) ||
        identity.kind == FileKind::Companion) {
        consoleNote(machine.console,
                    "regen: PROGRAM -: standard input holds volume " +
                        std::to_string(identity.volumeNumber) + " of " +
                        std::to_string(identity.volumeCount) +
                        " of a package, whose other volumes cannot come with it; run regen on "
                        "the program file beside its companions\n");
        return 2;
    }
    return std::nullopt;
}

std::string programBaseName(const std::string& program) {
    // The colon counts as a separator too, so A:DRIVER.EXE gives DRIVER. Only the last extension
    // goes: my.tool.exe gives my.tool, and a name whose only dot comes first, such as .tool, stays
    // whole.
    std::size_t start = program.find_last_of("/\\:");
    std::string name = program.substr(start == std::string::npos ? 0 : start + 1);
    if (std::size_t dot = name.rfind('.'); dot != std::string::npos && dot > 0) {
        name.erase(dot);
    }
    return name;
}

std::string safeFolderName(std::string name) {
    for (char& c : name) {
        // Compared as unsigned, since a signed char would make bytes from 0x80 up negative and
        // turn every letter outside ASCII into an underscore.
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F ||
            std::string_view("/\\:*?\"<>|").find(c) != std::string_view::npos) {
            c = '_';
        }
    }
    // Also what disposes of "." and "..": both shrink to nothing and become PACKAGE.
    while (!name.empty() && (name.back() == '.' || name.back() == ' ')) {
        name.pop_back();
    }
    return name.empty() ? "PACKAGE" : name;
}

std::vector<std::string> packageFolderNames(const std::vector<std::string>& programs) {
    std::vector<std::string> names;
    for (const std::string& program : programs) {
        const std::string base = safeFolderName(programBaseName(program));
        std::string name = base;
        // Each try is built from the base, not from the last try, and compared with all names
        // taken so far. For a/REGEN.EXE, b/regen.exe and REGEN.COM the names are REGEN, regen-2
        // and REGEN-3. They stay in the order of `programs`, so an index fits both lists.
        for (int number = 2;
             std::any_of(names.begin(), names.end(),
                         [&](const std::string& taken) { return sameLettersFolded(taken, name); });
             ++number) {
            name = base + "-" + std::to_string(number);
        }
        names.push_back(std::move(name));
    }
    return names;
}

}  // namespace regen
