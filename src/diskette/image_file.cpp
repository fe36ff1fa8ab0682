// Regenerating a diskette image into a file.
#include "diskette/image_file.h"

#include "diskette/image_writer.h"
#include "services/run_ending.h"

namespace regen {

// Every sector is decoded and checked in stream order, whether or not it can be written: a bad
// stream ends the run, while a failed write is only recorded for the caller to examine.
RegeneratedImage regenerateImageFile(StreamReader& stream, RunServices& services,
                                     std::span<std::uint8_t> sectorBuffer, HostFile file) {
    const Failure formatError = failureOf(MSG_ABORT_FORMAT_ERROR, FailureCause::FormatError);
    DisketteImageHeader header;
    if (!readDisketteImageHeader(stream, services, header)) {
        abortRun(services, formatError);
    }
    RegeneratedImage image;
    // Bound to the copy inside the result, so the caller gets the same geometry the loops use.
    const ImageBpb& bpb = image.bpb = header.bpb;
    // Sector by sector: any geometry whose sectors the buffer holds, a drive's limits aside.
    if (!readableDisketteGeometry(bpb) || bpb.bytesPerSector > sectorBuffer.size()) {
        // The steps below rely on this call not returning: a sector larger than the buffer would
        // overrun it.
        abortRun(services, failureOf(MSG_ABORT_DISKETTE_TYPE, FailureCause::DisketteType));
    }
    Host& host = services.machine.host;
    image.cylinders = bpbCylinders(bpb);
    std::uint64_t offset = 0;
    // Sectors run fastest, then heads, then cylinders. With 2 heads and 9 sectors of 512 bytes,
    // cylinder 1, head 0, sector 1 lands at offset 18 * 512 = 9216.
    for (std::uint32_t cylinder = 0; cylinder < image.cylinders; ++cylinder) {
        for (std::uint32_t head = 0; head < bpb.headCount; ++head) {
            for (std::uint32_t sector = 1; sector <= bpb.sectorsPerTrack; ++sector) {
                const SectorHeader expected{static_cast<std::uint8_t>(cylinder),
                                            static_cast<std::uint8_t>(head),
                                            static_cast<std::uint8_t>(sector)};
                if (!readImageSector(stream, services, expected, sectorBuffer.data(),
                                     bpb.bytesPerSector)) {
                    abortRun(services, formatError);
                }
                // After the first failure no more is written and its code is kept, but reading
                // goes on, so the stream is still consumed to the image's end.
                if (file.isOpen() && image.writeError == 0) {
                    if (auto written =
                            host.writeAt(file, sectorBuffer.data(), bpb.bytesPerSector, offset);
                        !written) {
                        image.writeError = written.error().code;
                    }
                }
                offset += bpb.bytesPerSector;
            }
        }
    }
    return image;
}

}  // namespace regen
