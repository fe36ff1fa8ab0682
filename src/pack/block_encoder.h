// Encoder for a package's data section: the scramble word, a reserved word, then the stream cut
// into blocks, each run-length coded, scrambled and followed by a CRC-32 (layout in
// block_encoder.cpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "format/data_block.h"
#include "pack/block_workers.h"
#include "pack/pack_result.h"
#include "pack/run_parser.h"

namespace regen {

struct BlockEncoderOptions {
    std::uint16_t scrambleWord = 0;
    // Stream bytes per block, 1..16384; a block takes fewer when their code would not fit its
    // 16384-byte payload.
    std::size_t blockOutput = kMaxBlockOutput;
    // Unusual but valid encodings, so that decoders can be tested against every form:
    bool setBit5 = false;             // set the meaningless bit 5 in every two-byte header
    bool zeroLengthRuns = false;      // add zero-length literal and fill runs of both header forms
    bool emptyBlocks = false;         // add a block with L = 0 before every block and at the end
    bool twoByteHeadersOnly = false;  // never use the one-byte header
    bool literalOnly = false;         // never use fill runs
    // Parse every byte by dynamic programming, without the literal scan: the same code, slower
    // (a reference for tests and the benchmark).
    bool parseEveryByte = false;
    // Threads that code blocks side by side (the same blocks as one thread); 0: one for each
    // processor this process may use, up to 8.
    unsigned threads = 0;
};

// Receives encoded bytes; called once for the section header and once per block.
using ByteSink = std::function<void(const std::uint8_t* bytes, std::size_t count)>;

struct BlockWorkersStop {
    void operator()(BlockWorkers* workers) const;
};

struct BlockEncoder {
    BlockEncoderOptions options;
    ByteSink sink;
    std::vector<std::uint8_t> window;  // stream bytes waiting for their blocks
    std::size_t windowCount = 0;
    std::size_t windowLimit = 0;      // the bytes it gathers before its blocks are coded
    std::vector<std::uint8_t> block;  // the block being written
    RunCoderScratch scratch;
    unsigned threads = 1;
    std::unique_ptr<BlockWorkers, BlockWorkersStop> workers;  // started when first needed
    std::vector<BlockJob> roundJobs[2];  // one round's jobs are written while the next is coded
    std::size_t keptSet = 0;             // the jobs of the last round
    std::size_t keptCount = 0;           // its blocks kept and not yet written
    std::size_t lastUsed = 0;            // stream bytes the last block took
    std::size_t blocksBeforeRound = 0;   // blocks to code alone before the next round
    bool open = false;
    std::uint64_t streamBytes = 0;   // stream bytes accepted so far
    std::uint64_t sectionBytes = 0;  // bytes passed to the sink so far
    std::uint64_t blockCount = 0;    // blocks written, empty ones included
};

// Starts a data section and writes its header to `sink` (which must be callable). Refused for
// a blockOutput outside 1..16384.
[[nodiscard]] PackResult<> beginDataSection(BlockEncoder& encoder,
                                            const BlockEncoderOptions& options, ByteSink sink);

// Accepts stream bytes in pieces of any size; whole blocks are written as they fill. Only
// between a section's begin and its end.
void encodeStreamBytes(BlockEncoder& encoder, const std::uint8_t* bytes, std::size_t count);

// Writes the remaining stream bytes and closes the section (one that is open).
void endDataSection(BlockEncoder& encoder);

// Codes one block from data[0, length) (length <= blockOutput) into `block`: its length field,
// scrambled payload and CRC. Returns the input bytes it takes.
std::size_t codeBlock(RunCoderScratch& scratch, const std::uint8_t* data, std::size_t length,
                      const BlockEncoderOptions& options, std::vector<std::uint8_t>& block);

// Run-length codes data[0, count) (count <= kMaxParseInput) in the fewest bytes the options
// allow, stopping early where the code would exceed maxPayload bytes. Appends the code to `out`
// and returns how many input bytes it covers (0 only when maxPayload is too small for any run).
std::size_t encodeRunsInto(RunCoderScratch& scratch, const std::uint8_t* data, std::size_t count,
                           const BlockEncoderOptions& options, std::size_t maxPayload,
                           std::vector<std::uint8_t>& out);

// Run-length code of all of data[0, count) (count <= kMaxParseInput), unscrambled, with no
// payload limit.
std::vector<std::uint8_t> encodeRuns(const std::uint8_t* data, std::size_t count,
                                     const BlockEncoderOptions& options);

// Adds `word` to every little-endian 16-bit word of the payload, and its low byte to a final
// odd byte.
void scramblePayload(std::uint8_t* payload, std::size_t count, std::uint16_t word);

}  // namespace regen
