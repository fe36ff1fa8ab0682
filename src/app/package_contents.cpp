// Reading what a package holds.
#include "app/package_contents.h"

#include "format/dos_text.h"
#include "format/visible_text.h"
#include "stream/stream_layout.h"

namespace regen {

namespace {

// The script's lines, each shown as the console would show it; only read past where nobody
// reads them (--test).
void listScript(Run& run, PackageContents& contents) {
    forEachRemainingScriptLine(run.script, run.services, [&](const ScriptLine& line) {
        // Returns from the callback only, so the walk still reads every remaining line when none
        // is kept.
        if (!contents.keepScript) {
            return;
        }
        std::string_view text = line.text;
        // Takes off one line feed at most; the test for empty comes first because back() on an
        // empty view is undefined.
        if (!text.empty() && text.back() == '\n') {
            text.remove_suffix(1);
        }
        // shownText, not shownName, so that colours in the script survive into the listing.
        contents.script.push_back(
            {shownText(run.machine, line.start), shownText(run.machine, text)});
    });
}

PackageFile packageFileOf(Machine& machine, const FileRecord& record) {
    return {shownName(machine, record.path), record.size, record.dosDate, record.dosTime,
            record.attributes};
}

// Hands every file record of an opened file set to `each`, its contents read and passed over.
void walkFileSet(Run& run, const std::function<void(const FileRecord&)>& each) {
    forEachFileRecord(run, [&](FileRecord& record, std::span<std::uint8_t> buffer) {
        // Called before the contents are read, so in a package that is cut short the last file
        // handed on may be one whose bytes are incomplete. The failure that follows tells the
        // caller.
        each(record);
        // The contents have to be read past even though nobody wants them, as the next record
        // comes after them in the same stream.
        if (!skipStreamBytes(run.stream, run.services, record.size, buffer)) {
            abortRun(run.services, failureOf(MSG_FILE_IO_ERROR, FailureCause::DataTruncated));
        }
        return true;
    });
}

void listFileSet(Run& run, PackageContents& contents) {
    walkFileSet(run, [&](const FileRecord& record) {
        // Count and sum are kept whatever the two settings below say. Those are independent of
        // each other: with keepFiles off and eachFile set, records are handed on and none stays in
        // memory.
        ++contents.fileCount;
        contents.fileBytes += record.size;
        if (contents.keepFiles) {
            contents.files.push_back(packageFileOf(run.machine, record));
        }
        if (contents.eachFile) {
            contents.eachFile(packageFileOf(run.machine, record));
        }
    });
}

// The package's contents, read as a run reads them but without its writers.
void readContents(OpenedPackage& package, PackageContents& contents) {
    Run& run = package.run;
    Machine& machine = run.machine;
    contents.runMode = package.runMode;
    const VolumeSet& set = run.volumes;
    // Volumes count from 1, and so do the arrays' indexes. The first volume's path is the program
    // path of the run; the later ones come from the set.
    for (int k = 1; k <= set.volumeCount; ++k) {
        // The size each volume had when it was read: on a stack of diskette images the drive
        // holds only the last one now.
        const std::string& path = k == 1 ? run.context.program.programPath : set.volumePath[k];
        contents.volumes.push_back({shownName(machine, dosFileNamePart(path)), set.volumeSize[k]});
    }
    listScript(run, contents);
    if (contents.runMode == kRunModeFileSet) {
        listFileSet(run, contents);
    } else {
        std::span<std::uint8_t> sector(run.context.ioBuffer.get(), kIoBufferSize);
        // The scratch file may not be open, as when the caller wants no image files. The image is
        // regenerated all the same, which reads the package to its end.
        contents.image =
            regenerateImageFile(run.stream, run.services, sector, contents.scratch.file);
    }
}

// The files on the image the package regenerated, or why there are none to list.
void readDisketteFiles(Machine& machine, PackageContents& contents) {
    if (contents.image.writeError != 0) {
        contents.noFileSystem = "the image could not be kept in a scratch file: " +
                                hostErrorText(contents.image.writeError);
        return;
    }
    FatVolume volume(machine.host);
    auto listed = mountImageFileSystem(volume, contents.scratch.file);
    // Brings a failed mount and a failed tree read into one Result, so both end in the same reason
    // below.
    auto read = listed ? readFatTree(volume) : Result<FatTree, std::string>(failed(listed.error()));
    if (!read) {
        // The reason names the image's entries in their Shift-JIS bytes, as the names are.
        contents.noFileSystem = shownName(machine, read.error());
        return;
    }
    contents.fileSystem = std::move(read.value());
    // From here on the paths are text for display. They can no longer be used to open files on the
    // volume, which needs the names as stored.
    for (auto& entry : contents.fileSystem->entries) {
        entry.dosPath = shownName(machine, entry.dosPath);
        entry.name = shownName(machine, entry.name);
    }
    contents.fileSystem->label = shownName(machine, contents.fileSystem->label);
}

}  // namespace

ScratchImage::~ScratchImage() {
    // Not open if openScratchImage failed or was never called. Copying is deleted, so no second
    // object can close the same file; the Host must outlive this one.
    if (file.isOpen()) {
        host.closeFile(file);
    }
}

Result<Done, std::string> openScratchImage(ScratchImage& image) {
    auto opened = image.host.openScratchFile();
    if (!opened) {
        return failed("cannot make a scratch file for the image in the temporary directory: " +
                      hostErrorText(opened.error().code));
    }
    image.file = *opened;
    return kDone;
}

void forEachFileRecord(Run& run,
                       const std::function<bool(FileRecord&, std::span<std::uint8_t>)>& each) {
    RunServices& services = run.services;
    // The header stands before the first record, so it is read once here, and a file set can be
    // walked only once per opened package.
    if (!readFileSetHeader(run.stream, services)) {
        abortRun(services, failureOf(MSG_FILE_IO_ERROR, FailureCause::DataTruncated));
    }
    std::span<std::uint8_t> buffer(run.context.ioBuffer.get(), kIoBufferSize);
    FileRecord record;
    // The order of the two matters: `each` sees a record only after it was read, and after its
    // false no further record is taken. `record` and the buffer are used again on every turn, so
    // `each` must copy what it wants to keep.
    while (nextFileRecord(run.stream, services, record) && each(record, buffer)) {
    }
}

std::string shownText(Machine& machine, std::string_view shiftJis) {
    // A new filter for every text, so that nothing left unfinished at the end of one text affects
    // the next.
    Utf8ConsoleFilter filter;
    std::string out;
    filterForUtf8Console(filter, machine.codec, shiftJis, true, out);
    return out;
}

std::string shownName(Machine& machine, std::string_view shiftJis) {
    return visibleText(shownText(machine, shiftJis));
}

std::optional<Failure> readPackageContents(Machine& machine, const std::string& programPath,
                                           Language language, bool withImageFiles,
                                           PackageContents& contents) {
    if (withImageFiles) {
        // Not a reason to stop: the package is still read and its volumes, script and records are
        // listed. Only the image's files are missing, with the reason kept for the caller.
        if (auto opened = openScratchImage(contents.scratch); !opened) {
            contents.noFileSystem = opened.error();
        }
    }
    std::optional<Failure> failure = inspectPackage(
        machine, programPath, [&](OpenedPackage& package) { readContents(package, contents); },
        language);
    // Skipped after a failure, since the image may then be incomplete. If the scratch file is not
    // open, noFileSystem already holds the reason from above.
    if (!failure && withImageFiles && contents.runMode == kRunModeDisketteImage &&
        contents.scratch.file.isOpen()) {
        readDisketteFiles(machine, contents);
    }
    return failure;
}

std::optional<Failure> forEachPackageFile(Machine& machine, const std::string& programPath,
                                          Language language,
                                          const std::function<void(const PackageFile&)>& each) {
    return inspectPackage(
        machine, programPath,
        [&](OpenedPackage& package) {
            // For a package in another run mode `each` is never called, and the result tells only
            // whether opening it failed.
            if (package.runMode == kRunModeFileSet) {
                walkFileSet(package.run, [&](const FileRecord& record) {
                    each(packageFileOf(package.run.machine, record));
                });
            }
        },
        language);
}

}  // namespace regen
