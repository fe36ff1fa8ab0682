// What the program needs of an operating system, as one small interface: directories and files
// reached through directory handles, the console, the clock, interrupts and processors, disk
// images and devices. POSIX (Linux), Windows and memory each implement it once
// (src/host/posix, src/host/windows, src/host/memory); the DOS machine above reaches the host
// only through it.
//
// Paths. An operation takes a directory handle and a path below it, components separated by
// '/' (a Windows host takes '\' too). Through kWorkingDirectory the path is any host path, as a
// user gives it: absolute, or relative to the working directory. Nothing here resolves "." or
// "..": the DOS machine hands over names it has resolved itself.
//
// Errors are errno values (ENOENT, EACCES, ...), the vocabulary every host speaks: a Windows
// or memory host gives the errno that stands for what happened.
//
// Threads: the file operations and the clock may be called from several threads at once (files
// are written in the background, packages worked on side by side); the console and the rest
// only from the program's own thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "format/dos_time.h"
#include "format/result.h"

namespace regen {

// What went wrong on the host: an errno value.
struct HostError {
    int code = 0;
};

template <typename Value = Done>
using HostResult = Result<Value, HostError>;

inline Failed<HostError> hostFailed(int code) {
    return failed(HostError{code});
}

// A directory or file the host has open for the program; closed through the host that gave it.
struct HostDirectory {
    int id = -1;
    bool operator==(const HostDirectory&) const = default;
};

struct HostFile {
    int id = -1;
    bool isOpen() const { return id >= 0; }
    bool operator==(const HostFile&) const = default;
};

// Where paths that are not below an open directory are taken from.
inline constexpr HostDirectory kWorkingDirectory{-100};

enum class HostEntryType : std::uint8_t {
    File,       // a regular file
    Directory,  //
    Link,       // a symbolic link (on Windows a reparse point standing for another name)
    Device,     // a block device (on Windows a drive opened as a device, \\.\A:)
    Character,  // a character device (on Windows a device name such as CON or NUL)
    Fifo,       //
    Socket,     //
};

// A moment as the host keeps a file's times.
struct HostTime {
    std::int64_t seconds = 0;
    std::uint32_t nanoseconds = 0;
    bool operator==(const HostTime&) const = default;
};

// What the host says of a directory entry or an open file.
struct HostStatus {
    HostEntryType type = HostEntryType::File;
    std::uint64_t size = 0;     // bytes of a file; of a device opened, its size
    HostTime modified;          //
    std::uint64_t volume = 0;   // the file system or device that holds it,
    std::uint64_t file = 0;     // and the file within it: together its identity
    std::uint64_t special = 0;  // the device number of a device
    std::uint32_t links = 1;    // the names it has (hard links)
    bool writable = true;       // its owner may write it (Windows: it is not read-only); a
                                // device: it is not set read-only
    std::string storedName;     // the last component as the directory spells it, where the
                                // host finds names without regard to case; else empty
};

// Whether the components of a path may be links.
enum class HostWalk : std::uint8_t {
    FollowLinks,  // every link followed: the user's own choice of path
    NoLinks,      // none followed, at any component (ELOOP): below the target's fence
};

enum class HostOpen : std::uint8_t {
    Read,        // an existing regular file, reading; nothing else is waited on: EISDIR for a
                 // directory, EINVAL for a FIFO, device or other kind
    Append,      // created when missing, written at its end; its last component no link
    CreateNew,   // a new file, writing; EEXIST when the name is taken; no link followed
    Unnamed,     // a new file without a name in the directory (path ""), named by linkFile;
                 // ENOTSUP where the host has none
    Image,       // an image file or block device, reading
    ImageWrite,  // the same, reading and writing (a device in use is refused: EBUSY)
    Look,        // whatever stands there, to learn what it is; never waits, not on a FIFO
};

// How a directory's file system keeps the DOS attribute byte of its files.
enum class AttributeKeeping : std::uint8_t {
    FileSystem,         // for real: FAT, or Windows' own attributes
    ExtendedAttribute,  // in user.DOSATTRIB as "0x%x", read-only also as missing write
                        // permission
};

// The console's three streams.
enum class HostStream : std::uint8_t { Input, Output, Error };

// A drive the host offers as its own, and the place of a directory on one.
struct HostDrive {
    int drive = 0;     // 0 = A:
    std::string root;  // the root as host text: "/" on POSIX, "C:" or "\\server\share"
};

struct HostPlace {
    int drive = 0;                        // 0 = A:
    std::string root;                     // as in HostDrive
    std::vector<std::string> components;  // below the root
};

// What a host can and cannot do.
struct HostTraits {
    char separator = '/';           // between the components of its paths
    bool namesFoldCase = false;     // it finds a name whatever its letter case
    bool imagesMayStayOpen = true;  // an open image can still be replaced at its path
    bool backgroundWrites = true;   // its file operations may be called from other threads
    bool threads = true;            // the build can start threads (jobs side by side)
    bool unnamedFiles = false;      // HostOpen::Unnamed works, and linkFile names them
    bool deviceNames = false;       // names such as CON open a device in any directory
    // An existing file is read-only by the DOS read-only attribute (Windows, memory), not by
    // its owner's write permission (POSIX, where user.DOSATTRIB only remembers the byte).
    bool readOnlyIsAttribute = false;
};

class Host {
  public:
    virtual ~Host() = default;

    virtual HostTraits traits() const = 0;

    // --- Places ---
    // The drives the host has: on POSIX only C:, the root.
    virtual std::vector<HostDrive> drives() = 0;
    virtual HostResult<HostPlace> workingDirectory() = 0;
    // The absolute place of a host path, lexically ("." and ".." taken out), or with every link
    // resolved (a directory to mount must exist then).
    virtual HostResult<HostPlace> placeOf(std::string_view hostPath, bool resolveLinks) = 0;

    // --- Directories ---
    virtual HostResult<HostDirectory> openDirectory(HostDirectory at, std::string_view path,
                                                    HostWalk walk) = 0;
    virtual void closeDirectory(HostDirectory directory) = 0;
    // What stands at the path; `followLast`: the last component's link is followed (the
    // components before it always are).
    virtual HostResult<HostStatus> status(HostDirectory at, std::string_view path,
                                          bool followLast) = 0;
    // The names of the directory's entries, "." and ".." left out.
    virtual HostResult<std::vector<std::string>> listDirectory(HostDirectory at,
                                                               std::string_view path) = 0;
    virtual HostResult<> makeDirectory(HostDirectory at, std::string_view path) = 0;
    virtual HostResult<> removeDirectory(HostDirectory at, std::string_view path) = 0;
    virtual HostResult<> removeFile(HostDirectory at, std::string_view path) = 0;
    // Gives an entry another name; a file standing at the new name is replaced, a read-only
    // one too.
    virtual HostResult<> rename(HostDirectory from, std::string_view fromPath, HostDirectory to,
                                std::string_view toPath) = 0;
    virtual AttributeKeeping attributeKeeping(HostDirectory directory) = 0;

    // --- Files ---
    virtual HostResult<HostFile> openFile(HostDirectory at, std::string_view path,
                                          HostOpen how) = 0;
    virtual void closeFile(HostFile file) = 0;
    virtual HostResult<HostStatus> fileStatus(HostFile file) = 0;
    // Up to `count` bytes from the file's position; fewer only at its end.
    virtual HostResult<std::size_t> read(HostFile file, void* destination, std::size_t count) = 0;
    // Up to `count` bytes at `offset`; fewer only at the end.
    virtual HostResult<std::size_t> readAt(HostFile file, void* destination, std::size_t count,
                                           std::uint64_t offset) = 0;
    // All `count` bytes, at the position or at `offset`.
    virtual HostResult<> write(HostFile file, const void* source, std::size_t count) = 0;
    virtual HostResult<> writeAt(HostFile file, const void* source, std::size_t count,
                                 std::uint64_t offset) = 0;
    virtual HostResult<> seek(HostFile file, std::uint64_t position) = 0;
    virtual HostResult<> setSize(HostFile file, std::uint64_t size) = 0;
    // Gives the file its blocks up to `size` bytes (the bytes it has stay as they are), so that
    // no write within them can fail for want of space. EOPNOTSUPP where the host cannot promise
    // that, or only by writing the blocks (a memory file system); nothing is changed then.
    virtual HostResult<> reserveSpace(HostFile file, std::uint64_t size) = 0;
    // What was written is on the device: its write errors show here.
    virtual HostResult<> sync(HostFile file) = 0;
    virtual HostResult<> setModified(HostFile file, std::time_t when) = 0;
    // Keeps the DOS attribute byte of a file this program created, the way its directory's file
    // system keeps it. Where neither the file system nor an extended attribute can keep the
    // byte, that alone is no failure; a permission that cannot be changed is.
    virtual HostResult<> keepAttributes(HostFile file, std::uint8_t attributes,
                                        AttributeKeeping keeping) = 0;
    // The attribute byte the host keeps for the file, if any.
    virtual std::optional<std::uint8_t> attributesOf(HostFile file) = 0;
    // Gives an unnamed file its name in the directory.
    virtual HostResult<> linkFile(HostFile file, HostDirectory at, std::string_view name) = 0;
    // The file is read from its start to its end: the host may read ahead.
    virtual void adviseSequential(HostFile file) = 0;
    // A file without a name, read and written while open and gone when closed: room for an
    // image that is only looked into.
    virtual HostResult<HostFile> openScratchFile() = 0;
    // The folder the program's own temporary files go to ($TMPDIR or /tmp, Windows' temporary
    // folder): where a package read from standard input is kept while it runs.
    virtual HostResult<std::string> temporaryDirectory() = 0;

    // --- Console ---
    virtual bool isTerminal(HostStream stream) = 0;
    // `utf8`: the text is UTF-8, which a console window is given as the characters they are.
    virtual HostResult<> writeStream(HostStream stream, std::string_view text, bool utf8) = 0;
    // What input there is, up to `size` bytes: 0 at its end; EINTR when an interrupt cut the
    // wait short. Typed lines end in a line feed, in UTF-8 or, `utf8` false, Shift-JIS.
    virtual HostResult<std::size_t> readInput(char* buffer, std::size_t size, bool utf8) = 0;

    // --- Clock ---
    virtual DosDateTime localNow() = 0;
    // A host time as local time, by the zone's rules at that time.
    virtual std::tm localTime(std::time_t when) = 0;
    // The host time of a local date and time (its fields as mktime takes them: month from 0,
    // and days and months past their ends counted on); nothing when it has none.
    virtual std::optional<std::time_t> timeOfLocal(const std::tm& local) = 0;

    // --- Interrupts (Ctrl-C, a hang-up, a request to terminate) ---
    // Noted from now on; a read that waits on input returns when one arrives.
    virtual void watchInterrupts() = 0;
    virtual bool interruptRequested() = 0;
    virtual void forgetInterrupts() = 0;
    // Keeps them away from the calling thread (a worker), so that they reach the program's own.
    virtual void blockInterruptsInThisThread() = 0;

    // --- Processors and processes ---
    virtual unsigned processorCount() = 0;
    // This process's number, and whether the process of a number still runs: the temporary
    // files of a run that was killed are told from those of a run still going by it.
    virtual unsigned long processId() = 0;
    virtual bool processRunning(unsigned long id) = 0;
};

// The host path of `components` below `root`, with the host's separator.
std::string joinHostPath(const Host& host, std::string_view root,
                         const std::vector<std::string>& components);

// `name` in the directory `directory` (a host path).
std::string childHostPath(const Host& host, std::string_view directory, std::string_view name);

// The components of a path between its slashes ('/'), empty ones left out.
std::vector<std::string> splitHostPath(std::string_view path);

// The path of components [from, to) relative to a directory: '/' between them.
std::string relativeHostPath(const std::vector<std::string>& components, std::size_t from,
                             std::size_t to);

// What an entry is, in words: "a FIFO", "a directory", "a symbolic link", "a file", ...
const char* hostEntryWords(HostEntryType type);

// Why an existing file may not be written, after its name: " has no write permission" for
// EACCES (its owner's write permission), else " has the DOS read-only attribute".
const char* readOnlyWords(int hostError);

// The English words of a host error ("no such file or directory").
std::string hostErrorText(int code);

}  // namespace regen
