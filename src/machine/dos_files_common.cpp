// What the parts of the DOS file services share: drive letters, handles, temporary names, the
// directories kept open and by their DOS text, full DOS paths, and the moves of a new file.
#include <utility>

#include "format/dos_text.h"
#include "machine/dos_files.h"
#include "machine/dos_files_internal.h"
#include "machine/text_codec.h"

namespace regen {

// Small helpers that work on one shared DosFiles. A drive is handled as an index counted from 0
// for A and turned into a letter again when a path or cache key is built. Temporary names carry
// the process that made them, so a later run can parse them back and remove those whose process
// has ended. Resolved directories are charged to two counts at once, files.resolvedBytes and the
// optional memory budget, which have to move together. A DosNewFile has a single owner: moving it
// empties the source, and destroying it goes through dosDiscardNewFile.
bool isDriveLetter(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// Expects a letter that isDriveLetter accepts. Lower case lies above upper case in ASCII, so one
// comparison tells them apart: 'c' and 'C' both give 2.
int driveIndexOf(char letter) {
    return (letter >= 'a' ? letter - 'a' : letter - 'A');
}

DosFileError hostFailure(DosFault fault, int error, std::string path) {
    return DosFileError{fault, error, std::move(path), std::nullopt};
}

OpenDosFile* handleOf(DosFiles& files, DosHandle handle) {
    // The sign is tested before the cast, since a negative handle would turn into a huge index.
    if (handle < 0 || static_cast<std::size_t>(handle) >= files.handles.size() ||
        !files.handles[handle].inUse()) {
        return nullptr;
    }
    // Points at the table's own entry, not a copy, so changes made through it stay with the
    // handle.
    return &files.handles[handle];
}

DosHandle addOpenFile(DosFiles& files, const OpenDosFile& file) {
    // The lowest free slot is reused before the table grows: with 0 and 2 in use and 1 closed, the
    // new handle is 1.
    for (std::size_t handle = 0; handle < files.handles.size(); ++handle) {
        if (!files.handles[handle].inUse()) {
            files.handles[handle] = file;
            return static_cast<DosHandle>(handle);
        }
    }
    files.handles.push_back(file);
    return static_cast<DosHandle>(files.handles.size() - 1);
}

namespace {

constexpr std::string_view kTemporaryStart = ".regen-";
constexpr std::string_view kTemporaryEnd = ".tmp";

// The `count` lowest hex digits of a value, the highest first.
std::string hexDigits(std::uint64_t value, int count) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string digits(static_cast<std::size_t>(count), '0');
    // Fills from the last digit backwards, so short values keep their leading zeros and higher
    // digits are dropped: 0x2A with a count of 8 gives "0000002a".
    for (int digit = count; digit-- > 0; value >>= 4) {
        digits[static_cast<std::size_t>(digit)] = kDigits[value & 0xF];
    }
    return digits;
}

// Only lower case passes, which is what hexDigits writes; empty text is refused.
bool isHexDigits(std::string_view text) {
    return !text.empty() && text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// The seed of the temporary names. libstdc++'s default source asks cpuid first whether the
// processor has RDSEED and RDRAND, each question a trap to the hypervisor on a virtual machine
// (20 us a run here); on Linux its getentropy source is the system's own generator, asked
// directly (1.4 us). Other C++ libraries take their default (libc++ knows no "default" token).
unsigned int temporarySeed() {
#if defined(__GLIBCXX__) && defined(__linux__)
    std::random_device source("getentropy");
#else
    std::random_device source;
#endif
    return source();
}

}  // namespace

std::string temporaryName(DosFiles& files) {
    // The generator is seeded at the first name and kept in `files`, so later names continue its
    // sequence without asking for a seed again.
    if (!files.random) {
        files.random.emplace(temporarySeed());
    }
    std::string name(kTemporaryStart);
    name += hexDigits(files.processId, 8);
    name += '-';
    name += hexDigits((*files.random)(), 12);
    return name + std::string(kTemporaryEnd);
}

// Must accept what temporaryName builds: the start, 8 hex digits of the process, a dash, 12 random
// hex digits, the end. ".regen-0000002a-0123456789ab.tmp" gives process 42. A change to either
// function needs the same change in the other.
std::optional<TemporaryOwner> temporaryOwner(std::string_view name) {
    if (!name.starts_with(kTemporaryStart)) {
        return std::nullopt;
    }
    name.remove_prefix(kTemporaryStart.size());
    const std::size_t end = name.find(kTemporaryEnd);
    if (end == std::string_view::npos) {
        return std::nullopt;
    }
    const std::string_view rest = name.substr(end + kTemporaryEnd.size());
    // "-2" after the end passes; a lone "-" or "-2x" does not.
    if (!rest.empty() && !(rest.size() > 1 && rest[0] == '-' &&
                           rest.find_first_not_of("0123456789", 1) == std::string_view::npos)) {
        return std::nullopt;  // "-N" for a name taken again, and nothing else
    }
    name = name.substr(0, end);
    const std::size_t dash = name.find('-');
    if (dash == std::string_view::npos) {
        // From before temporary names carried their process: no run owns it any more.
        return isHexDigits(name) && name.size() == 12 ? std::optional(TemporaryOwner{})
                                                      : std::nullopt;
    }
    const std::string_view process = name.substr(0, dash);
    // At most 8 digits keep the number within 32 bits, which an unsigned long holds on every
    // platform.
    if (!isHexDigits(process) || process.size() > 8 || !isHexDigits(name.substr(dash + 1))) {
        return std::nullopt;
    }
    TemporaryOwner owner;
    owner.processId = 0;
    for (const char c : process) {
        // Each digit shifts the earlier ones up by four bits: "2a" gives 2, then 2 * 16 + 10 = 42.
        owner.processId =
            owner.processId << 4 | static_cast<unsigned long>(c <= '9' ? c - '0' : c - 'a' + 10);
    }
    owner.known = true;
    return owner;
}

// Names that temporaryOwner does not recognise are left alone, as are those of this process and of
// others still running. This is done as far as possible: a directory that cannot be listed, or a
// file that cannot be removed, is passed over without an error.
void removeStaleTemporaries(DosFiles& files, HostDirectory directory) {
    auto names = files.host.listDirectory(directory, "");
    if (!names) {
        return;
    }
    for (const std::string& name : *names) {
        auto owner = temporaryOwner(name);
        if (owner && (!owner->known || (owner->processId != files.processId &&
                                        !files.host.processRunning(owner->processId)))) {
            (void)files.host.removeFile(directory, name);
        }
    }
}

// Compares the path byte for byte, so another spelling of the same directory is not found. The use
// mark comes from the counter that also orders the cached listings.
OpenDirectory* keptDirectory(DosFiles& files, const std::string& hostPath) {
    for (OpenDirectory& open : files.openDirectories) {
        if (open.hostPath == hostPath) {
            open.lastUsed = ++files.uses;
            return &open;
        }
    }
    return nullptr;
}

// "C:GAME" gives 2 whatever the current drive is; "\GAME" gives the current drive.
int dosPathDrive(const DosFiles& files, std::string_view dosPath) {
    if (dosPath.size() >= 2 && dosPath[1] == ':' && isDriveLetter(dosPath[0])) {
        return driveIndexOf(dosPath[0]);
    }
    return files.currentDrive;
}

// Without a memory account nothing is counted and every request is granted. Where there is one, a
// granted amount has to come back through releaseCacheBudget with the same size.
bool cacheBudgetAllows(DosFiles& files, std::size_t bytes) {
    return files.memory == nullptr || reserveCacheMemory(*files.memory, bytes);
}

void releaseCacheBudget(DosFiles& files, std::size_t bytes) {
    if (files.memory != nullptr) {
        releaseCacheMemory(*files.memory, bytes);
    }
}

namespace {

// The host path is counted twice: a key of 10 bytes and a host path of 20 cost 64 + 10 + 40 = 114.
std::size_t resolvedCost(const std::string& key, const ResolvedDirectory& resolved) {
    return kCacheEntryOverhead + key.size() + resolved.hostPath.size() * 2;
}

}  // namespace

// There is no colon in the key: drive 2 and "\GAME\" give "C\GAME\".
std::string resolvedDirectoryKey(int drive, std::string_view directory) {
    std::string key(1, static_cast<char>('A' + drive));
    key += directory;
    return key;
}

void forgetResolvedDirectories(DosFiles& files) {
    files.resolvedDirectories.clear();
    // The budget gets the whole sum back at once, so this has to run before the sum is set to
    // zero.
    releaseCacheBudget(files, files.resolvedBytes);
    files.resolvedBytes = 0;
}

// When the limit is reached they are all forgotten, to be looked up afresh (cheaply: one lookup
// per component).
bool cacheResolvedDirectory(DosFiles& files, std::string key, const ResolvedDirectory& resolved) {
    const std::size_t cost = resolvedCost(key, resolved);
    if (files.resolvedDirectories.size() >= kDosResolvedLimit ||
        files.listingBytes + files.resolvedBytes + cost > kDosCacheLimit) {
        forgetResolvedDirectories(files);
    }
    // The sum grows only after the budget has granted the cost; otherwise
    // forgetResolvedDirectories would give back bytes that were never taken.
    if (!cacheBudgetAllows(files, cost)) {
        return false;
    }
    files.resolvedBytes += cost;
    files.resolvedDirectories.emplace(std::move(key), resolved);
    return true;
}

// A lookup of "C:\GAME\A.DAT" asks for the directory text up to and including its last separator.
// The drive is therefore cut off and a separator added: "C:\GAME" is kept as "C\GAME\", the key
// that lookup will use.
void keepMadeDirectory(DosFiles& files, int drive, std::string_view dosPath,
                       const ResolvedDirectory& made) {
    std::string_view text = dosPath;
    if (text.size() >= 2 && text[1] == ':') {
        text.remove_prefix(2);
    }
    std::string key = resolvedDirectoryKey(drive, text);
    key.push_back('\\');
    (void)cacheResolvedDirectory(files, std::move(key), made);
}

std::string dosPathOfComponents(TextCodec& codec, int drive,
                                const std::vector<std::string>& components) {
    std::string full(1, static_cast<char>('A' + drive));
    full += ':';
    for (const auto& component : components) {
        full += '\\';
        full += hostNameToDos(codec, component);
    }
    // Each component brings its own leading separator, so only the bare root needs one added:
    // "C:\" against "C:\GAME".
    if (components.empty()) {
        full += '\\';
    }
    return full;
}

std::string disketteFullPath(const DosFiles& files, std::string_view dosPath) {
    std::string full(1, static_cast<char>('A' + dosPathDrive(files, dosPath)));
    full += ':';
    std::string_view inner = dosPath.substr(2);
    if (inner.empty() || !isDosSeparator(inner[0])) {
        full += '\\';
    }
    full += inner;
    return full;
}

// Goes through the assignment, so dosDiscardNewFile first runs on an object that holds nothing but
// its member defaults and has to cope with that.
DosNewFile::DosNewFile(DosNewFile&& other) noexcept {
    *this = std::move(other);
}

DosNewFile& DosNewFile::operator=(DosNewFile&& other) noexcept {
    if (this != &other) {
        // What this object held is let go while its fields still describe it; after the copies
        // below nothing would refer to it.
        dosDiscardNewFile(*this);
        files = other.files;
        file = other.file;
        directory = other.directory;
        keeping = other.keeping;
        diskette = other.diskette;
        fatHandle = other.fatHandle;
        job = std::move(other.job);
        streamed = other.streamed;
        // Moving a bool, pointer or plain handle merely copies it, so the source is cleared by
        // hand here and at the end. Its destructor still calls dosDiscardNewFile and must not find
        // the file that now belongs to this object. A new member needs a line here too.
        other.streamed = false;
        mount = other.mount;
        imagePath = std::move(other.imagePath);
        written = other.written;
        temporaryDosPath = std::move(other.temporaryDosPath);
        dosPath = std::move(other.dosPath);
        temporaryName = std::move(other.temporaryName);
        name = std::move(other.name);
        hostPath = std::move(other.hostPath);
        other.files = nullptr;
        other.file = HostFile{};
        other.directory = HostDirectory{};
    }
    return *this;
}

DosNewFile::~DosNewFile() {
    dosDiscardNewFile(*this);
}

}  // namespace regen
