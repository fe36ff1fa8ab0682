// --identify: which files are program files, companions or neither, one line or JSON element
// each.
#include "cli/identify.h"

#include "cli/json_text.h"
#include "cli/output.h"
#include "container/volume_identity.h"
#include "format/decoded_stream.h"
#include "format/visible_text.h"

namespace regen {

namespace {

// A path as a line can show it: control characters would end or redraw the line.
std::string shownPath(const std::string& path) {
    return visibleText(path);
}

// An empty optional compares unequal to both constants, so a missing run mode and an unrecognised
// one both end at the last return.
std::string modeName(std::optional<std::uint8_t> runMode) {
    if (runMode == kRunModeFileSet) {
        return "a set of files";
    }
    if (runMode == kRunModeDisketteImage) {
        return "a diskette image";
    }
    return "contents unknown";
}

// Builds the text form, newline included. A companion that is volume 2 of 3 with time stamp 5
// gives "PATH: companion, volume 2 of 3, time stamp 5".
std::string identityLine(const std::string& hostPath, const FileIdentity& identity) {
    std::string line = shownPath(hostPath) + ": ";
    const std::string of =
        std::to_string(identity.volumeNumber) + " of " + std::to_string(identity.volumeCount);
    const std::string stamp = "time stamp " + std::to_string(identity.timeStamp);
    // There is no default case: a new FileKind without a case here would print only the path and
    // the colon.
    switch (identity.kind) {
        case FileKind::Program:
            line += "program file of a package of " + std::to_string(identity.volumeCount) +
                    (identity.volumeCount == 1 ? " volume" : " volumes") + ", " +
                    modeName(identity.runMode) + ", " + stamp;
            break;
        case FileKind::Companion:
            line += "companion, volume " + of + ", " + stamp;
            break;
        case FileKind::Damaged:
            line += "damaged volume " + of + " (its checksum does not match), " + stamp;
            break;
        case FileKind::Other:
            line += "not a volume of a package";
            break;
        case FileKind::Directory:
            line += "a directory";
            break;
        case FileKind::NotRegular:
            line += "not a regular file";
            break;
        case FileKind::Unreadable:
            line += "cannot be read: " + hostErrorText(identity.hostError);
            break;
    }
    return line + "\n";
}

// These words are the values of the JSON "kind" member, so changing one breaks readers and calls
// for a new kJsonFormat.
const char* kindName(FileKind kind) {
    switch (kind) {
        case FileKind::Program:
            return "program";
        case FileKind::Companion:
            return "companion";
        case FileKind::Damaged:
            return "damaged";
        case FileKind::Other:
            return "other";
        case FileKind::Directory:
            return "directory";
        case FileKind::NotRegular:
            return "special";
        case FileKind::Unreadable:
            return "unreadable";
    }
    // Reached only by a value outside the listed kinds.
    return "other";
}

// Builds one object without a trailing newline or separating comma. appendMember copies values as
// they are, so numbers go in bare and text must pass through jsonString first, which also escapes
// control characters in the path.
std::string identityJson(const std::string& hostPath, const FileIdentity& identity) {
    std::string out = "{";
    appendMember(out, "format", std::to_string(kJsonFormat));
    appendMember(out, "file", jsonString(hostPath));
    appendMember(out, "kind", jsonString(kindName(identity.kind)));
    const FileKind kind = identity.kind;
    // Other kinds leave these members out altogether, so a reader has to look at "kind" first.
    if (kind == FileKind::Program || kind == FileKind::Companion || kind == FileKind::Damaged) {
        appendMember(out, "volume", std::to_string(identity.volumeNumber));
        appendMember(out, "volumes", std::to_string(identity.volumeCount));
        appendMember(out, "timeStamp", std::to_string(identity.timeStamp));
    }
    if (kind == FileKind::Program) {
        // The literals carry their own quotes because the value is copied verbatim; an absent or
        // unrecognised mode becomes a bare null.
        const char* mode = identity.runMode == kRunModeFileSet         ? "\"files\""
                           : identity.runMode == kRunModeDisketteImage ? "\"diskette\""
                                                                       : "null";
        appendMember(out, "mode", mode);
    }
    if (kind == FileKind::Unreadable) {
        // The nested object starts with its own brace, which is how appendMember knows to put no
        // comma before "cause".
        std::string error = "{";
        appendMember(error, "cause", jsonString(hostErrorText(identity.hostError)));
        appendMember(out, "error", error + "}");
    }
    return out + "}";
}

}  // namespace

// The lookup uses the path converted to its DOS form, while the report shows the host path as
// given. Only Unreadable returns 1: a damaged volume, a directory or an unrelated file is still a
// successful answer and returns 0.
int identifyFile(Machine& machine, const std::string& hostPath, bool json) {
    FileIdentity identity =
        identifyVolumeFile(machine, hostPathToDos(machine.host, machine.codec, hostPath));
    printOutput(machine,
                json ? identityJson(hostPath, identity) : identityLine(hostPath, identity));
    return identity.kind == FileKind::Unreadable ? 1 : 0;
}

}  // namespace regen
