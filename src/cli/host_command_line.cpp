// Host command line parsing and the set-up of the machine the program runs on.
#include "cli/host_command_line.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <limits>

#include "app/diskette_setup.h"
#include "app/run.h"
#include "cli/package_verbs.h"
#include "cli/program_files.h"
#include "format/dos_text.h"
#include "format/visible_text.h"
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
    "                       the one that holds PROGRAM goes in first, at a prompt the one\n"
    "                       that holds the volume asked for, the last one for the diskette\n"
    "                       being written\n"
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

// Splits "a:=floppy" into drive 0 and "floppy"; the letter may have either case. The minimum of
// four characters refuses an empty right side, as in "A:=". What stands after the "=" is not
// checked here.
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
        // parseDriveAssignment accepts A to Z, but only drives 0 and 1 can hold a diskette, so
        // "C:=x.img" is refused here.
        if (!assignment || assignment->first > kDriveB) {
            return "--diskette takes A:=FILE or B:=FILE: " + diskette;
        }
        // A drive has one stack. Several images for it belong in one comma list, so a second
        // --diskette for the same letter is refused and not merged.
        for (const auto& stack : options.diskettes) {
            if (stack.drive == assignment->first) {
                return std::string("--diskette gives drive ") +
                       static_cast<char>('A' + stack.drive) + ": twice";
            }
        }
        DisketteStack stack{assignment->first, {}};
        // A view into `assignment`, which lives until the end of this loop pass; the pieces are
        // copied into the stack as strings.
        std::string_view images = assignment->second;
        while (true) {
            std::size_t comma = images.find(',');
            // Without a comma, substr up to npos takes all that is left. "A:=x.img,y.img" gives
            // "x.img" in the first pass and "y.img" in the second, which then ends the loop.
            stack.images.emplace_back(images.substr(0, comma));
            // Catches a leading, doubled or trailing comma: "A:=x.img," leaves an empty last
            // piece. The order of the images matters later, since the first one goes into the
            // drive.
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
                            " for an option, as DOS did; give a host directory before PROGRAM "
                            "as -C " +
                            argument + ", or write it as C:" + argument + "\n");
        }
        // The program's arguments are DOS text: typed as UTF-8 here, held as Shift-JIS.
        dosArguments.push_back(hostNameToDos(machine.codec, argument));
    }
    return dosArguments;
}

// The drive the program's target names (0 = A:), as the program takes its arguments: the first
// one that is no option; -1 when it names none.
int targetDriveOf(const std::vector<std::string>& dosArguments) {
    // Starts at 1 because entry 0 is the program's own path, whose drive says nothing about the
    // target.
    for (std::size_t at = 1; at < dosArguments.size(); ++at) {
        const std::string& argument = dosArguments[at];
        // Options are passed over, so {"C:\X.EXE", "/debug", "b:"} gives 1. The first other
        // argument decides alone: for "out" the answer is -1, even if a drive follows later.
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
        (void)finishDisketteSetup(machine, disketteSetup, 2);
        return 2;
    }
    RunOutcome outcome = runProgram(machine, dosArguments, options.settings);
    consoleFlush(machine.console, machine.codec);
    consoleNote(machine.console, endingLine(machine, options.program, outcome));
    if (auto named = finishDisketteSetup(machine, disketteSetup, outcome.exitCode); !named) {
        consoleNote(machine.console, "regen: error: " + named.error() + "\n");
        outcome.exitCode = 1;
    }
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

// What a parsed command line asks for, with interrupts watched already. A package read from
// standard input sets where it is kept in `options`.
int runParsedOptions(Host& host, HostOptions& options) {
    const JobMachineSetUp setUpJob = [&options](Machine& job) {
        return setUpJobMachine(job, options);
    };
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
        return checkedOutput(machine, runOverPackages(machine, options, setUpJob));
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
        return checkedOutput(machine, runOverPackages(machine, options, setUpJob));
    }
    auto programPath = programDosPath(machine, hostProgramPath(options, options.program));
    if (!programPath) {
        return 2;
    }
    std::vector<std::string> dosArguments = dosArgumentsOf(machine, options, *programPath);
    return runWithDiskettes(machine, options, disketteSetup, dosArguments);
}

// The command line, with interrupts watched already.
int runWatchedCommandLine(Host& host, const std::vector<std::string>& arguments) {
    HostCommand command = parseHostCommandLine(arguments);
    if (!command.options) {
        return printCommandText(host, command);
    }
    return runParsedOptions(host, *command.options);
}

}  // namespace

int runCommandLine(Host& host, const std::vector<std::string>& arguments) {
    // Noted from the very start, so that Ctrl-C ends the run cleanly whenever it comes.
    host.watchInterrupts();
    return afterInterrupt(host, runWatchedCommandLine(host, arguments));
}

int runHostOptions(Host& host, const HostOptions& options) {
    host.watchInterrupts();
    HostOptions run = options;
    return afterInterrupt(host, runParsedOptions(host, run));
}

int runHostCommandLine(const std::vector<std::string>& arguments, const HostStreams& streams) {
    std::unique_ptr<Host> host =
        makeSystemHost(SystemStreams{streams.input, streams.output, streams.error});
    return runCommandLine(*host, arguments);
}

}  // namespace regen
