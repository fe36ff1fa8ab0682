// Run endings.
#include "services/run_ending.h"

#include "services/debug_log.h"

namespace regen {

namespace {

[[noreturn]] void endRun(RunServices& services, RunEnded ended) {
    DosDateTime now = services.machine.host.localNow();
    writeLog(services, formatText(message(services, MSG_TERMINATED_ON),
                                  {logDateText(now), logTimeText(now)}));
    closeDebugLog(services);
    consoleFlush(services.machine.console, services.machine.codec);
    throw ended;
}

}  // namespace

std::string failureText(const MessageCatalogue& catalogue, const Failure& failure) {
    return formatText(messageText(catalogue, failure.message), {failure.subject});
}

namespace {

// The files written in the background come first: the failure of one of them is the run's,
// whatever ended it later.
std::optional<Failure> earlierFileFailure(RunServices& services) {
    if (auto deferred = dosSettleWrites(services.machine.files)) {
        return deferredFileFailure(*deferred);
    }
    return std::nullopt;
}

}  // namespace

void abortRun(RunServices& services, const Failure& given) {
    const std::optional<Failure> earlier = earlierFileFailure(services);
    const Failure& failure = earlier ? *earlier : given;
    std::string text = failureText(services.catalogue, failure);
    writeLog(services, text);
    printText(services, formatText(kErrorLineFormat, {services.program.baseName, text}));
    endRun(services, RunEnded{1, RunEnd::Failed, failure});
}

void terminateRun(RunServices& services, int exitCode, RunEnd how, std::optional<Failure> why) {
    if (how == RunEnd::Interrupted) {
        dropHold(services.machine.files);  // what waits on a companion's check is not made
    }
    if (auto earlier = earlierFileFailure(services)) {
        abortRun(services, *earlier);
    }
    endRun(services, RunEnded{exitCode, how, std::move(why)});
}

void endIfInterrupted(RunServices& services) {
    if (services.machine.host.interruptRequested()) {
        terminateRun(services, kInterruptedExitCode, RunEnd::Interrupted);
    }
}

}  // namespace regen
