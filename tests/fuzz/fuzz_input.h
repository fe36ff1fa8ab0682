// How the bytes that libFuzzer hands a target become a package: the input layouts that the
// targets read and the seed maker writes.
//
// A package input describes a package of up to four volumes:
//
//   0      1        2          4          (8)
//   +------+--------+----------+----------+--------+-----+--------+-----+--------+---
//   | flags| coding | scramble | patch    | script | CUT | data 1 | CUT | data 2 | ...
//   |      |        | u16      | (4, when | bytes  |     |        |     |        |
//   |      |        |          |  flagged)|        |     |        |     |        |
//   +------+--------+----------+----------+--------+-----+--------+-----+--------+---
//
// The pieces are cut at the marker kCut. With one piece only it is volume 1's data and the
// script is empty; a fifth data piece and beyond join the fourth. A data piece is either a
// volume's data section as stored (scrambled blocks; the block sums optionally rewritten so
// that changed payloads pass them) or, with kStreamData, a piece of the decoded stream, coded
// into blocks by the package builder's encoder and cut into volumes at the same share of the
// data section as the piece has of the stream. Every volume is framed and summed as the
// builder frames it; the patch then changes one byte of one volume, optionally summing the
// volume again, so that the frame's own fields are reached too.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pack/block_encoder.h"

namespace regen::fuzz {

// Cuts an input into pieces: printable, so that it reads in a dictionary and a hex dump.
inline constexpr std::string_view kCut = "#%CUT%#";

std::vector<std::string_view> cutPieces(std::string_view input);
std::string joinPieces(const std::vector<std::string>& pieces);

constexpr int kMaxFuzzVolumes = 4;

// Flags of a package input.
enum PackageFlag : std::uint8_t {
    kStreamData = 0x01,       // the data pieces are the decoded stream
    kFixBlockSums = 0x02,     // stored data: every whole block's sum is rewritten
    kPatch = 0x04,            // a patch follows the header
    kResumAfterPatch = 0x08,  // the patched volume's two sums are rewritten
    kDebugLog = 0x10,         // the program is run with /debug
    kProgramOnDriveA = 0x20,  // the package directory is drive A:, the program A:\PKG.EXE
    kEmptyPrefix = 0x40,      // volume 1 has no program prefix
    kVariant = 0x80,          // per target: the DOS console (a run), the plain listing (a report)
};

// One changed byte of one volume. The offset counts from the end when its top bit is set,
// and wraps around the volume's size.
struct FramePatch {
    std::uint8_t volume = 0;  // taken modulo the volume count
    std::uint16_t offset = 0;
    std::uint8_t xorValue = 0;
};

constexpr std::uint16_t kPatchFromEnd = 0x8000;

struct PackageInput {
    std::uint8_t flags = 0;
    std::uint8_t coding = 0;  // encoder options of stream data (below)
    std::uint16_t scrambleWord = 0;
    FramePatch patch;               // with kPatch
    std::string script;             // volume 1's script section as stored
    std::vector<std::string> data;  // 1 to 4 pieces
};

constexpr std::size_t kPackageHeaderSize = 4;
constexpr std::size_t kPatchSize = 4;

// The coding byte, with stream data: bits 0 to 4 the encoder's unusual forms, bits 5 to 7 the
// stream bytes per block from kBlockOutputs. With stored data it caps the memory the program
// may allocate (--memory-limit) at coding x kMemoryLimitStep bytes, none when 0: the program
// needs about 400 KB, so the low values reach its low-memory paths.
enum CodingBit : std::uint8_t {
    kCodeSetBit5 = 0x01,
    kCodeZeroLengthRuns = 0x02,
    kCodeEmptyBlocks = 0x04,
    kCodeTwoByteHeadersOnly = 0x08,
    kCodeLiteralOnly = 0x10,
};
inline constexpr std::size_t kBlockOutputs[8] = {16384, 1, 3, 64, 255, 1000, 4096, 8191};

BlockEncoderOptions encoderOptionsOf(std::uint8_t coding, std::uint16_t scrambleWord);

constexpr std::size_t kMemoryLimitStep = 4096;

// The memory cap a package input asks for; 0 for none.
std::size_t memoryLimitOf(const PackageInput& input);

// Nothing when the input is shorter than its header.
std::optional<PackageInput> parsePackageInput(std::string_view input);
std::string writePackageInput(const PackageInput& input);

// A diskette input: a flags byte, then the decoded stream of a diskette image after its run
// mode byte (the target puts the mode in front).
enum DisketteFlag : std::uint8_t {
    kBlankMask = 0x07,           // which diskette is in the drive (DisketteBlank)
    kDisketteDebugLog = 0x08,    // /debug
    kDriveB = 0x10,              // the diskette is in B:, the target b:
    kDisketteProgramOnA = 0x20,  // the program is run from drive A:, the package directory
    kDisketteDosConsole = 0x40,  // --console=dos
};

// The diskettes a diskette input can put in the drive: image files made once when the target
// starts (copied in afresh for each input), none at all, or an empty file.
enum class DisketteBlank : std::uint8_t {
    Standard160K = 0,
    Standard1440K = 1,
    Tiny8K = 2,         // 2 cylinders, 1 head, 8 sectors of 512: no standard size
    Tiny128 = 3,        // 4 cylinders, 2 heads, 4 sectors of 128
    Missing = 4,        // no file: the set-up makes a blank of the package's type
    EmptyFile = 5,      // a file of no bytes
    Protected160K = 6,  // 160 KB without write permission
    Standard360K = 7,
};

std::string writeDisketteInput(std::uint8_t flags, std::string_view streamAfterMode);

// A FAT input: a hostile FAT12 or FAT16 image and what is done with it.
//
//   0       1      2            6
//   +-------+------+------------+--------------------------------------------------
//   | flags | work | image size | the image's first bytes; the rest of it is zeros
//   |       |      | u32        |
//   +-------+------+------------+--------------------------------------------------
//
// The size is taken up to kMaxFatImage; 0 stands for the bytes given. Bytes past the size are
// left out. Only the system area and the first clusters of an image carry anything, so that an
// input of a few kilobytes stands for a whole diskette or a small FAT16 disk.
enum FatFlag : std::uint8_t {
    kFatWayMask = 0x03,         // how the image is reached (FatWay)
    kFatWriteProtected = 0x04,  // the image file cannot be written
    kFatVariant = 0x08,         // per way: drive B: (target), /debug (package)
};

enum class FatWay : std::uint8_t {
    Calls = 0,    // src/fat itself: mounted, its whole tree read, the changes of the work byte
    Target = 1,   // a small file set regenerated onto the image as drive A:
    Package = 2,  // a package on the image listed, tested and run from A:
    Extract = 3,  // --extract of a diskette-image package whose image it is
};

// The work byte of FatWay::Calls: the changes made after the first reading, each bit one.
enum FatChange : std::uint8_t {
    kFatNewFile = 0x01,     // a new directory and a file in it, read back
    kFatRewrite = 0x02,     // an existing file cut to nothing and written again
    kFatAppend = 0x04,      // an existing file written at its end
    kFatRename = 0x08,      // a file and a directory renamed, a file moved
    kFatRemove = 0x10,      // a file and a directory removed
    kFatAttributes = 0x20,  // attributes set, a file written in its middle and dated
    kFatTruncate = 0x40,    // a file cut at its middle
    kFatRemount = 0x80,     // the volume mounted again and read again
};

constexpr std::size_t kFatHeaderSize = 6;
constexpr std::size_t kMaxFatImage = std::size_t{4} << 20;

struct FatInput {
    std::uint8_t flags = 0;
    std::uint8_t work = 0;
    std::string image;  // the whole image, its size as the input says
};

// False when the input is shorter than its header. The image's memory is kept from one input
// to the next.
bool parseFatInput(std::string_view input, FatInput& parsed);
// The input of an image: its zeros at the end left out.
std::string writeFatInput(std::uint8_t flags, std::uint8_t work, std::string_view image);

}  // namespace regen::fuzz
