// Debug log.
#include "services/debug_log.h"

#include "services/dialogue.h"

namespace regen {

namespace {

std::string twoDigits(int value) {
    return {static_cast<char>('0' + value / 10 % 10), static_cast<char>('0' + value % 10)};
}

}  // namespace

void openDebugLog(RunServices& services) {
    const ProgramIdentity& program = services.program;
    Platform& platform = services.platform;
    std::string logPath = formatText(kLogNameFormat, {program.programDir, program.baseName});
    services.log.file = dosOpenFile(platform.files, platform.codec, logPath, DosOpenMode::Append);
    if (services.log.file < 0) {
        consoleNote(platform.console, "regen: cannot open the debug log " +
                                          dosNameToHost(platform.codec, logPath) +
                                          "; going on without it\n");
    }
}

void writeLog(RunServices& services, std::string_view text) {
    DebugLog& log = services.log;
    if (!log.enabled) {
        return;
    }
    requestDiskette(services, services.program.programDrive, '0',
                    programDisketteDescription(services));
    if (log.file < 0) {
        return;
    }
    std::string stored;
    stored.reserve(text.size() + 8);
    for (char c : text) {
        if (c == '\n') {
            stored += '\r';
        }
        stored += c;
    }
    if (!dosWriteFile(log.file, stored.data(), stored.size())) {
        return;  // a failed write goes unnoticed
    }
}

void printAndLog(RunServices& services, std::string_view text) {
    printText(services, text);
    writeLog(services, text);
}

void closeDebugLog(DebugLog& log) {
    dosCloseFile(log.file);
    log.file = -1;
}

std::string logDateText(const DosDateTime& when) {
    int year = when.year >= 2000 ? when.year - 2000 : when.year - 1900;
    return twoDigits(when.month) + "/" + twoDigits(when.day) + "/" + twoDigits(year);
}

std::string logTimeText(const DosDateTime& when) {
    return twoDigits(when.hour) + ":" + twoDigits(when.minute) + ":" + twoDigits(when.second);
}

}  // namespace regen
