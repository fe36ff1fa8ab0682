// The system host on Windows, its command line and console, and the files by path that the
// package builder uses.
#include <windows.h>
// Needs what windows.h declares.
#include <fcntl.h>
#include <io.h>
#include <shellapi.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "host/system.h"
#include "host/system_files.h"
#include "host/windows/windows_host.h"
#include "host/windows/windows_text.h"

namespace regen {

std::unique_ptr<Host> makeSystemHost(const SystemStreams& streams) {
    return std::make_unique<WindowsHost>(streams);
}

// The C runtime's argv is in the ANSI code page and loses characters outside it, so the UTF-16
// command line is split again and turned into UTF-8. argc and argv serve only when that split
// fails.
std::vector<std::string> hostArguments(int argc, char** argv) {
    int count = 0;
    LPWSTR* wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
    if (wide == nullptr) {
        return std::vector<std::string>(argv, argv + argc);
    }
    // The wide strings all lie in the one block from CommandLineToArgvW, so they are copied before
    // LocalFree releases it.
    std::vector<std::string> arguments;
    for (int at = 0; at < count; ++at) {
        arguments.push_back(utf8Text(wide[at]));
    }
    ::LocalFree(wide);
    return arguments;
}

namespace {

// The console's output code page before the program set it: restored at exit. A global, as
// what an exit handler reads can only be.
UINT consoleCodePageBefore = 0;

void restoreConsoleCodePage() {
    if (consoleCodePageBefore != 0) {
        ::SetConsoleOutputCP(consoleCodePageBefore);
    }
}

}  // namespace

void prepareHostStreams() {
    // What is still buffered was written for the old mode, so it goes out before the switch. From
    // then on "\n" leaves as one byte, with no carriage return added.
    std::fflush(stdout);
    std::fflush(stderr);
    ::_setmode(::_fileno(stdout), _O_BINARY);
    ::_setmode(::_fileno(stderr), _O_BINARY);
    DWORD mode = 0;
    // GetConsoleMode succeeds only on a console, so output sent to files or pipes leaves the code
    // page alone. The test for 0 keeps a second call from replacing the saved page or registering
    // the handler twice.
    if ((::GetConsoleMode(::GetStdHandle(STD_OUTPUT_HANDLE), &mode) ||
         ::GetConsoleMode(::GetStdHandle(STD_ERROR_HANDLE), &mode)) &&
        ::GetConsoleOutputCP() != CP_UTF8 && consoleCodePageBefore == 0) {
        // Saved before the change, as the page belongs to the console and the shell goes on using
        // it after the program ends.
        consoleCodePageBefore = ::GetConsoleOutputCP();
        if (::SetConsoleOutputCP(CP_UTF8)) {
            std::atexit(&restoreConsoleCodePage);
        } else {
            // Nothing was changed, so nothing is to be restored, and a later call may try again.
            consoleCodePageBefore = 0;
        }
    }
}

unsigned long hostProcessId() {
    return ::GetCurrentProcessId();
}

unsigned hostProcessorCount() {
    return WindowsHost().processorCount();
}

// Gives 0 or an errno value, not the count written.
int writeFully(int fd, const void* bytes, std::size_t count) {
    return writeAllTo(fd, bytes, count);
}

long readFully(int fd, void* destination, std::size_t count) {
    return readAllFrom(fd, destination, count);
}

// A short read is false as well, but then errno is not set; only a failed read sets it.
bool readFullyAt(int fd, void* destination, std::size_t count, std::uint64_t offset) {
    return readAllAt(fd, destination, count, offset) == static_cast<long>(count);
}

int openRegularFile(const std::string& hostPath, std::uint64_t& size) {
    // Without FILE_FLAG_BACKUP_SEMANTICS a directory would not open at all and would be reported
    // as a refused access instead of EISDIR. The share flags let others write, rename or delete
    // the file meanwhile.
    HANDLE handle = ::CreateFileW(widePath(hostPath).c_str(), GENERIC_READ,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        errno = lastErrno();
        return -1;
    }
    BY_HANDLE_FILE_INFORMATION info{};
    const bool disk = ::GetFileType(handle) == FILE_TYPE_DISK;
    if (!disk || !::GetFileInformationByHandle(handle, &info) ||
        (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        // Chosen before CloseHandle. `info` starts zeroed, so a pipe, a console or a failed query
        // shows no directory bit and gives EINVAL.
        const int error =
            disk && (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? EISDIR : EINVAL;
        ::CloseHandle(handle);
        errno = error;
        return -1;
    }
    // The size comes in two halves: high 1 and low 0 make 4294967296.
    size = (std::uint64_t{info.nFileSizeHigh} << 32) | info.nFileSizeLow;
    return descriptorOfHandle(handle);
}

// Windows takes its hint for sequential reading when a file is opened, so there is nothing to do
// on a descriptor.
void adviseSequentialReads(int) {}

int openScratchDescriptor() {
    WindowsHost host;
    auto file = host.openScratchFile();
    if (!file) {
        errno = file.error().code;
        return -1;
    }
    return file->id;
}

void closeHostFile(int fd) {
    ::_close(fd);
}

// On success the stream owns the descriptor, and fclose closes both; on null the descriptor is
// still the caller's to close.
std::FILE* openHostStream(int fd) {
    return ::_fdopen(fd, "wb");
}

// CREATE_NEW checks and creates in one step, so an existing file is never overwritten: it gives -1
// with EEXIST. Others may read the file while it is open, but not write or delete it.
int createHostFile(const std::string& hostPath) {
    HANDLE handle =
        ::CreateFileW(widePath(hostPath).c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ,
                      nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        errno = lastErrno();
        return -1;
    }
    return descriptorOfHandle(handle);
}

bool removeHostFile(const std::string& hostPath) {
    if (!::DeleteFileW(widePath(hostPath).c_str())) {
        errno = lastErrno();
        return false;
    }
    return true;
}

SystemEntry systemEntryAt(const std::string& hostPath, bool followLinks, bool withAttributes) {
    SystemEntry entry;
    WindowsHost host;
    auto status = host.status(kWorkingDirectory, hostPath, followLinks);
    if (!status) {
        entry.error = status.error().code;
        return entry;
    }
    switch (status->type) {
        case HostEntryType::File:
            entry.type = SystemEntryType::File;
            break;
        case HostEntryType::Directory:
            entry.type = SystemEntryType::Directory;
            break;
        case HostEntryType::Device:
            entry.type = SystemEntryType::Device;
            break;
        default:
            entry.type = SystemEntryType::Other;
            break;
    }
    entry.size = status->size;
    entry.modified = static_cast<std::time_t>(status->modified.seconds);
    entry.writable = status->writable;
    if (withAttributes) {
        DWORD attributes = ::GetFileAttributesW(widePath(hostPath).c_str());
        if (attributes != INVALID_FILE_ATTRIBUTES) {
            // The four bits together are 0x27, so they fit the byte: attributes 0x2021 are kept as
            // 0x21, read-only and archive.
            constexpr DWORD kDosAttributes = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN |
                                             FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE;
            entry.attributes = static_cast<std::uint8_t>(attributes & kDosAttributes);
        }
    }
    return entry;
}

std::tm hostLocalTime(std::time_t when) {
    return WindowsHost().localTime(when);
}

}  // namespace regen
