// Stream builders for both kinds of package.
#include "pack/stream_builder.h"

#include <sys/stat.h>
#include <sys/xattr.h>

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
#include "platform/text_codec.h"

namespace regen {

namespace {

constexpr std::uint8_t kDefaultAttributes = kAttributeArchive;

void putRecords(std::vector<std::uint8_t>& out, int count) {
    out.push_back(static_cast<std::uint8_t>(count));
    for (int record = 0; record < count; ++record) {
        for (std::size_t at = 0; at < kHeaderRecordSize; ++at) {
            out.push_back(static_cast<std::uint8_t>(record * 16 + at));
        }
    }
}

std::uint8_t attributesOf(const std::filesystem::path& file, const struct stat& fileStat) {
    std::uint8_t attributes = kDefaultAttributes;
    char text[32];
    ssize_t length = ::getxattr(file.c_str(), kDosAttributeXattr, text, sizeof text);
    if (length > 0) {
        attributes = parseDosAttributeText(std::string_view(text, static_cast<std::size_t>(length)))
                         .value_or(kDefaultAttributes);
    }
    if ((fileStat.st_mode & S_IWUSR) == 0) {
        attributes |= kAttributeReadOnly;
    }
    return attributes & kFileAttributes;
}

PackResult<> streamFileContents(const std::filesystem::path& file, std::uint64_t size,
                                const StreamSink& sink) {
    std::FILE* in = std::fopen(file.c_str(), "rb");
    if (in == nullptr) {
        return packFailure("cannot read " + file.string());
    }
    std::array<std::uint8_t, 1 << 16> chunk;
    while (size > 0) {
        std::size_t wanted = static_cast<std::size_t>(std::min<std::uint64_t>(size, chunk.size()));
        if (std::fread(chunk.data(), 1, wanted, in) != wanted) {
            std::fclose(in);
            return packFailure(file.string() + " changed while it was read");
        }
        sink(chunk.data(), wanted);
        size -= wanted;
    }
    std::fclose(in);
    return kDone;
}

struct TreeWalk {
    TextCodec codec;
    const StreamSink& sink;
    PackWarnings& warnings;
};

// The record of one regular file of the tree and its contents, into the stream.
PackResult<> streamFile(TreeWalk& walk, const std::filesystem::directory_entry& entry,
                        const std::string& dosPath, const std::string& shown) {
    struct stat fileStat {};
    if (::stat(entry.path().c_str(), &fileStat) != 0) {
        return packFailure("cannot read " + shown);
    }
    if (fileStat.st_size > 0x7FFFFFFF) {
        return packFailure(shown + " is 2 GiB or larger; a package file holds less");
    }
    FileRecord record;
    record.path = dosPath;
    if (record.path.size() > kMaxRecordPath) {
        return packFailure("the path " + shown + " is too long for a package (at most " +
                           std::to_string(kMaxRecordPath) + " bytes in Shift-JIS)");
    }
    std::tie(record.dosDate, record.dosTime) = hostTimeToDos(fileStat.st_mtime);
    record.attributes = attributesOf(entry.path(), fileStat);
    record.size = static_cast<std::int32_t>(fileStat.st_size);
    std::vector<std::uint8_t> stored = encodeFileRecord(record);
    walk.sink(stored.data(), stored.size());
    return streamFileContents(entry.path(), static_cast<std::uint64_t>(fileStat.st_size),
                              walk.sink);
}

PackResult<> walkDirectory(TreeWalk& walk, const std::filesystem::path& directory,
                           const std::string& dosPrefix, const std::string& shownPrefix) {
    std::vector<std::filesystem::directory_entry> entries;
    std::error_code error;
    for (std::filesystem::directory_iterator it(directory, error), end; !error && it != end;
         it.increment(error)) {
        entries.push_back(*it);
    }
    if (error) {
        return packFailure("cannot read the directory " + directory.string());
    }
    std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
        return a.path().filename() < b.path().filename();
    });
    if (entries.empty() && !dosPrefix.empty()) {
        walk.warnings.push_back("empty directory " + shownPrefix +
                                " is not kept: a package holds files only");
    }
    for (const auto& entry : entries) {
        std::string name = entry.path().filename().string();
        std::string shown = shownPrefix + name;
        auto dosName = utf8ToShiftJis(walk.codec, name);
        if (!dosName) {
            return packFailure("the name " + shown + " has no Shift-JIS (code page 932) form");
        }
        PackResult<> walked = kDone;
        if (entry.is_symlink()) {
            walk.warnings.push_back("link " + shown + " is not kept: a package holds files only");
        } else if (entry.is_directory()) {
            walked = walkDirectory(walk, entry.path(), dosPrefix + *dosName + "\\", shown + "/");
        } else if (!entry.is_regular_file()) {
            walk.warnings.push_back(shown + " is not a regular file and is not kept");
        } else {
            walked = streamFile(walk, entry, dosPrefix + *dosName, shown);
        }
        if (!walked) {
            return walked;
        }
    }
    return kDone;
}

PackResult<std::vector<std::uint8_t>> readWholeFile(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        return packFailure("cannot read " + file.string());
    }
    return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

std::pair<std::uint16_t, std::uint16_t> hostTimeToDos(std::time_t when) {
    std::tm local{};
    localtime_r(&when, &local);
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
        return packFailure(image.string() + " is too small for a diskette image");
    }
    ImageBpb bpb = parseImageBpb(bytes.data() + kBootBpbOffset);
    if (bpb.bytesPerSector == 0 || bpb.sectorsPerTrack == 0 || bpb.headCount == 0 ||
        bpb.totalSectors == 0) {
        return packFailure(image.string() +
                           " has no usable boot sector (sector size, sectors per track, heads "
                           "and total sectors must not be 0)");
    }
    const std::size_t cylinders = bpbCylinders(bpb);
    const std::size_t needed =
        cylinders * bpb.headCount * bpb.sectorsPerTrack * std::size_t{bpb.bytesPerSector};
    if (cylinders == 0 || bytes.size() < needed) {
        return packFailure(image.string() + " is shorter than its boot sector says");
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
                                 const DisketteStreamOptions& options, const StreamSink& sink) {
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

PackResult<> buildFileSetStream(const std::filesystem::path& tree,
                                const FileSetStreamOptions& options, const StreamSink& sink,
                                PackWarnings& warnings) {
    if (!std::filesystem::is_directory(tree)) {
        return packFailure(tree.string() + " is not a directory");
    }
    TreeWalk walk{{}, sink, warnings};
    if (!textCodecReady(walk.codec)) {
        return packFailure("this system cannot convert to code page 932 (Shift-JIS)");
    }
    std::vector<std::uint8_t> header;
    header.push_back(kRunModeFileSet);
    appendLe16(header, options.flagWord ? 1 : 0);
    if (options.flagWord) {
        putRecords(header, options.headerRecords);
    }
    sink(header.data(), header.size());
    return walkDirectory(walk, tree, "", "");
}

}  // namespace regen
