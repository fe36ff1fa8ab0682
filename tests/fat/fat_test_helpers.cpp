// What the FAT layer's tests share.
#include "fat_test_helpers.h"

#include <gtest/gtest.h>

#include "test_support.h"

namespace regen::fat_test {

// Every stamp the layer takes from its clock is this one instant, so dates can be compared
// exactly. kClockStamp in the header encodes the same moment, with the 6 seconds stored as 3, and
// the two must change together.
DosDateTime testClock() {
    return {2001, 2, 3, 4, 5, 6};
}

const std::vector<ImageType>& imageTypes() {
    // The order matters: the tests over the memory host pick entries by index, [3] for the 360 KB
    // type and [6] for the 1440 KB one. New sizes put in front of those would silently change what
    // they test.
    static const std::vector<ImageType> types = {
        {"160K", 160, {}, FatType::Fat12},
        {"180K", 180, {}, FatType::Fat12},
        {"320K", 320, {}, FatType::Fat12},
        {"360K", 360, {}, FatType::Fat12},
        {"720K", 720, {}, FatType::Fat12},
        {"1200K", 1200, {}, FatType::Fat12},
        {"1440K", 1440, {}, FatType::Fat12},
        {"2880K", 2880, {}, FatType::Fat12},
        {"32M-FAT16", 32768, {"-F", "16"}, FatType::Fat16},
    };
    return types;
}

std::string contentsOf(FatVolume& volume, std::string_view path, std::size_t piece,
                       FatError* failure) {
    FatResult<FatHandle> file = fatOpenFile(volume, path, FatOpenMode::Read);
    // The result of the open goes out first; once the file is open, the last read overwrites it.
    if (failure != nullptr) {
        *failure = file.error;
    }
    if (!file.ok()) {
        std::string failed("<");  // appended, not concatenated: g++ 12 warns wrongly on "+"
        failed.append(fatErrorName(file.error)).push_back('>');
        return failed;
    }
    std::string contents;
    std::vector<std::uint8_t> buffer(piece);
    for (;;) {
        FatResult<std::size_t> got = fatReadFile(volume, file.value, buffer);
        // The bytes are appended before the error is looked at, so a read that fails part way
        // still hands over what it got.
        contents.append(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(got.value));
        if (!got.ok() || got.value == 0) {
            if (failure != nullptr) {
                *failure = got.error;
            }
            break;
        }
    }
    EXPECT_EQ(fatCloseFile(volume, file.value), FatError::None);
    return contents;
}

std::span<const std::uint8_t> bytesOf(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

FatError putFile(FatVolume& volume, std::string_view path, std::string_view contents,
                 FatOpenMode mode) {
    FatResult<FatHandle> file = fatOpenFile(volume, path, mode);
    if (!file.ok()) {
        return file.error;
    }
    FatResult<std::size_t> written = fatWriteFile(volume, file.value, bytesOf(contents));
    // The handle is closed even after a failed write, so that the entry gets its size, and the
    // write's error then outranks that of the close.
    FatError closed = fatCloseFile(volume, file.value);
    return written.ok() ? closed : written.error;
}

std::string numbered(std::string prefix, int number, std::string_view suffix) {
    prefix.append(std::to_string(number)).append(suffix);
    return prefix;
}

RawLayout rawLayout(const std::string& image) {
    auto byte = [&](std::size_t at) { return static_cast<std::uint8_t>(image[at]); };
    // Little-endian: the bytes 0x00 0x02 give 512.
    auto word = [&](std::size_t at) { return std::uint64_t{byte(at)} | byte(at + 1) << 8; };
    RawLayout layout{};
    layout.bytesPerSector = word(11);
    layout.sectorsPerCluster = byte(13);
    layout.fatStart = word(14) * layout.bytesPerSector;
    layout.fatCount = byte(16);
    layout.fatBytes = word(22) * layout.bytesPerSector;
    layout.rootStart = layout.fatStart + layout.fatCount * layout.fatBytes;
    // The root directory's 32-byte entries are rounded up to whole sectors: with 512-byte sectors,
    // 16 entries take 512 bytes and 17 would take 1024.
    layout.dataStart = layout.rootStart + (word(17) * 32 + layout.bytesPerSector - 1) /
                                              layout.bytesPerSector * layout.bytesPerSector;
    return layout;
}

bool fatCopiesEqual(const std::string& bytes) {
    RawLayout layout = rawLayout(bytes);
    // Copies are compared with the first one, so an image with a single FAT counts as equal.
    for (std::uint64_t copy = 1; copy < layout.fatCount; ++copy) {
        if (bytes.compare(layout.fatStart + copy * layout.fatBytes, layout.fatBytes, bytes,
                          layout.fatStart, layout.fatBytes) != 0) {
            return false;
        }
    }
    return true;
}

bool fatCopiesEqual(const std::filesystem::path& image) {
    return fatCopiesEqual(test::readFile(image));
}

}  // namespace regen::fat_test
