// Threads that code blocks side by side: given the starts where blocks would begin if each
// took its whole input, they code all of them at once; the encoder keeps those whose start
// turns out right (see block_encoder.cpp). The round's fields are written before its claim word,
// and read by a worker only while it holds one of its jobs.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "pack/run_parser.h"

namespace regen {

struct BlockEncoderOptions;

// One block to code: its input, and what coding it gave.
struct BlockJob {
    std::size_t start = 0;            // in the round's input
    std::size_t length = 0;           // input bytes offered
    std::vector<std::uint8_t> block;  // the block as stored: length, scrambled payload, CRC
    std::size_t used = 0;             // input bytes it took
};

struct BlockWorkers {
    std::vector<std::thread> threads;
    std::mutex mutex;
    std::condition_variable wake;      // a round has begun, or the workers are to stop
    std::condition_variable finished;  // the round's last job is done
    std::uint64_t round = 0;
    bool stopping = false;
    // The round being coded:
    const std::uint8_t* input = nullptr;
    const BlockEncoderOptions* options = nullptr;
    BlockJob* jobs = nullptr;
    std::size_t jobCount = 0;
    std::atomic<std::uint64_t> claim{0};  // round, job count and next job (block_workers.cpp)
    std::atomic<std::size_t> done{0};     // jobs of the round done
};

// Starts up to `count` worker threads (the caller codes beside them); returns how many the
// system gave.
unsigned startBlockWorkers(BlockWorkers& workers, unsigned count);

// Starts coding jobs[0, jobCount) of `input` on the workers; returns at once. The jobs, the
// input and the options must stay as they are until finishBlockRound.
void beginBlockRound(BlockWorkers& workers, const std::uint8_t* input,
                     const BlockEncoderOptions& options, BlockJob* jobs, std::size_t jobCount);

// Codes what is left of the round on the calling thread too, with `scratch`; returns when all
// of its jobs are done.
void finishBlockRound(BlockWorkers& workers, RunCoderScratch& scratch);

// Stops and joins the workers.
void stopBlockWorkers(BlockWorkers& workers);

// Threads to code with when the options leave it open: the processors this process may use,
// at most 8.
unsigned defaultBlockThreads();

}  // namespace regen
