// The fuzz targets' shared memory host, package framing, runs and checks.
#include "fuzz_support.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>

#include "cli/host_command_line.h"
#include "format/boot_sector.h"
#include "format/crc32.h"
#include "format/data_block.h"
#include "format/decoded_stream.h"
#include "format/dos_time.h"
#include "format/little_endian.h"
#include "format/volume_frame.h"
#include "pack/package.h"

namespace regen::fuzz {

// Callers count on this not returning: `fileBytes`-style results and optionals are used right
// after a failed check has reported. abort() need not flush open streams, so the text is flushed
// first.
void reportFinding(const std::string& text) {
    std::fprintf(stderr, "\n==regen fuzz finding== %s\n", text.c_str());
    std::fflush(stderr);
    std::abort();
}

// The variable is read and split once, on the first call, so changing the environment later has no
// effect. Names must match exactly, since spaces around a comma are kept. "a,b" gives "a" and "b",
// and an unset variable gives an empty list.
bool knownFinding(std::string_view name) {
    static const std::vector<std::string> known = [] {
        std::vector<std::string> names;
        const char* value = std::getenv("REGEN_FUZZ_KNOWN");
        for (std::string_view rest = value == nullptr ? "" : value; !rest.empty();) {
            std::size_t comma = rest.find(',');
            names.emplace_back(rest.substr(0, comma));
            // The last name has no comma after it. npos + 1 would wrap to 0 and hand back the same
            // text for ever, so that case ends the loop with an empty rest.
            rest = comma == std::string_view::npos ? "" : rest.substr(comma + 1);
        }
        return names;
    }();
    return std::find(known.begin(), known.end(), name) != known.end();
}

std::string workPath(std::string_view name) {
    std::string path(kWork);
    path += '/';
    path += name;
    return path;
}

void prepareHost(MemoryHost& host) {
    host.addDirectory(kWork);
}

// Notes where the bytes that are not zeros lie, without copying them: the blocks point into the
// callers' pieces, which must outlive the result. A piece of 1300 bytes with content in bytes 512
// to 1023 alone gives one block of 512 bytes at 512 and a size of 1300.
SparseFile sparseFileOf(std::initializer_list<std::string_view> pieces) {
    static constexpr std::size_t kBlock = 512;
    static constexpr char kZeros[kBlock] = {};
    SparseFile file;
    for (std::string_view piece : pieces) {
        for (std::size_t done = 0; done < piece.size(); done += kBlock) {
            // Blocks are counted from the start of each piece, not of the file, and the last one
            // of a piece may be shorter than 512 bytes.
            const std::size_t length = std::min(kBlock, piece.size() - done);
            if (std::memcmp(piece.data() + done, kZeros, length) == 0) {
                continue;
            }
            const std::uint64_t at = file.size + done;
            auto& blocks = file.blocks;
            // Growing the last block needs both tests. The end of one piece and the start of the
            // next touch in the file but usually lie in different buffers, and one view cannot
            // span the two.
            if (!blocks.empty() && blocks.back().first + blocks.back().second.size() == at &&
                blocks.back().second.data() + blocks.back().second.size() == piece.data() + done) {
                blocks.back().second = {blocks.back().second.data(),
                                        blocks.back().second.size() + length};
            } else {
                blocks.emplace_back(at, piece.substr(done, length));
            }
        }
        // The size grows by the whole piece, zeros included, so a file that ends in zeros keeps
        // its length even though no block records them.
        file.size += piece.size();
    }
    return file;
}

// Replaces the contents of a file, making the file if it is not there. Write permission is granted
// first, so that a file an earlier call left read-only can be opened, and the permission asked for
// is set at the end, after the writing.
void rewriteFile(MemoryHost& host, std::string_view path, const SparseFile& bytes, bool writable) {
    host.setWritable(path, true);
    auto file = host.openFile(kWorkingDirectory, path, HostOpen::ImageWrite);
    if (!file) {
        host.addFile(path, "");
        file = host.openFile(kWorkingDirectory, path, HostOpen::ImageWrite);
    }
    // Emptied first, the file then takes only the blocks that are not zeros.
    bool written = file && host.setSize(*file, 0) && host.setSize(*file, bytes.size);
    // The gaps between blocks are left to the growing `setSize`, so they must read as zeros. After
    // the first failure `written` stays false and no further block is tried.
    for (const auto& [at, block] : bytes.blocks) {
        written = written && static_cast<bool>(host.writeAt(*file, block.data(), block.size(), at));
    }
    // Closed before a failure is reported and before the permission changes, so the harness's own
    // handle does not show up in the open count that `runRegen` checks.
    if (file) {
        host.closeFile(*file);
    }
    if (!written) {
        reportFinding("the harness cannot write " + std::string(path));
    }
    host.setWritable(path, writable);
}

void rewriteFile(MemoryHost& host, std::string_view path,
                 std::initializer_list<std::string_view> pieces, bool writable) {
    // The sparse file built here holds views of the pieces. They need to live only until this call
    // returns, so temporaries are fine as arguments.
    rewriteFile(host, path, sparseFileOf(pieces), writable);
}

// Compares one range and says nothing about what follows it, so a longer file still matches;
// `fileHolds` adds the size test. With empty `bytes` the answer is true for any file that opens.
bool fileHoldsAt(MemoryHost& host, std::string_view path, std::uint64_t offset,
                 std::string_view bytes) {
    auto file = host.openFile(kWorkingDirectory, path, HostOpen::Look);
    if (!file) {
        return false;
    }
    char chunk[16384];
    bool same = true;
    for (std::size_t done = 0; same && done < bytes.size();) {
        // Reading in chunks keeps the comparison from copying the whole file. 20000 bytes are
        // compared as 16384 and then 3616.
        const std::size_t wanted = std::min(sizeof chunk, bytes.size() - done);
        auto got = host.readAt(*file, chunk, wanted, offset + done);
        // A read that fails or comes up short counts as a difference, which is how a file that
        // ends too early is noticed.
        same = got && *got == wanted && bytes.compare(done, wanted, chunk, wanted) == 0;
        done += wanted;
    }
    host.closeFile(*file);
    return same;
}

// The pieces are compared back to back, each at the sum of the sizes before it.
bool fileHolds(MemoryHost& host, std::string_view path,
               std::initializer_list<std::string_view> pieces) {
    std::uint64_t at = 0;
    for (std::string_view piece : pieces) {
        if (!fileHoldsAt(host, path, at, piece)) {
            return false;
        }
        at += piece.size();
    }
    // This refuses a file with extra bytes at its end. An absent size never equals a number, so
    // with no pieces at all the answer is true for an existing empty file and false for a missing
    // one.
    return fileSize(host, path) == at;
}

// Anything that is not a plain file has no size here, so a directory gives the same answer as a
// missing path.
std::optional<std::uint64_t> fileSize(MemoryHost& host, std::string_view path) {
    auto status = host.status(kWorkingDirectory, path, false);
    if (!status || status->type != HostEntryType::File) {
        return std::nullopt;
    }
    return status->size;
}

// The check goes one way: a listed name that is not allowed aborts the run, while an allowed name
// that is absent is no finding.
void expectOnlyNames(MemoryHost& host, std::string_view path,
                     const std::vector<std::string>& allowed, std::string_view context) {
    for (const std::string& name : host.names(path)) {
        if (std::find(allowed.begin(), allowed.end(), name) == allowed.end()) {
            std::string where(path);
            reportFinding(std::string(context) + ": written outside the target: " +
                          (where == "/" ? "" : where) + "/" + name);
        }
    }
}

// A missing entry and an empty file both come back as an empty string. Where the difference
// matters, use `stampOf`, whose `present` tells them apart.
std::string fileBytes(MemoryHost& host, std::string_view path) {
    auto entry = host.entry(path);
    return entry ? std::move(entry->bytes) : std::string();
}

// Takes a snapshot to compare before and after a run. A missing path leaves the stamp at its
// defaults, so two stamps of a missing path are alike.
FileStamp stampOf(MemoryHost& host, std::string_view path) {
    FileStamp stamp;
    auto status = host.status(kWorkingDirectory, path, false);
    if (!status) {
        return stamp;
    }
    stamp.present = true;
    stamp.modified = status->modified;
    stamp.bytes = fileBytes(host, path);
    return stamp;
}

// Runs the encoder over a whole stream: begin, feed the bytes, end. `options` is a copy, so the
// change to one thread stays inside this call.
std::string encodeStream(std::string_view stream, BlockEncoderOptions options) {
    // Threads code the same blocks as one; starting them for every input costs more than the
    // coding of a small stream.
    options.threads = 1;
    // The encoder's output function holds a reference to this string, so it is declared before the
    // encoder and outlives it.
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
    // The section is taken as complete only after this call, so it must come before the return.
    endDataSection(encoder);
    return section;
}

std::string storeStream(std::string_view stream, std::uint16_t scrambleWord) {
    std::string section;
    storeStream(stream, scrambleWord, section);
    return section;
}

// Builds a data section without compressing: a four-byte header, then blocks of length, scrambled
// payload and CRC. For "abc" the payload is a two-byte run header and three bytes, so the block
// takes 2 + 5 + 4 = 11 bytes and the section 15. An empty stream gives the header alone.
void storeStream(std::string_view stream, std::uint16_t scrambleWord, std::string& section) {
    // The caller's buffer is emptied first, so `stream` must not be a view into `section`.
    section.clear();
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
            // The run length is split over two bytes, its high bits sharing the first with the
            // header mark. A run of 300, or 0x12C, puts 1 beside the mark and 0x2C in the second
            // byte.
            payload += static_cast<char>(kRunTwoByteHeader | (run.size() >> 8));
            payload += static_cast<char>(run.size() & 0xFF);
            payload += run;
        }
        auto* bytes = reinterpret_cast<std::uint8_t*>(payload.data());
        // Scrambling is done in place and must come before the CRC, which covers the payload as it
        // is stored.
        scramblePayload(bytes, payload.size(), scrambleWord);
        std::string length;
        appendLe16(length, static_cast<std::uint16_t>(payload.size()));
        // The CRC starts over the two length bytes and carries on through the payload, as if both
        // were one range. `rewriteBlockSums` computes the same sum in one step.
        std::uint32_t crc = crc32Update(reinterpret_cast<const std::uint8_t*>(length.data()), 2, 0);
        crc = crc32Update(bytes, payload.size(), crc);
        section += length;
        section += payload;
        appendLe32(section, crc);
    }
}

// Gives altered blocks correct sums, so that an input gets past the CRC check to the code behind
// it. Lengths and payloads stay as they are, and the section keeps its size.
void rewriteBlockSums(std::string& dataSection) {
    auto* bytes = reinterpret_cast<std::uint8_t*>(dataSection.data());
    const std::size_t size = dataSection.size();
    std::size_t at = kSectionHeaderSize;
    // Each round moves on by at least the length field and the CRC, so even blocks of length 0
    // bring the walk to an end.
    while (at + kBlockLengthSize <= size) {
        const std::size_t length = readLe16(bytes + at);
        const std::size_t crcAt = at + kBlockLengthSize + length;
        // A length that reaches past the end leaves no place for a CRC. The walk stops there, with
        // the blocks before it already summed and the rest untouched.
        if (crcAt + kBlockCrcSize > size) {
            return;
        }
        writeLe32(bytes + crcAt, crc32Update(bytes + at, kBlockLengthSize + length, 0));
        at = crcAt + kBlockCrcSize;
    }
}

// The number in a file name is one less than the volume's: a count of 3 gives the program's name,
// PKG1.DAT and PKG2.DAT. Volume n is therefore at index n - 1.
std::vector<std::string> volumeNames(int count) {
    std::vector<std::string> names{std::string(kProgramName)};
    for (int k = 2; k <= count; ++k) {
        names.push_back("PKG" + std::to_string(k - 1) + ".DAT");
    }
    return names;
}

namespace {

// What comes before a volume's script and data (its prefix and header) and after them (its
// trailer), as the builder's volume writer frames volume `number` of `count`.
struct VolumeFrameBytes {
    // Ends with the CRC of the prefix, the volume's number and count, and the time stamp.
    std::string head;
    // Holds the script size and the data size, then the CRC over everything in the volume before
    // that CRC.
    std::string trailer;
};

// Makes the frame without copying the script or data. The caller has to write head, script, data
// and trailer in just that order, since the last CRC is computed over them so.
VolumeFrameBytes volumeFrame(const std::vector<std::uint8_t>& prefix, int number, int count,
                             std::string_view script, std::string_view data) {
    VolumeFrameBytes frame;
    frame.head.assign(prefix.begin(), prefix.end());
    // This pointer is good only until `frame.head` grows. The sum in the next statement is an
    // argument, so it is finished before the append can move the string's bytes.
    const auto* head = reinterpret_cast<const std::uint8_t*>(frame.head.data());
    appendLe32(frame.head, crc32Update(head, frame.head.size(), 0));
    // Number and count take one byte each. An empty prefix, as the later volumes have, still gets
    // its CRC in front of them.
    frame.head += static_cast<char>(number);
    frame.head += static_cast<char>(count);
    appendLe32(frame.head, kTimeStamp);
    appendLe32(frame.trailer, static_cast<std::uint32_t>(script.size()));
    appendLe32(frame.trailer, static_cast<std::uint32_t>(data.size()));
    // One CRC runs across the four pieces. The trailer holds just its two sizes at this point, so
    // the sum covers them but not itself.
    std::uint32_t crc = 0;
    for (std::string_view piece :
         {std::string_view(frame.head), script, data, std::string_view(frame.trailer)}) {
        crc = crc32Update(reinterpret_cast<const std::uint8_t*>(piece.data()), piece.size(), crc);
    }
    appendLe32(frame.trailer, crc);
    return frame;
}

// Calls `take(number, frame, script, data)` for every volume of a package, volume 1 first;
// false, and nothing called, where the builder refuses the splits.
template <typename Take>
bool forEachVolume(const std::vector<std::uint8_t>& prefix, std::string_view script,
                   std::string_view dataSection, const std::vector<std::uint64_t>& splits,
                   Take take) {
    // The builder refuses splits that fall, or end, outside the data section.
    if (!std::is_sorted(splits.begin(), splits.end()) ||
        splits.size() + 1 > static_cast<std::size_t>(kMaxVolumes) ||
        (!splits.empty() && splits.back() > dataSection.size())) {
        return false;
    }
    // A named empty vector lets the choice further down bind to a reference, so the real prefix is
    // not copied for each volume.
    static const std::vector<std::uint8_t> noPrefix;
    const auto count = static_cast<int>(splits.size() + 1);
    for (int number = 1; number <= count; ++number) {
        // Volume n runs from split n - 2 to split n - 1. Splits 100 and 250 of a 400-byte section
        // give 0 to 100, 100 to 250 and 250 to 400. Two equal splits give a volume without data.
        const std::size_t begin = number == 1 ? 0 : splits[number - 2];
        const std::size_t end =
            number == count ? dataSection.size() : static_cast<std::size_t>(splits[number - 1]);
        const std::string_view data = dataSection.substr(begin, end - begin);
        // The prefix and the script go into volume 1 alone; later volumes carry a script size of
        // 0.
        const std::string_view ownScript = number == 1 ? script : std::string_view();
        // The frame is a temporary that lives until `take` returns, so `take` must copy or write
        // what it wants to keep.
        take(number, volumeFrame(number == 1 ? prefix : noPrefix, number, count, ownScript, data),
             ownScript, data);
    }
    return true;
}

}  // namespace

// Joins each volume into one string, for callers that go on to change its bytes. The volumes
// arrive in order, so index 0 is volume 1 and the number is not needed. Without splits there is
// still one volume.
std::optional<std::vector<std::string>> frameVolumes(const std::vector<std::uint8_t>& prefix,
                                                     std::string_view script,
                                                     std::string_view dataSection,
                                                     const std::vector<std::uint64_t>& splits) {
    std::vector<std::string> volumes;
    const bool framed = forEachVolume(
        prefix, script, dataSection, splits,
        [&](int, const VolumeFrameBytes& frame, std::string_view ownScript, std::string_view data) {
            std::string volume = frame.head;
            volume += ownScript;
            volume += data;
            volume += frame.trailer;
            volumes.push_back(std::move(volume));
        });
    if (!framed) {
        return std::nullopt;
    }
    return volumes;
}

// Writes the pieces of each volume straight to the host instead of joining them first, so long
// stretches of zeros cost little. The paths come back with volume 1 first.
std::optional<std::vector<std::string>> writePackage(MemoryHost& host, std::string_view directory,
                                                     const std::vector<std::uint8_t>& prefix,
                                                     std::string_view script,
                                                     std::string_view dataSection,
                                                     const std::vector<std::uint64_t>& splits) {
    // `forEachVolume` refuses more than `kMaxVolumes`, so this list is long enough for any number
    // it passes on. Refused splits leave the host unchanged.
    const std::vector<std::string> names = volumeNames(kMaxVolumes);
    std::vector<std::string> paths;
    const bool framed = forEachVolume(
        prefix, script, dataSection, splits,
        [&](int number, const VolumeFrameBytes& frame, std::string_view ownScript,
            std::string_view data) {
            paths.push_back(std::string(directory) + "/" + names[number - 1]);
            rewriteFile(host, paths.back(), {frame.head, ownScript, data, frame.trailer});
        });
    if (!framed) {
        return std::nullopt;
    }
    return paths;
}

// Finds the parts of a volume from the sizes in its trailer and writes both CRCs anew. When the
// sizes do not fit, the volume is left untouched and the answer is false.
bool resumVolume(std::string& volume) {
    const std::uint64_t size = volume.size();
    if (size < kVolumeFrameSize) {
        return false;
    }
    auto* data = reinterpret_cast<std::uint8_t*>(volume.data());
    // The sizes are held in 64 bits because two large 32-bit values could wrap when added and then
    // seem to fit.
    const std::uint64_t scriptSize = readLe32(data + size - kVolumeTrailerSize);
    const std::uint64_t dataSize = readLe32(data + size - kVolumeTrailerSize + 4);
    if (scriptSize + dataSize + kVolumeFrameSize > size) {
        return false;
    }
    // The prefix is whatever the frame, script and data leave over. With a script of 20 and data
    // of 300, a volume of `kVolumeFrameSize` + 1320 bytes has a prefix of 1000.
    const std::uint64_t prefixLength = size - kVolumeFrameSize - dataSize - scriptSize;
    // The prefix CRC has to be written first, because the CRC at the end of the volume covers it.
    writeLe32(data + prefixLength, crc32Update(data, prefixLength, 0));
    writeLe32(data + size - 4, crc32Update(data, size - 4, 0));
    return true;
}

namespace {

// Every patch lands somewhere: the volume and the offset are both reduced to what exists.
// `volumes` must not be empty, which `frameVolumes` ensures whenever it succeeds.
void applyPatch(const FramePatch& patch, std::vector<std::string>& volumes, bool resum) {
    std::string& volume = volumes[patch.volume % volumes.size()];
    if (volume.empty()) {
        return;
    }
    const std::size_t reach = patch.offset & ~kPatchFromEnd;
    // One bit of the offset says which end to count from. In a volume of 100 bytes, a reach of 103
    // becomes 3, which means byte 3 from the start or byte 96 from the end.
    const std::size_t at = (patch.offset & kPatchFromEnd) != 0
                               ? volume.size() - 1 - reach % volume.size()
                               : reach % volume.size();
    volume[at] = static_cast<char>(volume[at] ^ patch.xorValue);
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
    // The last piece sets no split, as its end is the end of the section. Writing the test as
    // `index + 1` also keeps an empty list from wrapping below zero.
    for (std::size_t index = 0; index + 1 < pieces.size(); ++index) {
        before += pieces[index].size();
        std::uint64_t split = before;
        if (shareOfStream) {
            // Pieces of 100 and 300 bytes coded into a section of 200 split it at 200 * 100 / 400
            // = 50. A stream without bytes would divide by zero, so its splits all fall at 0.
            split = total == 0 ? 0 : sectionSize * before / total;
        }
        splits.push_back(std::min(split, sectionSize));
    }
    return splits;
}

}  // namespace

// Turns a fuzz input into files and options for a run: the pieces are joined, coded or given new
// sums, framed, patched and stored. When the splits are refused it returns nothing, before any
// file is added to the host.
std::optional<FuzzPackage> writeFuzzPackage(MemoryHost& host, const PackageInput& input,
                                            std::string_view packageDirectory) {
    std::string stored;
    for (const auto& piece : input.data) {
        stored += piece;
    }
    // Stream data goes through the encoder, which writes its own sums. `kFixBlockSums` therefore
    // counts only for pieces that are already in stored form.
    const bool streamData = (input.flags & kStreamData) != 0;
    if (streamData) {
        stored = encodeStream(stored, encoderOptionsOf(input.coding, input.scrambleWord));
    } else if ((input.flags & kFixBlockSums) != 0) {
        rewriteBlockSums(stored);
    }
    // Built once and shared by all inputs, so the stub must not be changed here; framing copies it
    // into each package.
    static const std::vector<std::uint8_t> stub = defaultProgramStub();
    static const std::vector<std::uint8_t> noPrefix;
    auto volumes = frameVolumes((input.flags & kEmptyPrefix) != 0 ? noPrefix : stub, input.script,
                                stored, splitsOf(input.data, stored.size(), streamData));
    if (!volumes) {
        return std::nullopt;
    }
    // The patch comes after framing so that it can hit any byte, the frame's own included. Without
    // `kResumAfterPatch` the old sums stay, and the change can show up as a CRC mismatch.
    if ((input.flags & kPatch) != 0) {
        applyPatch(input.patch, *volumes, (input.flags & kResumAfterPatch) != 0);
    }
    FuzzPackage package;
    const std::vector<std::string> names = volumeNames(static_cast<int>(volumes->size()));
    for (std::size_t index = 0; index < volumes->size(); ++index) {
        package.volumes.push_back(std::string(packageDirectory) + "/" + names[index]);
        host.addFile(package.volumes.back(), (*volumes)[index]);
    }
    // A limit of 0 means that no option is passed.
    if (const std::size_t limit = memoryLimitOf(input); limit != 0) {
        package.hostOptions.push_back("--memory-limit=" + std::to_string(limit));
    }
    // Either the package directory is mounted as drive A and the program is named by a DOS path,
    // or the program is given by its host path.
    if ((input.flags & kProgramOnDriveA) != 0) {
        package.hostOptions.insert(package.hostOptions.end(),
                                   {"--mount", "A:=" + std::string(packageDirectory)});
        package.program = "A:\\" + std::string(kProgramName);
    } else {
        package.program = package.volumes[0];
    }
    return package;
}

// Turns a raw diskette image into the stream of a diskette package: a short header with the
// image's BPB, then every sector behind three bytes for cylinder, head and number. A 512-byte
// sector so takes 515 bytes. On false, `stream` is left as it was.
bool disketteStreamOf(std::string_view image, std::string& stream) {
    if (image.size() < 512) {
        return false;
    }
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(image.data());
    const ImageBpb bpb = parseImageBpb(bytes + kBootBpbOffset);
    // A zero in any of these fields leaves no usable geometry, so the image is refused before the
    // cylinders are worked out.
    if (bpb.bytesPerSector == 0 || bpb.sectorsPerTrack == 0 || bpb.headCount == 0 ||
        bpb.totalSectors == 0) {
        return false;
    }
    const std::size_t cylinders = bpbCylinders(bpb);
    const std::size_t sector = bpb.bytesPerSector;
    // With this test passed, each sector below is there in full and no `substr` comes up short.
    // Bytes beyond the geometry are allowed and left out of the stream.
    if (cylinders == 0 || image.size() < cylinders * bpb.headCount * bpb.sectorsPerTrack * sector) {
        return false;
    }
    // `assign` drops what the caller's string held, so `image` must not be a view into it.
    stream.assign(1, static_cast<char>(kRunModeDisketteImage));
    appendLe16(stream, 0);  // the header word and byte, which regen carries
    stream += '\0';
    stream.append(image.substr(kBootBpbOffset, kBpbSize));
    stream += '\0';  // no header records
    std::size_t offset = 0;
    for (std::size_t cylinder = 0; cylinder < cylinders; ++cylinder) {
        for (std::size_t head = 0; head < bpb.headCount; ++head) {
            // Sectors are numbered from 1, cylinders and heads from 0. The image holds them in
            // this same order, so `offset` simply moves forward.
            for (std::size_t number = 1; number <= bpb.sectorsPerTrack; ++number) {
                stream += static_cast<char>(cylinder);
                stream += static_cast<char>(head);
                stream += static_cast<char>(number);
                stream.append(image.substr(offset, sector));
                offset += sector;
            }
        }
    }
    return true;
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
    // The parsed form is read back from the bytes just written, so the two cannot disagree.
    type.bpb = parseImageBpb(type.bpbBytes.data());
    // A fixed serial makes the same choice give the same type in every run.
    type.serial = {0x12, 0x34, 0x56, 0x78};
    return type;
}

}  // namespace

// The total sectors set the size and, with track and heads, the cylinders. For `Standard1440K`
// that is 2880 * 512 = 1474560 bytes and 2880 / (18 * 2) = 80 cylinders; `Tiny8K` has 16 * 512 =
// 8192 bytes and 2 cylinders.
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
        // These two choices stand for images without a geometry, so there is no type to give.
        case DisketteBlank::Missing:
        case DisketteBlank::EmptyFile:
            break;
    }
    return std::nullopt;
}

// The image is made in a host of its own, so the caller's host gains no file. A choice without a
// type gives an empty string, not a finding.
std::string blankDiskette(DisketteBlank choice) {
    auto type = blankDisketteType(choice);
    if (!type) {
        return {};
    }
    MemoryHost host;
    if (!createBlankDiskette(host, "/blank.img", *type)) {
        reportFinding("the harness cannot make its blank diskettes");
    }
    return fileBytes(host, "/blank.img");
}

const std::vector<SmallFile>& smallFileSet() {
    // The set mixes the cases a file package has to handle: nested directories, a long run of
    // zeros before varied bytes, an empty file and a read-only one. It is built once, so the
    // reference stays valid.
    static const std::vector<SmallFile> files = {
        {"README.TXT", "Driver disk 2.1\r\nRun SETUP.EXE to install.\r\n", kAttributeArchive},
        {"SETUP.EXE", "MZ" + patternBytes(1500, 1), kAttributeArchive},
        {"DRIVERS\\MOUSE\\MOUSE.SYS", std::string(700, '\0') + patternBytes(900, 2),
         kAttributeArchive},
        {"EMPTY.DAT", "", kAttributeArchive},
        {"DRIVERS\\NOTE.TXT", "Read-only notes.\r\n", kAttributeArchive | kAttributeReadOnly},
    };
    return files;
}

// Builds the package on first use and keeps it. The stream is the mode byte, a zero word, and then
// each file's record directly followed by its contents.
const std::string& smallFileSetPackage() {
    static const std::string package = [] {
        std::string stream(1, static_cast<char>(kRunModeFileSet));
        appendLe16(stream, 0);
        for (const SmallFile& file : smallFileSet()) {
            FileRecord record;
            record.attributes = file.attributes;
            // The contents follow the record with no mark between them, so this size is what tells
            // where the next record starts.
            record.size = static_cast<std::int32_t>(file.contents.size());
            // DOS dates count years from 1980 in the bits above 9, with the month and day below:
            // 14, 3 and 5 give 0x1C65. The time packs hours, minutes and two-second steps the same
            // way, so 12:30:00 is 0x63C0.
            record.dosDate = static_cast<std::uint16_t>((14 << 9) | (3 << 5) | 5);  // 1994-03-05
            record.dosTime = static_cast<std::uint16_t>((12 << 11) | (30 << 5));    // 12:30
            record.path = file.dosPath;
            const std::vector<std::uint8_t> stored = encodeFileRecord(record);
            stream.append(stored.begin(), stored.end());
            stream += file.contents;
        }
        auto volumes = frameVolumes(defaultProgramStub(), {}, encodeStream(stream, {}), {});
        if (!volumes) {
            reportFinding("the harness cannot frame its small package");
        }
        // No splits were given, so the first volume is the whole package.
        return (*volumes)[0];
    }();
    return package;
}

// Only the exact value "1" turns the output on. It is read once, so a later change to the
// environment does nothing.
bool verbose() {
    static const bool shown = [] {
        const char* value = std::getenv("REGEN_FUZZ_VERBOSE");
        return value != nullptr && std::strcmp(value, "1") == 0;
    }();
    return shown;
}

namespace {

// runCommandLine, with the command line parsed once for all the inputs that give it: parsing
// depends on nothing but the arguments, and building the parser's options takes more than a
// quarter of a small run's time under the sanitizers.
int runParsedCommandLine(MemoryHost& host, const std::vector<std::string>& arguments) {
    // A fuzzer can make up new command lines without end, so the number of kept results is
    // bounded. At the limit the whole map is dropped, which costs some parsing again but needs no
    // record of use.
    constexpr std::size_t kMostKept = 4096;
    // The map is changed without a lock, so runs must come from one thread at a time. A command
    // line that does not parse is kept too, as an empty optional.
    static std::map<std::vector<std::string>, std::optional<HostOptions>> parsed;
    auto found = parsed.find(arguments);
    if (found == parsed.end()) {
        if (parsed.size() >= kMostKept) {
            parsed.clear();
        }
        found = parsed.emplace(arguments, parseHostCommandLine(arguments).options).first;
    }
    if (!found->second) {
        return runCommandLine(host, arguments);  // the parser's own message and exit code
    }
    return runHostOptions(host, *found->second);
}

}  // namespace

// Runs regen inside this process and returns its exit code. The host must have no open handles on
// entry, or they would be blamed on this run. What the run printed stays in `host.console` for the
// caller to check.
int runRegen(MemoryHost& host, const std::vector<std::string>& arguments) {
    // The program's own name comes first, as in a real argument list.
    std::vector<std::string> all{"regen"};
    all.insert(all.end(), arguments.begin(), arguments.end());
    // A fresh console keeps the output of earlier runs on the same host out of this one.
    host.console = MemoryConsole{};
    if (verbose()) {
        std::string line = "==regen fuzz run==";
        for (const auto& argument : all) {
            line += " " + argument;
        }
        std::fprintf(stderr, "%s\n", line.c_str());
    }
    const int exitCode = runParsedCommandLine(host, all);
    if (verbose()) {
        std::fprintf(stderr, "%s%s\n==regen fuzz run== exit code %d\n", host.console.output.c_str(),
                     host.console.error.c_str(), exitCode);
    }
    // A run must close every file and directory it opened: one left open per run soon ends a
    // program that runs regen in-process with "too many open files".
    if (const std::size_t open = host.openCount(); open != 0 && !knownFinding("open-handles")) {
        std::string command = "regen";
        for (const auto& argument : arguments) {
            command += " " + argument;
        }
        reportFinding("a run left " + std::to_string(open) + " files or directories open (" +
                      command + ")");
    }
    return exitCode;
}

// Puts the drive in front and leaves the slashes as they are: "/work/a" becomes "C:/work/a".
std::string dosPathOf(std::string_view hostPath) {
    return "C:" + std::string(hostPath);
}

// --- Seed and test helpers ---

std::string readWholeFile(const fs::path& path) {
    // A file that cannot be opened gives an empty string, which `storedPackageInput` then reports
    // as no volume.
    std::string bytes;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return bytes;
    }
    char chunk[65536];
    ssize_t got;
    // A read may return fewer bytes than asked for, so the loop goes on until one returns none.
    while ((got = ::read(fd, chunk, sizeof chunk)) > 0) {
        bytes.append(chunk, static_cast<std::size_t>(got));
    }
    ::close(fd);
    return bytes;
}

// Replaces whatever the file held. Any failure ends the process through `reportFinding`, so a
// return means that all bytes were taken.
void writeWholeFile(const fs::path& path, std::string_view bytes) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        reportFinding("the harness cannot write " + path.string() + ": " + std::strerror(errno));
    }
    std::size_t done = 0;
    // One `write` may take only part of the bytes; the next one starts where it stopped.
    while (done < bytes.size()) {
        ssize_t put = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (put <= 0) {
            reportFinding("the harness cannot write " + path.string());
        }
        done += static_cast<std::size_t>(put);
    }
    ::close(fd);
}

// Takes finished volumes apart into an input that `writeFuzzPackage` can frame again. They must be
// whole and given in order, as their data pieces are kept in the order read. The data is already
// coded, so `kStreamData` in `flags` would code it a second time.
PackageInput storedPackageInput(const std::vector<fs::path>& volumes, std::uint8_t flags) {
    PackageInput input;
    input.flags = flags;
    for (std::size_t index = 0; index < volumes.size(); ++index) {
        const std::string bytes = readWholeFile(volumes[index]);
        if (bytes.size() < kVolumeFrameSize) {
            reportFinding("no volume: " + volumes[index].string());
        }
        const auto* end = reinterpret_cast<const std::uint8_t*>(bytes.data()) + bytes.size();
        // The layout is read from the end: the trailer gives the sizes, the data ends where the
        // trailer starts, and the script ends where the data starts. The prefix in front needs no
        // length of its own.
        const std::size_t scriptSize = readLe32(end - kVolumeTrailerSize);
        const std::size_t dataSize = readLe32(end - kVolumeTrailerSize + 4);
        const std::size_t dataStart = bytes.size() - kVolumeTrailerSize - dataSize;
        if (index == 0) {
            input.script = bytes.substr(dataStart - scriptSize, scriptSize);
        }
        // One piece per volume keeps the volume boundaries, since `splitsOf` puts the splits at
        // the ends of the pieces.
        input.data.push_back(bytes.substr(dataStart, dataSize));
    }
    return input;
}

// Makes varied bytes that depend on nothing but the count and seed, so seeds and tests can be
// repeated. Unsigned arithmetic wraps by definition, which the generator relies on.
std::string patternBytes(std::size_t count, unsigned seed) {
    std::string bytes(count, '\0');
    unsigned state = seed * 2654435761u + 1;
    for (auto& byte : bytes) {
        state = state * 1103515245u + 12345u;
        // The low bits of such a generator repeat after short cycles, so the byte comes from
        // higher up. Seed 0 starts at state 1, steps to 0x41C67EA6 and gives 0xC6 first.
        byte = static_cast<char>(state >> 16);
    }
    return bytes;
}

// Writes a diskette image with some content to a real file and returns its path. A choice without
// a type is a finding, as there would be nothing to fill.
fs::path makeDisketteImage(const fs::path& image, DisketteBlank choice) {
    auto type = blankDisketteType(choice);
    if (!type) {
        reportFinding("no diskette image of that choice: " + image.string());
    }
    std::string bytes = blankDiskette(choice);
    const std::size_t sector = type->bpb.bytesPerSector;
    // The first eight sectors keep what the blank diskette has, and then every third one is
    // filled: 8, 11 and 14 on `Tiny8K`. The position is the seed, so the filled sectors differ
    // from each other.
    for (std::size_t at = 8 * sector; at + sector <= bytes.size(); at += 3 * sector) {
        bytes.replace(at, sector, patternBytes(sector, static_cast<unsigned>(at)));
    }
    writeWholeFile(image, bytes);
    return image;
}

namespace {

// A small JSON reader that only says whether the text is well formed.
struct JsonReader {
    std::string_view text;
    // The next byte to read. It moves only forward and does not pass the end of `text`.
    std::size_t at = 0;
    std::string fault;

    // Returns false so that a caller can report and leave in one statement. The first fault is
    // kept, as it is the one nearest the cause.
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
    // `substr` stops at the end of the text, so "tru" simply differs. In "truex" the word passes,
    // and the x is refused by whoever reads on.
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
        // The lead byte gives the length. Continuation bytes, 0xC0, 0xC1 and anything above 0xF4
        // cannot start a character and get 0.
        std::size_t length = lead < 0x80                    ? 1
                             : lead >= 0xC2 && lead <= 0xDF ? 2
                             : lead >= 0xE0 && lead <= 0xEF ? 3
                             : lead >= 0xF0 && lead <= 0xF4 ? 4
                                                            : 0;
        if (length == 0 || at + length > text.size()) {
            return fail("invalid UTF-8");
        }
        // The shift leaves just the lead's own value bits. For E2 82 AC the mask is 0x0F and the
        // code starts at 2, then becomes 0x82 and finally 0x20AC.
        std::uint32_t code = length == 1 ? lead : lead & (0x7F >> length);
        for (std::size_t k = 1; k < length; ++k) {
            const auto next = static_cast<std::uint8_t>(text[at + k]);
            if ((next & 0xC0) != 0x80) {
                return fail("invalid UTF-8");
            }
            code = code << 6 | (next & 0x3F);
        }
        // Indexed by length, with entry 0 unused. A code below its entry was written longer than
        // needed: E0 80 80 decodes to 0, under 0x800. Surrogates, such as ED A0 80, are refused as
        // well.
        const std::uint32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
        if (code < smallest[length] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
            return fail("invalid UTF-8");
        }
        at += length;
        return true;
    }
    // The caller has already seen the opening quote at `at`. On success `at` is just past the
    // closing one.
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
                    // A backslash, the u and four hex digits make six bytes. The length is tested
                    // first, so the digit check stays inside the text. A lone surrogate written as
                    // an escape is accepted.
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
    // Any character that starts no other value ends up here, so a stray letter or bracket is
    // reported as a broken number.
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
        // A leading zero stands alone. In "012" the number ends after the 0, and the caller then
        // refuses the 1.
        if (at < text.size() && text[at] == '0') {
            ++at;
        } else if (!digits()) {
            return fail("a broken number");
        }
        // The point is stepped over inside the condition, and at least one digit must follow, so
        // "1." is a fault.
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
        // `value` and `members` call each other, so this limit bounds the stack that deeply nested
        // text can use. The outermost value has depth 0, and depth 64 still passes.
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
    // Reads objects and arrays alike; `named` adds the name and colon before each value. Names are
    // not compared, so an object may repeat one.
    bool members(int depth, char close, bool named) {
        ++at;
        skipSpace();
        // An empty list is accepted only here. After a comma another entry is required, so "[1,]"
        // fails when `value` meets the bracket.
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

// Nothing returned means that the text is one well-formed value, with space allowed around it.
// Otherwise the result names the first fault and its byte.
std::optional<std::string> jsonFault(std::string_view text) {
    JsonReader reader{text, 0, {}};
    if (!reader.value(0)) {
        return reader.fault;
    }
    reader.skipSpace();
    // `value` stops at the end of the first value, so the rest has to be checked here: "{} x"
    // gives "text after the value at byte 3".
    if (reader.at != text.size()) {
        return "text after the value at byte " + std::to_string(reader.at);
    }
    return std::nullopt;
}

}  // namespace regen::fuzz
