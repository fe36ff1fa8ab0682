// The failures of files, as the file services report them.
#include "services/failure.h"

namespace regen {

Failure fileFailure(MessageId message, const std::string& fullPath, const DosFileError& error,
                    FailureCause otherwise) {
    // An earlier failure wins over everything passed in: the message, path and cause of the caller
    // describe the present file, not the one that failed.
    if (error.earlier) {
        return deferredFileFailure(*error.earlier);
    }
    FailureCause cause = otherwise;
    switch (error.fault) {
        case DosFault::LinkInTarget:
            cause = FailureCause::LinkInTarget;
            break;
        case DosFault::ReadOnly:
            cause = FailureCause::ReadOnlyFile;
            break;
        case DosFault::NoSpace:
            cause = FailureCause::OutOfSpace;
            break;
        default:
            break;
    }
    // The path becomes the subject only for MSG_CANNOT_OPEN, whose text has a %s to fill. The text
    // of MSG_FILE_IO_ERROR names no file.
    Failure failure =
        failureOf(message, cause, message == MSG_CANNOT_OPEN ? fullPath : std::string());
    failure.hostPath = error.hostPath;
    failure.hostError = error.hostError;
    failure.detail = error.detail;
    return failure;
}

Failure deferredFileFailure(const DeferredFailure& deferred) {
    const bool creating = deferred.step == WriteStep::Create;
    // The empty last value says that there is no earlier failure. This ends the mutual calls:
    // fileFailure would otherwise come back here.
    const DosFileError error{deferred.fault, deferred.hostError, deferred.hostPath, std::nullopt};
    return fileFailure(creating ? MSG_CANNOT_OPEN : MSG_FILE_IO_ERROR, deferred.dosPath, error,
                       creating ? FailureCause::CannotCreateFile : FailureCause::WriteFailed);
}

}  // namespace regen
