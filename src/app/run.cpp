// The run sequence, from the banner to the exit code.
#include "app/run.h"

#include "diskette/image_writer.h"
#include "files/file_set_writer.h"
#include "format/dos_text.h"

namespace regen {

namespace {

// The writer of the run's mode.
void writeImage(Run& run, std::uint8_t runMode) {
    RunContext& context = run.context;
    std::span<std::uint8_t> ioBuffer(context.ioBuffer.get(), kIoBufferSize);
    // The else branch serves as the file set case without testing for it, because readRunMode has
    // already ended the run for a mode byte that is neither of the two known values.
    if (runMode == kRunModeDisketteImage) {
        writeDisketteImage({context.targetDrive, ioBuffer}, run.stream, run.script, run.services);
    } else {
        writeFileSet(
            {context.target, context.targetDrive, ioBuffer, run.settings.replaceReadOnly,
             run.settings.keepExisting, run.settings.fence, run.settings.readCompanionsOnce},
            run.stream, run.script, run.services);
    }
}

// Reads the run mode and checks the target for it.
std::uint8_t readRunMode(Run& run) {
    std::uint8_t runMode = 0;
    // Anything but exactly one byte read counts as no mode, so a stream that is empty at this
    // point ends as a format error, just like an unknown value.
    bool haveMode = readStream(run.stream, run.services, &runMode, 1) == 1;
    if (haveMode && runMode == kRunModeDisketteImage) {
        // Comes back only when the target is A: or B:; otherwise the usage text ends the run here,
        // before the user is asked anything.
        checkDisketteTarget(run);
    } else if (haveMode && runMode == kRunModeFileSet) {
        // Every target is accepted as typed, an empty one too: the file set writer puts it in
        // front of each file's path.
    } else {
        abortRun(run.services, failureOf(MSG_ABORT_FORMAT_ERROR, FailureCause::FormatError));
    }
    return runMode;
}

void runSequence(Run& run, const std::vector<std::string>& arguments) {
    RunServices& services = run.services;
    // Has to come before initProgramContext, which opens the debug log only if the switch has
    // already been seen.
    scanDebugSwitch(run, arguments);
    initProgramContext(run, arguments.empty() ? std::string_view{} : arguments[0]);
    // Tested before parseArguments, which would otherwise take an argument such as "?" as the
    // target. Only the first character counts, so "?x" asks for the usage text too.
    if (arguments.size() >= 2 && !arguments[1].empty() && arguments[1][0] == '?') {
        showUsage(run);
    }
    parseArguments(run, arguments);
    openData(run);
    // The mode is the first byte taken from the stream, so openData must have opened the pool by
    // now, and the writer later goes on from the byte after it.
    const std::uint8_t runMode = readRunMode(run);

    printScriptLines(run.script, services, kPrologKeyword);
    printProgress(services, "\n");
    // The last point at which the run can be declined: the pool is grown and the image written
    // only after a yes. A no ends with exit code 1 and without a failure.
    if (!askYesNo(services, message(services, MSG_CONTINUE_YN))) {
        terminateRun(services, 1, RunEnd::AnsweredNo);
    }
    printProgress(services, "\n");
    printProgress(services, "\n");
    addPoolBuffers(run.stream, services);
    writeImage(run, runMode);
    printScriptLines(run.script, services, kEpilogKeyword);

    // Reached only by a complete run. An earlier ending unwinds past these calls, and the records
    // then go with the Run object in runProgram.
    freeVolumeNames(run.volumes);
    freeScript(run.script);
    freeBufferPool(run.pool);
    terminateRun(services, 0, RunEnd::Completed);
}

RunOutcome outcomeOf(const RunEnded& ended) {
    return RunOutcome{ended.exitCode, ended.how, ended.failure};
}

}  // namespace

RunOutcome runProgram(Machine& machine, const std::vector<std::string>& arguments,
                      const RunSettings& settings) {
    Run run(machine);
    run.settings = settings;
    // Comes first because the steps of the sequence take their texts from this catalogue, the
    // banner included.
    if (!initMessageCatalogue(run.catalogue, machine.codec, settings.language)) {
        return RunOutcome{};  // the host cannot convert to code page 932; the front end says so
    }
    try {
        // An ending arrives here as a thrown RunEnded, whether the run completed or failed.
        // Exceptions of other types are not caught and pass on to the caller.
        runSequence(run, arguments);
    } catch (const RunEnded& ended) {
        return outcomeOf(ended);
    }
    return RunOutcome{};  // not reached: the sequence ends through terminateRun
}

namespace {

// How far a look into the package goes.
struct PackageLook {
    Language language = Language::Japanese;
    bool whole = true;  // false: no sums checked, the first pool buffer alone filled
};

// Runs the opening steps of runSequence on a Run of its own, without the argument parsing, the
// prolog and the question, then lets `inspect` read on from the byte after the run mode. The
// caller's console is borrowed for this, so its two switches are saved first and put back at the
// end.
std::optional<Failure> lookIntoPackage(Machine& machine, std::string_view programPath,
                                       const std::function<void(OpenedPackage&)>& inspect,
                                       const PackageLook& look) {
    Console& console = machine.console;
    const Console shown = console;
    console.discardOutput = true;
    console.assumeYes = true;
    std::optional<Failure> failure;
    {
        // The inner block destroys this Run while the console is still silenced, before the
        // switches are put back.
        Run run(machine);
        // Must be set before openData, which opens the volume set.
        run.volumes.checkSums = look.whole;
        if (!initMessageCatalogue(run.catalogue, machine.codec, look.language)) {
            failure = failureOf(MSG_ABORT_FORMAT_ERROR, FailureCause::Unspecified);
        } else {
            try {
                initProgramContext(run, programPath);
                openData(run);
                OpenedPackage opened{run};
                if (readStream(run.stream, run.services, &opened.runMode, 1) != 1 ||
                    (opened.runMode != kRunModeDisketteImage &&
                     opened.runMode != kRunModeFileSet)) {
                    // Throws to the handler below, which turns the ending into the returned
                    // failure. A RunEnded thrown while `inspect` uses the readers takes the same
                    // way.
                    abortRun(run.services,
                             failureOf(MSG_ABORT_FORMAT_ERROR, FailureCause::FormatError));
                }
                if (look.whole) {
                    addPoolBuffers(run.stream, run.services);
                }
                inspect(opened);
            } catch (const RunEnded& ended) {
                failure = ended.failure;
            }
        }
    }
    console.discardOutput = shown.discardOutput;
    console.assumeYes = shown.assumeYes;
    // The filter and the pending output are reset rather than restored, so that half-processed
    // text from the silenced output cannot run into what the console prints next.
    console.filter = Utf8ConsoleFilter{};
    console.pendingOutput.clear();
    return failure;
}

}  // namespace

std::optional<Failure> inspectPackage(Machine& machine, std::string_view programPath,
                                      const std::function<void(OpenedPackage&)>& inspect,
                                      Language language) {
    return lookIntoPackage(machine, programPath, inspect, {language, true});
}

std::optional<Failure> glanceAtPackage(Machine& machine, std::string_view programPath,
                                       const std::function<void(OpenedPackage&)>& inspect) {
    return lookIntoPackage(machine, programPath, inspect, {Language::Japanese, false});
}

void scanDebugSwitch(Run& run, const std::vector<std::string>& arguments) {
    // Starts at 1 because element 0 is the program's path. The whole argument must match, and its
    // position does not matter.
    for (std::size_t index = 1; index < arguments.size(); ++index) {
        if (arguments[index] == kDebugSwitch) {
            run.log.enabled = true;
        }
    }
}

void initProgramContext(Run& run, std::string_view programPath) {
    RunContext& context = run.context;
    RunServices& services = run.services;
    ProgramIdentity& program = context.program;
    program.programPath = std::string(programPath);
    DosPathParts parts = splitDosPath(programPath);
    upperCaseDosText(parts.drive);
    // The drive was put in upper case above, so "c:" gives 'C' - 'A' = 2. A path without a drive
    // uses the machine's current drive.
    program.programDrive =
        parts.drive.empty() ? run.machine.files.currentDrive : parts.drive[0] - 'A';
    program.programDir = parts.drive + parts.directory;
    program.baseName = parts.baseName;
    program.fileName = std::string(dosFileNamePart(programPath));
    context.versionText = std::string(kVersionText);

    initDialogue(run.dialogue, program.programDrive);
    // Opened before the banner is printed, so that the banner and the date line also reach the
    // log.
    if (run.log.enabled) {
        openDebugLog(services);
    }
    printProgress(services, kCopyrightNotice);
    printAndLog(services, formatText(message(services, MSG_BANNER), {context.versionText}));
    DosDateTime now = services.machine.host.localNow();
    writeLog(services,
             formatText(message(services, MSG_PROCESSED_ON), {logDateText(now), logTimeText(now)}));
}

namespace {

// True for an argument the program accepts: an option of a known letter, or the target while
// none has been given.
bool takeArgument(RunContext& context, const std::string& argument) {
    if (!argument.empty() && (argument[0] == '/' || argument[0] == '-')) {
        // Only the character after the slash or dash decides, and in lower case: "/d" and "/debug"
        // both pass, "/D" does not. A lone "/" yields '\0' and is rejected.
        char letter = argument.size() > 1 ? argument[1] : '\0';
        return letter == 'd' || letter == 'l';  // accepted; "/debug" has already acted
    }
    // An empty argument is accepted but leaves the target empty, so a later one can still fill it:
    // "" then "B:" gives "B:", while "A:" then "B:" rejects the second.
    if (context.target.empty()) {
        context.target = argument;
        return true;
    }
    return false;
}

}  // namespace

void parseArguments(Run& run, const std::vector<std::string>& arguments) {
    RunContext& context = run.context;
    RunServices& services = run.services;
    // Counts arguments of any kind, so a command line with only "/d" gets past this check and goes
    // on with an empty target.
    if (arguments.size() < 2) {
        showUsage(run, failureOf(MSG_BAD_PARAMETER, FailureCause::NoTarget));
    }
    writeLog(services, kOptionsHead);
    for (std::size_t index = 1; index < arguments.size(); ++index) {
        const std::string& argument = arguments[index];
        writeLog(services, argument);
        writeLog(services, " ");
        if (!takeArgument(context, argument)) {
            std::string rejected = formatText(message(services, MSG_BAD_PARAMETER), {argument});
            // Ends the log line on which the options are being listed, so that the rejection
            // starts on a line of its own.
            writeLog(services, "\n");
            printText(services, rejected);
            writeLog(services, rejected);
            showUsage(run, failureOf(MSG_BAD_PARAMETER, FailureCause::BadParameter, argument));
        }
    }
    writeLog(services, "\n");
    const std::string& target = context.target;
    // Only the drive number is derived here, and the target itself stays as typed: "b:\out" gives
    // 'B' - 'A' = 1.
    if (target.size() >= 2 && target[1] == ':') {
        std::string letter = target.substr(0, 1);
        upperCaseDosText(letter);
        context.targetDrive = letter[0] - 'A';
    } else {
        // A target without a drive lies on the current drive, where its files go (on DOS the
        // program's drive, from which it was run; here C:, the working directory's).
        context.targetDrive = run.machine.files.currentDrive;
    }
}

void openData(Run& run) {
    RunServices& services = run.services;
    run.context.ioBuffer = allocateMemory(run.machine.memory, kIoBufferSize);
    if (!run.context.ioBuffer) {
        abortRun(services, failureOf(MSG_ABORT_NO_MEMORY, FailureCause::NoMemory));
    }
    if (auto opened = openVolumeSet(run.volumes, services, run.context.program.programPath);
        !opened) {
        abortRun(services, opened.error());
    }
    // Depends on the step before it: openVolumeSet has to succeed before run.volumes.script can be
    // loaded. A failure in any of these steps ends the run through abortRun, so later steps can
    // rely on the earlier ones.
    if (auto loaded = loadScript(run.script, services, run.volumes.script); !loaded) {
        abortRun(services, loaded.error());
    }
    if (auto pool = openBufferPool(run.stream, services); !pool) {
        abortRun(services, pool.error());
    }
}

void checkDisketteTarget(Run& run) {
    RunContext& context = run.context;
    // Changes the stored target itself, so "b:" is accepted and kept as "B:". The comparison
    // covers the whole text: "A:\" and an empty target are both refused.
    upperCaseDosText(context.target);
    if (context.target == "A:" || context.target == "B:") {
        return;
    }
    std::string rejected = formatText(message(run.services, MSG_BAD_PARAMETER), {context.target});
    printText(run.services, rejected);
    writeLog(run.services, rejected);
    showUsage(run, failureOf(MSG_BAD_PARAMETER, FailureCause::NotADisketteTarget, context.target));
}

void showUsage(Run& run, std::optional<Failure> why) {
    RunServices& services = run.services;
    printText(services, kUsageSyntax);
    // Uses the base name set by initProgramContext, which therefore has to run before any call
    // that may end here.
    printText(services, formatText(kUsageCommandFormat, {run.context.program.baseName}));
    printText(services, message(services, MSG_USAGE_DISKETTE_TARGET));
    printText(services, message(services, MSG_USAGE_MODULE_TARGET));
    // The exit code is 1 even when the user asked for the usage text; only the empty `why` tells
    // that case from a rejected command line.
    terminateRun(services, 1, RunEnd::Refused, std::move(why));
}

}  // namespace regen
