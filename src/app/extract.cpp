// Extracting the files of a package.
#include "app/extract.h"

#include <set>

#include "app/package_contents.h"
#include "format/decoded_stream.h"
#include "stream/stream_layout.h"

namespace regen {

namespace {

using Written = Result<Done, std::string>;

// Does nothing when the request has no callback. The file set path passes 0 for both totals
// because it learns the records one at a time in a single walk; the diskette path adds its totals
// up from the tree first.
void reportProgress(const ExtractRequest& request, std::uint64_t files, std::uint64_t bytes,
                    std::uint64_t totalFiles, std::uint64_t totalBytes) {
    if (request.progress) {
        request.progress(files, bytes, totalFiles, totalBytes);
    }
}

// An entry of the archive with a DOS date, time and attributes.
ArchiveEntry archiveEntry(Machine& machine, std::string name, std::uint16_t dosDate,
                          std::uint16_t dosTime, std::uint8_t attributes, std::uint64_t size) {
    ArchiveEntry entry;
    entry.name = std::move(name);
    entry.dosDate = dosDate;
    entry.dosTime = dosTime;
    entry.attributes = attributes;
    entry.modified = dosDateTimeToHost(machine.host, dosDate, dosTime);
    entry.size = size;
    return entry;
}

// The archive's folders: each added once, before the first entry below it, with the date of
// that entry (a file set stores no folders of its own).
struct ArchiveFolders {
    // Full archive paths without a trailing slash, such as "out/A", which is the form addFoldersOf
    // cuts from a name.
    std::set<std::string> added;
};

// Goes through the name from the left, one slash at a time, so a parent is added before its child:
// "out/A/B.TXT" gives "out", then "out/A". What follows the last slash is left to the caller,
// which adds it as a file or folder entry of its own.
Written addFoldersOf(Machine& machine, ArchiveWriter& writer, ArchiveFolders& folders,
                     const std::string& name, std::uint16_t dosDate, std::uint16_t dosTime) {
    for (std::size_t slash = name.find('/'); slash != std::string::npos;
         slash = name.find('/', slash + 1)) {
        std::string folder = name.substr(0, slash);
        // A leading slash, or the slash after an archive folder, must not make a nameless entry,
        // hence the test for empty. The insert both asks and records: its second member is false
        // when an earlier entry already brought this folder in.
        if (folder.empty() || !folders.added.insert(folder).second) {
            continue;
        }
        ArchiveEntry entry =
            archiveEntry(machine, folder, dosDate, dosTime, kAttributeDirectory, 0);
        entry.directory = true;
        if (auto added = addArchiveDirectory(writer, entry); !added) {
            return added;
        }
    }
    return kDone;
}

// A file of `size` bytes into the archive, its bytes from `read` (which gives up to the span's
// size, 0 at the end); the failure in words.
template <typename Read>
Written addArchiveFile(ArchiveWriter& writer, const ArchiveEntry& entry,
                       std::span<std::uint8_t> buffer, Read&& read) {
    // The entry's size is given at the start, before a byte has been read, so `read` has to be
    // able to deliver that many. A failure at any step returns at once and leaves the entry
    // without its end call.
    if (auto begun = beginArchiveFile(writer, entry); !begun) {
        return begun;
    }
    std::uint64_t left = entry.size;
    while (left > 0) {
        // Never asks for more than the entry still lacks, so a reader on a shared stream cannot
        // run into what follows. With 10 bytes left and a buffer of 4 the pieces are 4, 4 and 2.
        // An entry of size 0 skips the loop, and `read` is not called.
        const std::size_t wanted =
            static_cast<std::size_t>(std::min<std::uint64_t>(left, buffer.size()));
        auto got = read(buffer.first(wanted));
        if (!got) {
            return failed(std::move(got.error()));
        }
        // Without this stop a reader that has run dry would keep the loop going forever, as `left`
        // would no longer fall. Readers that must treat an early end as an error have to say so
        // themselves, as those for file sets and diskette files do.
        if (*got == 0) {
            break;
        }
        if (auto written = writeArchiveData(writer, buffer.first(*got)); !written) {
            return written;
        }
        // Counts what was really read, not what was wanted, so short reads are simply followed by
        // another.
        left -= *got;
    }
    return endArchiveFile(writer);
}

// A file set into the archive: every record with its bytes, read as a run reads them.
ExtractOutcome archiveFileSet(Machine& machine, const ExtractRequest& request) {
    ExtractOutcome outcome;
    ArchiveWriter& writer = *request.archive;
    ArchiveFolders folders;
    std::uint64_t bytes = 0;
    // Opens the package anew: the pass in extractPackage only found out the run mode and took no
    // records from the stream.
    std::optional<Failure> failure = inspectPackage(
        machine, request.programPath,
        [&](OpenedPackage& package) {
            Run& run = package.run;
            // Each record's bytes lie in the stream ahead of the next record, so the callback may
            // return true only after taking all of them. addArchiveFile sees to that, because the
            // entry's size is the record's size.
            forEachFileRecord(run, [&](FileRecord& record, std::span<std::uint8_t> buffer) {
                const std::string name =
                    archiveEntryName(machine, request.archiveFolder, record.path);
                const ArchiveEntry entry =
                    archiveEntry(machine, name, record.dosDate, record.dosTime, record.attributes,
                                 static_cast<std::uint64_t>(record.size));
                Written added =
                    addFoldersOf(machine, writer, folders, name, record.dosDate, record.dosTime);
                if (added) {
                    added = addArchiveFile(
                        writer, entry, buffer,
                        [&](std::span<std::uint8_t> piece) -> Result<std::size_t, std::string> {
                            // A short read means that the package is cut off. It ends the run, so
                            // it comes back as `failure` below and not as an archive error;
                            // returning the smaller count would let addArchiveFile take it for a
                            // normal end.
                            if (readStream(run.stream, run.services, piece.data(), piece.size()) !=
                                piece.size()) {
                                abortRun(run.services,
                                         failureOf(MSG_FILE_IO_ERROR, FailureCause::DataTruncated));
                            }
                            bytes += piece.size();
                            // `bytes` runs on across all files, while the file count holds only
                            // finished ones: during the third file it is still 2.
                            reportProgress(request, outcome.written.files, bytes, 0, 0);
                            return piece.size();
                        });
                }
                // An archive that cannot be written is not the package's fault, so the reason goes
                // into outcome.error and false ends the walk without a Failure.
                if (!added) {
                    outcome.error = added.error();
                    return false;
                }
                ++outcome.written.files;
                return true;
            });
        },
        request.settings.language);
    if (failure) {
        outcome.unreadable = std::move(failure);
        return outcome;
    }
    // Counts the distinct folders written, among them those that come from the archive folder put
    // before each name.
    outcome.written.directories = folders.added.size();
    outcome.exitCode = outcome.error.empty() ? 0 : 1;
    return outcome;
}

// The files of a diskette's file system into the archive.
Written archiveDisketteFiles(Machine& machine, const ExtractRequest& request, FatVolume& volume,
                             const FatTree& tree, DisketteExtraction& done) {
    ArchiveWriter& writer = *request.archive;
    ArchiveFolders folders;
    std::vector<std::uint8_t> bytes(kIoBufferSize);
    std::uint64_t totalFiles = 0;
    std::uint64_t totalBytes = 0;
    // The tree is complete before the first write, so progress can show real totals here. Folders
    // count neither as files nor as bytes.
    for (const FatTreeEntry& entry : tree.entries) {
        totalFiles += entry.directory ? 0 : 1;
        totalBytes += entry.directory ? 0 : entry.size;
    }
    std::uint64_t written = 0;
    for (const FatTreeEntry& entry : tree.entries) {
        // Two forms of one path: `name` has the archive folder and forward slashes, `shown` is for
        // messages only. Opening the file below uses neither, but the DOS path as the diskette has
        // it.
        const std::string name = archiveEntryName(machine, request.archiveFolder, entry.dosPath);
        const std::string shown = dosNameToHost(machine.codec, entry.dosPath);
        if (auto added = addFoldersOf(machine, writer, folders, name, entry.modified.date,
                                      entry.modified.time);
            !added) {
            return added;
        }
        ArchiveEntry archived =
            archiveEntry(machine, name, entry.modified.date, entry.modified.time, entry.attributes,
                         entry.directory ? 0 : entry.size);
        if (entry.directory) {
            archived.directory = true;
            // Marks the folder as present, so that addFoldersOf does not add it a second time,
            // with a file's date, for the entries below it that follow.
            folders.added.insert(name);
            if (auto added = addArchiveDirectory(writer, archived); !added) {
                return added;
            }
            ++done.directories;
            continue;
        }
        auto opened = fatOpenFile(volume, entry.dosPath, FatOpenMode::Read);
        if (!opened.ok()) {
            return failed("the diskette's file " + shown + " cannot be read (" +
                          fatErrorName(opened.error) + ")");
        }
        Written added = addArchiveFile(
            writer, archived, bytes,
            [&](std::span<std::uint8_t> piece) -> Result<std::size_t, std::string> {
                auto read = fatReadFile(volume, opened.value, piece);
                if (!read.ok()) {
                    return failed("the diskette's file " + shown + " cannot be read (" +
                                  fatErrorName(read.error) + ")");
                }
                // addArchiveFile asks only while bytes are still due, so 0 here means that the
                // cluster chain is shorter than the size in the directory entry. Passed on as 0 it
                // would end the loop quietly and leave a truncated file in the archive.
                if (read.value == 0) {
                    return failed("the diskette's file " + shown +
                                  " ends early: its clusters hold fewer bytes than its size");
                }
                written += read.value;
                reportProgress(request, done.files, written, totalFiles, totalBytes);
                return read.value;
            });
        (void)fatCloseFile(volume, opened.value);
        if (!added) {
            return added;
        }
        ++done.files;
    }
    // The loop counted the tree's own folders; the set also has those of the archive folder. With
    // "out/" and the folders A and B the loop counts 2, the set holds out, out/A and out/B, and
    // the result is 3.
    done.directories = std::max(done.directories, folders.added.size());
    return kDone;
}

// The regenerated image as one file of the archive.
Written writeImageFile(Machine& machine, const ExtractRequest& request, ScratchImage& scratch,
                       DisketteExtraction& done) {
    // The size has to be known before the entry begins, so it is taken from the scratch file
    // itself.
    auto status = machine.host.fileStatus(scratch.file);
    if (!status) {
        return failed("cannot read the image's scratch file: " +
                      hostErrorText(status.error().code));
    }
    // The image gets the host's local time at this moment as its date, taken once so that date and
    // time belong together.
    const DosDateTime now = machine.host.localNow();
    const std::uint16_t dosDate = packDosDate(now.year, now.month, now.day);
    const std::uint16_t dosTime = packDosTime(now.hour, now.minute, now.second);
    std::vector<std::uint8_t> bytes(kIoBufferSize);
    std::uint64_t offset = 0;
    // Reads at an explicit offset and moves it by what was read, so it does not matter where
    // writing the image left the file's position.
    auto readImage = [&](std::span<std::uint8_t> piece) -> Result<std::size_t, std::string> {
        auto read = machine.host.readAt(scratch.file, piece.data(), piece.size(), offset);
        if (!read) {
            return failed("cannot read the image's scratch file: " +
                          hostErrorText(read.error().code));
        }
        offset += *read;
        return *read;
    };
    // The two parts are joined as they are, so the archive folder must bring its own slash. No
    // folder entries are added for it on this path.
    const ArchiveEntry entry = archiveEntry(machine, request.archiveFolder + request.imageName,
                                            dosDate, dosTime, kAttributeArchive, status->size);
    if (auto added = addArchiveFile(*request.archive, entry, bytes, readImage); !added) {
        return added;
    }
    ++done.files;
    return kDone;
}

// A file set: the program's own run, with the folder as its target and every question
// answered yes; its texts show as in any run.
ExtractOutcome extractFileSet(Machine& machine, const ExtractRequest& request) {
    Console& console = machine.console;
    // The console outlives this call, so its setting is kept and put back after the run; otherwise
    // later questions would be answered yes as well.
    const bool assumedYes = console.assumeYes;
    console.assumeYes = true;
    ExtractOutcome outcome;
    outcome.run = runProgram(machine, {request.programPath, request.dosTarget}, request.settings);
    console.assumeYes = assumedYes;
    consoleFlush(console, machine.codec);
    outcome.exitCode = outcome.run->exitCode;
    return outcome;
}

// The first case that fits decides: the whole image as one archive entry, its files into the
// archive, or its files into the DOS target. Only the last two need a FAT file system, so an image
// without one can still be stored whole.
ExtractOutcome extractDisketteImage(Machine& machine, const ExtractRequest& request,
                                    const RegeneratedImage& image, ScratchImage& scratch) {
    ExtractOutcome outcome;
    // Comes before all other uses, because after a failed write the scratch file does not hold the
    // full image.
    if (image.writeError != 0) {
        outcome.error =
            "the image could not be kept in a scratch file: " + hostErrorText(image.writeError);
        return outcome;
    }
    // writeImageFile writes through request.archive, so a request with an image name must carry an
    // archive too.
    if (!request.imageName.empty()) {
        if (auto written = writeImageFile(machine, request, scratch, outcome.written); !written) {
            outcome.error = written.error();
            return outcome;
        }
        outcome.exitCode = 0;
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
    if (request.archive != nullptr) {
        if (auto written = archiveDisketteFiles(machine, request, volume, *tree, outcome.written);
            !written) {
            outcome.error = written.error();
            return outcome;
        }
        outcome.exitCode = 0;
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
    // The run mode is not known yet, so a scratch file is made in any case. Failing to get one is
    // only remembered here, since a file set can be extracted without it.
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
                // Also runs when no scratch file could be opened. The package is then still read
                // through, and damage in it is reported ahead of the missing scratch file.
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
        return request.archive != nullptr ? archiveFileSet(machine, request)
                                          : extractFileSet(machine, request);
    }
    // Stands after the file set branch on purpose: only an image needs the scratch file.
    if (!noScratch.empty()) {
        ExtractOutcome outcome;
        outcome.error = noScratch;
        return outcome;
    }
    return extractDisketteImage(machine, request, image, scratch);
}

std::string archiveEntryName(Machine& machine, std::string_view folder, std::string_view dosPath) {
    // Converted before the backslashes are replaced, because in Shift-JIS the second byte of a
    // character can have the same value as a backslash, and a swap on the stored bytes would break
    // such names. "A\B.TXT" below "out/" becomes "out/A/B.TXT".
    std::string name = dosNameToHost(machine.codec, dosPath);
    for (char& c : name) {
        if (c == '\\') {
            c = '/';
        }
    }
    return std::string(folder) + name;
}

}  // namespace regen
