// regen-pack: builds packages that regen reads, from a diskette image or a directory tree.
#include <CLI/CLI.hpp>

#include <charconv>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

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
    std::ifstream in(path, std::ios::binary);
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
    std::string_view unit(end, digits.data() + digits.size() - end);
    if (unit == "k" || unit == "K" || unit == "KiB") {
        value *= 1024;
    } else if (unit == "m" || unit == "M" || unit == "MiB") {
        value *= 1024 * 1024;
    } else if (!unit.empty()) {
        return packFailure("unknown size unit in " + text);
    }
    return value;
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
                   "largest volume file, e.g. 1440k; the rest goes to companions (default: one "
                   "volume)");
    app.add_option("--threads", line.threads,
                   "threads that code blocks (default: one per processor, at most 16); the "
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

PackResult<> takeSource(const PackCommandLine& line, regen::PackageOptions& options) {
    if (!line.image.empty()) {
        options.source = regen::PackageSource::DisketteImage;
        options.input = line.image;
    } else if (!line.tree.empty()) {
        options.source = regen::PackageSource::DirectoryTree;
        options.input = line.tree;
    } else if (!line.rawStream.empty()) {
        auto bytes = readBytes(line.rawStream);
        if (!bytes) {
            return failed(std::move(bytes.error()));
        }
        options.source = regen::PackageSource::RawStream;
        options.stream = std::move(*bytes);
    } else {
        return packFailure("give --image or --tree");
    }
    return regen::kDone;
}

PackResult<> takeScript(const PackCommandLine& line, regen::PackageOptions& options) {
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
    auto section = regen::buildScriptSection(lines);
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
    auto volumeSize = parseSize(line.volumeSize);
    if (!volumeSize) {
        return failed(std::move(volumeSize.error()));
    }
    options.volumeSize = *volumeSize;
    return applyTestEncodings(line.encodings, options.encoder);
}

PackResult<regen::PackageOptions> packageOptionsOf(const PackCommandLine& line) {
    regen::PackageOptions options;
    options.output = line.output;
    options.timeStamp = line.timeStamp;
    options.splitAt = line.splitAt;
    options.diskette.headerRecords = line.headerRecords;
    options.fileSet.flagWord = line.headerRecords > 0;
    options.fileSet.headerRecords = line.headerRecords;
    for (auto step : {takeSource, takeScript, takePrefixes, takeEncoding, takeSwappedTracks}) {
        if (auto taken = step(line, options); !taken) {
            return failed(std::move(taken.error()));
        }
    }
    return options;
}

int refuse(const regen::PackError& error) {
    std::fprintf(stderr, "regen-pack: %s\n", error.text.c_str());
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{kDescription, "regen-pack"};
    PackCommandLine line;
    defineOptions(app, line);
    CLI11_PARSE(app, argc, argv);

    auto options = packageOptionsOf(line);
    if (!options) {
        return refuse(options.error());
    }
    auto result = regen::buildPackage(*options);
    if (!result) {
        return refuse(result.error());
    }
    for (const auto& warning : result->warnings) {
        std::fprintf(stderr, "regen-pack: warning: %s\n", warning.c_str());
    }
    for (const auto& volume : result->volumes) {
        std::printf("%s\n", volume.c_str());
    }
    return 0;
}
