// The run-length parser of a block: the fewest code bytes for a piece of the stream, found by
// dynamic programming where runs of equal bytes are, and by a word-at-a-time scan over the
// literal stretches between them (the two give the same runs; details in run_parser.cpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace regen {

// One run of a parsed block. For a literal, `start` is the offset of its bytes in the input.
struct CodedRun {
    std::uint32_t start = 0;
    std::uint16_t length = 0;
    std::uint8_t value = 0;
    bool fill = false;
    bool longHeader = false;
};

// Working arrays of the parser, kept between blocks so the hot path does not allocate.
struct RunCoderScratch {
    struct Start {
        std::int32_t key;  // code bytes before the start, less its offset
        std::uint32_t offset;
    };
    std::vector<std::int32_t> key;       // key[i]: fewest code bytes for the first i bytes, less i
    std::vector<std::uint16_t> lastRun;  // last run of that coding: length, top bit set for a fill
    std::vector<Start> shortWindow;      // literal starts in reach of a one-byte header
    std::vector<Start> longWindow;       // literal starts in reach of a two-byte header
    std::vector<CodedRun> runs;
};

// What the parser may use.
struct RunParseForms {
    bool shortHeaders = true;  // one-byte headers for runs of up to 63 bytes
    bool fills = true;         // fill runs
    bool scanLiterals = true;  // false: the dynamic programme over every byte (for comparison)
};

// Inputs beyond this would overflow the 32-bit costs and offsets of the parser.
constexpr std::size_t kMaxParseInput = std::size_t{1} << 30;

// Parses data[0, count) (count <= kMaxParseInput) into scratch.runs, first run first.
void parseRuns(RunCoderScratch& scratch, const std::uint8_t* data, std::size_t count,
               const RunParseForms& forms);

// The first q in [from, count) with data[q] == data[q - 1], or count when there is none
// (from >= 1).
std::size_t nextEqualPair(const std::uint8_t* data, std::size_t from, std::size_t count);

}  // namespace regen
