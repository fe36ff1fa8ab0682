// Directory creation.
#include "files/directories.h"

#include "format/dos_text.h"
#include "services/run_ending.h"

namespace regen {

// Cuts a file's directory into names and walks them from the outside in, so each parent exists
// before its child is made. An existing directory is skipped; the first one that cannot be made
// ends the run. Names past the limit are dropped silently, and the root's empty entry uses up one
// place.
std::vector<std::string> directoryEntries(std::string_view directory, std::size_t limit) {
    std::vector<std::string> entries;
    if (!directory.empty() && directory[0] == '\\') {
        entries.emplace_back();  // the root: gives every later name its leading backslash
    }
    std::size_t start = 0;
    for (std::size_t at = 0; at <= directory.size() && entries.size() < limit;) {
        // The end of the string counts as a last separator, so a final name without a trailing
        // backslash is still stored.
        bool cut = at == directory.size();
        std::size_t length = cut ? 1 : shiftJisCharLength(directory, at);
        if (!cut && length == 1 && directory[at] == '\\') {
            cut = true;
        }
        if (cut) {
            // Leading, doubled and trailing backslashes leave nothing between cuts and add no
            // entry.
            if (at > start) {
                entries.emplace_back(directory.substr(start, at - start));
            }
            start = at + 1;
        }
        at += length;
    }
    return entries;
}

void makeDirectories(RunServices& services, std::string_view fullPath, std::size_t uncounted) {
    Machine& machine = services.machine;
    DosPathParts parts = splitDosPath(fullPath);
    std::vector<std::string> entries =
        directoryEntries(parts.directory, kMaxDirectoryEntries + uncounted);
    std::string accumulated;
    for (std::size_t index = 0; index < entries.size(); ++index) {
        // For \A\B the entries are "", "A", "B", and this grows through "", "\A", "\A\B".
        accumulated = index == 0 ? entries[0] : accumulated + "\\" + entries[index];
        std::string probe = parts.drive + accumulated + "\\NUL";
        if (dosFindFirst(machine.files, machine.codec, probe)) {
            continue;
        }
        std::string name = parts.drive + accumulated;
        if (auto made = dosMakeDirectory(machine.files, machine.codec, name); !made) {
            const DosFileError& error = made.error();
            // A failure carried over from earlier file work is reported in place of this
            // directory's own; abortRun must not return here.
            if (error.earlier) {
                abortRun(services, deferredFileFailure(*error.earlier));
            }
            Failure failure =
                failureOf(MSG_ABORT_MKDIR,
                          error.fault == DosFault::LinkInTarget ? FailureCause::LinkInTarget
                                                                : FailureCause::DirectoryFailed,
                          name);
            failure.hostPath = error.hostPath;
            failure.hostError = error.hostError;
            failure.detail = error.detail;
            abortRun(services, failure);
        }
    }
}

}  // namespace regen
