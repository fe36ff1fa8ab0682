// regen-pack: builds packages that regen reads, from a diskette image or a directory tree.
#include <CLI/CLI.hpp>

#include <cstdio>
#include <ctime>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "pack/package.h"
#include "pack/script_builder.h"

namespace {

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

std::vector<std::uint8_t> readBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw regen::PackError("cannot read " + path);
    }
    return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
}

std::uint64_t parseSize(const std::string& text) {
    std::size_t used = 0;
    unsigned long long value = std::stoull(text, &used, 0);
    std::string unit = text.substr(used);
    if (unit == "k" || unit == "K" || unit == "KiB") {
        value *= 1024;
    } else if (unit == "m" || unit == "M" || unit == "MiB") {
        value *= 1024 * 1024;
    } else if (!unit.empty()) {
        throw regen::PackError("unknown size unit in " + text);
    }
    return value;
}

void applyTestEncodings(const std::vector<std::string>& names,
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
        } else {
            throw regen::PackError("unknown test encoding " + name);
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{kDescription, "regen-pack"};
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

    app.add_option("OUTPUT", output, "the program file to write (volume 1)")->required();
    auto* imageOption = app.add_option("--image", image,
                                       "a diskette image: regen writes it back "
                                       "to a diskette sector by sector");
    auto* treeOption = app.add_option("--tree", tree, "a directory whose files regen recreates");
    auto* rawOption = app.add_option("--test-raw-stream", rawStream,
                                     "test: store this file as the decoded stream, unchanged");
    imageOption->excludes(treeOption)->excludes(rawOption);
    treeOption->excludes(rawOption);
    app.add_option("--script", scriptFile, "PROLOG/EPILOG/PAUSE lines (UTF-8)");
    app.add_option("--prolog", prologLines, "a prologue line (repeatable), after the script's");
    app.add_option("--epilog", epilogLines, "an epilogue line (repeatable), after the script's");
    app.add_option("--scramble", scramble, "the scramble word, 0 to 0xFFFF (default 0x1D2B)");
    app.add_option("--time-stamp", timeStamp,
                   "the set's time stamp, a number every volume repeats (default: now)");
    app.add_option("--prefix", prefixFile,
                   "the program's own bytes for volume 1 (default: a small DOS stub)");
    app.add_option("--volume-size", volumeSize,
                   "largest volume file, e.g. 1440k; the rest goes to companions (default: one "
                   "volume)");
    app.add_option("--test-encoding", encodings,
                   "test: bit5, zero-runs, empty-blocks, two-byte-headers, literal-only")
        ->delimiter(',');
    app.add_option("--test-block-output", blockOutput, "test: stream bytes per block (1 to 16384)")
        ->check(CLI::Range(1, 16384));
    app.add_option("--test-split-at", splitAt,
                   "test: data-section offsets at which volumes 2, 3, ... begin")
        ->delimiter(',');
    app.add_option("--test-swap-sectors", swappedTracks,
                   "test: CYLINDER:HEAD of a track whose sectors 1 and 2 come out of order");
    app.add_option("--test-header-records", headerRecords,
                   "test: 15-byte records in the stream header (0 to 127)")
        ->check(CLI::Range(0, 127));
    app.add_option("--test-raw-script", rawScript, "test: store this file as the script section");
    app.add_option("--test-companion-prefix", companionPrefixFile,
                   "test: leading bytes of every companion file");
    CLI11_PARSE(app, argc, argv);

    try {
        regen::PackageOptions options;
        options.output = output;
        if (!image.empty()) {
            options.source = regen::PackageSource::DisketteImage;
            options.input = image;
        } else if (!tree.empty()) {
            options.source = regen::PackageSource::DirectoryTree;
            options.input = tree;
        } else if (!rawStream.empty()) {
            options.source = regen::PackageSource::RawStream;
            options.stream = readBytes(rawStream);
        } else {
            throw regen::PackError("give --image or --tree");
        }
        std::string lines;
        if (!scriptFile.empty()) {
            auto bytes = readBytes(scriptFile);
            lines.assign(bytes.begin(), bytes.end());
            lines += '\n';
        }
        for (const auto& line : prologLines) {
            lines += "PROLOG " + line + "\n";
        }
        for (const auto& line : epilogLines) {
            lines += "EPILOG " + line + "\n";
        }
        if (!rawScript.empty()) {
            auto bytes = readBytes(rawScript);
            options.script.assign(bytes.begin(), bytes.end());
        } else {
            options.script = regen::buildScriptSection(lines);
        }
        if (!prefixFile.empty()) {
            options.prefix = readBytes(prefixFile);
        }
        if (!companionPrefixFile.empty()) {
            options.companionPrefix = readBytes(companionPrefixFile);
        }
        std::uint64_t word = parseSize(scramble);
        if (word > 0xFFFF) {
            throw regen::PackError("the scramble word is 0 to 0xFFFF");
        }
        options.encoder.scrambleWord = static_cast<std::uint16_t>(word);
        options.encoder.blockOutput = blockOutput;
        applyTestEncodings(encodings, options.encoder);
        options.timeStamp = timeStamp;
        options.volumeSize = parseSize(volumeSize);
        options.splitAt = splitAt;
        options.diskette.headerRecords = headerRecords;
        options.fileSet.flagWord = headerRecords > 0;
        options.fileSet.headerRecords = headerRecords;
        for (const auto& track : swappedTracks) {
            std::size_t colon = track.find(':');
            if (colon == std::string::npos) {
                throw regen::PackError("--test-swap-sectors takes CYLINDER:HEAD");
            }
            options.diskette.swappedTracks.emplace_back(std::stoi(track.substr(0, colon)),
                                                        std::stoi(track.substr(colon + 1)));
        }
        regen::PackageResult result = regen::buildPackage(options);
        for (const auto& warning : result.warnings) {
            std::fprintf(stderr, "regen-pack: warning: %s\n", warning.c_str());
        }
        for (const auto& volume : result.volumes) {
            std::printf("%s\n", volume.c_str());
        }
        return 0;
    } catch (const regen::PackError& error) {
        std::fprintf(stderr, "regen-pack: %s\n", error.what());
        return 1;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "regen-pack: %s\n", error.what());
        return 1;
    }
}
