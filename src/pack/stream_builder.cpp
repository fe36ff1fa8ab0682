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
#include "pack/volume_writer.h"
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

void streamFileContents(const std::filesystem::path& file, std::uint64_t size,
                        const StreamSink& sink) {
    std::FILE* in = std::fopen(file.c_str(), "rb");
    if (in == nullptr) {
        throw PackError("cannot read " + file.string());
    }
    std::array<std::uint8_t, 1 << 16> chunk;
    while (size > 0) {
        std::size_t wanted = static_cast<std::size_t>(std::min<std::uint64_t>(size, chunk.size()));
        if (std::fread(chunk.data(), 1, wanted, in) != wanted) {
            std::fclose(in);
            throw PackError(file.string() + " changed while it was read");
        }
        sink(chunk.data(), wanted);
        size -= wanted;
    }
    std::fclose(in);
}

struct TreeWalk {
    TextCodec codec;
    const StreamSink& sink;
    PackWarnings& warnings;
};

void walkDirectory(TreeWalk& walk, const std::filesystem::path& directory,
                   const std::string& dosPrefix, const std::string& shownPrefix) {
    std::vector<std::filesystem::directory_entry> entries;
    for (const auto& entry : std::filesystem::directory_iterator(directory)) {
        entries.push_back(entry);
    }
    std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
        return a.path().filename() < b.path().filename();
    });
    if (entries.empty() && !dosPrefix.empty()) {
        walk.warnings.push_back("empty directory " + shownPrefix +
                                " is not kept: a package "
                                "holds files only");
    }
    for (const auto& entry : entries) {
        std::string name = entry.path().filename().string();
        std::string shown = shownPrefix + name;
        auto dosName = utf8ToShiftJis(walk.codec, name);
        if (!dosName) {
            throw PackError("the name " + shown + " has no Shift-JIS (code page 932) form");
        }
        if (entry.is_symlink()) {
            walk.warnings.push_back("link " + shown + " is not kept: a package holds files only");
            continue;
        }
        if (entry.is_directory()) {
            walkDirectory(walk, entry.path(), dosPrefix + *dosName + "\\", shown + "/");
            continue;
        }
        if (!entry.is_regular_file()) {
            walk.warnings.push_back(shown + " is not a regular file and is not kept");
            continue;
        }
        struct stat fileStat {};
        if (::stat(entry.path().c_str(), &fileStat) != 0) {
            throw PackError("cannot read " + shown);
        }
        if (fileStat.st_size > 0x7FFFFFFF) {
            throw PackError(shown + " is 2 GiB or larger; a package file holds less");
        }
        FileRecord record;
        record.path = dosPrefix + *dosName;
        if (record.path.size() > kMaxRecordPath) {
            throw PackError("the path " + shown + " is too long for a package (at most " +
                            std::to_string(kMaxRecordPath) + " bytes in Shift-JIS)");
        }
        std::tie(record.dosDate, record.dosTime) = hostTimeToDos(fileStat.st_mtime);
        record.attributes = attributesOf(entry.path(), fileStat);
        record.size = static_cast<std::int32_t>(fileStat.st_size);
        std::vector<std::uint8_t> stored = encodeFileRecord(record);
        walk.sink(stored.data(), stored.size());
        streamFileContents(entry.path(), static_cast<std::uint64_t>(fileStat.st_size), walk.sink);
    }
}

std::vector<std::uint8_t> readWholeFile(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        throw PackError("cannot read " + file.string());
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

void buildDisketteStream(const std::filesystem::path& image, const DisketteStreamOptions& options,
                         const StreamSink& sink) {
    std::vector<std::uint8_t> bytes = readWholeFile(image);
    if (bytes.size() < 512) {
        throw PackError(image.string() + " is too small for a diskette image");
    }
    ImageBpb bpb = parseImageBpb(bytes.data() + kBootBpbOffset);
    if (bpb.bytesPerSector == 0 || bpb.sectorsPerTrack == 0 || bpb.headCount == 0 ||
        bpb.totalSectors == 0) {
        throw PackError(image.string() +
                        " has no usable boot sector (sector size, sectors per track, heads and "
                        "total sectors must not be 0)");
    }
    const std::size_t sectorSize = bpb.bytesPerSector;
    const std::size_t cylinders = bpb.totalSectors / bpb.sectorsPerTrack / bpb.headCount;
    const std::size_t needed = cylinders * bpb.headCount * bpb.sectorsPerTrack * sectorSize;
    if (cylinders == 0 || bytes.size() < needed) {
        throw PackError(image.string() + " is shorter than its boot sector says");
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
    for (std::size_t cylinder = 0; cylinder < cylinders; ++cylinder) {
        for (std::size_t head = 0; head < bpb.headCount; ++head) {
            std::vector<std::size_t> order(bpb.sectorsPerTrack);
            for (std::size_t sector = 0; sector < order.size(); ++sector) {
                order[sector] = sector + 1;
            }
            bool swapped =
                std::find(options.swappedTracks.begin(), options.swappedTracks.end(),
                          std::make_pair(static_cast<int>(cylinder), static_cast<int>(head))) !=
                options.swappedTracks.end();
            if (swapped && order.size() >= 2) {
                std::swap(order[0], order[1]);
            }
            track.clear();
            for (std::size_t sector : order) {
                track.push_back(static_cast<std::uint8_t>(cylinder));
                track.push_back(static_cast<std::uint8_t>(head));
                track.push_back(static_cast<std::uint8_t>(sector));
                std::size_t offset =
                    ((cylinder * bpb.headCount + head) * bpb.sectorsPerTrack + sector - 1) *
                    sectorSize;
                track.insert(track.end(), bytes.begin() + offset,
                             bytes.begin() + offset + sectorSize);
            }
            sink(track.data(), track.size());
        }
    }
}

void buildFileSetStream(const std::filesystem::path& tree, const FileSetStreamOptions& options,
                        const StreamSink& sink, PackWarnings& warnings) {
    if (!std::filesystem::is_directory(tree)) {
        throw PackError(tree.string() + " is not a directory");
    }
    std::vector<std::uint8_t> header;
    header.push_back(kRunModeFileSet);
    appendLe16(header, options.flagWord ? 1 : 0);
    if (options.flagWord) {
        putRecords(header, options.headerRecords);
    }
    sink(header.data(), header.size());
    TreeWalk walk{{}, sink, warnings};
    if (!textCodecReady(walk.codec)) {
        throw PackError("this system cannot convert to code page 932 (Shift-JIS)");
    }
    walkDirectory(walk, tree, "", "");
}

}  // namespace regen
