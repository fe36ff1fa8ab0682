// Package builder: stream, blocks and volumes.
#include "pack/package.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string_view>

#include "host/host_paths.h"
#include "pack/host_errors.h"
#include "pack/shown_text.h"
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

// The program file's directory made where it is missing (the directories made are added to
// `made`, the deepest last); refused when it cannot be, or when the program file's name is taken
// by a directory.
PackResult<> prepareOutput(const std::filesystem::path& output,
                           std::vector<std::filesystem::path>& made) {
    const std::string shown = shownPath(output);
    std::error_code missing;  // nothing there yet, as usual
    if (std::filesystem::is_directory(hostLongPath(output), missing)) {
        return packFailure("cannot write " + shown + ": is a directory");
    }
    if (!output.has_parent_path()) {
        return kDone;
    }
    const std::filesystem::path directory = output.parent_path();
    for (std::filesystem::path at = directory; !at.empty() && at != at.parent_path();
         at = at.parent_path()) {
        if (std::filesystem::symlink_status(hostLongPath(at), missing).type() !=
            std::filesystem::file_type::not_found) {
            break;
        }
        made.insert(made.begin(), at);
    }
    std::error_code error;
    std::filesystem::create_directories(hostLongPath(directory), error);
    if (error) {
        return packFailure("cannot make the directory " + shownPath(directory) + " for " + shown +
                           ": " + hostErrorWords(error));
    }
    return kDone;
}

// Removes the directories a refused build made, the deepest first, where they are still empty.
void removeDirectories(const std::vector<std::filesystem::path>& made) {
    for (auto it = made.rbegin(); it != made.rend(); ++it) {
        std::error_code ignored;  // one that is not empty stays
        std::filesystem::remove(hostLongPath(*it), ignored);
    }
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

// Codes the source's stream and writes it as the volume set; `listing` is the tree's, listed.
PackResult<> writePackage(const PackageOptions& options, const TreeListing& listing,
                          PackageResult& result) {
    VolumeSetWriter volumes;
    if (auto opened = beginVolumeSet(volumes, volumeOptionsOf(options)); !opened) {
        return opened;
    }
    // The encoded data goes straight into the volumes, written on a thread of their own.
    PipedSink written;
    startPipedSink(written, [&](const std::uint8_t* bytes, std::size_t count) {
        writeVolumeData(volumes, bytes, count);
    });
    BlockEncoder encoder;
    auto begun = beginDataSection(
        encoder, options.encoder,
        [&](const std::uint8_t* bytes, std::size_t count) { putPiped(written, bytes, count); });
    if (!begun) {
        finishPipedSink(written);
        abandonVolumeSet(volumes);
        return begun;
    }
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
        return built;
    }
    result.dataBytes = encoder.sectionBytes;
    auto set = finishVolumeSet(volumes);
    if (!set) {
        return failed(std::move(set.error()));
    }
    result.volumes = std::move(set->volumes);
    result.removedCompanions = std::move(set->removed);
    return kDone;
}

}  // namespace

PackResult<PackageResult> buildPackage(const PackageOptions& options) {
    PackageResult result;
    // The source is checked before anything is written: a tree is listed whole, and refused
    // with every problem it has; an image is opened and its boot sector read.
    TreeListing listing;
    if (options.source == PackageSource::DirectoryTree) {
        auto listed = listTree(options.input, result.warnings);
        if (!listed) {
            return failed(std::move(listed.error()));
        }
        listing = std::move(*listed);
    } else if (options.source == PackageSource::DisketteImage) {
        if (auto checked = checkDisketteImage(options.input); !checked) {
            return failed(std::move(checked.error()));
        }
    }
    std::vector<std::filesystem::path> madeDirectories;
    if (auto ready = prepareOutput(options.output, madeDirectories); !ready) {
        removeDirectories(madeDirectories);
        return failed(std::move(ready.error()));
    }
    if (auto written = writePackage(options, listing, result); !written) {
        removeDirectories(madeDirectories);
        return failed(std::move(written.error()));
    }
    return result;
}

}  // namespace regen
