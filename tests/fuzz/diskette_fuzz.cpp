// A libFuzzer target for the diskette image writer: the input is a flags byte and the decoded
// stream of a diskette image (layout in fuzz_input.h), packed as a one-volume package; regen
// regenerates it with --yes --diskette onto an image file in memory-backed storage. The drive
// holds one of a few blank diskettes (made once when the target starts and put back before an
// input whenever a run changed it), no file at all, or an empty one.
//
// The image file is the only thing a run may write, and only inside its size: a file appearing
// anywhere else, an existing image that grows or shrinks, a write-protected one that changes,
// or a blank made for a run that failed and was left behind is a finding.
#include <sys/stat.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "app/diskette_setup.h"
#include "format/decoded_stream.h"
#include "fuzz_support.h"
#include "pack/package.h"
#include "test_support.h"

using namespace regen::fuzz;

namespace {

// The blank of each choice that is a file with a diskette in it; empty for the others.
std::string makeBlank(DisketteBlank choice, const fs::path& scratch) {
    auto type = blankDisketteType(choice);
    if (!type) {
        return {};
    }
    std::error_code ignored;
    fs::remove(scratch, ignored);
    if (!regen::createBlankDiskette(regen::test::systemHost(), scratch.string(), *type)) {
        reportFinding("the harness cannot make its blank diskettes");
    }
    std::string bytes = readWholeFile(scratch);
    fs::remove(scratch, ignored);
    return bytes;
}

struct ImageState {
    bool known = false;  // the image file is as the harness last left it
    DisketteBlank blank = DisketteBlank::Missing;
    struct stat info {};
};

bool unchangedSince(const fs::path& image, const ImageState& state) {
    struct stat now {};
    bool present = ::stat(image.c_str(), &now) == 0;
    if (state.blank == DisketteBlank::Missing) {
        return !present;
    }
    return present && now.st_ino == state.info.st_ino && now.st_size == state.info.st_size &&
           now.st_mode == state.info.st_mode && now.st_mtim.tv_sec == state.info.st_mtim.tv_sec &&
           now.st_mtim.tv_nsec == state.info.st_mtim.tv_nsec;
}

// Puts the chosen diskette in the drive, unless it is there already as it was left.
void putInDrive(const fs::path& image, DisketteBlank blank, const std::string& bytes,
                ImageState& state) {
    if (state.known && state.blank == blank && unchangedSince(image, state)) {
        return;
    }
    std::error_code ignored;
    fs::remove(image, ignored);
    state.blank = blank;
    if (blank != DisketteBlank::Missing) {
        writeWholeFile(image, bytes);
        if (blank == DisketteBlank::Protected160K) {
            ::chmod(image.c_str(), 0444);
        }
        ::stat(image.c_str(), &state.info);
    }
    state.known = true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) {
        return 0;
    }
    const WorkArea& area = workArea("diskette");
    static const std::array<std::string, 8> blanks = [&area] {
        std::array<std::string, 8> made;
        for (std::size_t choice = 0; choice < made.size(); ++choice) {
            made[choice] = makeBlank(static_cast<DisketteBlank>(choice), area.root / "blank.img");
        }
        return made;
    }();
    static const std::vector<std::uint8_t> stub = regen::defaultProgramStub();
    static ImageState state;

    const std::uint8_t flags = data[0];
    const auto blank = static_cast<DisketteBlank>(flags & kBlankMask);
    const fs::path packageDirectory = area.work / "pkg";
    const fs::path image = area.work / "disk.img";
    clearDirectory(packageDirectory);
    fs::create_directory(packageDirectory);
    putInDrive(image, blank, blanks[flags & kBlankMask], state);

    std::string stream(1, static_cast<char>(regen::kRunModeDisketteImage));
    stream.append(reinterpret_cast<const char*>(data) + 1, size - 1);
    auto volumes =
        writePackage(packageDirectory / kProgramName, stub, {}, storeStream(stream, 0x1D2B), {});
    if (!volumes) {
        return 0;
    }
    const bool driveB = (flags & kDriveB) != 0;
    std::vector<std::string> arguments{"--yes", "--diskette",
                                       std::string(driveB ? "B:=" : "A:=") + image.string()};
    if ((flags & kDisketteDosConsole) != 0) {
        arguments.push_back("--console=dos");
    }
    if ((flags & kDisketteProgramOnA) != 0) {
        arguments.insert(arguments.end(), {"--mount", "A:=" + packageDirectory.string(),
                                           "A:\\" + std::string(kProgramName)});
    } else {
        arguments.push_back((*volumes)[0].string());
    }
    arguments.push_back(driveB ? "b:" : "a:");
    if ((flags & kDisketteDebugLog) != 0) {
        arguments.push_back("/debug");
    }
    const int ran = runRegen(arguments);

    expectOnlyNames(area.root, {"w"}, "a diskette run");
    expectOnlyNames(area.work, {"pkg", "disk.img"}, "a diskette run");
    expectOnlyNames(packageDirectory, {std::string(kProgramName), std::string(kLogName)},
                    "a diskette run");
    struct stat after {};
    const bool present = ::stat(image.c_str(), &after) == 0;
    if (blank == DisketteBlank::Missing) {
        if (ran != 0 && present) {
            reportFinding("a blank made for a run that failed was left behind");
        }
        state.known = false;  // a run that completed leaves its image: made afresh next time
    } else if (!present || after.st_size != state.info.st_size) {
        reportFinding("the image changed its size from " + std::to_string(state.info.st_size) +
                      " to " + (present ? std::to_string(after.st_size) : "nothing"));
    } else if (blank == DisketteBlank::Protected160K &&
               readWholeFile(image) != blanks[flags & kBlankMask]) {
        reportFinding("a write-protected image was written");
    }
    return 0;
}
