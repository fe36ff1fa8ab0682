// regen-pack: builds packages that regen reads, from a diskette image or a directory tree.
#include <CLI/CLI.hpp>

#include <charconv>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "host/host_paths.h"
#include "host/system.h"
#include "pack/package.h"
#include "pack/script_builder.h"

namespace {

using regen::packFailure;
using regen::PackResult;

constexpr const char* kDescription =
    "regen-pack builds a self-regenerating package: OUTPUT is the program file (for example\n"
    "out/DRIVER.EXE), followed by companion files DRIVER1.DAT, DRIVER2.DAT, ... when the data\n"
    "is spread over volumes. regen recreates from it a diskette image (--image, sector by\n"
    "sector) or a directory tree (--tree: every file with its modification time as DOS date\n"
    "and time and its attributes: read-only from the write permission, hidden, system and\n"
    "archive from user.DOSATTRIB). Empty directories and links are not kept.\n"
    "\n"
    "The script file holds UTF-8 lines, stored as Shift-JIS:\n"
    "  PROLOG text    shown before regen asks whether to go on\n"
    "  PAUSE          waits for Enter\n"
    "  EPILOG text    shown at the end\n"
    "Blank lines and lines beginning with # are left out.";

// The command line as CLI11 leaves it, before it is turned into package options.
struct PackCommandLine {
    std::string output;
    std::string image;
    std::string tree;
    std::string rawStream;
    std::string scriptFile;
    std::string rawScript;
    std::vector<std::string> prologLines;
    std::vector<std::string> epilogLines;
    std::string prefixFile;
    std::string companionPrefixFile;
    std::string scramble = "0x1D2B";
    std::uint32_t timeStamp = static_cast<std::uint32_t>(std::time(nullptr));
    std::string volumeSize = "0";
    std::vector<std::string> encodings;
    std::size_t blockOutput = regen::kMaxBlockOutput;
    std::vector<std::uint64_t> splitAt;
    std::vector<std::string> swappedTracks;
    int headerRecords = 0;
    unsigned threads = 0;
};

PackResult<std::vector<std::uint8_t>> readBytes(const std::string& path) {
    std::ifstream in(regen::hostPath(path), std::ios::binary);
    if (!in) {
        return packFailure("cannot read " + path);
    }
    return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// A number with an optional unit: 1440k, 2M, 0x1D2B.
PackResult<std::uint64_t> parseSize(const std::string& text) {
    int base = 10;
    std::string_view digits = text;
    if (digits.starts_with("0x") || digits.starts_with("0X")) {
        base = 16;
        digits.remove_prefix(2);
    }
    std::uint64_t value = 0;
    auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value, base);
    if (error != std::errc() || end == digits.data()) {
        return packFailure("not a number: " + text);
    }
    std::string_view unit(end, static_cast<std::size_t>(digits.data() + digits.size() - end));
    std::uint64_t multiple = 1;
    if (unit == "k" || unit == "K" || unit == "KiB") {
        multiple = 1024;
    } else if (unit == "m" || unit == "M" || unit == "MiB") {
        multiple = 1024 * 1024;
    } else if (!unit.empty()) {
        return packFailure("unknown size unit in " + text);
    }
    if (value > UINT64_MAX / multiple) {
        return packFailure("too large: " + text);
    }
    return value * multiple;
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
// after), or a byte count with an optional k or M.
PackResult<std::uint64_t> parseVolumeSize(const std::string& text) {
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
    auto bytes = parseSize(text);
    if (!bytes) {
        return packFailure(
            "--volume-size takes a byte count (1440k, 1M) or a diskette: 360k, "
            "720k, 1.2M, 1.44M or 2.88M; not " +
            text);
    }
    return bytes;
}

PackResult<> applyTestEncodings(const std::vector<std::string>& names,
                                regen::BlockEncoderOptions& encoder) {
    for (const auto& name : names) {
        if (name == "bit5") {
            encoder.setBit5 = true;
        } else if (name == "zero-runs") {
            encoder.zeroLengthRuns = true;
        } else if (name == "empty-blocks") {
            encoder.emptyBlocks = true;
        } else if (name == "two-byte-headers") {
            encoder.twoByteHeadersOnly = true;
        } else if (name == "literal-only") {
            encoder.literalOnly = true;
        } else if (name == "full-parse") {
            encoder.parseEveryByte = true;
        } else {
            return packFailure("unknown test encoding " + name);
        }
    }
    return regen::kDone;
}

void defineOptions(CLI::App& app, PackCommandLine& line) {
    app.set_version_flag("--version", std::string("regen-pack ") + REGEN_VERSION,
                         "show the version and exit");
    app.add_option("OUTPUT", line.output, "the program file to write (volume 1)")->required();
    auto* imageOption = app.add_option("--image", line.image,
                                       "a diskette image: regen writes it back "
                                       "to a diskette sector by sector");
    auto* treeOption =
        app.add_option("--tree", line.tree, "a directory whose files regen recreates");
    auto* rawOption = app.add_option("--test-raw-stream", line.rawStream,
                                     "test: store this file as the decoded stream, unchanged");
    imageOption->excludes(treeOption)->excludes(rawOption);
    treeOption->excludes(rawOption);
    app.add_option("--script", line.scriptFile, "PROLOG/EPILOG/PAUSE lines (UTF-8)");
    app.add_option("--prolog", line.prologLines,
                   "a prologue line (repeatable), after the script's");
    app.add_option("--epilog", line.epilogLines,
                   "an epilogue line (repeatable), after the script's");
    app.add_option("--scramble", line.scramble, "the scramble word, 0 to 0xFFFF (default 0x1D2B)");
    app.add_option("--time-stamp", line.timeStamp,
                   "the set's time stamp, a number every volume repeats (default: now)");
    app.add_option("--prefix", line.prefixFile,
                   "the program's own bytes for volume 1 (default: a small DOS stub)");
    app.add_option("--volume-size", line.volumeSize,
                   "largest volume file: bytes (1440k, 1M) or a diskette, 360k, 720k, 1.2M, "
                   "1.44M or 2.88M; the rest goes to companions (default: one volume)");
    app.add_option("--threads", line.threads,
                   "threads that code blocks (default: one per processor, at most 8); the "
                   "package is the same with any number")
        ->check(CLI::Range(1, 256));
    app.add_option(
           "--test-encoding", line.encodings,
           "test: bit5, zero-runs, empty-blocks, two-byte-headers, literal-only, full-parse")
        ->delimiter(',');
    app.add_option("--test-block-output", line.blockOutput,
                   "test: stream bytes per block (1 to 16384)")
        ->check(CLI::Range(1, 16384));
    app.add_option("--test-split-at", line.splitAt,
                   "test: data-section offsets at which volumes 2, 3, ... begin")
        ->delimiter(',');
    app.add_option("--test-swap-sectors", line.swappedTracks,
                   "test: CYLINDER:HEAD of a track whose sectors 1 and 2 come out of order");
    app.add_option("--test-header-records", line.headerRecords,
                   "test: 15-byte records in the stream header (0 to 127)")
        ->check(CLI::Range(0, 127));
    app.add_option("--test-raw-script", line.rawScript,
                   "test: store this file as the script section");
    app.add_option("--test-companion-prefix", line.companionPrefixFile,
                   "test: leading bytes of every companion file");
}

// Which source the command line names (a fault of the command line when it names none).
PackResult<> takeSource(const PackCommandLine& line, regen::PackageOptions& options) {
    if (!line.image.empty()) {
        options.source = regen::PackageSource::DisketteImage;
        options.input = regen::hostPath(line.image);
    } else if (!line.tree.empty()) {
        options.source = regen::PackageSource::DirectoryTree;
        options.input = regen::hostPath(line.tree);
    } else if (!line.rawStream.empty()) {
        options.source = regen::PackageSource::RawStream;
    } else {
        return packFailure("give --image or --tree");
    }
    return regen::kDone;
}

PackResult<> readRawStream(const PackCommandLine& line, regen::PackageOptions& options) {
    if (!line.rawStream.empty()) {
        auto bytes = readBytes(line.rawStream);
        if (!bytes) {
            return failed(std::move(bytes.error()));
        }
        options.stream = std::move(*bytes);
    }
    return regen::kDone;
}

PackResult<> takeScript(const PackCommandLine& line, regen::PackageOptions& options,
                        std::vector<std::string>& warnings) {
    if (!line.rawScript.empty()) {
        auto bytes = readBytes(line.rawScript);
        if (!bytes) {
            return failed(std::move(bytes.error()));
        }
        options.script.assign(bytes->begin(), bytes->end());
        return regen::kDone;
    }
    std::string lines;
    if (!line.scriptFile.empty()) {
        auto bytes = readBytes(line.scriptFile);
        if (!bytes) {
            return failed(std::move(bytes.error()));
        }
        lines.assign(bytes->begin(), bytes->end());
        lines += '\n';
    }
    for (const auto& text : line.prologLines) {
        lines += "PROLOG " + text + "\n";
    }
    for (const auto& text : line.epilogLines) {
        lines += "EPILOG " + text + "\n";
    }
    auto section = regen::buildScriptSection(lines, warnings);
    if (!section) {
        return failed(std::move(section.error()));
    }
    options.script = std::move(*section);
    return regen::kDone;
}

PackResult<> takePrefixes(const PackCommandLine& line, regen::PackageOptions& options) {
    if (!line.prefixFile.empty()) {
        auto bytes = readBytes(line.prefixFile);
        if (!bytes) {
            return failed(std::move(bytes.error()));
        }
        options.prefix = std::move(*bytes);
    }
    if (!line.companionPrefixFile.empty()) {
        auto bytes = readBytes(line.companionPrefixFile);
        if (!bytes) {
            return failed(std::move(bytes.error()));
        }
        options.companionPrefix = std::move(*bytes);
    }
    return regen::kDone;
}

// CYLINDER:HEAD pairs of --test-swap-sectors.
PackResult<> takeSwappedTracks(const PackCommandLine& line, regen::PackageOptions& options) {
    for (const auto& track : line.swappedTracks) {
        int cylinder = 0;
        int head = 0;
        const char* end = track.data() + track.size();
        auto first = std::from_chars(track.data(), end, cylinder);
        if (first.ec != std::errc() || first.ptr == end || *first.ptr != ':' ||
            std::from_chars(first.ptr + 1, end, head).ec != std::errc()) {
            return packFailure("--test-swap-sectors takes CYLINDER:HEAD");
        }
        options.diskette.swappedTracks.emplace_back(cylinder, head);
    }
    return regen::kDone;
}

PackResult<> takeEncoding(const PackCommandLine& line, regen::PackageOptions& options) {
    auto word = parseSize(line.scramble);
    if (!word) {
        return failed(std::move(word.error()));
    }
    if (*word > 0xFFFF) {
        return packFailure("the scramble word is 0 to 0xFFFF");
    }
    options.encoder.scrambleWord = static_cast<std::uint16_t>(*word);
    options.encoder.blockOutput = line.blockOutput;
    options.encoder.threads = line.threads;
    auto volumeSize = parseVolumeSize(line.volumeSize);
    if (!volumeSize) {
        return failed(std::move(volumeSize.error()));
    }
    options.volumeSize = *volumeSize;
    return applyTestEncodings(line.encodings, options.encoder);
}

// The package options the command line asks for; a failure is a fault of the command line.
PackResult<regen::PackageOptions> packageOptionsOf(const PackCommandLine& line) {
    regen::PackageOptions options;
    options.output = regen::hostPath(line.output);
    options.timeStamp = line.timeStamp;
    options.splitAt = line.splitAt;
    options.diskette.headerRecords = line.headerRecords;
    options.fileSet.flagWord = line.headerRecords > 0;
    options.fileSet.headerRecords = line.headerRecords;
    for (auto step : {takeSource, takeEncoding, takeSwappedTracks}) {
        if (auto taken = step(line, options); !taken) {
            return failed(std::move(taken.error()));
        }
    }
    return options;
}

// The files the command line names beside the source: the script, the prefixes, a raw stream.
PackResult<> readInputs(const PackCommandLine& line, regen::PackageOptions& options,
                        std::vector<std::string>& warnings) {
    if (auto script = takeScript(line, options, warnings); !script) {
        return script;
    }
    if (auto prefixes = takePrefixes(line, options); !prefixes) {
        return prefixes;
    }
    return readRawStream(line, options);
}

void printLines(const char* lead, const std::string& text) {
    std::size_t start = 0;
    while (start <= text.size()) {
        const std::size_t end = std::min(text.find('\n', start), text.size());
        std::fprintf(stderr, "regen-pack: %s%.*s\n", lead, static_cast<int>(end - start),
                     text.data() + start);
        start = end + 1;
    }
}

// A fault of the command line: one line, a pointer to --help, exit code 2.
int usageFault(const std::string& text) {
    std::fprintf(stderr, "regen-pack: %s\nTry 'regen-pack --help' for more information.\n",
                 text.c_str());
    return 2;
}

// A refusal of what the command line names: every line of the reason, exit code 1.
int refuse(const regen::PackError& error) {
    printLines("", error.text);
    return 1;
}

// The command line parsed into `line`; an exit code when the run ends here (help, version,
// a fault).
std::optional<int> parseCommandLine(CLI::App& app, int argc, char** argv) {
    // CLI11 takes the arguments last first, without the program's name.
    std::vector<std::string> arguments = regen::hostArguments(argc, argv);
    std::vector<std::string> reversed(arguments.rbegin(), arguments.rend() - 1);
    try {
        app.parse(reversed);
    } catch (const CLI::CallForHelp&) {
        std::printf("%s", app.help().c_str());
        return 0;
    } catch (const CLI::CallForVersion&) {
        std::printf("regen-pack %s\n", REGEN_VERSION);
        return 0;
    } catch (const CLI::ParseError& error) {
        return usageFault(error.what());
    }
    return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
    regen::prepareHostStreams();
    CLI::App app{kDescription, "regen-pack"};
    PackCommandLine line;
    defineOptions(app, line);
    if (auto ended = parseCommandLine(app, argc, argv)) {
        return *ended;
    }
    auto options = packageOptionsOf(line);
    if (!options) {
        return usageFault(options.error().text);
    }
    std::vector<std::string> warnings;
    if (auto read = readInputs(line, *options, warnings); !read) {
        return refuse(read.error());
    }
    for (const auto& warning : warnings) {
        printLines("warning: ", warning);
    }
    auto result = regen::buildPackage(*options);
    if (!result) {
        return refuse(result.error());
    }
    for (const auto& warning : result->warnings) {
        printLines("warning: ", warning);
    }
    for (const auto& removed : result->removedCompanions) {
        std::fprintf(stderr,
                     "regen-pack: removed %s, a companion left from an earlier, longer package "
                     "of this name\n",
                     regen::hostPathText(std::filesystem::path(removed).make_preferred()).c_str());
    }
    for (const auto& volume : result->volumes) {
        std::printf("%s\n",
                    regen::hostPathText(std::filesystem::path(volume).make_preferred()).c_str());
    }
    return 0;
}
