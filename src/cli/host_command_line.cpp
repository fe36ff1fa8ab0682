// Host command line parsing and the set-up of the machine the program runs on.
#include "cli/host_command_line.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>

#include "app/diskette_setup.h"
#include "app/extract.h"
#include "app/run.h"
#include "cli/identify.h"
#include "cli/json_text.h"
#include "host/system.h"

namespace regen {

namespace {

constexpr const char* kHelp =
    "Usage: regen [OPTION...] PROGRAM [ARGUMENT...]\n"
    "       regen --list [--json] [OPTION...] PROGRAM...\n"
    "       regen --test [OPTION...] PROGRAM...\n"
    "       regen --extract DIR [OPTION...] PROGRAM...\n"
    "       regen --identify [--json] FILE...\n"
    "\n"
    "Recreates what an old self-regenerating DOS package holds: a diskette image, sector by\n"
    "sector, or a set of files with their DOS dates and attributes. PROGRAM is the package's\n"
    "program file (volume 1); its companion .DAT files are looked up beside it. Every ARGUMENT\n"
    "after PROGRAM is the program's own command line, as on DOS: the target (a directory, a:\n"
    "or b:) and /debug for a log file beside the program. C: is this system's root: write\n"
    "an absolute directory as C:/home/me/out, or in single quotes as 'C:\\home\\me\\out'.\n"
    "\n"
    "Options:\n"
    "  --yes                answer every question yes and pass every 'press Enter' prompt;\n"
    "                       standard input is not read\n"
    "  -q, --quiet          show only questions, prompts and failures (with --yes a complete\n"
    "                       run shows nothing but the package's own texts)\n"
    "  --overwrite          replace existing files, read-only ones too\n"
    "  --keep-existing      leave every existing file as it is (and say so)\n"
    "  --mount X:=DIR       drive X: (A to Z) is the directory DIR\n"
    "  --diskette X:=FILE[,FILE...]\n"
    "                       drive A: or B: holds FILE, an image file or a block device, as its\n"
    "                       diskette, its sectors and its FAT file system; a FILE that does\n"
    "                       not exist is made a blank diskette of the type the package needs,\n"
    "                       so the image comes back byte for byte. Several FILEs are a stack:\n"
    "                       at a prompt the one that holds the file asked for goes in, the\n"
    "                       last one for the diskette being written\n"
    "  --list               show what the package holds and write nothing (for a diskette\n"
    "                       image, the files on it too)\n"
    "  --json               with --list or --identify: the same as JSON\n"
    "  --test               check every volume, block and record; write nothing\n"
    "  --extract DIR        write the files the package holds under DIR, answering yes: a\n"
    "                       file set as a run with target DIR makes it, a diskette image's\n"
    "                       files from its file system (with several PROGRAMs, each under\n"
    "                       DIR/ its base name)\n"
    "  --identify           say of each FILE whether it is a package's program file, a\n"
    "                       companion (which volume of which set) or neither\n"
    "  --lang=ja|en         the language of the program's messages (default: the locale's,\n"
    "                       Japanese for ja..., else English; --console=dos keeps Japanese)\n"
    "  --console=utf-8      (default) text converted for this terminal, control characters\n"
    "                       shown visibly\n"
    "  --console=dos        the bytes exactly as DOS wrote them (Shift-JIS, CR LF)\n"
    "  --threads=N          write up to N small files at once (default: one per processor,\n"
    "                       at most 4); 1 writes one file at a time. The transcript, the log\n"
    "                       and what a failure leaves are the same either way\n"
    "  --memory-limit=BYTES cap the memory the program may use (to try its low-memory paths)\n"
    "  -h, --help           show this help;  --version  show the version\n"
    "\n"
    "Examples:\n"
    "  regen DRIVER.EXE out                 the files of DRIVER.EXE, under ./out\n"
    "  regen --yes DRIVER.EXE out           the same, answering every question yes\n"
    "  regen DRIVER.EXE C:/home/me/driver   an absolute directory: C: is the root\n"
    "  regen --mount A:=floppy 'A:\\REGEN.EXE' 'C:\\tmp\\out'\n"
    "                                       the program run from drive A:, the folder floppy\n"
    "  regen --yes --diskette A:=disk.img DISK.EXE a:\n"
    "                                       the diskette image back, byte for byte, as disk.img\n"
    "  regen --test DRIVER.EXE              is every volume, block and record sound?\n"
    "  regen --extract files DISK.EXE       the files on DISK.EXE's diskette, under ./files\n"
    "  regen --yes --diskette A:=disk1.img,disk2.img 'A:\\DRIVER.EXE' out\n"
    "                                       a package on two diskette images, no typing\n"
    "  regen --identify --json downloads/*  which files belong to which package?\n"
    "\n"
    "Exit codes: 0 complete; 1 any other ending of the program (its message and a line on\n"
    "standard error say why); 2 a fault of this command line; 130 interrupted.\n";

// What CLI11 fills in before the options are checked and turned into HostOptions.
struct ParsedFlags {
    std::vector<std::string> mounts;
    std::vector<std::string> diskettes;
    std::string console = "utf-8";
    std::string language;  // empty: from the locale
    bool assumeYes = false;
    bool quiet = false;
    bool overwrite = false;
    bool keepExisting = false;
    bool showHelp = false;
    bool showVersion = false;
    std::size_t memoryLimit = 0;
    int threads = 0;  // 0: by the processors
    bool list = false;
    bool json = false;
    bool test = false;
    std::string extract;  // the folder; empty: no extraction
    bool identify = false;
};

bool isDosDrivePath(const std::string& path) {
    return path.size() >= 2 && path[1] == ':' &&
           ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z'));
}

// A program argument that begins with "/" is an option to the program; one that reads like a
// host path is worth a hint, since the program will refuse it.
bool looksLikeHostPath(Host& host, const std::string& argument) {
    return argument.size() > 2 && argument[0] == '/' &&
           (argument.find('/', 1) != std::string::npos ||
            host.status(kWorkingDirectory, argument, true).ok());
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
    app.prefix_command();
    app.set_help_flag();  // the help is this program's own text
    app.add_flag("-h,--help", flags.showHelp);
    app.add_option("--mount", flags.mounts)
        ->expected(1)
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)
        ->allow_extra_args(false);
    app.add_option("--diskette", flags.diskettes)
        ->expected(1)
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)
        ->allow_extra_args(false);
    app.add_option("--console", flags.console)->check(CLI::IsMember({"utf-8", "dos"}));
    app.add_option("--lang", flags.language)->check(CLI::IsMember({"ja", "en"}));
    app.add_flag("--yes", flags.assumeYes);
    app.add_flag("-q,--quiet", flags.quiet);
    app.add_flag("--overwrite", flags.overwrite);
    app.add_flag("--keep-existing", flags.keepExisting);
    app.add_option("--memory-limit", flags.memoryLimit)->check(CLI::PositiveNumber);
    app.add_option("--threads", flags.threads)->check(CLI::Range(1, 64));
    app.add_flag("--list", flags.list);
    app.add_flag("--json", flags.json);
    app.add_flag("--test", flags.test);
    app.add_option("--extract", flags.extract)->expected(1)->allow_extra_args(false);
    app.add_flag("--identify", flags.identify);
    app.add_flag("--version", flags.showVersion);
}

// Options that do not go together; the failure's text when some are given together.
std::optional<std::string> checkCombinations(const ParsedFlags& flags) {
    const int actions =
        int{flags.list} + int{flags.test} + int{!flags.extract.empty()} + int{flags.identify};
    if (actions > 1) {
        return "--list, --test, --extract and --identify do not go together";
    }
    if (flags.json && !flags.list && !flags.identify) {
        return "--json goes with --list or --identify";
    }
    if (flags.overwrite && flags.keepExisting) {
        return "--overwrite and --keep-existing do not go together";
    }
    return std::nullopt;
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
        for (const auto& stack : options.diskettes) {
            if (stack.drive == assignment->first) {
                return std::string("--diskette gives drive ") +
                       static_cast<char>('A' + stack.drive) + ": twice";
            }
        }
        DisketteStack stack{assignment->first, {}};
        std::string_view images = assignment->second;
        while (true) {
            std::size_t comma = images.find(',');
            stack.images.emplace_back(images.substr(0, comma));
            if (stack.images.back().empty()) {
                return "--diskette names an empty image: " + diskette;
            }
            if (comma == std::string_view::npos) {
                break;
            }
            images.remove_prefix(comma + 1);
        }
        options.diskettes.push_back(std::move(stack));
    }
    return std::nullopt;
}

// PROGRAM and its arguments, from what CLI11 left over (for a report, extraction or
// identification: every PROGRAM or FILE); the failure's text when they are not there or do not
// suit the action asked for.
std::optional<std::string> takeProgram(ParsedFlags& flags, std::vector<std::string> rest,
                                       HostOptions& options) {
    if (!rest.empty() && rest[0] == "--") {
        rest.erase(rest.begin());
    }
    if (rest.empty()) {
        return flags.identify ? "no FILE given" : "no PROGRAM given";
    }
    if (rest[0].size() > 1 && rest[0][0] == '-') {
        return "unknown option " + rest[0];
    }
    const bool batch = flags.list || flags.test || !flags.extract.empty() || flags.identify;
    if (!batch) {
        options.program = rest[0];
        options.arguments.assign(rest.begin() + 1, rest.end());
        return std::nullopt;
    }
    // A report's own option may stand behind its files too: regen --list X --json.
    std::erase_if(rest, [&](const std::string& argument) {
        return argument == "--json" && (flags.json = true);
    });
    for (const auto& argument : rest) {
        if (argument.size() > 1 && argument[0] == '-' && !flags.identify) {
            return std::string(flags.list   ? "--list"
                               : flags.test ? "--test"
                                            : "--extract") +
                   " takes PROGRAMs alone, without their arguments: " + argument;
        }
    }
    options.program = rest[0];
    options.programs = std::move(rest);
    options.action = flags.identify ? HostAction::Identify
                     : flags.test   ? HostAction::Test
                     : flags.list   ? HostAction::List
                                    : HostAction::Extract;
    options.json = flags.json;
    options.extractTarget = flags.extract;
    return std::nullopt;
}

// The language of the program's messages: as asked, else the locale's as gettext finds it
// (the first of LC_ALL, LC_MESSAGES and LANG that is set: "ja..." is Japanese, anything else
// English). The DOS console speaks Japanese unless asked otherwise, as DOS did.
Language languageOf(const std::string& asked, ConsoleMode console) {
    if (!asked.empty()) {
        return asked == "en" ? Language::English : Language::Japanese;
    }
    if (console == ConsoleMode::Dos) {
        return Language::Japanese;
    }
    for (const char* variable : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        const char* value = std::getenv(variable);
        if (value != nullptr && *value != '\0') {
            return std::string_view(value).starts_with("ja") ? Language::Japanese
                                                             : Language::English;
        }
    }
    return Language::English;
}

void note(Host& host, HostStream stream, const std::string& text) {
    (void)host.writeStream(stream, text, true);  // standard error gone is no reason to stop
}

// The machine the program runs on, as the options set it up; the exit code when it cannot be.
std::optional<int> setUpMachine(Machine& machine, const HostOptions& options) {
    Host& host = machine.host;
    if (!textCodecReady(machine.codec)) {
        note(host, HostStream::Error,
             "regen: this system cannot convert code page 932 (Shift-JIS) text\n");
        return 1;
    }
    if (auto ready = initDosFiles(machine.files); !ready) {
        note(host, HostStream::Error,
             "regen: cannot read the working directory: " + hostErrorText(ready.error().hostError) +
                 "\n");
        return 1;
    }
    for (const auto& [drive, directory] : options.mounts) {
        if (!mountDosDrive(machine.files, drive, directory)) {
            note(host, HostStream::Error,
                 std::string("regen: --mount ") + static_cast<char>('A' + drive) +
                     ":=" + directory + ": not a directory\n");
            return 2;
        }
    }
    Console& console = machine.console;
    console.mode = options.consoleMode;
    console.assumeYes = options.assumeYes;
    console.quiet = options.quiet;
    machine.memory.limit = options.memoryLimit;
    const HostTraits traits = host.traits();
    const int threads = options.writeThreads > 0 ? options.writeThreads
                                                 : defaultWriteThreads(host.processorCount());
    machine.files.writes.threads = threads > 1 && traits.backgroundWrites ? threads : 0;
    machine.files.writes.unnamedFiles = traits.unnamedFiles;
    return std::nullopt;
}

// What a PROGRAM that is no file is, in words.
std::string notAFile(Host& host, const std::string& program) {
    auto entry = host.status(kWorkingDirectory, program, true);
    if (entry) {
        return std::string("is ") + hostEntryWords(entry->type) + ", not a program file";
    }
    if (entry.error().code == ENOENT) {
        return "no such file";
    }
    return hostErrorText(entry.error().code);
}

// PROGRAM as a DOS path; nothing, and a note that says why, when it names nothing.
std::optional<std::string> programDosPath(Machine& machine, const std::string& program) {
    Console& console = machine.console;
    if (isDosDrivePath(program)) {
        if (!resolveDosPath(machine.files, machine.codec, program)) {
            consoleNote(console, std::string("regen: drive ") + program[0] +
                                     ": is not mounted (see --mount)\n");
            return std::nullopt;
        }
        return program;
    }
    auto entry = machine.host.status(kWorkingDirectory, program, true);
    if (!entry || entry->type == HostEntryType::Directory) {
        consoleNote(console,
                    "regen: PROGRAM " + program + ": " + notAFile(machine.host, program) + "\n");
        return std::nullopt;
    }
    return hostPathToDos(machine.host, machine.codec, program);
}

bool sameLettersFolded(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t at = 0; at < a.size(); ++at) {
        if (std::tolower(static_cast<unsigned char>(a[at])) !=
            std::tolower(static_cast<unsigned char>(b[at]))) {
            return false;
        }
    }
    return true;
}

// The directories below `directory` whose names, joined without separators, spell `rest`: the
// first such path, found by following only names that begin what is left.
std::optional<std::vector<std::string>> directorySpelling(Host& host, const std::string& directory,
                                                          std::string_view rest, int depth) {
    if (rest.empty()) {
        return std::vector<std::string>{};
    }
    if (depth <= 0) {
        return std::nullopt;
    }
    std::vector<std::string> candidates;
    if (auto names = host.listDirectory(kWorkingDirectory, directory)) {
        for (std::string& name : *names) {
            if (name.size() <= rest.size() &&
                sameLettersFolded(name, rest.substr(0, name.size()))) {
                candidates.push_back(std::move(name));
            }
        }
    }
    for (const auto& name : candidates) {
        const std::string path = childHostPath(host, directory, name);
        auto entry = host.status(kWorkingDirectory, path, true);
        if (entry && entry->type == HostEntryType::Directory) {
            if (auto found = directorySpelling(host, path, rest.substr(name.size()), depth - 1)) {
                found->insert(found->begin(), name);
                return found;
            }
        }
    }
    return std::nullopt;
}

// An argument like c:tmpout that bash has made of c:\tmp\out, taking its backslashes: a drive,
// no separator, and an existing absolute directory of C: (whose root is `root` on the host)
// that the rest spells.
std::optional<std::string> strippedOfBackslashes(Host& host, const std::string& argument,
                                                 const std::string& root) {
    constexpr int kDeepest = 8;
    if (argument.size() < 3 || argument[1] != ':' || (argument[0] != 'c' && argument[0] != 'C') ||
        argument.find_first_of("\\/") != std::string::npos) {
        return std::nullopt;
    }
    auto found = directorySpelling(host, root, std::string_view(argument).substr(2), kDeepest);
    if (!found) {
        return std::nullopt;
    }
    std::string dos = argument.substr(0, 2);
    for (const std::string& name : *found) {
        dos += '\\';
        dos += name;
    }
    return dos;
}

// The program's DOS argument vector: its path, then its arguments as DOS text.
std::vector<std::string> dosArgumentsOf(Machine& machine, const HostOptions& options,
                                        const std::string& programPath) {
    std::vector<std::string> dosArguments{programPath};
    for (const auto& argument : options.arguments) {
        if (auto meant = strippedOfBackslashes(machine.host, argument,
                                               machine.files.drives[kDriveC].hostRoot)) {
            consoleNote(machine.console,
                        "regen: note: " + argument + " may be " + *meant +
                            " with its backslashes taken by the shell; write it in single "
                            "quotes ('" +
                            *meant + "') or with slashes\n");
        }
        if (looksLikeHostPath(machine.host, argument)) {
            consoleNote(machine.console,
                        "regen: note: the program takes " + argument +
                            " for an option, as DOS did; write a host directory as C:" + argument +
                            "\n");
        }
        // The program's arguments are DOS text: typed as UTF-8 here, held as Shift-JIS.
        dosArguments.push_back(hostNameToDos(machine.codec, argument));
    }
    return dosArguments;
}

// The drive the program's target names (0 = A:), as the program takes its arguments: the first
// one that is no option; -1 when it names none.
int targetDriveOf(const std::vector<std::string>& dosArguments) {
    for (std::size_t at = 1; at < dosArguments.size(); ++at) {
        const std::string& argument = dosArguments[at];
        if (!argument.empty() && (argument[0] == '/' || argument[0] == '-')) {
            continue;
        }
        if (isDosDrivePath(argument)) {
            return std::toupper(static_cast<unsigned char>(argument[0])) - 'A';
        }
        return -1;
    }
    return -1;
}

// Makes the blanks the run needs, runs the program and says what the drives lacked.
int runWithDiskettes(Machine& machine, const HostOptions& options, DisketteSetup& disketteSetup,
                     const std::vector<std::string>& dosArguments) {
    if (auto made = makeMissingDiskettes(machine, disketteSetup, dosArguments[0],
                                         targetDriveOf(dosArguments));
        !made) {
        consoleNote(machine.console, "regen: " + made.error() + "\n");
        finishDisketteSetup(machine, disketteSetup, 2);
        return 2;
    }
    RunOutcome outcome = runProgram(machine, dosArguments, options.settings);
    consoleFlush(machine.console, machine.codec);
    consoleNote(machine.console, endingLine(machine, options.program, outcome));
    finishDisketteSetup(machine, disketteSetup, outcome.exitCode);
    for (int drive = kDriveA; drive <= kDriveB; ++drive) {
        const DisketteDrive& unit = machine.diskettes.drives[drive];
        if (outcome.exitCode != 0 && unit.soughtWithoutDiskette) {
            const char letter = static_cast<char>('A' + drive);
            consoleNote(machine.console, std::string("regen: drive ") + letter +
                                             ": holds no diskette; give it one with "
                                             "--diskette " +
                                             letter + ":=FILE\n");
        }
    }
    return outcome.exitCode;
}

// The base name of a PROGRAM as given, for its own folder under --extract's: DRIVER for
// A:\\DRIVER.EXE or disks/driver.exe.
std::string programFolderName(const std::string& program) {
    std::size_t start = program.find_last_of("/\\:");
    std::string name = program.substr(start == std::string::npos ? 0 : start + 1);
    if (std::size_t dot = name.rfind('.'); dot != std::string::npos && dot > 0) {
        name.erase(dot);
    }
    return name.empty() ? "PROGRAM" : name;
}

int reportOne(Machine& machine, const HostOptions& options, const std::string& program,
              const std::string& programPath, bool inArray) {
    const PackageReport report = options.action == HostAction::Test ? PackageReport::Test
                                 : options.json                     ? PackageReport::ListJson
                                                                    : PackageReport::List;
    PackageReportRequest request{programPath, program, report, options.settings.language};
    request.inArray = inArray;
    return reportPackage(machine, request);
}

// Extracts one package into `folder` and says how it went.
int extractOne(Machine& machine, const HostOptions& options, const std::string& program,
               const std::string& programPath, const std::string& folder) {
    const ExtractOutcome outcome = extractPackage(
        machine,
        {programPath, hostPathToDos(machine.host, machine.codec, folder), options.settings});
    if (outcome.unreadable) {
        reportUnreadablePackage(
            machine, {programPath, program, PackageReport::Test, options.settings.language},
            *outcome.unreadable);
    } else if (outcome.run) {
        consoleNote(machine.console, endingLine(machine, program, *outcome.run));
    } else if (!outcome.error.empty()) {
        consoleNote(machine.console, "regen: error: " + program + ": " + outcome.error + "\n");
    } else if (!machine.console.quiet) {
        const DisketteExtraction& done = outcome.written;
        std::string line = "regen: " + program + ": " + std::to_string(done.files) +
                           (done.files == 1 ? " file" : " files") + " and " +
                           std::to_string(done.directories) +
                           (done.directories == 1 ? " directory" : " directories") +
                           " from the diskette image written under " + folder;
        if (done.kept > 0) {
            line += ", " + std::to_string(done.kept) +
                    (done.kept == 1 ? " existing file" : " existing files") + " kept";
        }
        note(machine.host, HostStream::Output, line + "\n");
    }
    return outcome.exitCode;
}

// --list, --test or --extract over every PROGRAM, one after another: 0 when every one of
// them succeeded, else 1; 130 as soon as the user interrupts.
int runOverPackages(Machine& machine, const HostOptions& options) {
    Host& host = machine.host;
    const std::vector<std::string>& programs = options.programs;
    const bool jsonArray = options.json && programs.size() > 1;
    int exitCode = 0;
    if (jsonArray) {
        note(host, HostStream::Output, "[");
    }
    for (std::size_t at = 0; at < programs.size(); ++at) {
        const std::string& program = programs[at];
        if (jsonArray && at > 0) {
            note(host, HostStream::Output, ",\n");
        }
        auto programPath = programDosPath(machine, program);
        int result = 1;
        if (!programPath) {
            if (programs.size() == 1) {
                return 2;
            }
            if (options.json) {
                note(host, HostStream::Output,
                     "{\"program\":" + jsonString(program) +
                         ",\"error\":{\"cause\":\"no such file\",\"text\":\"\"}}");
            }
        } else if (options.action == HostAction::Extract) {
            std::string folder = options.extractTarget;
            if (programs.size() > 1) {
                folder += "/" + programFolderName(program);
            }
            result = extractOne(machine, options, program, *programPath, folder);
        } else {
            result = reportOne(machine, options, program, *programPath, jsonArray);
        }
        if (result == kInterruptedExitCode || host.interruptRequested()) {
            if (jsonArray) {
                note(host, HostStream::Output, "]\n");
            }
            return kInterruptedExitCode;
        }
        exitCode = std::max(exitCode, result == 0 ? 0 : 1);
    }
    if (jsonArray) {
        note(host, HostStream::Output, "]\n");
    }
    return exitCode;
}

}  // namespace

// The English line on standard error that says how a run that did not complete ended; empty
// for one that did.
std::string endingLine(Machine& machine, const std::string& program, const RunOutcome& outcome) {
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
    return "regen: error: " + program + ": " + describeFailure(machine.codec, *outcome.failure) +
           "\n";
}

HostCommand parseHostCommandLine(const std::vector<std::string>& arguments) {
    CLI::App app{"", "regen"};
    ParsedFlags flags;
    defineOptions(app, flags);
    std::vector<std::string> reversed(arguments.rbegin(), arguments.rend() - 1);
    try {
        app.parse(reversed);
    } catch (const CLI::ParseError& error) {
        return failure(error.what());
    }
    if (flags.showHelp) {
        HostCommand command;
        command.text = kHelp;
        return command;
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
    options.quiet = flags.quiet;
    options.memoryLimit = flags.memoryLimit;
    options.writeThreads = flags.threads;
    options.settings.replaceReadOnly = flags.overwrite;
    options.settings.keepExisting = flags.keepExisting;
    options.settings.language = languageOf(flags.language, options.consoleMode);
    if (auto fault = takeProgram(flags, app.remaining(), options)) {
        return failure(*fault);
    }
    if (auto fault = checkCombinations(flags)) {
        return failure(*fault);
    }
    HostCommand command;
    command.options = std::move(options);
    return command;
}

int runCommandLine(Host& host, const std::vector<std::string>& arguments) {
    HostCommand command = parseHostCommandLine(arguments);
    if (!command.options) {
        note(host, command.textIsError ? HostStream::Error : HostStream::Output, command.text);
        return command.exitCode;
    }
    return runHostOptions(host, *command.options);
}

int runHostOptions(Host& host, const HostOptions& options) {
    Machine machine(host);
    if (auto refused = setUpMachine(machine, options)) {
        return *refused;
    }
    if (options.action == HostAction::Identify) {
        return identifyFiles(machine, options.programs, options.json);
    }
    DisketteSetup disketteSetup;
    std::vector<int> mounted;
    for (const auto& [drive, directory] : options.mounts) {
        mounted.push_back(drive);
    }
    if (auto attached = attachDiskettes(machine, disketteSetup, options.diskettes, mounted);
        !attached) {
        consoleNote(machine.console, "regen: " + attached.error() + "\n");
        return 2;
    }
    if (options.action != HostAction::Run) {
        host.watchInterrupts();
        return runOverPackages(machine, options);
    }
    auto programPath = programDosPath(machine, options.program);
    if (!programPath) {
        return 2;
    }
    std::vector<std::string> dosArguments = dosArgumentsOf(machine, options, *programPath);
    host.watchInterrupts();
    return runWithDiskettes(machine, options, disketteSetup, dosArguments);
}

int runHostCommandLine(const std::vector<std::string>& arguments, const HostStreams& streams) {
    std::unique_ptr<Host> host =
        makeSystemHost(SystemStreams{streams.input, streams.output, streams.error});
    return runCommandLine(*host, arguments);
}

}  // namespace regen
