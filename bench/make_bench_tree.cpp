// make_bench_tree DIRECTORY MIB: writes the directory tree the regeneration benchmark packs.
// make_bench_tree --uniform DIRECTORY COUNT SIZE FOLDERS: COUNT files of SIZE bytes each, dealt
// in turn to FOLDERS directories D0, D1, ..., text and machine code 4:1 (the per-file work).
//
// About MIB MiB in a few thousand files under 80 directories, the same bytes on every run:
//   small   about 12 per MiB, 100 B to 16 KiB (log-uniform), four text files for each binary one
//   large   four files of 8% each: random, machine code, text, a diskette-like image
//   medium  the rest, 32 KiB to 2 MiB (log-uniform): text, machine code, random bytes and
//           diskette-like sectors (mostly fill), in the proportions 6:6:5:3
// Names are 8.3 and short, so every path fits a package record and a DOS path.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "bench_data.h"

namespace regen::bench {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kMiB = 1024 * 1024;
constexpr std::size_t kTopDirectories = 16;
constexpr std::size_t kSubDirectories = 4;
constexpr std::size_t kSmallFilesPerMiB = 12;
constexpr std::size_t kChunk = kMiB;  // large files are generated and written in pieces

enum class Kind { Text, Binary, Random, Sectors };

const char* extensionOf(Kind kind) {
    switch (kind) {
        case Kind::Text:
            return "TXT";
        case Kind::Binary:
            return "BIN";
        case Kind::Random:
            return "DAT";
        case Kind::Sectors:
            return "IMG";
    }
    return "DAT";
}

void append(std::vector<std::uint8_t>& out, Kind kind, std::size_t count, std::mt19937& rng) {
    switch (kind) {
        case Kind::Text:
            appendText(out, count, rng);
            break;
        case Kind::Binary:
            appendBinary(out, count, rng);
            break;
        case Kind::Random:
            appendRandom(out, count, rng);
            break;
        case Kind::Sectors:
            appendDisketteSectors(out, (count + kSectorSize - 1) / kSectorSize, 0.2, rng);
            out.resize(out.size() - ((kSectorSize - count % kSectorSize) % kSectorSize));
            break;
    }
}

struct TreeWriter {
    fs::path root;
    std::mt19937 rng{2024};
    std::size_t files = 0;
    std::size_t bytes = 0;
    std::vector<std::uint8_t> buffer;
};

// One of the 80 directories: a top-level one, or one of its subdirectories.
fs::path pickDirectory(TreeWriter& tree) {
    const std::size_t top = tree.rng() % kTopDirectories;
    const std::size_t sub = tree.rng() % (kSubDirectories + 1);
    char name[16];
    std::snprintf(name, sizeof name, "D%02zu", top);
    fs::path directory = tree.root / name;
    if (sub < kSubDirectories) {
        std::snprintf(name, sizeof name, "S%zu", sub);
        directory /= name;
    }
    return directory;
}

void writeFile(TreeWriter& tree, Kind kind, std::size_t size) {
    const fs::path directory = pickDirectory(tree);
    fs::create_directories(directory);
    char name[16];
    std::snprintf(name, sizeof name, "F%04zu.%s", tree.files, extensionOf(kind));
    const fs::path path = directory / name;
    std::FILE* out = std::fopen(path.c_str(), "wb");
    if (out == nullptr) {
        std::perror(path.c_str());
        std::exit(1);
    }
    for (std::size_t left = size; left > 0;) {
        const std::size_t piece = left < kChunk ? left : kChunk;
        tree.buffer.clear();
        append(tree.buffer, kind, piece, tree.rng);
        if (std::fwrite(tree.buffer.data(), 1, piece, out) != piece) {
            std::perror(path.c_str());
            std::exit(1);
        }
        left -= piece;
    }
    if (std::fclose(out) != 0) {
        std::perror(path.c_str());
        std::exit(1);
    }
    ++tree.files;
    tree.bytes += size;
}

std::size_t logUniform(std::mt19937& rng, std::size_t low, std::size_t high) {
    std::uniform_real_distribution<double> exponent(std::log(static_cast<double>(low)),
                                                    std::log(static_cast<double>(high)));
    return static_cast<std::size_t>(std::exp(exponent(rng)));
}

void writeTree(TreeWriter& tree, std::size_t totalBytes) {
    const std::size_t smallCount = kSmallFilesPerMiB * totalBytes / kMiB;
    for (std::size_t k = 0; k < smallCount; ++k) {
        writeFile(tree, k % 5 == 4 ? Kind::Binary : Kind::Text, logUniform(tree.rng, 100, 16384));
    }
    const std::size_t largeSize = totalBytes / 100 * 8;
    for (Kind kind : {Kind::Random, Kind::Binary, Kind::Text, Kind::Sectors}) {
        writeFile(tree, kind, largeSize);
    }
    static constexpr Kind kMediumKinds[20] = {
        Kind::Text,    Kind::Binary, Kind::Random,  Kind::Text,   Kind::Binary,
        Kind::Sectors, Kind::Random, Kind::Text,    Kind::Binary, Kind::Random,
        Kind::Text,    Kind::Binary, Kind::Sectors, Kind::Random, Kind::Text,
        Kind::Binary,  Kind::Random, Kind::Text,    Kind::Binary, Kind::Sectors,
    };
    for (std::size_t k = 0; tree.bytes < totalBytes; ++k) {
        const std::size_t size = logUniform(tree.rng, 32 * 1024, 2 * kMiB);
        writeFile(tree, kMediumKinds[k % 20], std::min(size, totalBytes - tree.bytes));
    }
}

fs::path folderPath(const TreeWriter& tree, std::size_t folder) {
    char name[24];
    std::snprintf(name, sizeof name, "D%zu", folder);
    return tree.root / name;
}

// COUNT files of SIZE bytes, the k-th one in folder k % FOLDERS, as F0000001.TXT and so on.
void writeUniformTree(TreeWriter& tree, std::size_t count, std::size_t size, std::size_t folders) {
    for (std::size_t folder = 0; folder < folders; ++folder) {
        fs::create_directories(folderPath(tree, folder));
    }
    for (std::size_t k = 0; k < count; ++k) {
        const Kind kind = k % 5 == 4 ? Kind::Binary : Kind::Text;
        char name[16];
        std::snprintf(name, sizeof name, "F%07zu.%s", k, extensionOf(kind));
        const fs::path path = folderPath(tree, k % folders) / name;
        tree.buffer.clear();
        append(tree.buffer, kind, size, tree.rng);
        std::FILE* out = std::fopen(path.c_str(), "wb");
        if (out == nullptr || std::fwrite(tree.buffer.data(), 1, size, out) != size ||
            std::fclose(out) != 0) {
            std::perror(path.c_str());
            std::exit(1);
        }
        ++tree.files;
        tree.bytes += size;
    }
}

}  // namespace
}  // namespace regen::bench

int main(int argc, char** argv) {
    if (argc == 6 && std::string(argv[1]) == "--uniform" && std::atol(argv[3]) > 0 &&
        std::atol(argv[4]) > 0 && std::atol(argv[5]) > 0) {
        regen::bench::TreeWriter tree;
        tree.root = argv[2];
        regen::bench::writeUniformTree(tree, static_cast<std::size_t>(std::atol(argv[3])),
                                       static_cast<std::size_t>(std::atol(argv[4])),
                                       static_cast<std::size_t>(std::atol(argv[5])));
        std::printf("%zu files, %zu bytes\n", tree.files, tree.bytes);
        return 0;
    }
    if (argc != 3 || std::atol(argv[2]) <= 0) {
        std::fprintf(stderr,
                     "usage: make_bench_tree DIRECTORY MIB\n"
                     "       make_bench_tree --uniform DIRECTORY COUNT SIZE FOLDERS\n");
        return 2;
    }
    regen::bench::TreeWriter tree;
    tree.root = argv[1];
    regen::bench::writeTree(tree,
                            static_cast<std::size_t>(std::atol(argv[2])) * regen::bench::kMiB);
    std::printf("%zu files, %zu bytes\n", tree.files, tree.bytes);
    return 0;
}
