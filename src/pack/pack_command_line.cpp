// regen-pack's command line. CLI11 only sorts the arguments into options, their values and
// OUTPUT: every value is taken as text and checked here, so that each fault is told in the
// program's own words; the few faults CLI11 itself finds are told by their kind.
#include "pack/pack_command_line.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <array>
#include <charconv>
#include <ctime>
#include <optional>

#include "host/host_paths.h"
#include "pack/shown_text.h"

namespace regen {

namespace {

constexpr std::string_view kHelp =
    "Usage: regen-pack --tree DIRECTORY [OPTION...] OUTPUT\n"
    "       regen-pack --image IMAGE [OPTION...] OUTPUT\n"
    "       regen-pack --help | --version\n"
    "\n"
    "Builds a self-regenerating package that regen reads. OUTPUT is its program file, volume 1\n"
    "(for example out/DRIVER.EXE); when the data is spread over volumes, companion files\n"
    "DRIVER1.DAT, DRIVER2.DAT, ... follow it in its directory. From the package regen recreates\n"
    "the files of a directory tree, each with its DOS date, time and attributes, or a diskette\n"
    "image, sector by sector.\n"
    "\n"
    "What to pack (one of the two):\n"
    "  --tree DIRECTORY     the files below DIRECTORY. A file's modification time becomes its\n"
    "                       DOS date and time (1980 to 2107; a time outside them is moved to\n"
    "                       the nearest, with a warning); read-only comes from its write\n"
    "                       permission, hidden, system and archive from user.DOSATTRIB. Every\n"
    "                       name must be one DOS can hold: 8.3 in Shift-JIS, no device name,\n"
    "                       no two in a directory that differ only in letter case. Links,\n"
    "                       empty directories and special files cannot be carried. The tree is\n"
    "                       checked whole first, and every problem is listed\n"
    "  --image IMAGE        a diskette image, its DOS boot sector first\n"
    "\n"
    "Options:\n"
    "  --script FILE        the PROLOG, EPILOG and PAUSE lines of the package (UTF-8):\n"
    "                         PROLOG text   shown before regen asks whether to go on\n"
    "                         PAUSE         waits for Enter\n"
    "                         EPILOG text   shown at the end\n"
    "                       blank lines and lines that begin with # are left out\n"
    "  --prolog TEXT        a prologue line after the script's (may be repeated)\n"
    "  --epilog TEXT        an epilogue line after the script's (may be repeated)\n"
    "  --volume-size SIZE   the largest volume file: a byte count (1440k, 1M) or a diskette,\n"
    "                       360k, 720k, 1.2M, 1.44M or 2.88M; the data beyond it goes to\n"
    "                       companions, at most 10 volumes in all (default: one volume)\n"
    "  --prefix FILE        the program's own bytes at the front of volume 1 (default: a\n"
    "                       small DOS program that says regen unpacks the file)\n"
    "  --scramble WORD      the scramble word of the data blocks, 0 to 0xFFFF (default 0x1D2B)\n"
    "  --time-stamp NUMBER  the number every volume of the set repeats, 0 to 4294967295, so\n"
    "                       that regen knows them for one set (default: the current time)\n"
    "  --threads N          threads that code blocks, 1 to 64 (default: one per processor, at\n"
    "                       most 8); the package is the same with any number\n"
    "  -h, --help, /?       show this help;  --version  show the version\n"
    "\n"
    "Examples:\n"
    "  regen-pack --tree driver-files --script driver.script --volume-size 1.44M out/DRIVER.EXE\n"
    "                       the files of driver-files, on volumes that fit 1.44 MB diskettes\n"
    "  regen-pack --image disk.img --prolog \"Driver disk 2.1\" out/DISK.EXE\n"
    "                       a diskette image with a one-line prologue\n"
    "  regen --test out/DISK.EXE\n"
    "                       regen checks every volume, block and record of the package\n"
    "\n"
    "The volumes written are listed on standard output, one a line; warnings and refusals go\n"
    "to standard error, one a line. A refused run writes nothing, and an earlier package of\n"
    "the same name stays as it was.\n"
    "\n"
    "Exit codes: 0 the package is written; 1 the input was refused or could not be written;\n"
    "2 a fault of this command line.\n";

constexpr std::string_view kUsagePointer = " (regen-pack --help shows the usage)";
constexpr std::uint16_t kDefaultScrambleWord = 0x1D2B;

// The options that take a value. The test options force what the format allows but regen-pack
// would not choose; they are left out of --help (the manual lists them).
enum class Option {
    Tree,
    Image,
    Script,
    Prolog,
    Epilog,
    VolumeSize,
    Prefix,
    Scramble,
    TimeStamp,
    Threads,
    TestEncoding,
    TestBlockOutput,
    TestSplitAt,
    TestSwapSectors,
    TestHeaderRecords,
    TestRawStream,
    TestRawScript,
    TestCompanionPrefix,
};
constexpr std::size_t kOptionCount = 18;

struct ValueOption {
    Option option;
    std::string_view name;
    std::string_view takes;  // what its messages say it takes
    bool repeatable = false;
    bool mayBeEmpty = false;
};

constexpr ValueOption kOptions[kOptionCount] = {
    {Option::Tree, "--tree", "a directory"},
    {Option::Image, "--image", "a diskette image file"},
    {Option::Script, "--script", "a script file"},
    {Option::Prolog, "--prolog", "a line of text", true, true},
    {Option::Epilog, "--epilog", "a line of text", true, true},
    {Option::VolumeSize, "--volume-size",
     "a byte count (1440k, 1M) or a diskette: 360k, 720k, 1.2M, 1.44M or 2.88M"},
    {Option::Prefix, "--prefix", "a file"},
    {Option::Scramble, "--scramble", "a number from 0 to 0xFFFF"},
    {Option::TimeStamp, "--time-stamp", "a number from 0 to 4294967295"},
    {Option::Threads, "--threads", "a number from 1 to 64"},
    {Option::TestEncoding, "--test-encoding",
     "bit5, zero-runs, empty-blocks, two-byte-headers, literal-only or full-parse, separated by "
     "commas",
     true},
    {Option::TestBlockOutput, "--test-block-output", "a number from 1 to 16384"},
    {Option::TestSplitAt, "--test-split-at", "data-section offsets separated by commas", true},
    {Option::TestSwapSectors, "--test-swap-sectors", "CYLINDER:HEAD, two numbers from 0 to 255",
     true},
    {Option::TestHeaderRecords, "--test-header-records", "a number from 0 to 127"},
    {Option::TestRawStream, "--test-raw-stream", "a file"},
    {Option::TestRawScript, "--test-raw-script", "a file"},
    {Option::TestCompanionPrefix, "--test-companion-prefix", "a file"},
};

constexpr bool optionsInOrder() {
    for (std::size_t k = 0; k < kOptionCount; ++k) {
        if (static_cast<std::size_t>(kOptions[k].option) != k) {
            return false;
        }
    }
    return true;
}
static_assert(optionsInOrder(), "kOptions is indexed by Option");

const ValueOption& optionOf(Option option) {
    return kOptions[static_cast<std::size_t>(option)];
}

// The command line as CLI11 sorts it: every value as its text.
struct SortedArguments {
    std::array<std::vector<std::string>, kOptionCount> values;
    std::vector<std::string> outputs;  // every argument that is no option nor an option's value
    std::vector<std::string> unknown;  // what CLI11 took for options it does not know
    bool help = false;
    bool version = false;

    const std::vector<std::string>& of(Option option) const {
        return values[static_cast<std::size_t>(option)];
    }
    // The one value of an option that is not repeated; empty when it is not given.
    std::string single(Option option) const { return of(option).empty() ? "" : of(option)[0]; }
    bool given(Option option) const { return !of(option).empty(); }
};

Failed<PackError> usageFault(std::string text) {
    return packFailure(std::move(text));
}

// A fault that a look at the usage helps with: the pointer to --help follows.
Failed<PackError> shapeFault(std::string text) {
    return packFailure(std::move(text) + std::string(kUsagePointer));
}

Failed<PackError> valueFault(Option option, std::string_view value) {
    const ValueOption& described = optionOf(option);
    return packFailure(std::string(described.name) + " takes " + std::string(described.takes) +
                       ", not " + shownText(value));
}

// Whether `argument` reads as an option name rather than a value or a file name: "--" and a
// letter, or "-" and anything but a digit.
bool looksLikeOption(std::string_view argument) {
    if (argument.starts_with("--")) {
        return argument.size() > 2 && argument[2] != '-';
    }
    return argument.size() > 1 && argument[0] == '-' && (argument[1] < '0' || argument[1] > '9');
}

const ValueOption* valueOptionNamed(std::string_view name) {
    for (const ValueOption& option : kOptions) {
        if (option.name == name) {
            return &option;
        }
    }
    return nullptr;
}

bool isFlag(std::string_view name) {
    return name == "--help" || name == "-h" || name == "--version";
}

// Whether `argument` is one of the program's own options, alone or with "=VALUE".
bool isOwnOption(std::string_view argument) {
    const std::string_view name = argument.substr(0, argument.find('='));
    return valueOptionNamed(name) != nullptr || isFlag(name);
}

Failed<PackError> noValueFault(const ValueOption& option) {
    return usageFault(std::string(option.name) + " takes " + std::string(option.takes) +
                      ", and none follows it");
}

// Walks the arguments as CLI11 takes them, an option's value after it, up to "--": the first
// flag given a value ("--version=2", which CLI11 would take for a count), or with
// `lastValueMissing` the option at the end whose value is missing.
std::optional<Failed<PackError>> walkFault(const std::vector<std::string>& arguments,
                                           bool lastValueMissing) {
    for (std::size_t k = 0; k < arguments.size(); ++k) {
        const std::string_view argument = arguments[k];
        if (argument == "--") {
            break;
        }
        const std::string_view name = argument.substr(0, argument.find('='));
        if (name != argument) {
            if (isFlag(name)) {
                return usageFault(std::string(name) + " takes no value");
            }
            continue;
        }
        if (const ValueOption* option = valueOptionNamed(name)) {
            if (k + 1 == arguments.size()) {
                return lastValueMissing ? std::optional(noValueFault(*option)) : std::nullopt;
            }
            ++k;  // CLI11 takes the next argument for its value, whatever it is
        }
    }
    return std::nullopt;
}

// Sorts the arguments with CLI11; a fault only where an option has no value.
PackResult<SortedArguments> sortArguments(const std::vector<std::string>& arguments) {
    SortedArguments sorted;
    CLI::App app{"", "regen-pack"};
    app.set_help_flag();  // the help is the program's own text
    app.allow_extras();   // unknown options are told in the program's words
    // On Windows too only "--" and "-" begin an option: "/?" asks for help, and an OUTPUT
    // such as /temp/DRIVER.EXE is a path.
    app.allow_windows_style_options(false);
    app.add_flag("-h,--help", sorted.help);
    app.add_flag("--version", sorted.version);
    for (const ValueOption& option : kOptions) {
        app.add_option(std::string(option.name),
                       sorted.values[static_cast<std::size_t>(option.option)])
            ->expected(1)
            ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)
            ->allow_extra_args(false);
    }
    app.add_option("OUTPUT", sorted.outputs);
    if (auto fault = walkFault(arguments, false)) {
        return *fault;
    }
    // CLI11 takes the arguments last first.
    std::vector<std::string> reversed(arguments.rbegin(), arguments.rend());
    try {
        app.parse(reversed);
    } catch (const CLI::ArgumentMismatch&) {  // the last option's value is missing
        return walkFault(arguments, true).value_or(shapeFault("the command line cannot be read"));
    } catch (const CLI::ParseError&) {  // no other kind is left to it: every value is text
        return shapeFault("the command line cannot be read");
    }
    sorted.unknown = app.remaining();
    std::erase(sorted.unknown, "--");  // it ends the options; what follows is OUTPUT
    return sorted;
}

// A number, decimal or hexadecimal after 0x, and nothing else.
std::optional<std::uint64_t> parseNumber(std::string_view text) {
    int base = 10;
    if (text.starts_with("0x") || text.starts_with("0X")) {
        base = 16;
        text.remove_prefix(2);
    }
    std::uint64_t value = 0;
    const char* end = text.data() + text.size();
    auto [stop, error] = std::from_chars(text.data(), end, value, base);
    if (error != std::errc() || stop != end || text.empty()) {
        return std::nullopt;
    }
    return value;
}

// The number an option takes, within its bounds.
PackResult<std::uint64_t> numberOf(Option option, const std::string& text, std::uint64_t least,
                                   std::uint64_t most) {
    const auto value = parseNumber(text);
    if (!value || *value < least || *value > most) {
        return valueFault(option, text);
    }
    return *value;
}

// A byte count with an optional unit: 1440k, 2M; or a hexadecimal one, 0x168000.
std::optional<std::uint64_t> parseByteCount(std::string_view text) {
    if (text.starts_with("0x") || text.starts_with("0X")) {
        return parseNumber(text);
    }
    std::size_t digits = 0;
    while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') {
        ++digits;
    }
    const auto value = parseNumber(text.substr(0, digits));
    if (!value) {
        return std::nullopt;
    }
    const std::string_view unit = text.substr(digits);
    std::uint64_t multiple = 1;
    if (unit == "k" || unit == "K" || unit == "KiB") {
        multiple = 1024;
    } else if (unit == "m" || unit == "M" || unit == "MiB") {
        multiple = 1024 * 1024;
    } else if (!unit.empty()) {
        return std::nullopt;
    }
    if (*value > UINT64_MAX / multiple) {
        return std::nullopt;
    }
    return *value * multiple;
}

// The diskettes a volume size may be named by, as their real capacities.
struct DisketteSize {
    std::string_view name;
    std::uint64_t bytes;
};
constexpr DisketteSize kDisketteSizes[] = {
    {"360k", 368640}, {"720k", 737280}, {"1.2m", 1228800}, {"1.44m", 1474560}, {"2.88m", 2949120},
};

// A volume size: a diskette's name (360k, 720k, 1.2M, 1.44M, 2.88M, any case, "B" allowed
// after), or a byte count with an optional k or M; 0 for none given.
PackResult<std::uint64_t> volumeSizeOf(const std::string& text) {
    if (text.empty()) {
        return std::uint64_t{0};
    }
    std::string name;
    for (char c : text) {
        name += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    }
    if (name.ends_with('b')) {
        name.pop_back();
    }
    for (const DisketteSize& size : kDisketteSizes) {
        if (name == size.name) {
            return size.bytes;
        }
    }
    const auto bytes = parseByteCount(text);
    if (!bytes) {
        return valueFault(Option::VolumeSize, text);
    }
    return *bytes;
}

// The items of a comma-separated value; a fault for an empty one.
PackResult<std::vector<std::string>> itemsOf(Option option,
                                             const std::vector<std::string>& values) {
    std::vector<std::string> items;
    for (const std::string& value : values) {
        std::string_view rest = value;
        for (;;) {
            const std::size_t comma = rest.find(',');
            items.emplace_back(rest.substr(0, comma));
            if (items.back().empty()) {
                return valueFault(option, value);
            }
            if (comma == std::string_view::npos) {
                break;
            }
            rest.remove_prefix(comma + 1);
        }
    }
    return items;
}

PackResult<> takeTestEncodings(const SortedArguments& sorted, BlockEncoderOptions& encoder) {
    auto names = itemsOf(Option::TestEncoding, sorted.of(Option::TestEncoding));
    if (!names) {
        return failed(std::move(names.error()));
    }
    const struct {
        std::string_view name;
        bool BlockEncoderOptions::*flag;
    } kEncodings[] = {
        {"bit5", &BlockEncoderOptions::setBit5},
        {"zero-runs", &BlockEncoderOptions::zeroLengthRuns},
        {"empty-blocks", &BlockEncoderOptions::emptyBlocks},
        {"two-byte-headers", &BlockEncoderOptions::twoByteHeadersOnly},
        {"literal-only", &BlockEncoderOptions::literalOnly},
        {"full-parse", &BlockEncoderOptions::parseEveryByte},
    };
    for (const std::string& name : *names) {
        bool known = false;
        for (const auto& encoding : kEncodings) {
            if (name == encoding.name) {
                encoder.*encoding.flag = true;
                known = true;
            }
        }
        if (!known) {
            return valueFault(Option::TestEncoding, name);
        }
    }
    return kDone;
}

// The options that say how the package is coded.
PackResult<> takeEncoding(const SortedArguments& sorted, BlockEncoderOptions& encoder) {
    encoder.scrambleWord = kDefaultScrambleWord;
    if (sorted.given(Option::Scramble)) {
        auto word = numberOf(Option::Scramble, sorted.single(Option::Scramble), 0, 0xFFFF);
        if (!word) {
            return failed(std::move(word.error()));
        }
        encoder.scrambleWord = static_cast<std::uint16_t>(*word);
    }
    if (sorted.given(Option::Threads)) {
        auto threads = numberOf(Option::Threads, sorted.single(Option::Threads), 1, 64);
        if (!threads) {
            return failed(std::move(threads.error()));
        }
        encoder.threads = static_cast<unsigned>(*threads);
    }
    if (sorted.given(Option::TestBlockOutput)) {
        auto output = numberOf(Option::TestBlockOutput, sorted.single(Option::TestBlockOutput), 1,
                               kMaxBlockOutput);
        if (!output) {
            return failed(std::move(output.error()));
        }
        encoder.blockOutput = static_cast<std::size_t>(*output);
    }
    return takeTestEncodings(sorted, encoder);
}

// The options that say how the package is laid out in its volumes and stream headers.
PackResult<> takeLayout(const SortedArguments& sorted, PackageOptions& options) {
    auto volumeSize = volumeSizeOf(sorted.single(Option::VolumeSize));
    if (!volumeSize) {
        return failed(std::move(volumeSize.error()));
    }
    options.volumeSize = *volumeSize;
    options.timeStamp = static_cast<std::uint32_t>(std::time(nullptr));
    if (sorted.given(Option::TimeStamp)) {
        auto stamp = numberOf(Option::TimeStamp, sorted.single(Option::TimeStamp), 0, UINT32_MAX);
        if (!stamp) {
            return failed(std::move(stamp.error()));
        }
        options.timeStamp = static_cast<std::uint32_t>(*stamp);
    }
    auto splits = itemsOf(Option::TestSplitAt, sorted.of(Option::TestSplitAt));
    if (!splits) {
        return failed(std::move(splits.error()));
    }
    for (const std::string& split : *splits) {
        auto offset = numberOf(Option::TestSplitAt, split, 0, UINT64_MAX);
        if (!offset) {
            return failed(std::move(offset.error()));
        }
        options.splitAt.push_back(*offset);
    }
    if (sorted.given(Option::TestHeaderRecords)) {
        auto records =
            numberOf(Option::TestHeaderRecords, sorted.single(Option::TestHeaderRecords), 0, 127);
        if (!records) {
            return failed(std::move(records.error()));
        }
        options.diskette.headerRecords = static_cast<int>(*records);
        options.fileSet.flagWord = *records > 0;
        options.fileSet.headerRecords = static_cast<int>(*records);
    }
    for (const std::string& track : sorted.of(Option::TestSwapSectors)) {
        const std::size_t colon = track.find(':');
        const auto cylinder = parseNumber(std::string_view(track).substr(0, colon));
        const auto head = colon == std::string::npos
                              ? std::nullopt
                              : parseNumber(std::string_view(track).substr(colon + 1));
        if (!cylinder || !head || *cylinder > 255 || *head > 255) {
            return valueFault(Option::TestSwapSectors, track);
        }
        options.diskette.swappedTracks.emplace_back(static_cast<int>(*cylinder),
                                                    static_cast<int>(*head));
    }
    return kDone;
}

// The command line's shape: nothing unknown, options given once, values not empty, one source,
// one OUTPUT.
PackResult<> checkShape(const SortedArguments& sorted, std::size_t argumentCount) {
    if (!sorted.unknown.empty()) {
        const std::string& first = sorted.unknown.front();
        if (looksLikeOption(first)) {
            return shapeFault("unknown option " + shownText(first.substr(0, first.find('='))));
        }
        return usageFault("unexpected argument " + shownText(first));
    }
    for (const ValueOption& option : kOptions) {
        const std::vector<std::string>& values = sorted.of(option.option);
        if (!option.repeatable && values.size() > 1) {
            return usageFault(std::string(option.name) + " is given more than once");
        }
        for (const std::string& value : values) {
            if (value.empty() && !option.mayBeEmpty) {
                return valueFault(option.option, "an empty value");
            }
            // CLI11 takes whatever follows an option for its value; an option of the program's
            // own there means that the value was forgotten.
            if (isOwnOption(value)) {
                return noValueFault(option);
            }
        }
    }
    std::vector<std::string_view> sources;
    for (Option source : {Option::Tree, Option::Image, Option::TestRawStream}) {
        if (sorted.given(source)) {
            sources.push_back(optionOf(source).name);
        }
    }
    if (argumentCount == 0) {
        return shapeFault(
            "nothing to pack and no program file to write: regen-pack --tree DIRECTORY OUTPUT, "
            "or regen-pack --image IMAGE OUTPUT");
    }
    if (sources.empty()) {
        return shapeFault("nothing to pack: give --tree DIRECTORY or --image IMAGE");
    }
    if (sources.size() > 1) {
        return usageFault(std::string(sources[0]) + " and " + std::string(sources[1]) +
                          " do not go together: a package holds one tree or one image");
    }
    if (sorted.outputs.empty()) {
        return shapeFault("the program file to write is missing");
    }
    if (sorted.outputs.size() > 1) {
        return usageFault("unexpected argument " + shownText(sorted.outputs[1]) +
                          ": only one OUTPUT is taken");
    }
    if (sorted.outputs[0].empty()) {
        return shapeFault("the program file to write is an empty name");
    }
    return kDone;
}

void takeSourceAndFiles(const SortedArguments& sorted, PackCommand& command) {
    PackageOptions& options = command.options;
    if (sorted.given(Option::Tree)) {
        options.source = PackageSource::DirectoryTree;
        options.input = hostPath(sorted.single(Option::Tree));
    } else if (sorted.given(Option::Image)) {
        options.source = PackageSource::DisketteImage;
        options.input = hostPath(sorted.single(Option::Image));
    } else {
        options.source = PackageSource::RawStream;
    }
    options.output = hostPath(sorted.outputs[0]);
    PackInputFiles& inputs = command.inputs;
    inputs.script = sorted.single(Option::Script);
    inputs.prologLines = sorted.of(Option::Prolog);
    inputs.epilogLines = sorted.of(Option::Epilog);
    inputs.prefix = sorted.single(Option::Prefix);
    inputs.rawScript = sorted.single(Option::TestRawScript);
    inputs.companionPrefix = sorted.single(Option::TestCompanionPrefix);
    inputs.rawStream = sorted.single(Option::TestRawStream);
}

}  // namespace

std::string_view packHelpText() {
    return kHelp;
}

PackResult<PackCommand> parsePackCommandLine(const std::vector<std::string>& arguments) {
    auto sorted = sortArguments(arguments);
    if (!sorted) {
        return failed(std::move(sorted.error()));
    }
    PackCommand command;
    // "/?" asks for help on Windows; it is no file name anyone means, so it does everywhere.
    if (sorted->help ||
        std::find(sorted->outputs.begin(), sorted->outputs.end(), "/?") != sorted->outputs.end()) {
        command.action = PackAction::ShowHelp;
        return command;
    }
    if (sorted->version) {
        command.action = PackAction::ShowVersion;
        return command;
    }
    if (auto shape = checkShape(*sorted, arguments.size()); !shape) {
        return failed(std::move(shape.error()));
    }
    if (auto encoding = takeEncoding(*sorted, command.options.encoder); !encoding) {
        return failed(std::move(encoding.error()));
    }
    if (auto layout = takeLayout(*sorted, command.options); !layout) {
        return failed(std::move(layout.error()));
    }
    takeSourceAndFiles(*sorted, command);
    return command;
}

}  // namespace regen
