// Block workers: a fixed set of threads, woken once a round, taking jobs off a shared claim word
// that carries the round's number, so that a worker that wakes late for a round takes nothing
// of the next. A round waits for its jobs, not for its workers: a worker that the system does
// not run for a while holds up at most the job it has taken (with a wait for every worker, a
// loaded machine made some packing runs four times slower).
#include "pack/block_workers.h"

#include <algorithm>
#include <system_error>

#include "host/system.h"
#include "pack/block_encoder.h"

namespace regen {

namespace {

// Eight threads code the benchmark tree within a few percent of fifteen, and leave room on a
// machine that runs other work.
constexpr unsigned kMaxDefaultThreads = 8;

// The claim word: round number, job count and the next job to take.
constexpr unsigned kRoundShift = 40;
constexpr unsigned kCountShift = 20;
constexpr std::uint64_t kFieldMask = (std::uint64_t{1} << kCountShift) - 1;

// Takes jobs of round `round` until none is left; a job taken keeps the round (and its fields)
// from ending until it is done.
void codeJobs(BlockWorkers& workers, RunCoderScratch& scratch, std::uint64_t round) {
    std::uint64_t claim = workers.claim.load(std::memory_order_acquire);
    for (;;) {
        const std::size_t job = claim & kFieldMask;
        const std::size_t jobCount = (claim >> kCountShift) & kFieldMask;
        if ((claim >> kRoundShift) != round || job >= jobCount) {
            return;
        }
        if (!workers.claim.compare_exchange_weak(claim, claim + 1, std::memory_order_acq_rel)) {
            continue;
        }
        BlockJob& it = workers.jobs[job];
        it.used =
            codeBlock(scratch, workers.input + it.start, it.length, *workers.options, it.block);
        // The round's count from the claim word: once the last job is done the program may
        // begin the next round and set workers.jobCount anew.
        if (workers.done.fetch_add(1, std::memory_order_acq_rel) + 1 == jobCount) {
            std::lock_guard lock(workers.mutex);
            workers.finished.notify_one();
        }
        claim = workers.claim.load(std::memory_order_acquire);
    }
}

void workerLoop(BlockWorkers& workers) {
    RunCoderScratch scratch;
    std::uint64_t seen = 0;
    for (;;) {
        {
            std::unique_lock lock(workers.mutex);
            workers.wake.wait(lock, [&] { return workers.stopping || workers.round != seen; });
            if (workers.stopping) {
                return;
            }
            seen = workers.round;
        }
        codeJobs(workers, scratch, seen);
    }
}

}  // namespace

unsigned startBlockWorkers(BlockWorkers& workers, unsigned count) {
    for (unsigned k = 0; k < count; ++k) {
        try {
            workers.threads.emplace_back(workerLoop, std::ref(workers));
        } catch (const std::system_error&) {
            break;  // the system gives no more threads: the blocks are coded by fewer
        }
    }
    return static_cast<unsigned>(workers.threads.size());
}

void beginBlockRound(BlockWorkers& workers, const std::uint8_t* input,
                     const BlockEncoderOptions& options, BlockJob* jobs, std::size_t jobCount) {
    {
        std::lock_guard lock(workers.mutex);
        ++workers.round;
        workers.input = input;
        workers.options = &options;
        workers.jobs = jobs;
        workers.jobCount = jobCount;
        workers.done.store(0, std::memory_order_relaxed);
        workers.claim.store(workers.round << kRoundShift | std::uint64_t{jobCount} << kCountShift,
                            std::memory_order_release);
    }
    workers.wake.notify_all();
}

void finishBlockRound(BlockWorkers& workers, RunCoderScratch& scratch) {
    codeJobs(workers, scratch, workers.round);
    std::unique_lock lock(workers.mutex);
    workers.finished.wait(
        lock, [&] { return workers.done.load(std::memory_order_acquire) == workers.jobCount; });
}

void stopBlockWorkers(BlockWorkers& workers) {
    {
        std::lock_guard lock(workers.mutex);
        workers.stopping = true;
    }
    workers.wake.notify_all();
    for (std::thread& thread : workers.threads) {
        thread.join();
    }
    workers.threads.clear();
}

unsigned defaultBlockThreads() {
    return std::clamp<unsigned>(hostProcessorCount(), 1, kMaxDefaultThreads);
}

}  // namespace regen
