// The fuzz targets' shared work area, package writing, runs and checks.
#include "fuzz_support.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "cli/host_command_line.h"
#include "format/boot_sector.h"
#include "format/crc32.h"
#include "format/data_block.h"
#include "format/little_endian.h"
#include "format/volume_frame.h"
#include "host/system.h"
#include "test_support.h"
#include "pack/package.h"
#include "pack/volume_writer.h"

namespace regen::fuzz {

namespace {

constexpr std::uint32_t kTimeStamp = 0x12345678;

// The names in the directory open at `fd`, "." and ".." left out.
std::vector<std::string> namesAt(int fd) {
    std::vector<std::string> names;
    int copy = ::dup(fd);
    DIR* dir = copy < 0 ? nullptr : ::fdopendir(copy);
    if (dir == nullptr) {
        if (copy >= 0) {
            ::close(copy);
        }
        return names;
    }
    ::rewinddir(dir);
    while (dirent* entry = ::readdir(dir)) {
        std::string_view name = entry->d_name;
        if (name != "." && name != "..") {
            names.emplace_back(name);
        }
    }
    ::closedir(dir);
    return names;
}

// Removes everything inside the directory open at `fd`, its subdirectories first.
void removeInside(int fd) {
    for (const std::string& name : namesAt(fd)) {
        if (::unlinkat(fd, name.c_str(), 0) == 0) {
            continue;
        }
        int sub = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (sub < 0) {
            continue;
        }
        ::fchmod(sub, 0700);
        removeInside(sub);
        ::close(sub);
        ::unlinkat(fd, name.c_str(), AT_REMOVEDIR);
    }
}

void removeTree(const fs::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) {
        ::fchmod(fd, 0700);
        removeInside(fd);
        ::close(fd);
    }
    ::rmdir(path.c_str());
}

fs::path scratchBase() {
    if (const char* chosen = std::getenv("REGEN_FUZZ_DIR"); chosen != nullptr && *chosen != 0) {
        return chosen;
    }
    struct stat shm {};
    if (::stat("/dev/shm", &shm) == 0 && S_ISDIR(shm.st_mode) && ::access("/dev/shm", W_OK) == 0) {
        return "/dev/shm";
    }
    return fs::temp_directory_path();
}

WorkArea* madeArea = nullptr;

void removeWorkArea() {
    if (madeArea != nullptr) {
        removeTree(madeArea->root);
    }
}

}  // namespace

void removeStaleWorkAreas(const fs::path& base) {
    constexpr std::string_view prefix = "regen-fuzz-";
    int fd = ::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        return;
    }
    for (const std::string& name : namesAt(fd)) {
        if (!name.starts_with(prefix)) {
            continue;
        }
        // regen-fuzz-<target>-<pid>-XXXXXX
        std::size_t end = name.rfind('-');
        std::size_t start =
            end == std::string::npos || end == 0 ? std::string::npos : name.rfind('-', end - 1);
        if (start == std::string::npos) {
            continue;
        }
        long pid = std::strtol(name.c_str() + start + 1, nullptr, 10);
        if (pid > 0 && ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) {
            removeTree(base / name);
        }
    }
    ::close(fd);
}

void reportFinding(const std::string& text) {
    std::fprintf(stderr, "\n==regen fuzz finding== %s\n", text.c_str());
    std::fflush(stderr);
    std::abort();
}

bool knownFinding(std::string_view name) {
    static const std::vector<std::string> known = [] {
        std::vector<std::string> names;
        const char* value = std::getenv("REGEN_FUZZ_KNOWN");
        for (std::string_view rest = value == nullptr ? "" : value; !rest.empty();) {
            std::size_t comma = rest.find(',');
            names.emplace_back(rest.substr(0, comma));
            rest = comma == std::string_view::npos ? "" : rest.substr(comma + 1);
        }
        return names;
    }();
    return std::find(known.begin(), known.end(), name) != known.end();
}

const WorkArea& workArea(std::string_view name) {
    static WorkArea area = [name] {
        const fs::path base = scratchBase();
        removeStaleWorkAreas(base);
        std::string pattern = (base / ("regen-fuzz-" + std::string(name) + "-" +
                                       std::to_string(::getpid()) + "-XXXXXX"))
                                  .string();
        if (::mkdtemp(pattern.data()) == nullptr) {
            reportFinding("cannot make a work directory below " + base.string());
        }
        WorkArea made{pattern, fs::path(pattern) / "w"};
        fs::create_directories(made.work);
        return made;
    }();
    if (madeArea == nullptr) {
        madeArea = &area;
        std::atexit(removeWorkArea);
    }
    return area;
}

void clearDirectory(const fs::path& directory) {
    int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) {
        removeInside(fd);
        ::close(fd);
    }
}

std::vector<std::string> namesIn(const fs::path& directory) {
    int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        return {};
    }
    std::vector<std::string> names = namesAt(fd);
    ::close(fd);
    std::sort(names.begin(), names.end());
    return names;
}

void expectOnlyNames(const fs::path& directory, const std::vector<std::string>& allowed,
                     std::string_view context) {
    for (const std::string& name : namesIn(directory)) {
        if (std::find(allowed.begin(), allowed.end(), name) == allowed.end()) {
            reportFinding(std::string(context) +
                          ": written outside the target: " + (directory / name).string());
        }
    }
}

std::string readWholeFile(const fs::path& path) {
    std::string bytes;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return bytes;
    }
    char chunk[65536];
    ssize_t got;
    while ((got = ::read(fd, chunk, sizeof chunk)) > 0) {
        bytes.append(chunk, static_cast<std::size_t>(got));
    }
    ::close(fd);
    return bytes;
}

void writeWholeFile(const fs::path& path, std::string_view bytes) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        reportFinding("the harness cannot write " + path.string() + ": " + std::strerror(errno));
    }
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t put = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (put <= 0) {
            reportFinding("the harness cannot write " + path.string());
        }
        done += static_cast<std::size_t>(put);
    }
    ::close(fd);
}

std::string encodeStream(std::string_view stream, BlockEncoderOptions options) {
    // Threads code the same blocks as one; starting them for every input costs more than the
    // coding of a small stream.
    options.threads = 1;
    std::string section;
    BlockEncoder encoder;
    const auto begun =
        beginDataSection(encoder, options, [&](const std::uint8_t* bytes, std::size_t count) {
            section.append(reinterpret_cast<const char*>(bytes), count);
        });
    if (!begun) {
        std::abort();  // the block outputs the inputs choose from are all valid ones
    }
    encodeStreamBytes(encoder, reinterpret_cast<const std::uint8_t*>(stream.data()), stream.size());
    endDataSection(encoder);
    return section;
}

std::string storeStream(std::string_view stream, std::uint16_t scrambleWord) {
    std::string section;
    appendLe16(section, scrambleWord);
    appendLe16(section, 0);
    // Two runs of the longest form and their headers fill a payload exactly.
    constexpr std::size_t kStoredBlockOutput = kMaxBlockPayload - 4;
    std::string payload;
    for (std::size_t start = 0; start < stream.size(); start += kStoredBlockOutput) {
        std::string_view output = stream.substr(start, kStoredBlockOutput);
        payload.clear();
        for (std::size_t at = 0; at < output.size(); at += kMaxLongRun) {
            std::string_view run = output.substr(at, kMaxLongRun);
            payload += static_cast<char>(kRunTwoByteHeader | (run.size() >> 8));
            payload += static_cast<char>(run.size() & 0xFF);
            payload += run;
        }
        auto* bytes = reinterpret_cast<std::uint8_t*>(payload.data());
        scramblePayload(bytes, payload.size(), scrambleWord);
        std::string length;
        appendLe16(length, static_cast<std::uint16_t>(payload.size()));
        std::uint32_t crc = crc32Update(reinterpret_cast<const std::uint8_t*>(length.data()), 2, 0);
        crc = crc32Update(bytes, payload.size(), crc);
        section += length;
        section += payload;
        appendLe32(section, crc);
    }
    return section;
}

void rewriteBlockSums(std::string& dataSection) {
    auto* bytes = reinterpret_cast<std::uint8_t*>(dataSection.data());
    const std::size_t size = dataSection.size();
    std::size_t at = kSectionHeaderSize;
    while (at + kBlockLengthSize <= size) {
        const std::size_t length = readLe16(bytes + at);
        const std::size_t crcAt = at + kBlockLengthSize + length;
        if (crcAt + kBlockCrcSize > size) {
            return;
        }
        writeLe32(bytes + crcAt, crc32Update(bytes + at, kBlockLengthSize + length, 0));
        at = crcAt + kBlockCrcSize;
    }
}

std::vector<std::string> volumeNames(int count) {
    std::vector<std::string> names{std::string(kProgramName)};
    for (int k = 2; k <= count; ++k) {
        names.push_back("PKG" + std::to_string(k - 1) + ".DAT");
    }
    return names;
}

std::optional<std::vector<fs::path>> writePackage(const fs::path& program,
                                                  const std::vector<std::uint8_t>& prefix,
                                                  std::string_view script,
                                                  std::string_view dataSection,
                                                  const std::vector<std::uint64_t>& splits) {
    VolumeWriterOptions options;
    options.programPath = program;
    options.prefix = prefix;
    options.script = std::string(script);
    options.timeStamp = kTimeStamp;
    options.splitAt = splits;
    // fmemopen wants a buffer of at least one byte; an empty section reads none of it.
    static char empty = 0;
    char* buffer = dataSection.empty() ? &empty : const_cast<char*>(dataSection.data());
    std::FILE* data = ::fmemopen(buffer, std::max<std::size_t>(dataSection.size(), 1), "r");
    if (data == nullptr) {
        reportFinding("the harness cannot open its data section in memory");
    }
    auto written = writeVolumes(options, data, dataSection.size());
    std::fclose(data);
    if (!written) {
        return std::nullopt;
    }
    return std::move(*written);
}

bool resumVolume(const fs::path& volume) {
    std::string bytes = readWholeFile(volume);
    const std::uint64_t size = bytes.size();
    if (size < kVolumeFrameSize) {
        return false;
    }
    auto* data = reinterpret_cast<std::uint8_t*>(bytes.data());
    const std::uint64_t scriptSize = readLe32(data + size - kVolumeTrailerSize);
    const std::uint64_t dataSize = readLe32(data + size - kVolumeTrailerSize + 4);
    if (scriptSize + dataSize + kVolumeFrameSize > size) {
        return false;
    }
    const std::uint64_t prefixLength = size - kVolumeFrameSize - dataSize - scriptSize;
    writeLe32(data + prefixLength, crc32Update(data, prefixLength, 0));
    writeLe32(data + size - 4, crc32Update(data, size - 4, 0));
    writeWholeFile(volume, bytes);
    return true;
}

namespace {

void applyPatch(const FramePatch& patch, const std::vector<fs::path>& volumes, bool resum) {
    const fs::path& volume = volumes[patch.volume % volumes.size()];
    std::string bytes = readWholeFile(volume);
    if (bytes.empty()) {
        return;
    }
    const std::size_t reach = patch.offset & ~kPatchFromEnd;
    const std::size_t at = (patch.offset & kPatchFromEnd) != 0
                               ? bytes.size() - 1 - reach % bytes.size()
                               : reach % bytes.size();
    bytes[at] = static_cast<char>(bytes[at] ^ patch.xorValue);
    writeWholeFile(volume, bytes);
    if (resum) {
        (void)resumVolume(volume);  // a patched trailer may place nothing: left as it is
    }
}

// Where the volumes after the first begin: the offsets of the data pieces in the stored data,
// or their share of the stream carried over to the coded section.
std::vector<std::uint64_t> splitsOf(const std::vector<std::string>& pieces,
                                    std::uint64_t sectionSize, bool shareOfStream) {
    std::uint64_t total = 0;
    for (const auto& piece : pieces) {
        total += piece.size();
    }
    std::vector<std::uint64_t> splits;
    std::uint64_t before = 0;
    for (std::size_t index = 0; index + 1 < pieces.size(); ++index) {
        before += pieces[index].size();
        std::uint64_t split = before;
        if (shareOfStream) {
            split = total == 0 ? 0 : sectionSize * before / total;
        }
        splits.push_back(std::min(split, sectionSize));
    }
    return splits;
}

}  // namespace

std::optional<FuzzPackage> writeFuzzPackage(const PackageInput& input,
                                            const fs::path& packageDirectory) {
    std::string stored;
    for (const auto& piece : input.data) {
        stored += piece;
    }
    const bool streamData = (input.flags & kStreamData) != 0;
    if (streamData) {
        stored = encodeStream(stored, encoderOptionsOf(input.coding, input.scrambleWord));
    } else if ((input.flags & kFixBlockSums) != 0) {
        rewriteBlockSums(stored);
    }
    static const std::vector<std::uint8_t> stub = defaultProgramStub();
    static const std::vector<std::uint8_t> noPrefix;
    const fs::path program = packageDirectory / kProgramName;
    auto volumes =
        writePackage(program, (input.flags & kEmptyPrefix) != 0 ? noPrefix : stub, input.script,
                     stored, splitsOf(input.data, stored.size(), streamData));
    if (!volumes) {
        return std::nullopt;
    }
    if ((input.flags & kPatch) != 0) {
        applyPatch(input.patch, *volumes, (input.flags & kResumAfterPatch) != 0);
    }
    FuzzPackage package;
    package.volumes = std::move(*volumes);
    if (const std::size_t limit = memoryLimitOf(input); limit != 0) {
        package.hostOptions.push_back("--memory-limit=" + std::to_string(limit));
    }
    if ((input.flags & kProgramOnDriveA) != 0) {
        package.hostOptions.insert(package.hostOptions.end(),
                                   {"--mount", "A:=" + packageDirectory.string()});
        package.program = "A:\\" + std::string(kProgramName);
    } else {
        package.program = program.string();
    }
    return package;
}

namespace {

BlankDisketteType disketteType(std::uint16_t bytesPerSector, std::uint8_t sectorsPerCluster,
                               std::uint16_t rootEntries, std::uint16_t totalSectors,
                               std::uint8_t media, std::uint16_t sectorsPerFat,
                               std::uint16_t sectorsPerTrack, std::uint16_t heads) {
    BlankDisketteType type;
    std::uint8_t* boot = type.bpbBytes.data() - kBootBpbOffset;  // fields named by boot offset
    writeLe16(boot + kBootBytesPerSector, bytesPerSector);
    boot[kBootSectorsPerCluster] = sectorsPerCluster;
    writeLe16(boot + kBootReservedSectors, 1);
    boot[kBootFatCount] = 2;
    writeLe16(boot + kBootRootEntries, rootEntries);
    writeLe16(boot + kBootTotalSectors, totalSectors);
    boot[kBootMediaDescriptor] = media;
    writeLe16(boot + kBootSectorsPerFat, sectorsPerFat);
    writeLe16(boot + kBootSectorsPerTrack, sectorsPerTrack);
    writeLe16(boot + kBootHeadCount, heads);
    type.bpb = parseImageBpb(type.bpbBytes.data());
    type.serial = {0x12, 0x34, 0x56, 0x78};
    return type;
}

}  // namespace

std::optional<BlankDisketteType> blankDisketteType(DisketteBlank choice) {
    switch (choice) {
        case DisketteBlank::Standard160K:
        case DisketteBlank::Protected160K:
            return disketteType(512, 1, 64, 320, 0xFE, 1, 8, 1);
        case DisketteBlank::Standard360K:
            return disketteType(512, 2, 112, 720, 0xFD, 2, 9, 2);
        case DisketteBlank::Standard1440K:
            return disketteType(512, 1, 224, 2880, 0xF0, 9, 18, 2);
        case DisketteBlank::Tiny8K:
            return disketteType(512, 1, 16, 16, 0xF8, 1, 8, 1);
        case DisketteBlank::Tiny128:
            return disketteType(128, 1, 4, 32, 0xF8, 1, 4, 2);
        case DisketteBlank::Missing:
        case DisketteBlank::EmptyFile:
            break;
    }
    return std::nullopt;
}

PackageInput storedPackageInput(const std::vector<fs::path>& volumes, std::uint8_t flags) {
    PackageInput input;
    input.flags = flags;
    for (std::size_t index = 0; index < volumes.size(); ++index) {
        const std::string bytes = readWholeFile(volumes[index]);
        if (bytes.size() < kVolumeFrameSize) {
            reportFinding("no volume: " + volumes[index].string());
        }
        const auto* end = reinterpret_cast<const std::uint8_t*>(bytes.data()) + bytes.size();
        const std::size_t scriptSize = readLe32(end - kVolumeTrailerSize);
        const std::size_t dataSize = readLe32(end - kVolumeTrailerSize + 4);
        const std::size_t dataStart = bytes.size() - kVolumeTrailerSize - dataSize;
        if (index == 0) {
            input.script = bytes.substr(dataStart - scriptSize, scriptSize);
        }
        input.data.push_back(bytes.substr(dataStart, dataSize));
    }
    return input;
}

std::string patternBytes(std::size_t count, unsigned seed) {
    std::string bytes(count, '\0');
    unsigned state = seed * 2654435761u + 1;
    for (auto& byte : bytes) {
        state = state * 1103515245u + 12345u;
        byte = static_cast<char>(state >> 16);
    }
    return bytes;
}

fs::path makeDisketteImage(const fs::path& image, DisketteBlank choice) {
    std::error_code ignored;
    fs::remove(image, ignored);
    auto type = blankDisketteType(choice);
    if (!type || !createBlankDiskette(test::systemHost(), image.string(), *type)) {
        reportFinding("cannot make the diskette image " + image.string());
    }
    std::string bytes = readWholeFile(image);
    const std::size_t sector = type->bpb.bytesPerSector;
    for (std::size_t at = 8 * sector; at + sector <= bytes.size(); at += 3 * sector) {
        bytes.replace(at, sector, patternBytes(sector, static_cast<unsigned>(at)));
    }
    writeWholeFile(image, bytes);
    return image;
}

int nullDescriptor() {
    static const int fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    return fd;
}

MemoryOutput::MemoryOutput() : fd(::memfd_create("regen-fuzz-output", MFD_CLOEXEC)) {
    if (fd < 0) {
        reportFinding("the harness cannot make a memory file");
    }
}

void MemoryOutput::reset() const {
    if (::ftruncate(fd, 0) != 0 || ::lseek(fd, 0, SEEK_SET) != 0) {
        reportFinding("the harness cannot reset its memory file");
    }
}

std::string MemoryOutput::text() const {
    std::string bytes;
    char chunk[65536];
    ssize_t got;
    std::uint64_t at = 0;
    while ((got = ::pread(fd, chunk, sizeof chunk, static_cast<off_t>(at))) > 0) {
        bytes.append(chunk, static_cast<std::size_t>(got));
        at += static_cast<std::uint64_t>(got);
    }
    return bytes;
}

namespace {

constexpr int kWatchedSignals[] = {SIGINT, SIGTERM, SIGHUP};

// The program takes SIGINT, SIGTERM and SIGHUP for the length of a run and keeps them: the
// handlers libFuzzer had are put back after each run, and an interrupt that arrived during the
// run is handed to them, so that the fuzzer still stops when it is asked to.
struct SignalHandlers {
    struct sigaction saved[std::size(kWatchedSignals)];
    SignalHandlers() {
        for (std::size_t index = 0; index < std::size(kWatchedSignals); ++index) {
            ::sigaction(kWatchedSignals[index], nullptr, &saved[index]);
        }
    }
    ~SignalHandlers() {
        for (std::size_t index = 0; index < std::size(kWatchedSignals); ++index) {
            ::sigaction(kWatchedSignals[index], &saved[index], nullptr);
        }
        if (test::systemHost().interruptRequested()) {
            test::systemHost().forgetInterrupts();
            ::raise(SIGINT);
        }
    }
};

}  // namespace

bool verbose() {
    static const bool shown = [] {
        const char* value = std::getenv("REGEN_FUZZ_VERBOSE");
        return value != nullptr && std::strcmp(value, "1") == 0;
    }();
    return shown;
}

namespace {

// The numbers of the descriptors open in this process.
std::vector<int> openDescriptors() {
    std::vector<int> open;
    DIR* dir = ::opendir("/proc/self/fd");
    if (dir == nullptr) {
        return open;
    }
    while (dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] != '.' && std::atoi(entry->d_name) != ::dirfd(dir)) {
            open.push_back(std::atoi(entry->d_name));
        }
    }
    ::closedir(dir);
    return open;
}

// A run must close every descriptor it opened: one left open per run soon ends a fuzzer (and
// any program that runs regen in-process) with "too many open files".
void expectSameDescriptors(const std::vector<int>& before,
                           const std::vector<std::string>& arguments) {
    std::string left;
    for (int fd : openDescriptors()) {
        if (std::find(before.begin(), before.end(), fd) != before.end()) {
            continue;
        }
        char target[512];
        const std::string link = "/proc/self/fd/" + std::to_string(fd);
        ssize_t length = ::readlink(link.c_str(), target, sizeof target - 1);
        left += "\n  " + std::to_string(fd) + " -> " +
                (length > 0 ? std::string(target, static_cast<std::size_t>(length)) : "?");
        if (knownFinding("descriptor-leak")) {
            ::close(fd);
        }
    }
    if (left.empty() || knownFinding("descriptor-leak")) {
        return;
    }
    std::string command = "regen";
    for (const auto& argument : arguments) {
        command += " " + argument;
    }
    reportFinding("a run left descriptors open (" + command + "):" + left);
}

int runRegenOnce(const std::vector<std::string>& arguments, int outputFd) {
    std::vector<std::string> all{"regen"};
    all.insert(all.end(), arguments.begin(), arguments.end());
    const int null = nullDescriptor();
    const SignalHandlers handlers;
    if (!verbose()) {
        return runHostCommandLine(all, HostStreams{outputFd < 0 ? null : outputFd, null, null});
    }
    std::string line = "==regen fuzz run==";
    for (const auto& argument : all) {
        line += " " + argument;
    }
    std::fprintf(stderr, "%s\n", line.c_str());
    std::fflush(stderr);
    const int exitCode = runHostCommandLine(
        all, HostStreams{outputFd < 0 ? STDERR_FILENO : outputFd, null, STDERR_FILENO});
    std::fprintf(stderr, "\n==regen fuzz run== exit code %d\n", exitCode);
    return exitCode;
}

}  // namespace

int runRegen(const std::vector<std::string>& arguments, int outputFd) {
    (void)nullDescriptor();  // opened once, before the descriptors are counted
    const std::vector<int> before = openDescriptors();
    const int exitCode = runRegenOnce(arguments, outputFd);
    expectSameDescriptors(before, arguments);
    return exitCode;
}

std::string dosPathOf(const fs::path& hostPath) {
    return "C:" + hostPath.string();
}

namespace {

// A small JSON reader that only says whether the text is well formed.
struct JsonReader {
    std::string_view text;
    std::size_t at = 0;
    std::string fault;

    bool fail(const std::string& why) {
        if (fault.empty()) {
            fault = why + " at byte " + std::to_string(at);
        }
        return false;
    }
    void skipSpace() {
        while (at < text.size() &&
               (text[at] == ' ' || text[at] == '\n' || text[at] == '\r' || text[at] == '\t')) {
            ++at;
        }
    }
    bool literal(std::string_view word) {
        if (text.substr(at, word.size()) != word) {
            return fail("a broken literal");
        }
        at += word.size();
        return true;
    }
    // One UTF-8 character from `at` on, checked for its shortest form and range.
    bool utf8Character() {
        const auto lead = static_cast<std::uint8_t>(text[at]);
        std::size_t length = lead < 0x80                    ? 1
                             : lead >= 0xC2 && lead <= 0xDF ? 2
                             : lead >= 0xE0 && lead <= 0xEF ? 3
                             : lead >= 0xF0 && lead <= 0xF4 ? 4
                                                            : 0;
        if (length == 0 || at + length > text.size()) {
            return fail("invalid UTF-8");
        }
        std::uint32_t code = length == 1 ? lead : lead & (0x7F >> length);
        for (std::size_t k = 1; k < length; ++k) {
            const auto next = static_cast<std::uint8_t>(text[at + k]);
            if ((next & 0xC0) != 0x80) {
                return fail("invalid UTF-8");
            }
            code = code << 6 | (next & 0x3F);
        }
        const std::uint32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
        if (code < smallest[length] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
            return fail("invalid UTF-8");
        }
        at += length;
        return true;
    }
    bool string() {
        ++at;  // the opening quote
        while (at < text.size()) {
            const auto c = static_cast<std::uint8_t>(text[at]);
            if (c == '"') {
                ++at;
                return true;
            }
            if (c < 0x20) {
                return fail("a control character in a string");
            }
            if (c == '\\') {
                if (at + 1 >= text.size()) {
                    return fail("an escape cut short");
                }
                const char e = text[at + 1];
                if (e == 'u') {
                    if (at + 6 > text.size() ||
                        !std::all_of(text.begin() + at + 2, text.begin() + at + 6, [](char h) {
                            return std::isxdigit(static_cast<unsigned char>(h)) != 0;
                        })) {
                        return fail("a broken \\u escape");
                    }
                    at += 6;
                } else if (std::string_view("\"\\/bfnrt").find(e) != std::string_view::npos) {
                    at += 2;
                } else {
                    return fail("an unknown escape");
                }
                continue;
            }
            if (!utf8Character()) {
                return false;
            }
        }
        return fail("a string without its end");
    }
    bool number() {
        std::size_t start = at;
        if (text[at] == '-') {
            ++at;
        }
        auto digits = [&] {
            std::size_t first = at;
            while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
                ++at;
            }
            return at > first;
        };
        if (at < text.size() && text[at] == '0') {
            ++at;
        } else if (!digits()) {
            return fail("a broken number");
        }
        if (at < text.size() && text[at] == '.' && (++at, !digits())) {
            return fail("a broken fraction");
        }
        if (at < text.size() && (text[at] == 'e' || text[at] == 'E')) {
            ++at;
            if (at < text.size() && (text[at] == '+' || text[at] == '-')) {
                ++at;
            }
            if (!digits()) {
                return fail("a broken exponent");
            }
        }
        return at > start;
    }
    bool value(int depth) {
        if (depth > 64) {
            return fail("nesting too deep");
        }
        skipSpace();
        if (at >= text.size()) {
            return fail("a value missing");
        }
        switch (text[at]) {
            case '{':
                return members(depth, '}', true);
            case '[':
                return members(depth, ']', false);
            case '"':
                return string();
            case 't':
                return literal("true");
            case 'f':
                return literal("false");
            case 'n':
                return literal("null");
            default:
                return number();
        }
    }
    bool members(int depth, char close, bool named) {
        ++at;
        skipSpace();
        if (at < text.size() && text[at] == close) {
            ++at;
            return true;
        }
        while (true) {
            if (named) {
                skipSpace();
                if (at >= text.size() || text[at] != '"') {
                    return fail("a member without its name");
                }
                if (!string()) {
                    return false;
                }
                skipSpace();
                if (at >= text.size() || text[at] != ':') {
                    return fail("a member without its colon");
                }
                ++at;
            }
            if (!value(depth + 1)) {
                return false;
            }
            skipSpace();
            if (at < text.size() && text[at] == ',') {
                ++at;
                continue;
            }
            if (at < text.size() && text[at] == close) {
                ++at;
                return true;
            }
            return fail("a list without its end");
        }
    }
};

}  // namespace

std::optional<std::string> jsonFault(std::string_view text) {
    JsonReader reader{text, 0, {}};
    if (!reader.value(0)) {
        return reader.fault;
    }
    reader.skipSpace();
    if (reader.at != text.size()) {
        return "text after the value at byte " + std::to_string(reader.at);
    }
    return std::nullopt;
}

}  // namespace regen::fuzz
