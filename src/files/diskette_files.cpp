// Extracting the files of a diskette image.
#include "files/diskette_files.h"

#include <cstring>
#include <vector>

#include "format/decoded_stream.h"
#include "format/dos_text.h"

namespace regen {

namespace {

// A name that is one component as DOS reads a path: no separator inside it, which a damaged
// or hostile directory entry may hold and which would put the file elsewhere.
bool isSingleName(std::string_view name) {
    int components = 0;
    std::size_t length = 0;
    forEachDosComponent(name, [&](std::string_view component) {
        ++components;
        length = component.size();
    });
    return components == 1 && length == name.size();
}

// An entry whose path stays inside a folder it is written to.
bool staysInside(const FatTreeEntry& entry) {
    return isSingleName(entry.name) && recordPathStaysInside(entry.dosPath);
}

std::string dosFailureText(Host& host, const DosFileError& error, std::string_view doing) {
    switch (error.fault) {
        case DosFault::ReadOnly:
            return error.hostPath + readOnlyWords(error.hostError) + " (--overwrite replaces it)";
        case DosFault::LinkInTarget:
            return error.hostPath + " is a symbolic link, which is not followed inside the target";
        case DosFault::IsDirectory:
            return error.hostPath + " is a directory";
        case DosFault::NotRegular:
            return error.hostPath + " is " + hostEntryKind(host, error.hostPath);
        default:
            break;
    }
    std::string text = std::string("cannot ") + std::string(doing) + " " + error.hostPath;
    if (error.hostError != 0) {
        text += std::string(": ") + std::strerror(error.hostError);
    }
    return text;
}

bool directoryExists(Machine& machine, const std::string& dosPath) {
    return dosFindFirst(machine.files, machine.codec, dosPath + "\\NUL").has_value();
}

// The target and the directories above it, made where missing.
Result<Done, std::string> makeTarget(Machine& machine, const std::string& dosTarget) {
    const std::string drive =
        dosTarget.size() >= 2 && dosTarget[1] == ':' ? dosTarget.substr(0, 2) : "";
    std::string built = drive;
    Result<Done, std::string> outcome = kDone;
    forEachDosComponent(
        std::string_view(dosTarget).substr(drive.size()), [&](std::string_view component) {
            if (!outcome) {
                return;
            }
            built += "\\";
            built += component;
            if (directoryExists(machine, built)) {
                return;
            }
            auto made = dosMakeDirectory(machine.files, machine.codec, built);
            if (!made && made.error().fault != DosFault::Exists) {
                outcome = failed(dosFailureText(machine.host, made.error(), "make the directory"));
            }
        });
    return outcome;
}

Result<Done, std::string> copyFile(Machine& machine, FatVolume& volume, const FatTreeEntry& entry,
                                   const std::string& dosPath, bool replaceReadOnly,
                                   std::vector<std::uint8_t>& buffer) {
    auto opened = fatOpenFile(volume, entry.dosPath, FatOpenMode::Read);
    if (!opened.ok()) {
        return failed("the diskette's file " + dosNameToHost(machine.codec, entry.dosPath) +
                      " cannot be read (" + fatErrorName(opened.error) + ")");
    }
    struct ClosingHandle {
        FatVolume& volume;
        FatHandle handle;
        ~ClosingHandle() { (void)fatCloseFile(volume, handle); }
    } closing{volume, opened.value};
    auto created = dosCreateNewFile(machine.files, machine.codec, dosPath, replaceReadOnly);
    if (!created) {
        return failed(dosFailureText(machine.host, created.error(), "create"));
    }
    DosNewFile& file = created.value();
    std::uint64_t copied = 0;
    while (true) {
        auto read = fatReadFile(volume, opened.value, buffer);
        if (!read.ok()) {
            return failed("the diskette's file " + dosNameToHost(machine.codec, entry.dosPath) +
                          " cannot be read (" + fatErrorName(read.error) + ")");
        }
        if (read.value == 0) {
            break;
        }
        if (auto written = dosWriteNewFile(file, buffer.data(), read.value); !written) {
            return failed(dosFailureText(machine.host, written.error(), "write"));
        }
        copied += read.value;
    }
    if (copied != entry.size) {
        return failed("the diskette's file " + dosNameToHost(machine.codec, entry.dosPath) +
                      " ends early: its clusters hold " + std::to_string(copied) + " of " +
                      std::to_string(entry.size) + " bytes");
    }
    const std::uint8_t attributes = entry.attributes & kAttributesSettable;
    if (auto finished =
            dosFinishNewFile(file, entry.modified.date, entry.modified.time, attributes);
        !finished) {
        return failed(dosFailureText(machine.host, finished.error(), "finish"));
    }
    return kDone;
}

}  // namespace

Result<DisketteExtraction, std::string> extractDisketteFiles(Machine& machine, FatVolume& volume,
                                                             const FatTree& tree,
                                                             const DisketteFilesTarget& target) {
    DosFiles& files = machine.files;
    const std::string& dosTarget = target.dosTarget;
    // A diskette with a name that would not stay inside is refused before anything is made.
    for (const FatTreeEntry& entry : tree.entries) {
        if (!staysInside(entry)) {
            return failed(
                "the diskette holds a name that is no safe file name here (a device, "
                "a '..', a '/' or a control character): " +
                dosNameToHost(machine.codec, visibleControlBytes(entry.dosPath)));
        }
    }
    dosSetWriteFence(files, machine.codec, target.dosFence.empty() ? dosTarget : target.dosFence);
    if (auto made = makeTarget(machine, dosTarget); !made) {
        return failed(made.error());
    }
    const bool replaceReadOnly = target.replaceReadOnly;
    const bool keepExisting = target.keepExisting;
    DisketteExtraction done;
    std::vector<std::uint8_t> buffer(16384);
    for (const FatTreeEntry& entry : tree.entries) {
        const std::string dosPath = dosTarget + "\\" + entry.dosPath;
        if (entry.directory) {
            if (directoryExists(machine, dosPath)) {
                ++done.directories;
                continue;
            }
            auto made = dosMakeDirectory(files, machine.codec, dosPath);
            if (!made) {
                return failed(dosFailureText(machine.host, made.error(), "make the directory"));
            }
            ++done.directories;
            continue;
        }
        if (keepExisting && dosFindFirst(files, machine.codec, dosPath)) {
            ++done.kept;
            continue;
        }
        if (auto copied = copyFile(machine, volume, entry, dosPath, replaceReadOnly, buffer);
            !copied) {
            return failed(copied.error());
        }
        ++done.files;
    }
    // The files still being written in the background are named before the folder is done.
    if (auto deferred = dosSettleWrites(files)) {
        DosFileError error{deferred->fault, deferred->hostError, deferred->hostPath, std::nullopt};
        return failed(dosFailureText(machine.host, error, "write"));
    }
    return done;
}

}  // namespace regen
