// Byte pipes between threads, so that reading a tree's files, coding their bytes and writing
// the volumes go on side by side: bytes in pieces of a MiB, a few pieces ahead at most.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "pack/pack_result.h"
#include "pack/stream_builder.h"

namespace regen {

// Whether packing may start threads: the WebAssembly build has none, and there every pipe hands
// what is put to its taker at once, on the putting thread, as where the system gives no thread.
#ifdef __EMSCRIPTEN__
inline constexpr bool kPackThreads = false;
#else
inline constexpr bool kPackThreads = true;
#endif

struct BytePipe {
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<std::vector<std::uint8_t>> full;  // put, not yet taken
    std::vector<std::vector<std::uint8_t>> spare;
    std::vector<std::uint8_t> filling;  // the putting side's piece
    bool ended = false;
    bool cancelled = false;  // the taking side has stopped: what is put is dropped
};

// Adds bytes (putting side); waits while the pipe is full.
void putBytes(BytePipe& pipe, const std::uint8_t* bytes, std::size_t count);

// Passes on the last piece and tells the taking side that no more will come.
void endPipe(BytePipe& pipe);

// Stops the pipe: what is waiting and what is put from now on is dropped.
void cancelPipe(BytePipe& pipe);

// Hands every piece to `take` until the pipe has ended (taking side).
void drainPipe(BytePipe& pipe, const StreamSink& take);

// Makes the stream in pieces through the sink it is given.
using StreamMaker = std::function<PackResult<>(const StreamSink& sink)>;

// Runs `make` on another thread and hands every byte it makes, in order, to `take` on this one
// (both on this one, in turn, when the system gives no thread). Returns what `make` returned.
[[nodiscard]] PackResult<> pipeStream(const StreamMaker& make, const StreamSink& take);

// A thread that hands what is put into it to a sink, in order; when the system gives no thread,
// what is put goes to the sink at once. One left unfinished is cancelled and joined when it goes.
struct PipedSink {
    BytePipe pipe;
    std::thread thread;
    StreamSink take;
    bool direct = false;  // no thread: putPiped calls `take` itself
    PipedSink() = default;
    PipedSink(const PipedSink&) = delete;
    PipedSink& operator=(const PipedSink&) = delete;
    ~PipedSink();
};

void startPipedSink(PipedSink& piped, StreamSink take);

// Adds bytes for the sink; waits while its pipe is full.
void putPiped(PipedSink& piped, const std::uint8_t* bytes, std::size_t count);

// Ends the pipe and waits until the sink has taken everything.
void finishPipedSink(PipedSink& piped);

}  // namespace regen
