// A host held wholly in memory: a tree of directories, files (with the DOS attribute byte and
// their times in its own records), symbolic and hard links and devices; the console as strings;
// a clock that stands still; interrupts asked for by the caller. Whole runs over it need no
// real file system, so that tests and fuzz targets are fast and hermetic, and a browser build
// has somewhere to put its files.
//
// Its local time is UTC, so DOS times go in and come out exactly. It behaves as a POSIX file
// system: names are found by their bytes, links are followed unless asked not to be.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/host.h"

namespace regen {

struct MemoryNode;

// What a test sees of an entry.
struct MemoryEntry {
    HostEntryType type = HostEntryType::File;
    std::string bytes;                       // of a file or device; of a link, its target
    std::time_t modified = 0;                //
    std::optional<std::uint8_t> attributes;  // the DOS attribute byte kept for it
    bool writable = true;
    std::uint32_t links = 1;
};

// The console of a memory host.
struct MemoryConsole {
    std::string input;            // what standard input holds
    std::size_t inputRead = 0;    // how much of it was read
    std::string output;           // what was written to standard output
    std::string error;            // and to standard error
    bool outputTerminal = false;  // standard output is a terminal
    bool errorTerminal = false;
    bool inputTerminal = false;
    bool interruptAtInputEnd = false;  // Ctrl-C arrives when the input is used up
    // Once output and error hold `bound` bytes or more together (0: no bound), `whenFull` is
    // called after the write that reached it, to hand on what they hold and empty them.
    std::size_t bound = 0;
    std::function<void(MemoryConsole&)> whenFull;
};

// Failures on purpose, to reach the paths a full or failing disk takes.
struct MemoryFaults {
    std::uint64_t capacity = 0;     // bytes all files may hold together; 0: no limit
    std::uint64_t failWriteAt = 0;  // the write (counted from 1) that fails; 0: none
    // Every write from this one on fails, as if the program had been killed there; 0: none.
    std::uint64_t failWritesFrom = 0;
    int failWriteError = EIO;  // with this error
};

// The number a memory host gives its one process.
inline constexpr unsigned long kMemoryProcessId = 1;

class MemoryHost final : public Host {
  public:
    MemoryHost();
    ~MemoryHost() override;
    MemoryHost(const MemoryHost&) = delete;
    MemoryHost& operator=(const MemoryHost&) = delete;

    // --- Setting up and looking in (paths absolute, or from the working directory) ---
    void addDirectory(std::string_view path);  // with the directories above it
    void addFile(std::string_view path, std::string_view bytes, std::time_t modified = 0,
                 std::optional<std::uint8_t> attributes = std::nullopt);
    void addLink(std::string_view path, std::string_view target);
    void addHardLink(std::string_view existing, std::string_view path);
    void addDevice(std::string_view path, std::string_view bytes, bool writeProtected = false);
    void addSpecial(std::string_view path, HostEntryType type);  // a FIFO, socket, ...
    void setWritable(std::string_view path, bool writable);
    void setWorkingDirectory(std::string_view path);
    void remove(std::string_view path);
    // What stands at the path, the last link not followed; nothing when nothing does.
    std::optional<MemoryEntry> entry(std::string_view path);
    // The names in a directory, sorted; empty when it is none.
    std::vector<std::string> names(std::string_view path);
    // Every entry below a directory, as "NAME", "DIR/", "DIR/NAME", sorted.
    std::vector<std::string> tree(std::string_view path);
    // The files and directories open now: none once a run has closed all it opened.
    std::size_t openCount();

    MemoryConsole console;
    MemoryFaults faults;
    DosDateTime now{2026, 1, 1, 12, 0, 0};  // the clock
    unsigned processors = 1;
    std::atomic<bool> interrupted = false;  // read by the threads of jobs side by side

    HostTraits traits() const override;

    std::vector<HostDrive> drives() override;
    HostResult<HostPlace> workingDirectory() override;
    HostResult<HostPlace> placeOf(std::string_view hostPath, bool resolveLinks) override;

    HostResult<HostDirectory> openDirectory(HostDirectory at, std::string_view path,
                                            HostWalk walk) override;
    void closeDirectory(HostDirectory directory) override;
    HostResult<HostStatus> status(HostDirectory at, std::string_view path,
                                  bool followLast) override;
    HostResult<std::vector<std::string>> listDirectory(HostDirectory at,
                                                       std::string_view path) override;
    HostResult<> makeDirectory(HostDirectory at, std::string_view path) override;
    HostResult<> removeDirectory(HostDirectory at, std::string_view path) override;
    HostResult<> removeFile(HostDirectory at, std::string_view path) override;
    HostResult<> rename(HostDirectory from, std::string_view fromPath, HostDirectory to,
                        std::string_view toPath) override;
    AttributeKeeping attributeKeeping(HostDirectory directory) override;

    HostResult<HostFile> openFile(HostDirectory at, std::string_view path, HostOpen how) override;
    void closeFile(HostFile file) override;
    HostResult<HostStatus> fileStatus(HostFile file) override;
    HostResult<std::size_t> read(HostFile file, void* destination, std::size_t count) override;
    HostResult<std::size_t> readAt(HostFile file, void* destination, std::size_t count,
                                   std::uint64_t offset) override;
    HostResult<> write(HostFile file, const void* source, std::size_t count) override;
    HostResult<> writeAt(HostFile file, const void* source, std::size_t count,
                         std::uint64_t offset) override;
    HostResult<> seek(HostFile file, std::uint64_t position) override;
    HostResult<> setSize(HostFile file, std::uint64_t size) override;
    HostResult<> reserveSpace(HostFile file, std::uint64_t size) override;
    HostResult<> sync(HostFile file) override;
    HostResult<> setModified(HostFile file, std::time_t when) override;
    HostResult<> keepAttributes(HostFile file, std::uint8_t attributes,
                                AttributeKeeping keeping) override;
    std::optional<std::uint8_t> attributesOf(HostFile file) override;
    HostResult<> linkFile(HostFile file, HostDirectory at, std::string_view name) override;
    void adviseSequential(HostFile file) override;
    HostResult<HostFile> openScratchFile() override;
    HostResult<std::string> temporaryDirectory() override;

    bool isTerminal(HostStream stream) override;
    HostResult<> writeStream(HostStream stream, std::string_view text, bool utf8) override;
    HostResult<std::size_t> readInput(char* buffer, std::size_t size, bool utf8) override;

    DosDateTime localNow() override;
    std::tm localTime(std::time_t when) override;
    std::optional<std::time_t> timeOfLocal(const std::tm& local) override;

    void watchInterrupts() override;
    bool interruptRequested() override;
    void forgetInterrupts() override;
    void blockInterruptsInThisThread() override;

    unsigned processorCount() override;
    unsigned long processId() override;
    bool processRunning(unsigned long id) override;

    struct State;  // the tree and what is open (memory_host.cpp)

  private:
    std::unique_ptr<State> state_;
};

}  // namespace regen
