// A libFuzzer target for the diskette image writer: the input is a flags byte and the decoded
// stream of a diskette image (layout in fuzz_input.h), packed as a one-volume package; regen
// regenerates it with --yes --diskette onto an image file of a memory host. The drive holds one
// of a few blank diskettes (made once when the target starts, and put in the drive's file for
// every input), no file at all, or an empty one.
//
// The image file is the only thing a run may write, and only inside its size: a file appearing
// anywhere else, an existing image that grows or shrinks, a write-protected one that changes,
// or a blank made for a run that failed and was left behind is a finding.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "format/decoded_stream.h"
#include "fuzz_support.h"
#include "pack/package.h"

using namespace regen::fuzz;

namespace {

// Puts the chosen diskette in the drive: the blank, its zero blocks not written.
void putInDrive(regen::MemoryHost& host, const std::string& image, DisketteBlank blank,
                const SparseFile& bytes) {
    if (blank != DisketteBlank::Missing) {
        rewriteFile(host, image, bytes, blank != DisketteBlank::Protected160K);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) {
        return 0;
    }
    static const std::array<std::string, 8> blanks = [] {
        std::array<std::string, 8> made;
        for (std::size_t choice = 0; choice < made.size(); ++choice) {
            made[choice] = blankDiskette(static_cast<DisketteBlank>(choice));
        }
        return made;
    }();
    static const std::array<SparseFile, 8> sparseBlanks = [] {
        std::array<SparseFile, 8> made;
        for (std::size_t choice = 0; choice < made.size(); ++choice) {
            made[choice] = sparseFileOf({blanks[choice]});
        }
        return made;
    }();
    static const std::vector<std::uint8_t> stub = regen::defaultProgramStub();
    static std::string stream;
    static std::string section;

    const std::uint8_t flags = data[0];
    const auto blank = static_cast<DisketteBlank>(flags & kBlankMask);
    const std::string& blankBytes = blanks[flags & kBlankMask];
    // A host of its own for every input: what an input made is taken away with it, as an input
    // that leaves memory behind is one that libFuzzer checks for leaks.
    regen::MemoryHost host;
    prepareHost(host);
    host.faults.capacity = kMostDisketteHostBytes;
    const std::string packageDirectory = workPath("pkg");
    const std::string image = workPath("disk.img");
    putInDrive(host, image, blank, sparseBlanks[flags & kBlankMask]);

    stream.assign(1, static_cast<char>(regen::kRunModeDisketteImage));
    stream.append(reinterpret_cast<const char*>(data) + 1, size - 1);
    storeStream(stream, 0x1D2B, section);
    auto volumes = writePackage(host, packageDirectory, stub, {}, section, {});
    if (!volumes) {
        return 0;
    }
    const bool driveB = (flags & kDriveB) != 0;
    std::vector<std::string> arguments{"--yes", "--diskette",
                                       std::string(driveB ? "B:=" : "A:=") + image};
    if ((flags & kDisketteDosConsole) != 0) {
        arguments.push_back("--console=dos");
    }
    if ((flags & kDisketteProgramOnA) != 0) {
        arguments.insert(arguments.end(),
                         {"--mount", "A:=" + packageDirectory, "A:\\" + std::string(kProgramName)});
    } else {
        arguments.push_back((*volumes)[0]);
    }
    arguments.push_back(driveB ? "b:" : "a:");
    if ((flags & kDisketteDebugLog) != 0) {
        arguments.push_back("/debug");
    }
    const int ran = runRegen(host, arguments);

    expectOnlyNames(host, "/", {"w"}, "a diskette run");
    expectOnlyNames(host, kWork, {"pkg", "disk.img"}, "a diskette run");
    expectOnlyNames(host, packageDirectory, {std::string(kProgramName), std::string(kLogName)},
                    "a diskette run");
    const auto after = fileSize(host, image);
    if (blank == DisketteBlank::Missing) {
        if (ran != 0 && after) {
            reportFinding("a blank made for a run that failed was left behind");
        }
    } else if (after != blankBytes.size()) {
        reportFinding("the image changed its size from " + std::to_string(blankBytes.size()) +
                      " to " + (after ? std::to_string(*after) : "nothing"));
    } else if (blank == DisketteBlank::Protected160K && !fileHolds(host, image, {blankBytes})) {
        reportFinding("a write-protected image was written");
    }
    return 0;
}
