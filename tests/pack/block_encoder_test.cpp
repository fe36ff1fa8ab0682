// The run coder, the scrambler and the data section of regen-pack: exact codes, optimal parses and
// round trips.
#include "pack/block_encoder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace regen {
namespace {

using Bytes = std::vector<std::uint8_t>;

// ---------------------------------------------------------------------------------------------
// A small decoder of the data section, written from the format alone, that also counts which
// encoding forms it met.

std::uint32_t referenceCrc32(const std::uint8_t* bytes, std::size_t count, std::uint32_t crc) {
    // A bitwise CRC with the reflected CRC-32 polynomial. It starts from the value passed in and
    // returns the register as it stands, without the inversions of the usual CRC-32. Started at 0,
    // as the callers here do, zero bytes leave it at 0, so an empty block, whose two length bytes
    // are zero, has the CRC 0.
    for (std::size_t i = 0; i < count; ++i) {
        crc ^= bytes[i];
        for (int bit = 0; bit < 8; ++bit) {
            crc = (crc >> 1) ^ ((crc & 1) ? 0xEDB88320u : 0u);
        }
    }
    return crc;
}

// The order is relied on: decodeRuns computes the index as 2 for a two-byte header plus 1 for a
// fill, so a long fill is 3. kFormCount has to stay last, as it sizes the counters.
enum Form { kShortLiteral, kShortFill, kLongLiteral, kLongFill, kFormCount };

// Both arrays are indexed by Form, and a run of length zero is counted in runs as well as in
// zeroLength. The bit 5 counters cover two-byte headers only, because in a one-byte header that
// bit belongs to the length.
struct RunStats {
    std::size_t runs[kFormCount] = {};
    std::size_t zeroLength[kFormCount] = {};
    std::size_t bit5Set = 0;
    std::size_t bit5Clear = 0;
};

// Payload counts the code bytes between a block's length and its CRC, output the stream bytes they
// decode to. A block with no payload has no output, but a block made of zero-length runs alone
// would have a payload and still no output.
struct DecodedBlock {
    std::size_t payloadLength = 0;
    std::size_t outputLength = 0;
};

// The stream joins the output of the blocks in order, and the run counters add up over the whole
// section; only the two lengths are kept for each block.
struct DecodedSection {
    std::uint16_t scrambleWord = 0;
    Bytes stream;
    std::vector<DecodedBlock> blocks;
    RunStats stats;
};

// Decoding errors are thrown rather than reported through an expectation, so that the damage test
// can demand them, while in other tests the exception fails the test.
[[noreturn]] void fail(const std::string& what) {
    throw std::runtime_error(what);
}

// Bit 7 of the control byte selects the two-byte header and bit 6 a fill; the rest is the length.
// For C0 40 41 the length is 0 * 256 + 0x40, so 64 times 'A'. Output is appended to what out
// already holds, and each read is checked against the payload's end, as a run may not continue
// into the next block.
void decodeRuns(const std::uint8_t* code, std::size_t length, Bytes& out, RunStats& stats) {
    std::size_t p = 0;
    while (p < length) {
        const std::uint8_t ctl = code[p];
        const bool isLong = (ctl & 0x80) != 0;
        const bool isFill = (ctl & 0x40) != 0;
        std::size_t n = 0;
        if (isLong) {
            if (p + 2 > length) {
                fail("two-byte header cut by the payload end");
            }
            // Five bits and a byte reach 0x1F * 256 + 255 = 8191, the longest run there is. Bit 5
            // is left out of the length and only counted, so either value of it decodes to the
            // same run.
            n = (ctl & 0x1Fu) * 256u + code[p + 1];
            ++((ctl & 0x20) ? stats.bit5Set : stats.bit5Clear);
            p += 2;
        } else {
            n = ctl & 0x3Fu;
            p += 1;
        }
        const int form = (isLong ? 2 : 0) + (isFill ? 1 : 0);
        ++stats.runs[form];
        if (n == 0) {
            ++stats.zeroLength[form];
        }
        if (isFill) {
            // A fill carries its value byte even when its length is zero, so the byte is checked
            // and skipped in that case too.
            if (p + 1 > length) {
                fail("fill value beyond the payload end");
            }
            out.insert(out.end(), n, code[p]);
            p += 1;
        } else {
            if (p + n > length) {
                fail("literal beyond the payload end");
            }
            out.insert(out.end(), code + p, code + p + n);
            p += n;
        }
    }
}

std::uint32_t readU32(const std::uint8_t* at) {
    // The top byte is widened to unsigned before the shift, since a value of 0x80 or more shifted
    // by 24 would reach the sign bit of an int.
    return at[0] | (at[1] << 8) | (at[2] << 16) | (static_cast<std::uint32_t>(at[3]) << 24);
}

// A section is the scramble word, a zero word, and then blocks of a two-byte length, the payload
// and a four-byte CRC, with numbers stored low byte first. There is no block count or end mark, so
// the blocks must fill the section exactly. Each is checked, unscrambled in a copy and decoded in
// turn.
DecodedSection decodeSection(const Bytes& section) {
    DecodedSection result;
    if (section.size() < 4) {
        fail("section header missing");
    }
    result.scrambleWord = static_cast<std::uint16_t>(section[0] | (section[1] << 8));
    if (section[2] != 0 || section[3] != 0) {
        fail("reserved word not zero");
    }
    std::size_t p = 4;
    while (p < section.size()) {
        if (p + 2 > section.size()) {
            fail("block length cut off");
        }
        const std::size_t length = section[p] | (section[p + 1] << 8);
        if (length > 16384) {
            fail("payload longer than 16384");
        }
        if (p + 2 + length + 4 > section.size()) {
            fail("block cut off");
        }
        // The CRC covers the length bytes and the payload as stored, so it has to be compared
        // before the scramble word is taken off.
        const std::uint32_t crc = referenceCrc32(section.data() + p, 2 + length, 0);
        if (crc != readU32(section.data() + p + 2 + length)) {
            fail("block " + std::to_string(result.blocks.size()) + " CRC mismatch");
        }
        Bytes payload(section.begin() + p + 2, section.begin() + p + 2 + length);
        for (std::size_t i = 0; i + 1 < length; i += 2) {
            // Only the low 16 bits of the difference are written back, so a borrow out of the word
            // is dropped: the stored word 0x0000 less 0x0001 gives 0xFFFF, undoing an addition
            // that wrapped.
            const unsigned word = (payload[i] | (payload[i + 1] << 8)) - result.scrambleWord;
            payload[i] = static_cast<std::uint8_t>(word);
            payload[i + 1] = static_cast<std::uint8_t>(word >> 8);
        }
        // An odd payload leaves one byte without a partner. It has only the low byte of the word
        // taken off, and the cast drops the borrow.
        if (length % 2 == 1) {
            payload[length - 1] =
                static_cast<std::uint8_t>(payload[length - 1] - result.scrambleWord);
        }
        // The stream already holds the earlier blocks, so this block's output is the growth of its
        // size.
        const std::size_t before = result.stream.size();
        decodeRuns(payload.data(), length, result.stream, result.stats);
        const std::size_t output = result.stream.size() - before;
        if (output > 16384) {
            fail("block output longer than 16384");
        }
        result.blocks.push_back({length, output});
        p += 2 + length + 4;
    }
    return result;
}

Bytes decodeRunsOnly(const Bytes& code) {
    Bytes out;
    RunStats stats;
    decodeRuns(code.data(), code.size(), out, stats);
    return out;
}

// ---------------------------------------------------------------------------------------------
// Inputs and encoding helpers.

enum class Pattern { kRandom, kRepetitive, kMixed, kZero, kAlternating, kSectorImage };

const char* patternName(Pattern pattern) {
    switch (pattern) {
        case Pattern::kRandom:
            return "random";
        case Pattern::kRepetitive:
            return "repetitive";
        case Pattern::kMixed:
            return "mixed";
        case Pattern::kZero:
            return "zero";
        case Pattern::kAlternating:
            return "alternating";
        case Pattern::kSectorImage:
            return "sector image";
    }
    return "?";
}

// Run lengths around every boundary of the code: tiny, near 63/64, near 8191, beyond a block.
std::size_t pickRunLength(std::mt19937& rng) {
    static const std::size_t kLengths[] = {1,    2,     3,     4,     5,    62,   63,
                                           64,   65,    127,   200,   8190, 8191, 8192,
                                           8193, 16383, 16384, 16385, 20000};
    return kLengths[rng() % std::size(kLengths)];
}

// The same pattern, length and seed give the same bytes again, so a failing case can be repeated.
// The loops add whole runs or sectors and may go past count; the resize at the end cuts the
// surplus, which means the last run can be shorter than any length in the table.
Bytes makeData(Pattern pattern, std::size_t count, std::uint32_t seed = 1) {
    std::mt19937 rng(seed);
    Bytes data;
    data.reserve(count);
    const auto randomByte = [&rng] { return static_cast<std::uint8_t>(rng()); };
    switch (pattern) {
        case Pattern::kRandom:
            while (data.size() < count) {
                data.push_back(randomByte());
            }
            break;
        case Pattern::kRepetitive:
            while (data.size() < count) {
                data.insert(data.end(), pickRunLength(rng), randomByte());
            }
            break;
        case Pattern::kMixed:
            while (data.size() < count) {
                // Noise of 1 to 300 bytes alternates with runs, so literals and fills meet at many
                // different lengths.
                for (std::size_t n = 1 + rng() % 300; n > 0; --n) {
                    data.push_back(randomByte());
                }
                data.insert(data.end(), pickRunLength(rng), randomByte());
            }
            break;
        case Pattern::kZero:
            data.assign(count, 0);
            break;
        case Pattern::kAlternating:
            while (data.size() < count) {
                // No two neighbours are equal, so this is data without repeats whose content does
                // not depend on the seed.
                data.push_back(data.size() % 2 ? 0xAA : 0x55);
            }
            break;
        case Pattern::kSectorImage:
            while (data.size() < count) {
                // Of ten kinds seven give a sector of 0xF6, two a zeroed one and one text. The
                // text bytes run from 0x20 to 0x79 and so cannot be 0xF6 or 0, which lets the
                // compactness test tell the sectors apart by their first byte.
                const unsigned kind = rng() % 10;
                for (int i = 0; i < 512; ++i) {
                    data.push_back(kind < 7   ? 0xF6
                                   : kind < 9 ? 0x00
                                              : static_cast<std::uint8_t>(' ' + rng() % 90));
                }
            }
            break;
    }
    data.resize(count);
    return data;
}

// Encodes `data` as a whole section, fed in pieces whose sizes cycle through `pieces`
// (empty: one piece).
Bytes encodeSection(const Bytes& data, const BlockEncoderOptions& options,
                    const std::vector<std::size_t>& pieces = {}) {
    // The encoder hands its output to the callback, which appends it here, so this vector must
    // outlive the encoder's use of it.
    Bytes section;
    BlockEncoder encoder;
    const auto begun = beginDataSection(encoder, options,
                                        [&section](const std::uint8_t* bytes, std::size_t count) {
                                            section.insert(section.end(), bytes, bytes + count);
                                        });
    EXPECT_TRUE(begun);
    std::size_t at = 0;
    // The piece sizes repeat from the start when the list is used up, and the last piece is cut to
    // what is left. Empty data skips the loop, so a section is then begun and ended with no bytes
    // in between.
    for (std::size_t k = 0; at < data.size(); ++k) {
        const std::size_t piece =
            pieces.empty() ? data.size() : std::min(pieces[k % pieces.size()], data.size() - at);
        encodeStreamBytes(encoder, data.data() + at, piece);
        at += piece;
    }
    endDataSection(encoder);
    // The counters are read after the section has ended, when the last, partly filled block has
    // been written. Counting the blocks decodes the whole section, so each test that encodes
    // through here also has the lengths and CRCs checked.
    EXPECT_EQ(encoder.streamBytes, data.size());
    EXPECT_EQ(encoder.sectionBytes, section.size());
    EXPECT_EQ(encoder.blockCount, decodeSection(section).blocks.size());
    return section;
}

// Blocks are only cut short of the block output size when the payload is full, or at the end.
void expectFullBlocks(const DecodedSection& decoded, std::size_t blockOutput) {
    const std::vector<DecodedBlock>& blocks = decoded.blocks;
    for (std::size_t k = 0; k < blocks.size(); ++k) {
        SCOPED_TRACE("block " + std::to_string(k));
        EXPECT_LE(blocks[k].outputLength, blockOutput);
        // A block counts as the last when nothing after it has output. Comparing with the final
        // index would be wrong with the empty-block option, where an empty block follows the last
        // real one.
        const bool last = std::all_of(blocks.begin() + k + 1, blocks.end(),
                                      [](const DecodedBlock& b) { return b.outputLength == 0; });
        if (blocks[k].outputLength > 0 && blocks[k].outputLength < blockOutput && !last) {
            // One more stream byte costs at most 3 code bytes, a two-byte header and the byte. A
            // block that stopped early with 3 or more bytes free could have taken another, so its
            // payload must be at least 16382.
            EXPECT_GT(blocks[k].payloadLength, 16384u - 3);
        }
    }
}

// Fewest code bytes for data, by trying every last run at every position.
std::size_t optimalCodeSize(const Bytes& data, bool shortHeaders, bool fills) {
    // best[i] is the fewest code bytes for the first i bytes of data: the best for i - m bytes
    // plus a last run of m, tried as a literal and, where possible, as a fill. For "ABCAA" one
    // literal costs 1 + 5 and a literal with a fill 4 + 2, so the result is 6. The work grows with
    // n times the run length, so the inputs must stay short.
    const std::size_t n = data.size();
    std::vector<std::size_t> best(n + 1, SIZE_MAX);
    best[0] = 0;
    for (std::size_t i = 1; i <= n; ++i) {
        bool allEqual = true;
        for (std::size_t m = 1; m <= std::min<std::size_t>(i, 8191); ++m) {
            const std::size_t j = i - m;
            // As m grows, the candidate run reaches one byte further back. Once a byte differs the
            // flag stays false, since a longer run would contain that byte too.
            allEqual = allEqual && data[j] == data[i - 1];
            const std::size_t header = (shortHeaders && m <= 63) ? 1 : 2;
            best[i] = std::min(best[i], best[j] + header + m);
            if (fills && allEqual) {
                best[i] = std::min(best[i], best[j] + header + 1);
            }
        }
    }
    return best[n];
}

Bytes text(const std::string& s) {
    return Bytes(s.begin(), s.end());
}

Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& part : parts) {
        out.insert(out.end(), part.begin(), part.end());
    }
    return out;
}

// ---------------------------------------------------------------------------------------------
// Run-length coder.

TEST(RunCoder, ExactCodeForSmallInputs) {
    Bytes distinct64(64);
    for (std::size_t i = 0; i < 64; ++i) {
        distinct64[i] = static_cast<std::uint8_t>(i + 1);
    }
    const Bytes distinct63(distinct64.begin(), distinct64.begin() + 63);
    // The codes follow from the header sizes. ABCCDE stays one literal of 7 bytes, because cutting
    // out the pair would cost 3 + 2 + 3 = 8. With five Cs the cut costs 8 again, but one literal
    // would take 10.
    const struct {
        const char* name;
        Bytes input;
        Bytes code;
    } cases[] = {
        {"empty", {}, {}},
        {"one byte", text("A"), {0x01, 'A'}},
        {"short literal", text("ABC"), {0x03, 'A', 'B', 'C'}},
        {"short fill", text("AAAA"), {0x44, 'A'}},
        {"63 repeats", Bytes(63, 'A'), {0x7F, 'A'}},
        {"64 repeats", Bytes(64, 'A'), {0xC0, 0x40, 'A'}},
        {"8191 zeros", Bytes(8191, 0), {0xDF, 0xFF, 0x00}},
        {"63 literal", distinct63, concat({{0x3F}, distinct63})},
        {"64 literal", distinct64, concat({{0x80, 0x40}, distinct64})},
        {"pair kept in literal", text("ABCCDE"), {0x06, 'A', 'B', 'C', 'C', 'D', 'E'}},
        {"fill between literals", text("ABCCCCCDE"), {0x02, 'A', 'B', 0x45, 'C', 0x02, 'D', 'E'}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(encodeRuns(c.input.data(), c.input.size(), {}), c.code);
    }
}

TEST(RunCoder, CodeSizeForBreakEvenCases) {
    // The sizes can be worked out by hand. ABCAAAXYZ costs 10 both as one literal and split in
    // three (4 + 2 + 4), while a fourth A would make the literal 11. 16384 zeros are fills of
    // 8191, 8191 and 2, so 3 + 3 + 2 = 8. The 60 bytes and 4 repeats cost 61 + 2 = 63, against 66
    // for a literal of 64.
    const struct {
        const char* name;
        Bytes input;
        std::size_t size;
    } cases[] = {
        // A repeat inside literal data pays for a fill header and a new literal header.
        {"3 repeats inside literal", text("ABCAAAXYZ"), 10},
        {"4 repeats inside literal", text("ABCAAAAXYZ"), 10},
        {"repeat at the end", text("ABCAA"), 6},
        {"repeat at the end, 3", text("ABCAAA"), 6},
        {"16384 zeros", Bytes(16384, 0), 8},
        {"8192 zeros", Bytes(8192, 0), 5},
        // 60 literal bytes then 4 repeats: fill beats pushing the literal past 63.
        {"literal near 63", concat({makeData(Pattern::kAlternating, 60), Bytes(4, 7)}), 63},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes code = encodeRuns(c.input.data(), c.input.size(), {});
        // Where two parses cost the same, either is right, so the size and the decoded bytes are
        // checked here and not the code itself.
        EXPECT_EQ(code.size(), c.size);
        EXPECT_EQ(decodeRunsOnly(code), c.input);
    }
}

TEST(RunCoder, MatchesExhaustiveOptimum) {
    // Short inputs, tried with every header and fill choice: noise, two-letter noise, and sticky
    // three-letter data whose runs often cross 63.
    std::vector<Bytes> inputs;
    std::mt19937 rng(7);
    for (std::size_t n = 50; n <= 300; n += 5) {
        inputs.push_back(makeData(Pattern::kRandom, n, static_cast<std::uint32_t>(n)));
    }
    // With two letters, repeats of two and three are everywhere, and these are the lengths at
    // which fill and literal cost nearly the same.
    for (std::size_t n = 1; n <= 160; ++n) {
        Bytes data(n);
        for (auto& b : data) {
            b = static_cast<std::uint8_t>(rng() % 2);
        }
        inputs.push_back(data);
    }
    for (std::size_t n = 200; n <= 2000; n += 150) {
        Bytes data(n);
        // A byte repeats the one before it 39 times out of 40, so runs are often long enough to
        // need a two-byte header.
        for (std::size_t i = 0; i < n; ++i) {
            data[i] =
                (i > 0 && rng() % 40 != 0) ? data[i - 1] : static_cast<std::uint8_t>(rng() % 3);
        }
        inputs.push_back(data);
    }
    for (std::uint32_t seed = 1; seed <= 6; ++seed) {
        inputs.push_back(makeData(Pattern::kMixed, 1500, seed));
    }
    const struct {
        const char* name;
        BlockEncoderOptions options;
    } variants[] = {
        {"default", {}},
        {"two-byte headers", {.twoByteHeadersOnly = true}},
        {"literal only", {.literalOnly = true}},
    };
    // The options forbid a form while the reference parse takes what is allowed, hence the
    // negations. Equal size alone would not show that the code is right, so it is decoded as well.
    const auto check = [](const Bytes& input, const BlockEncoderOptions& options) {
        const Bytes code = encodeRuns(input.data(), input.size(), options);
        EXPECT_EQ(code.size(),
                  optimalCodeSize(input, !options.twoByteHeadersOnly, !options.literalOnly));
        EXPECT_EQ(decodeRunsOnly(code), input);
    };
    for (const auto& v : variants) {
        SCOPED_TRACE(v.name);
        for (std::size_t k = 0; k < inputs.size(); ++k) {
            SCOPED_TRACE("input " + std::to_string(k));
            check(inputs[k], v.options);
        }
    }

    // Literals and fills around 8191. A run of 8192 before noise is cheapest as a fill of 8191
    // with its last byte joining the literal after it.
    SCOPED_TRACE("long runs");
    check(makeData(Pattern::kRepetitive, 9000, 3), {});
    check(concat({makeData(Pattern::kRandom, 8150), Bytes(70, 1), Bytes(300, 2)}), {});
    for (const auto& v : variants) {
        SCOPED_TRACE(v.name);
        // With default options the best code is a fill of 8191 for 3 bytes and a literal of 41 for
        // 42, so 45. Closing the run with a fill of its own for the last byte would cost 3 + 2 +
        // 41 = 46.
        check(concat({Bytes(8192, 9), makeData(Pattern::kRandom, 40)}), v.options);
        check(concat({Bytes(100, 3), Bytes(8192, 9), makeData(Pattern::kRandom, 40)}), v.options);
    }
}

TEST(RunCoder, LiteralScanGivesTheRunsOfTheFullParse) {
    // The scan over literal stretches must give the same runs as the parse of every byte, so
    // the same blocks and never a byte more: inputs where stretches meet short repeats, runs
    // across 63 and 8191, and literals longer than either header reaches.
    std::vector<Bytes> inputs;
    std::mt19937 rng(99);
    for (const Pattern pattern : {Pattern::kRandom, Pattern::kRepetitive, Pattern::kMixed,
                                  Pattern::kAlternating, Pattern::kSectorImage}) {
        for (std::uint32_t seed = 1; seed <= 4; ++seed) {
            inputs.push_back(makeData(pattern, 40000, seed));
        }
    }
    for (int k = 0; k < 60; ++k) {
        // Literal stretches of every length from 1 to 9000 between runs of 2 to 70 bytes.
        Bytes data;
        while (data.size() < 30000) {
            // One stretch in four may reach 8999 bytes, past the longest run; the others stay
            // below 80, around the limit of the one-byte header. A length of zero is possible and
            // puts two runs side by side.
            const std::size_t stretch = (rng() % 4 == 0) ? rng() % 9000 : rng() % 80;
            for (std::size_t n = 0; n < stretch; ++n) {
                std::uint8_t byte = static_cast<std::uint8_t>(rng());
                // Flipping the lowest bit makes the byte differ from its neighbour, so no repeat
                // arises by chance inside a stretch and the repeats are the ones inserted below.
                if (!data.empty() && byte == data.back()) {
                    byte ^= 1;
                }
                data.push_back(byte);
            }
            // Every third input has runs of 2 to 5 bytes only, where a fill barely pays or does
            // not; the others go up to 70 and so cross 63.
            data.insert(data.end(), 2 + rng() % (k % 3 == 0 ? 4 : 69),
                        static_cast<std::uint8_t>(rng()));
        }
        inputs.push_back(data);
    }
    std::string textLike;
    for (int i = 0; textLike.size() < 50000; ++i) {
        // The changing numbers keep the lines from being alike, while the groups of spaces and the
        // double letters put short repeats between literal stretches.
        textLike +=
            "    mov ax, " + std::to_string(i * 7919 % 100000) + "  ; little    details\r\n";
    }
    inputs.push_back(text(textLike));
    const BlockEncoderOptions variants[] = {
        {}, {.twoByteHeadersOnly = true}, {.literalOnly = true}, {.blockOutput = 1000}};
    for (const BlockEncoderOptions& options : variants) {
        BlockEncoderOptions everyByte = options;
        // The two encodings differ in this option alone, so any difference between the sections
        // comes from the scan. Comparing them whole also covers where the blocks are cut.
        everyByte.parseEveryByte = true;
        for (std::size_t k = 0; k < inputs.size(); ++k) {
            SCOPED_TRACE("input " + std::to_string(k));
            const Bytes scanned = encodeSection(inputs[k], options);
            ASSERT_EQ(scanned, encodeSection(inputs[k], everyByte));
            ASSERT_EQ(decodeSection(scanned).stream, inputs[k]);
        }
    }
}

TEST(DataSection, ThreadsGiveTheBlocksOfOneThread) {
    // Blocks coded side by side start where the last block's input says; noise (whose blocks
    // take a few bytes less than offered, not always the same number), text that fits, and runs
    // change that in every way, fed in pieces that end inside blocks.
    Bytes stream;
    for (std::uint32_t seed = 1; stream.size() < 12'000'000; ++seed) {
        // The seed runs through the six patterns in turn. The part lengths vary and are mostly no
        // multiple of 16384, so a change of pattern falls at different places inside a block.
        const Pattern pattern = static_cast<Pattern>(seed % 6);
        const Bytes part = makeData(pattern, 16384 * (1 + seed % 37) + seed * 101, seed);
        stream.insert(stream.end(), part.begin(), part.end());
    }
    const BlockEncoderOptions variants[] = {
        {}, {.blockOutput = 5000, .emptyBlocks = true}, {.zeroLengthRuns = true}};
    for (BlockEncoderOptions options : variants) {
        // One thread gives the reference for each set of options. The sections of several threads
        // must equal it byte for byte, so decoding the reference once is enough for them all.
        options.threads = 1;
        const Bytes alone = encodeSection(stream, options, {1 << 20, 7});
        for (const unsigned threads : {2u, 5u, 8u}) {
            SCOPED_TRACE(std::to_string(threads) + " threads");
            options.threads = threads;
            ASSERT_EQ(encodeSection(stream, options, {1 << 20, 7}), alone);
        }
        ASSERT_EQ(decodeSection(alone).stream, stream);
    }
}

TEST(RunCoder, PayloadLimitCutsTheCodeAsLateAsPossible) {
    const Bytes inputs[] = {makeData(Pattern::kMixed, 3000), makeData(Pattern::kRandom, 300),
                            Bytes(300, 0)};
    const BlockEncoderOptions variants[] = {
        {}, {.twoByteHeadersOnly = true}, {.literalOnly = true}};
    RunCoderScratch scratch;
    for (const BlockEncoderOptions& options : variants) {
        for (const Bytes& input : inputs) {
            // The limits start at 0, where no run fits and nothing may be used, and for the 300
            // zeros go far beyond the few bytes needed, where the limit must have no effect.
            for (std::size_t limit = 0; limit <= 400; ++limit) {
                SCOPED_TRACE("limit " + std::to_string(limit));
                Bytes code = {0xEE};  // the code is appended after what is already there
                const std::size_t used =
                    encodeRunsInto(scratch, input.data(), input.size(), options, limit, code);
                ASSERT_EQ(code[0], 0xEE);
                code.erase(code.begin());
                ASSERT_LE(code.size(), limit);
                // The return value is the number of input bytes coded. The code must decode to
                // exactly that much of the input, since the caller goes on from there with the
                // next block.
                ASSERT_EQ(decodeRunsOnly(code), Bytes(input.begin(), input.begin() + used));
                if (used < input.size()) {
                    // Stopped early: no further run of any form would have fitted.
                    EXPECT_GT(code.size() + 3, limit);
                }
            }
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Scrambling.

TEST(Scramble, AddsWordToEachLittleEndianWord) {
    // In the fourth case the word 0x2010 plus 0x00FF is 0x210F, stored as 0F 21; the odd byte is
    // 0x30 + 0xFF = 0x12F, of which 2F is kept. The payload is changed in place and keeps its
    // length, even when it is empty.
    const struct {
        Bytes input;
        std::uint16_t word;
        Bytes stored;
    } cases[] = {
        {{0x01, 0x02, 0x03}, 0x0000, {0x01, 0x02, 0x03}},
        {{0xFF, 0x00}, 0x0001, {0x00, 0x01}},  // carry into the high byte
        {{0xFF, 0xFF}, 0x0001, {0x00, 0x00}},  // wraps mod 65536
        {{0x10, 0x20, 0x30}, 0x00FF, {0x0F, 0x21, 0x2F}},
        {{0x00, 0x00, 0x00, 0x00, 0x05}, 0x8000, {0x00, 0x80, 0x00, 0x80, 0x05}},
        {{0x01}, 0xFFFF, {0x00}},  // a last odd byte takes the low byte, no carry
        {{0x80, 0x7F, 0x01}, 0xFFFF, {0x7F, 0x7F, 0x00}},
        {{}, 0x1234, {}},
    };
    for (const auto& c : cases) {
        Bytes bytes = c.input;
        scramblePayload(bytes.data(), bytes.size(), c.word);
        EXPECT_EQ(bytes, c.stored) << "word " << c.word << ", " << c.input.size() << " bytes";
    }
}

// ---------------------------------------------------------------------------------------------
// Data section.

TEST(DataSection, ExactBytesOfASmallSection) {
    const Bytes data = text("AB");
    // Code 02 41 42; the word 0x4102 + 0x1234 = 0x5336, the odd byte 0x42 + 0x34 = 0x76.
    Bytes block = {0x03, 0x00, 0x36, 0x53, 0x76};
    // The CRC is taken over the two length bytes and the scrambled payload together, and then
    // appended with its low byte first.
    const std::uint32_t crc = referenceCrc32(block.data(), block.size(), 0);
    for (int shift = 0; shift < 32; shift += 8) {
        block.push_back(static_cast<std::uint8_t>(crc >> shift));
    }
    EXPECT_EQ(encodeSection(data, {.scrambleWord = 0x1234}), concat({{0x34, 0x12, 0, 0}, block}));
    // An empty stream leaves just the four header bytes: with default options no block is written
    // for it.
    EXPECT_EQ(encodeSection({}, {.scrambleWord = 0x1234}), Bytes({0x34, 0x12, 0, 0}));
}

TEST(DataSection, RoundTripsAnyInputHoweverItIsFed) {
    const Pattern patterns[] = {Pattern::kRandom, Pattern::kRepetitive,  Pattern::kMixed,
                                Pattern::kZero,   Pattern::kAlternating, Pattern::kSectorImage};
    // The lengths sit on both sides of the limits for the one-byte header, the longest run and the
    // block, and the last one needs many blocks.
    const std::size_t lengths[] = {0, 1, 2, 63, 64, 8191, 8192, 16383, 16384, 16385, 300001};
    const std::vector<std::size_t> splits[] = {{1}, {7}, {4099}, {1, 16383, 2, 30000, 513}};
    for (const Pattern pattern : patterns) {
        for (const std::size_t length : lengths) {
            SCOPED_TRACE(std::string(patternName(pattern)) + ", " + std::to_string(length));
            const Bytes data = makeData(pattern, length);
            const Bytes whole = encodeSection(data, {});
            const DecodedSection decoded = decodeSection(whole);
            ASSERT_EQ(decoded.stream, data);
            expectFullBlocks(decoded, 16384);
            for (const auto& split : splits) {
                // The caller's pieces must leave no trace in the section: a block is filled across
                // calls and is not closed because a piece ends.
                ASSERT_EQ(encodeSection(data, {}, split), whole) << "split " << split[0];
            }
        }
    }
}

TEST(DataSection, OddAndSmallBlockOutputs) {
    const Bytes inputs[] = {makeData(Pattern::kMixed, 60000), makeData(Pattern::kRandom, 40000)};
    // A size of 1 gives each stream byte its own block with a two-byte payload. 63 and 64 lie at
    // the limit of the one-byte header, and 8193 is more than a single run can cover.
    const std::size_t sizes[] = {1, 2, 3, 63, 64, 1000, 4095, 8191, 8193, 16383};
    for (const Bytes& data : inputs) {
        for (const std::size_t size : sizes) {
            SCOPED_TRACE("block output " + std::to_string(size));
            const BlockEncoderOptions options{.blockOutput = size};
            const Bytes section = encodeSection(data, options);
            const DecodedSection decoded = decodeSection(section);
            ASSERT_EQ(decoded.stream, data);
            expectFullBlocks(decoded, size);
            EXPECT_EQ(encodeSection(data, options, {5, 1, 9999}), section);
        }
    }
}

TEST(DataSection, ScrambleWordsWithOddAndEvenPayloads) {
    const std::uint16_t words[] = {0x0000, 0x0001, 0x00FF, 0x8000, 0xFFFF};
    // Code lengths: "A" 2, "AB" 3, mixed data a spread of both parities.
    const Bytes inputs[] = {text("A"), text("AB"), makeData(Pattern::kMixed, 200000, 5)};
    for (const std::uint16_t word : words) {
        // Even and odd payloads are scrambled differently at the end, so both must have occurred
        // for each word. Otherwise the loop could pass without having tried the odd byte.
        std::size_t parities[2] = {};
        for (const Bytes& data : inputs) {
            SCOPED_TRACE("word " + std::to_string(word) + ", " + std::to_string(data.size()));
            const Bytes section = encodeSection(data, {.scrambleWord = word, .blockOutput = 777});
            const DecodedSection decoded = decodeSection(section);
            EXPECT_EQ(decoded.scrambleWord, word);
            ASSERT_EQ(decoded.stream, data);
            for (const DecodedBlock& block : decoded.blocks) {
                ++parities[block.payloadLength % 2];
            }
        }
        EXPECT_GT(parities[0], 0u);
        EXPECT_GT(parities[1], 0u);
    }
}

TEST(DataSection, EveryBlockCrcCoversItsLengthAndStoredPayload) {
    const Bytes section =
        encodeSection(makeData(Pattern::kMixed, 100000), {.scrambleWord = 0xBEEF});
    ASSERT_NO_THROW(decodeSection(section));
    // Changing any single stored byte of the first block must be caught by its CRC.
    const std::size_t firstBlockEnd = 4 + 2 + (section[4] | (section[5] << 8)) + 4;
    // The first step hits the low byte of the length, which moves the place where the decoder
    // looks for the CRC by 16 bytes. The later steps sample the payload, 97 bytes apart.
    for (std::size_t at = 4; at < firstBlockEnd; at += 97) {
        Bytes damaged = section;
        damaged[at] ^= 0x10;
        EXPECT_THROW(decodeSection(damaged), std::runtime_error) << "byte " << at;
    }
}

// ---------------------------------------------------------------------------------------------
// Test encodings.

TEST(EncodingOptions, EachOptionProducesTheFormItPromises) {
    const Bytes data = makeData(Pattern::kMixed, 120000, 9);
    const auto shortRuns = [](const RunStats& s) {
        return s.runs[kShortLiteral] + s.runs[kShortFill];
    };
    const auto longRuns = [](const RunStats& s) {
        return s.runs[kLongLiteral] + s.runs[kLongFill];
    };
    const auto fillRuns = [](const RunStats& s) { return s.runs[kShortFill] + s.runs[kLongFill]; };
    const auto zeroRuns = [](const RunStats& s) {
        return s.zeroLength[0] + s.zeroLength[1] + s.zeroLength[2] + s.zeroLength[3];
    };
    const auto emptyBlocks = [](const DecodedSection& d) {
        return static_cast<std::size_t>(std::count_if(
            d.blocks.begin(), d.blocks.end(), [](auto& b) { return b.payloadLength == 0; }));
    };

    // At 63 stream bytes a block never needs a two-byte header by default, which is why the checks
    // for long runs below are left out for that size.
    for (const std::size_t blockOutput : {16384, 5000, 63}) {
        SCOPED_TRACE("block output " + std::to_string(blockOutput));
        // The options are taken by value, so the settings made here stay out of the caller's. Each
        // variant is also encoded from small pieces and decoded, so a test form may change the
        // code but neither the stream nor the independence from how it is fed.
        const auto encode = [&](BlockEncoderOptions options) {
            options.blockOutput = blockOutput;
            options.scrambleWord = 0x5A3C;
            const Bytes section = encodeSection(data, options);
            EXPECT_EQ(encodeSection(data, options, {3, 8191}), section);
            DecodedSection decoded = decodeSection(section);
            EXPECT_EQ(decoded.stream, data);
            return decoded;
        };

        // The plain encoding is the baseline: it must contain none of the special forms, or
        // finding them below would prove nothing about the options.
        const DecodedSection plain = encode({});
        EXPECT_GT(shortRuns(plain.stats), 0u);
        EXPECT_GT(fillRuns(plain.stats), 0u);
        if (blockOutput > 63) {
            EXPECT_GT(longRuns(plain.stats), 0u);
        }
        EXPECT_EQ(plain.stats.bit5Set, 0u);
        EXPECT_EQ(zeroRuns(plain.stats), 0u);
        EXPECT_EQ(emptyBlocks(plain), 0u);

        const DecodedSection bit5 = encode({.setBit5 = true});
        if (blockOutput > 63) {
            EXPECT_GT(bit5.stats.bit5Set, 0u);
        }
        // Two-byte headers with the bit clear must be gone altogether. At 63 bytes a block there
        // are no such headers, and both counters may be zero.
        EXPECT_EQ(bit5.stats.bit5Clear, 0u);

        const DecodedSection zero = encode({.zeroLengthRuns = true});
        for (int form = 0; form < kFormCount; ++form) {
            // At the start of each block, and in larger blocks also between runs.
            EXPECT_GE(zero.stats.zeroLength[form], zero.blocks.size()) << "form " << form;
            if (blockOutput > 63) {
                EXPECT_GT(zero.stats.zeroLength[form], zero.blocks.size()) << "form " << form;
            }
        }

        const DecodedSection empty = encode({.emptyBlocks = true});
        ASSERT_GE(empty.blocks.size(), 3u);
        // One empty block stands before each real block and one after the last, hence the plain
        // count plus one. This also shows that the option does not change how the stream is
        // divided.
        EXPECT_EQ(emptyBlocks(empty), plain.blocks.size() + 1);
        for (std::size_t k = 0; k < empty.blocks.size(); ++k) {
            // Empty and real blocks alternate, starting and ending with an empty one.
            EXPECT_EQ(empty.blocks[k].payloadLength == 0, k % 2 == 0) << "block " << k;
        }

        const DecodedSection twoByte = encode({.twoByteHeadersOnly = true});
        EXPECT_EQ(shortRuns(twoByte.stats), 0u);
        EXPECT_GT(longRuns(twoByte.stats), 0u);

        const DecodedSection literal = encode({.literalOnly = true});
        EXPECT_EQ(fillRuns(literal.stats), 0u);

        // Two-byte headers only and literals only leave the long literal as the single form, so
        // the zero-length runs must keep to it as well.
        const DecodedSection all = encode({.setBit5 = true,
                                           .zeroLengthRuns = true,
                                           .emptyBlocks = true,
                                           .twoByteHeadersOnly = true,
                                           .literalOnly = true});
        EXPECT_GT(all.stats.bit5Set, 0u);
        EXPECT_EQ(all.stats.bit5Clear, 0u);
        EXPECT_EQ(shortRuns(all.stats), 0u);
        EXPECT_EQ(fillRuns(all.stats), 0u);
        EXPECT_GT(all.stats.zeroLength[kLongLiteral], 0u);
        EXPECT_EQ(all.blocks.front().payloadLength, 0u);
        EXPECT_EQ(all.blocks.back().payloadLength, 0u);
    }
}

TEST(EncodingOptions, EmptyStreamWithTestEncodings) {
    const Bytes section = encodeSection({}, {.zeroLengthRuns = true, .emptyBlocks = true});
    const DecodedSection decoded = decodeSection(section);
    EXPECT_TRUE(decoded.stream.empty());
    // With no real block, only the closing empty block is left. It has no payload, so the
    // zero-length runs asked for do not appear, as they belong to real blocks.
    ASSERT_EQ(decoded.blocks.size(), 1u);
    EXPECT_EQ(decoded.blocks[0].payloadLength, 0u);
}

TEST(EncodingOptions, IncompressibleCodeStillFitsThePayloadLimit) {
    // Literal-only zeros and two-byte headers on random data both code longer than the input.
    const struct {
        const char* name;
        Bytes data;
        BlockEncoderOptions options;
    } cases[] = {
        {"literal zeros", Bytes(100000, 0), {.literalOnly = true}},
        {"random, all test forms",
         makeData(Pattern::kRandom, 100000),
         {.setBit5 = true, .zeroLengthRuns = true, .twoByteHeadersOnly = true}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A full block of 16384 stream bytes in long literals would take 16384 bytes plus its
        // headers, more than a payload may hold. The decoder rejects such a length, so the encoder
        // has to stop the block earlier.
        const DecodedSection decoded = decodeSection(encodeSection(c.data, c.options));
        ASSERT_EQ(decoded.stream, c.data);
        expectFullBlocks(decoded, 16384);
        const auto largest =
            std::max_element(decoded.blocks.begin(), decoded.blocks.end(),
                             [](auto& a, auto& b) { return a.payloadLength < b.payloadLength; });
        // The limit must also be used up: some block has to come within a few bytes of 16384, or
        // space would be given away in every block.
        EXPECT_GT(largest->payloadLength, 16380u);
    }
}

// ---------------------------------------------------------------------------------------------
// Compactness.

std::size_t totalPayload(const DecodedSection& decoded) {
    std::size_t total = 0;
    for (const DecodedBlock& block : decoded.blocks) {
        total += block.payloadLength;
    }
    return total;
}

TEST(Compactness, EmptySectorsPackSmall) {
    const DecodedSection zeros = decodeSection(encodeSection(Bytes(16384, 0), {}));
    ASSERT_EQ(zeros.blocks.size(), 1u);
    // Two fills of 8191 at 3 bytes each and one of 2 zeros at 2 bytes make 8.
    EXPECT_LE(zeros.blocks[0].payloadLength, 8u);

    // A 1.44 MB image: 0xF6-formatted sectors, zeroed sectors and a few text sectors.
    const Bytes image = makeData(Pattern::kSectorImage, 1474560);
    const Bytes section = encodeSection(image, {});
    std::size_t textSectors = 0;
    for (std::size_t s = 0; s < image.size(); s += 512) {
        // The first byte decides the kind of the sector, as makeData fills a sector with 0xF6,
        // with 0, or with text that contains neither.
        textSectors += image[s] != 0xF6 && image[s] != 0x00;
    }
    // No worse than a 514-byte literal per text sector and a 3-byte fill per other sector.
    const std::size_t sectors = image.size() / 512;
    const std::size_t blocks = image.size() / 16384;
    // Besides the runs there are the 4 bytes of the section header and 6 per block, 2 for its
    // length and 4 for its CRC. The image is 2880 sectors in 90 blocks of 32 sectors each, so no
    // sector is cut by a block's end.
    EXPECT_LE(section.size(), 4 + blocks * 6 + textSectors * 514 + (sectors - textSectors) * 3);
}

TEST(Compactness, RandomDataGrowsOnlyByHeaders) {
    // 16384 random bytes code to 16389, so a few spill into a second block.
    const Bytes one = makeData(Pattern::kRandom, 16384);
    const DecodedSection small = decodeSection(encodeSection(one, {}));
    ASSERT_EQ(small.blocks.size(), 2u);
    EXPECT_EQ(small.blocks[0].payloadLength, 16384u);
    // The first block holds 16379 bytes behind headers of 2 + 2 + 1. The 5 bytes left over need
    // one more header byte in the second block, so 16384 + 6 in total.
    EXPECT_LE(totalPayload(small), 16384u + 6);

    const Bytes big = makeData(Pattern::kRandom, 1 << 20, 11);
    const DecodedSection decoded = decodeSection(encodeSection(big, {}));
    // At most three run headers (2 + 2 + 1 bytes) per block.
    EXPECT_LE(totalPayload(decoded), big.size() + 5 * decoded.blocks.size());
    // A block of noise takes about 16379 stream bytes; 16370 leaves a little room. For 1048576
    // bytes the bound is 64 + 1 blocks.
    EXPECT_LE(decoded.blocks.size(), big.size() / 16370 + 1);
}

// ---------------------------------------------------------------------------------------------
// Use of the encoder.

TEST(BlockEncoderUse, RefusesBlockOutputsOutsideTheFormatBeforeWritingAnything) {
    std::size_t written = 0;
    const ByteSink sink = [&written](const std::uint8_t*, std::size_t count) { written += count; };
    BlockEncoder encoder;
    for (const std::size_t output : {std::size_t{0}, std::size_t{16385}, SIZE_MAX}) {
        SCOPED_TRACE(output);
        // The same encoder is used for each refusal and afterwards for the two sizes that are
        // allowed, so a refused call must leave it ready for a proper one.
        const auto begun = beginDataSection(encoder, {.blockOutput = output}, sink);
        ASSERT_FALSE(begun);
        EXPECT_EQ(begun.error().text,
                  "a block takes 1 to 16384 stream bytes, not " + std::to_string(output));
        EXPECT_FALSE(encoder.open);
    }
    EXPECT_EQ(written, 0u);
    // Both ends of the range are accepted, and each section is ended before the next one begins on
    // the same encoder.
    for (const std::size_t output : {std::size_t{1}, std::size_t{16384}}) {
        ASSERT_TRUE(beginDataSection(encoder, {.blockOutput = output}, sink));
        endDataSection(encoder);
    }
}

// Calls outside a section and a missing sink are faults of the calling code, not of any input:
// asserts check them where they are compiled in.
TEST(BlockEncoderUse, CallsOutsideASectionStopAtTheirAssert) {
#if defined(NDEBUG)
    GTEST_SKIP() << "this build leaves asserts out";
#else
    const ByteSink sink = [](const std::uint8_t*, std::size_t) {};
    BlockEncoder encoder;
    const std::uint8_t byte = 0;
    // A death test runs its statement in a child process, so the encoder here is not touched by
    // it. The second argument has to match the message of the assert, which contains the failed
    // condition, so the text depends on how the encoder spells it.
    EXPECT_DEATH(encodeStreamBytes(encoder, &byte, 1), "encoder.open");
    EXPECT_DEATH(endDataSection(encoder), "encoder.open");
    EXPECT_DEATH((void)beginDataSection(encoder, {}, ByteSink()), "sink");
    ASSERT_TRUE(beginDataSection(encoder, {}, sink));
    endDataSection(encoder);
    // After its section has ended, an encoder must refuse bytes just like one that was never
    // begun.
    EXPECT_DEATH(encodeStreamBytes(encoder, &byte, 1), "encoder.open");
#endif
}

TEST(BlockEncoderUse, ReusedEncoderStartsAfresh) {
    const Bytes first = makeData(Pattern::kRandom, 20000, 2);
    const Bytes second = makeData(Pattern::kMixed, 50000, 3);
    Bytes section;
    const ByteSink sink = [&section](const std::uint8_t* bytes, std::size_t count) {
        section.insert(section.end(), bytes, bytes + count);
    };
    BlockEncoder encoder;
    ASSERT_TRUE(beginDataSection(encoder, {.blockOutput = 1000}, sink));
    // 19999 bytes at 1000 a block leave 999 waiting when the section ends. Anything of them, or of
    // the smaller block size, that stayed in the encoder would show up in the second section.
    encodeStreamBytes(encoder, first.data(), first.size() - 1);  // ends inside a block
    endDataSection(encoder);
    // Only the bytes of the second section are to be compared, with those that a new encoder gives
    // for the same input and options.
    section.clear();
    ASSERT_TRUE(beginDataSection(encoder, {.scrambleWord = 9}, sink));
    encodeStreamBytes(encoder, second.data(), second.size());
    endDataSection(encoder);
    EXPECT_EQ(section, encodeSection(second, {.scrambleWord = 9}));
}

}  // namespace
}  // namespace regen
