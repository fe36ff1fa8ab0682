// Generators of typical package contents for the benchmarks: text, machine code, random bytes
// and diskette-like sectors, all from a fixed seed so that every run sees the same bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace regen::bench {

constexpr std::size_t kSectorSize = 512;
constexpr std::uint8_t kFormatFill = 0xF6;  // what a freshly formatted sector holds

// Lines of words from a fixed vocabulary, common words more often, CR LF line ends, some
// indented lines and blank lines: source files, read-me texts, batch files.
inline void appendText(std::vector<std::uint8_t>& out, std::size_t count, std::mt19937& rng) {
    static const std::vector<std::string> vocabulary = [] {
        std::mt19937 words(11);
        std::vector<std::string> list;
        for (int k = 0; k < 2000; ++k) {
            std::string word;
            const int length = 1 + static_cast<int>(words() % 9);
            for (int c = 0; c < length; ++c) {
                word += static_cast<char>('a' + words() % 26);
            }
            list.push_back(word);
        }
        return list;
    }();
    const std::size_t end = out.size() + count;
    std::size_t column = 0;
    while (out.size() < end) {
        if (column == 0 && rng() % 4 == 0) {
            out.insert(out.end(), 4 * (1 + rng() % 3), ' ');
        }
        // Squaring a uniform number favours the front of the list, roughly as word use does.
        const double u = static_cast<double>(rng()) / 4294967296.0;
        const std::string& word = vocabulary[static_cast<std::size_t>(u * u * vocabulary.size())];
        out.insert(out.end(), word.begin(), word.end());
        column += word.size();
        if (column > 50 + rng() % 30) {
            out.push_back('\r');
            out.push_back('\n');
            if (rng() % 8 == 0) {
                out.push_back('\r');
                out.push_back('\n');
            }
            column = 0;
        } else {
            out.push_back(rng() % 12 == 0 ? ',' : ' ');
            ++column;
        }
    }
    out.resize(end);
}

// Machine code and data tables: many zero and 0xFF bytes, small values, now and then a short
// stretch of zeros.
inline void appendBinary(std::vector<std::uint8_t>& out, std::size_t count, std::mt19937& rng) {
    const std::size_t end = out.size() + count;
    while (out.size() < end) {
        const unsigned pick = rng() % 32;
        if (pick < 6) {
            out.push_back(0);
        } else if (pick == 6) {
            out.push_back(0xFF);
        } else if (pick == 7) {
            out.insert(out.end(), 2 + rng() % 12, 0);
        } else if (pick < 16) {
            out.push_back(static_cast<std::uint8_t>(rng() % 16));
        } else {
            out.push_back(static_cast<std::uint8_t>(rng()));
        }
    }
    out.resize(end);
}

// Bytes without structure: archives, compressed pictures.
inline void appendRandom(std::vector<std::uint8_t>& out, std::size_t count, std::mt19937& rng) {
    const std::size_t start = out.size();
    out.resize(start + count);
    std::size_t at = start;
    for (; at + 4 <= out.size(); at += 4) {
        const std::uint32_t value = rng();
        std::memcpy(out.data() + at, &value, 4);
    }
    for (; at < out.size(); ++at) {
        out[at] = static_cast<std::uint8_t>(rng());
    }
}

// Whole sectors as a diskette image holds them past its directories: file clusters (two text
// sectors for each binary one) up to `usedShare` of the sectors, then the formatted rest,
// 0xF6 throughout, with an erased (zero) stretch every 50 sectors.
inline void appendDisketteSectors(std::vector<std::uint8_t>& out, std::size_t sectors,
                                  double usedShare, std::mt19937& rng) {
    const auto used = static_cast<std::size_t>(static_cast<double>(sectors) * usedShare);
    for (std::size_t sector = 0; sector < sectors; ++sector) {
        if (sector < used) {
            if (sector % 3 == 2) {
                appendBinary(out, kSectorSize, rng);
            } else {
                appendText(out, kSectorSize, rng);
            }
        } else if (sector % 50 < 5) {
            out.insert(out.end(), kSectorSize, 0);
        } else {
            out.insert(out.end(), kSectorSize, kFormatFill);
        }
    }
}

}  // namespace regen::bench
