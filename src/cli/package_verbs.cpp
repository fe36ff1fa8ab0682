// The verbs over many PROGRAMs.
#include "cli/package_verbs.h"

#include <algorithm>
#include <cerrno>

#include "app/existing_files.h"
#include "app/extract.h"
#include "app/package_contents.h"
#include "app/side_by_side.h"
#include "cli/identify.h"
#include "cli/json_text.h"
#include "cli/output.h"
#include "cli/program_files.h"
#include "cli/progress.h"
#include "format/visible_text.h"
#include "host/memory/memory_host.h"

namespace regen {

namespace {

void note(Host& host, HostStream stream, std::string_view text) {
    (void)host.writeStream(stream, text, true);  // standard error gone is no reason to stop
}

int reportOne(Machine& machine, const HostOptions& options, const std::string& program,
              const std::string& programPath) {
    const PackageReport report = options.action == HostAction::Test ? PackageReport::Test
                                 : options.json                     ? PackageReport::ListJson
                                                                    : PackageReport::List;
    PackageReportRequest request{programPath, program, report, options.settings.language};
    request.inArray = true;
    return reportPackage(machine, request);
}

// Where one PROGRAM of --extract goes: a folder of the host, or a folder of the archive.
struct ExtractPlace {
    std::string folder;         // a host path; empty for an archive
    std::string fence;          // the folder no link below is followed in
    std::string archiveFolder;  // "" or "NAME/"
    ArchiveWriter* archive = nullptr;
    bool replaceExisting = false;  // as asked: the files that exist are replaced,
    bool keepExisting = false;     // or kept
};

// The existing files of every package together.
std::size_t existingCount(const std::vector<ExistingFiles>& existing) {
    std::size_t total = 0;
    for (const ExistingFiles& files : existing) {
        total += files.count;
    }
    return total;
}

// The first few of the files of every package, one after another, for a line.
std::string firstFew(const std::vector<ExistingFiles>& existing) {
    constexpr std::size_t kNamed = 3;
    const std::size_t total = existingCount(existing);
    std::vector<const ExistingFile*> named;
    for (const ExistingFiles& files : existing) {
        for (const ExistingFile& file : files.first) {
            if (named.size() < kNamed) {
                named.push_back(&file);
            }
        }
    }
    std::string text;
    for (std::size_t at = 0; at < named.size(); ++at) {
        text += (at == 0 ? "" : at + 1 == total ? " and " : ", ") + visibleText(named[at]->path);
    }
    if (total > kNamed) {
        text += " and " + std::to_string(total - kNamed) + " more";
    }
    return text;
}

// Walks a package's existing files again, handing each to the function it is given.
using ExistingFilesWalk = std::function<void(const EachExistingFile&)>;

// Shows every one of `files` on a line of its own, with why it may not be written; those not
// kept are found again by `walkAll`.
void showExistingFiles(Host& host, const ExistingFiles& files, const ExistingFilesWalk& walkAll) {
    constexpr std::size_t kPiece = 16 * 1024;
    std::string listing;
    auto show = [&](const ExistingFile& file) {
        listing += "  " + visibleText(file.path) +
                   (file.readOnly.empty() ? "" : " (" + file.readOnly + ")") + "\n";
        if (listing.size() >= kPiece) {
            note(host, HostStream::Error, listing);
            listing.clear();
        }
    };
    if (files.first.size() == files.count) {
        std::for_each(files.first.begin(), files.first.end(), show);
    } else {
        walkAll(show);
    }
    note(host, HostStream::Error, listing);
}

enum class ReplaceAnswer { Yes, No, All, Quit };

// Asks on the terminal whether the files that exist are replaced; the end of input quits.
ReplaceAnswer askToReplace(Host& host, const ExistingFiles& files,
                           const ExistingFilesWalk& walkAll) {
    showExistingFiles(host, files, walkAll);
    while (true) {
        note(host, HostStream::Error,
             "regen: replace " + std::to_string(files.count) +
                 (files.count == 1 ? " existing file" : " existing files") +
                 "? [y]es, [n]o (keep them), [a]ll (and of every later PROGRAM), [q]uit: ");
        std::string line;
        char c = 0;
        while (true) {
            auto read = host.readInput(&c, 1, true);
            if (!read && read.error().code == EINTR && !host.interruptRequested()) {
                continue;
            }
            if (!read || *read == 0) {
                note(host, HostStream::Error, "\n");
                return ReplaceAnswer::Quit;
            }
            if (c == '\n') {
                break;
            }
            line += c;
        }
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) {
            line.pop_back();
        }
        if (line == "y" || line == "Y" || line == "yes") {
            return ReplaceAnswer::Yes;
        }
        if (line == "n" || line == "N" || line == "no") {
            return ReplaceAnswer::No;
        }
        if (line == "a" || line == "A" || line == "all") {
            return ReplaceAnswer::All;
        }
        if (line == "q" || line == "Q" || line == "quit") {
            return ReplaceAnswer::Quit;
        }
    }
}

// Opens the archive --extract writes to, at its path or on standard output.
Result<ArchiveWriterHandle, std::string> openArchiveOfOptions(Machine& machine,
                                                              const HostOptions& options) {
    if (!options.extractToOutput) {
        return openArchiveWriter(*options.archive, options.extractTarget, -1);
    }
    Host& host = machine.host;
    Console& console = machine.console;
    return openArchiveStream(
        *options.archive, [&host, &console](std::span<const std::uint8_t> bytes) {
            auto written = host.writeStream(
                HostStream::Output,
                std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), false);
            if (!written) {
                if (console.outputError == 0) {
                    console.outputError = written.error().code;
                }
                return written.error().code;
            }
            return 0;
        });
}

// Opens the archive into `archive`; the exit code when it cannot be.
std::optional<int> openExtractArchive(Machine& machine, const HostOptions& options,
                                      ArchiveWriterHandle& archive) {
    auto opened = openArchiveOfOptions(machine, options);
    if (!opened) {
        consoleNote(machine.console, "regen: error: " + visibleText(opened.error()) + "\n");
        return 1;
    }
    archive = std::move(*opened);
    return std::nullopt;
}

// The checks of an archive as --extract's target (or of --image without one); the exit code
// when the extraction ends here. An archive that exists already is among `existing`.
std::optional<int> checkArchiveTarget(Machine& machine, const HostOptions& options,
                                      ExistingFiles& existing) {
    Host& host = machine.host;
    if (!options.archive) {
        if (options.extractImage) {
            consoleNote(machine.console,
                        "regen: --image goes with an archive (--extract OUT.zip, "
                        "OUT.tar or -); the image itself comes back with "
                        "--diskette A:=FILE and the target a:\n");
            return 2;
        }
        return std::nullopt;
    }
    if (!archivesAreWritten()) {
        consoleNote(machine.console, "regen: " + std::string(kNoArchivesText) + "\n");
        return 2;
    }
    if (options.extractToOutput) {
        if (host.isTerminal(HostStream::Output)) {
            consoleNote(machine.console,
                        "regen: --extract - writes an archive to standard output, "
                        "which is a terminal; redirect it to a file or a pipe\n");
            return 2;
        }
        return std::nullopt;
    }
    auto status = host.status(kWorkingDirectory, options.extractTarget, true);
    if (status && status->type == HostEntryType::Directory) {
        consoleNote(machine.console, "regen: --extract " + visibleText(options.extractTarget) +
                                         ": is a directory, not an archive name\n");
        return 2;
    }
    if (status) {
        existing.count = 1;
        existing.first.push_back({options.extractTarget, readOnlyReason(host, *status)});
    }
    return std::nullopt;
}

// The files of PROGRAM `at` that already stand in the host folder `folder`, each handed to
// `each` if set; looked for on a machine of its own, which prints nothing.
ExistingFiles findExistingFiles(Machine& machine, const HostOptions& options, std::size_t at,
                                const std::string& folder, const JobMachineSetUp& setUpJobMachine,
                                const EachExistingFile& each = {}) {
    MemoryHost quiet;
    Machine looking(machine.host, quiet);
    if (!setUpJobMachine(looking)) {
        return {};
    }
    auto programPath = programDosPath(looking, hostProgramPath(options, options.programs[at]));
    if (!programPath) {
        return {};
    }
    return existingFilesOf(looking, *programPath, folder, options.settings.language, each);
}

// Where each PROGRAM goes, and the files of each that already stand there (none looked for
// when --overwrite or --keep-existing has settled what happens to them).
void placePackages(Machine& machine, const HostOptions& options, std::vector<ExtractPlace>& places,
                   std::vector<ExistingFiles>& existing, const JobMachineSetUp& setUpJobMachine) {
    Host& host = machine.host;
    const std::vector<std::string>& programs = options.programs;
    const bool several = programs.size() > 1;
    const std::vector<std::string> names = packageFolderNames(programs);
    for (std::size_t at = 0; at < programs.size(); ++at) {
        ExtractPlace& place = places[at];
        if (options.archive) {
            place.archiveFolder = several ? names[at] + "/" : "";
            continue;
        }
        place.fence = options.extractTarget;
        place.folder =
            several ? childHostPath(host, options.extractTarget, names[at]) : options.extractTarget;
        if (options.settings.replaceReadOnly || options.settings.keepExisting) {
            continue;
        }
        existing[at] = findExistingFiles(machine, options, at, place.folder, setUpJobMachine);
    }
}

// What happens to the files that exist: asked on a terminal, package by package, else refused.
// The exit code when the extraction ends here.
std::optional<int> settleExistingFiles(Machine& machine, const HostOptions& options,
                                       std::vector<ExtractPlace>& places,
                                       const std::vector<ExistingFiles>& existing,
                                       const JobMachineSetUp& setUpJobMachine) {
    Host& host = machine.host;
    if (!options.programFromInput && host.isTerminal(HostStream::Input) &&
        host.isTerminal(HostStream::Error)) {
        const bool named = options.programs.size() > 1 && !options.archive;
        bool replaceAll = false;
        for (std::size_t at = 0; at < options.programs.size(); ++at) {
            if (existing[at].count == 0) {
                continue;
            }
            if (replaceAll) {
                places[at].replaceExisting = true;
                continue;
            }
            if (named) {
                note(host, HostStream::Error,
                     "regen: " + visibleText(options.programs[at]) + ":\n");
            }
            auto walkAll = [&](const EachExistingFile& each) {
                (void)findExistingFiles(machine, options, at, places[at].folder, setUpJobMachine,
                                        each);
            };
            switch (askToReplace(host, existing[at], walkAll)) {
                case ReplaceAnswer::All:
                    replaceAll = true;
                    [[fallthrough]];
                case ReplaceAnswer::Yes:
                    places[at].replaceExisting = true;
                    break;
                case ReplaceAnswer::No:
                    places[at].keepExisting = true;
                    break;
                case ReplaceAnswer::Quit:
                    note(host, HostStream::Error, "regen: stopped: nothing was written\n");
                    return host.interruptRequested() ? kInterruptedExitCode : 1;
            }
        }
        return std::nullopt;
    }
    const std::size_t total = existingCount(existing);
    const char* them = total == 1 ? "it" : "them";
    consoleNote(machine.console, "regen: error: " + firstFew(existing) +
                                     (total == 1 ? " exists" : " exist") +
                                     ": --extract replaces no file unasked; add --overwrite to "
                                     "replace " +
                                     them + " or --keep-existing to keep " + them + "\n");
    return 1;
}

// Where every PROGRAM of --extract goes, the archive opened, and what of the files that exist
// there is replaced: asked on a terminal, else refused unless --overwrite or --keep-existing
// says. Nothing is written before this is settled. The exit code when the extraction ends here.
std::optional<int> planExtraction(Machine& machine, const HostOptions& options,
                                  std::vector<ExtractPlace>& places, ArchiveWriterHandle& archive,
                                  const JobMachineSetUp& setUpJobMachine) {
    std::vector<ExistingFiles> existing(options.programs.size());
    if (auto ended = checkArchiveTarget(machine, options, existing[0])) {
        return ended;
    }
    placePackages(machine, options, places, existing, setUpJobMachine);
    if (options.programs.size() > 1 && !options.archive) {
        // The folder they all go below is made before they go side by side.
        if (auto made = makeHostFolders(machine.host, options.extractTarget); !made) {
            consoleNote(machine.console, "regen: error: cannot make the directory " +
                                             visibleText(options.extractTarget) + ": " +
                                             hostErrorText(made.error().code) + "\n");
            return 1;
        }
    }
    const bool anyExisting = std::any_of(existing.begin(), existing.end(),
                                         [](const auto& files) { return files.count > 0; });
    if (anyExisting && !options.settings.replaceReadOnly && !options.settings.keepExisting) {
        if (auto ended = settleExistingFiles(machine, options, places, existing, setUpJobMachine)) {
            return ended;
        }
        if (options.archive && places[0].keepExisting) {
            note(machine.host, HostStream::Error,
                 "regen: " + visibleText(options.extractTarget) + " kept; nothing was written\n");
            return 0;
        }
    }
    return options.archive ? openExtractArchive(machine, options, archive) : std::nullopt;
}

// What a finished extraction says on the stream that does not carry an archive.
void sayExtracted(Machine& machine, const HostOptions& options, const std::string& program,
                  const std::string& where, const DisketteExtraction& done, bool archive) {
    if (machine.console.quiet) {
        return;
    }
    std::string line = "regen: " + program + ": " + counted(done.files, "file", "files") + " and " +
                       counted(done.directories, "directory", "directories") +
                       (archive ? " written to " : " from the diskette image written under ") +
                       where;
    if (done.kept > 0) {
        line += ", " + std::to_string(done.kept) +
                (done.kept == 1 ? " existing file" : " existing files") + " kept";
    }
    if (options.extractToOutput) {
        consoleNote(machine.console, line + "\n");
    } else {
        printOutput(machine, line + "\n");
    }
}

// Extracts one package to its place, and says how it went.
int extractOne(Machine& machine, const HostOptions& options, const std::string& program,
               const std::string& programPath, const ExtractPlace& place) {
    RunSettings settings = options.settings;
    settings.replaceReadOnly = settings.replaceReadOnly || place.replaceExisting;
    settings.keepExisting = settings.keepExisting || place.keepExisting;
    ExtractRequest request{programPath, {}, settings, place.archive, place.archiveFolder, {}, {}};
    if (place.archive == nullptr) {
        request.dosTarget = hostPathToDos(machine.host, machine.codec, place.folder);
        request.settings.fence = hostPathToDos(machine.host, machine.codec, place.fence);
    } else if (options.extractImage) {
        request.imageName = safeFolderName(programBaseName(program)) + ".img";
    }
    // One package into an archive shows its files as they go; several show the packages.
    ProgressLine progress = startProgress(machine.console.host, machine.console.quiet,
                                          machine.console.mode == ConsoleMode::Dos, "files", 0, 0);
    if (place.archive != nullptr && options.programs.size() == 1) {
        request.progress = [&](std::uint64_t files, std::uint64_t bytes, std::uint64_t totalFiles,
                               std::uint64_t totalBytes) {
            progress.total = totalFiles;
            progress.totalBytes = totalBytes;
            showProgress(progress, files, bytes);
        };
    }
    const ExtractOutcome outcome = extractPackage(machine, request);
    clearProgress(progress);
    if (outcome.unreadable) {
        reportUnreadablePackage(
            machine, {programPath, program, PackageReport::Test, options.settings.language},
            *outcome.unreadable);
    } else if (outcome.run) {
        consoleNote(machine.console, endingLine(machine, program, *outcome.run));
    } else if (!outcome.error.empty()) {
        consoleNote(machine.console,
                    "regen: error: " + program + ": " + visibleText(outcome.error) + "\n");
    } else if (place.archive != nullptr) {
        sayExtracted(machine, options, program,
                     options.extractToOutput ? "standard output" : options.extractTarget,
                     outcome.written, true);
    } else {
        sayExtracted(machine, options, program, place.folder, outcome.written, false);
    }
    return outcome.exitCode;
}

// The worse of two exit codes: an interrupt before a fault of the command line before a failure.
int worseExitCode(int a, int b) {
    auto rank = [](int code) {
        return code == kInterruptedExitCode ? 3 : code == 2 ? 2 : code == 0 ? 0 : 1;
    };
    return rank(a) >= rank(b) ? a : (b == 0 || b == kInterruptedExitCode || b == 2 ? b : 1);
}

// One PROGRAM's share of a verb over many, on `machine`.
int workOnPackage(Machine& machine, const HostOptions& options, std::size_t at,
                  const std::vector<ExtractPlace>& places) {
    const std::string& program = options.programs[at];
    if (options.action == HostAction::Identify) {
        return identifyFile(machine, program, options.json);
    }
    auto programPath = programDosPath(machine, hostProgramPath(options, program));
    if (!programPath) {
        if (options.json) {
            printOutput(machine,
                        "{\"format\":" + std::to_string(kJsonFormat) +
                            ",\"program\":" + jsonString(visibleText(program)) +
                            ",\"error\":{\"cause\":" + jsonString(notAFile(machine.host, program)) +
                            ",\"text\":\"\"}}");
        }
        return 2;
    }
    if (options.action == HostAction::Extract) {
        if (options.programs.size() > 1 && places[at].archive == nullptr) {
            consoleNote(machine.console,
                        "regen: " + program + " goes into " + places[at].folder + "\n");
        }
        return extractOne(machine, options, program, *programPath, places[at]);
    }
    return reportOne(machine, options, program, *programPath);
}

// The size of a PROGRAM's file, for the progress line; 0 when it has none here.
std::uint64_t programSize(Host& host, const std::string& program) {
    auto status = host.status(kWorkingDirectory, program, true);
    return status && status->type == HostEntryType::File ? status->size : 0;
}

// The progress line of a verb over several PROGRAMs: packages and their bytes.
ProgressLine packagesProgress(Machine& machine, const HostOptions& options) {
    const bool several = options.programs.size() > 1;
    const bool talks = options.action == HostAction::Extract && !options.archive;
    std::uint64_t totalBytes = 0;
    for (const std::string& program : options.programs) {
        totalBytes += several ? programSize(machine.host, program) : 0;
    }
    return startProgress(machine.host, machine.console.quiet || !several || talks,
                         machine.console.mode == ConsoleMode::Dos, "packages",
                         options.programs.size(), totalBytes);
}

// The number of PROGRAMs worked on at once: --jobs, else one per processor. One at a time
// where they share something: an archive, diskettes, or one PROGRAM alone.
unsigned jobCount(Host& host, const HostOptions& options, bool toArchive) {
    if (toArchive || !options.diskettes.empty() || options.programs.size() < 2 ||
        !host.traits().threads) {
        return 1;
    }
    const unsigned asked = options.jobs != 0 ? options.jobs : std::max(1u, host.processorCount());
    return static_cast<unsigned>(std::min<std::size_t>(asked, options.programs.size()));
}

// Runs `work` for every PROGRAM, `jobs` at once, each job on a machine of its own whose
// console is gathered up to a bound; what each printed is written in the order of the
// PROGRAMs as soon as it and those before it are done, or as it comes once it is the next
// and has passed the bound. 130 as soon as the user interrupts.
int runJobs(Machine& machine, const HostOptions& options, unsigned jobs,
            const JobMachineSetUp& setUpJobMachine,
            const std::function<int(Machine&, std::size_t)>& work) {
    Host& host = machine.host;
    int exitCode = 0;
    // The line counts the packages only where they print nothing between them that it would
    // have to make way for: the verbs but --extract to a folder, whose runs talk.
    ProgressLine progress = packagesProgress(machine, options);
    std::uint64_t bytesDone = 0;
    auto before = [&](std::size_t at) {
        clearProgress(progress);
        if (options.json && at > 0) {
            printOutput(machine, ",\n");
        }
    };
    auto after = [&](std::size_t at, int result) {
        exitCode = worseExitCode(exitCode, result);
        bytesDone += programSize(host, options.programs[at]);
        showProgress(progress, at + 1, bytesDone);
    };
    bool everyOne = true;
    if (jobs <= 1) {
        for (std::size_t at = 0; at < options.programs.size() && everyOne; ++at) {
            before(at);
            const int result = work(machine, at);
            everyOne = result != kInterruptedExitCode && !host.interruptRequested();
            after(at, result);
        }
    } else {
        const JobDelivery delivery{
            before,
            [&](std::size_t, std::string_view output, std::string_view error) {
                printOutput(machine, output);
                note(host, HostStream::Error, error);
            },
            after};
        everyOne =
            runSideBySide(host, options.programs.size(), jobs, setUpJobMachine, work, delivery);
    }
    clearProgress(progress);
    return !everyOne || host.interruptRequested() ? kInterruptedExitCode : exitCode;
}

}  // namespace

int runOverPackages(Machine& machine, const HostOptions& options,
                    const JobMachineSetUp& setUpJobMachine) {
    std::vector<ExtractPlace> places(options.programs.size());
    ArchiveWriterHandle archive;
    if (options.action == HostAction::Extract) {
        if (auto ended = planExtraction(machine, options, places, archive, setUpJobMachine)) {
            return *ended;
        }
        for (ExtractPlace& place : places) {
            place.archive = archive.get();
        }
    }
    if (options.json) {
        printOutput(machine, "[");
    }
    const unsigned jobs = jobCount(machine.host, options, archive != nullptr);
    int exitCode = runJobs(
        machine, options, jobs, setUpJobMachine,
        [&](Machine& on, std::size_t at) { return workOnPackage(on, options, at, places); });
    if (options.json) {
        printOutput(machine, "]\n");
    }
    // An archive is whole or not there: one package that failed leaves none.
    if (archive != nullptr && exitCode == 0) {
        if (auto done = finishArchive(*archive); !done) {
            consoleNote(machine.console, "regen: error: " + visibleText(done.error()) + "\n");
            exitCode = worseExitCode(exitCode, 1);
        }
    }
    if (archive != nullptr && exitCode != 0 && exitCode != kInterruptedExitCode &&
        !options.extractToOutput) {
        consoleNote(machine.console, "regen: " + visibleText(options.extractTarget) +
                                         " was not written: not every package could be\n");
    }
    return exitCode;
}

}  // namespace regen
