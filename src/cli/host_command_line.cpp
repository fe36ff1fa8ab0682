// Host command line parsing and the set-up of the machine the program runs on.
#include "cli/host_command_line.h"

#include <sys/stat.h>
#include <CLI/CLI.hpp>

#include <cstdio>

#include "app/run.h"
#include "cli/diskette_setup.h"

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

}  // namespace

HostCommand parseHostCommandLine(const std::vector<std::string>& arguments) {
    CLI::App app{kDescription, "regen"};
    app.footer(kFooter);
    app.prefix_command();
    std::vector<std::string> mounts;
    std::vector<std::string> diskettes;
    std::string console = "utf-8";
    bool assumeYes = false;
    bool showVersion = false;
    std::size_t memoryLimit = 0;
    app.add_option("--mount", mounts,
                   "X:=DIR: drive X: (A to Z) is the host directory DIR. C: is the host file "
                   "system, its current directory the working directory")
        ->type_name("X:=DIR")
        ->expected(1)
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)
        ->allow_extra_args(false);
    app.add_option("--diskette", diskettes,
                   "X:=FILE: drive X: (A or B) holds FILE as its diskette for sector access: an "
                   "image file or a block device. A FILE that does not exist is created as a "
                   "blank formatted diskette of the type the package's image needs, so that the "
                   "regenerated image is the original byte for byte")
        ->type_name("X:=FILE")
        ->expected(1)
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)
        ->allow_extra_args(false);
    app.add_option("--console", console,
                   "utf-8 (default): text converted for this terminal, control characters shown "
                   "visibly; dos: the bytes exactly as DOS wrote them (Shift-JIS, CR LF)")
        ->check(CLI::IsMember({"utf-8", "dos"}))
        ->type_name("MODE");
    app.add_flag("--yes", assumeYes,
                 "answer every question with yes and pass every 'press Enter' prompt; standard "
                 "input is not read");
    app.add_option("--memory-limit", memoryLimit,
                   "cap the memory the program may allocate, in bytes (for low-memory tests)")
        ->type_name("BYTES")
        ->check(CLI::PositiveNumber);
    bool list = false;
    bool json = false;
    bool test = false;
    auto* listFlag = app.add_flag("--list", list,
                                  "show what the package holds and write nothing: volumes, "
                                  "prologue and epilogue, every file with its size, DOS date, "
                                  "time and attributes, or the diskette image's type");
    app.add_flag("--json", json, "with --list: the same as JSON")->needs(listFlag);
    app.add_flag("--test", test,
                 "check every volume, block and record of the package and write nothing: exit "
                 "0 when all is sound, else 1 with the program's own failure text")
        ->excludes(listFlag);
    app.add_flag("--version", showVersion, "show the version and exit");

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
    if (showVersion) {
        HostCommand command;
        command.text = std::string("regen ") + REGEN_VERSION + " (program version " +
                       std::string(kVersionText) + ")\n";
        return command;
    }
    HostOptions options;
    for (const auto& mount : mounts) {
        auto assignment = parseDriveAssignment(mount);
        if (!assignment) {
            return failure("--mount takes X:=DIR with a drive letter A to Z: " + mount);
        }
        options.mounts.push_back(*assignment);
    }
    for (const auto& diskette : diskettes) {
        auto assignment = parseDriveAssignment(diskette);
        if (!assignment || assignment->first > kDriveB) {
            return failure("--diskette takes A:=FILE or B:=FILE: " + diskette);
        }
        for (const auto& [drive, file] : options.diskettes) {
            if (drive == assignment->first) {
                return failure(std::string("--diskette gives drive ") +
                               static_cast<char>('A' + drive) + ": twice");
            }
        }
        options.diskettes.push_back(*assignment);
    }
    options.consoleMode = console == "dos" ? ConsoleMode::Dos : ConsoleMode::Utf8;
    options.assumeYes = assumeYes;
    options.memoryLimit = memoryLimit;
    std::vector<std::string> rest = app.remaining();
    if (!rest.empty() && rest[0] == "--") {
        rest.erase(rest.begin());
    }
    if (rest.empty()) {
        return failure("no PROGRAM given");
    }
    if (rest[0].size() > 1 && rest[0][0] == '-') {
        return failure("unknown option " + rest[0]);
    }
    options.program = rest[0];
    options.arguments.assign(rest.begin() + 1, rest.end());
    if (list || test) {
        if (!options.arguments.empty()) {
            return failure(std::string(list ? "--list" : "--test") +
                           " takes the PROGRAM alone, without its arguments");
        }
        options.report = test   ? PackageReport::Test
                         : json ? PackageReport::ListJson
                                : PackageReport::List;
    }
    HostCommand command;
    command.options = std::move(options);
    return command;
}

int runHostCommandLine(const std::vector<std::string>& arguments, int outputFd, int inputFd) {
    HostCommand command = parseHostCommandLine(arguments);
    if (!command.options) {
        std::fputs(command.text.c_str(), command.textIsError ? stderr : stdout);
        std::fflush(command.textIsError ? stderr : stdout);
        return command.exitCode;
    }
    HostOptions& options = *command.options;
    Platform platform;
    if (!textCodecReady(platform.codec)) {
        std::fputs("regen: this system cannot convert code page 932 (Shift-JIS) text\n", stderr);
        return 1;
    }
    if (!initDosFiles(platform.files, platform.codec)) {
        std::fputs("regen: cannot read the working directory\n", stderr);
        return 1;
    }
    for (const auto& [drive, directory] : options.mounts) {
        if (!mountDosDrive(platform.files, drive, directory)) {
            std::fprintf(stderr, "regen: --mount %c:=%s: not a directory\n", 'A' + drive,
                         directory.c_str());
            return 2;
        }
    }
    platform.console.mode = options.consoleMode;
    platform.console.assumeYes = options.assumeYes;
    platform.console.outputFd = outputFd;
    platform.console.inputFd = inputFd;
    platform.memory.limit = options.memoryLimit;

    std::string programPath;
    if (isDosDrivePath(options.program)) {
        auto host = resolveDosPath(platform.files, platform.codec, options.program);
        if (!host) {
            std::fprintf(stderr, "regen: drive %c: is not mounted (see --mount)\n",
                         options.program[0]);
            return 2;
        }
        programPath = options.program;
    } else {
        struct stat programStat {};
        if (::stat(options.program.c_str(), &programStat) != 0 || S_ISDIR(programStat.st_mode)) {
            std::fprintf(stderr, "regen: PROGRAM %s: no such file\n", options.program.c_str());
            return 2;
        }
        programPath = hostPathToDos(platform.codec, options.program);
    }
    std::vector<std::string> dosArguments;
    dosArguments.push_back(programPath);
    for (const auto& argument : options.arguments) {
        if (looksLikeHostPath(argument)) {
            std::fprintf(stderr,
                         "regen: note: the program takes %s for an option, as DOS did; write a "
                         "host directory as C:%s\n",
                         argument.c_str(), argument.c_str());
        }
        // The program's arguments are DOS text: typed as UTF-8 here, held as Shift-JIS.
        dosArguments.push_back(hostNameToDos(platform.codec, argument));
    }
    if (options.report) {
        return reportPackage(platform, programPath, *options.report, outputFd);
    }
    DisketteSetup disketteSetup;
    for (const auto& [drive, file] : options.diskettes) {
        std::string failureText;
        if (!setUpDiskette(platform, disketteSetup, drive, file, programPath, failureText)) {
            std::fprintf(stderr, "regen: %s\n", failureText.c_str());
            finishDisketteSetup(disketteSetup, 2);
            return 2;
        }
    }
    int exitCode = runProgram(platform, dosArguments);
    consoleFlush(platform.console, platform.codec);
    finishDisketteSetup(disketteSetup, exitCode);
    for (int drive = kDriveA; drive <= kDriveB; ++drive) {
        const DisketteDrive& unit = platform.diskettes.drives[drive];
        if (exitCode != 0 && unit.soughtWithoutDiskette) {
            std::fprintf(stderr,
                         "regen: drive %c: holds no diskette; give it one with "
                         "--diskette %c:=FILE\n",
                         'A' + drive, 'A' + drive);
        }
    }
    return exitCode;
}

}  // namespace regen
