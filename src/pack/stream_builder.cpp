// Stream builders for both kinds of package.
#include "pack/stream_builder.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <tuple>

#include "format/decoded_stream.h"
#include "format/dos_time.h"
#include "format/little_endian.h"
#include "host/host_paths.h"
#include "host/system_files.h"
#include "machine/text_codec.h"
#include "pack/dos_names.h"

namespace regen {

namespace {

constexpr std::uint8_t kDefaultAttributes = kAttributeArchive;
constexpr std::size_t kReadPiece = std::size_t{1} << 20;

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
PackResult<> streamFileContents(const std::filesystem::path& file, std::uint64_t size,
                                const StreamSink& sink, std::vector<std::uint8_t>& buffer) {
    const std::string shown = hostPathText(file);
    std::uint64_t sizeNow = 0;
    const int fd = openRegularFile(shown, sizeNow);
    if (fd < 0) {
        return packFailure("cannot read " + shown);
    }
    adviseSequentialReads(fd);
    buffer.resize(kReadPiece);
    while (size > 0) {
        const auto wanted = static_cast<std::size_t>(std::min<std::uint64_t>(size, kReadPiece));
        const long read = readFully(fd, buffer.data(), wanted);
        if (read < 0 || static_cast<std::size_t>(read) < wanted) {
            closeHostFile(fd);
            return packFailure(read < 0 ? "cannot read " + shown
                                        : shown + " changed while it was read");
        }
        sink(buffer.data(), wanted);
        size -= wanted;
    }
    closeHostFile(fd);
    return kDone;
}

// The walk of a tree: what it found, what it could not carry, and the names seen so far.
struct TreeWalk {
    TextCodec codec;
    TreeListing& listing;
    PackWarnings& warnings;
    std::vector<std::string> problems;
};

// Adds the record of one regular file, or the problems that keep it out of a package.
void listFile(TreeWalk& walk, const std::filesystem::directory_entry& entry, std::string dosPath,
              const std::string& shown) {
    const SystemEntry fileEntry = systemEntryAt(hostPathText(entry.path()), true, true);
    if (fileEntry.type == SystemEntryType::Missing) {
        walk.problems.push_back(shown + ": cannot be read");
        return;
    }
    if (fileEntry.size > 0x7FFFFFFF) {
        walk.problems.push_back(shown + ": 2 GiB or larger; a package file holds less");
        return;
    }
    if (dosPath.size() > kMaxRecordPath) {
        walk.problems.push_back(shown + ": the path is too long for a package (at most " +
                                std::to_string(kMaxRecordPath) + " bytes in Shift-JIS)");
        return;
    }
    TreeFile file;
    file.path = entry.path();
    file.record.path = std::move(dosPath);
    std::tie(file.record.dosDate, file.record.dosTime) = hostTimeToDos(fileEntry.modified);
    file.record.attributes = attributesOf(fileEntry);
    file.record.size = static_cast<std::int32_t>(fileEntry.size);
    walk.listing.files.push_back(std::move(file));
}

// The DOS form of one entry's name, or nothing after noting why it has none.
std::optional<std::string> dosNameOf(TreeWalk& walk, const std::string& name,
                                     const std::string& shown) {
    auto dosName = utf8ToShiftJis(walk.codec, name);
    if (!dosName) {
        walk.problems.push_back(shown + ": the name has no Shift-JIS (code page 932) form");
        return std::nullopt;
    }
    if (auto problem = dosNameProblem(*dosName)) {
        walk.problems.push_back(shown + ": " + *problem);
        return std::nullopt;
    }
    return dosName;
}

// Siblings whose names DOS would take for one (they differ only in letter case), each pair once.
void noteCaseCollisions(TreeWalk& walk, std::vector<std::pair<std::string, std::string>>& keys) {
    std::sort(keys.begin(), keys.end());
    for (std::size_t k = 1; k < keys.size(); ++k) {
        if (keys[k].first == keys[k - 1].first) {
            walk.problems.push_back(keys[k - 1].second + " and " + keys[k].second +
                                    ": the names differ only in letter case, and DOS takes them "
                                    "for one");
        }
    }
}

void walkDirectory(TreeWalk& walk, const std::filesystem::path& directory,
                   const std::string& dosPrefix, const std::string& shownPrefix) {
    std::vector<std::filesystem::directory_entry> entries;
    std::error_code error;
    for (std::filesystem::directory_iterator it(directory, error), end; !error && it != end;
         it.increment(error)) {
        entries.push_back(*it);
    }
    if (error) {
        walk.problems.push_back((shownPrefix.empty() ? hostPathText(directory) : shownPrefix) +
                                ": the directory cannot be read");
        return;
    }
    std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
        return a.path().filename() < b.path().filename();
    });
    if (entries.empty() && !dosPrefix.empty()) {
        walk.warnings.push_back("empty directory " + shownPrefix +
                                " is not kept: a package holds files only");
    }
    std::vector<std::pair<std::string, std::string>> keys;  // DOS key, shown path
    for (const auto& entry : entries) {
        const std::string name = hostPathText(entry.path().filename());
        const std::string shown = shownPrefix + name;
        if (entry.is_symlink()) {
            walk.warnings.push_back("link " + shown + " is not kept: a package holds files only");
            continue;
        }
        const bool directoryEntry = entry.is_directory();
        if (!directoryEntry && !entry.is_regular_file()) {
            walk.warnings.push_back(shown + " is not a regular file and is not kept");
            continue;
        }
        auto dosName = dosNameOf(walk, name, shown);
        if (dosName) {
            keys.emplace_back(dosNameKey(*dosName), shown);
        }
        // A name that DOS cannot hold is reported; what lies below it is still looked at.
        const std::string dosPath = dosPrefix + dosName.value_or("?");
        if (directoryEntry) {
            walkDirectory(walk, entry.path(), dosPath + "\\", shown + "/");
        } else if (dosName) {
            listFile(walk, entry, dosPath, shown);
        }
    }
    noteCaseCollisions(walk, keys);
}

PackResult<std::vector<std::uint8_t>> readWholeFile(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        return packFailure("cannot read " + hostPathText(file));
    }
    return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

std::pair<std::uint16_t, std::uint16_t> hostTimeToDos(std::time_t when) {
    const std::tm local = hostLocalTime(when);
    int year = local.tm_year + 1900;
    if (year < kDosFirstYear) {
        return {packDosDate(kDosFirstYear, 1, 1), packDosTime(0, 0, 0)};
    }
    if (year > kDosLastYear) {
        return {packDosDate(kDosLastYear, 12, 31), packDosTime(23, 59, 58)};
    }
    return {packDosDate(year, local.tm_mon + 1, local.tm_mday),
            packDosTime(local.tm_hour, local.tm_min, std::min(local.tm_sec, 59))};
}

namespace {

// The boot sector's parameters of an image, checked against its size.
PackResult<ImageBpb> imageParameters(const std::filesystem::path& image,
                                     const std::vector<std::uint8_t>& bytes) {
    if (bytes.size() < 512) {
        return packFailure(hostPathText(image) + " is too small for a diskette image");
    }
    ImageBpb bpb = parseImageBpb(bytes.data() + kBootBpbOffset);
    if (bpb.bytesPerSector == 0 || bpb.sectorsPerTrack == 0 || bpb.headCount == 0 ||
        bpb.totalSectors == 0) {
        return packFailure(hostPathText(image) +
                           " has no usable boot sector (sector size, sectors per track, heads "
                           "and total sectors must not be 0)");
    }
    const std::size_t cylinders = bpbCylinders(bpb);
    const std::size_t needed =
        cylinders * bpb.headCount * bpb.sectorsPerTrack * std::size_t{bpb.bytesPerSector};
    if (cylinders == 0 || bytes.size() < needed) {
        return packFailure(hostPathText(image) + " is shorter than its boot sector says");
    }
    return bpb;
}

// One track side as the stream holds it: each sector behind its header, sectors 1 and 2 in the
// wrong order when the options ask for it.
void appendTrack(std::vector<std::uint8_t>& track, const std::vector<std::uint8_t>& bytes,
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
        std::size_t offset =
            ((cylinder * bpb.headCount + head) * bpb.sectorsPerTrack + sector - 1) * sectorSize;
        track.insert(track.end(), bytes.begin() + offset, bytes.begin() + offset + sectorSize);
    }
}

}  // namespace

PackResult<> buildDisketteStream(const std::filesystem::path& image,
                                 const DisketteStreamOptions& options, const StreamSink& sink,
                                 PackWarnings* warnings) {
    auto read = readWholeFile(image);
    if (!read) {
        return failed(std::move(read.error()));
    }
    const std::vector<std::uint8_t>& bytes = *read;
    auto parameters = imageParameters(image, bytes);
    if (!parameters) {
        return failed(std::move(parameters.error()));
    }
    const ImageBpb& bpb = *parameters;
    if (std::string refusal = disketteDriveRefusal(bpb, kTrackBufferSize);
        !refusal.empty() && warnings != nullptr) {
        warnings->push_back(hostPathText(image) +
                            ": regen lists, tests and extracts this package, but cannot write "
                            "its image onto a diskette drive: " +
                            refusal);
    }
    std::vector<std::uint8_t> header;
    header.push_back(kRunModeDisketteImage);
    appendLe16(header, options.headerWord);
    header.push_back(options.headerByte);
    header.insert(header.end(), bytes.begin() + kBootBpbOffset,
                  bytes.begin() + kBootBpbOffset + kBpbSize);
    putRecords(header, options.headerRecords);
    sink(header.data(), header.size());

    std::vector<std::uint8_t> track;
    const std::size_t cylinders = bpbCylinders(bpb);
    for (std::size_t cylinder = 0; cylinder < cylinders; ++cylinder) {
        for (std::size_t head = 0; head < bpb.headCount; ++head) {
            const auto place = std::make_pair(static_cast<int>(cylinder), static_cast<int>(head));
            const bool swapped =
                std::find(options.swappedTracks.begin(), options.swappedTracks.end(), place) !=
                options.swappedTracks.end();
            track.clear();
            appendTrack(track, bytes, bpb, cylinder, head, swapped);
            sink(track.data(), track.size());
        }
    }
    return kDone;
}

PackResult<TreeListing> listTree(const std::filesystem::path& tree, PackWarnings& warnings) {
    if (!std::filesystem::is_directory(tree)) {
        return packFailure(hostPathText(tree) + " is not a directory");
    }
    TreeListing listing;
    TreeWalk walk{{}, listing, warnings, {}};
    if (!textCodecReady(walk.codec)) {
        return packFailure("this system cannot convert to code page 932 (Shift-JIS)");
    }
    walkDirectory(walk, hostLongPath(tree), "", "");
    if (!walk.problems.empty()) {
        std::string text = hostPathText(tree) + " holds " + std::to_string(walk.problems.size()) +
                           (walk.problems.size() == 1 ? " name" : " names") +
                           " that a DOS package cannot carry:";
        for (const std::string& problem : walk.problems) {
            text += "\n  " + problem;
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
        const auto size = static_cast<std::uint64_t>(file.record.size);
        if (auto streamed = streamFileContents(file.path, size, sink, buffer); !streamed) {
            return streamed;
        }
    }
    return kDone;
}

PackResult<> buildFileSetStream(const std::filesystem::path& tree,
                                const FileSetStreamOptions& options, const StreamSink& sink,
                                PackWarnings& warnings) {
    auto listing = listTree(tree, warnings);
    if (!listing) {
        return failed(std::move(listing.error()));
    }
    return streamTreeListing(*listing, options, sink);
}

}  // namespace regen
