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
    std::condition_variable work;      // jobs are waiting, or the workers are to stop
    std::condition_variable progress;  // the program waits for a job to be named or to fail
    std::deque<std::unique_ptr<WriteJob>> jobs;  // submitted and not yet collected, in order
    std::atomic<std::uint64_t> named{0};         // every job up to this number has its name
    std::atomic<bool> halted{false};             // a job failed: no more are taken
    std::uint64_t collected = 0;  // the program has let go of every job up to this one
    std::size_t bytes = 0;        // the data the jobs hold
    std::size_t unclaimed = 0;    // jobs no worker has taken yet
    int running = 0;              // workers writing jobs now
    int idle = 0;                 // workers waiting for jobs
    bool hurry = false;           // the program waits: take jobs however few
    bool programWaits = false;    // the program waits on `progress`
    bool naming = false;          // a thread is giving names now
    bool stopping = false;
    std::vector<std::thread> threads;
};

namespace {

constexpr int kTemporaryAttempts = 16;

bool failJob(WriteJob& job, WriteStep step, int error) {
    job.step = step;
    job.hostError = error;
    job.fault = writeFaultOf(error);
    return false;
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
    auto finished = host.setModified(file, job.when);
    if (finished) {
        finished = host.keepAttributes(file, job.attributes, job.keeping);
    }
    if (!finished) {
        host.closeFile(file);
        return failJob(job, WriteStep::Finish, finished.error().code);
    }
    if (job.unnamed) {
        job.file = file;
    } else {
        host.closeFile(file);
    }
    return true;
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

WriteJob* jobNumbered(WriteWorkers& workers, std::uint64_t number) {
    if (workers.jobs.empty() || number < workers.jobs.front()->number) {
        return nullptr;
    }
    const std::uint64_t index = number - workers.jobs.front()->number;
    return index < workers.jobs.size() ? workers.jobs[index].get() : nullptr;
}

// Jobs are handed to a worker a few at a time: waking a thread for each small file would cost
// more than writing it.
constexpr std::size_t kJobsPerWake = 8;

// Takes up to kJobsPerWake waiting jobs, oldest first.
std::vector<WriteJob*> claimJobs(WriteWorkers& workers) {
    std::vector<WriteJob*> claimed;
    for (auto& job : workers.jobs) {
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
// ready is taken under the lock and named without it.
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
            if (next == nullptr || next->state != WriteJob::State::Written) {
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

bool jobsToTake(const WriteWorkers& workers) {
    return !workers.halted && workers.unclaimed > 0 &&
           (workers.unclaimed >= kJobsPerWake || workers.hurry);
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
        lock.unlock();
        std::vector<bool> written;
        for (WriteJob* job : claimed) {
            written.push_back(writeJobFile(*workers.host, *job));
        }
        lock.lock();
        --workers.running;
        for (std::size_t at = 0; at < claimed.size(); ++at) {
            claimed[at]->state = written[at] ? WriteJob::State::Written : WriteJob::State::Failed;
            if (!written[at]) {
                workers.halted = true;
            }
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
    workers.progress.wait(lock, done);
    workers.programWaits = false;
    workers.hurry = false;
}

// Lets out the held output that no job before it can take back any more.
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
    std::size_t kept = 0;
    for (std::size_t at = 0; at < writes.held.size(); ++at) {
        HeldOutput& output = writes.held[at];
        if (output.after > named) {
            writes.held[kept++] = std::move(output);
            continue;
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
    writes.held.resize(kept);
    std::erase_if(writes.made, [&](const MadeDirectory& made) { return made.after <= named; });
}

// What the program's side keeps for a job it no longer waits on.
void forgetJob(DosFiles& files, const WriteJob& job) {
    unpinDirectory(files, job.directory);
    files.writes.pendingPaths.erase(pendingKey(files, job.hostPath));
}

// The jobs after the last one named are written again, one at a time, in order; the first
// that fails is the failure, and what came after it is taken back.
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
    for (auto& job : rest) {
        dropJobFile(files.host, *job);
    }
    std::optional<std::uint64_t> failedAt;
    for (auto& job : rest) {
        if (!failedAt && (!writeJobFile(files.host, *job) || !nameJobFile(files.host, *job))) {
            dropJobFile(files.host, *job);
            failedAt = job->number;
            writes.failure =
                DeferredFailure{job->fault, job->hostError, job->hostPath, job->dosPath, job->step};
        }
        forgetJob(files, *job);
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
        std::erase_if(writes.held,
                      [&](const HeldOutput& output) { return output.after >= *failedAt; });
        writes.made.clear();
        closeOpenDirectories(files);
        dropDosCaches(files);  // the listings hold names that were never given
    }
    {
        std::lock_guard lock(workers.mutex);
        workers.named = writes.submitted;
        workers.collected = writes.submitted;
        workers.unclaimed = 0;
        workers.halted = false;
    }
    releaseHeld(files, writes.submitted);
}

}  // namespace

DeferredWrites::DeferredWrites() : workers(std::make_unique<WriteWorkers>()) {}

DeferredWrites::~DeferredWrites() = default;  // DosFiles stops the workers first

void stopWriteWorkers(DosFiles& files) {
    WriteWorkers& workers = *files.writes.workers;
    {
        std::lock_guard lock(workers.mutex);
        workers.stopping = true;
    }
    workers.work.notify_all();
    for (std::thread& thread : workers.threads) {
        thread.join();
    }
    workers.threads.clear();
    // Jobs never named leave nothing behind.
    for (const auto& job : workers.jobs) {
        dropJobFile(files.host, *job);
    }
    workers.jobs.clear();
}

int defaultWriteThreads(unsigned processors) {
    return processors < 2 ? 0 : static_cast<int>(std::min(processors, 4u));
}

bool writesPending(const DeferredWrites& writes) {
    return writes.failure.has_value() || !writes.held.empty() || !writes.pendingPaths.empty();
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
        waitForWorkers(workers, lock, [&] {
            return room() || workers.halted || workers.named > workers.collected;
        });
        lock.unlock();
    }
    job->number = ++writes.submitted;
    workers.bytes += size;
    workers.jobs.push_back(std::move(job));
    ++workers.unclaimed;
    if (workers.unclaimed >= kJobsPerWake && workers.idle > 0 && workers.running == 0) {
        workers.work.notify_one();
    } else if (workers.unclaimed >= 2 * kJobsPerWake && workers.idle > 0) {
        workers.work.notify_one();
    }
    return std::nullopt;
}

void collectWrites(DosFiles& files) {
    DeferredWrites& writes = files.writes;
    WriteWorkers& workers = *writes.workers;
    const std::uint64_t named = workers.named;
    if (named == workers.collected) {
        return;  // nothing named since the last look
    }
    std::vector<std::unique_ptr<WriteJob>> done;
    {
        std::lock_guard lock(workers.mutex);
        while (!workers.jobs.empty() && workers.jobs.front()->number <= named) {
            workers.bytes -= workers.jobs.front()->data.size();
            done.push_back(std::move(workers.jobs.front()));
            workers.jobs.pop_front();
        }
        workers.collected = named;
    }
    for (const auto& job : done) {
        forgetJob(files, *job);
    }
    if (!writes.failure && (!writes.held.empty() || !writes.made.empty())) {
        releaseHeld(files, named);
    }
}

std::optional<DeferredFailure> settleWrites(DosFiles& files) {
    DeferredWrites& writes = files.writes;
    WriteWorkers& workers = *writes.workers;
    if (workers.named == writes.submitted && !writes.failure && writes.held.empty() &&
        writes.pendingPaths.empty()) {
        return std::nullopt;  // nothing written in the background since the last look
    }
    bool halted = false;
    {
        std::unique_lock lock(workers.mutex);
        waitForWorkers(workers, lock, [&] {
            return workers.named == writes.submitted ||
                   (workers.halted && workers.running == 0 && !workers.naming);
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

// Output waits while jobs are pending; after a file that failed it is dropped, as a run without
// workers never wrote it.
OutputFate fateOfOutput(const DeferredWrites& writes) {
    if (writes.failure || writes.outputStopped) {
        return OutputFate::Drop;
    }
    return writes.pendingPaths.empty() && writes.held.empty() ? OutputFate::WriteNow
                                                              : OutputFate::Hold;
}

}  // namespace

bool holdOutput(DeferredWrites& writes, HostStream stream, bool utf8, std::string_view bytes,
                std::uint64_t after) {
    const OutputFate fate = fateOfOutput(writes);
    if (fate == OutputFate::Hold) {
        writes.held.push_back(HeldOutput{after, stream, utf8, -1, std::string(bytes)});
    }
    return fate != OutputFate::WriteNow;
}

bool holdHandleOutput(DeferredWrites& writes, int handle, std::string_view bytes) {
    const OutputFate fate = fateOfOutput(writes);
    if (fate == OutputFate::Hold) {
        writes.held.push_back(
            HeldOutput{writes.submitted, std::nullopt, false, handle, std::string(bytes)});
    }
    return fate != OutputFate::WriteNow;
}

void noteMadeDirectory(DeferredWrites& writes, const std::string& hostPath) {
    if (!writes.pendingPaths.empty()) {
        writes.made.push_back(MadeDirectory{writes.submitted, hostPath});
    }
}

}  // namespace regen
