// Volume sums: one read of every byte, in pieces of the read-ahead's size.
//
// Measured on tmpfs (AMD EPYC, 220 MB package in the page cache): the copy out of the page
// cache, not the sum, sets the pace of a single thread (60 ms against 5 ms for the CRC), and
// the copies of threads reading other parts of the file run side by side: four threads sum the
// package in about a quarter of that.
#include "container/volume_sums.h"

#include <algorithm>
#include <memory>
#include <thread>
#include <vector>

#include "format/byte_buffer.h"
#include "format/crc32.h"

namespace regen {

namespace {

// Sums [from, to) through the DOS handle on the calling thread.
bool sumThroughHandle(DosFiles& files, DosHandle handle, std::uint64_t from, std::uint64_t to,
                      std::uint8_t* piece, std::size_t pieceSize, std::uint32_t& crc) {
    for (std::uint64_t position = from; position < to;) {
        const auto wanted =
            static_cast<std::size_t>(std::min<std::uint64_t>(pieceSize, to - position));
        auto read = dosReadFileAt(files, handle, piece, wanted, position);
        if (!read || *read != wanted) {
            return false;
        }
        crc = crc32Update(piece, wanted, crc);
        position += wanted;
    }
    return true;
}

// One thread's part: [from, to) summed from 0 through the host's file.
struct SumPart {
    std::uint64_t from = 0;
    std::uint64_t to = 0;
    std::uint32_t crc = 0;
    bool ok = false;
};

void sumPart(Host& host, HostFile file, SumPart& part, std::uint8_t* piece, std::size_t pieceSize) {
    std::uint32_t crc = 0;
    for (std::uint64_t position = part.from; position < part.to;) {
        const auto wanted =
            static_cast<std::size_t>(std::min<std::uint64_t>(pieceSize, part.to - position));
        auto read = host.readAt(file, piece, wanted, position);
        if (!read || *read != wanted) {
            return;
        }
        crc = crc32Update(piece, wanted, crc);
        position += wanted;
    }
    part.crc = crc;
    part.ok = true;
}

}  // namespace

bool sumVolumeBytes(DosFiles& files, const VolumeSumJob& job, std::uint32_t& crc) {
    const std::uint64_t length = job.to > job.from ? job.to - job.from : 0;
    const std::uint64_t byLength = length / kSumBytesPerThread;
    const int threads = static_cast<int>(
        std::min<std::uint64_t>(std::max(job.threads, 1), std::max<std::uint64_t>(byLength, 1)));
    const std::optional<HostFile> hostFile = dosHostFile(files, job.handle);
    if (threads < 2 || !hostFile) {
        return sumThroughHandle(files, job.handle, job.from, job.to, job.piece, job.pieceSize, crc);
    }
    // Parts of whole pieces, the last one taking the rest.
    std::vector<SumPart> parts(static_cast<std::size_t>(threads));
    const std::uint64_t pieces = (length + job.pieceSize - 1) / job.pieceSize;
    std::uint64_t start = job.from;
    for (std::size_t at = 0; at < parts.size(); ++at) {
        const std::uint64_t share = pieces * (at + 1) / parts.size() - pieces * at / parts.size();
        parts[at].from = start;
        parts[at].to = std::min(job.to, start + share * job.pieceSize);
        start = parts[at].to;
    }
    Host& host = files.host;
    std::vector<std::thread> helpers;
    std::vector<std::unique_ptr<std::uint8_t[]>> pieceBuffers;
    const std::size_t helperPiece = std::min(job.pieceSize, kSumHelperPiece);
    for (std::size_t at = 1; at < parts.size(); ++at) {
        pieceBuffers.push_back(uninitialisedBytes(helperPiece));
        helpers.emplace_back([&host, file = *hostFile, &part = parts[at],
                              piece = pieceBuffers.back().get(), size = helperPiece] {
            host.blockInterruptsInThisThread();  // the program's own thread takes Ctrl-C
            sumPart(host, file, part, piece, size);
        });
    }
    sumPart(host, *hostFile, parts[0], job.piece, job.pieceSize);
    for (std::thread& helper : helpers) {
        helper.join();
    }
    for (const SumPart& part : parts) {
        if (!part.ok) {
            return false;
        }
        crc = crc32Combine(crc, part.crc, part.to - part.from);
    }
    return true;
}

}  // namespace regen
