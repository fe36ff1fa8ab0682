// Package builder: stream, blocks and volumes.
#include "pack/package.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string_view>

#include "pack/stream_pipe.h"

namespace regen {

std::vector<std::uint8_t> defaultProgramStub() {
    // An MZ executable of one page: its code prints the message with DOS function 09h and ends
    // with exit code 1. The container follows the image, beyond what DOS loads.
    constexpr std::string_view kMessage =
        "This is a regen package: on a modern system run  regen THIS-FILE TARGET\r\n$";
    std::vector<std::uint8_t> code = {
        0x0E, 0x1F,        // push cs; pop ds
        0xBA, 0x0E, 0x00,  // mov dx, message
        0xB4, 0x09,        // mov ah, 09h
        0xCD, 0x21,        // int 21h
        0xB8, 0x01, 0x4C,  // mov ax, 4C01h
        0xCD, 0x21,        // int 21h
    };
    code.insert(code.end(), kMessage.begin(), kMessage.end());
    const std::size_t headerSize = 32;
    const std::size_t size = headerSize + code.size();
    std::vector<std::uint8_t> stub(size, 0);
    auto put16 = [&](std::size_t at, std::uint16_t value) {
        stub[at] = static_cast<std::uint8_t>(value);
        stub[at + 1] = static_cast<std::uint8_t>(value >> 8);
    };
    stub[0] = 'M';
    stub[1] = 'Z';
    put16(0x02, static_cast<std::uint16_t>(size % 512));
    put16(0x04, static_cast<std::uint16_t>((size + 511) / 512));
    put16(0x08, headerSize / 16);  // header paragraphs
    put16(0x0A, 0x0020);           // 512 bytes beyond the image for the stack
    put16(0x0C, 0xFFFF);
    put16(0x10, 0x0200);  // SP
    put16(0x18, 0x001C);  // relocation table (empty)
    std::copy(code.begin(), code.end(), stub.begin() + headerSize);
    return stub;
}

namespace {

// The decoded stream of the package's source, through `sink`; a tree has been listed before.
PackResult<> buildStream(const PackageOptions& options, const TreeListing& listing,
                         const StreamSink& sink, PackWarnings& warnings) {
    switch (options.source) {
        case PackageSource::DisketteImage:
            return buildDisketteStream(options.input, options.diskette, sink, &warnings);
        case PackageSource::DirectoryTree:
            return streamTreeListing(listing, options.fileSet, sink);
        case PackageSource::RawStream:
            sink(options.stream.data(), options.stream.size());
            return kDone;
    }
    return kDone;
}

VolumeWriterOptions volumeOptionsOf(const PackageOptions& options) {
    VolumeWriterOptions volumes;
    volumes.programPath = options.output;
    volumes.prefix = options.prefix ? *options.prefix : defaultProgramStub();
    volumes.script = options.script;
    volumes.timeStamp = options.timeStamp;
    volumes.volumeSize = options.volumeSize;
    volumes.splitAt = options.splitAt;
    volumes.companionPrefix = options.companionPrefix;
    return volumes;
}

}  // namespace

PackResult<PackageResult> buildPackage(const PackageOptions& options) {
    PackageResult result;
    // A tree is listed, and refused for what DOS cannot hold, before anything is written.
    TreeListing listing;
    if (options.source == PackageSource::DirectoryTree) {
        auto listed = listTree(options.input, result.warnings);
        if (!listed) {
            return failed(std::move(listed.error()));
        }
        listing = std::move(*listed);
    }
    if (options.output.has_parent_path()) {
        std::error_code ignored;  // a directory that cannot be made fails the volume's creation
        std::filesystem::create_directories(options.output.parent_path(), ignored);
    }
    VolumeSetWriter volumes;
    if (auto begun = beginVolumeSet(volumes, volumeOptionsOf(options)); !begun) {
        return failed(std::move(begun.error()));
    }
    // The encoded data goes straight into the volumes, written on a thread of their own.
    PipedSink written;
    startPipedSink(written, [&](const std::uint8_t* bytes, std::size_t count) {
        writeVolumeData(volumes, bytes, count);
    });
    BlockEncoder encoder;
    beginDataSection(encoder, options.encoder, [&](const std::uint8_t* bytes, std::size_t count) {
        putBytes(written.pipe, bytes, count);
    });
    StreamSink sink = [&](const std::uint8_t* bytes, std::size_t count) {
        encodeStreamBytes(encoder, bytes, count);
        result.streamBytes += count;
    };
    // The source is read on a thread of its own while its bytes are coded.
    const StreamMaker make = [&](const StreamSink& made) {
        return buildStream(options, listing, made, result.warnings);
    };
    auto built = pipeStream(make, sink);
    if (built) {
        endDataSection(encoder);
    }
    finishPipedSink(written);
    if (!built) {
        abandonVolumeSet(volumes);
        return failed(std::move(built.error()));
    }
    result.dataBytes = encoder.sectionBytes;
    auto set = finishVolumeSet(volumes);
    if (!set) {
        return failed(std::move(set.error()));
    }
    result.volumes = std::move(set->volumes);
    result.removedCompanions = std::move(set->removed);
    return result;
}

}  // namespace regen
