// Writes the seed corpora of the fuzz targets, one directory per target below the directory
// given: packages built by the package builder (regen-pack's library) from a small tree of
// driver files, diskette images made as the diskette set-up makes blanks, scripts, and FAT
// images made by mkfs.fat and filled by mtools with damaged forms of them, each written in the
// input layout its target reads (fuzz_input.h).
//
//   make_fuzz_seeds OUTPUT-DIRECTORY
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/diskette_setup.h"
#include "fat_images.h"
#include "format/boot_sector.h"
#include "format/little_endian.h"
#include "format/volume_frame.h"
#include "fuzz_input.h"
#include "fuzz_support.h"
#include "machine/text_codec.h"
#include "pack/package.h"
#include "pack/script_builder.h"
#include "pack/stream_builder.h"

namespace fs = std::filesystem;
using namespace regen::fuzz;

namespace {

// Parent directories are made here on demand, so a corpus directory comes into being with its
// first seed and callers need not prepare one.
void put(const fs::path& file, std::string_view bytes) {
    fs::create_directories(file.parent_path());
    writeWholeFile(file, bytes);
}

// Text with no Shift-JIS form throws, which ends the whole run through main's handler; a seed is
// not quietly written with characters missing.
std::string shiftJis(std::string_view utf8) {
    regen::TextCodec codec;
    auto converted = regen::utf8ToShiftJis(codec, utf8);
    if (!converted) {
        throw std::runtime_error("no Shift-JIS form");
    }
    return *converted;
}

// A small driver diskette's files: text, a program, a driver with long runs of equal bytes, a
// Japanese name, an empty file, a read-only and a hidden one, all dated 1994-03-05 12:30.
fs::path makeTree(const fs::path& scratch) {
    const fs::path tree = scratch / "tree";
    put(tree / "README.TXT", "Driver disk 2.1\r\nRun SETUP.EXE to install.\r\n");
    put(tree / "SETUP.EXE", "MZ" + patternBytes(1500, 1));
    put(tree / "DRIVERS" / "MOUSE.SYS",
        std::string(700, '\0') + patternBytes(200, 2) + std::string(300, '\xF6'));
    // The file's name stays UTF-8 on the real file system, while its contents are Shift-JIS.
    put(tree / "DRIVERS" / "説明.TXT", shiftJis("マウスドライバの説明です。\r\n"));
    put(tree / "EMPTY.DAT", "");
    put(tree / "READONLY.TXT", "Do not change.\r\n");
    put(tree / "HIDDEN.SYS", patternBytes(64, 3));
    ::setxattr((tree / "HIDDEN.SYS").c_str(), regen::kDosAttributeXattr, "0x22", 4, 0);
    // tm_year counts from 1900 and tm_mon from 0, so 94 and 2 are March 1994. The -1 in tm_isdst
    // lets mktime work out daylight saving, and the fields are read as local time.
    std::tm when{};
    when.tm_year = 94;
    when.tm_mon = 2;
    when.tm_mday = 5;
    when.tm_hour = 12;
    when.tm_min = 30;
    when.tm_isdst = -1;
    const std::time_t stamp = std::mktime(&when);
    // The stamps go on after the last file is written, since writing a file or adding a name to a
    // directory would set its time to now. The walk reaches DRIVERS as well as the files, but not
    // the top directory itself.
    for (const auto& entry : fs::recursive_directory_iterator(tree)) {
        // The first element is the access time and the second the modification time; both get the
        // same second, with no fraction.
        timespec times[2] = {{stamp, 0}, {stamp, 0}};
        ::utimensat(AT_FDCWD, entry.path().c_str(), times, 0);
    }
    ::chmod((tree / "READONLY.TXT").c_str(), 0444);
    return tree;
}

// Gives the script in the form a package stores, not the text lines. A refusal throws with the
// builder's own message, so a script it stops accepting shows up as a failed run, not as a missing
// seed.
std::string scriptOf(std::string_view utf8Lines) {
    auto built = regen::buildScriptSection(utf8Lines);
    if (!built) {
        throw std::runtime_error("the script builder refused: " + built.error().text);
    }
    return *built;
}

const char* kDriverScript =
    "PROLOG Driver disk 2.1 for the mouse\n"
    "PROLOG マウスドライバのディスクです。\n"
    "PAUSE\n"
    "EPILOG Done: copy the files to your hard disk.\n";

// The volumes land on disk at options.output; the result tells where they are and how long the
// data section came out, which the split seeds need. The move is spelled out because the value
// sits inside `built`, and a plain return would copy it.
regen::PackageResult build(regen::PackageOptions options) {
    auto built = regen::buildPackage(options);
    if (!built) {
        throw std::runtime_error("the package builder refused: " + built.error().text);
    }
    return std::move(*built);
}

// Gives the uncoded stream, for seeds that leave the coding to the target. Warnings are collected
// only because the builder takes a place for them, and are dropped on return.
std::string fileSetStream(const fs::path& tree, const regen::FileSetStreamOptions& options) {
    std::string stream;
    regen::PackWarnings warnings;
    // The builder hands over its bytes through the callback, in as many calls as it likes, so they
    // are appended to what came before.
    auto built = regen::buildFileSetStream(
        tree, options,
        [&](const std::uint8_t* bytes, std::size_t count) {
            stream.append(reinterpret_cast<const char*>(bytes), count);
        },
        warnings);
    if (!built) {
        throw std::runtime_error("the stream builder refused: " + built.error().text);
    }
    return stream;
}

std::string disketteStream(const fs::path& image, const regen::DisketteStreamOptions& options) {
    std::string stream;
    auto built = regen::buildDisketteStream(
        image, options, [&](const std::uint8_t* bytes, std::size_t count) {
            stream.append(reinterpret_cast<const char*>(bytes), count);
        });
    if (!built) {
        throw std::runtime_error("the stream builder refused: " + built.error().text);
    }
    return stream;
}

// Splits a stream into `count` pieces of nearly equal size.
std::vector<std::string> piecesOf(const std::string& stream, std::size_t count) {
    std::vector<std::string> pieces;
    for (std::size_t index = 0; index < count; ++index) {
        // The end of one piece and the beginning of the next come from the same formula, so the
        // pieces join up to the stream again with no byte lost or doubled. Ten bytes in three
        // pieces are cut at 0, 3, 6 and 10, the last piece taking the spare byte. A count above
        // the stream's size gives some empty pieces.
        std::size_t begin = stream.size() * index / count;
        std::size_t end = stream.size() * (index + 1) / count;
        pieces.push_back(stream.substr(begin, end - begin));
    }
    return pieces;
}

// Writes one target's corpus. The running number keeps names apart even when a caller uses one
// name repeatedly, and main prints the final count, so the writer is passed by reference and not
// copied.
struct SeedWriter {
    fs::path directory;
    int count = 0;
    void add(const std::string& name, std::string_view bytes) {
        put(directory / (std::to_string(++count) + "-" + name), bytes);
    }
};

// The run and report targets read the same package input, so each seed goes to both. The first
// seeds take finished volumes apart with storedPackageInput; the stream seeds carry decoded bytes
// instead, and the last ones are finished packages with one patch each.
void writePackageSeeds(const fs::path& scratch, const fs::path& tree, SeedWriter& run,
                       SeedWriter& report) {
    const std::string script = scriptOf(kDriverScript);
    auto addBoth = [&](const std::string& name, const PackageInput& input) {
        std::string bytes = writePackageInput(input);
        run.add(name, bytes);
        report.add(name, bytes);
    };

    // The base for the built packages: the three-volume options below are a copy of these with
    // only the output, block size and splits changed. The fixed time stamp and scramble word keep
    // those values the same from run to run.
    regen::PackageOptions one;
    one.source = regen::PackageSource::DirectoryTree;
    one.input = tree;
    one.output = scratch / "one" / "PKG.EXE";
    one.script = script;
    one.timeStamp = 0x12345678;
    one.encoder.scrambleWord = 0x1D2B;
    // Kept until the end of the function, where two of the patched seeds start from the same
    // volumes.
    const regen::PackageResult single = build(one);
    addBoth("tree-one-volume", storedPackageInput(single.volumes, kFixBlockSums));
    addBoth("tree-dos-console", storedPackageInput(single.volumes, kFixBlockSums | kVariant));

    // Three volumes cut inside the data of small blocks: some blocks span a boundary.
    regen::PackageOptions three = one;
    three.output = scratch / "three" / "PKG.EXE";
    three.encoder.blockOutput = 1024;
    // This first build has no splits and serves to learn the length of the data section, which
    // depends on the block size just set. The second build writes to the same output path, so only
    // the split volumes are used for seeds.
    const regen::PackageResult coded = build(three);
    const std::uint64_t dataBytes = coded.dataBytes;
    // Two cuts make three volumes. With 3000 data bytes they fall at 1000 and 2000; multiplying
    // before dividing keeps the second cut from adding up the rounding of the first.
    three.splitAt = {dataBytes / 3, dataBytes * 2 / 3};
    const regen::PackageResult split = build(three);
    addBoth("tree-three-volumes", storedPackageInput(split.volumes, kFixBlockSums));
    // Memory for the program's buffers but not for all of the pool: fewer and smaller buffers.
    PackageInput capped = storedPackageInput(split.volumes, kFixBlockSums);
    // Without kStreamData this field gives the memory limit, in steps of 4 KB; the stream seeds
    // below use the same field for the coding bits.
    capped.coding = 64;  // 256 KB
    addBoth("tree-three-volumes-256k-memory", capped);
    addBoth("tree-three-volumes-drive-a-debug",
            storedPackageInput(split.volumes, kFixBlockSums | kProgramOnDriveA | kDebugLog));

    // The decoded stream itself, coded afresh for every input.
    const std::string stream = fileSetStream(tree, {});
    PackageInput streamed;
    streamed.flags = kStreamData;
    streamed.scrambleWord = 0xA55A;
    streamed.script = script;
    // One piece for each volume, so the number of pieces sets the number of volumes.
    streamed.data = piecesOf(stream, 2);
    addBoth("stream-two-volumes", streamed);
    // `streamed` is used again: its script and scramble word carry over from the seed before, and
    // only the flags, coding and pieces are replaced.
    streamed.flags = kStreamData | kEmptyPrefix;
    // Blocks of 64 stream bytes: four small volumes each hold whole blocks.
    streamed.coding = kCodeSetBit5 | kCodeZeroLengthRuns | kCodeEmptyBlocks | (3 << 5);
    streamed.data = piecesOf(stream, 4);
    addBoth("stream-four-volumes-unusual-coding", streamed);

    // A fresh input, not the one above, so this seed has no script and the default scramble word.
    PackageInput headed;
    headed.flags = kStreamData;
    headed.coding = kCodeLiteralOnly | kCodeTwoByteHeadersOnly | (3 << 5);
    headed.data = {fileSetStream(tree, {true, 3})};
    addBoth("stream-header-records", headed);

    // A diskette image's stream: listed by a report, refused by a run for its target.
    const fs::path tiny = makeDisketteImage(scratch / "tiny128.img", DisketteBlank::Tiny128);
    PackageInput image;
    image.flags = kStreamData;
    image.script = script;
    image.data = {disketteStream(tiny, {})};
    addBoth("stream-diskette-image", image);

    // Patches of the frame: a companion's volume number with its sums rewritten (a wrong
    // volume; a companion has no prefix), a sum byte without (a damaged volume), and a trailer
    // size that places the sections outside the file.
    PackageInput wrongVolume =
        storedPackageInput(split.volumes, kFixBlockSums | kPatch | kResumAfterPatch);
    // Volumes are counted from 0 in a patch, so 1 is the first companion, volume 2 of the package.
    // The sums have to be rewritten, or the damaged sum would be reported and the wrong number
    // would not be what is tested.
    wrongVolume.patch = {1, regen::kHeaderVolumeNumberOffset, 0x03};
    addBoth("patched-volume-number", wrongVolume);
    PackageInput damaged = storedPackageInput(single.volumes, kFixBlockSums | kPatch);
    // The offset is counted back from the end of the volume. kResumAfterPatch is left out on
    // purpose: it would put the right sum back and undo the damage.
    damaged.patch = {0, static_cast<std::uint16_t>(kPatchFromEnd | 0), 0x01};
    addBoth("patched-file-sum", damaged);
    PackageInput misplaced =
        storedPackageInput(single.volumes, kFixBlockSums | kPatch | kResumAfterPatch);
    misplaced.patch = {0, static_cast<std::uint16_t>(kPatchFromEnd | 9), 0x40};
    addBoth("patched-trailer-size", misplaced);
}

// Most seeds pass through the script builder and so are well formed. The empty one and the last
// two are raw bytes, because they stand for sections given to the target without the builder.
void writeScriptSeeds(SeedWriter& seeds) {
    seeds.add("driver", scriptOf(kDriverScript));
    seeds.add("empty", "");
    seeds.add("pause-first", scriptOf("PAUSE\nPROLOG After a pause\nEPILOG The end\n"));
    seeds.add("other-keywords",
              scriptOf("REMARK not shown\nPROLOG Shown\nNOTE skipped\nPAUSE\nEPILOG Shown too\n"));
    seeds.add("controls", scriptOf("PROLOG \x1B[1mbold\x1B[0m and \x1B]0;title\x07 bell\tTab\r\n"
                                   "EPILOG \x1B[31;1mred\x1B[m\n"));
    // Each line is 7 bytes of keyword, 200 of one letter and a newline, so the text is 60 times
    // 208, or 12,480 bytes. PROLOG and EPILOG alternate, and the letter starts again at 'a' after
    // 26 lines.
    std::string longLines;
    for (int line = 0; line < 60; ++line) {
        longLines +=
            (line % 2 == 0 ? "PROLOG " : "EPILOG ") + std::string(200, 'a' + line % 26) + "\n";
    }
    seeds.add("past-the-window", scriptOf(longLines));
    // The length is given because the text holds a NUL: built from the pointer alone, the string
    // would end after PROLOG. The 17 bytes take in the last NUL written in the literal.
    seeds.add("no-separator", std::string("PROLOG\0EPILOG x\n\0", 17));
    // Here the constructor stops at the literal's own NUL and leaves it out, which is what makes
    // the section unterminated.
    seeds.add("unterminated", std::string("PROLOG a line without its NUL"));
}

void writeDisketteSeeds(const fs::path& scratch, SeedWriter& seeds) {
    // The diskette target's input does without the first byte of the stream, so it is cut off
    // here. An empty stream would throw out of substr and end the run.
    auto afterMode = [](const std::string& stream) { return stream.substr(1); };
    const fs::path tiny128 = makeDisketteImage(scratch / "tiny128.img", DisketteBlank::Tiny128);
    const fs::path tiny8k = makeDisketteImage(scratch / "tiny8k.img", DisketteBlank::Tiny8K);
    const fs::path standard = makeDisketteImage(scratch / "160k.img", DisketteBlank::Standard160K);
    // The choice of blank shares one byte with the flags, so it is turned into a number that
    // kDriveB and the others can be or-ed into.
    const auto blank = [](DisketteBlank choice) { return static_cast<std::uint8_t>(choice); };

    const std::string stream128 = afterMode(disketteStream(tiny128, {}));
    const std::string stream8k = afterMode(disketteStream(tiny8k, {}));
    seeds.add("tiny128", writeDisketteInput(blank(DisketteBlank::Tiny128), stream128));
    seeds.add(
        "tiny128-drive-b-debug",
        writeDisketteInput(blank(DisketteBlank::Tiny128) | kDriveB | kDisketteDebugLog, stream128));
    seeds.add("tiny8k", writeDisketteInput(blank(DisketteBlank::Tiny8K), stream8k));
    seeds.add("tiny8k-program-on-a",
              writeDisketteInput(blank(DisketteBlank::Tiny8K) | kDisketteProgramOnA, stream8k));
    // From here the same 8K stream meets drives that do not match it: no diskette, an empty file,
    // then a blank of another type.
    seeds.add("tiny8k-blank-made",
              writeDisketteInput(blank(DisketteBlank::Missing) | kDisketteDosConsole, stream8k));
    seeds.add("tiny8k-empty-file", writeDisketteInput(blank(DisketteBlank::EmptyFile), stream8k));
    seeds.add("tiny8k-other-type", writeDisketteInput(blank(DisketteBlank::Tiny128), stream8k));
    regen::DisketteStreamOptions unusual;
    unusual.headerWord = 0xBEEF;
    unusual.headerByte = 7;
    unusual.headerRecords = 2;
    seeds.add("tiny8k-header-records",
              writeDisketteInput(blank(DisketteBlank::Tiny8K),
                                 afterMode(disketteStream(tiny8k, unusual))));
    // Added to the same options, so this stream has the unusual header as well as the swapped
    // track.
    unusual.swappedTracks = {{1, 0}};
    seeds.add("tiny8k-swapped-track",
              writeDisketteInput(blank(DisketteBlank::Tiny8K),
                                 afterMode(disketteStream(tiny8k, unusual))));
    const std::string stream160 = afterMode(disketteStream(standard, {}));
    seeds.add("160k", writeDisketteInput(blank(DisketteBlank::Standard160K), stream160));
    seeds.add("160k-protected", writeDisketteInput(blank(DisketteBlank::Protected160K), stream160));
}

// --- FAT images for fat_fuzz ---

// A FAT12 or FAT16 image and where its parts are, from its boot sector, to damage it with:
// byte offsets of the first FAT, the root directory and cluster 2.
struct FatImage {
    // A copy of the whole image, so a copied FatImage can be damaged without touching the one it
    // came from.
    std::string bytes;
    regen::ImageBpb bpb;
    bool fat16 = false;
    std::size_t fatStart = 0;
    // Bytes in one copy of the FAT, not in all copies together.
    std::size_t fatSize = 0;
    std::size_t rootStart = 0;
    std::size_t dataStart = 0;
    std::size_t clusterSize = 0;
};

// The offsets follow the order of a FAT volume: reserved sectors, FAT copies, root directory,
// clusters. With 512-byte sectors, 1 reserved sector, 2 FATs of 9 sectors and 224 root entries,
// the FAT starts at 512, the root at 9728 and cluster 2 at 16896. The bytes must hold at least the
// boot sector.
FatImage fatImageOf(std::string bytes) {
    FatImage image;
    image.bpb = regen::parseImageBpb(reinterpret_cast<const std::uint8_t*>(bytes.data()) +
                                     regen::kBootBpbOffset);
    const std::size_t sector = image.bpb.bytesPerSector;
    image.clusterSize = sector * image.bpb.sectorsPerCluster;
    image.fatStart = sector * image.bpb.reservedSectors;
    image.fatSize = sector * image.bpb.sectorsPerFat;
    image.rootStart = image.fatStart + image.bpb.fatCount * image.fatSize;
    image.dataStart = image.rootStart + image.bpb.rootEntries * std::size_t{32};
    // mkfs.fat writes the type as text at this offset, so for images made here the label is enough
    // to choose the entry width.
    image.fat16 = std::string_view(bytes).substr(54, 5) == "FAT16";
    // Last, because the parameter block and the type are read from `bytes` before it is moved
    // away.
    image.bytes = std::move(bytes);
    return image;
}

// Reads the first copy of the FAT only; setFatEntry keeps the copies alike.
std::uint32_t fatEntry(const FatImage& image, std::uint32_t cluster) {
    const auto* fat = reinterpret_cast<const std::uint8_t*>(image.bytes.data()) + image.fatStart;
    if (image.fat16) {
        return regen::readLe16(fat + 2 * cluster);
    }
    // A FAT12 entry takes a byte and a half, so two entries share three bytes. Cluster 4 starts at
    // byte 6 and is the low 12 bits of the pair; cluster 5 starts at byte 7 and is the high 12
    // bits.
    const std::uint32_t pair = regen::readLe16(fat + cluster * 3 / 2);
    return (cluster & 1) != 0 ? pair >> 4 : pair & 0xFFF;
}

// Sets an entry in every copy of the FAT.
void setFatEntry(FatImage& image, std::uint32_t cluster, std::uint32_t value) {
    for (std::size_t copy = 0; copy < image.bpb.fatCount; ++copy) {
        auto* fat = reinterpret_cast<std::uint8_t*>(image.bytes.data()) + image.fatStart +
                    copy * image.fatSize;
        if (image.fat16) {
            regen::writeLe16(fat + 2 * cluster, static_cast<std::uint16_t>(value));
            continue;
        }
        std::uint8_t* at = fat + cluster * 3 / 2;
        std::uint32_t pair = regen::readLe16(at);
        // The four bits that belong to the neighbouring entry are kept. With 0xABCD in place and a
        // value of 0x123, an odd cluster gives 0x123D and an even one 0xA123. The value must fit
        // in 12 bits, or it would spill into the neighbour.
        pair = (cluster & 1) != 0 ? (pair & 0x000F) | (value << 4) : (pair & 0xF000) | value;
        regen::writeLe16(at, static_cast<std::uint16_t>(pair));
    }
}

// The byte offset of the directory entry of an 8.3 name ("README  TXT") in the directory
// that starts at `start` and holds `slots` entries.
std::size_t entryOffset(const FatImage& image, std::size_t start, std::size_t slots,
                        std::string_view name) {
    // Entries are 32 bytes and begin with the name, padded with spaces to 8 and 3 characters
    // without a dot. `name` must be exactly 11 bytes: a shorter one cannot compare equal.
    for (std::size_t slot = 0; slot < slots; ++slot) {
        if (image.bytes.compare(start + 32 * slot, 11, name) == 0) {
            return start + 32 * slot;
        }
    }
    // Throwing keeps a change in the small file set from turning a damaged seed into an undamaged
    // one unnoticed.
    throw std::runtime_error("no entry " + std::string(name) + " in the seed image");
}

std::size_t rootEntry(const FatImage& image, std::string_view name) {
    return entryOffset(image, image.rootStart, image.bpb.rootEntries, name);
}

// The first cluster is the 16-bit word at byte 26 of the entry, enough for FAT12 and FAT16. The
// size at byte 28 has 32 bits.
std::uint32_t entryCluster(const FatImage& image, std::size_t entry) {
    return regen::readLe16(reinterpret_cast<const std::uint8_t*>(image.bytes.data()) + entry + 26);
}

void setEntryCluster(FatImage& image, std::size_t entry, std::uint32_t cluster) {
    regen::writeLe16(reinterpret_cast<std::uint8_t*>(image.bytes.data()) + entry + 26,
                     static_cast<std::uint16_t>(cluster));
}

void setEntrySize(FatImage& image, std::size_t entry, std::uint32_t size) {
    regen::writeLe32(reinterpret_cast<std::uint8_t*>(image.bytes.data()) + entry + 28, size);
}

// Cluster numbers start at 2, so cluster 5 lies three clusters after dataStart. A number below 2
// would wrap around, as the subtraction is unsigned.
std::size_t clusterOffset(const FatImage& image, std::uint32_t cluster) {
    return image.dataStart + (cluster - 2) * image.clusterSize;
}

// Damaged forms of an image made with the small file set: a chain that loops, two files that
// share a cluster, sizes that disagree with their chains, a directory that holds itself, a
// chain that leaves the volume, and boot-sector fields of 0.
std::vector<std::pair<std::string, std::string>> damagedImages(const FatImage& sound) {
    std::vector<std::pair<std::string, std::string>> damaged;
    auto add = [&](const std::string& name, const FatImage& image) {
        damaged.emplace_back(name, image.bytes);
    };
    // README.TXT, SETUP.EXE and DRIVERS must stand in the root under these names. Each block below
    // damages its own copy of `sound`, so the faults do not add up.
    const std::uint32_t setup = entryCluster(sound, rootEntry(sound, "SETUP   EXE"));
    {
        FatImage image = sound;
        // A chain 3, 4, 5 becomes 3, 4, 3 and so on. SETUP.EXE must fill at least two clusters:
        // with one, its entry would be an end mark and not the number of a second cluster.
        setFatEntry(image, fatEntry(image, setup), setup);  // the second cluster leads back
        add("loop", image);
    }
    {
        FatImage image = sound;
        // README.TXT keeps its size but now starts in SETUP.EXE's first cluster; its own clusters
        // stay marked in the FAT with no entry leading to them.
        setEntryCluster(image, rootEntry(image, "README  TXT"), setup);
        add("cross-link", image);
    }
    {
        FatImage image = sound;
        // One size is far longer than its chain, the other is 0 with clusters still attached, so
        // both directions of the disagreement are in one image.
        setEntrySize(image, rootEntry(image, "README  TXT"), 0xFFFFFFFF);
        setEntrySize(image, rootEntry(image, "SETUP   EXE"), 0);
        add("bad-sizes", image);
    }
    {
        FatImage image = sound;
        // DRIVERS is found first because MOUSE's entry lies in its cluster. Only that first
        // cluster is searched, 16 entries when a cluster is 512 bytes, so MOUSE must be among
        // them.
        const std::uint32_t drivers = entryCluster(image, rootEntry(image, "DRIVERS    "));
        const std::size_t mouse = entryOffset(image, clusterOffset(image, drivers),
                                              image.clusterSize / 32, "MOUSE      ");
        setEntryCluster(image, mouse, drivers);  // DRIVERS\MOUSE is DRIVERS again
        add("directory-loop", image);
    }
    {
        FatImage image = sound;
        setFatEntry(image, setup, image.fat16 ? 0xFFF0 : 0xFF0);  // a reserved number
        // Both numbers lie past the end: 2200 KB has at most 4400 clusters of 512 bytes, below
        // 0x2000 (8192), and 160 KB at most 320, below 0xFFF (4095).
        setEntryCluster(image, rootEntry(image, "README  TXT"), image.fat16 ? 0x2000 : 0xFFF);
        add("outside-the-volume", image);
    }
    for (const auto& [field, name] : std::initializer_list<std::pair<std::size_t, const char*>>{
             {regen::kBootBytesPerSector, "zero-sector-size"},
             {regen::kBootSectorsPerCluster, "zero-cluster-size"},
             {regen::kBootFatCount, "zero-fat-count"},
             {regen::kBootRootEntries, "zero-root-entries"},
             {regen::kBootSectorsPerFat, "zero-fat-size"},
             {regen::kBootTotalSectors, "zero-total-sectors"}}) {
        FatImage image = sound;
        image.bytes[field] = 0;
        // Sectors per cluster and the FAT count are single bytes; clearing the byte after them
        // would damage the next field too. The other fields are 16-bit words and need both bytes
        // cleared.
        if (field != regen::kBootSectorsPerCluster && field != regen::kBootFatCount) {
            image.bytes[field + 1] = 0;
        }
        add(name, image);
    }
    return damaged;
}

void writeFatSeeds(const fs::path& scratch, SeedWriter& seeds) {
    // Missing tools do not fail the run: the reason is printed, and the corpus gets one blank
    // image made without them, so the target still has something to start from.
    const std::string absent = regen::test::toolsAbsence({"mkfs.fat", "mmd", "mcopy"});
    if (!absent.empty()) {
        std::fprintf(stderr, "make_fuzz_seeds: no FAT seed images: %s\n", absent.c_str());
        seeds.add("blank-1440k", writeFatInput(0, 0, blankDiskette(DisketteBlank::Standard1440K)));
        return;
    }
    // The small file set (its DOS paths with '/'), the package of it, and a long name.
    std::map<std::string, std::string> files;
    for (const SmallFile& file : smallFileSet()) {
        std::string path = file.dosPath;
        std::replace(path.begin(), path.end(), '\\', '/');
        // The names serve as paths for mtools, which takes '/' between directories. Only the
        // contents go along here; the attributes of the small files are not passed on.
        files[path] = file.contents;
    }
    // The package sits inside the image under the program's name, so that the package and extract
    // seeds have something to read.
    files[std::string(kProgramName)] = smallFileSetPackage();
    files["DRIVERS/A long file name.txt"] = "Its name needs long-name entries.\r\n";

    struct Made {
        const char* name;
        int kilobytes;
        std::vector<std::string> options;
    };
    // FAT16 needs at least 4085 clusters. 2200 KB in one-sector clusters gives about 4400 sectors,
    // just enough after the FATs and a root of 64 entries, so the image stays small; larger
    // clusters or fewer kilobytes would fall below the limit.
    const Made kinds[] = {
        {"160k", 160, {}},
        {"360k", 360, {}},
        {"1440k", 1440, {}},
        {"fat16", 2200, {"-F", "16", "-s", "1", "-r", "64"}},
    };
    const std::uint8_t calls = static_cast<std::uint8_t>(FatWay::Calls);
    const std::uint8_t target = static_cast<std::uint8_t>(FatWay::Target);
    const std::uint8_t package = static_cast<std::uint8_t>(FatWay::Package);
    const std::uint8_t extract = static_cast<std::uint8_t>(FatWay::Extract);
    for (const Made& kind : kinds) {
        const fs::path empty = scratch / ("fat-" + std::string(kind.name) + "-empty.img");
        // The empty and the filled image are made with the same arguments, so they differ only in
        // the files put into the second.
        regen::test::makeFatImage(empty, kind.kilobytes, "1234ABCD", kind.options);
        const fs::path filled = scratch / ("fat-" + std::string(kind.name) + ".img");
        regen::test::makeFatImage(filled, kind.kilobytes, "1234ABCD", kind.options);
        regen::test::putFiles(filled, files, scratch);
        const std::string blank = readWholeFile(empty);
        const std::string image = readWholeFile(filled);
        const std::string name = kind.name;
        // The second argument picks the changes to make: 0 for none, 0xFF for every bit set.
        seeds.add(name + "-read", writeFatInput(calls, 0, image));
        seeds.add(name + "-every-change", writeFatInput(calls, 0xFF, image));
        seeds.add(name + "-new-file-remount",
                  writeFatInput(calls, kFatNewFile | kFatRemount, image));
        seeds.add(name + "-protected-changes",
                  writeFatInput(calls | kFatWriteProtected, 0xFF, image));
        seeds.add(name + "-empty-changes", writeFatInput(calls, 0xFF, blank));
        seeds.add(name + "-target-empty", writeFatInput(target, 0, blank));
        seeds.add(name + "-target-filled", writeFatInput(target, 0, image));
        seeds.add(name + "-package", writeFatInput(package, 0, image));
        seeds.add(name + "-extract", writeFatInput(extract, 0, image));
        // True for 160k and for fat16, the only kind with options: one image of each entry width
        // gets the damage, which keeps the corpus small. Eleven damaged forms in three ways make
        // 33 seeds for each of the two.
        if (kind.kilobytes == 160 || kind.options.size() > 0) {
            seeds.add(name + "-target-b", writeFatInput(target | kFatVariant, 0, blank));
            seeds.add(name + "-target-protected",
                      writeFatInput(target | kFatWriteProtected, 0, blank));
            seeds.add(name + "-package-debug", writeFatInput(package | kFatVariant, 0, image));
            // The image taken apart here is gone once the call returns, but the list holds its own
            // copies of the bytes.
            for (const auto& [damage, bytes] : damagedImages(fatImageOf(image))) {
                seeds.add(name + "-" + damage, writeFatInput(calls, 0xFF, bytes));
                seeds.add(name + "-" + damage + "-package", writeFatInput(package, 0, bytes));
                seeds.add(name + "-" + damage + "-extract", writeFatInput(extract, 0, bytes));
            }
        }
    }
}

void writePathSeeds(SeedWriter& seeds) {
    // Besides plain names these hold paths that climb out, a drive letter, a leading backslash,
    // device names and single dots. The last one is a whole two-byte character followed by a lead
    // byte with nothing after it.
    const std::vector<std::string> paths = {
        "README.TXT",
        "DRIVERS\\MOUSE.SYS",
        "DRIVERS/UNIX/STYLE.TXT",
        shiftJis("表示\\説明.TXT"),  // 表 is 0x95 0x5C: a backslash as second byte
        shiftJis("ソフト\\ｶﾀｶﾅ.TXT"),
        "..\\OUTSIDE.TXT",
        "SUB\\..\\..\\OUTSIDE.TXT",
        "C:\\AUTOEXEC.BAT",
        "\\ROOT.TXT",
        "NUL",
        "CON.TXT",
        ".\\DOT\\.\\NAME",
        "TRAILING\\",
        std::string("\x81\x40\x81", 3),
    };
    for (std::size_t index = 0; index < paths.size(); ++index) {
        // One name for all of them; the writer's number makes the files 1-path to 14-path.
        seeds.add("path", paths[index]);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: make_fuzz_seeds OUTPUT-DIRECTORY\n");
        return 2;
    }
    const fs::path output = argv[1];
    try {
        // Everything in the directory given is deleted first, so seeds of an earlier run do not
        // mix with the new ones. It must not be a directory that holds anything else.
        fs::remove_all(output);
        // Scratch lies inside the output and so has to be made after the clearing. It is removed
        // at the end of a good run; after an error it stays until the next run clears it.
        const fs::path scratch = output / ".scratch";
        fs::create_directories(scratch);
        const fs::path tree = makeTree(scratch);
        SeedWriter run{output / "run"};
        SeedWriter report{output / "report"};
        SeedWriter script{output / "script"};
        SeedWriter diskette{output / "diskette"};
        SeedWriter path{output / "path"};
        SeedWriter fat{output / "fat"};
        writePackageSeeds(scratch, tree, run, report);
        writeScriptSeeds(script);
        writeDisketteSeeds(scratch, diskette);
        writePathSeeds(path);
        writeFatSeeds(scratch, fat);
        ::chmod((tree / "READONLY.TXT").c_str(), 0644);
        fs::remove_all(scratch);
        std::printf(
            "fuzz seeds: %d run, %d report, %d script, %d diskette, %d path, %d fat in %s\n",
            run.count, report.count, script.count, diskette.count, path.count, fat.count,
            output.c_str());
    } catch (const std::exception& error) {
        // The helpers' refusals and file system errors end up here, with exit code 1; a wrong
        // command line gives 2. Corpora written before the error are left in place.
        std::fprintf(stderr, "make_fuzz_seeds: %s\n", error.what());
        return 1;
    }
    return 0;
}
