// The host on Windows: real drive letters, names found whatever their case, the DOS attributes
// as Windows' own, a UTF-16 console, \\.\A: as a diskette drive, Ctrl-C noted by the console's
// handler. Below the fence every directory is opened as itself and held, so that a reparse
// point that stands for another name is refused and what was checked cannot be swapped.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

#include "host/host.h"
#include "host/system.h"

namespace regen {

class WindowsHost final : public Host {
  public:
    explicit WindowsHost(SystemStreams streams = {});
    ~WindowsHost() override;
    WindowsHost(const WindowsHost&) = delete;
    WindowsHost& operator=(const WindowsHost&) = delete;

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
    // A directory held open, and the path it was opened by.
    struct OpenDirectory {
        HANDLE handle = INVALID_HANDLE_VALUE;
        std::string path;
    };

    // The host path of `path` below `at`.
    std::string pathBelow(HostDirectory at, std::string_view path) const;

    SystemStreams streams_;
    std::vector<OpenDirectory> directories_;  // by HostDirectory id
};

}  // namespace regen
