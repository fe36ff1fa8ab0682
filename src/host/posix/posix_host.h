// The host on Linux: directory handles are descriptors, below the fence walked with openat2
// (or component by component where the kernel lacks it); the DOS attribute byte kept by a FAT
// file system or in user.DOSATTRIB; Ctrl-C, SIGTERM and SIGHUP noted by a signal handler.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <mutex>

#include "host/host.h"
#include "host/system.h"

namespace regen {

class PosixHost final : public Host {
  public:
    explicit PosixHost(SystemStreams streams = {});

    // Takes the component-by-component walk below the fence even where the kernel offers a
    // single call, so that both are tested.
    bool walkOnly = false;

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

  private:
    SystemStreams streams_;
    // glibc keeps the time zone in shared state that localtime_r and mktime refresh: the jobs
    // of --jobs take the clock one at a time.
    std::mutex clock_;
    mode_t creationMode_ = 0644;  // of a new file: 0666 less the umask
    bool unnamedFiles_ = false;   // /proc/self/fd is there to link unnamed files by
    // Unnamed files are linked in by their descriptor until the kernel refuses it once.
    std::atomic<bool> linkByDescriptor_{true};
};

}  // namespace regen
