// What the FAT layer's tests share: the test clock, the image types mkfs.fat makes, whole files
// written and read through the layer, and the raw layout of an image's bytes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "fat/fat_volume.h"

namespace regen::fat_test {

constexpr std::uint16_t dosDate(int year, int month, int day) {
    return static_cast<std::uint16_t>((year - 1980) << 9 | month << 5 | day);
}
constexpr std::uint16_t dosTime(int hour, int minute, int second) {
    return static_cast<std::uint16_t>(hour << 11 | minute << 5 | second / 2);
}

// The clock of every test volume: files written without a date of their own get this one.
DosDateTime testClock();
constexpr FatTimestamp kClockStamp{dosDate(2001, 2, 3), dosTime(4, 5, 6)};

// A diskette or disk that mkfs.fat makes: its size and the cluster size it chooses.
struct ImageType {
    const char* name;
    int kilobytes;
    std::vector<std::string> options;
    FatType type;
};

// Every diskette size, 160 KB to 2.88 MB, and a FAT16 disk of 32 MB.
const std::vector<ImageType>& imageTypes();

// A whole file read through the layer in pieces of `piece` bytes; "<error>" when it cannot be
// opened, and the error of a read that failed in `failure`.
std::string contentsOf(FatVolume& volume, std::string_view path, std::size_t piece = 4096,
                       FatError* failure = nullptr);

std::span<const std::uint8_t> bytesOf(std::string_view text);

// Writes a whole file through the layer; the first error on the way.
FatError putFile(FatVolume& volume, std::string_view path, std::string_view contents,
                 FatOpenMode mode = FatOpenMode::CreateTruncate);

// "F7.TXT" from "F", 7 and ".TXT", built by appending: g++ 12 warns wrongly on "F" + string.
std::string numbered(std::string prefix, int number, std::string_view suffix = {});

// The parts of an image's layout that the tests patch, read from its boot sector.
struct RawLayout {
    std::uint64_t bytesPerSector;
    std::uint64_t sectorsPerCluster;
    std::uint64_t fatStart;  // bytes
    std::uint64_t fatBytes;  // one copy
    std::uint64_t fatCount;
    std::uint64_t rootStart;  // bytes
    std::uint64_t dataStart;  // bytes
};

RawLayout rawLayout(const std::string& image);

// Every FAT copy of an image the same as the first.
bool fatCopiesEqual(const std::string& imageBytes);
bool fatCopiesEqual(const std::filesystem::path& image);

}  // namespace regen::fat_test
