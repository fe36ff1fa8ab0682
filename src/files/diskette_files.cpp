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

// The directory at `hostPath` below the target's `targetPath`, when it is one and no link: the
// directory itself, opened to be given its time and attributes.
struct OpenedDirectory {
    HostDirectory parent;
    HostFile file;
};

std::optional<OpenedDirectory> openFencedDirectory(Host& host, HostDirectory target,
                                                   const std::string& targetPath,
                                                   const std::string& hostPath) {
    const char separator = host.traits().separator;
    if (hostPath.size() <= targetPath.size() + 1 || !hostPath.starts_with(targetPath) ||
        (hostPath[targetPath.size()] != separator && hostPath[targetPath.size()] != '/')) {
        return std::nullopt;
    }
    std::vector<std::string> below;
    const std::string rest = hostPath.substr(targetPath.size() + 1);
    for (std::size_t at = 0; at < rest.size();) {
        std::size_t end = rest.find_first_of(std::string("/") + separator, at);
        end = end == std::string::npos ? rest.size() : end;
        if (end > at) {
            below.push_back(rest.substr(at, end - at));
        }
        at = end + 1;
    }
    if (below.empty()) {
        return std::nullopt;
    }
    const std::string name = below.back();
    below.pop_back();
    HostDirectory parent = target;
    if (!below.empty()) {
        // No link is followed below the target, at any component.
        auto opened =
            host.openDirectory(target, relativeHostPath(below, 0, below.size()), HostWalk::NoLinks);
        if (!opened) {
            return std::nullopt;
        }
        parent = *opened;
    }
    auto closeParent = [&] {
        if (parent != target) {
            host.closeDirectory(parent);
        }
    };
    auto file = host.openFile(parent, name, HostOpen::Look);
    if (!file) {
        closeParent();
        return std::nullopt;
    }
    // What was opened is the directory that stands there, not where a link there leads.
    auto opened = host.fileStatus(*file);
    auto there = host.status(parent, name, false);
    if (!opened || !there || opened->type != HostEntryType::Directory ||
        there->type != HostEntryType::Directory || opened->volume != there->volume ||
        opened->file != there->file) {
        host.closeFile(*file);
        closeParent();
        return std::nullopt;
    }
    return OpenedDirectory{parent, *file};
}

// Gives the diskette's directories their DOS date and time and their attributes, where the
// host keeps them: once their contents are written, which change a directory's time, the
// deepest first. A directory the host cannot give them to goes without, as on a host that
// keeps no attributes.
void stampDirectories(Machine& machine, const FatTree& tree, const std::string& dosTarget) {
    Host& host = machine.host;
    DosFiles& files = machine.files;
    std::optional<std::string> targetPath = resolveDosPath(files, machine.codec, dosTarget);
    if (!targetPath) {
        return;
    }
    auto target = host.openDirectory(kWorkingDirectory, *targetPath, HostWalk::FollowLinks);
    if (!target) {
        return;
    }
    for (auto entry = tree.entries.rbegin(); entry != tree.entries.rend(); ++entry) {
        if (!entry->directory) {
            continue;
        }
        auto hostPath = resolveDosPath(files, machine.codec, dosTarget + "\\" + entry->dosPath);
        auto opened =
            hostPath ? openFencedDirectory(host, *target, *targetPath, *hostPath) : std::nullopt;
        if (!opened) {
            continue;
        }
        const std::time_t when =
            dosDateTimeToHost(files, entry->modified.date, entry->modified.time);
        if (when != static_cast<std::time_t>(-1)) {
            (void)host.setModified(opened->file, when);
        }
        // Read-only means nothing to a DOS directory, and taking a directory's write permission
        // would keep its files from being replaced: the other bits are kept.
        const std::uint8_t attributes =
            entry->attributes & (kAttributesSettable | kAttributeDirectory) & ~kAttributeReadOnly;
        (void)host.keepAttributes(opened->file, attributes, host.attributeKeeping(opened->parent));
        host.closeFile(opened->file);
        if (opened->parent != *target) {
            host.closeDirectory(opened->parent);
        }
    }
    host.closeDirectory(*target);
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
    stampDirectories(machine, tree, dosTarget);
    return done;
}

}  // namespace regen
