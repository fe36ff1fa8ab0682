// What the fuzz targets share: a memory host made for each input, packages framed there from an
// input, in-process runs of regen over that host, and the checks that turn a wrong outcome into
// a finding.
#pragma once

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/diskette_setup.h"
#include "fuzz_input.h"
#include "host/memory/memory_host.h"
#include "pack/block_encoder.h"

namespace regen::fuzz {

namespace fs = std::filesystem;

// A finding: the text goes to standard error and the process aborts, so that libFuzzer keeps
// the input and shows the stack.
[[noreturn]] void reportFinding(const std::string& text);

// True when $REGEN_FUZZ_KNOWN (a comma-separated list) names the class of finding `name`: a
// finding already reported and not yet mended, which a campaign lets through so that it can go
// on measuring everything else. The classes: "slash-components" (path_fuzz: a '/' inside a
// converted component) and "open-handles" (a run that leaves files or directories of the host
// open).
bool knownFinding(std::string_view name);

// Everything a target writes lies below kWork, one level below the memory host's root, so that
// a write that climbs one or two levels out of its place is seen in either directory.
inline constexpr std::string_view kWork = "/w";
std::string workPath(std::string_view name);  // "/w/NAME"

// Makes the work directory in a fresh memory host.
void prepareHost(MemoryHost& host);

// What a file holds, as the blocks that are not all zeros and its size: the memory host keeps
// a file in pieces made as they are written, so that a blank image of megabytes written this
// way costs only its few sectors that are not zeros. The blocks point into the bytes it was
// made of.
struct SparseFile {
    std::uint64_t size = 0;
    std::vector<std::pair<std::uint64_t, std::string_view>> blocks;  // offset, bytes
};
SparseFile sparseFileOf(std::initializer_list<std::string_view> pieces);

// Puts the pieces, one after the other, into the file at `path` (the file that stands there
// when there is one, emptied first), writing only their blocks that are not zeros. The file is
// left writable or not, as asked.
void rewriteFile(MemoryHost& host, std::string_view path, const SparseFile& bytes,
                 bool writable = true);
void rewriteFile(MemoryHost& host, std::string_view path,
                 std::initializer_list<std::string_view> pieces, bool writable = true);

// True when the file at `path` holds the pieces, one after the other, and nothing more; or
// `bytes` at `offset`: compared without a copy of the file.
bool fileHolds(MemoryHost& host, std::string_view path,
               std::initializer_list<std::string_view> pieces);
bool fileHoldsAt(MemoryHost& host, std::string_view path, std::uint64_t offset,
                 std::string_view bytes);

// The size of the file at `path`; nothing when there is none.
std::optional<std::uint64_t> fileSize(MemoryHost& host, std::string_view path);

// A finding when the directory `path` of the host holds a name that is not in `allowed`.
void expectOnlyNames(MemoryHost& host, std::string_view path,
                     const std::vector<std::string>& allowed, std::string_view context);

// The bytes of a file of the host; empty when there is none.
std::string fileBytes(MemoryHost& host, std::string_view path);

// What a report or a read may not change: a file's bytes and time stamp, and its being there.
struct FileStamp {
    bool present = false;
    std::string bytes;
    HostTime modified;
    bool operator==(const FileStamp&) const = default;
};
FileStamp stampOf(MemoryHost& host, std::string_view path);

// The data section of `stream`, coded by the package builder's encoder on this thread.
std::string encodeStream(std::string_view stream, BlockEncoderOptions options);

// The data section of `stream` in literal runs of the longest form, built directly: a valid
// section in a few copies, for streams too long to code for every input.
std::string storeStream(std::string_view stream, std::uint16_t scrambleWord);
// The same into `section`, whose memory is kept.
void storeStream(std::string_view stream, std::uint16_t scrambleWord, std::string& section);

// Rewrites the sum of every whole block of a data section, so that a changed payload or length
// reaches the decoder behind the sum.
void rewriteBlockSums(std::string& dataSection);

// The program name of every fuzz package, and its companions' names, volume 2 first.
inline constexpr std::string_view kProgramName = "PKG.EXE";
inline constexpr std::string_view kLogName = "PKG.LOG";
std::vector<std::string> volumeNames(int count);

// The time stamp in every fuzz package's frames.
inline constexpr std::uint32_t kTimeStamp = 0x12345678;

// The volumes of a package as the builder's volume writer frames them, byte for byte: volume 1
// with `prefix`, the script and the data before the first split, a companion for every further
// split. Nothing where the builder refuses the splits.
std::optional<std::vector<std::string>> frameVolumes(const std::vector<std::uint8_t>& prefix,
                                                     std::string_view script,
                                                     std::string_view dataSection,
                                                     const std::vector<std::uint64_t>& splits);

// Frames a package and puts its volumes into `directory` of the host, volume 1 named
// kProgramName, each into the file of its name when there is one (see rewriteFile): their
// host paths, volume 1 first.
std::optional<std::vector<std::string>> writePackage(MemoryHost& host, std::string_view directory,
                                                     const std::vector<std::uint8_t>& prefix,
                                                     std::string_view script,
                                                     std::string_view dataSection,
                                                     const std::vector<std::uint64_t>& splits);

// Rewrites a volume's prefix and file sums as its trailer places them; false when the trailer
// describes no layout.
bool resumVolume(std::string& volume);

// A package framed from a package input: its volumes, and how regen names its program.
struct FuzzPackage {
    std::vector<std::string> volumes;  // host paths, volume 1 first
    // "--memory-limit=BYTES" when the input caps memory, "--mount A:=DIR" when the program is
    // on A:
    std::vector<std::string> hostOptions;
    std::string program;  // PROGRAM for regen's command line
};
std::optional<FuzzPackage> writeFuzzPackage(MemoryHost& host, const PackageInput& input,
                                            std::string_view packageDirectory);

// The decoded stream of a diskette image as the package builder streams it (a header without
// records, then the sectors track by track in order) into `stream`, whose memory is kept; false
// when the boot sector gives no geometry that the image fills.
bool disketteStreamOf(std::string_view image, std::string& stream);

// What the files of the diskette target's memory host may hold together: a blank of the largest
// standard diskette (2.88 MB), or the largest blank the harness puts in the drive, beside the
// longest package and its log. A blank of the package's type may be of any size its parameter
// block gives, up to gigabytes, which the memory host would fill with zeros: beyond this the
// host is full, as a disk may be, and the run fails as it fails there.
inline constexpr std::uint64_t kMostDisketteHostBytes = 2949120 + (256 << 10);

// The diskette type of a blank choice: its boot sector's parameters and serial; nothing for
// the choices that put no diskette in the drive.
std::optional<BlankDisketteType> blankDisketteType(DisketteBlank choice);

// The image of a blank choice as the diskette set-up formats it; empty for the choices that put
// no diskette in the drive.
std::string blankDiskette(DisketteBlank choice);

// The small file set of fat_fuzz: a few files in the root and two directories deep, an empty
// one and a read-only one, each with its DOS path (Shift-JIS), contents and attributes.
struct SmallFile {
    std::string dosPath;
    std::string contents;
    std::uint8_t attributes = 0;
};
const std::vector<SmallFile>& smallFileSet();

// The one-volume package of the small file set, as the builder frames it, named kProgramName.
const std::string& smallFileSetPackage();

// True when $REGEN_FUZZ_VERBOSE is 1: every run shows its command line, its console text and
// its exit code on standard error, to see what an input does.
bool verbose();

// Runs regen's host command line over `host` in this process: `arguments` after the program
// name, standard input empty; the console's text from the run is in host.console. The exit
// code. A run that leaves a file or directory of the host open is a finding.
int runRegen(MemoryHost& host, const std::vector<std::string>& arguments);

// The DOS form of a host directory for the program's command line: C: and the host path.
std::string dosPathOf(std::string_view hostPath);

// Why `text` is not one JSON value of valid UTF-8 with nothing but white space after it, or
// nothing when it is.
std::optional<std::string> jsonFault(std::string_view text);

// Seed and test helpers, over the real file system.

std::string readWholeFile(const fs::path& path);
void writeWholeFile(const fs::path& path, std::string_view bytes);

// The package input of a package the builder wrote (volumes in order): each volume's data
// section as stored, volume 1's script, and `flags`.
PackageInput storedPackageInput(const std::vector<fs::path>& volumes, std::uint8_t flags);

// Pseudo-random bytes from a seed.
std::string patternBytes(std::size_t count, unsigned seed);

// Writes a diskette image of a blank choice's type at `image`, formatted as the diskette set-up
// formats a blank, with every third sector after the system area filled with a pattern.
fs::path makeDisketteImage(const fs::path& image, DisketteBlank choice);

}  // namespace regen::fuzz
