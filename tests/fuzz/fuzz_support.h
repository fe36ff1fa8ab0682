// What the fuzz targets share: a work area in memory-backed storage, packages written there
// from an input, in-process runs of regen with the console going nowhere, and the checks that
// turn a wrong outcome into a finding.
#pragma once

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/diskette_setup.h"
#include "fuzz_input.h"
#include "pack/block_encoder.h"

namespace regen::fuzz {

namespace fs = std::filesystem;

// A finding: the text goes to standard error and the process aborts, so that libFuzzer keeps
// the input and shows the stack.
[[noreturn]] void reportFinding(const std::string& text);

// True when $REGEN_FUZZ_KNOWN (a comma-separated list) names the class of finding `name`: a
// finding already reported and not yet mended, which a campaign lets through so that it can go
// on measuring everything else. The classes: "slash-components" (path_fuzz: a '/' inside a
// converted component) and "descriptor-leak" (a run that leaves descriptors open: the harness
// closes them).
bool knownFinding(std::string_view name);

// The process's own directory for packages and targets: <base>/regen-fuzz-<name>-<pid>-XXXXXX,
// with <base> $REGEN_FUZZ_DIR, else /dev/shm, else the system's temporary directory. Made on
// first use, removed at exit; directories of processes that died before their exit are removed
// when the next one starts. Everything a target writes lies in `work`, one level below `root`,
// so that a write one or two levels outside the target is seen in either directory.
struct WorkArea {
    fs::path root;
    fs::path work;
};
const WorkArea& workArea(std::string_view name);

// Removes the work areas below `base` whose process no longer runs.
void removeStaleWorkAreas(const fs::path& base);

// Removes everything inside `directory` (write permissions restored where a run took them).
void clearDirectory(const fs::path& directory);

// The names in `directory`, sorted; none when it does not exist.
std::vector<std::string> namesIn(const fs::path& directory);

// A finding when `directory` holds a name that is not in `allowed`.
void expectOnlyNames(const fs::path& directory, const std::vector<std::string>& allowed,
                     std::string_view context);

std::string readWholeFile(const fs::path& path);
void writeWholeFile(const fs::path& path, std::string_view bytes);

// The data section of `stream`, coded by the package builder's encoder on this thread.
std::string encodeStream(std::string_view stream, BlockEncoderOptions options);

// The data section of `stream` in literal runs of the longest form, built directly: a valid
// section in a few copies, for streams too long to code for every input.
std::string storeStream(std::string_view stream, std::uint16_t scrambleWord);

// Rewrites the sum of every whole block of a data section, so that a changed payload or length
// reaches the decoder behind the sum.
void rewriteBlockSums(std::string& dataSection);

// The program name of every fuzz package, and its companions' names, volume 2 first.
inline constexpr std::string_view kProgramName = "PKG.EXE";
inline constexpr std::string_view kLogName = "PKG.LOG";
std::vector<std::string> volumeNames(int count);

// Writes a package through the builder's volume writer: volume 1 at `program` with `prefix`,
// the script and the data before the first split, a companion for every further split.
// Nothing when the builder refuses.
std::optional<std::vector<fs::path>> writePackage(const fs::path& program,
                                                  const std::vector<std::uint8_t>& prefix,
                                                  std::string_view script,
                                                  std::string_view dataSection,
                                                  const std::vector<std::uint64_t>& splits);

// Rewrites a volume's prefix and file sums as its trailer places them; false when the trailer
// describes no layout.
bool resumVolume(const fs::path& volume);

// A package written from a package input: its volumes, and how regen names its program.
struct FuzzPackage {
    std::vector<fs::path> volumes;
    // "--memory-limit=BYTES" when the input caps memory, "--mount A:=DIR" when the program is
    // on A:
    std::vector<std::string> hostOptions;
    std::string program;  // PROGRAM for regen's command line
};
std::optional<FuzzPackage> writeFuzzPackage(const PackageInput& input,
                                            const fs::path& packageDirectory);

// The diskette type of a blank choice: its boot sector's parameters and serial; nothing for
// the choices that put no diskette in the drive.
std::optional<BlankDisketteType> blankDisketteType(DisketteBlank choice);

// Seed and test helpers.

// The package input of a package the builder wrote (volumes in order): each volume's data
// section as stored, volume 1's script, and `flags`.
PackageInput storedPackageInput(const std::vector<fs::path>& volumes, std::uint8_t flags);

// Pseudo-random bytes from a seed.
std::string patternBytes(std::size_t count, unsigned seed);

// Writes a diskette image of a blank choice's type at `image`, formatted as the diskette set-up
// formats a blank, with every third sector after the system area filled with a pattern.
fs::path makeDisketteImage(const fs::path& image, DisketteBlank choice);

// A descriptor on /dev/null, opened once.
int nullDescriptor();

// Output kept in memory (a memfd): reset before a run, read back after it.
struct MemoryOutput {
    MemoryOutput();
    int fd = -1;
    void reset() const;
    std::string text() const;
};

// True when $REGEN_FUZZ_VERBOSE is 1: every run shows its command line, its console text and
// its exit code on standard error, to see what an input does.
bool verbose();

// Runs regen's host command line in this process: `arguments` after the program name,
// standard output to `outputFd`, standard input and error on /dev/null (standard error when
// verbose). The exit code. A run that leaves a descriptor open is a finding.
int runRegen(const std::vector<std::string>& arguments, int outputFd = -1);

// The DOS form of a host directory for the program's command line: C: and the host path.
std::string dosPathOf(const fs::path& hostPath);

// Why `text` is not one JSON value of valid UTF-8 with nothing but white space after it, or
// nothing when it is.
std::optional<std::string> jsonFault(std::string_view text);

}  // namespace regen::fuzz
