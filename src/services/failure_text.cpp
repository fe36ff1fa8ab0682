// Failures in English words: what went wrong and what the user can do about it.
#include <cstring>

#include "format/dos_text.h"
#include "services/failure.h"

namespace regen {

namespace {

// The volume's file name as the host shows it, with its place in the set: "REGEN1.DAT", and
// " (volume 2 of 3)".
std::string volumeName(TextCodec& codec, const Failure& failure) {
    std::string_view dosPath = failure.dosPath;
    if (dosPath.empty()) {
        return "the package";
    }
    return dosNameToHost(codec, dosFileNamePart(dosPath));
}

// The result brings its own leading space and is empty for an unknown volume, so callers append it
// without a test. Volume 2 with count 3 gives " (volume 2 of 3)", volume 2 with count 0 gives "
// (volume 2)", and volume 0 gives nothing.
std::string volumePlace(const Failure& failure) {
    if (failure.volume <= 0) {
        return {};
    }
    if (failure.volumeCount <= 0) {
        return " (volume " + std::to_string(failure.volume) + ")";
    }
    return " (volume " + std::to_string(failure.volume) + " of " +
           std::to_string(failure.volumeCount) + ")";
}

// Zero means that no host error was recorded, and then nothing is added, not even the colon. The
// number must be an errno value here. describeDiskette compares the same field with a BIOS status,
// so this text does not suit its causes.
std::string hostErrorText(const Failure& failure) {
    return failure.hostError != 0 ? std::string(": ") + std::strerror(failure.hostError) : "";
}

// Why, after a colon: the failure's detail where the file services gave one (which image, and
// what is wrong with it), else the host's error.
std::string reasonText(const Failure& failure) {
    return failure.detail.empty() ? hostErrorText(failure) : ": " + failure.detail;
}

// Drive 1 gives "drive B:". An unset drive (-1) is counted as 0, since adding -1 to 'A' would give
// a character that is no letter.
std::string driveName(const Failure& failure) {
    return std::string("drive ") +
           static_cast<char>('A' + (failure.drive < 0 ? 0 : failure.drive)) + ":";
}

// The host path comes first because it is what the user can look up, and it is shown unconverted.
// The DOS path is next and the message's subject last, both of them DOS text that has to go
// through the codec.
std::string shownPath(TextCodec& codec, const Failure& failure) {
    if (!failure.hostPath.empty()) {
        return failure.hostPath;
    }
    return dosNameToHost(codec, failure.dosPath.empty() ? failure.subject : failure.dosPath);
}

// Returns an empty string for a cause that is not about a volume, which tells describeFailure to
// try the next group. A case added here must therefore give some text, or its cause falls through
// to the later groups.
std::string describeVolume(TextCodec& codec, const Failure& failure) {
    const std::string name = volumeName(codec, failure);
    const std::string place = volumePlace(failure);
    switch (failure.cause) {
        case FailureCause::VolumeMissing:
        case FailureCause::CompanionsMissing:
            // The place stands before the colon so that the advice ends the line: "REGEN1.DAT is
            // missing (volume 2 of 3)", followed by the advice only for missing companions.
            return name + " is missing" + place +
                   (failure.cause == FailureCause::CompanionsMissing
                        ? ": the companion files must stand beside the program file"
                        : "");
        case FailureCause::VolumeUnreadable:
            return name + " cannot be read" + reasonText(failure) + place;
        case FailureCause::NotRegularFile:
            // The detail completes the phrase "is ...", so it has to be a noun phrase with its
            // article, unlike the details that reasonText puts after a colon.
            return name + " is " + (failure.detail.empty() ? "no regular file" : failure.detail) +
                   ", not a file" + place;
        case FailureCause::NotAPackage:
            // Volume 0 (unknown) and volume 1 are treated alike: without package data in the first
            // file there is no set to speak of, so neither name nor place is shown. From volume 2
            // on, the set is known and the single file is blamed.
            return failure.volume <= 1
                       ? "not a self-regenerating package: its last bytes hold no package data"
                       : name +
                             " is not a volume of this package: its last bytes hold no "
                             "package data" +
                             place;
        case FailureCause::VolumeDamaged:
            // A bad checksum in the first or an unknown volume can also mean that the file was
            // never a package. For volume 2 and later that hint is left out.
            return name + " is damaged" + (failure.volume <= 1 ? ", or not a package at all" : "") +
                   ": its checksum does not match" + place;
        case FailureCause::WrongVolume:
            return name + " does not carry the number of its place in the set" + place;
        case FailureCause::OtherSet:
            return name + " belongs to another package: its volume count or time stamp differs" +
                   place;
        case FailureCause::DataTruncated:
            return "the package's data ends early, in " + name + place +
                   ": a volume is cut short or missing";
        case FailureCause::BlockDamaged:
            return name + " is damaged: a data block's checksum does not match" + place;
        default:
            return {};
    }
}

// Follows the same rule as describeVolume: an empty result means that the cause belongs to another
// group. The path is worked out before the switch, so shownPath also runs for causes that have no
// path at all and must cope with empty fields.
std::string describeTarget(TextCodec& codec, const Failure& failure) {
    const std::string path = shownPath(codec, failure);
    switch (failure.cause) {
        case FailureCause::UnsafePath:
            // Shows the subject and not the path from shownPath, which would prefer a host path if
            // one were set. The name in question is the one that the package carries.
            return "the package holds a file whose path leaves the target or names a DOS device: " +
                   dosNameToHost(codec, failure.subject) + " (nothing was written for it)";
        case FailureCause::CannotCreateFile:
            return "cannot create " + path + reasonText(failure);
        case FailureCause::ReadOnlyFile:
            // The words are joined to the path with nothing between, so readOnlyWords has to
            // supply its own leading space.
            return path + readOnlyWords(failure.hostError) + " (--overwrite replaces it)";
        case FailureCause::LinkInTarget:
            return path + " is a symbolic link: below the target nothing is written through a link";
        case FailureCause::OutOfSpace:
            // A full root directory is no lack of space: the detail says what is full.
            return failure.detail.empty() ? "out of space writing " + path
                                          : "cannot write " + path + ": " + failure.detail;
        case FailureCause::WriteFailed:
            return "cannot write " + path + reasonText(failure);
        case FailureCause::DirectoryFailed:
            return "cannot make the directory " + path + reasonText(failure);
        default:
            return {};
    }
}

// Takes no codec because the host path and the detail go into the text as they are. An empty
// result again means that the cause is not handled here.
std::string describeDiskette(const Failure& failure) {
    switch (failure.cause) {
        case FailureCause::DisketteType:
            // The detail replaces the whole sentence here, so it must be one by itself. For
            // DisketteIo below it is only added in parentheses.
            return failure.detail.empty() ? "the diskette in " + driveName(failure) +
                                                " is not of the type this package's image needs"
                                          : failure.detail;
        case FailureCause::WrongDiskette:
            return "another diskette was put into " + driveName(failure) +
                   ": its volume serial is not the one being written";
        case FailureCause::DisketteIo:
            // For this cause the error number may be a BIOS status instead of an errno. The host
            // path is needed as well, because the sentence names the image file. Without it the
            // general line below is used.
            if (failure.hostError == kBiosWriteProtected && !failure.hostPath.empty()) {
                // The program has no words of its own for it: the BIOS status 3 of a write.
                return "the diskette in " + driveName(failure) +
                       " is write-protected: " + failure.hostPath +
                       " cannot be written (an image file without write "
                       "permission is a write-protected diskette)";
            }
            return "the diskette in " + driveName(failure) + " cannot be read or written" +
                   (failure.detail.empty() ? "" : " (" + failure.detail + ")");
        default:
            return {};
    }
}

}  // namespace

// Asks the three groups in turn and takes the first text that is not empty. No cause is handled by
// two groups, so their order does not change the result. A new cause needs a case in one of them
// or in the switch below, or the user sees only the general last line.
std::string describeFailure(TextCodec& codec, const Failure& failure) {
    if (std::string text = describeVolume(codec, failure); !text.empty()) {
        return text;
    }
    if (std::string text = describeTarget(codec, failure); !text.empty()) {
        return text;
    }
    if (std::string text = describeDiskette(failure); !text.empty()) {
        return text;
    }
    switch (failure.cause) {
        case FailureCause::FormatError:
            return "the package's data is malformed: it breaks the format it is stored in";
        case FailureCause::NoMemory:
            return "not enough memory (the limit of --memory-limit, or the machine's)";
        case FailureCause::NoTarget:
            return "no target given: name a directory, or a: or b: (see the usage above)";
        case FailureCause::BadParameter:
            return "the program does not take the parameter " +
                   dosNameToHost(codec, failure.subject) + " (see the usage above)";
        case FailureCause::NotADisketteTarget:
            return "this package holds a diskette image: the target must be a: or b:, not " +
                   dosNameToHost(codec, failure.subject);
        // Reached by Unspecified, the cause that a Failure has until one is set.
        default:
            return "the program ended with a failure";
    }
}

}  // namespace regen
