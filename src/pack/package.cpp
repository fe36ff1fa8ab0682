// Package builder: stream, blocks and volumes.
#include "pack/package.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string_view>

namespace regen {

namespace {

struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};

}  // namespace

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

// The decoded stream of the package's source, through `sink`.
PackResult<> buildStream(const PackageOptions& options, const StreamSink& sink,
                         PackWarnings& warnings) {
    switch (options.source) {
        case PackageSource::DisketteImage:
            return buildDisketteStream(options.input, options.diskette, sink);
        case PackageSource::DirectoryTree:
            return buildFileSetStream(options.input, options.fileSet, sink, warnings);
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
    std::unique_ptr<std::FILE, FileCloser> data(std::tmpfile());
    if (!data) {
        return packFailure("cannot create a temporary file");
    }
    // The encoded data goes to a temporary file; a failed write is noted and stops the rest.
    bool writeFailed = false;
    BlockEncoder encoder;
    beginDataSection(encoder, options.encoder, [&](const std::uint8_t* bytes, std::size_t count) {
        if (!writeFailed && std::fwrite(bytes, 1, count, data.get()) != count) {
            writeFailed = true;
        }
        result.dataBytes += count;
    });
    StreamSink sink = [&](const std::uint8_t* bytes, std::size_t count) {
        encodeStreamBytes(encoder, bytes, count);
        result.streamBytes += count;
    };
    if (auto built = buildStream(options, sink, result.warnings); !built) {
        return failed(std::move(built.error()));
    }
    endDataSection(encoder);
    if (writeFailed || std::fflush(data.get()) != 0) {
        return packFailure("cannot write the temporary file");
    }
    if (options.output.has_parent_path()) {
        std::error_code ignored;  // a directory that cannot be made fails the volume's creation
        std::filesystem::create_directories(options.output.parent_path(), ignored);
    }
    auto volumes = writeVolumes(volumeOptionsOf(options), data.get(), result.dataBytes);
    if (!volumes) {
        return failed(std::move(volumes.error()));
    }
    result.volumes = std::move(*volumes);
    return result;
}

}  // namespace regen
