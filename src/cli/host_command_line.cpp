// Host command line parsing and the set-up of the machine the program runs on.
#include "cli/host_command_line.h"

#include <sys/stat.h>
#include <CLI/CLI.hpp>

#include "app/run.h"
#include "cli/diskette_setup.h"
#include "platform/host_io.h"
#include "platform/interrupts.h"

namespace regen {

namespace {

constexpr const char* kDescription =
    "regen recreates what an old self-regenerating package holds: a diskette image, sector by\n"
    "sector, or a set of files with their DOS dates and attributes. PROGRAM is the package's\n"
    "program file (volume 1); its companion .DAT files are looked up beside it. Every ARGUMENT\n"
    "after PROGRAM is the program's own command line: the target (a directory, a: or b:), and\n"
    "/debug for a log file beside the program.";

constexpr const char* kFooter =
    "Examples:\n"
    "  regen DRIVER.EXE out              recreate the files of DRIVER.EXE under ./out\n"
    "  regen --yes DRIVER.EXE out        the same, answering every question with yes\n"
    "  regen --mount A:=disk A:\\REGEN.EXE c:\\tmp\\out\n"
    "                                    run the program from drive A: (the folder disk)\n"
    "  regen --yes --diskette A:=disk.img DISK.EXE a:\n"
    "                                    recreate the diskette image of DISK.EXE as disk.img\n"
    "\n"
    "Exit codes: 0 complete, 1 refused or failed (the program's message tells why),\n"
    "2 a fault of this command line.";

// What CLI11 fills in before the options are checked and turned into HostOptions.
struct ParsedFlags {
    std::vector<std::string> mounts;
    std::vector<std::string> diskettes;
    std::string console = "utf-8";
    bool assumeYes = false;
    bool showVersion = false;
    std::size_t memoryLimit = 0;
    bool list = false;
    bool json = false;
    bool test = false;
};

bool isDosDrivePath(const std::string& path) {
    return path.size() >= 2 && path[1] == ':' &&
           ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z'));
}

// A program argument that begins with "/" is an option to the program; one that reads like a
// host path is worth a hint, since the program will refuse it.
bool looksLikeHostPath(const std::string& argument) {
    struct stat entry {};
    return argument.size() > 2 && argument[0] == '/' &&
           (argument.find('/', 1) != std::string::npos || ::stat(argument.c_str(), &entry) == 0);
}

HostCommand failure(std::string text) {
    HostCommand command;
    command.exitCode = 2;
    command.text = "regen: " + std::move(text) + "\nTry 'regen --help' for more information.\n";
    command.textIsError = true;
    return command;
}

std::optional<std::pair<int, std::string>> parseDriveAssignment(const std::string& text) {
    if (text.size() < 4 || text[1] != ':' || text[2] != '=') {
        return std::nullopt;
    }
    char letter = text[0];
    if (letter >= 'a' && letter <= 'z') {
        letter = static_cast<char>(letter - 'a' + 'A');
    }
    if (letter < 'A' || letter > 'Z') {
        return std::nullopt;
    }
    return std::make_pair(letter - 'A', text.substr(3));
}

void defineOptions(CLI::App& app, ParsedFlags& flags) {
    app.footer(kFooter);
    app.prefix_command();
    app.add_option("--mount", flags.mounts,
                   "X:=DIR: drive X: (A to Z) is the host directory DIR. C: is the host file "
                   "system, its current directory the working directory")
        ->type_name("X:=DIR")
        ->expected(1)
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)
        ->allow_extra_args(false);
    app.add_option("--diskette", flags.diskettes,
                   "X:=FILE: drive X: (A or B) holds FILE as its diskette for sector access: an "
                   "image file or a block device. A FILE that does not exist is created as a "
                   "blank formatted diskette of the type the package's image needs, so that the "
                   "regenerated image is the original byte for byte")
        ->type_name("X:=FILE")
        ->expected(1)
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)
        ->allow_extra_args(false);
    app.add_option("--console", flags.console,
                   "utf-8 (default): text converted for this terminal, control characters shown "
                   "visibly; dos: the bytes exactly as DOS wrote them (Shift-JIS, CR LF)")
        ->check(CLI::IsMember({"utf-8", "dos"}))
        ->type_name("MODE");
    app.add_flag("--yes", flags.assumeYes,
                 "answer every question with yes and pass every 'press Enter' prompt; standard "
                 "input is not read");
    app.add_option("--memory-limit", flags.memoryLimit,
                   "cap the memory the program may allocate, in bytes (for low-memory tests)")
        ->type_name("BYTES")
        ->check(CLI::PositiveNumber);
    auto* listFlag = app.add_flag("--list", flags.list,
                                  "show what the package holds and write nothing: volumes, "
                                  "prologue and epilogue, every file with its size, DOS date, "
                                  "time and attributes, or the diskette image's type");
    app.add_flag("--json", flags.json, "with --list: the same as JSON")->needs(listFlag);
    app.add_flag("--test", flags.test,
                 "check every volume, block and record of the package and write nothing: exit "
                 "0 when all is sound, else 1 with the program's own failure text")
        ->excludes(listFlag);
    app.add_flag("--version", flags.showVersion, "show the version and exit");
}

// Checks the drive options; the failure's text when one is malformed.
std::optional<std::string> takeDriveOptions(const ParsedFlags& flags, HostOptions& options) {
    for (const auto& mount : flags.mounts) {
        auto assignment = parseDriveAssignment(mount);
        if (!assignment) {
            return "--mount takes X:=DIR with a drive letter A to Z: " + mount;
        }
        options.mounts.push_back(*assignment);
    }
    for (const auto& diskette : flags.diskettes) {
        auto assignment = parseDriveAssignment(diskette);
        if (!assignment || assignment->first > kDriveB) {
            return "--diskette takes A:=FILE or B:=FILE: " + diskette;
        }
        for (const auto& [drive, file] : options.diskettes) {
            if (drive == assignment->first) {
                return std::string("--diskette gives drive ") + static_cast<char>('A' + drive) +
                       ": twice";
            }
        }
        options.diskettes.push_back(*assignment);
    }
    return std::nullopt;
}

// PROGRAM and its arguments, from what CLI11 left over; the failure's text when they are not
// there or do not suit the report asked for.
std::optional<std::string> takeProgram(const ParsedFlags& flags, std::vector<std::string> rest,
                                       HostOptions& options) {
    if (!rest.empty() && rest[0] == "--") {
        rest.erase(rest.begin());
    }
    if (rest.empty()) {
        return "no PROGRAM given";
    }
    if (rest[0].size() > 1 && rest[0][0] == '-') {
        return "unknown option " + rest[0];
    }
    options.program = rest[0];
    options.arguments.assign(rest.begin() + 1, rest.end());
    if (flags.list || flags.test) {
        if (!options.arguments.empty()) {
            return std::string(flags.list ? "--list" : "--test") +
                   " takes the PROGRAM alone, without its arguments";
        }
        options.report = flags.test   ? PackageReport::Test
                         : flags.json ? PackageReport::ListJson
                                      : PackageReport::List;
    }
    return std::nullopt;
}

void note(int fd, const std::string& text) {
    (void)writeFully(fd, text.data(), text.size());  // standard error gone is no reason to stop
}

// The platform the program runs on, as the options set it up; the exit code when it cannot be.
std::optional<int> setUpPlatform(Platform& platform, const HostOptions& options,
                                 const HostStreams& streams) {
    if (!textCodecReady(platform.codec)) {
        note(streams.error, "regen: this system cannot convert code page 932 (Shift-JIS) text\n");
        return 1;
    }
    if (!initDosFiles(platform.files)) {
        note(streams.error, "regen: cannot read the working directory\n");
        return 1;
    }
    for (const auto& [drive, directory] : options.mounts) {
        if (!mountDosDrive(platform.files, drive, directory)) {
            note(streams.error, std::string("regen: --mount ") + static_cast<char>('A' + drive) +
                                    ":=" + directory + ": not a directory\n");
            return 2;
        }
    }
    Console& console = platform.console;
    console.mode = options.consoleMode;
    console.assumeYes = options.assumeYes;
    console.outputFd = streams.output;
    console.inputFd = streams.input;
    console.errorFd = streams.error;
    platform.memory.limit = options.memoryLimit;
    return std::nullopt;
}

// PROGRAM as a DOS path; the exit code when it names nothing.
std::optional<std::string> programDosPath(Platform& platform, const HostOptions& options) {
    Console& console = platform.console;
    if (isDosDrivePath(options.program)) {
        if (!resolveDosPath(platform.files, platform.codec, options.program)) {
            consoleNote(console, std::string("regen: drive ") + options.program[0] +
                                     ": is not mounted (see --mount)\n");
            return std::nullopt;
        }
        return options.program;
    }
    struct stat programStat {};
    if (::stat(options.program.c_str(), &programStat) != 0 || S_ISDIR(programStat.st_mode)) {
        consoleNote(console, "regen: PROGRAM " + options.program + ": no such file\n");
        return std::nullopt;
    }
    return hostPathToDos(platform.codec, options.program);
}

// The program's DOS argument vector: its path, then its arguments as DOS text.
std::vector<std::string> dosArgumentsOf(Platform& platform, const HostOptions& options,
                                        const std::string& programPath) {
    std::vector<std::string> dosArguments{programPath};
    for (const auto& argument : options.arguments) {
        if (looksLikeHostPath(argument)) {
            consoleNote(platform.console,
                        "regen: note: the program takes " + argument +
                            " for an option, as DOS did; write a host directory as C:" + argument +
                            "\n");
        }
        // The program's arguments are DOS text: typed as UTF-8 here, held as Shift-JIS.
        dosArguments.push_back(hostNameToDos(platform.codec, argument));
    }
    return dosArguments;
}

// The English line on standard error that says how a run that did not complete ended; empty
// for one that did.
std::string endingLine(Platform& platform, const std::string& program, const RunOutcome& outcome) {
    switch (outcome.how) {
        case RunEnd::Completed:
            return {};
        case RunEnd::Interrupted:
            return "regen: interrupted\n";
        case RunEnd::AnsweredNo:
            return "regen: stopped: the question was answered no (--yes answers yes)\n";
        case RunEnd::Refused:
        case RunEnd::Failed:
            break;
    }
    if (!outcome.failure) {
        return "regen: stopped: the program showed its usage\n";
    }
    return "regen: error: " + program + ": " + describeFailure(platform.codec, *outcome.failure) +
           "\n";
}

// Puts the diskettes in their drives, runs the program and says what the drives lacked.
int runWithDiskettes(Platform& platform, const HostOptions& options,
                     const std::vector<std::string>& dosArguments) {
    DisketteSetup disketteSetup;
    for (const auto& [drive, file] : options.diskettes) {
        auto attached = setUpDiskette(platform, disketteSetup, drive, file, dosArguments[0]);
        if (!attached) {
            consoleNote(platform.console, "regen: " + attached.error() + "\n");
            finishDisketteSetup(disketteSetup, 2);
            return 2;
        }
    }
    RunOutcome outcome = runProgram(platform, dosArguments);
    consoleFlush(platform.console, platform.codec);
    consoleNote(platform.console, endingLine(platform, options.program, outcome));
    finishDisketteSetup(disketteSetup, outcome.exitCode);
    for (int drive = kDriveA; drive <= kDriveB; ++drive) {
        const DisketteDrive& unit = platform.diskettes.drives[drive];
        if (outcome.exitCode != 0 && unit.soughtWithoutDiskette) {
            const char letter = static_cast<char>('A' + drive);
            consoleNote(platform.console, std::string("regen: drive ") + letter +
                                              ": holds no diskette; give it one with "
                                              "--diskette " +
                                              letter + ":=FILE\n");
        }
    }
    return outcome.exitCode;
}

}  // namespace

HostCommand parseHostCommandLine(const std::vector<std::string>& arguments) {
    CLI::App app{kDescription, "regen"};
    ParsedFlags flags;
    defineOptions(app, flags);
    std::vector<std::string> reversed(arguments.rbegin(), arguments.rend() - 1);
    try {
        app.parse(reversed);
    } catch (const CLI::CallForHelp&) {
        HostCommand command;
        command.text = app.help();
        return command;
    } catch (const CLI::ParseError& error) {
        return failure(error.what());
    }
    if (flags.showVersion) {
        HostCommand command;
        command.text = std::string("regen ") + REGEN_VERSION + " (program version " +
                       std::string(kVersionText) + ")\n";
        return command;
    }
    HostOptions options;
    if (auto fault = takeDriveOptions(flags, options)) {
        return failure(*fault);
    }
    options.consoleMode = flags.console == "dos" ? ConsoleMode::Dos : ConsoleMode::Utf8;
    options.assumeYes = flags.assumeYes;
    options.memoryLimit = flags.memoryLimit;
    if (auto fault = takeProgram(flags, app.remaining(), options)) {
        return failure(*fault);
    }
    HostCommand command;
    command.options = std::move(options);
    return command;
}

int runHostCommandLine(const std::vector<std::string>& arguments, const HostStreams& streams) {
    HostCommand command = parseHostCommandLine(arguments);
    if (!command.options) {
        note(command.textIsError ? streams.error : streams.output, command.text);
        return command.exitCode;
    }
    const HostOptions& options = *command.options;
    Platform platform;
    if (auto refused = setUpPlatform(platform, options, streams)) {
        return *refused;
    }
    auto programPath = programDosPath(platform, options);
    if (!programPath) {
        return 2;
    }
    std::vector<std::string> dosArguments = dosArgumentsOf(platform, options, *programPath);
    watchInterrupts();
    if (options.report) {
        return reportPackage(platform, *programPath, *options.report, streams.output);
    }
    return runWithDiskettes(platform, options, dosArguments);
}

}  // namespace regen
