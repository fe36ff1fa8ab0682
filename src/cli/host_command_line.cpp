// Host command line parsing and the set-up of the machine the program runs on.
#include "cli/host_command_line.h"

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <map>
#include <mutex>
#include <thread>

#include "app/diskette_setup.h"
#include "app/extract.h"
#include "app/package_contents.h"
#include "app/run.h"
#include "cli/identify.h"
#include "cli/json_text.h"
#include "cli/output.h"
#include "cli/progress.h"
#include "container/volume_identity.h"
#include "format/visible_text.h"
#include "host/memory/memory_host.h"
#include "host/system.h"

namespace regen {

namespace {

constexpr const char* kHelp =
    "Usage: regen [OPTION...] PROGRAM [ARGUMENT...]\n"
    "       regen --list [--json] [OPTION...] PROGRAM...\n"
    "       regen --test [OPTION...] PROGRAM...\n"
    "       regen --extract OUT [OPTION...] PROGRAM...\n"
    "       regen --identify [--json] FILE...\n"
    "\n"
    "Recreates what an old self-regenerating DOS package holds: a diskette image, sector by\n"
    "sector, or a set of files with their DOS dates and attributes. PROGRAM is the package's\n"
    "program file (volume 1); its companion .DAT files are looked up beside it. Every ARGUMENT\n"
    "after PROGRAM is the program's own command line, as on DOS: the target (a directory, a:\n"
    "or b:) and /debug for a log file beside the program. C: is this system's root: write\n"
    "an absolute directory as C:/home/me/out, or give it as -C /home/me/out. Options go\n"
    "before PROGRAM. PROGRAM - reads a one-volume package from standard input.\n"
    "\n"
    "Options:\n"
    "  --yes                answer every question yes and pass every 'press Enter' prompt;\n"
    "                       standard input is not read\n"
    "  -q, --quiet          show only questions, prompts and failures (with --yes a complete\n"
    "                       run shows nothing but the package's own texts)\n"
    "  -C DIR, --directory DIR\n"
    "                       DIR (a folder of this system) is the target of the run, and the\n"
    "                       folder --extract writes to or below\n"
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
    "  --extract OUT        write the files the package holds, answering yes: under the\n"
    "                       folder OUT, into the archive OUT.zip, OUT.tar, OUT.tar.gz or\n"
    "                       OUT.tar.xz, or with - as a tar to standard output (with several\n"
    "                       PROGRAMs, each under its base name). No existing file is\n"
    "                       replaced unasked: on a terminal it asks, else it stops before\n"
    "                       writing anything unless --overwrite or --keep-existing says\n"
    "  --format=FORMAT      with --extract: zip, tar, tar.gz or tar.xz, whatever OUT's name\n"
    "  --image              with --extract to an archive: a diskette package gives its image\n"
    "                       (NAME.img), not the files on it\n"
    "  --jobs=N             with --list, --test, --extract or --identify: N PROGRAMs at once\n"
    "                       (default: one per processor); results in the order given\n"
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
    "  regen --extract driver.zip DRIVER.EXE\n"
    "                                       the files as a ZIP, DOS dates and attributes kept\n"
    "  regen --extract - DRIVER.EXE | tar -tv   the files as a tar on standard output\n"
    "  regen --yes --diskette A:=disk1.img,disk2.img 'A:\\DRIVER.EXE' out\n"
    "                                       a package on two diskette images, no typing\n"
    "  regen --identify --json downloads/*  which files belong to which package?\n"
    "\n"
    "Exit codes: 0 complete; 1 any other ending of the program (its message and a line on\n"
    "standard error say why); 2 a fault of this command line; 130 interrupted.\n";

// The options as the arguments give them, before they are checked together and turned into
// HostOptions.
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
    int threads = 0;    // 0: by the processors
    unsigned jobs = 0;  // 0: by the processors
    bool list = false;
    bool json = false;
    bool test = false;
    bool identify = false;
    bool image = false;
    std::optional<std::string> extract;  // given: its folder or archive, empty when none
    std::string format;                  // --format
    std::optional<std::string> directory;
    std::vector<std::string> operands;  // PROGRAM..., or PROGRAM and the program's arguments
};

bool isDosDrivePath(std::string_view path) {
    return path.size() >= 2 && path[1] == ':' &&
           ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z'));
}

// A host path that names its place whatever the working directory: /x, \\x or X:x.
bool isAbsoluteHostPath(std::string_view path) {
    return path.starts_with('/') || path.starts_with('\\') || isDosDrivePath(path);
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
    command.text = "regen: " + visibleText(text) + "\nTry 'regen --help' for more information.\n";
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

// How an option takes its value.
enum class OptionValue : std::uint8_t {
    None,      // a flag
    Required,  // the rest of the argument after '=', else the next argument, whatever it is
    Target,    // --extract: as Required, but an option standing next is no value
};

struct OptionSpec {
    std::string_view name;       // "--mount"
    std::string_view shortName;  // "-C", or empty
    OptionValue value = OptionValue::None;
    std::string_view needs;  // what the option's value is, for a value that is missing or bad
};

constexpr OptionSpec kOptions[] = {
    {"--help", "-h", OptionValue::None, ""},
    {"--version", "", OptionValue::None, ""},
    {"--yes", "", OptionValue::None, ""},
    {"--quiet", "-q", OptionValue::None, ""},
    {"--overwrite", "", OptionValue::None, ""},
    {"--keep-existing", "", OptionValue::None, ""},
    {"--mount", "", OptionValue::Required, "--mount takes X:=DIR with a drive letter A to Z"},
    {"--diskette", "", OptionValue::Required, "--diskette takes A:=FILE or B:=FILE"},
    {"--console", "", OptionValue::Required, "--console takes utf-8 or dos"},
    {"--lang", "", OptionValue::Required, "--lang takes ja or en"},
    {"--memory-limit", "", OptionValue::Required, "--memory-limit takes a number of bytes"},
    {"--threads", "", OptionValue::Required, "--threads takes a number from 1 to 64"},
    {"--jobs", "-j", OptionValue::Required, "--jobs takes a number from 1 to 256"},
    {"--list", "", OptionValue::None, ""},
    {"--json", "", OptionValue::None, ""},
    {"--test", "", OptionValue::None, ""},
    {"--identify", "", OptionValue::None, ""},
    {"--extract", "", OptionValue::Target, "--extract needs a folder or an archive name"},
    {"--format", "", OptionValue::Required, "--format takes zip, tar, tar.gz or tar.xz"},
    {"--image", "", OptionValue::None, ""},
    {"--directory", "-C", OptionValue::Required, "-C (--directory) needs a folder"},
};

// The option an argument names ("--mount=A:=x", "-C", "-Cdir", "-j4"), with the value it
// carries itself; nothing when it names none of regen's options.
std::optional<std::pair<const OptionSpec*, std::optional<std::string>>> optionOf(
    std::string_view argument) {
    for (const OptionSpec& spec : kOptions) {
        if (argument.starts_with("--")) {
            const std::size_t equals = argument.find('=');
            if (argument.substr(0, equals) == spec.name) {
                return std::make_pair(
                    &spec, equals == std::string_view::npos
                               ? std::nullopt
                               : std::optional<std::string>(argument.substr(equals + 1)));
            }
        } else if (!spec.shortName.empty() && argument.starts_with(spec.shortName)) {
            if (argument.size() == spec.shortName.size()) {
                return std::make_pair(&spec, std::nullopt);
            }
            if (spec.value != OptionValue::None) {
                return std::make_pair(
                    &spec, std::optional<std::string>(argument.substr(spec.shortName.size())));
            }
        }
    }
    return std::nullopt;
}

bool isOptionLike(std::string_view argument) {
    return argument.size() > 1 && argument[0] == '-';
}

// A whole decimal number from `lowest` to `highest`; nothing for anything else.
std::optional<std::uint64_t> numberIn(std::string_view text, std::uint64_t lowest,
                                      std::uint64_t highest) {
    if (text.empty() || text.size() > 19 ||
        text.find_first_not_of("0123456789") != std::string_view::npos) {
        return std::nullopt;
    }
    const std::uint64_t value = std::stoull(std::string(text));
    if (value < lowest || value > highest) {
        return std::nullopt;
    }
    return value;
}

// Takes one option's value into `flags`; the failure's text when it is not one the option
// takes.
std::optional<std::string> takeOptionValue(ParsedFlags& flags, const OptionSpec& spec,
                                           const std::string& value) {
    const std::string_view name = spec.name;
    const std::string bad = std::string(spec.needs) + ", not " + value;
    if (name == "--mount") {
        flags.mounts.push_back(value);
    } else if (name == "--diskette") {
        flags.diskettes.push_back(value);
    } else if (name == "--console") {
        if (value != "utf-8" && value != "dos") {
            return bad;
        }
        flags.console = value;
    } else if (name == "--lang") {
        if (value != "ja" && value != "en") {
            return bad;
        }
        flags.language = value;
    } else if (name == "--memory-limit") {
        auto number = numberIn(value, 1, std::numeric_limits<std::size_t>::max());
        if (!number) {
            return bad;
        }
        flags.memoryLimit = static_cast<std::size_t>(*number);
    } else if (name == "--threads") {
        auto number = numberIn(value, 1, 64);
        if (!number) {
            return bad;
        }
        flags.threads = static_cast<int>(*number);
    } else if (name == "--jobs") {
        auto number = numberIn(value, 1, 256);
        if (!number) {
            return bad;
        }
        flags.jobs = static_cast<unsigned>(*number);
    } else if (name == "--extract") {
        if (value.empty()) {
            return std::string(spec.needs);
        }
        flags.extract = value;
    } else if (name == "--format") {
        if (value != "zip" && value != "tar" && value != "tar.gz" && value != "tar.xz") {
            return bad;
        }
        flags.format = value;
    } else if (name == "--directory") {
        if (value.empty()) {
            return std::string(spec.needs);
        }
        flags.directory = value;
    }
    return std::nullopt;
}

void takeFlag(ParsedFlags& flags, std::string_view name) {
    bool* const flag = name == "--help"            ? &flags.showHelp
                       : name == "--version"       ? &flags.showVersion
                       : name == "--yes"           ? &flags.assumeYes
                       : name == "--quiet"         ? &flags.quiet
                       : name == "--overwrite"     ? &flags.overwrite
                       : name == "--keep-existing" ? &flags.keepExisting
                       : name == "--list"          ? &flags.list
                       : name == "--json"          ? &flags.json
                       : name == "--test"          ? &flags.test
                       : name == "--identify"      ? &flags.identify
                                                   : &flags.image;
    *flag = true;
}

bool isBatch(const ParsedFlags& flags) {
    return flags.list || flags.test || flags.extract || flags.identify;
}

// Sorts the arguments (without the program's name) into options and operands. Options stand
// before PROGRAM; after it, a run's arguments are the program's own, and a verb over many
// PROGRAMs takes its options among them too. The failure's text for an argument that is no
// option of regen's, or an option without the value it needs.
std::optional<std::string> sortArguments(const std::vector<std::string>& arguments,
                                         ParsedFlags& flags) {
    bool optionsEnded = false;
    for (std::size_t at = 0; at < arguments.size(); ++at) {
        const std::string& argument = arguments[at];
        const bool inRun = !flags.operands.empty() && !isBatch(flags);
        if (inRun) {
            // The program's own command line. None of regen's options is one of its switches
            // (it takes /d and /l), so one standing here was meant for regen.
            if (!optionsEnded && optionOf(argument) && argument != "-") {
                return argument +
                       ": options go before PROGRAM (what follows PROGRAM is the "
                       "program's own command line)";
            }
            flags.operands.push_back(argument);
            continue;
        }
        if (optionsEnded || argument == "-" || !isOptionLike(argument)) {
            if (argument == "/?" && flags.operands.empty() && !optionsEnded) {
                flags.showHelp = true;
                continue;
            }
            flags.operands.push_back(argument);
            continue;
        }
        if (argument == "--") {
            optionsEnded = true;
            continue;
        }
        auto option = optionOf(argument);
        if (!option) {
            return "unknown option " + argument;
        }
        const auto& [spec, inlineValue] = *option;
        if (spec->value == OptionValue::None) {
            if (inlineValue) {
                return std::string(spec->name) + " takes no value";
            }
            takeFlag(flags, spec->name);
            continue;
        }
        std::optional<std::string> value = inlineValue;
        if (!value && at + 1 < arguments.size() &&
            (spec->value == OptionValue::Required || !isOptionLike(arguments[at + 1]))) {
            value = arguments[++at];
        }
        if (!value) {
            if (spec->value == OptionValue::Target) {
                flags.extract = std::string();  // the folder comes from -C, if it is given
                continue;
            }
            return std::string(spec->needs);
        }
        if (auto fault = takeOptionValue(flags, *spec, *value)) {
            return fault;
        }
    }
    return std::nullopt;
}

// Options that do not go together, or do not go with what was asked; the failure's text.
std::optional<std::string> checkCombinations(const ParsedFlags& flags) {
    const int actions =
        int{flags.list} + int{flags.test} + int{flags.extract.has_value()} + int{flags.identify};
    if (actions > 1) {
        return "--list, --test, --extract and --identify do not go together";
    }
    if (flags.json && !flags.list && !flags.identify) {
        return "--json goes with --list or --identify";
    }
    if (flags.overwrite && flags.keepExisting) {
        return "--overwrite and --keep-existing do not go together";
    }
    if (!flags.extract && !flags.format.empty()) {
        return "--format goes with --extract";
    }
    if (!flags.extract && flags.image) {
        return "--image goes with --extract";
    }
    if (flags.directory && (flags.list || flags.test || flags.identify)) {
        return "-C (--directory) goes with a run or --extract";
    }
    if (flags.jobs != 0 && !isBatch(flags)) {
        return "--jobs goes with --list, --test, --extract or --identify";
    }
    if (flags.extract && flags.extract->empty() && !flags.directory) {
        return "--extract needs a folder or an archive name";
    }
    return std::nullopt;
}

ArchiveFormat archiveFormatNamed(std::string_view name) {
    return name == "zip"      ? ArchiveFormat::Zip
           : name == "tar.gz" ? ArchiveFormat::TarGzip
           : name == "tar.xz" ? ArchiveFormat::TarXz
                              : ArchiveFormat::Tar;
}

// Where --extract writes: a folder, an archive by its name's ending or --format, or with "-"
// an archive on standard output (a tar unless --format says otherwise); below -C's folder when
// its name is relative. The failure's text when the name and --format disagree.
std::optional<std::string> takeExtractTarget(const ParsedFlags& flags, HostOptions& options) {
    const std::string& named = *flags.extract;
    const std::optional<ArchiveFormat> byName = archiveFormatOfName(named);
    if (!flags.format.empty()) {
        const ArchiveFormat asked = archiveFormatNamed(flags.format);
        if (byName && *byName != asked) {
            return "--format=" + flags.format + " does not go with the archive name " + named;
        }
        options.archive = asked;
    } else if (named == "-") {
        options.archive = ArchiveFormat::Tar;
    } else {
        options.archive = byName;
    }
    options.extractToOutput = named == "-";
    options.extractImage = flags.image;
    if (options.extractToOutput) {
        return std::nullopt;
    }
    if (named.empty()) {
        options.extractTarget = options.directory;
    } else if (!options.directory.empty() && !isAbsoluteHostPath(named)) {
        options.extractTarget = options.directory + "/" + named;
    } else {
        options.extractTarget = named;
    }
    return std::nullopt;
}

// PROGRAM and its arguments, or every PROGRAM or FILE of a verb; the failure's text when they
// are not there or do not suit what was asked.
std::optional<std::string> takeOperands(ParsedFlags& flags, HostOptions& options) {
    std::vector<std::string>& operands = flags.operands;
    if (operands.empty()) {
        return flags.identify ? "no FILE given" : "no PROGRAM given";
    }
    const bool batch = isBatch(flags);
    const auto fromInput = std::count(
        operands.begin(), batch ? operands.end() : operands.begin() + 1, std::string("-"));
    if (fromInput > 0 && (flags.identify || (batch && operands.size() > 1))) {
        return flags.identify ? "--identify takes files, not standard input (-)"
                              : "standard input (-) can be the only PROGRAM";
    }
    options.programFromInput = fromInput > 0;
    if (options.programFromInput && !batch && !flags.assumeYes) {
        return "PROGRAM - reads the package from standard input, where the program's questions "
               "cannot be answered: add --yes";
    }
    options.program = operands[0];
    if (!batch) {
        options.arguments.assign(operands.begin() + 1, operands.end());
        if (flags.directory) {
            for (const std::string& argument : options.arguments) {
                if (!argument.empty() && argument[0] != '/' && argument[0] != '-') {
                    return "-C " + *flags.directory + " gives the target: " + argument +
                           " after PROGRAM names another";
                }
            }
        }
        return std::nullopt;
    }
    options.programs = std::move(operands);
    options.action = flags.identify ? HostAction::Identify
                     : flags.test   ? HostAction::Test
                     : flags.list   ? HostAction::List
                                    : HostAction::Extract;
    options.json = flags.json;
    options.jobs = flags.jobs;
    if (flags.extract) {
        return takeExtractTarget(flags, options);
    }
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

// A job's machine: the command line's, with its files written one at a time (the jobs are
// what runs side by side, and a job's text must go through its own console alone).
bool setUpJobMachine(Machine& machine, const HostOptions& options) {
    if (setUpMachine(machine, options)) {
        return false;
    }
    machine.files.writes.threads = 0;
    return true;
}

bool sameLettersFolded(std::string_view a, std::string_view b);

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

// A name that a companion has: a base name ending in a digit, and .DAT.
bool looksLikeCompanion(std::string_view name) {
    return name.size() > 5 && sameLettersFolded(name.substr(name.size() - 4), ".DAT") &&
           std::isdigit(static_cast<unsigned char>(name[name.size() - 5])) != 0;
}

// The program file beside a companion whose set it belongs to (NAME.* of the same volume count
// and time stamp); empty when there is none.
std::string programOfCompanion(Machine& machine, const std::string& companion,
                               const FileIdentity& identity) {
    Host& host = machine.host;
    const std::size_t slash = companion.find_last_of(host.traits().separator == '\\' ? "/\\" : "/");
    const std::string directory = slash == std::string::npos ? "." : companion.substr(0, slash);
    std::string base = companion.substr(slash == std::string::npos ? 0 : slash + 1);
    base.erase(base.size() - 4);
    while (!base.empty() && std::isdigit(static_cast<unsigned char>(base.back())) != 0) {
        base.pop_back();
    }
    auto names = host.listDirectory(kWorkingDirectory, directory);
    if (!names) {
        return {};
    }
    std::sort(names->begin(), names->end());
    for (const std::string& name : *names) {
        if (name.size() <= base.size() + 1 || name[base.size()] != '.' ||
            !sameLettersFolded(name.substr(0, base.size()), base) ||
            sameLettersFolded(name.substr(base.size()), ".DAT")) {
            continue;
        }
        const std::string path =
            slash == std::string::npos ? name : childHostPath(host, directory, name);
        const FileIdentity candidate =
            identifyVolumeFile(machine, hostPathToDos(host, machine.codec, path));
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

// The host path PROGRAM stands for: the kept copy of standard input for "-".
const std::string& hostProgramPath(const HostOptions& options, const std::string& program) {
    return options.programFromInput && program == "-" ? options.inputProgramPath : program;
}

// PROGRAM as a DOS path; nothing, and a note that says why, when it names no program file: a
// missing file, a directory, a FIFO or device, or a companion.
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
    if (!entry || entry->type != HostEntryType::File) {
        consoleNote(console,
                    "regen: PROGRAM " + program + ": " + notAFile(machine.host, program) + "\n");
        return std::nullopt;
    }
    if (auto companion = companionInsteadOfProgram(machine, program)) {
        consoleNote(console, "regen: PROGRAM " + program + ": " + *companion + "\n");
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
    if (!options.directory.empty()) {
        // -C DIR: the target, as the program takes it.
        dosArguments.push_back(hostPathToDos(machine.host, machine.codec, options.directory));
    }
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

// The base name of a PROGRAM as given: DRIVER for A:\\DRIVER.EXE or disks/driver.exe.
std::string programBaseName(const std::string& program) {
    std::size_t start = program.find_last_of("/\\:");
    std::string name = program.substr(start == std::string::npos ? 0 : start + 1);
    if (std::size_t dot = name.rfind('.'); dot != std::string::npos && dot > 0) {
        name.erase(dot);
    }
    return name;
}

// A base name as one safe folder name: no separator, no character a host refuses or a
// terminal obeys, no dots or spaces at its end (Windows drops them), never "." or "..".
std::string safeFolderName(std::string name) {
    for (char& c : name) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F ||
            std::string_view("/\\:*?\"<>|").find(c) != std::string_view::npos) {
            c = '_';
        }
    }
    while (!name.empty() && (name.back() == '.' || name.back() == ' ')) {
        name.pop_back();
    }
    return name.empty() ? "PACKAGE" : name;
}

// The folders the packages of several PROGRAMs go to below --extract's: each its program
// file's base name made safe, and made unique among them (REGEN, REGEN-2, ...) whatever the
// letter case, as a file system that ignores case would need.
std::vector<std::string> packageFolderNames(const std::vector<std::string>& programs) {
    std::vector<std::string> names;
    for (const std::string& program : programs) {
        const std::string base = safeFolderName(programBaseName(program));
        std::string name = base;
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

int reportOne(Machine& machine, const HostOptions& options, const std::string& program,
              const std::string& programPath) {
    const PackageReport report = options.action == HostAction::Test ? PackageReport::Test
                                 : options.json                     ? PackageReport::ListJson
                                                                    : PackageReport::List;
    PackageReportRequest request{programPath, program, report, options.settings.language};
    request.inArray = true;
    return reportPackage(machine, request);
}

// Where one PROGRAM of --extract goes: a folder of the host, or a folder of the archive.
struct ExtractPlace {
    std::string folder;         // a host path; empty for an archive
    std::string fence;          // the folder no link below is followed in
    std::string archiveFolder;  // "" or "NAME/"
    ArchiveWriter* archive = nullptr;
    bool replaceExisting = false;  // as asked: the files that exist are replaced,
    bool keepExisting = false;     // or kept
};

// Makes the host folder `path` and those above it where they are missing.
HostResult<> makeHostFolders(Host& host, const std::string& path) {
    auto place = host.placeOf(path, false);
    if (!place) {
        return hostFailed(place.error().code);
    }
    std::vector<std::string> components;
    for (const std::string& component : place->components) {
        components.push_back(component);
        const std::string folder = joinHostPath(host, place->root, components);
        auto made = host.makeDirectory(kWorkingDirectory, folder);
        if (!made && made.error().code != EEXIST) {
            return made;
        }
    }
    return kDone;
}

// A file that --extract would replace.
struct ExistingFile {
    std::string path;      // a host path
    std::string readOnly;  // why it may not be written, or empty
};

// Finds `relative` (components between '\' or '/') below the host folder `folder` as DOS finds
// names, whatever their letter case; `listed` keeps each folder's names once read.
std::optional<std::string> existingPath(Host& host, const std::string& folder,
                                        std::string_view relative,
                                        std::map<std::string, std::vector<std::string>>& listed) {
    std::string path = folder;
    std::size_t start = 0;
    while (start <= relative.size()) {
        std::size_t end = relative.find_first_of("\\/", start);
        if (end == std::string_view::npos) {
            end = relative.size();
        }
        const std::string_view component = relative.substr(start, end - start);
        start = end + 1;
        if (component.empty()) {
            continue;
        }
        auto [names, added] = listed.try_emplace(path);
        if (added) {
            if (auto read = host.listDirectory(kWorkingDirectory, path)) {
                names->second = std::move(*read);
            }
        }
        auto found = std::find_if(
            names->second.begin(), names->second.end(),
            [&](const std::string& name) { return sameLettersFolded(name, component); });
        if (found == names->second.end()) {
            return std::nullopt;
        }
        path = childHostPath(host, path, *found);
    }
    return path;
}

// Why an existing file may not be written: the host's own write permission on POSIX, the DOS
// read-only attribute where the file system keeps it; empty when it may.
std::string readOnlyReason(Host& host, const HostStatus& status) {
    if (status.writable) {
        return {};
    }
    return readOnlyWords(host.traits().readOnlyIsAttribute ? 0 : EACCES) + 1;
}

// The files of the package at `programPath` that already stand below `folder`; nothing to
// read when the folder holds nothing.
std::vector<ExistingFile> existingFilesOf(Machine& machine, const HostOptions& options,
                                          const std::string& programPath,
                                          const std::string& folder) {
    Host& host = machine.host;
    auto names = host.listDirectory(kWorkingDirectory, folder);
    if (!names || names->empty()) {
        return {};
    }
    PackageContents contents(host);
    if (readPackageContents(machine, programPath, options.settings.language, true, contents)) {
        return {};  // an unreadable package writes nothing: its turn says why
    }
    std::vector<std::string> paths;
    for (const PackageFile& file : contents.files) {
        paths.push_back(file.path);
    }
    if (contents.fileSystem) {
        for (const FatTreeEntry& entry : contents.fileSystem->entries) {
            if (!entry.directory) {
                paths.push_back(entry.dosPath);
            }
        }
    }
    std::vector<ExistingFile> existing;
    std::map<std::string, std::vector<std::string>> listed;
    for (const std::string& path : paths) {
        if (auto found = existingPath(host, folder, path, listed)) {
            auto status = host.status(kWorkingDirectory, *found, false);
            if (status && status->type != HostEntryType::Directory) {
                existing.push_back({*found, readOnlyReason(host, *status)});
            }
        }
    }
    return existing;
}

// The first few of `files`, for a line.
std::string firstFew(const std::vector<ExistingFile>& files) {
    constexpr std::size_t kNamed = 3;
    std::string text;
    for (std::size_t at = 0; at < files.size() && at < kNamed; ++at) {
        text += (at == 0                  ? ""
                 : at + 1 == files.size() ? " and "
                                          : ", ") +
                visibleText(files[at].path);
    }
    if (files.size() > kNamed) {
        text += " and " + std::to_string(files.size() - kNamed) + " more";
    }
    return text;
}

enum class ReplaceAnswer { Yes, No, All, Quit };

// Asks on the terminal whether the files that exist are replaced; the end of input quits.
ReplaceAnswer askToReplace(Host& host, const std::vector<ExistingFile>& files) {
    std::string listing;
    for (const ExistingFile& file : files) {
        listing += "  " + visibleText(file.path) +
                   (file.readOnly.empty() ? "" : " (" + file.readOnly + ")") + "\n";
    }
    note(host, HostStream::Error, listing);
    while (true) {
        note(host, HostStream::Error,
             "regen: replace " + std::to_string(files.size()) +
                 (files.size() == 1 ? " existing file" : " existing files") +
                 "? [y]es, [n]o (keep them), [a]ll (and of every later PROGRAM), [q]uit: ");
        std::string line;
        char c = 0;
        while (true) {
            auto read = host.readInput(&c, 1, true);
            if (!read && read.error().code == EINTR && !host.interruptRequested()) {
                continue;
            }
            if (!read || *read == 0) {
                note(host, HostStream::Error, "\n");
                return ReplaceAnswer::Quit;
            }
            if (c == '\n') {
                break;
            }
            line += c;
        }
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) {
            line.pop_back();
        }
        if (line == "y" || line == "Y" || line == "yes") {
            return ReplaceAnswer::Yes;
        }
        if (line == "n" || line == "N" || line == "no") {
            return ReplaceAnswer::No;
        }
        if (line == "a" || line == "A" || line == "all") {
            return ReplaceAnswer::All;
        }
        if (line == "q" || line == "Q" || line == "quit") {
            return ReplaceAnswer::Quit;
        }
    }
}

// Opens the archive --extract writes to, at its path or on standard output.
Result<ArchiveWriterHandle, std::string> openArchiveOfOptions(Machine& machine,
                                                              const HostOptions& options) {
    if (!options.extractToOutput) {
        return openArchiveWriter(*options.archive, options.extractTarget, -1);
    }
    Host& host = machine.host;
    Console& console = machine.console;
    return openArchiveStream(
        *options.archive, [&host, &console](std::span<const std::uint8_t> bytes) {
            auto written = host.writeStream(
                HostStream::Output,
                std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), false);
            if (!written) {
                if (console.outputError == 0) {
                    console.outputError = written.error().code;
                }
                return written.error().code;
            }
            return 0;
        });
}

// Opens the archive into `archive`; the exit code when it cannot be.
std::optional<int> openExtractArchive(Machine& machine, const HostOptions& options,
                                      ArchiveWriterHandle& archive) {
    auto opened = openArchiveOfOptions(machine, options);
    if (!opened) {
        consoleNote(machine.console, "regen: error: " + visibleText(opened.error()) + "\n");
        return 1;
    }
    archive = std::move(*opened);
    return std::nullopt;
}

// Where every PROGRAM of --extract goes, the archive opened, and what of the files that exist
// there is replaced: asked on a terminal, else refused unless --overwrite or --keep-existing
// says. Nothing is written before this is settled. The exit code when the extraction ends here.
std::optional<int> planExtraction(Machine& machine, const HostOptions& options,
                                  std::vector<ExtractPlace>& places, ArchiveWriterHandle& archive) {
    Host& host = machine.host;
    const std::vector<std::string>& programs = options.programs;
    const bool several = programs.size() > 1;
    const std::vector<std::string> names = packageFolderNames(programs);
    std::vector<std::vector<ExistingFile>> existing(programs.size());
    if (options.archive) {
        if (!archivesAreWritten()) {
            consoleNote(machine.console, "regen: " + std::string(kNoArchivesText) + "\n");
            return 2;
        }
        if (options.extractToOutput && host.isTerminal(HostStream::Output)) {
            consoleNote(machine.console,
                        "regen: --extract - writes an archive to standard output, "
                        "which is a terminal; redirect it to a file or a pipe\n");
            return 2;
        }
        if (!options.extractToOutput) {
            auto status = host.status(kWorkingDirectory, options.extractTarget, true);
            if (status && status->type == HostEntryType::Directory) {
                consoleNote(machine.console, "regen: --extract " +
                                                 visibleText(options.extractTarget) +
                                                 ": is a directory, not an archive name\n");
                return 2;
            }
            if (status) {
                existing[0].push_back({options.extractTarget, readOnlyReason(host, *status)});
            }
        }
    } else if (options.extractImage) {
        consoleNote(machine.console,
                    "regen: --image goes with an archive (--extract OUT.zip, OUT.tar or -); the "
                    "image itself comes back with --diskette A:=FILE and the target a:\n");
        return 2;
    }
    for (std::size_t at = 0; at < programs.size(); ++at) {
        ExtractPlace& place = places[at];
        if (options.archive) {
            place.archiveFolder = several ? names[at] + "/" : "";
            continue;
        }
        place.fence = options.extractTarget;
        place.folder =
            several ? childHostPath(host, options.extractTarget, names[at]) : options.extractTarget;
        if (options.settings.replaceReadOnly || options.settings.keepExisting) {
            continue;
        }
        MemoryHost quiet;
        Machine looking(host, quiet);
        if (!setUpJobMachine(looking, options)) {
            continue;
        }
        if (auto programPath = programDosPath(looking, hostProgramPath(options, programs[at]))) {
            existing[at] = existingFilesOf(looking, options, *programPath, place.folder);
        }
    }
    if (several && !options.archive) {
        // The folder they all go below is made before they go side by side.
        if (auto made = makeHostFolders(host, options.extractTarget); !made) {
            consoleNote(machine.console, "regen: error: cannot make the directory " +
                                             visibleText(options.extractTarget) + ": " +
                                             hostErrorText(made.error().code) + "\n");
            return 1;
        }
    }
    std::size_t total = 0;
    std::vector<ExistingFile> all;
    for (const auto& files : existing) {
        total += files.size();
        all.insert(all.end(), files.begin(), files.end());
    }
    if (total == 0 || options.settings.replaceReadOnly || options.settings.keepExisting) {
        return options.archive ? openExtractArchive(machine, options, archive) : std::nullopt;
    }
    const bool canAsk = !options.programFromInput && host.isTerminal(HostStream::Input) &&
                        host.isTerminal(HostStream::Error);
    if (!canAsk) {
        consoleNote(machine.console,
                    "regen: error: " + firstFew(all) + (all.size() == 1 ? " exists" : " exist") +
                        ": --extract replaces no file unasked; add --overwrite to replace " +
                        (all.size() == 1 ? "it" : "them") + " or --keep-existing to keep " +
                        (all.size() == 1 ? "it" : "them") + "\n");
        return 1;
    }
    bool replaceAll = false;
    for (std::size_t at = 0; at < programs.size(); ++at) {
        if (existing[at].empty()) {
            continue;
        }
        if (replaceAll) {
            places[at].replaceExisting = true;
            continue;
        }
        if (several && !options.archive) {
            note(host, HostStream::Error, "regen: " + visibleText(programs[at]) + ":\n");
        }
        switch (askToReplace(host, existing[at])) {
            case ReplaceAnswer::All:
                replaceAll = true;
                [[fallthrough]];
            case ReplaceAnswer::Yes:
                places[at].replaceExisting = true;
                break;
            case ReplaceAnswer::No:
                places[at].keepExisting = true;
                break;
            case ReplaceAnswer::Quit:
                note(host, HostStream::Error, "regen: stopped: nothing was written\n");
                return host.interruptRequested() ? kInterruptedExitCode : 1;
        }
    }
    if (options.archive) {
        if (places[0].keepExisting) {
            note(host, HostStream::Error,
                 "regen: " + visibleText(options.extractTarget) + " kept; nothing was written\n");
            return 0;
        }
        return openExtractArchive(machine, options, archive);
    }
    return std::nullopt;
}

// What a finished extraction says on the stream that does not carry an archive.
void sayExtracted(Machine& machine, const HostOptions& options, const std::string& program,
                  const std::string& where, const DisketteExtraction& done, bool archive) {
    if (machine.console.quiet) {
        return;
    }
    std::string line =
        "regen: " + program + ": " + std::to_string(done.files) +
        (done.files == 1 ? " file" : " files") + " and " + std::to_string(done.directories) +
        (done.directories == 1 ? " directory" : " directories") +
        (archive ? " written to " : " from the diskette image written under ") + where;
    if (done.kept > 0) {
        line += ", " + std::to_string(done.kept) +
                (done.kept == 1 ? " existing file" : " existing files") + " kept";
    }
    if (options.extractToOutput) {
        consoleNote(machine.console, line + "\n");
    } else {
        printOutput(machine, line + "\n");
    }
}

// Extracts one package to its place, and says how it went.
int extractOne(Machine& machine, const HostOptions& options, const std::string& program,
               const std::string& programPath, const ExtractPlace& place) {
    RunSettings settings = options.settings;
    settings.replaceReadOnly = settings.replaceReadOnly || place.replaceExisting;
    settings.keepExisting = settings.keepExisting || place.keepExisting;
    ExtractRequest request{programPath, {}, settings, place.archive, place.archiveFolder, {}, {}};
    if (place.archive == nullptr) {
        request.dosTarget = hostPathToDos(machine.host, machine.codec, place.folder);
        request.settings.fence = hostPathToDos(machine.host, machine.codec, place.fence);
    } else if (options.extractImage) {
        request.imageName = safeFolderName(programBaseName(program)) + ".img";
    }
    // One package into an archive shows its files as they go; several show the packages.
    ProgressLine progress = startProgress(machine.console.host, machine.console.quiet,
                                          machine.console.mode == ConsoleMode::Dos, "files", 0, 0);
    if (place.archive != nullptr && options.programs.size() == 1) {
        request.progress = [&](std::uint64_t files, std::uint64_t bytes, std::uint64_t totalFiles,
                               std::uint64_t totalBytes) {
            progress.total = totalFiles;
            progress.totalBytes = totalBytes;
            showProgress(progress, files, bytes);
        };
    }
    const ExtractOutcome outcome = extractPackage(machine, request);
    clearProgress(progress);
    if (outcome.unreadable) {
        reportUnreadablePackage(
            machine, {programPath, program, PackageReport::Test, options.settings.language},
            *outcome.unreadable);
    } else if (outcome.run) {
        consoleNote(machine.console, endingLine(machine, program, *outcome.run));
    } else if (!outcome.error.empty()) {
        consoleNote(machine.console,
                    "regen: error: " + program + ": " + visibleText(outcome.error) + "\n");
    } else if (place.archive != nullptr) {
        sayExtracted(machine, options, program,
                     options.extractToOutput ? "standard output" : options.extractTarget,
                     outcome.written, true);
    } else {
        sayExtracted(machine, options, program, place.folder, outcome.written, false);
    }
    return outcome.exitCode;
}

// The worse of two exit codes: an interrupt before a fault of the command line before a failure.
int worseExitCode(int a, int b) {
    auto rank = [](int code) {
        return code == kInterruptedExitCode ? 3 : code == 2 ? 2 : code == 0 ? 0 : 1;
    };
    return rank(a) >= rank(b) ? a : (b == 0 || b == kInterruptedExitCode || b == 2 ? b : 1);
}

// One PROGRAM's share of a verb over many, on `machine`.
int workOnPackage(Machine& machine, const HostOptions& options, std::size_t at,
                  const std::vector<ExtractPlace>& places) {
    const std::string& program = options.programs[at];
    if (options.action == HostAction::Identify) {
        return identifyFile(machine, program, options.json);
    }
    auto programPath = programDosPath(machine, hostProgramPath(options, program));
    if (!programPath) {
        if (options.json) {
            printOutput(machine,
                        "{\"format\":" + std::to_string(kJsonFormat) +
                            ",\"program\":" + jsonString(visibleText(program)) +
                            ",\"error\":{\"cause\":" + jsonString(notAFile(machine.host, program)) +
                            ",\"text\":\"\"}}");
        }
        return 2;
    }
    if (options.action == HostAction::Extract) {
        if (options.programs.size() > 1 && places[at].archive == nullptr) {
            consoleNote(machine.console,
                        "regen: " + program + " goes into " + places[at].folder + "\n");
        }
        return extractOne(machine, options, program, *programPath, places[at]);
    }
    return reportOne(machine, options, program, *programPath);
}

// The size of a PROGRAM's file, for the progress line; 0 when it has none here.
std::uint64_t programSize(Host& host, const std::string& program) {
    auto status = host.status(kWorkingDirectory, program, true);
    return status && status->type == HostEntryType::File ? status->size : 0;
}

// The progress line of a verb over several PROGRAMs: packages and their bytes.
ProgressLine packagesProgress(Machine& machine, const HostOptions& options) {
    const bool several = options.programs.size() > 1;
    const bool talks = options.action == HostAction::Extract && !options.archive;
    std::uint64_t totalBytes = 0;
    for (const std::string& program : options.programs) {
        totalBytes += several ? programSize(machine.host, program) : 0;
    }
    return startProgress(machine.host, machine.console.quiet || !several || talks,
                         machine.console.mode == ConsoleMode::Dos, "packages",
                         options.programs.size(), totalBytes);
}

// What a job hands back: its exit code and what it printed, in its turn.
struct JobResult {
    bool done = false;
    int exitCode = 0;
    std::string output;
    std::string error;
};

// The number of PROGRAMs worked on at once: --jobs, else one per processor. One at a time
// where they share something: an archive, diskettes, or one PROGRAM alone.
unsigned jobCount(Host& host, const HostOptions& options, bool toArchive) {
    if (toArchive || !options.diskettes.empty() || options.programs.size() < 2) {
        return 1;
    }
    const unsigned asked = options.jobs != 0 ? options.jobs : std::max(1u, host.processorCount());
    return static_cast<unsigned>(std::min<std::size_t>(asked, options.programs.size()));
}

// Runs `work` for every PROGRAM, `jobs` at once, each job on a machine of its own whose
// console is gathered; what each printed is written in the order of the PROGRAMs as soon as it
// and those before it are done. 130 as soon as the user interrupts.
int runJobs(Machine& machine, const HostOptions& options, unsigned jobs,
            const std::function<int(Machine&, std::size_t)>& work) {
    Host& host = machine.host;
    const std::size_t count = options.programs.size();
    int exitCode = 0;
    auto printSeparator = [&](std::size_t at) {
        if (options.json && at > 0) {
            printOutput(machine, ",\n");
        }
    };
    if (jobs <= 1) {
        // The line counts the packages only where they print nothing between them that it
        // would have to make way for: the verbs but --extract to a folder, whose runs talk.
        ProgressLine progress = packagesProgress(machine, options);
        std::uint64_t bytesDone = 0;
        for (std::size_t at = 0; at < count; ++at) {
            printSeparator(at);
            clearProgress(progress);
            const int result = work(machine, at);
            exitCode = worseExitCode(exitCode, result);
            if (result == kInterruptedExitCode || host.interruptRequested()) {
                clearProgress(progress);
                return kInterruptedExitCode;
            }
            bytesDone += programSize(host, options.programs[at]);
            showProgress(progress, at + 1, bytesDone);
        }
        clearProgress(progress);
        return exitCode;
    }
    ProgressLine progress = packagesProgress(machine, options);
    std::uint64_t bytesDone = 0;
    std::vector<JobResult> results(count);
    std::mutex lock;
    std::condition_variable finished;
    std::size_t next = 0;
    unsigned running = jobs;
    auto worker = [&] {
        host.blockInterruptsInThisThread();
        while (true) {
            std::size_t at = 0;
            {
                std::lock_guard<std::mutex> guard(lock);
                if (next == count || host.interruptRequested()) {
                    break;
                }
                at = next++;
            }
            MemoryHost gathered;
            Machine jobMachine(host, gathered);
            JobResult result;
            result.exitCode = setUpJobMachine(jobMachine, options) ? work(jobMachine, at) : 1;
            result.output = std::move(gathered.console.output);
            result.error = std::move(gathered.console.error);
            result.done = true;
            std::lock_guard<std::mutex> guard(lock);
            results[at] = std::move(result);
            finished.notify_all();
        }
        std::lock_guard<std::mutex> guard(lock);
        --running;
        finished.notify_all();
    };
    std::vector<std::thread> threads;
    for (unsigned job = 0; job < jobs; ++job) {
        threads.emplace_back(worker);
    }
    for (std::size_t at = 0; at < count; ++at) {
        JobResult result;
        {
            std::unique_lock<std::mutex> guard(lock);
            finished.wait(guard, [&] { return results[at].done || running == 0; });
            if (!results[at].done) {
                exitCode = kInterruptedExitCode;
                break;
            }
            result = std::move(results[at]);
        }
        clearProgress(progress);
        printSeparator(at);
        printOutput(machine, result.output);
        note(host, HostStream::Error, result.error);
        exitCode = worseExitCode(exitCode, result.exitCode);
        bytesDone += programSize(host, options.programs[at]);
        showProgress(progress, at + 1, bytesDone);
    }
    clearProgress(progress);
    for (std::thread& thread : threads) {
        thread.join();
    }
    return host.interruptRequested() ? kInterruptedExitCode : exitCode;
}

// --list, --test, --extract or --identify over every PROGRAM: 0 when every one of them
// succeeded, 2 when one names no program file, else 1; 130 as soon as the user interrupts.
int runOverPackages(Machine& machine, const HostOptions& options) {
    std::vector<ExtractPlace> places(options.programs.size());
    ArchiveWriterHandle archive;
    if (options.action == HostAction::Extract) {
        if (auto ended = planExtraction(machine, options, places, archive)) {
            return *ended;
        }
        for (ExtractPlace& place : places) {
            place.archive = archive.get();
        }
    }
    if (options.json) {
        printOutput(machine, "[");
    }
    const unsigned jobs = jobCount(machine.host, options, archive != nullptr);
    int exitCode = runJobs(machine, options, jobs, [&](Machine& on, std::size_t at) {
        return workOnPackage(on, options, at, places);
    });
    if (options.json) {
        printOutput(machine, "]\n");
    }
    // An archive is whole or not there: one package that failed leaves none.
    if (archive != nullptr && exitCode == 0) {
        if (auto done = finishArchive(*archive); !done) {
            consoleNote(machine.console, "regen: error: " + visibleText(done.error()) + "\n");
            exitCode = worseExitCode(exitCode, 1);
        }
    }
    if (archive != nullptr && exitCode != 0 && exitCode != kInterruptedExitCode &&
        !options.extractToOutput) {
        consoleNote(machine.console, "regen: " + visibleText(options.extractTarget) +
                                         " was not written: not every package could be\n");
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
    ParsedFlags flags;
    const std::vector<std::string> given(arguments.begin() + (arguments.empty() ? 0 : 1),
                                         arguments.end());
    if (auto fault = sortArguments(given, flags)) {
        return failure(*fault);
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
    options.directory = flags.directory.value_or("");
    if (auto fault = checkCombinations(flags)) {
        return failure(*fault);
    }
    if (auto fault = takeOperands(flags, options)) {
        return failure(*fault);
    }
    HostCommand command;
    command.options = std::move(options);
    return command;
}

namespace {

// A package read from standard input: kept in a folder of its own in the temporary folder while
// it runs, and removed with it.
struct InputPackage {
    explicit InputPackage(Host& inputHost) : host(inputHost) {}
    Host& host;
    std::string folder;
    std::string file;
    InputPackage(const InputPackage&) = delete;
    InputPackage& operator=(const InputPackage&) = delete;
    ~InputPackage() {
        if (!file.empty()) {
            (void)host.removeFile(kWorkingDirectory, file);
        }
        if (!folder.empty()) {
            (void)host.removeDirectory(kWorkingDirectory, folder);
        }
    }
};

// Copies standard input into `input`'s file: a one-volume package, for its companions cannot
// come along. The exit code when it ends the command line here.
std::optional<int> keepInputPackage(Machine& machine, InputPackage& input) {
    Host& host = machine.host;
    auto cannot = [&](const std::string& what, int error) {
        consoleNote(machine.console, "regen: error: standard input: cannot " + what + ": " +
                                         hostErrorText(error) + "\n");
        return 1;
    };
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
    for (int attempt = 1; input.folder.empty(); ++attempt) {
        const std::string folder = childHostPath(
            host, *temporary,
            "regen-input-" + std::to_string(host.processId()) + "-" + std::to_string(attempt));
        auto made = host.makeDirectory(kWorkingDirectory, folder);
        if (made) {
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
    if (host.interruptRequested()) {
        return kInterruptedExitCode;
    }
    if (error != 0) {
        return cannot("read it", error);
    }
    const FileIdentity identity =
        identifyVolumeFile(machine, hostPathToDos(host, machine.codec, file));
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

// The exit code of a verb whose printing failed on the way: 1, said on standard error.
int checkedOutput(Machine& machine, int exitCode) {
    if (machine.console.outputError == 0) {
        return exitCode;
    }
    consoleNote(machine.console, "regen: cannot write to standard output: " +
                                     hostErrorText(machine.console.outputError) + "\n");
    return exitCode == kInterruptedExitCode ? exitCode : 1;
}

// Help, the version, or a fault of the command line, printed; a help or version that could not
// be written is a failure.
int printCommandText(Host& host, const HostCommand& command) {
    auto written = host.writeStream(command.textIsError ? HostStream::Error : HostStream::Output,
                                    command.text, true);
    if (!written && !command.textIsError) {
        note(host, HostStream::Error,
             "regen: cannot write to standard output: " + hostErrorText(written.error().code) +
                 "\n");
        return 1;
    }
    return command.exitCode;
}

// The exit code of a command line that an interrupt reached before it could stop for it: 130,
// said on standard error.
int afterInterrupt(Host& host, int exitCode) {
    if (!host.interruptRequested() || exitCode == kInterruptedExitCode) {
        return exitCode;
    }
    note(host, HostStream::Error, "regen: interrupted\n");
    return kInterruptedExitCode;
}

// The command line, with interrupts watched already.
int runWatchedCommandLine(Host& host, const std::vector<std::string>& arguments) {
    HostCommand command = parseHostCommandLine(arguments);
    if (!command.options) {
        return printCommandText(host, command);
    }
    HostOptions& options = *command.options;
    Machine machine(host);
    if (auto refused = setUpMachine(machine, options)) {
        return *refused;
    }
    InputPackage input(host);
    if (options.programFromInput) {
        if (auto ended = keepInputPackage(machine, input)) {
            return *ended;
        }
        options.inputProgramPath = input.file;
    }
    if (options.action == HostAction::Identify) {
        return checkedOutput(machine, runOverPackages(machine, options));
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
        return checkedOutput(machine, runOverPackages(machine, options));
    }
    auto programPath = programDosPath(machine, hostProgramPath(options, options.program));
    if (!programPath) {
        return 2;
    }
    std::vector<std::string> dosArguments = dosArgumentsOf(machine, options, *programPath);
    return runWithDiskettes(machine, options, disketteSetup, dosArguments);
}

}  // namespace

int runCommandLine(Host& host, const std::vector<std::string>& arguments) {
    // Noted from the very start, so that Ctrl-C ends the run cleanly whenever it comes.
    host.watchInterrupts();
    return afterInterrupt(host, runWatchedCommandLine(host, arguments));
}

int runHostCommandLine(const std::vector<std::string>& arguments, const HostStreams& streams) {
    std::unique_ptr<Host> host =
        makeSystemHost(SystemStreams{streams.input, streams.output, streams.error});
    return runCommandLine(*host, arguments);
}

}  // namespace regen
