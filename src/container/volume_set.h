// The volume set: the program file with its container and the companion .DAT files, each
// verified by two CRC-32 sums and its header before any of its bytes are used.
//
// Every volume has the same frame, found from the end of the file (no signature):
//
//   0            H           H+4  H+5  H+6       H+10                               S-12      S
//   +------------+-----------+----+----+---------+--------------+------------------+--------+
//   | prefix     | prefixCrc | no | of | stamp   | script       | data             |trailer |
//   | (H bytes)  | u32       | u8 | u8 | u32     | (scriptSize) | (dataSize)       |12 bytes|
//   +------------+-----------+----+----+---------+--------------+------------------+--------+
//
//   trailer: S-12 scriptSize u32, S-8 dataSize u32, S-4 fileCrc u32 (CRC of [0, S-4))
//
// All fields are little-endian. Volume 1's prefix is the program itself; companions may have
// none. The data sections of volumes 1, 2, ... N form one continuous stream.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/memory.h"

namespace regen {

struct Run;

constexpr int kMaxVolumes = 10;
constexpr std::uint32_t kVolumeHeaderSize = 10;
constexpr std::uint32_t kVolumeTrailerSize = 12;
constexpr std::uint32_t kHeaderVolumeNumberOffset = 4;  // from the prefix end
constexpr std::uint32_t kHeaderVolumeCountOffset = 5;
constexpr std::uint32_t kHeaderTimeStampOffset = 6;
constexpr std::uint32_t kTrailerScriptSizeOffset = 0;  // from the trailer start
constexpr std::uint32_t kTrailerDataSizeOffset = 4;
constexpr std::uint32_t kTrailerFileCrcOffset = 8;
constexpr std::size_t kVerifyBufferSize = 16384;
// The host's read-ahead of a volume file, beside the program's own buffers.
constexpr std::size_t kVolumeReadAhead = 256 * 1024;
constexpr std::size_t kVolumePathBufferSize = 260;
constexpr const char* kCompanionExtension = "DAT";

// Positions of the volume now current.
struct VolumeLayout {
    std::uint32_t prefixLength = 0;     // H
    std::uint32_t volumeNumberPos = 0;  // H+4
    std::uint32_t timeStampPos = 0;     // H+6
    std::uint32_t scriptSize = 0;
    std::uint32_t scriptStart = 0;  // H+10
    std::uint32_t scriptEnd = 0;
    std::uint32_t scriptPos = 0;  // next script byte to read
    std::uint32_t dataSize = 0;
    std::uint32_t dataStart = 0;  // = scriptEnd
    std::uint32_t dataEnd = 0;    // = S-12, the trailer
    std::uint32_t dataPos = 0;    // next data byte to read
    std::uint32_t prefixCrc = 0;
    std::uint32_t fileCrc = 0;
};

// Where script reads go: volume 1's script section, which stays with the program file even
// after the data reader has moved on to a later volume.
struct ScriptSectionPlace {
    std::string path;
    std::uint32_t scriptStart = 0;
    std::uint32_t scriptPos = 0;
    std::uint32_t scriptEnd = 0;
};

// Bytes of the current volume's data section read ahead in one piece, so that the small field
// reads of the block decoder do not each open the file.
struct DataReadCache {
    std::vector<std::uint8_t> bytes;
    std::uint8_t volume = 0;    // volume the bytes belong to; 0: nothing cached
    std::uint32_t start = 0;    // file position of bytes[0]
    unsigned promptsShown = 0;  // prompt count when read; a later prompt drops the bytes
};

struct VolumeSet {
    std::uint8_t volumeCount = 0;    // N; 0 until volume 1's header is read
    std::uint8_t currentVolume = 0;  // number (from 1) of the volume whose layout is loaded
    std::array<char, kMaxVolumes> volumeDiskCode{};           // volume k at k-1; 0 undecided
    std::string currentPath;                                  // path of the volume opened last
    std::array<std::string, kMaxVolumes + 1> volumePath;      // entries 1 to N
    std::array<std::string, kMaxVolumes + 1> volumeFileName;  // entries 1 to N
    std::array<std::string, kMaxVolumes + 1> volumeDescriptionText;  // prompt text, 1 to N
    MemoryBlock pathBuffers;  // the memory the N path buffers take
    VolumeLayout layout;
    std::uint32_t timeStamp = 0;  // 0 until a volume with a non-zero stamp is opened
    MemoryBlock verifyBuffer;     // kVerifyBufferSize bytes the checksums take from the
                                  // program's memory; the reads go through the host's read-ahead
    std::string companionList;    // " NAME1.DAT NAME2.DAT ..."
    ScriptSectionPlace script;
    DataReadCache dataCache;
};

// 0 with volume 1 verified and current; 1 when a companion is missing beside a program that
// is not on A: or B: (MSG_NEED_IN_SAME_DIR in the message buffer). Ends the run on every other
// failure.
int openVolumeSet(Run& run, std::string_view programPath);

// Builds the paths of volumes 2 to count from entry 1; 0 when built (or count <= 0), 1 when
// the base name or the count does not allow it.
int buildVolumeNames(std::array<std::string, kMaxVolumes + 1>& paths, std::string_view extension,
                     int count);

// Opens and verifies one volume and makes its layout current; -1 with the failure text in the
// message buffer.
int openVolume(Run& run, const std::string& path);

// 1 when the current volume is the last; 0 when the next one is open and verified. Ends the
// run when it fails.
int nextVolume(Run& run);

// True when find-first finds `name` in the current directory of drive `drive`.
bool fileExistsOnDrive(Run& run, int drive, std::string_view name);

void freeVolumeNames(Run& run);

// The text that names volume k's diskette in a prompt.
std::string volumeDescription(Run& run, int volume);

}  // namespace regen
