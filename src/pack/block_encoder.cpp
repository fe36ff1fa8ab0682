// Block encoder: blocks of the data section from the runs the parser finds, scrambled and summed.
#include "pack/block_encoder.h"

#include <algorithm>
#include <cassert>
#include <cstring>
#include <limits>
#include <string>
#include <utility>

#include "format/crc32.h"
#include "format/data_block.h"
#include "format/little_endian.h"
#include "pack/block_workers.h"
#include "pack/stream_pipe.h"

namespace regen {
namespace {

// The layout of the data section, its blocks and runs is in format/data_block.h.
constexpr std::size_t kBlockLengthOffset = 0;
constexpr std::size_t kBlockPayloadOffset = kBlockLengthSize;
constexpr std::uint8_t kCtlFill = kRunFill;
constexpr std::uint8_t kCtlTwoByte = kRunTwoByteHeader;
constexpr std::uint8_t kCtlIgnoredBit = kRunIgnoredBit;

// Value byte carried by inserted zero-length fills; any value is valid, a non-zero one shows
// whether a decoder wrongly emits it.
constexpr std::uint8_t kZeroFillValue = 0xA5;

// Blocks' worth of stream bytes the encoder gathers before it codes them.
constexpr std::size_t kWindowBlocks = 256;

bool needsLongHeader(std::size_t length, const BlockEncoderOptions& options) {
    return options.twoByteHeadersOnly || length > kMaxShortRun;
}

std::size_t codeSize(const CodedRun& run) {
    return (run.longHeader ? 2 : 1) + (run.fill ? 1 : run.length);
}

RunParseForms parseFormsOf(const BlockEncoderOptions& options) {
    return RunParseForms{.shortHeaders = !options.twoByteHeadersOnly,
                         .fills = !options.literalOnly,
                         .scanLiterals = !options.parseEveryByte};
}

// Puts zero-length runs into the parsed sequence: every allowed form at the start, then one
// after each run, cycling through the forms.
void insertZeroLengthRuns(std::vector<CodedRun>& runs, const BlockEncoderOptions& options) {
    CodedRun forms[4];
    std::size_t formCount = 0;
    for (const bool longHeader : {false, true}) {
        if (!longHeader && options.twoByteHeadersOnly) {
            continue;
        }
        for (const bool fill : {false, true}) {
            if (fill && options.literalOnly) {
                continue;
            }
            CodedRun& form = forms[formCount++];
            form.fill = fill;
            form.longHeader = longHeader;
            form.value = fill ? kZeroFillValue : 0;
        }
    }
    std::vector<CodedRun> parsed;
    parsed.swap(runs);
    runs.reserve(formCount + 2 * parsed.size());
    runs.insert(runs.end(), forms, forms + formCount);
    for (std::size_t k = 0; k < parsed.size(); ++k) {
        runs.push_back(parsed[k]);
        runs.push_back(forms[k % formCount]);
    }
}

std::uint8_t* writeRun(std::uint8_t* out, const CodedRun& run, const std::uint8_t* data,
                       const BlockEncoderOptions& options) {
    const std::uint8_t kind = run.fill ? kCtlFill : 0;
    if (run.longHeader) {
        std::uint8_t ctl = kCtlTwoByte | kind | static_cast<std::uint8_t>(run.length >> 8);
        if (options.setBit5) {
            ctl |= kCtlIgnoredBit;
        }
        *out++ = ctl;
        *out++ = static_cast<std::uint8_t>(run.length & 0xFF);
    } else {
        *out++ = kind | static_cast<std::uint8_t>(run.length);
    }
    if (run.fill) {
        *out++ = run.value;
    } else if (run.length > 0) {
        std::memcpy(out, data + run.start, run.length);
        out += run.length;
    }
    return out;
}

void emit(BlockEncoder& encoder, const std::uint8_t* bytes, std::size_t count) {
    encoder.sink(bytes, count);
    encoder.sectionBytes += count;
}

// Finishes a block whose payload (unscrambled) follows its two length bytes.
void sealBlock(std::vector<std::uint8_t>& block, std::uint16_t scrambleWord) {
    const std::size_t payloadLength = block.size() - kBlockPayloadOffset;
    writeLe16(block.data() + kBlockLengthOffset, static_cast<std::uint16_t>(payloadLength));
    scramblePayload(block.data() + kBlockPayloadOffset, payloadLength, scrambleWord);
    appendLe32(block, crc32Update(block.data(), block.size(), 0));
}

void writeEmptyBlock(BlockEncoder& encoder) {
    std::uint8_t block[kBlockPayloadOffset + kBlockCrcSize] = {};
    writeLe32(block + kBlockPayloadOffset, crc32Update(block, kBlockPayloadOffset, 0));
    emit(encoder, block, sizeof block);
    ++encoder.blockCount;
}

// Hands a coded block to the sink, after an empty one where the options ask for it.
void writeBlock(BlockEncoder& encoder, const std::vector<std::uint8_t>& block,
                [[maybe_unused]] std::size_t used) {
    // No input gives a block that takes nothing: it is offered at least one byte and has a
    // payload of 16384 bytes, and the largest run header with the one byte takes three.
    assert(used > 0);
    if (encoder.options.emptyBlocks) {
        writeEmptyBlock(encoder);
    }
    emit(encoder, block.data(), block.size());
    ++encoder.blockCount;
}

// Blocks of a round begin where they would if each took as much input as the last block did
// (all of its input, for most data; a few bytes less for noise, whose code outgrows it); the
// encoder keeps them up to the first that took a different amount (its successors began in
// the wrong place). After a round that kept only its first block, a few blocks are coded one
// at a time before the next round. On the 256 MiB benchmark tree, coding on 15 threads took
// packing from 0.97 s to about 0.55 s (tmpfs, Xeon @ 2.0 GHz), for the same package, though
// close to half of the blocks coded then were thrown away after a wrong guess.
constexpr std::size_t kRoundBlocksPerThread = 4;
constexpr std::size_t kMinRoundBlocks = 4;
constexpr std::size_t kBlocksAfterMiss = 4;

// Writes the blocks kept from the last round, if they are not written yet.
void writeKeptBlocks(BlockEncoder& encoder) {
    const std::vector<BlockJob>& jobs = encoder.roundJobs[encoder.keptSet];
    for (std::size_t k = 0; k < encoder.keptCount; ++k) {
        writeBlock(encoder, jobs[k].block, jobs[k].used);
    }
    encoder.keptCount = 0;
}

// Codes blocks from `at` on the workers, writing those kept from the round before meanwhile;
// returns where the blocks this round keeps end (they are written after the next round has
// begun, or by writeKeptBlocks).
std::size_t encodeRound(BlockEncoder& encoder, std::size_t at, bool final) {
    const std::size_t blockOutput = encoder.options.blockOutput;
    if (!encoder.workers) {
        encoder.workers.reset(new BlockWorkers);
        encoder.threads = 1 + startBlockWorkers(*encoder.workers, encoder.threads - 1);
        for (std::vector<BlockJob>& jobs : encoder.roundJobs) {
            jobs.resize(encoder.threads * kRoundBlocksPerThread);
        }
    }
    const std::size_t set = 1 - encoder.keptSet;
    std::vector<BlockJob>& jobs = encoder.roundJobs[set];
    std::size_t jobCount = 0;
    for (std::size_t start = at; jobCount < jobs.size(); start += encoder.lastUsed) {
        const std::size_t available = encoder.windowCount - start;
        if (start >= encoder.windowCount || (!final && available < blockOutput)) {
            break;
        }
        jobs[jobCount].start = start;
        jobs[jobCount].length = std::min(available, blockOutput);
        ++jobCount;
    }
    beginBlockRound(*encoder.workers, encoder.window.data(), encoder.options, jobs.data(),
                    jobCount);
    writeKeptBlocks(encoder);
    finishBlockRound(*encoder.workers, encoder.scratch);
    std::size_t kept = 0;
    for (; kept < jobCount && jobs[kept].start == at; ++kept) {
        at += jobs[kept].used;
        encoder.lastUsed = jobs[kept].used;
    }
    encoder.keptSet = set;
    encoder.keptCount = kept;
    encoder.blocksBeforeRound = kept == 1 && jobCount > 1 ? kBlocksAfterMiss : 0;
    return at;
}

// Codes the window's blocks (all of them at the end of the stream, else those with a whole
// block's input) and moves what is left to its front.
void encodeWindow(BlockEncoder& encoder, bool final) {
    const std::size_t blockOutput = encoder.options.blockOutput;
    std::size_t at = 0;
    for (;;) {
        const std::size_t available = encoder.windowCount - at;
        if (available == 0 || (!final && available < blockOutput)) {
            break;
        }
        if (encoder.threads > 1 && encoder.blocksBeforeRound == 0 &&
            available >= kMinRoundBlocks * blockOutput) {
            at = encodeRound(encoder, at, final);
            continue;
        }
        writeKeptBlocks(encoder);
        const std::size_t length = std::min(available, blockOutput);
        const std::size_t used = codeBlock(encoder.scratch, encoder.window.data() + at, length,
                                           encoder.options, encoder.block);
        writeBlock(encoder, encoder.block, used);
        encoder.lastUsed = used;
        encoder.blocksBeforeRound -= encoder.blocksBeforeRound > 0 ? 1 : 0;
        at += used;
    }
    writeKeptBlocks(encoder);
    encoder.windowCount -= at;
    if (encoder.windowCount > 0) {  // an empty stream never allocated the window
        std::memmove(encoder.window.data(), encoder.window.data() + at, encoder.windowCount);
    }
}

}  // namespace

std::size_t encodeRunsInto(RunCoderScratch& scratch, const std::uint8_t* data, std::size_t count,
                           const BlockEncoderOptions& options, std::size_t maxPayload,
                           std::vector<std::uint8_t>& out) {
    // A block offers at most 16384 bytes; only tests call encodeRuns, with small inputs.
    assert(count <= kMaxParseInput);
    parseRuns(scratch, data, count, parseFormsOf(options));
    std::vector<CodedRun>& runs = scratch.runs;
    if (options.zeroLengthRuns) {
        insertZeroLengthRuns(runs, options);
    }

    // Keep the runs that fit; a literal that does not fit whole is cut to what does.
    std::size_t size = 0;
    std::size_t used = 0;
    std::size_t kept = 0;
    for (; kept < runs.size(); ++kept) {
        CodedRun& run = runs[kept];
        const std::size_t runSize = codeSize(run);
        if (runSize <= maxPayload - size) {
            size += runSize;
            used += run.length;
            continue;
        }
        if (!run.fill && run.length > 0) {
            const std::size_t room = maxPayload - size;
            std::size_t length = room > 2 ? room - 2 : 0;
            if (!options.twoByteHeadersOnly && room > 1) {
                length = std::max(length, std::min(room - 1, kMaxShortRun));
            }
            if (length > 0) {
                run.length = static_cast<std::uint16_t>(length);
                run.longHeader = needsLongHeader(length, options);
                size += codeSize(run);
                used += length;
                ++kept;
            }
        }
        break;
    }

    const std::size_t base = out.size();
    out.resize(base + size);
    std::uint8_t* at = out.data() + base;
    for (std::size_t k = 0; k < kept; ++k) {
        at = writeRun(at, runs[k], data, options);
    }
    return used;
}

std::vector<std::uint8_t> encodeRuns(const std::uint8_t* data, std::size_t count,
                                     const BlockEncoderOptions& options) {
    RunCoderScratch scratch;
    std::vector<std::uint8_t> out;
    encodeRunsInto(scratch, data, count, options, std::numeric_limits<std::size_t>::max(), out);
    return out;
}

void scramblePayload(std::uint8_t* payload, std::size_t count, std::uint16_t word) {
    std::size_t i = 0;
    for (; i + 1 < count; i += 2) {
        const unsigned stored = payload[i] + (payload[i + 1] << 8) + word;
        payload[i] = static_cast<std::uint8_t>(stored & 0xFF);
        payload[i + 1] = static_cast<std::uint8_t>((stored >> 8) & 0xFF);
    }
    if (i < count) {
        payload[i] = static_cast<std::uint8_t>(payload[i] + (word & 0xFF));
    }
}

PackResult<> beginDataSection(BlockEncoder& encoder, const BlockEncoderOptions& options,
                              ByteSink sink) {
    if (options.blockOutput < 1 || options.blockOutput > kMaxBlockOutput) {
        return packFailure("a block takes 1 to 16384 stream bytes, not " +
                           std::to_string(options.blockOutput));
    }
    assert(sink);  // every caller gives the sink it writes to
    encoder.options = options;
    encoder.sink = std::move(sink);
    encoder.windowLimit = kWindowBlocks * options.blockOutput;
    encoder.window.clear();  // grows with the stream: a small one never pays for the whole window
    encoder.windowCount = 0;
    encoder.block.reserve(kLargestBlock);
    encoder.threads = !kPackThreads          ? 1
                      : options.threads == 0 ? defaultBlockThreads()
                                             : options.threads;
    encoder.lastUsed = options.blockOutput;
    encoder.blocksBeforeRound = 0;
    encoder.keptCount = 0;
    encoder.open = true;
    encoder.streamBytes = 0;
    encoder.sectionBytes = 0;
    encoder.blockCount = 0;

    std::uint8_t header[kSectionHeaderSize];
    writeLe16(header + kSectionScrambleOffset, options.scrambleWord);
    writeLe16(header + kSectionReservedOffset, 0);
    emit(encoder, header, sizeof header);
    return kDone;
}

// A section is used between its begin and its end by the code of its one caller in the
// program (buildPackage), whatever the input; calls outside it are a fault of that code.
void encodeStreamBytes(BlockEncoder& encoder, const std::uint8_t* bytes, std::size_t count) {
    assert(encoder.open);
    std::vector<std::uint8_t>& window = encoder.window;
    if (window.size() < encoder.windowLimit && encoder.windowCount + count > window.size()) {
        constexpr std::size_t kSmallestWindow = 64 * 1024;
        window.resize(
            std::min(encoder.windowLimit,
                     std::max({encoder.windowCount + count, 2 * window.size(), kSmallestWindow})));
    }
    while (count > 0) {
        const std::size_t take = std::min(count, window.size() - encoder.windowCount);
        std::memcpy(encoder.window.data() + encoder.windowCount, bytes, take);
        encoder.windowCount += take;
        encoder.streamBytes += take;
        bytes += take;
        count -= take;
        if (encoder.windowCount == encoder.windowLimit) {
            encodeWindow(encoder, false);
        }
    }
}

void endDataSection(BlockEncoder& encoder) {
    assert(encoder.open);
    encodeWindow(encoder, true);
    if (encoder.options.emptyBlocks) {
        writeEmptyBlock(encoder);
    }
    encoder.open = false;
}

void BlockWorkersStop::operator()(BlockWorkers* workers) const {
    stopBlockWorkers(*workers);
    delete workers;
}

std::size_t codeBlock(RunCoderScratch& scratch, const std::uint8_t* data, std::size_t length,
                      const BlockEncoderOptions& options, std::vector<std::uint8_t>& block) {
    block.assign(kBlockPayloadOffset, 0);
    const std::size_t used =
        encodeRunsInto(scratch, data, length, options, kMaxBlockPayload, block);
    sealBlock(block, options.scrambleWord);
    return used;
}

}  // namespace regen
