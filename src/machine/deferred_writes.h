// New files written in the background. A small new file's bytes are gathered in memory, and
// worker threads create, fill, date and name it while the program goes on to the next one.
// What stays as a run without workers does it:
//   - files take their names in the order the program finished them;
//   - what the program writes to the console and the log after a file is held back until that
//     file has its name, so the transcript and the log come out the same, only later;
//   - a failure is found in that order: when a file fails, every file from it on is written
//     again one at a time, exactly as a run without workers writes them, and the first that
//     fails so is the run's failure; what came after it (their files, the directories made
//     for them, console text and log lines) is taken back or dropped.
// Files on a diskette's FAT file system, large files and everything else are written as before.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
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
};

// A directory made while jobs were waiting: taken back when one of them fails.
struct MadeDirectory {
    std::uint64_t after = 0;
    std::string hostPath;
};

// The failure of a file finished before, found now.
struct DeferredFailure {
    DosFault fault{};
    int hostError = 0;
    std::string hostPath;
    std::string dosPath;
    WriteStep step = WriteStep::Create;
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
};

// The largest new file written in the background, and what the waiting jobs may hold together.
constexpr std::size_t kDeferredFileLimit = 64 * 1024;
constexpr std::size_t kDeferredBytesLimit = 512 * 1024;
constexpr std::size_t kDeferredJobLimit = 128;

// The workers a machine with `processors` processors is given by default.
int defaultWriteThreads(unsigned processors);

// True while files are being written in the background: output is then held back.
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

// Takes what the workers have finished off the queue and lets out the output it held back.
void collectWrites(DosFiles& files);

// Waits until every job submitted has its name, or has failed; after a failure writes the rest
// again one at a time and takes back what came after the first that fails so. The failure not
// yet handed out, if any (handed out now).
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

// Notes a directory made now, to be taken back if a job before it fails.
void noteMadeDirectory(DeferredWrites& writes, const std::string& hostPath);

}  // namespace regen
