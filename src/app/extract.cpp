// Extracting the files of a package.
#include "app/extract.h"

#include "app/package_contents.h"
#include "format/decoded_stream.h"

namespace regen {

namespace {

// A file set: the program's own run, with the folder as its target and every question
// answered yes; its texts show as in any run.
ExtractOutcome extractFileSet(Machine& machine, const ExtractRequest& request) {
    Console& console = machine.console;
    const bool assumedYes = console.assumeYes;
    console.assumeYes = true;
    ExtractOutcome outcome;
    outcome.run = runProgram(machine, {request.programPath, request.dosTarget}, request.settings);
    console.assumeYes = assumedYes;
    consoleFlush(console, machine.codec);
    outcome.exitCode = outcome.run->exitCode;
    return outcome;
}

ExtractOutcome extractDisketteImage(Machine& machine, const ExtractRequest& request,
                                    const RegeneratedImage& image, ScratchImage& scratch) {
    ExtractOutcome outcome;
    if (image.writeError != 0) {
        outcome.error =
            "the image could not be kept in a scratch file: " + hostErrorText(image.writeError);
        return outcome;
    }
    FatVolume volume(machine.host);
    if (auto mounted = mountImageFileSystem(volume, scratch.file); !mounted) {
        outcome.error = mounted.error() +
                        "; regenerate the image itself with --diskette A:=FILE and the target a:";
        return outcome;
    }
    auto tree = readFatTree(volume);
    if (!tree) {
        outcome.error = tree.error();
        return outcome;
    }
    const RunSettings& settings = request.settings;
    auto extracted = extractDisketteFiles(
        machine, volume, *tree,
        {request.dosTarget, settings.fence, settings.replaceReadOnly, settings.keepExisting});
    if (!extracted) {
        outcome.error = extracted.error();
        return outcome;
    }
    outcome.written = *extracted;
    outcome.exitCode = 0;
    return outcome;
}

}  // namespace

ExtractOutcome extractPackage(Machine& machine, const ExtractRequest& request) {
    ScratchImage scratch(machine.host);
    std::string noScratch;
    if (auto opened = openScratchImage(scratch); !opened) {
        noScratch = opened.error();
    }
    std::uint8_t runMode = 0;
    RegeneratedImage image;
    std::optional<Failure> failure = inspectPackage(
        machine, request.programPath,
        [&](OpenedPackage& package) {
            runMode = package.runMode;
            if (runMode == kRunModeDisketteImage) {
                Run& run = package.run;
                std::span<std::uint8_t> sector(run.context.ioBuffer.get(), kIoBufferSize);
                image = regenerateImageFile(run.stream, run.services, sector, scratch.file);
            }
        },
        request.settings.language);
    if (failure) {
        ExtractOutcome outcome;
        outcome.unreadable = std::move(failure);
        return outcome;
    }
    if (runMode == kRunModeFileSet) {
        return extractFileSet(machine, request);
    }
    if (!noScratch.empty()) {
        ExtractOutcome outcome;
        outcome.error = noScratch;
        return outcome;
    }
    return extractDisketteImage(machine, request, image, scratch);
}

}  // namespace regen
