// What ended a run that failed: the program's own message and what it names, with what a user
// needs to act on it (the volume, the host file, the drive, the host's error).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "format/result.h"
#include "machine/dos_files.h"
#include "services/messages.h"

namespace regen {

// What went wrong, in the terms of the thing concerned rather than of the message the
// program shows for it (one message, such as a CRC error, serves several causes).
enum class FailureCause : std::uint8_t {
    Unspecified,
    VolumeMissing,       // a volume file is not there
    VolumeUnreadable,    // it is there but cannot be opened or read
    NotRegularFile,      // a FIFO, socket, device or directory where a volume is wanted
    NotAPackage,         // its end describes no container
    VolumeDamaged,       // a volume's checksum does not match
    WrongVolume,         // a volume carries another number than its place
    OtherSet,            // a volume of another set (count or time stamp)
    CompanionsMissing,   // companions not beside a program on a fixed drive
    DataTruncated,       // the data ends inside a block or a field
    BlockDamaged,        // a block's checksum does not match
    FormatError,         // the decoded data breaks the format
    UnsafePath,          // a record's path would leave the target
    NoMemory,            // the memory the program may use is not enough
    CannotCreateFile,    // a file cannot be created
    WriteFailed,         // a file cannot be written
    DirectoryFailed,     // a directory cannot be made
    LinkInTarget,        // a symbolic link below the target where a directory is wanted
    ReadOnlyFile,        // an existing read-only file stands where a file is to be made
    OutOfSpace,          // the target's file system is full
    DisketteType,        // the diskette is of another type than the image
    WrongDiskette,       // another diskette was put in
    DisketteIo,          // the diskette cannot be read or written
    NoTarget,            // the program was given no argument
    BadParameter,        // an argument the program does not take
    NotADisketteTarget,  // a diskette image needs the target a: or b:
};

struct Failure {
    MessageId message = MSG_ABORT_FORMAT_ERROR;  // the program's own text
    std::string subject;                         // what the message names (%s), as DOS text
    FailureCause cause = FailureCause::Unspecified;
    int volume = 0;  // the volume concerned (from 1), with the set's count when known
    int volumeCount = 0;
    std::string dosPath;   // the volume or file concerned, as a DOS path
    std::string hostPath;  // the host file, directory or link concerned
    int hostError = 0;     // errno of the host operation that failed
    int drive = -1;        // the diskette drive concerned (0 = A:)
    std::string detail;    // what a user can act on where the cause alone does not say it
};

inline Failure failureOf(MessageId message, FailureCause cause, std::string subject = {}) {
    Failure failure;
    failure.message = message;
    failure.cause = cause;
    failure.subject = std::move(subject);
    return failure;
}

// The failure of a file at `fullPath`, by what the file services found: `message` and
// `otherwise` unless the fault says more (a link, a read-only file, a full disk). For a
// failure that belongs to a file finished before and written in the background, that file's
// own failure, as the program would have met it there.
Failure fileFailure(MessageId message, const std::string& fullPath, const DosFileError& error,
                    FailureCause otherwise);

// The failure of a file written in the background, as the program meets it where it finished
// the file: it could not be created, or not be written.
Failure deferredFileFailure(const DeferredFailure& deferred);

// The program's own text of a failure, its subject filled in.
std::string failureText(const MessageCatalogue& catalogue, const Failure& failure);

// What went wrong, in English words a user can act on ("REGEN1.DAT is damaged: its checksum
// does not match (volume 2 of 3)"); DOS names shown as UTF-8.
std::string describeFailure(TextCodec& codec, const Failure& failure);

// The result of an operation whose failure its caller decides on: its value, or the failure
// that the caller ends the run with (or turns into another).
template <typename Value = Done>
using Checked = Result<Value, Failure>;

}  // namespace regen
