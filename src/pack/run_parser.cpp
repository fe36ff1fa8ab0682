// Run-length parser: the fewest code bytes for a block, exactly, with literal stretches done
// whole rather than byte by byte.
//
// With cost[i] the fewest code bytes for the first i input bytes, the last run of that coding
// is either a literal of m bytes, costing cost[i-m] + header + m, or a fill of the m equal
// bytes ending at i, costing cost[i-m] + header + 1. The parser keeps key[i] = cost[i] - i, in
// which a literal adds just its header: the best literal start is the smallest key in reach,
// kept by a monotone queue per header form. For fills the longest reachable run is best,
// because cost never decreases with i. A fill of one byte never beats a literal of one byte.
//
// Inside a run of equal bytes, from its third byte on, a fill always does at least as well as
// any literal ending there, so those positions skip the literal queues. Their starts stay out
// of the queues too, all but the last few: the start one byte before the run's end has a key no
// larger than any start three or more bytes before it.
//
// A literal stretch (positions i where data[i-1] differs from data[i-2], so that only a
// literal can end there) is found by a word-at-a-time scan and filled in whole: there cost
// rises by at least one a byte, so the keys pushed never fall, never push out an older start,
// and the head of the two-byte queue decides alone: key[i] = head.key + 1 while the head is in
// reach of a one-byte header, + 2 after (a one-byte header from a later start ties at best,
// and ties go to the two-byte queue as in the per-byte step). So the stretch is a few pieces
// of constant key, each ending where its head leaves reach, and between pushes of equal keys
// only the last one survives: the queues come out of the stretch as the per-byte steps leave
// them. The runs are the same as those of the per-byte steps, which tests check.
//
// Coding the blocks of the 256 MiB benchmark tree (bench/pack_bench.sh) on one thread took
// 1.50 s byte by byte and 0.45 s with the scan (Xeon @ 2.0 GHz), for the same package.
#include "pack/run_parser.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>

#include "format/data_block.h"

namespace regen {
namespace {

// Marks a fill in RunCoderScratch::lastRun; run lengths need only 13 bits.
constexpr std::uint16_t kLastRunFill = 0x8000;

using Start = RunCoderScratch::Start;

struct ParseState {
    const std::uint8_t* data = nullptr;
    std::int32_t* key = nullptr;
    std::uint16_t* lastRun = nullptr;
    Start* shortWindow = nullptr;
    Start* longWindow = nullptr;
    std::size_t shortHead = 0;
    std::size_t shortTail = 0;
    std::size_t longHead = 0;
    std::size_t longTail = 0;
};

// Offers the literal start j to both queues, dropping the starts it makes useless.
template <bool kShortHeaders>
void pushStart(ParseState& p, std::size_t j) {
    const std::int32_t k = p.key[j];
    const auto offset = static_cast<std::uint32_t>(j);
    while (p.longTail > p.longHead && p.longWindow[p.longTail - 1].key >= k) {
        --p.longTail;
    }
    p.longWindow[p.longTail++] = {k, offset};
    if constexpr (kShortHeaders) {
        while (p.shortTail > p.shortHead && p.shortWindow[p.shortTail - 1].key >= k) {
            --p.shortTail;
        }
        p.shortWindow[p.shortTail++] = {k, offset};
    }
}

// The head of the two-byte queue, after the starts out of reach of i have left it.
const Start& longHeadAt(ParseState& p, std::size_t i) {
    while (p.longWindow[p.longHead].offset + kMaxLongRun < i) {
        ++p.longHead;
    }
    return p.longWindow[p.longHead];
}

// Cheapest literal ending at i.
template <bool kShortHeaders>
void bestLiteral(ParseState& p, std::size_t i, std::int32_t& best, std::size_t& run) {
    const Start& head = longHeadAt(p, i);
    best = head.key + 2;
    run = i - head.offset;
    if constexpr (kShortHeaders) {
        while (p.shortWindow[p.shortHead].offset + kMaxShortRun < i) {
            ++p.shortHead;
        }
        const Start& shortHead = p.shortWindow[p.shortHead];
        if (shortHead.key + 1 < best) {
            best = shortHead.key + 1;
            run = i - shortHead.offset;
        }
    }
}

// Cheapest fill ending at i over the `repeat` equal bytes before it, if cheaper than best.
template <bool kShortHeaders>
void tryFill(const std::int32_t* key, std::size_t i, std::size_t repeat, std::int32_t& best,
             std::size_t& run) {
    if constexpr (kShortHeaders) {
        const std::size_t m = std::min(repeat, kMaxShortRun);
        const std::int32_t c = key[i - m] - static_cast<std::int32_t>(m) + 2;
        if (c < best) {
            best = c;
            run = m | kLastRunFill;
        }
    }
    const std::size_t m = std::min(repeat, kMaxLongRun);
    const std::int32_t c = key[i - m] - static_cast<std::int32_t>(m) + 3;
    if (c < best) {
        best = c;
        run = m | kLastRunFill;
    }
}

constexpr std::uint64_t kEveryByte = 0x0101010101010101u;

// The top bit of the lowest zero byte of x is the lowest bit set (bits above it may be wrong).
constexpr std::uint64_t zeroByteMarks(std::uint64_t x) {
    return (x - kEveryByte) & ~x & (kEveryByte << 7);
}

std::uint64_t load64(const std::uint8_t* at) {
    std::uint64_t word;
    std::memcpy(&word, at, sizeof word);
    return word;
}

// The first position at or after `from` whose byte differs from data[from - 1], or count.
std::size_t sameBytesEnd(const std::uint8_t* data, std::size_t from, std::size_t count) {
    const std::uint8_t value = data[from - 1];
    std::size_t at = from;
    if constexpr (std::endian::native == std::endian::little) {
        const std::uint64_t repeated = value * kEveryByte;
        for (; at + 8 <= count; at += 8) {
            const std::uint64_t differs = load64(data + at) ^ repeated;
            if (differs != 0) {
                return at + static_cast<std::size_t>(std::countr_zero(differs)) / 8;
            }
        }
    }
    while (at < count && data[at] == value) {
        ++at;
    }
    return at;
}

// Positions i+1 to the end of the run of equal bytes that position i (its second byte) is in;
// returns that end.
template <bool kShortHeaders>
std::size_t parseFillRun(ParseState& p, std::size_t i, std::size_t repeat, std::size_t count) {
    const std::size_t end = sameBytesEnd(p.data, i, count);
    for (std::size_t k = i + 1; k <= end; ++k) {
        std::int32_t best = std::numeric_limits<std::int32_t>::max();
        std::size_t run = 0;
        tryFill<kShortHeaders>(p.key, k, repeat + (k - i), best, run);
        p.key[k] = best;
        p.lastRun[k] = static_cast<std::uint16_t>(run);
        if (k + 3 > end) {
            pushStart<kShortHeaders>(p, k - 1);
        }
    }
    return end;
}

// Positions from `first` (where only a literal can end) on, in pieces of constant key (see the
// top), for as long as only literals win; returns the last position parsed. A pair of equal
// bytes inside a piece changes nothing: its fill would cost the key two bytes back, which
// equals the piece's key there. The stretch ends before a pair whose fill could win (its key two
// bytes back is lower) and before a run of three or more.
template <bool kShortHeaders, bool kFills>
std::size_t parseLiteralStretch(ParseState& p, std::size_t first, std::size_t count) {
    std::size_t pair = kFills ? nextEqualPair(p.data, first, count) : count;
    for (std::size_t i = first;;) {
        // Pushing the piece's last start alone leaves the queues as pushing each one would.
        pushStart<kShortHeaders>(p, i - 1);
        const Start head = longHeadAt(p, i);
        std::size_t end = head.offset + kMaxLongRun;
        std::int32_t value = head.key + 2;
        if (kShortHeaders && i - head.offset <= kMaxShortRun) {
            end = head.offset + kMaxShortRun;
            value = head.key + 1;
        }
        end = std::min(end, count);
        // Pairs (pair - 1, pair) whose fill would end in this piece, at pair + 1.
        std::size_t stop = end;
        while (pair + 1 <= end) {
            const bool longerRun = pair + 1 < count && p.data[pair + 1] == p.data[pair];
            const std::int32_t before = pair - 1 >= i ? value : p.key[pair - 1];
            if (longerRun || before + (kShortHeaders ? 0 : 1) < value) {
                stop = pair;
                break;
            }
            pair = nextEqualPair(p.data, pair + 1, count);
        }
        std::fill(p.key + i, p.key + stop + 1, value);
        for (std::size_t k = i; k <= stop; ++k) {
            p.lastRun[k] = static_cast<std::uint16_t>(k - head.offset);
        }
        if (stop < end || end == count) {
            return stop;
        }
        i = end + 1;
    }
}

template <bool kShortHeaders, bool kFills>
void parsePositions(ParseState& p, std::size_t count, bool scanLiterals) {
    std::size_t repeat = 0;  // equal bytes ending at i
    p.key[0] = 0;
    for (std::size_t i = 1; i <= count; ++i) {
        if (scanLiterals && (!kFills || i == 1 || p.data[i - 1] != p.data[i - 2])) {
            i = parseLiteralStretch<kShortHeaders, kFills>(p, i, count);
            repeat = 1;
            continue;
        }
        pushStart<kShortHeaders>(p, i - 1);
        std::int32_t best = 0;
        std::size_t run = 0;
        bestLiteral<kShortHeaders>(p, i, best, run);
        repeat = (i > 1 && p.data[i - 1] == p.data[i - 2]) ? repeat + 1 : 1;
        if (kFills && repeat > 1) {
            tryFill<kShortHeaders>(p.key, i, repeat, best, run);
        }
        p.key[i] = best;
        p.lastRun[i] = static_cast<std::uint16_t>(run);
        if (kFills && repeat == 2) {
            // The rest of this run of equal bytes needs fills only.
            const std::size_t end = parseFillRun<kShortHeaders>(p, i, repeat, count);
            repeat += end - i;
            i = end;
        }
    }
}

// The runs of the cheapest coding, read back from the end.
void collectRuns(RunCoderScratch& scratch, const std::uint8_t* data, std::size_t count,
                 bool shortHeaders) {
    std::vector<CodedRun>& runs = scratch.runs;
    runs.clear();
    for (std::size_t i = count; i > 0;) {
        const std::uint16_t last = scratch.lastRun[i];
        CodedRun r;
        r.length = last & ~kLastRunFill;
        r.start = static_cast<std::uint32_t>(i - r.length);
        r.fill = (last & kLastRunFill) != 0;
        r.value = data[i - 1];
        r.longHeader = !shortHeaders || r.length > kMaxShortRun;
        runs.push_back(r);
        i -= r.length;
    }
    std::reverse(runs.begin(), runs.end());
}

}  // namespace

std::size_t nextEqualPair(const std::uint8_t* data, std::size_t from, std::size_t count) {
    std::size_t q = from;
    if constexpr (std::endian::native == std::endian::little) {
        for (; q + 8 <= count; q += 8) {
            const std::uint64_t same = zeroByteMarks(load64(data + q) ^ load64(data + q - 1));
            if (same != 0) {
                return q + static_cast<std::size_t>(std::countr_zero(same)) / 8;
            }
        }
    }
    for (; q < count; ++q) {
        if (data[q] == data[q - 1]) {
            return q;
        }
    }
    return count;
}

void parseRuns(RunCoderScratch& scratch, const std::uint8_t* data, std::size_t count,
               const RunParseForms& forms) {
    scratch.key.resize(count + 1);
    scratch.lastRun.resize(count + 1);
    scratch.shortWindow.resize(count + 1);
    scratch.longWindow.resize(count + 1);
    ParseState p{data, scratch.key.data(), scratch.lastRun.data(), scratch.shortWindow.data(),
                 scratch.longWindow.data()};
    if (forms.shortHeaders && forms.fills) {
        parsePositions<true, true>(p, count, forms.scanLiterals);
    } else if (forms.shortHeaders) {
        parsePositions<true, false>(p, count, forms.scanLiterals);
    } else if (forms.fills) {
        parsePositions<false, true>(p, count, forms.scanLiterals);
    } else {
        parsePositions<false, false>(p, count, forms.scanLiterals);
    }
    collectRuns(scratch, data, count, forms.shortHeaders);
}

}  // namespace regen
