// Which files are volumes of a package, told from each file's own frame. A volume's trailer
// places its sections, its header says which volume it is of how many, and the CRC-32 of the
// whole file confirms it; nothing else is read but the first bytes of the data, which give a
// program file's run mode. Quick enough for folders of thousands of unknown files.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "machine/machine.h"

namespace regen {

enum class FileKind {
    Program,     // volume 1: the program file of a package
    Companion,   // volume 2 to N
    Damaged,     // the frame and the prefix's CRC hold, the file's CRC does not
    Other,       // no volume of a package
    Directory,   // a directory
    NotRegular,  // a FIFO, socket or device: not read
    Unreadable,  // missing, not a regular file, or a read failed
};

struct FileIdentity {
    FileKind kind = FileKind::Other;
    int volumeNumber = 0;
    int volumeCount = 0;
    std::uint32_t timeStamp = 0;
    std::optional<std::uint8_t> runMode;  // of a program file whose first block starts in it
    int hostError = 0;                    // why it is unreadable
};

// What the file at DOS path `dosPath` is, read through the DOS file services.
FileIdentity identifyVolumeFile(Machine& machine, std::string_view dosPath);

}  // namespace regen
