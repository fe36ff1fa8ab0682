// New files written in the background, named in order, and undone after a failure as a run
// without workers would have left them.
#include "machine/deferred_writes.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

#include "machine/dos_files.h"
#include "machine/dos_files_internal.h"

namespace regen {

struct WriteWorkers {
    Host* host = nullptr;  // what the workers write through
    std::mutex mutex;
    std::condition_variable work;          // jobs are waiting, or the workers are to stop
    std::condition_variable progress;      // the program waits for a job to be named or to fail
    std::condition_variable pieces;        // a streamed job's worker waits for its next piece
    std::vector<PieceBatch> spareBatches;  // written batches, their buffers kept for the next
    std::deque<std::unique_ptr<WriteJob>> jobs;  // submitted and not yet collected, in order
    std::atomic<std::uint64_t> named{0};         // every job up to this number has its name
    std::atomic<bool> halted{false};             // a job failed: no more are taken
    std::uint64_t collected = 0;    // the program has let go of every job up to this one
    std::size_t bytes = 0;          // the data the whole jobs hold
    std::size_t streamedBytes = 0;  // the pieces of streamed jobs not yet written
    std::size_t unclaimed = 0;      // whole jobs before the barrier no worker has taken yet
    // The first streamed job not yet written: the jobs after it wait. UINT64_MAX: none.
    std::uint64_t barrier = UINT64_MAX;
    int running = 0;            // workers writing jobs now
    int idle = 0;               // workers waiting for jobs
    bool hurry = false;         // the program waits: take jobs however few
    bool programWaits = false;  // the program waits on `progress`
    bool naming = false;        // a thread is giving names now
    bool pieceWaits = false;    // a streamed job's worker waits on `pieces`
    bool stopping = false;
    std::vector<std::thread> threads;
};

namespace {

constexpr int kTemporaryAttempts = 16;

// A streamed job's pieces go to its worker a batch of this much at a time, and the program,
// when it has handed over all it may, waits until the worker has written half of them: a
// wake-up costs more than the write of a piece.
constexpr std::size_t kStreamedBatch = 128 * 1024;

bool failJob(WriteJob& job, WriteStep step, int error, DosFault fault) {
    job.step = step;
    job.hostError = error;
    job.fault = fault;
    return false;
}

bool failJob(WriteJob& job, WriteStep step, int error) {
    return failJob(job, step, error, writeFaultOf(error));
}

// Opens the job's file: for a name nothing stands at, an unnamed file in its directory, which
// takes the name in one step when it is linked in and leaves nothing behind if it never is;
// else, or where the file system has no unnamed files, a temporary name of its own.
HostResult<HostFile> openJobFile(Host& host, WriteJob& job) {
    job.unnamed = false;  // as this attempt makes it, whatever an earlier one did
    if (job.unnamedAllowed) {
        auto unnamed = host.openFile(job.directory, "", HostOpen::Unnamed);
        if (unnamed) {
            job.unnamed = true;
            return unnamed;
        }
        if (unnamed.error().code != ENOTSUP) {
            return unnamed;
        }
    }
    const std::string base = job.temporaryName;
    for (int attempt = 0; attempt < kTemporaryAttempts; ++attempt) {
        if (attempt > 0) {
            job.temporaryName = base + "-" + std::to_string(attempt);
        }
        auto created = host.openFile(job.directory, job.temporaryName, HostOpen::CreateNew);
        if (created || created.error().code != EEXIST) {
            job.temporaryMade = created.ok();
            return created;
        }
    }
    return hostFailed(EEXIST);
}

// Dates and marks the job's open file, which stays open while it has no name.
bool finishJobFile(Host& host, WriteJob& job, HostFile file, DosFault fault) {
    auto finished = host.setModified(file, job.when);
    if (finished) {
        finished = host.keepAttributes(file, job.attributes, job.keeping);
    }
    if (!finished) {
        host.closeFile(file);
        return failJob(job, WriteStep::Finish, finished.error().code,
                       fault == DosFault::Failed ? fault : writeFaultOf(finished.error().code));
    }
    if (job.unnamed) {
        job.file = file;
    } else {
        host.closeFile(file);
    }
    return true;
}

// Creates, fills, dates and marks the job's file, as a new file is written at once. An unnamed
// file stays open until it is linked in.
bool writeJobFile(Host& host, WriteJob& job) {
    auto opened = openJobFile(host, job);
    if (!opened) {
        return failJob(job, WriteStep::Create, opened.error().code);
    }
    const HostFile file = *opened;
    if (auto written = host.write(file, job.data.data(), job.data.size()); !written) {
        host.closeFile(file);
        return failJob(job, WriteStep::Write, written.error().code);
    }
    return finishJobFile(host, job, file, DosFault::Missing);
}

bool nameJobFile(Host& host, WriteJob& job) {
    if (job.unnamed) {
        auto linked = nameUnnamedFile(host, job.file, job.directory, job.name, job.temporaryName);
        host.closeFile(job.file);
        job.file = HostFile{};
        job.unnamed = false;
        return linked || failJob(job, WriteStep::Finish, linked.error().code);
    }
    if (auto named = host.rename(job.directory, job.temporaryName, job.directory, job.name);
        !named) {
        return failJob(job, WriteStep::Finish, named.error().code);
    }
    job.temporaryMade = false;
    return true;
}

// What a job leaves when it is given up: nothing.
void dropJobFile(Host& host, WriteJob& job) {
    if (job.file.isOpen()) {
        host.closeFile(job.file);
        job.file = HostFile{};
        job.unnamed = false;
    }
    if (job.temporaryMade) {
        (void)host.removeFile(job.directory, job.temporaryName);
        job.temporaryMade = false;
    }
}

WriteJob* jobNumbered(const WriteWorkers& workers, std::uint64_t number) {
    if (workers.jobs.empty() || number < workers.jobs.front()->number) {
        return nullptr;
    }
    const std::uint64_t index = number - workers.jobs.front()->number;
    return index < workers.jobs.size() ? workers.jobs[index].get() : nullptr;
}

bool isWritten(const WriteJob& job) {
    return job.state == WriteJob::State::Written || job.state == WriteJob::State::Named;
}

// The barrier and the whole jobs before it waiting for a worker, counted afresh after a
// streamed job is written or the queue changes.
void recountWaiting(WriteWorkers& workers) {
    workers.barrier = UINT64_MAX;
    workers.unclaimed = 0;
    for (const auto& job : workers.jobs) {
        if (job->streamed && !isWritten(*job)) {
            workers.barrier = job->number;
            break;
        }
        if (job->state == WriteJob::State::Waiting) {
            ++workers.unclaimed;
        }
    }
}

// The streamed job at the barrier may start: every job before it has its name.
bool streamedReady(const WriteWorkers& workers) {
    if (workers.barrier == UINT64_MAX || workers.named + 1 != workers.barrier) {
        return false;
    }
    const WriteJob* job = jobNumbered(workers, workers.barrier);
    return job != nullptr && job->state == WriteJob::State::Waiting && !job->abandoned;
}

// Jobs are handed to a worker a few at a time: waking a thread for each small file would cost
// more than writing it.
constexpr std::size_t kJobsPerWake = 8;

// Takes up to kJobsPerWake waiting whole jobs before the barrier, oldest first; or, when the
// jobs before it have their names, the streamed job at the barrier alone.
std::vector<WriteJob*> claimJobs(WriteWorkers& workers) {
    std::vector<WriteJob*> claimed;
    if (streamedReady(workers)) {
        WriteJob* job = jobNumbered(workers, workers.barrier);
        job->state = WriteJob::State::Running;
        claimed.push_back(job);
        return claimed;
    }
    for (auto& job : workers.jobs) {
        if (job->number >= workers.barrier) {
            break;
        }
        if (job->state == WriteJob::State::Waiting) {
            job->state = WriteJob::State::Running;
            claimed.push_back(job.get());
            if (claimed.size() == kJobsPerWake) {
                break;
            }
        }
    }
    workers.unclaimed -= claimed.size();
    return claimed;
}

// Gives names to the written jobs next in order, one thread at a time: the run of them that is
// ready is taken under the lock and named without it. A job made during a hold waits.
void nameInOrder(WriteWorkers& workers, std::unique_lock<std::mutex>& lock) {
    if (workers.naming) {
        return;  // the thread naming now takes these too
    }
    workers.naming = true;
    std::vector<WriteJob*> ready;
    while (!workers.halted) {
        ready.clear();
        for (std::uint64_t number = workers.named + 1;; ++number) {
            WriteJob* next = jobNumbered(workers, number);
            if (next == nullptr || next->state != WriteJob::State::Written || next->gated) {
                break;
            }
            ready.push_back(next);
        }
        if (ready.empty()) {
            break;
        }
        lock.unlock();
        std::size_t named = 0;
        while (named < ready.size() && nameJobFile(*workers.host, *ready[named])) {
            ++named;
        }
        lock.lock();
        for (std::size_t at = 0; at < named; ++at) {
            ready[at]->state = WriteJob::State::Named;
        }
        if (named > 0) {
            workers.named = ready[named - 1]->number;
        }
        if (named < ready.size()) {
            ready[named]->state = WriteJob::State::Failed;
            workers.halted = true;
        }
    }
    workers.naming = false;
}

// Whole jobs are taken a few at a time, or however few when the program waits or a streamed job
// waits behind them.
bool jobsToTake(const WriteWorkers& workers) {
    return !workers.halted &&
           ((workers.unclaimed > 0 && (workers.unclaimed >= kJobsPerWake || workers.hurry ||
                                       workers.barrier != UINT64_MAX)) ||
            streamedReady(workers));
}

// Writes one batch of a streamed job at its place, in one write; when that fails, the batch is
// cut off and written again a piece at a time, so that the failure is that of the piece a run
// writing piece by piece fails in (nothing else is written meanwhile: the room is the same).
// The error, if any; job.written counts the bytes written.
std::optional<int> writeBatch(Host& host, WriteJob& job, HostFile file, const PieceBatch& batch) {
    if (host.write(file, batch.bytes.data(), batch.bytes.size())) {
        job.written += batch.bytes.size();
        return std::nullopt;
    }
    const std::uint64_t start = job.written;
    if (auto cut = host.setSize(file, start); !cut) {
        return cut.error().code;
    }
    if (auto moved = host.seek(file, start); !moved) {
        return moved.error().code;
    }
    std::uint32_t from = 0;
    for (const std::uint32_t end : batch.ends) {
        if (auto written = host.write(file, batch.bytes.data() + from, end - from); !written) {
            return written.error().code;
        }
        job.written += end - from;
        from = end;
    }
    return std::nullopt;  // written whole the second time
}

// Writes a streamed job's pieces as they come, the batches handed over so far at a time without
// the lock; then dates and marks it. Called and left with the lock held. False when it fails or
// is given up.
bool writeStreamedJob(WriteWorkers& workers, WriteJob& job, std::unique_lock<std::mutex>& lock) {
    Host& host = *workers.host;
    lock.unlock();
    auto opened = openJobFile(host, job);
    lock.lock();
    if (!opened) {
        // As where the program writes a large file itself: made at its first write.
        job.failedAt = 0;
        return failJob(job, WriteStep::Write, opened.error().code);
    }
    const HostFile file = *opened;
    std::deque<PieceBatch> batches;
    while (true) {
        if (job.abandoned) {
            host.closeFile(file);
            return false;
        }
        if (job.pieces.empty()) {
            if (job.finished) {
                break;
            }
            workers.pieceWaits = true;
            workers.pieces.wait(
                lock, [&] { return !job.pieces.empty() || job.finished || job.abandoned; });
            workers.pieceWaits = false;
            continue;
        }
        batches.swap(job.pieces);
        lock.unlock();
        std::optional<int> error;
        std::size_t batchBytes = 0;
        for (const PieceBatch& batch : batches) {
            batchBytes += batch.bytes.size();
            if (!error && !job.abandoned) {
                error = writeBatch(host, job, file, batch);
            }
        }
        lock.lock();
        workers.streamedBytes -= batchBytes;
        for (PieceBatch& batch : batches) {
            if (workers.spareBatches.size() < 2) {
                batch.bytes.clear();
                batch.ends.clear();
                workers.spareBatches.push_back(std::move(batch));
            }
        }
        batches.clear();
        if (error) {
            host.closeFile(file);
            job.failedAt = job.written;
            return failJob(job, WriteStep::Write, *error);
        }
        if (workers.programWaits) {
            workers.progress.notify_all();
        }
    }
    lock.unlock();
    // Its date and attributes fail as where the program gives them itself.
    const bool finished = finishJobFile(host, job, file, DosFault::Failed);
    lock.lock();
    return finished;
}

void workerLoop(WriteWorkers& workers) {
    workers.host->blockInterruptsInThisThread();  // the program's own thread takes Ctrl-C
    std::unique_lock lock(workers.mutex);
    while (true) {
        ++workers.idle;
        workers.work.wait(lock, [&] { return workers.stopping || jobsToTake(workers); });
        --workers.idle;
        if (workers.stopping) {
            return;
        }
        std::vector<WriteJob*> claimed = claimJobs(workers);
        ++workers.running;
        std::vector<bool> written;
        if (claimed.size() == 1 && claimed[0]->streamed) {
            written.push_back(writeStreamedJob(workers, *claimed[0], lock));
        } else {
            lock.unlock();
            for (WriteJob* job : claimed) {
                written.push_back(writeJobFile(*workers.host, *job));
            }
            lock.lock();
        }
        --workers.running;
        bool streamed = false;
        for (std::size_t at = 0; at < claimed.size(); ++at) {
            claimed[at]->state = written[at] ? WriteJob::State::Written : WriteJob::State::Failed;
            if (!written[at] && !claimed[at]->abandoned) {
                workers.halted = true;
            }
            streamed = streamed || claimed[at]->streamed;
        }
        if (streamed) {
            recountWaiting(workers);  // the jobs behind it may go
        }
        nameInOrder(workers, lock);
        if (workers.programWaits) {
            workers.progress.notify_all();
        }
        if (jobsToTake(workers) && workers.idle > 0) {
            workers.work.notify_one();  // more than this thread takes at once
        }
    }
}

void startWorkers(DosFiles& files) {
    DeferredWrites& writes = files.writes;
    WriteWorkers& workers = *writes.workers;
    if (!workers.threads.empty()) {
        return;
    }
    workers.host = &files.host;
    for (int count = 0; count < writes.threads; ++count) {
        workers.threads.emplace_back(workerLoop, std::ref(workers));
    }
}

// Waits on the workers until `done` holds, making them take every job meanwhile.
template <typename Done>
void waitForWorkers(WriteWorkers& workers, std::unique_lock<std::mutex>& lock, Done done) {
    workers.hurry = true;
    workers.programWaits = true;
    workers.work.notify_all();
    if (workers.pieceWaits) {
        workers.pieces.notify_all();
    }
    workers.progress.wait(lock, done);
    workers.programWaits = false;
    workers.hurry = false;
}

// Whether held output may go now: no job before it can take it back any more.
bool mayRelease(const DeferredWrites& writes, const HeldOutput& output, std::uint64_t named) {
    if (output.gated) {
        return false;
    }
    if (output.after <= named) {
        return true;
    }
    if (output.after != named + 1 || output.upTo == UINT64_MAX) {
        return false;
    }
    const WriteJob* job = jobNumbered(*writes.workers, output.after);
    return job != nullptr && job->written >= output.upTo;
}

// Lets out the held output that no job before it can take back any more, in order.
void releaseHeld(DosFiles& files, std::uint64_t named) {
    DeferredWrites& writes = files.writes;
    // Console text comes a message at a time: what goes to one stream in a row is written at
    // once.
    std::string run;
    HostStream runStream = HostStream::Output;
    bool runUtf8 = false;
    auto writeRun = [&] {
        if (!run.empty()) {
            (void)files.host.writeStream(runStream, run, runUtf8);  // as the console writes it
            run.clear();
        }
    };
    std::size_t released = 0;
    for (; released < writes.held.size(); ++released) {
        HeldOutput& output = writes.held[released];
        if (!mayRelease(writes, output, named)) {
            break;
        }
        if (output.handle >= 0) {
            writeRun();
            // The log's own writes fail quietly, as they do when written at once.
            (void)writeThroughHandle(files, output.handle, output.bytes.data(),
                                     output.bytes.size());
        } else {
            if (*output.stream != runStream || output.utf8 != runUtf8) {
                writeRun();
                runStream = *output.stream;
                runUtf8 = output.utf8;
            }
            run += output.bytes;
        }
    }
    writeRun();
    writes.held.erase(writes.held.begin(), writes.held.begin() + static_cast<long>(released));
    std::erase_if(writes.made,
                  [&](const MadeDirectory& made) { return !made.gated && made.after <= named; });
}

// What the program's side keeps for a job it no longer waits on.
void forgetJob(DosFiles& files, const WriteJob& job) {
    unpinDirectory(files, job.directory);
    files.writes.pendingPaths.erase(pendingKey(files, job.hostPath));
}

void noteFailure(DeferredWrites& writes, const WriteJob& job) {
    writes.failure = DeferredFailure{job.fault, job.hostError, job.hostPath, job.dosPath, job.step};
}

// Writes a job again one at a time, as a run without workers would: false when it fails. A
// job whose bytes are not kept (a streamed file, or one written at once during a hold) is
// complete or failed already, and is only named.
bool writeAgain(Host& host, WriteJob& job) {
    if (!job.wholeData) {
        return job.state == WriteJob::State::Written && nameJobFile(host, job);
    }
    return writeJobFile(host, job) && nameJobFile(host, job);
}

// The jobs after the last one named are written again, one at a time, in order; the first
// that fails is the failure, and what came after it is taken back. A streamed job that never
// started is left to the workers, with the jobs after it, when nothing before it fails.
void writeAgainAfterFailure(DosFiles& files) {
    DeferredWrites& writes = files.writes;
    WriteWorkers& workers = *writes.workers;
    std::vector<std::unique_ptr<WriteJob>> rest;
    {
        std::lock_guard lock(workers.mutex);
        const std::uint64_t named = workers.named;
        while (!workers.jobs.empty()) {
            std::unique_ptr<WriteJob> job = std::move(workers.jobs.front());
            workers.jobs.pop_front();
            if (job->number <= named) {
                forgetJob(files, *job);  // named already: it stands
            } else {
                rest.push_back(std::move(job));
            }
        }
        workers.bytes = 0;
    }
    // What their earlier attempts left goes first: the room they took is given back.
    for (auto& job : rest) {
        if (job->wholeData) {
            dropJobFile(files.host, *job);
        }
    }
    std::optional<std::uint64_t> failedAt;
    // Output after the failing job's submission stays only when made while a streamed job's
    // pieces before the failure were handed over: up to where its failing piece starts, or all
    // of them when it failed once complete.
    std::uint64_t failedOffset = 0;
    std::uint64_t lastHandled = workers.named;
    std::size_t keptFrom = rest.size();
    for (std::size_t at = 0; at < rest.size(); ++at) {
        WriteJob& job = *rest[at];
        if (!failedAt && job.streamed && job.state == WriteJob::State::Waiting) {
            keptFrom = at;  // nothing before it failed: it starts as it would have
            break;
        }
        if (!failedAt && !writeAgain(files.host, job)) {
            dropJobFile(files.host, job);
            failedAt = job.number;
            if (job.streamed) {
                failedOffset = job.step == WriteStep::Write ? job.failedAt : job.handedOver;
            }
            noteFailure(writes, job);
        } else if (failedAt) {
            dropJobFile(files.host, job);
        }
        if (writes.streaming == &job) {
            writes.streaming = nullptr;  // the program's large file is gone with it
            writes.outgoing = PieceBatch{};
        }
        lastHandled = job.number;
        forgetJob(files, job);
    }
    if (failedAt) {
        // What a run without workers would never have made: the directories made after the
        // failing file, newest first, and the output that came after it.
        for (auto made = writes.made.rbegin(); made != writes.made.rend(); ++made) {
            if (made->after >= *failedAt) {
                (void)files.host.removeDirectory(kWorkingDirectory, made->hostPath);
            }
        }
        writes.outputStopped = true;
        std::erase_if(writes.held, [&](const HeldOutput& output) {
            return output.after > *failedAt ||
                   (output.after == *failedAt && output.upTo > failedOffset);
        });
        writes.made.clear();
        closeOpenDirectories(files);
        dropDosCaches(files);  // the listings hold names that were never given
    }
    {
        std::lock_guard lock(workers.mutex);
        for (std::size_t at = keptFrom; at < rest.size(); ++at) {
            workers.jobs.push_back(std::move(rest[at]));
        }
        workers.streamedBytes = 0;
        for (const auto& job : workers.jobs) {
            workers.bytes += job->wholeData ? job->data.size() : 0;
            for (const PieceBatch& batch : job->pieces) {
                workers.streamedBytes += batch.bytes.size();
            }
        }
        workers.named = lastHandled;
        workers.collected = lastHandled;
        workers.halted = false;
        recountWaiting(workers);
        if (jobsToTake(workers)) {
            workers.work.notify_all();
        }
    }
    releaseHeld(files, lastHandled);
}

void runHoldCheck(DosFiles& files) {
    const HoldCheck check = files.writes.hold.check;
    if (files.writes.hold.open && check.check != nullptr) {
        check.check(check.context);  // releases the hold, or drops it and ends the run
    }
}

// The streamed file the program is handing over is as written as it can be: every job before it
// has its name and every piece handed over is written.
bool streamingSettled(const DeferredWrites& writes, const WriteWorkers& workers) {
    const WriteJob* job = writes.streaming;
    return job != nullptr && workers.named + 1 == job->number && job->written == job->handedOver &&
           job->state == WriteJob::State::Running;
}

}  // namespace

DeferredWrites::DeferredWrites() : workers(std::make_unique<WriteWorkers>()) {}

DeferredWrites::~DeferredWrites() = default;  // DosFiles stops the workers first

void stopWriteWorkers(DosFiles& files) {
    WriteWorkers& workers = *files.writes.workers;
    {
        std::lock_guard lock(workers.mutex);
        workers.stopping = true;
        for (const auto& job : workers.jobs) {
            job->abandoned = true;  // a streamed job's worker leaves it
        }
    }
    workers.work.notify_all();
    workers.pieces.notify_all();
    for (std::thread& thread : workers.threads) {
        thread.join();
    }
    workers.threads.clear();
    // Jobs never named leave nothing behind.
    for (const auto& job : workers.jobs) {
        dropJobFile(files.host, *job);
    }
    workers.jobs.clear();
    files.writes.streaming = nullptr;
    files.writes.outgoing = PieceBatch{};
}

int defaultWriteThreads(unsigned processors) {
    return processors < 2 ? 0 : static_cast<int>(std::min(processors, 4u));
}

bool writesPending(const DeferredWrites& writes) {
    return writes.failure.has_value() || !writes.held.empty() || !writes.pendingPaths.empty() ||
           writes.hold.open || writes.streaming != nullptr;
}

bool writesHalted(DeferredWrites& writes) {
    return writes.workers->halted;
}

std::optional<DeferredFailure> submitWrite(DosFiles& files, std::unique_ptr<WriteJob> job) {
    DeferredWrites& writes = files.writes;
    WriteWorkers& workers = *writes.workers;
    const std::size_t size = job->data.size();
    startWorkers(files);
    auto room = [&] {
        return workers.jobs.empty() || (workers.bytes + size <= kDeferredBytesLimit &&
                                        workers.jobs.size() < kDeferredJobLimit);
    };
    std::unique_lock lock(workers.mutex, std::defer_lock);
    while (true) {
        collectWrites(files);  // lets go of the jobs named meanwhile, and so makes room
        lock.lock();
        if (workers.halted) {
            // A failure in the background may not be one a run without workers meets (files
            // written side by side share the room left): the jobs are written again in order.
            lock.unlock();
            if (auto failure = settleWrites(files)) {
                forgetJob(files, *job);
                return failure;
            }
            continue;
        }
        if (room()) {
            break;
        }
        if (writes.hold.open) {
            // The files held take the room: the hold is checked now, as its bound is reached.
            lock.unlock();
            runHoldCheck(files);
            continue;
        }
        waitForWorkers(workers, lock, [&] {
            return room() || workers.halted || workers.named > workers.collected;
        });
        lock.unlock();
    }
    job->number = ++writes.submitted;
    job->gated = writes.hold.open;
    if (job->gated) {
        ++writes.heldNow.files;
        writes.heldNow.bytes += size;
    }
    workers.bytes += size;
    workers.jobs.push_back(std::move(job));
    if (workers.jobs.back()->number < workers.barrier) {
        ++workers.unclaimed;
    }
    if (workers.unclaimed >= kJobsPerWake && workers.idle > 0 && workers.running == 0) {
        workers.work.notify_one();
    } else if (workers.unclaimed >= 2 * kJobsPerWake && workers.idle > 0) {
        workers.work.notify_one();
    }
    return std::nullopt;
}

std::optional<DeferredFailure> startStreamedWrite(DosFiles& files, std::unique_ptr<WriteJob> job) {
    DeferredWrites& writes = files.writes;
    WriteWorkers& workers = *writes.workers;
    startWorkers(files);
    collectWrites(files);
    if (workers.halted) {
        if (auto failure = settleWrites(files)) {
            unpinDirectory(files, job->directory);
            return failure;
        }
    }
    job->streamed = true;
    job->wholeData = false;
    job->number = ++writes.submitted;
    job->gated = writes.hold.open;
    if (job->gated) {
        ++writes.heldNow.files;
    }
    job->handedOver = job->data.size();
    PieceBatch first;
    first.ends.push_back(static_cast<std::uint32_t>(job->data.size()));
    first.bytes = std::move(job->data);
    job->pieces.push_back(std::move(first));
    job->data = {};
    writes.streaming = job.get();
    std::lock_guard lock(workers.mutex);
    workers.streamedBytes += job->handedOver;
    if (workers.barrier == UINT64_MAX) {
        workers.barrier = job->number;
    }
    workers.jobs.push_back(std::move(job));
    if (jobsToTake(workers) && workers.idle > 0) {
        workers.work.notify_all();
    }
    return std::nullopt;
}

namespace {

// Hands the pieces gathered on the program's side to the streamed job's worker, and takes a
// buffer written before for the next ones.
void handOverPieces(DeferredWrites& writes, WriteWorkers& workers) {
    if (writes.outgoing.ends.empty() || writes.streaming == nullptr) {
        return;
    }
    workers.streamedBytes += writes.outgoing.bytes.size();
    writes.streaming->pieces.push_back(std::move(writes.outgoing));
    writes.outgoing = PieceBatch{};
    if (!workers.spareBatches.empty()) {
        writes.outgoing = std::move(workers.spareBatches.back());
        workers.spareBatches.pop_back();
    }
    if (workers.pieceWaits) {
        workers.pieces.notify_all();
    }
}

void handOverPieces(DosFiles& files) {
    WriteWorkers& workers = *files.writes.workers;
    std::lock_guard lock(workers.mutex);
    handOverPieces(files.writes, workers);
}

}  // namespace

std::optional<DeferredFailure> streamPiece(DosFiles& files, const void* bytes, std::size_t count) {
    DeferredWrites& writes = files.writes;
    WriteWorkers& workers = *writes.workers;
    if (writes.streaming == nullptr) {
        return std::nullopt;  // taken back with a failure before it: nothing to write
    }
    if (workers.halted) {
        handOverPieces(files);
        if (auto failure = settleWrites(files)) {
            return failure;
        }
        if (writes.streaming == nullptr) {
            return std::nullopt;
        }
    }
    PieceBatch& outgoing = writes.outgoing;
    if (outgoing.bytes.capacity() == 0) {
        outgoing.bytes.reserve(kStreamedBatch + kDeferredFileLimit);
    }
    const auto* from = static_cast<const std::uint8_t*>(bytes);
    outgoing.bytes.insert(outgoing.bytes.end(), from, from + count);
    outgoing.ends.push_back(static_cast<std::uint32_t>(outgoing.bytes.size()));
    writes.streaming->handedOver += count;
    if (outgoing.bytes.size() < kStreamedBatch) {
        return std::nullopt;
    }
    collectWrites(files);  // the output of the pieces written meanwhile goes
    std::unique_lock lock(workers.mutex);
    while (true) {
        WriteJob* job = writes.streaming;
        if (job == nullptr) {
            return std::nullopt;
        }
        if (workers.halted) {
            handOverPieces(writes, workers);
            lock.unlock();
            if (auto failure = settleWrites(files)) {
                return failure;
            }
            lock.lock();
            continue;
        }
        if (workers.streamedBytes + writes.outgoing.bytes.size() <= kStreamedBytesLimit ||
            job->pieces.empty()) {
            break;
        }
        if (writes.hold.open && workers.named + 1 < job->number) {
            // Held files before it keep it from starting: the hold is checked now.
            lock.unlock();
            runHoldCheck(files);
            lock.lock();
            continue;
        }
        // The worker is let write half of what it holds before the program hands over more.
        waitForWorkers(workers, lock, [&] {
            return workers.halted || writes.streaming == nullptr ||
                   workers.streamedBytes + writes.outgoing.bytes.size() <=
                       kStreamedBytesLimit / 2 ||
                   writes.streaming->pieces.empty();
        });
    }
    handOverPieces(writes, workers);
    return std::nullopt;
}

void finishStreamedWrite(DosFiles& files, std::time_t when, std::uint8_t attributes) {
    DeferredWrites& writes = files.writes;
    WriteWorkers& workers = *writes.workers;
    WriteJob* job = writes.streaming;
    if (job == nullptr) {
        return;
    }
    {
        std::lock_guard lock(workers.mutex);
        handOverPieces(writes, workers);
        job->when = when;
        job->attributes = attributes;
        job->finished = true;
        if (workers.pieceWaits) {
            workers.pieces.notify_all();
        }
    }
    writes.streaming = nullptr;
    // The name is known from now on.
    noteCreated(files, parentPath(files, job->hostPath), job->name, false);
    writes.pendingPaths.insert(pendingKey(files, job->hostPath));
}

void abandonStreamedWrite(DosFiles& files) {
    DeferredWrites& writes = files.writes;
    WriteWorkers& workers = *writes.workers;
    WriteJob* job = writes.streaming;
    if (job == nullptr) {
        return;
    }
    writes.outgoing = PieceBatch{};
    writes.streaming = nullptr;
    std::unique_ptr<WriteJob> taken;
    {
        std::unique_lock lock(workers.mutex);
        job->abandoned = true;
        workers.pieces.notify_all();
        waitForWorkers(workers, lock, [&] { return job->state != WriteJob::State::Running; });
        auto at = std::find_if(workers.jobs.begin(), workers.jobs.end(),
                               [&](const auto& queued) { return queued.get() == job; });
        if (at != workers.jobs.end()) {
            taken = std::move(*at);
            workers.jobs.erase(at);
        }
        for (const PieceBatch& batch : job->pieces) {
            workers.streamedBytes -= batch.bytes.size();
        }
        job->pieces.clear();
        recountWaiting(workers);
        if (jobsToTake(workers)) {
            workers.work.notify_all();
        }
    }
    if (taken) {
        dropJobFile(files.host, *taken);
        unpinDirectory(files, taken->directory);
    }
}

void holdFinishedFile(DosFiles& files, std::unique_ptr<WriteJob> job) {
    DeferredWrites& writes = files.writes;
    WriteWorkers& workers = *writes.workers;
    job->number = ++writes.submitted;
    job->gated = true;
    job->wholeData = false;
    job->state = WriteJob::State::Written;
    ++writes.heldNow.files;
    writes.pendingPaths.insert(pendingKey(files, job->hostPath));
    std::lock_guard lock(workers.mutex);
    workers.jobs.push_back(std::move(job));
}

void collectWrites(DosFiles& files) {
    DeferredWrites& writes = files.writes;
    WriteWorkers& workers = *writes.workers;
    const std::uint64_t named = workers.named;
    if (named != workers.collected) {
        std::vector<std::unique_ptr<WriteJob>> done;
        {
            std::lock_guard lock(workers.mutex);
            while (!workers.jobs.empty() && workers.jobs.front()->number <= named) {
                if (workers.jobs.front()->wholeData) {
                    workers.bytes -= workers.jobs.front()->data.size();
                }
                done.push_back(std::move(workers.jobs.front()));
                workers.jobs.pop_front();
            }
            workers.collected = named;
        }
        for (const auto& job : done) {
            forgetJob(files, *job);
        }
    }
    if (!writes.failure && (!writes.held.empty() || !writes.made.empty())) {
        releaseHeld(files, named);
    }
}

std::optional<DeferredFailure> settleWrites(DosFiles& files) {
    DeferredWrites& writes = files.writes;
    WriteWorkers& workers = *writes.workers;
    runHoldCheck(files);  // the held files must have their names first, or be dropped
    handOverPieces(files);
    if (workers.named == writes.submitted && !writes.failure && writes.held.empty() &&
        writes.pendingPaths.empty()) {
        return std::nullopt;  // nothing written in the background since the last look
    }
    bool halted = false;
    {
        std::unique_lock lock(workers.mutex);
        waitForWorkers(workers, lock, [&] {
            return workers.named == writes.submitted ||
                   (workers.halted && workers.running == 0 && !workers.naming) ||
                   (!workers.halted && streamingSettled(writes, workers));
        });
        halted = workers.halted;
    }
    if (halted) {
        writeAgainAfterFailure(files);
    }
    collectWrites(files);
    std::optional<DeferredFailure> failure = std::move(writes.failure);
    writes.failure.reset();
    return failure;
}

void settlePendingWrites(DosFiles& files) {
    DeferredWrites& writes = files.writes;
    if (auto failure = settleWrites(files)) {
        writes.failure = std::move(failure);  // handed out at the program's next write
    }
}

namespace {

enum class OutputFate { WriteNow, Hold, Drop };

// Output waits while jobs are pending, a hold is open or pieces of a large file are still to be
// written; after a file that failed it is dropped, as a run without workers never wrote it.
OutputFate fateOfOutput(const DeferredWrites& writes) {
    if (writes.failure || writes.outputStopped) {
        return OutputFate::Drop;
    }
    const bool piecesPending =
        writes.streaming != nullptr && writes.streaming->written < writes.streaming->handedOver;
    return writes.pendingPaths.empty() && writes.held.empty() && !writes.hold.open && !piecesPending
               ? OutputFate::WriteNow
               : OutputFate::Hold;
}

// Held output made now: while a large file is handed over, it may go once the pieces before it
// are written.
HeldOutput heldNow(DeferredWrites& writes, std::uint64_t after) {
    HeldOutput output;
    output.after = after;
    if (writes.streaming != nullptr && writes.streaming->number == after) {
        output.upTo = writes.streaming->handedOver;
    }
    output.gated = writes.hold.open;
    return output;
}

void keepHeld(DeferredWrites& writes, HeldOutput output) {
    if (output.gated) {
        writes.heldNow.bytes += output.bytes.size();
    }
    writes.held.push_back(std::move(output));
}

}  // namespace

bool holdOutput(DeferredWrites& writes, HostStream stream, bool utf8, std::string_view bytes,
                std::uint64_t after) {
    const OutputFate fate = fateOfOutput(writes);
    if (fate == OutputFate::Hold) {
        HeldOutput output = heldNow(writes, after);
        output.stream = stream;
        output.utf8 = utf8;
        output.bytes = std::string(bytes);
        keepHeld(writes, std::move(output));
    }
    return fate != OutputFate::WriteNow;
}

bool holdHandleOutput(DeferredWrites& writes, int handle, std::string_view bytes) {
    const OutputFate fate = fateOfOutput(writes);
    if (fate == OutputFate::Hold) {
        HeldOutput output = heldNow(writes, writes.submitted);
        output.handle = handle;
        output.bytes = std::string(bytes);
        keepHeld(writes, std::move(output));
    }
    return fate != OutputFate::WriteNow;
}

void noteMadeDirectory(DeferredWrites& writes, const std::string& hostPath) {
    if (!writes.pendingPaths.empty() || writes.hold.open || writes.streaming != nullptr) {
        writes.made.push_back(MadeDirectory{writes.submitted, hostPath, writes.hold.open});
    }
}

void openHold(DosFiles& files, HoldCheck check) {
    DeferredWrites& writes = files.writes;
    WriteWorkers& workers = *writes.workers;
    std::lock_guard lock(workers.mutex);
    writes.hold = HoldState{true, check};
    writes.heldNow = HeldAmount{};
    if (writes.streaming != nullptr) {
        // The rest of the large file being handed over comes from what the hold waits on.
        writes.streaming->gated = true;
        ++writes.heldNow.files;
    }
}

void releaseHold(DosFiles& files) {
    DeferredWrites& writes = files.writes;
    WriteWorkers& workers = *writes.workers;
    if (!writes.hold.open) {
        return;
    }
    {
        std::unique_lock lock(workers.mutex);
        writes.hold = HoldState{};
        writes.heldNow = HeldAmount{};
        for (const auto& job : workers.jobs) {
            job->gated = false;
        }
        if (workers.host == nullptr) {
            workers.host = &files.host;  // no workers were started: the names are given here
        }
        nameInOrder(workers, lock);  // what is written takes its name now, in order
        if (jobsToTake(workers) && workers.idle > 0) {
            workers.work.notify_all();
        }
    }
    for (HeldOutput& output : writes.held) {
        output.gated = false;
    }
    for (MadeDirectory& made : writes.made) {
        made.gated = false;
    }
    collectWrites(files);
}

void dropHold(DosFiles& files) {
    DeferredWrites& writes = files.writes;
    WriteWorkers& workers = *writes.workers;
    if (!writes.hold.open) {
        return;
    }
    std::vector<std::unique_ptr<WriteJob>> dropped;
    {
        std::unique_lock lock(workers.mutex);
        writes.hold = HoldState{};
        writes.heldNow = HeldAmount{};
        // The held jobs are not taken any more; those being written are given up.
        for (const auto& job : workers.jobs) {
            if (job->gated) {
                job->abandoned = true;
                if (job->state == WriteJob::State::Waiting) {
                    job->state = WriteJob::State::Failed;
                }
            }
        }
        workers.pieces.notify_all();
        waitForWorkers(workers, lock, [&] {
            return !workers.naming &&
                   std::none_of(workers.jobs.begin(), workers.jobs.end(), [](const auto& job) {
                       return job->gated && job->state == WriteJob::State::Running;
                   });
        });
        while (!workers.jobs.empty() && workers.jobs.back()->gated) {
            dropped.push_back(std::move(workers.jobs.back()));
            workers.jobs.pop_back();
        }
        workers.bytes = 0;
        workers.streamedBytes = 0;
        bool failedBefore = false;
        for (const auto& job : workers.jobs) {
            workers.bytes += job->wholeData ? job->data.size() : 0;
            for (const PieceBatch& batch : job->pieces) {
                workers.streamedBytes += batch.bytes.size();
            }
            failedBefore = failedBefore || job->state == WriteJob::State::Failed;
        }
        workers.halted = failedBefore;
        recountWaiting(workers);
    }
    for (const auto& job : dropped) {
        dropJobFile(files.host, *job);
        forgetJob(files, *job);
        if (writes.streaming == job.get()) {
            writes.streaming = nullptr;
            writes.outgoing = PieceBatch{};
        }
    }
    // The held jobs' numbers are given again: what comes next follows the last one kept. What
    // was said before the hold while the large file it took back was handed over goes once the
    // files before that one have their names.
    writes.submitted -= dropped.size();
    for (HeldOutput& output : writes.held) {
        if (!output.gated && output.after > writes.submitted) {
            output.after = writes.submitted;
            output.upTo = UINT64_MAX;
        }
    }
    for (MadeDirectory& made : writes.made) {
        made.after = std::min(made.after, writes.submitted);
    }
    // Their directories, newest first, and their output.
    for (auto made = writes.made.rbegin(); made != writes.made.rend(); ++made) {
        if (made->gated) {
            (void)files.host.removeDirectory(kWorkingDirectory, made->hostPath);
        }
    }
    std::erase_if(writes.made, [](const MadeDirectory& made) { return made.gated; });
    std::erase_if(writes.held, [](const HeldOutput& output) { return output.gated; });
    // A name noted for a file that never took it waits for nothing.
    writes.pendingPaths.clear();
    for (const auto& job : workers.jobs) {
        if (job->finished || !job->streamed) {
            writes.pendingPaths.insert(pendingKey(files, job->hostPath));
        }
    }
    dropDosCaches(files);  // the listings hold names that were never given
}

HeldAmount heldAmount(DosFiles& files) {
    return files.writes.heldNow;
}

}  // namespace regen
