// Stream builders for both kinds of package.
#include "pack/stream_builder.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <optional>
#include <system_error>
#include <tuple>

#include "format/code_page_932.h"
#include "format/decoded_stream.h"
#include "format/dos_time.h"
#include "format/little_endian.h"
#include "host/host_paths.h"
#include "host/system_files.h"
#include "pack/dos_names.h"
#include "pack/host_errors.h"
#include "pack/shown_text.h"

namespace regen {

namespace fs = std::filesystem;

namespace {

constexpr std::uint8_t kDefaultAttributes = kAttributeArchive;
constexpr std::size_t kReadPiece = std::size_t{1} << 20;
constexpr std::size_t kBootSectorSize = 512;
// The largest cylinder, head and sector count a stream's one-byte sector headers can number,
// and the BIOS address that regen writes them through.
constexpr std::size_t kMaxGeometryCount = 255;

#if defined(_WIN32)
constexpr char kShownSeparator = '\\';
#else
constexpr char kShownSeparator = '/';
#endif

// Writes a count byte, then the records with filler made from their position: record 0 holds 0x00,
// 0x01 and so on, record 1 starts at 0x10. The values are cut to a byte, so record 16 starts at
// 0x00 again. The count has one byte too, which is why it must stay in the range the options give.
void putRecords(std::vector<std::uint8_t>& out, int count) {
    out.push_back(static_cast<std::uint8_t>(count));
    for (int record = 0; record < count; ++record) {
        for (std::size_t at = 0; at < kHeaderRecordSize; ++at) {
            out.push_back(static_cast<std::uint8_t>(record * 16 + at));
        }
    }
}

// The attributes the host keeps for the file (user.DOSATTRIB, or Windows' own), read-only from
// its missing write permission.
std::uint8_t attributesOf(const SystemEntry& entry) {
    std::uint8_t attributes = entry.attributes.value_or(kDefaultAttributes);
    if (!entry.writable) {
        attributes |= kAttributeReadOnly;
    }
    return attributes & kFileAttributes;
}

// Reads a file's `size` bytes into the stream, in pieces of kReadPiece.
PackResult<> streamFileContents(const TreeFile& file, const StreamSink& sink,
                                std::vector<std::uint8_t>& buffer) {
    const std::string& shown = file.shown;
    auto size = static_cast<std::uint64_t>(file.record.size);
    std::uint64_t sizeNow = 0;
    const int fd = openRegularFile(hostPathText(file.path), sizeNow);
    if (fd < 0) {
        return packFailure("cannot read " + shown + ": " + regularFileErrorWords(errno));
    }
    adviseSequentialReads(fd);
    buffer.resize(kReadPiece);
    while (size > 0) {
        const auto wanted = static_cast<std::size_t>(std::min<std::uint64_t>(size, kReadPiece));
        const long read = readFully(fd, buffer.data(), wanted);
        if (read < 0 || static_cast<std::size_t>(read) < wanted) {
            const int error = errno;
            closeHostFile(fd);
            return packFailure(read < 0 ? "cannot read " + shown + ": " + hostErrorWords(error)
                                        : shown + " changed while it was read: it is shorter");
        }
        sink(buffer.data(), wanted);
        size -= wanted;
    }
    closeHostFile(fd);
    return kDone;
}

// The walk of a tree: what it found, what it changed, what keeps it out of a package.
struct TreeWalk {
    TreeListing& listing;
    PackWarnings& warnings;
    // Problems are gathered instead of ending the walk, so one run reports them together; listTree
    // refuses the tree if there is at least one.
    std::vector<std::string> problems;
};

void noteProblem(TreeWalk& walk, const std::string& shown, const std::string& what) {
    walk.problems.push_back(shown + ": " + what);
}

void noteUnreadable(TreeWalk& walk, const std::string& shown, const std::string& reason) {
    walk.problems.push_back("cannot read " + shown + ": " + reason);
}

std::string dateText(const std::tm& local) {
    char text[40];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d", local.tm_year + 1900, local.tm_mon + 1,
                  local.tm_mday);
    return text;
}

// The warning for a file whose modification time DOS cannot keep, with what is stored instead.
std::string clampWarning(const std::string& shown, std::time_t modified, DosDateRange range) {
    const std::tm local = hostLocalTime(modified);
    const std::string when =
        local.tm_mday == 0 ? "at a time beyond this system's calendar" : dateText(local);
    if (range == DosDateRange::BeforeFirst) {
        return shown + ": modified " + when + ", before DOS dates begin; stored as " +
               std::to_string(kDosFirstYear) + "-01-01 00:00:00";
    }
    return shown + ": modified " + when + ", after DOS dates end; stored as " +
           std::to_string(kDosLastYear) + "-12-31 23:59:58";
}

std::string pathTooLong() {
    return "the path is too long for a package (at most " + std::to_string(kMaxRecordPath) +
           " bytes in Shift-JIS)";
}

// Adds the record of one regular file, or the problem that keeps it out of a package.
void listFile(TreeWalk& walk, const fs::path& path, std::string dosPath, const std::string& shown) {
    const std::string hostText = hostPathText(path);
    const SystemEntry entry = systemEntryAt(hostText, false, true);
    if (entry.type != SystemEntryType::File) {
        noteUnreadable(walk, shown,
                       entry.type == SystemEntryType::Missing ? hostErrorWords(entry.error)
                                                              : "it changed while it was listed");
        return;
    }
    // Opened once here, so that a file that cannot be read is among the problems of the walk.
    std::uint64_t size = 0;
    const int fd = openRegularFile(hostText, size);
    if (fd < 0) {
        noteUnreadable(walk, shown, regularFileErrorWords(errno));
        return;
    }
    closeHostFile(fd);
    if (entry.size > 0x7FFFFFFF) {
        noteProblem(walk, shown, "2 GiB or larger; a package file holds less");
        return;
    }
    if (dosPath.size() > kMaxRecordPath) {
        noteProblem(walk, shown, pathTooLong());
        return;
    }
    const DosStamp stamp = dosStampOf(entry.modified);
    if (stamp.range != DosDateRange::Within) {
        walk.warnings.push_back(clampWarning(shown, entry.modified, stamp.range));
    }
    TreeFile file;
    file.path = path;
    file.shown = shown;
    file.record.path = std::move(dosPath);
    file.record.dosDate = stamp.date;
    file.record.dosTime = stamp.time;
    file.record.attributes = attributesOf(entry);
    file.record.size = static_cast<std::int32_t>(entry.size);
    walk.listing.files.push_back(std::move(file));
}

// The DOS form of one entry's name, or nothing after noting why it has none.
std::optional<std::string> dosNameOf(TreeWalk& walk, const std::string& name,
                                     const std::string& shown) {
    auto dosName = utf8ToCodePage932(name);
    if (!dosName) {
        noteProblem(walk, shown, "the name has no Shift-JIS (code page 932) form");
        return std::nullopt;
    }
    if (auto problem = dosNameProblem(*dosName)) {
        noteProblem(walk, shown, *problem);
        return std::nullopt;
    }
    return dosName;
}

// What a symbolic link leads to, as a problem line says it.
std::string linkKindOf(const std::string& hostText) {
    const SystemEntry target = systemEntryAt(hostText, true);
    if (target.type == SystemEntryType::Directory) {
        return "a symbolic link to a directory";
    }
    if (target.type == SystemEntryType::Missing && target.error == ELOOP) {
        return "a symbolic link that loops";
    }
    if (target.type == SystemEntryType::Missing && target.error == ENOENT) {
        return "a symbolic link to nothing";
    }
    return "a symbolic link";
}

// An entry that is neither a regular file nor a directory: a problem that names what it is.
void noteOtherKind(TreeWalk& walk, fs::file_type type, const std::string& hostText,
                   const std::string& shown) {
    switch (type) {
        case fs::file_type::symlink:
            noteProblem(walk, shown,
                        linkKindOf(hostText) +
                            "; a package carries regular files only and follows no link");
            return;
        case fs::file_type::fifo:
            noteProblem(walk, shown, "a FIFO (named pipe); a package carries regular files only");
            return;
        case fs::file_type::socket:
            noteProblem(walk, shown, "a socket; a package carries regular files only");
            return;
        case fs::file_type::character:
        case fs::file_type::block:
            noteProblem(walk, shown, "a device; a package carries regular files only");
            return;
        default:  // on Windows a junction or another reparse point
            noteProblem(walk, shown,
                        "a link; a package carries regular files only and follows "
                        "no link");
            return;
    }
}

// Siblings whose names DOS would take for one (they differ only in letter case), each pair once.
void noteCaseCollisions(TreeWalk& walk, std::vector<std::pair<std::string, std::string>>& keys) {
    // Sorting puts equal keys side by side, so comparing neighbours is enough. Three siblings with
    // one key give two messages: first with second, and second with third.
    std::sort(keys.begin(), keys.end());
    for (std::size_t k = 1; k < keys.size(); ++k) {
        if (keys[k].first == keys[k - 1].first) {
            walk.problems.push_back(keys[k - 1].second + " and " + keys[k].second +
                                    ": the names differ only in letter case, and DOS takes them "
                                    "for one");
        }
    }
}

void walkDirectory(TreeWalk& walk, const fs::path& directory, const std::string& dosPrefix,
                   const std::string& shownPrefix);

// What an entry is, its link not followed: from what the directory listing said where it said
// it (no call to the host for most entries), else from the host.
fs::file_type entryType(const fs::directory_entry& entry, std::error_code& error) {
    if (entry.is_symlink(error)) {
        return fs::file_type::symlink;
    }
    if (!error && entry.is_directory(error)) {
        return fs::file_type::directory;
    }
    if (!error && entry.is_regular_file(error)) {
        return fs::file_type::regular;
    }
    return fs::symlink_status(entry.path(), error).type();
}

// One entry of a directory: a file listed, a directory walked, anything else a problem.
void walkEntry(TreeWalk& walk, const fs::directory_entry& entry, const std::string& dosPrefix,
               const std::string& shownPrefix,
               std::vector<std::pair<std::string, std::string>>& keys) {
    const fs::path& path = entry.path();
    const std::string name = hostPathText(path.filename());
    const std::string shown = shownPrefix + shownText(name);
    const std::string hostText = hostPathText(path);
    std::error_code error;
    fs::file_type type = entryType(entry, error);
    if (error) {
        noteUnreadable(walk, shown, hostErrorWords(error));
        return;
    }
    if (type == fs::file_type::directory &&
        systemEntryAt(hostText, false).type != SystemEntryType::Directory) {
        type = fs::file_type::unknown;  // a Windows junction, which std::filesystem may follow
    }
    if (type != fs::file_type::directory && type != fs::file_type::regular) {
        noteOtherKind(walk, type, hostText, shown);
        return;
    }
    auto dosName = dosNameOf(walk, name, shown);
    if (dosName) {
        keys.emplace_back(dosNameKey(*dosName), shown);
    }
    // A name that DOS cannot hold is a problem; what lies below it is still looked at.
    const std::string dosPath = dosPrefix + dosName.value_or("?");
    if (type == fs::file_type::directory) {
        // A directory whose path leaves no room for a file's is one problem, and the walk
        // goes no deeper: so it ends however deep a tree goes.
        if (dosPath.size() + 2 > kMaxRecordPath) {
            noteProblem(walk, shown, pathTooLong());
            return;
        }
        walkDirectory(walk, path, dosPath + "\\", shown + kShownSeparator);
    } else if (dosName) {
        listFile(walk, path, dosPath, shown);
    }
}

void walkDirectory(TreeWalk& walk, const fs::path& directory, const std::string& dosPrefix,
                   const std::string& shownPrefix) {
    std::vector<fs::directory_entry> entries;
    std::error_code error;
    for (fs::directory_iterator it(directory, error), end; !error && it != end;
         it.increment(error)) {
        entries.push_back(*it);
    }
    // The directory as the user's path names it ("/" stays whole).
    const std::string shown =
        shownPrefix.size() > 1 ? shownPrefix.substr(0, shownPrefix.size() - 1) : shownPrefix;
    if (error) {
        noteUnreadable(walk, shown, hostErrorWords(error));
        return;
    }
    if (entries.empty() && !dosPrefix.empty()) {
        noteProblem(walk, shown,
                    "an empty directory; a package carries files only, and regen makes the "
                    "directories that hold them");
        return;
    }
    std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
        return a.path().filename() < b.path().filename();
    });
    std::vector<std::pair<std::string, std::string>> keys;  // DOS key, shown path
    for (const auto& entry : entries) {
        walkEntry(walk, entry, dosPrefix, shownPrefix, keys);
    }
    noteCaseCollisions(walk, keys);
}

// The tree's path as the user gave it, ready for its entries' names.
std::string shownPrefixOf(const fs::path& tree) {
    std::string shown = shownText(hostPathText(tree));
    if (shown.empty() || (shown.back() != '/' && shown.back() != kShownSeparator)) {
        shown += kShownSeparator;
    }
    return shown;
}

}  // namespace

DosStamp dosStampOf(std::time_t when) {
    const std::tm local = hostLocalTime(when);
    // A time beyond what the system's calendar converts (its day stays 0) lies before or after
    // every DOS date.
    const bool converted = local.tm_mday != 0;
    const int year = local.tm_year + 1900;
    if (converted ? year < kDosFirstYear : when < 0) {
        return {packDosDate(kDosFirstYear, 1, 1), packDosTime(0, 0, 0), DosDateRange::BeforeFirst};
    }
    if (!converted || year > kDosLastYear) {
        return {packDosDate(kDosLastYear, 12, 31), packDosTime(23, 59, 58),
                DosDateRange::AfterLast};
    }
    return {packDosDate(year, local.tm_mon + 1, local.tm_mday),
            packDosTime(local.tm_hour, local.tm_min, std::min(local.tm_sec, 59)),
            DosDateRange::Within};
}

namespace {

// An image file open for reading, its boot sector and the parameters in it.
struct OpenImage {
    int fd = -1;
    std::vector<std::uint8_t> bootSector;
    ImageBpb bpb;
};

// The boot sector's parameters of an image, checked against what a package can carry and
// against the image's size.
PackResult<ImageBpb> imageParameters(const std::string& shown, const std::uint8_t* bootSector,
                                     std::uint64_t size) {
    const ImageBpb bpb = parseImageBpb(bootSector + kBootBpbOffset);
    if (bpb.bytesPerSector == 0 || bpb.sectorsPerTrack == 0 || bpb.headCount == 0 ||
        bpb.totalSectors == 0) {
        return packFailure(shown +
                           " has no usable boot sector (sector size, sectors per track, heads "
                           "and total sectors must not be 0)");
    }
    const std::size_t cylinders = bpbCylinders(bpb);
    if (cylinders == 0) {
        return packFailure(
            shown + " has no usable boot sector (" + std::to_string(bpb.totalSectors) +
            " sectors make no whole cylinder of " + std::to_string(bpb.headCount) + " heads and " +
            std::to_string(bpb.sectorsPerTrack) + " sectors a track)");
    }
    // A sector's header holds its cylinder's low byte, so any number of cylinders can be
    // carried (regen warns of those a drive cannot take); heads and sectors are numbered whole.
    if (bpb.headCount > kMaxGeometryCount || bpb.sectorsPerTrack > kMaxGeometryCount) {
        return packFailure(shown + "'s boot sector gives " + std::to_string(bpb.headCount) +
                           " heads and " + std::to_string(bpb.sectorsPerTrack) +
                           " sectors a track; a diskette has at most 255 of each");
    }
    const std::uint64_t needed =
        std::uint64_t{cylinders} * bpb.headCount * bpb.sectorsPerTrack * bpb.bytesPerSector;
    if (size < needed) {
        return packFailure(shown + " is shorter than its boot sector says: " +
                           std::to_string(size) + " bytes of " + std::to_string(needed));
    }
    return bpb;
}

PackResult<OpenImage> openImage(const fs::path& image) {
    const std::string shown = shownText(hostPathText(image));
    std::uint64_t size = 0;
    OpenImage opened;
    opened.fd = openRegularFile(hostPathText(hostLongPath(image)), size);
    if (opened.fd < 0) {
        return packFailure("cannot read " + shown + ": " + regularFileErrorWords(errno));
    }
    if (size < kBootSectorSize) {
        closeHostFile(opened.fd);
        return packFailure(size == 0 ? shown + " is empty, not a diskette image"
                                     : shown + " is too small for a diskette image (" +
                                           std::to_string(size) +
                                           " bytes; its boot sector alone takes 512)");
    }
    opened.bootSector.resize(kBootSectorSize);
    errno = 0;
    if (!readFullyAt(opened.fd, opened.bootSector.data(), kBootSectorSize, 0)) {
        const int error = errno;
        closeHostFile(opened.fd);
        return packFailure("cannot read " + shown + ": " + hostErrorWords(error));
    }
    auto parameters = imageParameters(shown, opened.bootSector.data(), size);
    if (!parameters) {
        closeHostFile(opened.fd);
        return failed(std::move(parameters.error()));
    }
    opened.bpb = *parameters;
    return opened;
}

// One track side as the stream holds it, from its sectors as the image holds them: each
// sector behind its header, sectors 1 and 2 in the wrong order when the options ask for it.
void appendTrack(std::vector<std::uint8_t>& track, const std::vector<std::uint8_t>& sectors,
                 const ImageBpb& bpb, std::size_t cylinder, std::size_t head, bool swapped) {
    std::vector<std::size_t> order(bpb.sectorsPerTrack);
    for (std::size_t sector = 0; sector < order.size(); ++sector) {
        order[sector] = sector + 1;
    }
    if (swapped && order.size() >= 2) {
        std::swap(order[0], order[1]);
    }
    const std::size_t sectorSize = bpb.bytesPerSector;
    for (std::size_t sector : order) {
        track.push_back(static_cast<std::uint8_t>(cylinder));
        track.push_back(static_cast<std::uint8_t>(head));
        track.push_back(static_cast<std::uint8_t>(sector));
        const auto first = sectors.begin() + static_cast<std::ptrdiff_t>((sector - 1) * sectorSize);
        track.insert(track.end(), first, first + static_cast<std::ptrdiff_t>(sectorSize));
    }
}

// The image's track sides in order, each read whole and streamed.
PackResult<> streamTracks(const OpenImage& image, const std::string& shown,
                          const DisketteStreamOptions& options, const StreamSink& sink) {
    const ImageBpb& bpb = image.bpb;
    const std::size_t trackSize = std::size_t{bpb.sectorsPerTrack} * bpb.bytesPerSector;
    std::vector<std::uint8_t> sectors(trackSize);
    std::vector<std::uint8_t> track;
    const std::size_t cylinders = bpbCylinders(bpb);
    std::uint64_t offset = 0;
    for (std::size_t cylinder = 0; cylinder < cylinders; ++cylinder) {
        for (std::size_t head = 0; head < bpb.headCount; ++head) {
            errno = 0;
            if (!readFullyAt(image.fd, sectors.data(), trackSize, offset)) {
                return packFailure(errno == 0
                                       ? shown + " changed while it was read: it is shorter"
                                       : "cannot read " + shown + ": " + hostErrorWords(errno));
            }
            offset += trackSize;
            const auto place = std::make_pair(static_cast<int>(cylinder), static_cast<int>(head));
            const bool swapped =
                std::find(options.swappedTracks.begin(), options.swappedTracks.end(), place) !=
                options.swappedTracks.end();
            track.clear();
            appendTrack(track, sectors, bpb, cylinder, head, swapped);
            sink(track.data(), track.size());
        }
    }
    return kDone;
}

}  // namespace

PackResult<> checkDisketteImage(const fs::path& image) {
    auto opened = openImage(image);
    if (!opened) {
        return failed(std::move(opened.error()));
    }
    closeHostFile(opened->fd);
    return kDone;
}

PackResult<> buildDisketteStream(const fs::path& image, const DisketteStreamOptions& options,
                                 const StreamSink& sink, PackWarnings* warnings) {
    auto opened = openImage(image);
    if (!opened) {
        return failed(std::move(opened.error()));
    }
    if (std::string refusal = disketteDriveRefusal(opened->bpb, kTrackBufferSize);
        !refusal.empty() && warnings != nullptr) {
        warnings->push_back(shownText(hostPathText(image)) +
                            ": regen lists, tests and extracts this package, but cannot write "
                            "its image onto a diskette drive: " +
                            refusal);
    }
    std::vector<std::uint8_t> header;
    header.push_back(kRunModeDisketteImage);
    appendLe16(header, options.headerWord);
    header.push_back(options.headerByte);
    header.insert(header.end(), opened->bootSector.begin() + kBootBpbOffset,
                  opened->bootSector.begin() + kBootBpbOffset + kBpbSize);
    putRecords(header, options.headerRecords);
    sink(header.data(), header.size());
    auto streamed = streamTracks(*opened, shownText(hostPathText(image)), options, sink);
    closeHostFile(opened->fd);
    return streamed;
}

PackResult<TreeListing> listTree(const fs::path& tree, PackWarnings& warnings) {
    const std::string shown = shownText(hostPathText(tree));
    std::error_code error;
    const fs::file_status status = fs::status(hostLongPath(tree), error);
    if (error) {
        return packFailure("cannot read " + shown + ": " + hostErrorWords(error));
    }
    if (!fs::is_directory(status)) {
        return packFailure(shown + " is not a directory");
    }
    TreeListing listing;
    TreeWalk walk{listing, warnings, {}};
    walkDirectory(walk, hostLongPath(tree), "", shownPrefixOf(tree));
    if (!walk.problems.empty()) {
        std::string text;
        for (const std::string& problem : walk.problems) {
            text += (text.empty() ? "" : "\n") + problem;
        }
        return packFailure(std::move(text));
    }
    return listing;
}

PackResult<> streamTreeListing(const TreeListing& listing, const FileSetStreamOptions& options,
                               const StreamSink& sink) {
    std::vector<std::uint8_t> header;
    header.push_back(kRunModeFileSet);
    appendLe16(header, options.flagWord ? 1 : 0);
    if (options.flagWord) {
        putRecords(header, options.headerRecords);
    }
    sink(header.data(), header.size());
    std::vector<std::uint8_t> buffer;
    for (const TreeFile& file : listing.files) {
        const std::vector<std::uint8_t> stored = encodeFileRecord(file.record);
        sink(stored.data(), stored.size());
        if (auto streamed = streamFileContents(file, sink, buffer); !streamed) {
            return streamed;
        }
    }
    return kDone;
}

PackResult<> buildFileSetStream(const fs::path& tree, const FileSetStreamOptions& options,
                                const StreamSink& sink, PackWarnings& warnings) {
    auto listing = listTree(tree, warnings);
    if (!listing) {
        return failed(std::move(listing.error()));
    }
    return streamTreeListing(*listing, options, sink);
}

}  // namespace regen
