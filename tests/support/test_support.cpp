// Shared test fixtures.
#include "test_support.h"

#include "terminal.h"

#include <fcntl.h>
#include <sys/stat.h>
#if !defined(_WIN32)
#include <sys/wait.h>
#include <sys/xattr.h>
#endif

#include <unistd.h>
#include <csignal>

#include <cstdlib>
#include <fstream>
#include <random>
#include <stdexcept>

#include "cli/host_command_line.h"
#include "format/crc32.h"
#include "format/dos_time.h"
#include "host/host_paths.h"
#include "host/system.h"
#include "host/system_files.h"
#include "machine/text_codec.h"

namespace regen::test {

// Gives the tests scratch files and directories, file times and attributes, text conversion,
// package building and several ways to run the program. runRegen calls the command line in this
// process, runBinary and RunningBinary fork a real binary, and RunHarness sets up a machine and a
// run for single operations. Their output goes to descriptors from temporaryFile and comes back
// through readAll, which starts again from the beginning at each call. The package helpers turn a
// builder's refusal into an exception, and the functions at the end put together or alter package
// bytes by hand.
Host& systemHost() {
    static const std::unique_ptr<Host> host = makeSystemHost();
    return *host;
}

int temporaryFile(std::string_view contents) {
    int fd = openScratchDescriptor();
    if (fd < 0) {
        throw std::runtime_error("no scratch file can be made");
    }
    if (writeFully(fd, contents.data(), contents.size()) != 0) {
        throw std::runtime_error("write failed");
    }
    ::lseek(fd, 0, SEEK_SET);
    return fd;
}

std::string readAll(int fd) {
    std::string text;
    ::lseek(fd, 0, SEEK_SET);
    char chunk[65536];
    int got;
    while ((got = static_cast<int>(::read(fd, chunk, sizeof chunk))) > 0) {
        text.append(chunk, static_cast<std::size_t>(got));
    }
    return text;
}

namespace {

// Reads four bytes, lowest first: 78 56 34 12 gives 0x12345678. Each goes through uint8_t because
// a plain char may be signed, and a byte such as 0x80 would then spread its sign over the higher
// bits.
std::uint32_t get32(const std::string& bytes, std::size_t at) {
    return static_cast<std::uint8_t>(bytes[at]) |
           static_cast<std::uint32_t>(static_cast<std::uint8_t>(bytes[at + 1])) << 8 |
           static_cast<std::uint32_t>(static_cast<std::uint8_t>(bytes[at + 2])) << 16 |
           static_cast<std::uint32_t>(static_cast<std::uint8_t>(bytes[at + 3])) << 24;
}

// The counterpart of get32. It overwrites in place, so the string must already hold four bytes
// from `at`.
void set32(std::string& bytes, std::size_t at, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) {
        bytes[at + i] = static_cast<char>(value >> (8 * i));
    }
}

void put16(std::string& out, std::uint16_t value) {
    out += static_cast<char>(value);
    out += static_cast<char>(value >> 8);
}

}  // namespace

// emscripten's mkdtemp draws its names from the millisecond clock alone, so test processes
// started together would make the same one: there, as on Windows, from the random device.
#if defined(_WIN32) || defined(__EMSCRIPTEN__)
TempDir::TempDir() {
    std::random_device random;
    for (int attempt = 0; attempt < 100; ++attempt) {
        fs::path candidate =
            fs::temp_directory_path() / ("regen-test-dir-" + std::to_string(random()));
        // create_directory gives false for a directory that is already there, so a name in use is
        // passed over and another one drawn.
        if (fs::create_directory(candidate)) {
            path = candidate;
            return;
        }
    }
    throw std::runtime_error("no temporary directory can be made");
}
#else
TempDir::TempDir() {
    // mkdtemp writes the final name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char name[] = "/tmp/regen-test-dir-XXXXXX";
    if (::mkdtemp(name) == nullptr) {
        throw std::runtime_error("mkdtemp failed");
    }
    path = name;
}
#endif

TempDir::~TempDir() {
    removeAll(path);
}

void removeAll(const fs::path& path) {
    std::error_code ignored;
    // Deleting an entry needs write permission on the directory that holds it, so the owner's
    // rights are restored before remove_all. A directory gets them before increment descends into
    // it.
    for (auto it = fs::recursive_directory_iterator(path, ignored);
         it != fs::recursive_directory_iterator(); it.increment(ignored)) {
        fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ignored);
    }
    fs::remove_all(path, ignored);
}

fs::path TempDir::operator/(const std::string& name) const {
    return path / hostPath(name);
}

std::time_t localTime(int year, int month, int day, int hour, int minute, int second) {
    std::tm when{};
    // tm counts years from 1900 and months from 0: June 2000 is stored as 100 and 5.
    when.tm_year = year - 1900;
    when.tm_mon = month - 1;
    when.tm_mday = day;
    when.tm_hour = hour;
    when.tm_min = minute;
    when.tm_sec = second;
    // A negative value lets mktime find out whether daylight saving time applied on that date; 0
    // would put summer times off in zones that have it.
    when.tm_isdst = -1;
    return std::mktime(&when);
}

#if !defined(_WIN32)
std::string hostText(const fs::path& path) {
    return path.string();
}

std::string dosTarget(const fs::path& directory) {
    return "C:" + directory.string();
}

std::optional<std::uint8_t> keptAttributes(const fs::path& path) {
    const std::string text = attributeText(path);
    // attributeText also gives an empty text when getxattr fails for another reason, so a file
    // that does not exist ends here too.
    if (text.empty()) {
        return std::nullopt;
    }
    return parseDosAttributeText(text);
}

void keepAttributes(const fs::path& path, std::uint8_t attributes) {
    const std::string text = dosAttributeText(attributes);
    if (::setxattr(path.c_str(), kDosAttributeXattr, text.data(), text.size(), 0) != 0) {
        throw std::runtime_error("setxattr failed on " + path.string());
    }
}

std::string attributeText(const fs::path& path) {
    char text[16] = {};
    // One byte less than the buffer is offered. A value longer than 15 bytes makes getxattr fail,
    // which then reads as no attribute rather than as a cut-off text.
    ssize_t length = ::getxattr(path.c_str(), kDosAttributeXattr, text, sizeof text - 1);
    return length > 0 ? std::string(text, static_cast<std::size_t>(length)) : "";
}

void forgetAttributes(const fs::path& path) {
    ::removexattr(path.c_str(), kDosAttributeXattr);
}

void setModifiedTime(const fs::path& path, std::time_t when) {
#ifdef __EMSCRIPTEN__
    // emscripten's own utimensat hands node milliseconds for seconds: the host's call instead.
    Host& host = systemHost();
    auto file = host.openFile(kWorkingDirectory, path.string(), HostOpen::Look);
    // The outcome is kept until the file has been closed, so the exception below leaves no file
    // open on the host.
    const bool set = file && host.setModified(*file, when);
    if (file) {
        host.closeFile(*file);
    }
    if (!set) {
        throw std::runtime_error("the time cannot be set on " + path.string());
    }
    return;
#endif
    struct timespec times[2] = {{when, 0}, {when, 0}};
    if (::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) {
        throw std::runtime_error("utimensat failed on " + path.string());
    }
}

std::time_t modifiedTime(const fs::path& path) {
    struct stat fileStat {};
    // A failed stat gives 0, the same as a file dated at the epoch. stat follows a symbolic link,
    // so for a link this is the time of its target, not the one utimensat sets on the link itself.
    return ::stat(path.c_str(), &fileStat) == 0 ? fileStat.st_mtime : 0;
}

bool isReadOnlyOnHost(const fs::path& path) {
    struct stat fileStat {};
    // 0222 covers the write bits of owner, group and others: 0644 leaves 0200 and is writable,
    // 0444 leaves 0. A file that cannot be examined counts as not read-only.
    return ::stat(path.c_str(), &fileStat) == 0 && (fileStat.st_mode & 0222) == 0;
}

void makeReadOnlyOnHost(const fs::path& path) {
    ::chmod(path.c_str(), 0444);
}

std::tm modifiedLocalTime(const fs::path& path) {
    struct stat fileStat {};
    std::tm local{};
    if (::stat(path.c_str(), &fileStat) == 0) {
        localtime_r(&fileStat.st_mtime, &local);
    }
    return local;
}

bool runsUnderWine() {
    return false;
}

bool makeDirectoryLink(const fs::path& target, const fs::path& link) {
    // This overload throws when the link cannot be made, so a return from here means that it
    // exists.
    fs::create_directory_symlink(target, link);
    return true;
}
#endif

std::string sjis(std::string_view text) {
    TextCodec codec;
    auto converted = utf8ToShiftJis(codec, text);
    if (!converted) {
        throw std::runtime_error("no Shift-JIS form");
    }
    return *converted;
}

std::string utf8(std::string_view shiftJis) {
    TextCodec codec;
    auto converted = shiftJisToUtf8(codec, shiftJis);
    if (!converted) {
        throw std::runtime_error("not Shift-JIS");
    }
    return *converted;
}

std::string readFile(const fs::path& path) {
    std::ifstream in(hostLongPath(path), std::ios::binary);
    // A file that cannot be opened gives an empty string, just as an empty file does; a test that
    // must tell them apart has to check for the file itself.
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void writeFile(const fs::path& path, std::string_view bytes) {
    const fs::path longPath = hostLongPath(path);
    // A bare file name has no parent, and there is then no directory to create.
    if (longPath.has_parent_path()) {
        fs::create_directories(longPath.parent_path());
    }
    std::ofstream out(longPath, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::vector<std::uint8_t> bytesOf(std::string_view text) {
    return std::vector<std::uint8_t>(text.begin(), text.end());
}

std::string crlfOf(std::string_view bytes) {
    std::string out;
    for (char c : bytes) {
        // The carriage return is added whatever stands before the line feed, so text that already
        // has CR LF would come out as CR CR LF.
        if (c == '\n') {
            out += '\r';
        }
        out += c;
    }
    return out;
}

std::string dosText(std::string_view utf8Text) {
    // Working byte by byte after the conversion is possible because the second byte of a Shift-JIS
    // character is never 0x0A.
    return crlfOf(sjis(utf8Text));
}

std::string dosFailureLine(std::string_view baseName, std::string_view shiftJisText) {
    return crlfOf(std::string(baseName) + ": " + std::string(shiftJisText));
}

std::string randomBytes(std::size_t count, std::uint32_t seed) {
    // The C++ standard fixes the sequence of mt19937, so a seed gives the same bytes with every
    // library. Each byte is the low eight bits of one draw.
    std::mt19937 generator(seed);
    std::string bytes(count, '\0');
    for (auto& byte : bytes) {
        byte = static_cast<char>(generator() & 0xFF);
    }
    return bytes;
}

RunOutput runOnScratchStreams(std::string_view input,
                              const std::function<int(int output, int input, int error)>& body) {
    int outputFd = temporaryFile({});
    int inputFd = temporaryFile(input);
    int errorFd = temporaryFile({});
    RunOutput result;
    // The order is output, input, error, not that of descriptors 0, 1 and 2; three plain ints
    // swapped by mistake would still compile.
    result.exitCode = body(outputFd, inputFd, errorFd);
    // Both files must be read before the closes below, since a scratch file is gone once its
    // descriptor is closed.
    result.out = readAll(outputFd);
    result.err = readAll(errorFd);
    ::close(outputFd);
    ::close(inputFd);
    ::close(errorFd);
    return result;
}

RunOutput runRegen(const std::vector<std::string>& arguments, std::string_view input) {
    std::vector<std::string> all{"regen"};
    all.insert(all.end(), arguments.begin(), arguments.end());
    return runOnScratchStreams(input, [&](int output, int in, int error) {
        return runHostCommandLine(all, HostStreams{output, in, error});
    });
}

#if !defined(_WIN32)
namespace {

// The pointers lead into the caller's strings, so `binary` and `arguments` must outlive the vector
// and stay unchanged. execv finds the end of the list by the null pointer.
std::vector<char*> argumentVector(const std::string& binary,
                                  const std::vector<std::string>& arguments) {
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(binary.c_str()));
    for (const auto& argument : arguments) {
        argv.push_back(const_cast<char*>(argument.c_str()));
    }
    argv.push_back(nullptr);
    return argv;
}

// Waits for the child; kills it after `seconds` when that is not 0. Its exit code, or -1.
int waitForChild(pid_t child, int seconds) {
    int status = 0;
    if (seconds <= 0) {
        ::waitpid(child, &status, 0);
    } else {
        // Looks ten times a second: a limit of 2 seconds allows 20 pauses before the kill. The
        // waitpid after the kill collects the child, which would otherwise stay behind as a
        // zombie.
        for (int tenth = 0;; ++tenth) {
            if (::waitpid(child, &status, WNOHANG) == child) {
                break;
            }
            if (tenth >= seconds * 10) {
                ::kill(child, SIGKILL);
                ::waitpid(child, &status, 0);
                return -1;
            }
            ::usleep(100000);
        }
    }
    // A child ended by a signal has no exit code and gives -1, the same as one that ran out of
    // time.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

RunOutput runBinary(const std::string& binary, const std::vector<std::string>& arguments,
                    std::string_view input, const fs::path& workingDir, int timeoutSeconds) {
#ifdef __EMSCRIPTEN__
    return runUnderNode(binary, arguments, input, workingDir, timeoutSeconds);
#endif
    int inputFd = temporaryFile(input);
    int outputFd = temporaryFile({});
    int errorFd = temporaryFile({});
    // Built before the fork, so that the child has only to redirect, change directory and exec.
    std::vector<char*> argv = argumentVector(binary, arguments);
    pid_t child = ::fork();
    if (child == 0) {
        ::dup2(inputFd, 0);
        ::dup2(outputFd, 1);
        ::dup2(errorFd, 2);
        // The child can report a failure only through its exit code, and 127 is what shells use
        // for a command that cannot be run. _exit keeps it from running the test program's exit
        // handlers or flushing its copied buffers. A relative `binary` is looked up after this
        // change, so from workingDir.
        if (!workingDir.empty() && ::chdir(workingDir.c_str()) != 0) {
            ::_exit(127);
        }
        ::execv(binary.c_str(), argv.data());
        ::_exit(127);
    }
    RunOutput result;
    result.exitCode = waitForChild(child, timeoutSeconds);
    result.out = readAll(outputFd);
    result.err = readAll(errorFd);
    ::close(inputFd);
    ::close(outputFd);
    ::close(errorFd);
    return result;
}

RunningBinary::RunningBinary(const std::string& binary, const std::vector<std::string>& arguments) {
    int pipeFds[2];
    if (::pipe(pipeFds) != 0) {
        throw std::runtime_error("pipe failed");
    }
    outputFd = temporaryFile({});
    errorFd = temporaryFile({});
    std::vector<char*> argv = argumentVector(binary, arguments);
    pid = ::fork();
    // The child gives up its copy of the pipe's write end. If it kept it, its standard input would
    // never reach an end, even after finish closes the parent's copy.
    if (pid == 0) {
        ::dup2(pipeFds[0], 0);
        ::dup2(outputFd, 1);
        ::dup2(errorFd, 2);
        ::close(pipeFds[1]);
        ::execv(binary.c_str(), argv.data());
        ::_exit(127);
    }
    ::close(pipeFds[0]);
    inputFd = pipeFds[1];
}

RunningBinary::~RunningBinary() {
    // pid is positive only while there is a child to collect. The test matters because kill takes
    // -1 as every process it may signal.
    if (pid > 0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
    for (int fd : {inputFd, outputFd, errorFd}) {
        if (fd >= 0) {
            ::close(fd);
        }
    }
}

bool RunningBinary::waitForOutput(const std::string& text, int seconds) {
    // Each look reads the whole output again, so a text that arrived in several writes is still
    // found. With 2 seconds there are 21 looks, the first one at once.
    for (int tenth = 0; tenth <= seconds * 10; ++tenth) {
        if (readAll(outputFd).find(text) != std::string::npos) {
            return true;
        }
        ::usleep(100000);
    }
    return false;
}

void RunningBinary::signal(int signalNumber) {
    ::kill(pid, signalNumber);
}

RunOutput RunningBinary::finish(int seconds) {
    // Closing the pipe is what a program reading to the end of its input waits for, so it comes
    // before the wait. The -1 keeps the destructor from closing the same number again.
    if (inputFd >= 0) {
        ::close(inputFd);
        inputFd = -1;
    }
    RunOutput result;
    result.exitCode = waitForChild(pid, seconds);
    // The child has been collected and its number may go to another process, so the destructor
    // must not signal it. For the same reason signal() belongs before finish.
    pid = -1;
    result.out = readAll(outputFd);
    result.err = readAll(errorFd);
    return result;
}

std::optional<RunOutput> runOnSmallFileSystem(const fs::path& mountPoint, int kilobytes,
                                              const std::string& binary,
                                              const std::vector<std::string>& arguments,
                                              const std::string& afterwards,
                                              const std::string& mountOptions) {
    const std::string unshare = "/usr/bin/unshare";
#ifdef __EMSCRIPTEN__
    return std::nullopt;  // node starts no mount namespace
#endif
    if (::access(unshare.c_str(), X_OK) != 0) {
        return std::nullopt;
    }
    // The binary's exit code is kept apart from the mount's: 90 + ... never collides with it.
    std::string script = "mount -t tmpfs -o size=" + std::to_string(kilobytes) + "k" +
                         (mountOptions.empty() ? "" : "," + mountOptions) + " regen-test " +
                         shellQuoted(mountPoint.string()) + " || exit 99; \"$@\"; code=$?; ";
    // The binary's exit code is already in `code`, so this command cannot change what is reported.
    if (!afterwards.empty()) {
        script += afterwards + "; ";
    }
    script += "exit $code";
    // unshare makes a user namespace in which the caller is mapped to root, and a mount namespace,
    // which together let an ordinary user mount the tmpfs. The second "sh" becomes $0 of the
    // script; the binary and its arguments become "$@" and so need no quoting.
    std::vector<std::string> all{"-Urm", "sh", "-c", script, "sh", binary};
    all.insert(all.end(), arguments.begin(), arguments.end());
    RunOutput result = runBinary(unshare, all);
    // 99 is the script's sign that the mount failed. Exit code 1 with no output and unshare named
    // in the error text means that the namespaces were refused before the script ran.
    if (result.exitCode == 99 || (result.exitCode == 1 && result.out.empty() &&
                                  result.err.find("unshare") != std::string::npos)) {
        return std::nullopt;
    }
    return result;
}

#endif  // processes on Windows: test_support_windows.cpp

// Members are initialised in the order the struct declares them, and each builds on earlier ones:
// the descriptors, the host on them, the machine on the host, the run on the machine. Moving a
// declaration would break this. Console errors go to descriptor 2, the test's own, and so do not
// appear in output().
RunHarness::RunHarness(std::string_view input, ConsoleMode mode)
    : outputFd(temporaryFile({})),
      inputFd(temporaryFile(input)),
      host(makeSystemHost(SystemStreams{inputFd, outputFd, 2})),
      machine(*host),
      run(machine) {
    if (!initDosFiles(machine.files) || !initMessageCatalogue(run.catalogue, machine.codec)) {
        throw std::runtime_error("the machine cannot be set up");
    }
    machine.console.mode = mode;
}

RunHarness::~RunHarness() {
    ::close(outputFd);
    ::close(inputFd);
}

std::string RunHarness::output() {
    // Text still held by the console is not in the file yet, so it is flushed before the file is
    // read.
    consoleFlush(machine.console, machine.codec);
    // The file keeps everything since the start, so what was handed out before is cut off. With 10
    // bytes shown and 14 in the file, the last 4 are returned and `shown` becomes 14.
    std::string text = readAll(outputFd).substr(shown);
    shown += text.size();
    ::lseek(outputFd, 0, SEEK_END);
    return text;
}

void openPackage(RunHarness& harness, const fs::path& program) {
    regen::Run& run = harness.run;
    initProgramContext(
        run, hostPathToDos(harness.machine.host, harness.machine.codec, program.string()));
    try {
        openData(run);
    } catch (const RunEnded&) {
        // The console text goes into the exception, so a failed test shows what the run said
        // before it ended.
        throw std::runtime_error("the package did not open: " + harness.output());
    }
}

std::string decodedStream(const fs::path& program, std::size_t piece, std::size_t memoryLimit) {
    RunHarness harness;
    // Set before openPackage, which already fills the pool for the first time.
    harness.machine.memory.limit = memoryLimit;
    openPackage(harness, program);
    regen::Run& run = harness.run;
    addPoolBuffers(run.stream, run.services);
    std::string stream;
    std::string chunk(piece, '\0');
    while (true) {
        std::size_t got = readStream(run.stream, run.services,
                                     reinterpret_cast<std::uint8_t*>(chunk.data()), piece);
        stream.append(chunk, 0, got);
        // A short read marks the end: 10000 bytes in pieces of 4096 arrive as 4096, 4096 and 1808.
        // After an exact multiple, one more read gives 0. `piece` must not be 0, as no read could
        // then be short and the loop would not end.
        if (got < piece) {
            return stream;
        }
    }
}

PackageResult pack(const PackageOptions& options) {
    auto built = buildPackage(options);
    if (!built) {
        throw std::runtime_error("regen-pack refused: " + built.error().text);
    }
    return std::move(*built);
}

std::vector<fs::path> packVolumes(const VolumeWriterOptions& options, std::FILE* data,
                                  std::uint64_t dataSize) {
    auto written = writeVolumes(options, data, dataSize);
    if (!written) {
        throw std::runtime_error("regen-pack refused: " + written.error().text);
    }
    return std::move(*written);
}

std::vector<fs::path> writeRawVolumes(const VolumeWriterOptions& options,
                                      std::string_view dataSection) {
    std::FILE* file = std::tmpfile();
    if (file == nullptr ||
        std::fwrite(dataSection.data(), 1, dataSection.size(), file) != dataSection.size()) {
        throw std::runtime_error("cannot write a temporary file");
    }
    auto written = writeVolumes(options, file, dataSection.size());
    // Closed before the result is looked at, so that a refusal does not leave the file open;
    // closing also deletes it.
    std::fclose(file);
    if (!written) {
        throw std::runtime_error("regen-pack refused: " + written.error().text);
    }
    return std::move(*written);
}

PackageOptions treePackage(const fs::path& tree, const fs::path& output) {
    PackageOptions options;
    options.source = PackageSource::DirectoryTree;
    options.input = tree;
    options.output = output;
    // This and the scramble word are constants, the same as in rawPackage, so they do not vary
    // from one test run to the next.
    options.timeStamp = 0x12345678;
    options.encoder.scrambleWord = 0x1D2B;
    return options;
}

PackageOptions rawPackage(std::string_view stream, const fs::path& output) {
    PackageOptions options;
    options.source = PackageSource::RawStream;
    options.stream = bytesOf(stream);
    options.output = output;
    options.timeStamp = 0x12345678;
    options.encoder.scrambleWord = 0x1D2B;
    return options;
}

void refreshVolumeSums(const fs::path& volume) {
    std::string bytes = readFile(volume);
    const std::size_t size = bytes.size();
    std::uint32_t scriptSize = get32(bytes, size - 12);
    std::uint32_t dataSize = get32(bytes, size - 8);
    // The sizes are found from the end: the last 12 bytes hold the script size, the data size and
    // the file sum. Before them lie the two parts, and before those 10 bytes that begin with the
    // prefix sum. A volume of 1000 bytes with sizes 100 and 500 has its prefix sum at 378. Both
    // size fields must still be right, or the subtraction lands elsewhere.
    std::size_t prefixLength = size - 12 - dataSize - scriptSize - 10;
    const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
    // The prefix sum goes in first because the file sum covers it. set32 changes bytes in place
    // without resizing the string, so `data` stays valid for the second sum.
    set32(bytes, prefixLength, crc32Update(data, prefixLength, 0));
    set32(bytes, size - 4, crc32Update(data, size - 4, 0));
    writeFile(volume, bytes);
}

void patchFile(const fs::path& path, std::uint64_t offset, std::string_view bytes) {
    std::string contents = readFile(path);
    // Bytes that reach past the end lengthen the file: 4 bytes at offset 8 of a 10-byte file make
    // it 12 long. An offset beyond the end throws std::out_of_range.
    contents.replace(offset, bytes.size(), bytes);
    writeFile(path, contents);
}

std::string fileEntry(const StreamFile& file) {
    std::string record;
    record += static_cast<char>(file.attributes);
    std::uint32_t size = static_cast<std::uint32_t>(file.contents.size());
    // Two 16-bit halves, low one first, make a 32-bit little-endian size: 70000 is stored as 70 11
    // 01 00.
    put16(record, static_cast<std::uint16_t>(size));
    put16(record, static_cast<std::uint16_t>(size >> 16));
    put16(record, file.dosDate);
    put16(record, file.dosTime);
    record += std::string(4, '\0');
    record += file.path;
    record += '\0';
    // The length byte counts the record, but neither itself nor the contents. The fixed fields and
    // the closing zero take 14 bytes, so the path A.TXT gives 19, and a path may have at most 241
    // bytes before the count passes 255.
    std::string entry(1, static_cast<char>(record.size()));
    return entry + record + file.contents;
}

std::string fileSetStream(const std::vector<StreamFile>& files) {
    // The length is given because a string made from the literal alone would stop at the first
    // zero byte and hold only the 2.
    std::string stream("\x02\x00\x00", 3);
    for (const auto& file : files) {
        stream += fileEntry(file);
    }
    return stream;
}

}  // namespace regen::test
