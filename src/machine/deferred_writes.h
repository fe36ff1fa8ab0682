// New files written in the background. A small new file's bytes are gathered in memory, and
// worker threads create, fill, date and name it while the program goes on to the next one; a
// large file is handed to a worker piece by piece as the program reads it (streamed), so that
// the program decodes on while its bytes are written. What stays as a run without workers does
// it:
//   - files take their names in the order the program finished them;
//   - a large file is written while nothing else is: the files before it have their names
//     first, and the files after it wait until it is written, so that the room it takes and
//     the room they take come in the order they come one at a time;
//   - what the program writes to the console and the log after a file is held back until that
//     file has its name (after a piece of a large file: until that piece is written), so the
//     transcript and the log come out the same, only later;
//   - a failure is found in that order: when a file fails, every file from it on is written
//     again one at a time, exactly as a run without workers writes them, and the first that
//     fails so is the run's failure; what came after it (their files, the directories made
//     for them, console text and log lines) is taken back or dropped. A large file's bytes are
//     not kept: it failed where a run without workers fails, as nothing else was written
//     beside it.
// Files on a diskette's FAT file system and everything else are written as before.
//
// A hold (openHold) keeps back everything made from its start on, with workers or without:
// files are written but not named, console text, log lines and the directories made wait. It is
// released when the companion volume it waits on checks out (releaseHold), and dropped, as if
// nothing of it had been made, when it does not (dropHold). Whatever needs the held files' names
// first (a lookup of one of them, a question, the run's end) has the hold's check made at once.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "host/host.h"

namespace regen {

struct DosFiles;

enum class DosFault;

// Where a file written in the background failed.
enum class WriteStep : std::uint8_t {
    Create,  // its temporary file could not be made
    Write,   // its bytes could not be written
    Finish,  // its date, attributes or name could not be given
};

// Pieces of a large file, one after another in one buffer: where each ends.
struct PieceBatch {
    std::vector<std::uint8_t> bytes;
    std::vector<std::uint32_t> ends;
};

// One new file as the workers write it.
struct WriteJob {
    std::uint64_t number = 0;  // its place in the program's order, from 1
    HostDirectory directory;   // its directory, kept open (pinned) until the job is collected
    std::string temporaryName;
    std::string name;
    std::string hostPath;  // of its name, for messages
    std::string dosPath;   // as the program named it
    AttributeKeeping keeping = AttributeKeeping::ExtendedAttribute;
    std::vector<std::uint8_t> data;
    std::time_t when = 0;  // its date and time
    std::uint8_t attributes = 0;
    bool unnamedAllowed = false;  // nothing stands at its name: it may be made unnamed and linked
    // A large file (streamed): its pieces as the program hands them over, a batch written at
    // once, and a batch that fails written again a piece at a time, so that a failure lies in
    // the piece a run without workers fails in.
    bool streamed = false;
    std::deque<PieceBatch> pieces;          // handed to its worker, not yet written
    std::uint64_t handedOver = 0;           // the program's count of its bytes
    std::atomic<std::uint64_t> written{0};  // bytes written so far
    std::uint64_t failedAt = 0;             // where the piece that failed starts
    bool wholeData = true;                  // `data` holds all its bytes: it can be written again
    bool finished = false;  // every piece is handed over, its date and attributes known
    std::atomic<bool> abandoned{false};  // the program gave it up: its worker leaves it
    bool gated = false;                  // made during a hold: not named until the hold is released
    // Set by the thread that writes it:
    enum class State : std::uint8_t { Waiting, Running, Written, Named, Failed };
    State state = State::Waiting;
    bool temporaryMade = false;
    bool unnamed = false;  // made without a name, open as `file` until linked in
    HostFile file;
    DosFault fault{};
    int hostError = 0;
    WriteStep step = WriteStep::Create;
};

// Output held back until the files before it have their names: console text for a stream of
// the host, or a write through a DOS handle (the log).
struct HeldOutput {
    std::uint64_t after = 0;  // the last job submitted before it was made
    std::optional<HostStream> stream;
    bool utf8 = false;  // console text in UTF-8
    int handle = -1;
    std::string bytes;
    // Made while job `after` was streamed: it may go once this many of its bytes are written;
    // UINT64_MAX: once that job has its name.
    std::uint64_t upTo = UINT64_MAX;
    bool gated = false;  // made during a hold
};

// A directory made while jobs were waiting: taken back when one of them fails.
struct MadeDirectory {
    std::uint64_t after = 0;
    std::string hostPath;
    bool gated = false;  // made during a hold
};

// The failure of a file finished before, found now.
struct DeferredFailure {
    DosFault fault{};
    int hostError = 0;
    std::string hostPath;
    std::string dosPath;
    WriteStep step = WriteStep::Create;
};

// What checks a hold: called where the held files must have their names (or be dropped) before
// the program goes on. It releases the hold, or drops it and ends the run.
struct HoldCheck {
    void (*check)(void* context) = nullptr;
    void* context = nullptr;
};

struct HoldState {
    bool open = false;
    HoldCheck check;
};

// What a hold keeps back now.
struct HeldAmount {
    std::size_t files = 0;
    std::size_t bytes = 0;  // the held files' gathered bytes and the held output
};

struct WriteWorkers;  // the threads and what they share (deferred_writes.cpp)

struct DeferredWrites {
    DeferredWrites();
    ~DeferredWrites();
    DeferredWrites(const DeferredWrites&) = delete;
    DeferredWrites& operator=(const DeferredWrites&) = delete;

    int threads = 0;  // workers to start; 0: every file is written at once, by the program
    bool unnamedFiles = false;  // files may be made unnamed and linked in (/proc/self/fd is there)
    std::unique_ptr<WriteWorkers> workers;
    // The program's side, touched by its own thread only.
    std::uint64_t submitted = 0;  // the number of the last job submitted
    // A job failed: a run without workers would have ended there, so what the program says
    // from now until its run ends (dosSettleWrites) is dropped.
    bool outputStopped = false;
    std::vector<HeldOutput> held;
    std::vector<MadeDirectory> made;
    std::unordered_set<std::string> pendingPaths;  // host paths of jobs not yet collected
    std::optional<DeferredFailure> failure;        // found and not yet handed to the program
    WriteJob* streaming = nullptr;  // the large file the program is handing over, if any
    // Its pieces not yet handed to its worker: they go a batch at a time.
    PieceBatch outgoing;
    HoldState hold;
    HeldAmount heldNow;  // what the open hold keeps back
};

// The largest new file written in the background whole, and what the waiting jobs may hold
// together; the bytes of streamed pieces waiting to be written.
constexpr std::size_t kDeferredFileLimit = 64 * 1024;
constexpr std::size_t kDeferredBytesLimit = 512 * 1024;
constexpr std::size_t kDeferredJobLimit = 128;
constexpr std::size_t kStreamedBytesLimit = 512 * 1024;

// The workers a machine with `processors` processors is given by default.
int defaultWriteThreads(unsigned processors);

// True while files are being written in the background, or held: output is then held back.
bool writesPending(const DeferredWrites& writes);

// True when a worker has stopped on a failure that settleWrites has yet to sort out.
bool writesHalted(DeferredWrites& writes);

// Stops the workers; the jobs not yet named are given up and leave nothing behind.
void stopWriteWorkers(DosFiles& files);

// Hands a job to the workers; waits while the jobs waiting hold too much. When a job before it
// has failed meanwhile, the jobs after the last one named are written again one at a time (as
// settleWrites does); the failure found then is returned and this job dropped.
[[nodiscard]] std::optional<DeferredFailure> submitWrite(DosFiles& files,
                                                         std::unique_ptr<WriteJob> job);

// Hands a large file to the workers as a streamed job, its gathered bytes its first piece; the
// file is then writes.streaming. A failure of a job before it, found now, is returned (the job
// is dropped then).
[[nodiscard]] std::optional<DeferredFailure> startStreamedWrite(DosFiles& files,
                                                                std::unique_ptr<WriteJob> job);

// Hands over the next piece of the streamed file; waits while the pieces not yet written hold
// too much. The failure of this file, or of one before it, found now.
[[nodiscard]] std::optional<DeferredFailure> streamPiece(DosFiles& files, const void* bytes,
                                                         std::size_t count);

// Every piece of the streamed file is handed over: it is dated, marked and named in its turn.
void finishStreamedWrite(DosFiles& files, std::time_t when, std::uint8_t attributes);

// Gives up the streamed file (the run ends in its middle): it leaves nothing behind.
void abandonStreamedWrite(DosFiles& files);

// A file the program has written at once, complete but for its name, which a hold keeps back:
// it takes its name when the hold is released. `file` is its open file when it has no name yet,
// else it is closed under `temporaryName`.
void holdFinishedFile(DosFiles& files, std::unique_ptr<WriteJob> job);

// Takes what the workers have finished off the queue and lets out the output it held back.
void collectWrites(DosFiles& files);

// Waits until every job submitted has its name, or has failed; after a failure writes the rest
// again one at a time and takes back what came after the first that fails so. A streamed file
// not yet finished is waited for as far as it is handed over. An open hold is checked first.
// The failure not yet handed out, if any (handed out now).
std::optional<DeferredFailure> settleWrites(DosFiles& files);

// Waits as settleWrites does, keeping a failure for the program's next write: a lookup of a name
// a job is still writing then sees what the program wrote.
void settlePendingWrites(DosFiles& files);

// Holds back a write of console text to `stream` while jobs are pending; false when it can be
// written now. `after` is the last job submitted before the text was made.
bool holdOutput(DeferredWrites& writes, HostStream stream, bool utf8, std::string_view bytes,
                std::uint64_t after);

// The same for a write through a DOS handle.
bool holdHandleOutput(DeferredWrites& writes, int handle, std::string_view bytes);

// Notes a directory made now, to be taken back if a job before it fails or a hold is dropped.
void noteMadeDirectory(DeferredWrites& writes, const std::string& hostPath);

// Starts a hold, checked by `check`. The console's text so far must be out of the console
// first (consoleFlush): it comes before the hold.
void openHold(DosFiles& files, HoldCheck check);

// Names what the hold kept back, in order, and lets its output out as the names are given.
void releaseHold(DosFiles& files);

// Takes back everything the hold kept: its files (the streamed one too) leave nothing, its
// directories are removed, its output is dropped.
void dropHold(DosFiles& files);

// What the open hold keeps back now.
HeldAmount heldAmount(DosFiles& files);

}  // namespace regen
