// The run sequence, from the banner to the exit code, and its endings.
#include "app/run.h"

#include "app/debug_log.h"
#include "app/dialogue.h"
#include "diskette/image_writer.h"
#include "files/file_set_writer.h"
#include "stream/stream_layout.h"

namespace regen {

namespace {

std::string twoDigits(int value) {
    return {static_cast<char>('0' + value / 10 % 10), static_cast<char>('0' + value % 10)};
}

void runSequence(Run& run, const std::vector<std::string>& arguments) {
    scanDebugSwitch(run, arguments);
    initProgramContext(run, arguments.empty() ? std::string_view{} : arguments[0]);
    if (arguments.size() >= 2 && !arguments[1].empty() && arguments[1][0] == '?') {
        showUsage(run);
    }
    parseArguments(run, arguments);
    openData(run);

    std::uint8_t runMode = 0;
    bool haveMode = readStream(run, &runMode, 1) == 1;
    if (haveMode && runMode == kRunModeDisketteImage) {
        checkDisketteTarget(run);
    } else if (haveMode && runMode == kRunModeFileSet) {
        checkFileTarget(run);
    } else {
        abortRun(run, MSG_ABORT_FORMAT_ERROR);
    }

    printScriptLines(run, "PROLOG");
    printText(run, "\n");
    if (askYesNo(run, message(run, MSG_CONTINUE_YN)) == 0) {
        terminateRun(run, 1);
    }
    printText(run, "\n");
    printText(run, "\n");
    addPoolBuffers(run);
    if (runMode == kRunModeDisketteImage) {
        writeDisketteImage(run);
    } else {
        writeFileSet(run);
    }
    printScriptLines(run, "EPILOG");

    freeVolumeNames(run);
    freeScript(run);
    freeBufferPool(run);
    terminateRun(run, 0);
}

}  // namespace

int runProgram(Platform& platform, const std::vector<std::string>& arguments) {
    Run run(platform);
    if (!initMessageCatalogue(run.context.catalogue, platform.codec)) {
        return 1;  // the host cannot convert to code page 932; the front end says so
    }
    try {
        runSequence(run, arguments);
    } catch (const RunEnded& ended) {
        return ended.exitCode;
    }
    return 0;  // not reached: the sequence ends through terminateRun
}

void printText(Run& run, std::string_view text) {
    consoleWrite(run.platform.console, run.platform.codec, text);
}

std::string_view programFileName(const Run& run) {
    std::string_view path = run.context.programPath;
    std::size_t nameStart = path.size() - dosFileNamePart(path).size();
    return path.substr(nameStart);
}

std::string logDateText(const DosDateTime& when) {
    int year = when.year >= 2000 ? when.year - 2000 : when.year - 1900;
    return twoDigits(when.month) + "/" + twoDigits(when.day) + "/" + twoDigits(year);
}

std::string logTimeText(const DosDateTime& when) {
    return twoDigits(when.hour) + ":" + twoDigits(when.minute) + ":" + twoDigits(when.second);
}

void abortRun(Run& run, std::string_view text) {
    std::string failure(text);  // the text is often the message buffer itself
    run.context.failureText = failure;
    writeLog(run, failure);
    printText(run, formatText(kErrorLineFormat, {run.context.baseName, failure}));
    terminateRun(run, 1);
}

void abortRun(Run& run, MessageId id) {
    abortRun(run, message(run, id));
}

void terminateRun(Run& run, int exitCode) {
    RunContext& context = run.context;
    context.ioBuffer.reset();
    DosDateTime now = dosLocalDateTime();
    context.messageBuffer =
        formatText(message(run, MSG_TERMINATED_ON), {logDateText(now), logTimeText(now)});
    writeLog(run, context.messageBuffer);
    closeDebugLog(run);
    consoleFlush(run.platform.console, run.platform.codec);
    throw RunEnded{exitCode};
}

void showUsage(Run& run) {
    printText(run, kUsageSyntax);
    printText(run, formatText(kUsageCommandFormat, {run.context.baseName}));
    printText(run, message(run, USAGE_DISKETTE_TARGET));
    printText(run, message(run, USAGE_MODULE_TARGET));
    terminateRun(run, 1);
}

void scanDebugSwitch(Run& run, const std::vector<std::string>& arguments) {
    for (std::size_t index = 1; index < arguments.size(); ++index) {
        if (arguments[index] == kDebugSwitch) {
            run.context.debugEnabled = true;
        }
    }
}

void initProgramContext(Run& run, std::string_view programPath) {
    RunContext& context = run.context;
    context.programPath = std::string(programPath);
    DosPathParts parts = splitDosPath(programPath);
    upperCaseDosText(parts.drive);
    context.programDrive =
        parts.drive.empty() ? run.platform.files.currentDrive : parts.drive[0] - 'A';
    context.programDir = parts.drive + parts.directory;
    context.baseName = parts.baseName;
    context.versionText = std::string(kVersionText);

    context.driveContents.codes = {0, 0};
    if (context.programDrive == kDriveA || context.programDrive == kDriveB) {
        context.driveContents.codes[context.programDrive] = '0';
    }
    if (context.debugEnabled) {
        openDebugLog(run);
    }
    printText(run, kCopyrightNotice);
    context.messageBuffer = formatText(message(run, MSG_BANNER), {context.versionText});
    printText(run, context.messageBuffer);
    writeLog(run, context.messageBuffer);
    DosDateTime now = dosLocalDateTime();
    context.messageBuffer =
        formatText(message(run, MSG_PROCESSED_ON), {logDateText(now), logTimeText(now)});
    writeLog(run, context.messageBuffer);
}

void parseArguments(Run& run, const std::vector<std::string>& arguments) {
    RunContext& context = run.context;
    if (arguments.size() < 2) {
        showUsage(run);
    }
    writeLog(run, kOptionsHead);
    for (std::size_t index = 1; index < arguments.size(); ++index) {
        const std::string& argument = arguments[index];
        writeLog(run, argument);
        writeLog(run, " ");
        bool valid = true;
        if (!argument.empty() && (argument[0] == '/' || argument[0] == '-')) {
            char letter = argument.size() > 1 ? argument[1] : '\0';
            valid = letter == 'd' || letter == 'l';  // accepted; "/debug" has already acted
        } else if (context.target.empty()) {
            context.target = argument;
        } else {
            valid = false;
        }
        if (!valid) {
            context.messageBuffer = formatText(message(run, MSG_BAD_PARAMETER), {argument});
            writeLog(run, "\n");
            printText(run, context.messageBuffer);
            writeLog(run, context.messageBuffer);
            showUsage(run);
        }
    }
    writeLog(run, "\n");
    const std::string& target = context.target;
    if (target.size() >= 2 && target[1] == ':') {
        std::string letter = target.substr(0, 1);
        upperCaseDosText(letter);
        context.targetDrive = letter[0] - 'A';
    } else {
        context.targetDrive = context.programDrive;
    }
}

void openData(Run& run) {
    RunContext& context = run.context;
    context.ioBuffer = allocateMemory(run.platform.memory, kIoBufferSize);
    if (!context.ioBuffer) {
        abortRun(run, MSG_ABORT_NO_MEMORY);
    }
    if (openVolumeSet(run, context.programPath) != 0) {
        abortRun(run, context.messageBuffer);
    }
    if (loadScript(run) != 0) {
        abortRun(run, context.messageBuffer);
    }
    if (openBufferPool(run) != 0) {
        abortRun(run, context.messageBuffer);
    }
}

void checkDisketteTarget(Run& run) {
    RunContext& context = run.context;
    upperCaseDosText(context.target);
    if (context.target == "A:" || context.target == "B:") {
        return;
    }
    context.messageBuffer = formatText(message(run, MSG_BAD_PARAMETER), {context.target});
    printText(run, context.messageBuffer);
    writeLog(run, context.messageBuffer);
    showUsage(run);
}

void checkFileTarget(Run& /*run*/) {
    // Every target is accepted as typed, an empty one too: the file set writer puts it in
    // front of each file's path.
}

}  // namespace regen
