// The input layouts of the fuzz targets.
#include "fuzz_input.h"

#include <algorithm>

#include "format/little_endian.h"

namespace regen::fuzz {

// Converts between raw fuzzer bytes and the structures the targets work on, in both directions. A
// package input is read as a fixed header, an optional patch whose presence a flag decides, then
// pieces split at a marker; the writer emits the same order, so a written input parses back to the
// same script and data as long as no piece contains the marker. The FAT pair works alike, but
// trades trailing zeros for a recorded size. The functions share no state.
std::vector<std::string_view> cutPieces(std::string_view input) {
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    while (true) {
        std::size_t cut = input.find(kCut, start);
        if (cut == std::string_view::npos) {
            pieces.push_back(input.substr(start));
            return pieces;
        }
        // Two neighbouring markers give an empty piece, and n markers give n + 1 pieces, so even
        // an empty input yields one. The pieces are views into the input and must not outlive it.
        pieces.push_back(input.substr(start, cut - start));
        start = cut + kCut.size();
    }
}

std::string joinPieces(const std::vector<std::string>& pieces) {
    std::string out;
    for (std::size_t index = 0; index < pieces.size(); ++index) {
        if (index > 0) {
            out += kCut;
        }
        out += pieces[index];
    }
    return out;
}

BlockEncoderOptions encoderOptionsOf(std::uint8_t coding, std::uint16_t scrambleWord) {
    BlockEncoderOptions options;
    options.scrambleWord = scrambleWord;
    options.setBit5 = (coding & kCodeSetBit5) != 0;
    options.zeroLengthRuns = (coding & kCodeZeroLengthRuns) != 0;
    options.emptyBlocks = (coding & kCodeEmptyBlocks) != 0;
    options.twoByteHeadersOnly = (coding & kCodeTwoByteHeadersOnly) != 0;
    options.literalOnly = (coding & kCodeLiteralOnly) != 0;
    // The shift leaves 0 to 7, so the index stays within the eight entries: a coding of 0xA0 picks
    // entry 5, 1000 bytes.
    options.blockOutput = kBlockOutputs[coding >> 5];
    options.threads = 1;  // the same blocks as any number of threads, without starting any
    return options;
}

std::size_t memoryLimitOf(const PackageInput& input) {
    return (input.flags & kStreamData) != 0 ? 0 : input.coding * kMemoryLimitStep;
}

std::optional<PackageInput> parsePackageInput(std::string_view input) {
    if (input.size() < kPackageHeaderSize) {
        return std::nullopt;
    }
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(input.data());
    PackageInput parsed;
    parsed.flags = bytes[0];
    parsed.coding = bytes[1];
    parsed.scrambleWord = readLe16(bytes + 2);
    std::size_t at = kPackageHeaderSize;
    if ((parsed.flags & kPatch) != 0) {
        // With a patch flagged, the input needs at least 8 bytes before its first piece.
        if (input.size() < at + kPatchSize) {
            return std::nullopt;
        }
        parsed.patch.volume = bytes[at];
        parsed.patch.offset = readLe16(bytes + at + 1);
        parsed.patch.xorValue = bytes[at + 3];
        at += kPatchSize;
    }
    std::vector<std::string_view> pieces = cutPieces(input.substr(at));
    std::size_t first = 0;
    if (pieces.size() > 1) {
        parsed.script = std::string(pieces[0]);
        first = 1;
    }
    // At least one piece is left here, so a parsed package has a data piece, and back() below runs
    // only once four are stored.
    for (std::size_t index = first; index < pieces.size(); ++index) {
        if (parsed.data.size() < kMaxFuzzVolumes) {
            parsed.data.emplace_back(pieces[index]);
        } else {
            // Beyond the fourth volume the pieces, and the cuts between them, join the last.
            parsed.data.back() += kCut;
            parsed.data.back() += pieces[index];
        }
    }
    return parsed;
}

std::string writePackageInput(const PackageInput& input) {
    std::string out;
    out += static_cast<char>(input.flags);
    out += static_cast<char>(input.coding);
    appendLe16(out, input.scrambleWord);
    if ((input.flags & kPatch) != 0) {
        out += static_cast<char>(input.patch.volume);
        appendLe16(out, input.patch.offset);
        out += static_cast<char>(input.patch.xorValue);
    }
    std::vector<std::string> pieces;
    // An empty script may be left out only before a single data piece. Before two, the first would
    // be read back as the script.
    if (!input.script.empty() || input.data.size() != 1) {
        pieces.push_back(input.script);
    }
    pieces.insert(pieces.end(), input.data.begin(), input.data.end());
    // A script alone would be read back as data, so the empty piece puts a marker after it.
    if (input.data.empty()) {
        pieces.emplace_back();  // a package has a data section, if an empty one
    }
    return out + joinPieces(pieces);
}

std::string writeDisketteInput(std::uint8_t flags, std::string_view streamAfterMode) {
    std::string out(1, static_cast<char>(flags));
    out += streamAfterMode;
    return out;
}

bool parseFatInput(std::string_view input, FatInput& parsed) {
    // A refused input leaves the caller's structure untouched.
    if (input.size() < kFatHeaderSize) {
        return false;
    }
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(input.data());
    parsed.flags = bytes[0];
    parsed.work = bytes[1];
    const std::string_view given = input.substr(kFatHeaderSize);
    const std::size_t asked = readLe32(bytes + 2);
    const std::size_t size = asked == 0 ? given.size() : std::min(asked, kMaxFatImage);
    parsed.image.assign(given.substr(0, size));
    // Size 5 with "abc" given appends two zeros; size 2 was already cut by substr.
    parsed.image.resize(size, '\0');
    return true;
}

std::string writeFatInput(std::uint8_t flags, std::uint8_t work, std::string_view image) {
    std::string out;
    out += static_cast<char>(flags);
    out += static_cast<char>(work);
    // The full size goes in before the zeros are dropped, which lets the parser restore them.
    appendLe32(out, static_cast<std::uint32_t>(image.size()));
    const std::size_t last = image.find_last_not_of('\0');
    // An image of zeros alone is written as just its header.
    out += image.substr(0, last == std::string_view::npos ? 0 : last + 1);
    return out;
}

}  // namespace regen::fuzz
