// Extracting the files of a package.
#include "cli/package_extract.h"

#include <cstring>

#include "cli/diskette_contents.h"
#include "cli/host_command_line.h"
#include "cli/package_report.h"
#include "format/decoded_stream.h"
#include "platform/host_io.h"

namespace regen {

namespace {

// The error lines built below bring their own line feed; none is added here.
void say(Platform& platform, const std::string& line) {
    consoleNote(platform.console, line);
}

// A file set: the program's own run, with the folder as its target and every question
// answered yes; its texts show as in any run.
int extractFileSet(Platform& platform, const PackageExtractRequest& request,
                   const std::string& dosTarget) {
    Console& console = platform.console;
    const bool assumedYes = console.assumeYes;
    // The flag is put back afterwards to the caller's value, not simply to false, because the
    // console belongs to the platform and outlives this run.
    console.assumeYes = true;
    RunOutcome outcome = runProgram(platform, {request.programPath, dosTarget}, request.settings);
    console.assumeYes = assumedYes;
    // The run's own texts are flushed first, so that the ending line follows them.
    consoleFlush(console, platform.codec);
    say(platform, endingLine(platform, request.shownProgram, outcome));
    return outcome.exitCode;
}

// Works on an image that inspection has already regenerated: `image` describes it and its bytes
// lie behind `scratch.fd`. Mounting, reading the directory tree and copying out follow in that
// order, and the first to fail notes its error and gives exit code 1.
int extractDisketteImage(Platform& platform, const PackageExtractRequest& request,
                         const std::string& dosTarget, const RegeneratedImage& image,
                         ScratchImage& scratch) {
    const std::string where = "regen: error: " + request.shownProgram + ": ";
    // Tested before mounting, since an image that was not kept whole would otherwise be reported
    // as a bad file system.
    if (image.writeError != 0) {
        say(platform, where + "the image could not be kept in a scratch file: " +
                          std::strerror(image.writeError) + "\n");
        return 1;
    }
    FatVolume volume;
    if (auto mounted = mountDisketteImage(volume, scratch.fd); !mounted) {
        say(platform, where + mounted.error() +
                          "; regenerate the image itself with --diskette A:=FILE and the target "
                          "a:\n");
        return 1;
    }
    auto contents = readDisketteContents(volume);
    if (!contents) {
        say(platform, where + contents.error() + "\n");
        return 1;
    }
    const RunSettings& settings = request.settings;
    auto extracted = extractDisketteFiles(platform, volume, *contents, dosTarget,
                                          settings.replaceReadOnly, settings.keepExisting);
    if (!extracted) {
        say(platform, where + extracted.error() + "\n");
        return 1;
    }
    // The summary goes to the request's output, not the console, and a failed write does not
    // change the exit code. With 12 files, 1 directory and 2 kept files it reads "12 files and 1
    // directory from the diskette image written under OUT, 2 existing files kept".
    if (!platform.console.quiet) {
        const DisketteExtraction& done = *extracted;
        std::string line = "regen: " + request.shownProgram + ": " + std::to_string(done.files) +
                           (done.files == 1 ? " file" : " files") + " and " +
                           std::to_string(done.directories) +
                           (done.directories == 1 ? " directory" : " directories") +
                           " from the diskette image written under " + request.hostTarget;
        if (done.kept > 0) {
            line += ", " + std::to_string(done.kept) +
                    (done.kept == 1 ? " existing file" : " existing files") + " kept";
        }
        line += "\n";
        (void)writeFully(request.outputFd, line.data(), line.size());
    }
    return 0;
}

}  // namespace

// Inspects the package first and extracts second, so a package that fails inspection returns 1
// before either extraction is started. An image is regenerated during inspection and copied out
// afterwards; a file set is read again from the start by a run of its own.
int extractPackage(Platform& platform, const PackageExtractRequest& request) {
    const std::string dosTarget = hostPathToDos(platform.codec, request.hostTarget);
    ScratchImage scratch;
    std::string noScratch;
    // A missing scratch file is only remembered here: the run mode is not known yet, and a file
    // set does not need one.
    if (auto opened = openScratchImage(scratch); !opened) {
        noScratch = opened.error();
    }
    std::uint8_t runMode = 0;
    RegeneratedImage image;
    std::optional<Failure> failure = inspectPackage(
        platform, request.programPath,
        [&](OpenedPackage& package) {
            runMode = package.runMode;
            if (runMode == kRunModeDisketteImage) {
                image = regenerateDisketteImage(package.run, scratch.fd);
            }
        },
        request.settings.language);
    if (failure) {
        // Any report but ListJson gives the failure as console text, which is what an extraction
        // wants.
        reportUnreadablePackage(platform,
                                {request.programPath, request.shownProgram, PackageReport::Test,
                                 request.outputFd, request.settings.language},
                                *failure);
        return 1;
    }
    if (runMode == kRunModeFileSet) {
        return extractFileSet(platform, request, dosTarget);
    }
    if (!noScratch.empty()) {
        say(platform, "regen: error: " + request.shownProgram + ": " + noScratch + "\n");
        return 1;
    }
    return extractDisketteImage(platform, request, dosTarget, image, scratch);
}

}  // namespace regen
