// Debug log.
#include "services/debug_log.h"

#include <cstdint>

#include "services/dialogue.h"

namespace regen {

namespace {

std::string twoDigits(int value) {
    return {static_cast<char>('0' + value / 10 % 10), static_cast<char>('0' + value % 10)};
}

// The stored form of a log text: line feeds as CR LF, and every other control byte (from a
// file name in a package, say) shown as ^X, so that the log cannot drive a terminal it is shown
// on. The second byte of a Shift-JIS character is never a control byte.
std::string logBytes(std::string_view text) {
    std::string stored;
    stored.reserve(text.size() + 8);
    for (char c : text) {
        const auto byte = static_cast<std::uint8_t>(c);
        if (c == '\n') {
            stored += "\r\n";
        } else if ((byte < 0x20 && c != '\t') || byte == 0x7F) {
            stored += '^';
            stored += byte == 0x7F ? '?' : static_cast<char>(byte + 0x40);
        } else {
            stored += c;
        }
    }
    return stored;
}

}  // namespace

void openDebugLog(RunServices& services) {
    const ProgramIdentity& program = services.program;
    Machine& machine = services.machine;
    std::string logPath = formatText(kLogNameFormat, {program.programDir, program.baseName});
    // Appended to, never through a link and only as a regular file.
    auto opened = dosOpenFile(machine.files, machine.codec, logPath, DosOpenMode::Append);
    if (opened) {
        services.log.file = *opened;
        return;
    }
    const char* why = opened.error().fault == DosFault::LinkInTarget ? "it is a symbolic link"
                      : opened.error().fault == DosFault::NotRegular ? "it is not a regular file"
                      : opened.error().fault == DosFault::ReadOnly   ? "it is read-only"
                      : opened.error().fault == DosFault::OtherNames ? "it has other hard links"
                                                                     : "it cannot be opened";
    consoleNote(machine.console, "regen: the debug log " + dosNameToHost(machine.codec, logPath) +
                                     " is not kept (" + why + "); going on without it\n");
}

void writeLog(RunServices& services, std::string_view text) {
    DebugLog& log = services.log;
    if (!log.enabled) {
        return;
    }
    requestDiskette(services, services.program.programDrive, '0',
                    programDisketteDescription(services), {}, VolumeMark{1});
    if (log.file < 0) {
        return;
    }
    const std::string stored = logBytes(text);
    if (!dosWriteFile(services.machine.files, log.file, stored.data(), stored.size())) {
        return;  // a failed write goes unnoticed
    }
}

void printAndLog(RunServices& services, std::string_view text) {
    printProgress(services, text);
    writeLog(services, text);
}

bool printedOrLogged(const RunServices& services) {
    return progressShown(services) || services.log.enabled;
}

void closeDebugLog(RunServices& services) {
    dosCloseFile(services.machine.files, services.log.file);
    services.log.file = -1;
}

std::string logDateText(const DosDateTime& when) {
    int year = when.year >= 2000 ? when.year - 2000 : when.year - 1900;
    return twoDigits(when.month) + "/" + twoDigits(when.day) + "/" + twoDigits(year);
}

std::string logTimeText(const DosDateTime& when) {
    return twoDigits(when.hour) + ":" + twoDigits(when.minute) + ":" + twoDigits(when.second);
}

}  // namespace regen
