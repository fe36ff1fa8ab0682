// The archive writer's common part: the temporary file beside the archive, the order of the
// calls and the checks of each entry, and the finish that gives the archive its name. The ZIP
// and tar halves (archive_zip.cpp, archive_tar.cpp) write the entries.
#include "archive/archive_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>

#include "archive/archive_internal.h"
#include "format/dos_time.h"

namespace regen {
namespace {

using Outcome = Result<Done, std::string>;

// Drives one archive from its opening to its finish or its drop. Bytes go either to a temporary
// file that a rename turns into the archive, or to the caller's descriptor or sink. Each entry
// call first asks whether the writer's state allows it, then checks the entry, then passes it to
// the ZIP or tar half. The first failure is stored in the writer and answers the calls after it,
// so a broken archive cannot be finished. The deleter releases whatever the writer still holds at
// that moment.
Outcome openFormat(ArchiveWriter& writer);
Outcome createTemporaryBeside(ArchiveWriter& writer);
std::optional<std::string> blocked(const ArchiveWriter& writer, bool inFile);
std::optional<std::string> nameProblem(std::string_view name);
Outcome kept(ArchiveWriter& writer, Outcome outcome);

}  // namespace

bool archivesAreWritten() {
    return true;
}

// An empty path selects the caller's descriptor, and `fd` is ignored otherwise. Each early return
// destroys the handle, so its deleter cleans up a half-opened writer, even one whose format was
// not opened yet.
Result<ArchiveWriterHandle, std::string> openArchiveWriter(ArchiveFormat format,
                                                           const std::string& path, int fd) {
    ArchiveWriterHandle writer(new ArchiveWriter);
    writer->format = format;
    writer->path = path;
    if (path.empty()) {
        // F_GETFL changes nothing and fails on a closed descriptor, so this is reported here and
        // not at the first write.
        if (fd < 0 || ::fcntl(fd, F_GETFL) < 0) {
            return failed(std::string("cannot write standard output: it is not open"));
        }
        // The descriptor stays the caller's: neither the finish nor the deleter closes it.
        writer->callerFd = fd;
    } else if (Outcome created = createTemporaryBeside(*writer); !created) {
        return failed(std::move(created.error()));
    }
    if (Outcome opened = openFormat(*writer); !opened) {
        return failed(std::move(opened.error()));
    }
    return writer;
}

// The path stays empty here, which makes the finish skip the close and the rename, and makes
// messages speak of standard output.
Result<ArchiveWriterHandle, std::string> openArchiveStream(ArchiveFormat format, ArchiveSink sink) {
    ArchiveWriterHandle writer(new ArchiveWriter);
    writer->format = format;
    writer->callerSink = std::move(sink);
    if (Outcome opened = openFormat(*writer); !opened) {
        return failed(std::move(opened.error()));
    }
    return writer;
}

bool writeToCaller(const ArchiveWriter& writer, const std::uint8_t* bytes, std::size_t count) {
    if (writer.callerSink == nullptr) {
        return writeWhole(writer.callerFd, bytes, count);
    }
    // The sink answers with an errno value, 0 for success. Storing it in errno lets writeFailure
    // word a sink's failure just like that of a descriptor.
    if (const int error = writer.callerSink(std::span<const std::uint8_t>(bytes, count));
        error != 0) {
        errno = error;
        return false;
    }
    return true;
}

Result<Done, std::string> addArchiveDirectory(ArchiveWriter& writer, const ArchiveEntry& entry) {
    if (std::optional<std::string> problem = blocked(writer, false)) {
        return kept(writer, failed(std::move(*problem)));
    }
    ArchiveEntry directory = entry;
    directory.directory = true;
    directory.size = 0;
    // One slash at the end is accepted and taken off, as the tar half adds its own. "a/" becomes
    // "a", while "a//" becomes "a/" and is refused for its empty last component.
    if (directory.name.ends_with('/')) {
        directory.name.pop_back();
    }
    if (std::optional<std::string> problem = nameProblem(directory.name)) {
        return kept(writer, failed(entryFailure(writer, directory, *problem)));
    }
    return kept(writer, writer.format == ArchiveFormat::Zip ? addZipDirectory(writer, directory)
                                                            : addTarDirectory(writer, directory));
}

Result<Done, std::string> beginArchiveFile(ArchiveWriter& writer, const ArchiveEntry& entry) {
    if (std::optional<std::string> problem = blocked(writer, false)) {
        return kept(writer, failed(std::move(*problem)));
    }
    ArchiveEntry file = entry;
    file.directory = false;
    if (std::optional<std::string> problem = nameProblem(file.name)) {
        return kept(writer, failed(entryFailure(writer, file, *problem)));
    }
    // Sizes beyond the signed 64-bit range are refused before anything of the entry is written.
    if (file.size > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return kept(writer, failed(entryFailure(writer, file, "its size is too large")));
    }
    // The writer keeps its own copy of the entry, because the later write and end calls check
    // against its size and name it in their failures.
    writer.file = std::move(file);
    writer.fileWritten = 0;
    writer.inFile = true;
    return kept(writer,
                writer.format == ArchiveFormat::Zip ? beginZipFile(writer) : beginTarFile(writer));
}

Result<Done, std::string> writeArchiveData(ArchiveWriter& writer,
                                           std::span<const std::uint8_t> bytes) {
    if (std::optional<std::string> problem = blocked(writer, true)) {
        return kept(writer, failed(std::move(*problem)));
    }
    // fileWritten never exceeds the size, so the subtraction cannot wrap, whereas adding the two
    // counts could. With a size of 10 and 8 bytes written, a piece of 3 is more than the 2 left
    // and is refused whole, before any of it goes out.
    if (bytes.size() > writer.file.size - writer.fileWritten) {
        return kept(writer,
                    failed(entryFailure(writer, writer.file,
                                        "it has more than the " + std::to_string(writer.file.size) +
                                            " bytes of its size")));
    }
    writer.fileWritten += bytes.size();
    return kept(writer, writer.format == ArchiveFormat::Zip ? writeZipData(writer, bytes)
                                                            : writeTarData(writer, bytes));
}

Result<Done, std::string> endArchiveFile(ArchiveWriter& writer) {
    if (std::optional<std::string> problem = blocked(writer, true)) {
        return kept(writer, failed(std::move(*problem)));
    }
    // The size was given at the file's begin, and in a tar it already stands in the header, so a
    // file that comes up short has to fail the archive.
    if (writer.fileWritten != writer.file.size) {
        return kept(writer,
                    failed(entryFailure(writer, writer.file,
                                        "it ended after " + std::to_string(writer.fileWritten) +
                                            " of the " + std::to_string(writer.file.size) +
                                            " bytes of its size")));
    }
    writer.inFile = false;
    return kept(writer,
                writer.format == ArchiveFormat::Zip ? endZipFile(writer) : endTarFile(writer));
}

Result<Done, std::string> finishArchive(ArchiveWriter& writer) {
    if (std::optional<std::string> problem = blocked(writer, false)) {
        return kept(writer, failed(std::move(*problem)));
    }
    Outcome written = writer.format == ArchiveFormat::Zip ? finishZip(writer) : finishTar(writer);
    if (!written) {
        return kept(writer, std::move(written));
    }
    if (!writer.path.empty()) {
        // The descriptor is taken out of the writer before the close, so the deleter does not
        // close the same number again, even when this close reports an error.
        int fd = std::exchange(writer.temporaryFd, -1);
        if (::close(fd) != 0) {
            return kept(writer,
                        failed("cannot write " + writer.path + ": " + std::strerror(errno)));
        }
        // The rename comes last, after a close that succeeded, so until then a file already at the
        // path keeps its old content. If it fails, temporaryPath is still set and the deleter
        // removes the temporary file.
        if (::rename(writer.temporaryPath.c_str(), writer.path.c_str()) != 0) {
            return kept(writer,
                        failed("cannot create " + writer.path + ": " + std::strerror(errno)));
        }
        // The temporary name no longer exists, and an empty one tells the deleter that there is
        // nothing to unlink.
        writer.temporaryPath.clear();
    }
    writer.finished = true;
    return kDone;
}

// Dropping a writer that did not finish is how an archive is abandoned: the temporary file goes,
// and the path is left as it was. After a finish to a path, both the descriptor and the name are
// already cleared.
void ArchiveWriterDrop::operator()(ArchiveWriter* writer) const {
    if (writer->format == ArchiveFormat::Zip) {
        dropZip(*writer);
    } else {
        dropTar(*writer);
    }
    if (writer->temporaryFd >= 0) {
        ::close(writer->temporaryFd);
    }
    if (!writer->temporaryPath.empty()) {
        ::unlink(writer->temporaryPath.c_str());
    }
    delete writer;
}

std::string archiveSubject(const ArchiveWriter& writer) {
    return writer.path.empty() ? "standard output" : writer.path;
}

// Reads errno, so it has to be called right after the failed write, before another call can change
// it.
std::string writeFailure(const ArchiveWriter& writer) {
    return "cannot write " + archiveSubject(writer) + ": " + std::strerror(errno);
}

std::string entryFailure(const ArchiveWriter& writer, const ArchiveEntry& entry,
                         std::string_view reason) {
    std::string what = entry.name.empty() ? (entry.directory ? "a folder" : "a file")
                                          : (entry.directory ? "the folder " : "the file ") +
                                                shownName(entry.name);
    return "cannot add " + what + " to " + archiveSubject(writer) + ": " + std::string(reason);
}

// Makes a name fit for a message: control characters become hex escapes, a newline for example
// "\x0a". If the name is not valid UTF-8 as a whole, each byte from 0x80 up is escaped, including
// those of its well-formed characters.
std::string shownName(std::string_view name) {
    static constexpr char kDigits[] = "0123456789abcdef";
    bool utf8 = validUtf8(name);
    std::string shown;
    for (char c : name) {
        auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F || (byte >= 0x80 && !utf8)) {
            shown += "\\x";
            shown += kDigits[byte >> 4];
            shown += kDigits[byte & 0xF];
        } else {
            shown += c;
        }
    }
    return shown;
}

bool validUtf8(std::string_view text) {
    std::size_t at = 0;
    while (at < text.size()) {
        auto lead = static_cast<unsigned char>(text[at]);
        // The length follows from the lead byte. 0 marks one that cannot lead: continuation bytes,
        // 0xC0 and 0xC1, which could only start overlong forms, and 0xF5 upwards, which lies past
        // the last code point.
        std::size_t length = lead < 0x80   ? 1
                             : lead < 0xC2 ? 0
                             : lead < 0xE0 ? 2
                             : lead < 0xF0 ? 3
                             : lead < 0xF5 ? 4
                                           : 0;
        if (length == 0 || text.size() - at < length) {
            return false;
        }
        // The shift leaves the lead's payload bits: 0x1F, 0x0F or 0x07 for two, three or four
        // bytes. E2 82 AC starts with 2, then gives 0x82, then 0x20AC.
        std::uint32_t code = length == 1 ? lead : lead & (0x7F >> length);
        for (std::size_t next = 1; next < length; ++next) {
            auto byte = static_cast<unsigned char>(text[at + next]);
            if ((byte & 0xC0) != 0x80) {
                return false;
            }
            code = (code << 6) | (byte & 0x3F);
        }
        // Overlong forms of three and four bytes, surrogates and what lies past U+10FFFF.
        if ((length == 3 && code < 0x800) || (length == 4 && code < 0x10000) ||
            (code >= 0xD800 && code <= 0xDFFF) || code > 0x10FFFF) {
            return false;
        }
        at += length;
    }
    return true;
}

unsigned int entryPermissions(const ArchiveEntry& entry) {
    // DOS keeps the read-only bit of a directory without meaning (Windows marks customised
    // folders with it): only a file loses its write permission.
    if (entry.directory) {
        return 0755;
    }
    return (entry.attributes & kAttributeReadOnly) != 0 ? 0444 : 0644;
}

// The directory bit follows the kind of the entry, whatever the caller's attributes say; the other
// bits pass unchanged.
std::uint8_t keptAttributeByte(const ArchiveEntry& entry) {
    return entry.directory ? entry.attributes | kAttributeDirectory
                           : entry.attributes & ~kAttributeDirectory;
}

// Gives a read-write descriptor to a file without a name, which vanishes when it is closed, or -1
// with errno set. The caller owns the descriptor. An empty TMPDIR counts as unset.
int openArchiveScratchFile() {
    const char* variable = std::getenv("TMPDIR");
    std::string folder = variable != nullptr && *variable != '\0' ? variable : "/tmp";
    int fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    // Only errors that can mean O_TMPFILE is unsupported lead to the named file; others, such as a
    // missing folder, are returned as they are.
    if (fd < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
        // A file system without unnamed files: a named one, gone from its folder at once.
        std::string name = folder + "/regen-archive-XXXXXX";
        fd = ::mkostemp(name.data(), O_CLOEXEC);
        if (fd >= 0) {
            ::unlink(name.c_str());
        }
    }
    return fd;
}

namespace {

// Repeats `transfer` (a read or a write of what is left, at `offset` unless it is -1) until
// all `count` bytes have gone; false with errno, EIO when nothing more moves.
template <typename Byte, typename Transfer>
bool transferWhole(Byte* bytes, std::size_t count, std::int64_t offset, Transfer transfer) {
    while (count > 0) {
        ssize_t moved = transfer(bytes, count, offset);
        // A signal that interrupts the call before any byte moved is no failure, so the same piece
        // is tried again.
        if (moved < 0 && errno == EINTR) {
            continue;
        }
        if (moved <= 0) {
            if (moved == 0) {
                errno = EIO;
            }
            return false;
        }
        // A call may move less than it was asked: after 40 of 100 bytes, the next one starts 40
        // further on with 60 left. An offset of -1 stays as it is, so the descriptor's own
        // position keeps being used.
        bytes += moved;
        count -= static_cast<std::size_t>(moved);
        if (offset >= 0) {
            offset += moved;
        }
    }
    return true;
}

}  // namespace

// A negative offset writes at the descriptor's position, which also works on a pipe; any other
// uses pwrite and leaves that position alone.
bool writeWhole(int fd, const std::uint8_t* bytes, std::size_t count, std::int64_t offset) {
    return transferWhole(
        bytes, count, offset, [fd](const std::uint8_t* from, std::size_t length, std::int64_t at) {
            return at < 0 ? ::write(fd, from, length) : ::pwrite(fd, from, length, at);
        });
}

// The whole range has to exist: reaching the end of the file early is a failure with EIO, not a
// short read.
bool readWhole(int fd, std::uint8_t* bytes, std::size_t count, std::uint64_t offset) {
    return transferWhole(bytes, count, static_cast<std::int64_t>(offset),
                         [fd](std::uint8_t* into, std::size_t length, std::int64_t at) {
                             return ::pread(fd, into, length, at);
                         });
}

namespace {

Outcome openFormat(ArchiveWriter& writer) {
    return writer.format == ArchiveFormat::Zip ? openZip(writer) : openTar(writer);
}

// The archive's file until its finish: a new file in the archive's folder under a hidden name
// of its own, made only where no file is (so nothing is written through a link), with the
// permissions of any new file.
Outcome createTemporaryBeside(ArchiveWriter& writer) {
    const std::string& path = writer.path;
    struct stat existing {};
    // A rename cannot replace a folder with a file, so this is refused now and not after the whole
    // archive has been written.
    if (::stat(path.c_str(), &existing) == 0 && S_ISDIR(existing.st_mode)) {
        return failed("cannot create " + path + ": it is a folder");
    }
    std::size_t slash = path.rfind('/');
    // The folder keeps its slash: "out/a.zip" gives "out/", and "a.zip" gives "", the current
    // folder. Staying in the same folder matters because a rename cannot cross file systems.
    std::string folder = slash == std::string::npos ? "" : path.substr(0, slash + 1);
    std::mt19937_64 random(
        static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
        (static_cast<std::uint64_t>(::getpid()) << 32));
    static constexpr char kDigits[] = "0123456789abcdef";
    for (int attempt = 0; attempt < 16; ++attempt) {
        std::string name = folder + ".regen-";
        std::uint64_t value = random();
        // Twelve hex digits take the low 48 bits of the value, lowest digit first.
        for (int digit = 0; digit < 12; ++digit) {
            name += kDigits[(value >> (4 * digit)) & 0xF];
        }
        name += ".tmp";
        // O_EXCL is what keeps two writers apart, not the random name: a name already taken fails
        // with EEXIST and the next attempt draws another. Other errors would come back with each
        // name, so they end the loop.
        int fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0) {
            // From here on the writer owns both the file and its name, and the deleter clears them
            // away if the finish is not reached.
            writer.temporaryPath = std::move(name);
            writer.temporaryFd = fd;
            return kDone;
        }
        if (errno != EEXIST) {
            return failed("cannot create " + path + ": " + std::strerror(errno));
        }
    }
    return failed("cannot create " + path + ": no temporary name beside it is free");
}

// What stops a call before it starts: an earlier failure, or a call out of order (`inFile`:
// whether the call belongs between a file's begin and its end).
std::optional<std::string> blocked(const ArchiveWriter& writer, bool inFile) {
    // The stored failure is tested first, so later calls repeat the original cause and not a
    // complaint about order that merely follows from it.
    if (!writer.failure.empty()) {
        return writer.failure;
    }
    if (writer.finished) {
        return archiveSubject(writer) + " is finished already";
    }
    if (writer.inFile && !inFile) {
        return "cannot add to " + archiveSubject(writer) + ": the file " +
               shownName(writer.file.name) + " is not ended";
    }
    if (!writer.inFile && inFile) {
        return "cannot write to " + archiveSubject(writer) + ": no file is begun";
    }
    return std::nullopt;
}

// Why a name cannot stand in an archive, or nothing: it is UTF-8 of printable characters,
// relative, with no empty, "." or ".." component, and no backslash (which Windows readers take
// for a separator).
std::optional<std::string> nameProblem(std::string_view name) {
    if (name.empty()) {
        return "it has no name";
    }
    if (!validUtf8(name)) {
        return "its name is not UTF-8";
    }
    for (char c : name) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
            return "its name holds a control character";
        }
    }
    if (name.find('\\') != std::string_view::npos) {
        return "its name holds a backslash";
    }
    if (name.front() == '/') {
        return "its name is absolute";
    }
    std::size_t start = 0;
    // The test includes the end of the name so that a slash at the end is seen: for "a/" the
    // second round starts at 2, finds an empty component and refuses it. For "a" the start moves
    // from 0 to 2, past the size of 1, and the loop ends.
    while (start <= name.size()) {
        std::size_t end = std::min(name.find('/', start), name.size());
        std::string_view component = name.substr(start, end - start);
        if (component.empty() || component == "." || component == "..") {
            return "its name has an empty, \".\" or \"..\" component";
        }
        start = end + 1;
    }
    return std::nullopt;
}

// The outcome of a call, kept when it is the writer's first failure.
Outcome kept(ArchiveWriter& writer, Outcome outcome) {
    // The message is copied and not moved, since the same outcome still goes back to the caller.
    // Calls out of order pass through here too, so one of them stops the writer for good.
    if (!outcome && writer.failure.empty()) {
        writer.failure = outcome.error();
    }
    return outcome;
}

}  // namespace
}  // namespace regen
