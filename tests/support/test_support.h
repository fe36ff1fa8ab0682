// Fixtures shared by the tests: temporary directories, Shift-JIS literals, packages built by
// the package builder, and whole runs of regen in-process or through the real binary.
#pragma once

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/run.h"
#include "host/host.h"
#include "pack/package.h"
#include "pack/volume_writer.h"

namespace regen::test {

namespace fs = std::filesystem;

// The system's host (POSIX or Windows), its console on the process's own streams: one for the
// whole test program.
Host& systemHost();

// A fresh directory, removed with everything in it (write permissions restored first).
struct TempDir {
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    fs::path path;
    // `name` is UTF-8 (and may hold slashes), on every host.
    fs::path operator/(const std::string& name) const;
};

// A host path as the machine layer writes it: UTF-8, with the host's separators.
std::string hostText(const fs::path& path);

// The DOS path of a host directory, as a user gives a target: C:/... on POSIX hosts, whose C:
// is "/", the path itself (with slashes) on Windows.
std::string dosTarget(const fs::path& directory);

// What the host keeps of a file's DOS attributes: user.DOSATTRIB on Linux (nothing when it has
// none), the file's own attributes on Windows (GetFileAttributesW).
std::optional<std::uint8_t> keptAttributes(const fs::path& path);
// Keeps the attribute byte there (on Linux: only the extended attribute, no permission bits).
void keepAttributes(const fs::path& path, std::uint8_t attributes);
// No write permission (all write bits cleared), or on Windows the read-only attribute.
bool isReadOnlyOnHost(const fs::path& path);
// Clears the write permission bits, or sets the read-only attribute.
void makeReadOnlyOnHost(const fs::path& path);
// The extended attribute's text on Linux ("0x21"); on Windows the same form of the attributes.
// Empty when there is none.
std::string attributeText(const fs::path& path);
// Leaves the file no kept attributes (on Windows: none set).
void forgetAttributes(const fs::path& path);
// A local date and time as a host time (mktime, the zone's daylight saving time as it was).
std::time_t localTime(int year, int month, int day, int hour, int minute, int second);
// Sets a file's modification (and access) time, a link itself rather than its target.
void setModifiedTime(const fs::path& path, std::time_t when);
// A file's modification time.
std::time_t modifiedTime(const fs::path& path);
// The modification time of a file as local time.
std::tm modifiedLocalTime(const fs::path& path);
// Whether the tests run under Wine, whose file system is Linux's: it keeps no "not archived"
// state (every file shows the archive attribute), makes no reparse points, and lists a
// directory whose path passes 260 characters wrongly.
bool runsUnderWine();
// A link at `link` to the directory `target`: a symbolic link, or on Windows a junction. False
// when the host cannot make one (Wine has no reparse points): the caller skips.
bool makeDirectoryLink(const fs::path& target, const fs::path& link);

// Removes a directory with everything in it, read-only files too (Windows refuses to remove
// those as they are).
void removeAll(const fs::path& path);

// The Shift-JIS bytes of a UTF-8 literal.
std::string sjis(std::string_view utf8);
// The UTF-8 text of Shift-JIS bytes.
std::string utf8(std::string_view shiftJis);

std::string readFile(const fs::path& path);

// A scratch file that holds `contents`, open at its start; gone when closed.
int temporaryFile(std::string_view contents);
// All that the file of a descriptor holds, read from its start.
std::string readAll(int fd);
void writeFile(const fs::path& path, std::string_view bytes);
std::vector<std::uint8_t> bytesOf(std::string_view text);

// Console bytes as DOS writes them: every line feed as CR LF.
std::string crlfOf(std::string_view bytes);
// The DOS console bytes of a UTF-8 text: Shift-JIS, CR LF.
std::string dosText(std::string_view utf8Text);
// The DOS console line of a fatal ending: the base name, ": " and the Shift-JIS text.
std::string dosFailureLine(std::string_view baseName, std::string_view shiftJisText);

// Random bytes from a fixed seed.
std::string randomBytes(std::size_t count, std::uint32_t seed);

// Skips the rest of a test in the WebAssembly build, whose tests run under node: `why` names
// what node's file system or process lacks.
#ifdef __EMSCRIPTEN__
#define SKIP_UNDER_NODE(why) GTEST_SKIP() << "under node: " why
#else
#define SKIP_UNDER_NODE(why) static_cast<void>(0)
#endif

struct RunOutput {
    int exitCode = -1;
    std::string out;  // standard output
    std::string err;  // standard error
};

// Runs `body` with a console on scratch files, standard input holding `input`: the exit code it
// gives and what it wrote to standard output and error.
RunOutput runOnScratchStreams(std::string_view input,
                              const std::function<int(int output, int input, int error)>& body);

// Runs the host command line in this process: `arguments` without the program name, the
// console on temporary files, standard input fed from `input`.
RunOutput runRegen(const std::vector<std::string>& arguments, std::string_view input = {});

// Runs a real binary with `arguments`, in `workingDir` when given, standard input from `input`.
// With `timeoutSeconds`, a run still going then is killed (its exit code is then -1).
RunOutput runBinary(const std::string& binary, const std::vector<std::string>& arguments,
                    std::string_view input = {}, const fs::path& workingDir = {},
                    int timeoutSeconds = 0);

#ifdef __EMSCRIPTEN__
// runBinary in the WebAssembly build: a .js binary runs in a node process of its own.
RunOutput runUnderNode(const std::string& script, const std::vector<std::string>& arguments,
                       std::string_view input, const fs::path& workingDir, int timeoutSeconds);
#endif

// A real binary running beside the test: its standard input a pipe the test writes to, its
// output gathered in files the test can look at while it runs.
struct RunningBinary {
    RunningBinary(const std::string& binary, const std::vector<std::string>& arguments);
    ~RunningBinary();
    RunningBinary(const RunningBinary&) = delete;
    RunningBinary& operator=(const RunningBinary&) = delete;
    // Waits until standard output holds `text`; false when it has not after `seconds`.
    bool waitForOutput(const std::string& text, int seconds = 20);
    void signal(int signalNumber);
    // Closes its input and waits for its end.
    RunOutput finish(int seconds = 20);

    int pid = -1;
    int inputFd = -1;  // write end of its standard input
    int outputFd = -1;
    int errorFd = -1;
};

// Runs a real binary while `mountPoint` (an existing empty directory) is a fresh file system of
// only `kilobytes`, private to the run (a tmpfs in a mount namespace of its own); `afterwards`
// is a shell command run there after the binary, while the small file system is still
// mounted (to copy out what the run left); `mountOptions` are more tmpfs options
// ("nr_inodes=40"). Nothing when the machine cannot make one: the caller skips with that reason.
std::optional<RunOutput> runOnSmallFileSystem(const fs::path& mountPoint, int kilobytes,
                                              const std::string& binary,
                                              const std::vector<std::string>& arguments,
                                              const std::string& afterwards = {},
                                              const std::string& mountOptions = {});

// A Run of the program's own state over a real machine, for tests of single operations: the
// console writes to a temporary file and reads `input`.
struct RunHarness {
    explicit RunHarness(std::string_view input = {}, ConsoleMode mode = ConsoleMode::Dos);
    ~RunHarness();
    RunHarness(const RunHarness&) = delete;
    RunHarness& operator=(const RunHarness&) = delete;
    std::string output();  // what the console received since the last call
    int outputFd = -1;     // the console's output and input, scratch files
    int inputFd = -1;
    std::unique_ptr<Host> host;  // the system's
    Machine machine;
    Run run;
    std::size_t shown = 0;  // console bytes output() has handed out
};

// Opens the package of `program` (a host path) in `harness` as a run does, up to and including
// the first fill of the pool. Throws when the run ends on the way.
void openPackage(RunHarness& harness, const fs::path& program);

// The whole decoded stream of a package, read through the pool in pieces of `piece` bytes.
std::string decodedStream(const fs::path& program, std::size_t piece = 4096,
                          std::size_t memoryLimit = 0);

// Builds a package that a test needs; throws std::runtime_error with the builder's refusal.
PackageResult pack(const PackageOptions& options);
// Writes a data section as volumes; throws std::runtime_error with the builder's refusal.
std::vector<fs::path> packVolumes(const VolumeWriterOptions& options, std::FILE* data,
                                  std::uint64_t dataSize);

// Writes `dataSection` (the bytes as a data section holds them) as the volumes of `options`.
std::vector<fs::path> writeRawVolumes(const VolumeWriterOptions& options,
                                      std::string_view dataSection);

// Options for a package of a directory tree with the given output path.
PackageOptions treePackage(const fs::path& tree, const fs::path& output);
// Options for a package that stores `stream` as its decoded stream.
PackageOptions rawPackage(std::string_view stream, const fs::path& output);

// Rewrites a volume's prefix and file sums after a test has changed its bytes on purpose, so
// that the change reaches the checks behind the sums.
void refreshVolumeSums(const fs::path& volume);

// Overwrites bytes of a file at `offset`.
void patchFile(const fs::path& path, std::uint64_t offset, std::string_view bytes);

// A decoded file-set stream: mode 2, a zero flag word, then the given entries.
struct StreamFile {
    std::string path;  // Shift-JIS, backslashes
    std::string contents;
    std::uint8_t attributes = 0x20;
    std::uint16_t dosDate = (20 << 9) | (6 << 5) | 15;  // 2000-06-15
    std::uint16_t dosTime = (12 << 11) | (30 << 5);     // 12:30:00
};
std::string fileSetStream(const std::vector<StreamFile>& files);
std::string fileEntry(const StreamFile& file);

}  // namespace regen::test
