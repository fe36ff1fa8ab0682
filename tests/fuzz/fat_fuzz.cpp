// A libFuzzer target for hostile FAT12 and FAT16 images: the input is an image and the way it
// is reached (layout in fuzz_input.h), in a memory host. The FAT layer is called itself (the
// image mounted between guard bytes, its whole tree listed and read, then changed as the work
// byte asks), a small file set is regenerated onto it as drive A: (or B:), a package on it is
// listed, tested and run from A:, or a diskette-image package whose image it is is extracted.
//
// Beside crashes, sanitizer reports and hangs, a finding is: a write outside the image (its
// guards or its size changed, a file anywhere the run may not write), an image that changes
// where it must not (a write-protected one, one only read), a file written without an error
// that reads back otherwise, reports that disagree or a listing that is no JSON, and a file or
// directory of the host left open.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "fat/fat_tree.h"
#include "fat/fat_volume.h"
#include "format/boot_sector.h"
#include "format/decoded_stream.h"
#include "format/little_endian.h"
#include "fuzz_support.h"
#include "pack/package.h"

using namespace regen::fuzz;
using regen::FatError;
using regen::FatOpenMode;
using regen::FatVolume;

namespace {

constexpr std::size_t kGuard = 4096;    // bytes of the host file on either side of the volume
constexpr std::size_t kMostFiles = 32;  // files of a tree read and changed
constexpr std::size_t kMostDirectories = 16;
constexpr std::size_t kMostRead = 1 << 20;      // bytes read of one file
constexpr int kMostFound = 1024;                // entries a search goes through
constexpr std::size_t kMostExtracted = 184320;  // bytes of an image extracted

struct TreeNames {
    std::vector<std::string> files;
    std::vector<std::string> directories;
};

// What a file holds, read through the layer in pieces of `piece` bytes; nothing when it cannot
// be opened or read.
std::optional<std::string> readThrough(FatVolume& volume, const std::string& path,
                                       std::size_t piece) {
    auto opened = regen::fatOpenFile(volume, path, FatOpenMode::Read);
    if (!opened.ok()) {
        return std::nullopt;
    }
    std::string contents;
    std::vector<std::uint8_t> buffer(piece);
    bool sound = true;
    while (contents.size() < kMostRead) {
        auto got = regen::fatReadFile(volume, opened.value, buffer);
        contents.append(reinterpret_cast<const char*>(buffer.data()), got.value);
        if (!got.ok()) {
            sound = false;
            break;
        }
        if (got.value == 0) {
            break;
        }
    }
    if (regen::fatCloseFile(volume, opened.value) != FatError::None) {
        sound = false;
    }
    return sound ? std::optional<std::string>(std::move(contents)) : std::nullopt;
}

// Everything the layer can read of the volume: its tree, every file in it, every directory
// listed, a search through the root. The names of what it found.
TreeNames readEverything(FatVolume& volume) {
    TreeNames names;
    if (auto tree = regen::readFatTree(volume)) {
        for (const auto& entry : tree->entries) {
            if (entry.directory && names.directories.size() < kMostDirectories) {
                names.directories.push_back(entry.dosPath);
            } else if (!entry.directory && names.files.size() < kMostFiles) {
                names.files.push_back(entry.dosPath);
            }
        }
    }
    for (const std::string& path : names.files) {
        (void)readThrough(volume, path, 3000);
        (void)regen::fatStat(volume, path);
    }
    (void)regen::fatListDirectory(volume, "\\");
    for (const std::string& path : names.directories) {
        (void)regen::fatListDirectory(volume, path);
        (void)regen::fatGetAttributes(volume, path);
    }
    regen::FatSearch search;
    auto found = regen::fatFindFirst(volume, "*.*", 0x3F, search);
    for (int count = 0; found.ok() && count < kMostFound; ++count) {
        found = regen::fatFindNext(volume, search);
    }
    (void)regen::fatFreeBytes(volume);
    return names;
}

// Writes `bytes` into a file opened in `mode`, at `position` when given; true when every call
// succeeded.
bool writeThrough(FatVolume& volume, const std::string& path, FatOpenMode mode,
                  std::string_view bytes, std::optional<std::uint32_t> position = std::nullopt) {
    auto opened = regen::fatOpenFile(volume, path, mode);
    if (!opened.ok()) {
        return false;
    }
    bool sound = !position || regen::fatSeekFile(volume, opened.value, *position) == FatError::None;
    if (sound) {
        auto written = regen::fatWriteFile(
            volume, opened.value,
            std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
        sound = written.ok() && written.value == bytes.size();
    }
    return regen::fatCloseFile(volume, opened.value) == FatError::None && sound;
}

// Where a volume's FAT copies lie in its image, in bytes: a mount for writing that finds the
// copies differing (a change cut short) makes them agree again there.
struct FatCopies {
    std::uint64_t start = 0;
    std::uint64_t end = 0;
};

FatCopies fatCopiesOf(const regen::FatLayout& layout) {
    const std::uint64_t start = std::uint64_t{layout.reservedSectors} * layout.bytesPerSector;
    return {start,
            start + std::uint64_t{layout.fatCount} * layout.sectorsPerFat * layout.bytesPerSector};
}

// True when the image at `offset` in the file at `path` differs from `before` in its FAT copies
// alone. Compared in place: the image may be megabytes.
bool changedOnlyIn(regen::MemoryHost& host, std::string_view path, std::uint64_t offset,
                   std::string_view before, FatCopies copies) {
    const std::size_t start = std::min<std::uint64_t>(before.size(), copies.start);
    const std::size_t end = std::min<std::uint64_t>(before.size(), copies.end);
    return fileHoldsAt(host, path, offset, before.substr(0, start)) &&
           fileHoldsAt(host, path, offset + end, before.substr(end));
}

// The bytes of the file at `path` into `bytes`, whose memory is kept.
void readFileInto(regen::MemoryHost& host, std::string_view path, std::string& bytes) {
    bytes.resize(fileSize(host, path).value_or(0));
    auto file = host.openFile(regen::kWorkingDirectory, path, regen::HostOpen::Look);
    if (!file) {
        reportFinding("the harness cannot open " + std::string(path));
    }
    auto got = host.readAt(*file, bytes.data(), bytes.size(), 0);
    host.closeFile(*file);
    if (!got || *got != bytes.size()) {
        reportFinding("the harness cannot read " + std::string(path));
    }
}

const std::string& pick(const std::vector<std::string>& names, std::size_t index) {
    return names[index % names.size()];
}

// The changes the work byte asks for, over what the first reading found.
void change(FatVolume& volume, std::uint8_t work, const TreeNames& names) {
    if ((work & kFatNewFile) != 0) {
        const std::string contents = patternBytes(1 + work * 41u, work);
        const bool made = regen::fatMakeDirectory(volume, "NEWDIR") == FatError::None;
        const bool written =
            writeThrough(volume, "NEWDIR\\NEW.TXT", FatOpenMode::CreateTruncate, contents);
        if (made && written) {
            auto back = readThrough(volume, "NEWDIR\\NEW.TXT", 512);
            if (back != contents) {
                reportFinding("a file written without an error reads back otherwise (" +
                              std::to_string(back ? back->size() : 0) + " bytes of " +
                              std::to_string(contents.size()) + ")");
            }
        }
    }
    if (names.files.empty()) {
        return;
    }
    if ((work & kFatRewrite) != 0) {
        (void)writeThrough(volume, pick(names.files, 0), FatOpenMode::CreateTruncate,
                           patternBytes(2500, 5));
    }
    if ((work & kFatAppend) != 0) {
        (void)writeThrough(volume, pick(names.files, 1), FatOpenMode::Append, patternBytes(700, 6));
    }
    if ((work & kFatAttributes) != 0) {
        (void)regen::fatSetAttributes(volume, pick(names.files, 2),
                                      regen::kAttributeHidden | regen::kAttributeSystem);
        if (auto opened = regen::fatOpenFile(volume, pick(names.files, 3), FatOpenMode::ReadWrite);
            opened.ok()) {
            auto size = regen::fatFileSize(volume, opened.value);
            (void)regen::fatSeekFile(volume, opened.value, size.value / 2);
            const std::string middle = patternBytes(100, 7);
            (void)regen::fatWriteFile(
                volume, opened.value,
                std::span(reinterpret_cast<const std::uint8_t*>(middle.data()), middle.size()));
            (void)regen::fatSetFileDateTime(volume, opened.value, {0x1C65, 0x6000});
            (void)regen::fatCommitFile(volume, opened.value);
            (void)regen::fatCloseFile(volume, opened.value);
        }
    }
    if ((work & kFatTruncate) != 0) {
        if (auto opened = regen::fatOpenFile(volume, pick(names.files, 4), FatOpenMode::ReadWrite);
            opened.ok()) {
            auto size = regen::fatFileSize(volume, opened.value);
            (void)regen::fatSeekFile(volume, opened.value, size.value / 2);
            (void)regen::fatTruncateFile(volume, opened.value);
            (void)regen::fatCloseFile(volume, opened.value);
        }
    }
    if ((work & kFatRename) != 0) {
        (void)regen::fatRename(volume, pick(names.files, 5), "RENAMED.TXT", true);
        if (!names.directories.empty()) {
            (void)regen::fatRename(volume, pick(names.files, 6),
                                   pick(names.directories, 0) + "\\MOVED.BIN", false);
            (void)regen::fatRename(volume, pick(names.directories, 1), "NEWNAME", false);
        }
    }
    if ((work & kFatRemove) != 0) {
        (void)regen::fatRemoveFile(volume, pick(names.files, 7));
        if (!names.directories.empty()) {
            (void)regen::fatRemoveDirectory(volume, pick(names.directories, 2));
        }
    }
}

const std::string kImage = workPath("a.img");

// The FAT layer itself over the image, which lies between guard bytes in its host file: the
// guards, the file's size and, where nothing is to be written, the image stay as they were.
void callTheLayer(regen::MemoryHost& host, const FatInput& input) {
    static const std::string guard = patternBytes(kGuard, 11);
    static std::string changedImage;
    const bool writable = (input.flags & kFatWriteProtected) == 0;
    rewriteFile(host, kImage, {guard, input.image, guard}, writable);
    auto file = host.openFile(regen::kWorkingDirectory, kImage,
                              writable ? regen::HostOpen::ImageWrite : regen::HostOpen::Image);
    if (!file) {
        reportFinding("the harness cannot open its image");
    }
    bool repaired = false;
    FatCopies copies;
    {
        FatVolume volume(host);
        if (regen::fatMountFile(volume, *file, writable, kGuard, input.image.size()) ==
            FatError::None) {
            repaired = volume.repaired;
            copies = fatCopiesOf(volume.layout);
            const TreeNames names = readEverything(volume);
            if (input.work != 0) {
                change(volume, input.work, names);
                if ((input.work & kFatRemount) != 0) {
                    (void)regen::fatRemount(volume);
                }
                (void)readEverything(volume);
            }
        }
        regen::fatCloseVolume(volume);
    }
    host.closeFile(*file);
    if (host.openCount() != 0) {
        reportFinding("the FAT layer left a file of the host open");
    }
    const std::uint64_t size = 2 * kGuard + input.image.size();
    if (fileSize(host, kImage) != size) {
        reportFinding("the image file changed its size from " + std::to_string(size) + " to " +
                      std::to_string(fileSize(host, kImage).value_or(0)));
    }
    if ((!writable || input.work == 0) && !fileHolds(host, kImage, {guard, input.image, guard}) &&
        !(writable && repaired && changedOnlyIn(host, kImage, kGuard, input.image, copies))) {
        readFileInto(host, kImage, changedImage);
        std::size_t at = 0;
        while (at < input.image.size() && changedImage[kGuard + at] == input.image[at]) {
            ++at;
        }
        reportFinding(std::string(writable ? "reading the volume changed it" +
                                                 std::string(repaired ? " beyond its FATs" : "")
                                           : "a write-protected volume changed") +
                      ", first at byte " + std::to_string(at));
    }
    if (!fileHoldsAt(host, kImage, 0, guard) ||
        !fileHoldsAt(host, kImage, kGuard + input.image.size(), guard)) {
        reportFinding("a write outside the volume: a guard changed");
    }
}

// Puts the image in the work directory, write-protected when the input says.
void putImage(regen::MemoryHost& host, const FatInput& input) {
    rewriteFile(host, kImage, {input.image}, (input.flags & kFatWriteProtected) == 0);
}

void expectImageSize(regen::MemoryHost& host, const FatInput& input, std::string_view context) {
    if (fileSize(host, kImage) != input.image.size()) {
        reportFinding(std::string(context) + ": the image changed its size");
    }
    if ((input.flags & kFatWriteProtected) != 0 && !fileHolds(host, kImage, {input.image})) {
        reportFinding(std::string(context) + ": a write-protected image was written");
    }
}

// What a read-only mount of the image finds: whether it has a file system whose root holds
// nothing, and where its FAT copies lie.
struct ImageLook {
    bool empty = false;
    FatCopies copies;
};

ImageLook lookAtImage(regen::MemoryHost& host) {
    auto file = host.openFile(regen::kWorkingDirectory, kImage, regen::HostOpen::Image);
    if (!file) {
        reportFinding("the harness cannot open its image");
    }
    ImageLook look;
    {
        FatVolume volume(host);
        if (regen::fatMountFile(volume, *file, false) == FatError::None) {
            auto root = regen::fatListDirectory(volume, "\\");
            look.empty = root.ok() && root.value.empty();
            look.copies = fatCopiesOf(volume.layout);
        }
        regen::fatCloseVolume(volume);
    }
    host.closeFile(*file);
    return look;
}

// The small file set regenerated onto the image. On success every file reads back whole, where
// the root held nothing before (entries already there may stand in front of the new ones: two
// of one name, say).
void regenerateOnto(regen::MemoryHost& host, const FatInput& input) {
    const std::string packageDirectory = workPath("pkg");
    const std::string program = packageDirectory + "/" + std::string(kProgramName);
    rewriteFile(host, program, {smallFileSetPackage()});
    putImage(host, input);
    const bool emptyBefore = lookAtImage(host).empty;
    const bool driveB = (input.flags & kFatVariant) != 0;
    const int ran = runRegen(host, {"--yes", "--diskette", (driveB ? "B:=" : "A:=") + kImage,
                                    program, driveB ? "b:" : "a:"});
    expectOnlyNames(host, "/", {"w"}, "a run onto a diskette");
    expectOnlyNames(host, kWork, {"pkg", "a.img"}, "a run onto a diskette");
    expectOnlyNames(host, packageDirectory, {std::string(kProgramName)}, "a run onto a diskette");
    expectImageSize(host, input, "a run onto a diskette");
    if (ran != 0 || !emptyBefore) {
        return;
    }
    auto file = host.openFile(regen::kWorkingDirectory, kImage, regen::HostOpen::Image);
    if (!file) {
        reportFinding("the harness cannot open its image");
    }
    {
        FatVolume volume(host);
        if (regen::fatMountFile(volume, *file, false) != FatError::None) {
            reportFinding("a run onto a diskette completed, and its file system is gone");
        }
        for (const SmallFile& written : smallFileSet()) {
            if (readThrough(volume, written.dosPath, 4096) != written.contents) {
                reportFinding("a run onto a diskette completed without writing " + written.dosPath +
                              " whole");
            }
        }
        regen::fatCloseVolume(volume);
    }
    host.closeFile(*file);
}

// A package on the image: listed as JSON, tested, and run from A: into a directory of the
// host. The first mount may make FAT copies that differ agree again, and say so; from then on,
// and without /debug, which writes its log beside the program, the image stays as it is.
void readPackageFrom(regen::MemoryHost& host, const FatInput& input) {
    static std::string listedImage;
    putImage(host, input);
    const FatCopies copies = lookAtImage(host).copies;
    const std::string drive = "A:=" + kImage;
    const std::string program = "A:\\" + std::string(kProgramName);
    const int listed = runRegen(host, {"--list", "--json", "--diskette", drive, program});
    if (listed == 0) {
        if (auto fault = jsonFault(host.console.output)) {
            reportFinding("--list --json wrote no valid JSON (" + *fault + "):\n" +
                          host.console.output);
        }
    }
    const bool repaired = !fileHolds(host, kImage, {input.image});
    if (repaired) {
        readFileInto(host, kImage, listedImage);
        if (host.console.error.find("FAT copies differing") == std::string::npos ||
            !changedOnlyIn(host, kImage, 0, input.image, copies)) {
            reportFinding("a package on a diskette: listing it changed the image" +
                          std::string(host.console.error.empty() ? "" : ", saying:\n") +
                          host.console.error);
        }
    }
    const std::string& image = repaired ? listedImage : input.image;
    const int tested = runRegen(host, {"--test", "--diskette", drive, program});
    if (listed != tested) {
        reportFinding("--list --json exits " + std::to_string(listed) + ", --test " +
                      std::to_string(tested));
    }
    const bool debug = (input.flags & kFatVariant) != 0;
    std::vector<std::string> arguments{"--yes", "--diskette", drive, program,
                                       dosPathOf(workPath("out"))};
    if (debug) {
        arguments.emplace_back("/debug");
    }
    (void)runRegen(host, arguments);
    expectOnlyNames(host, "/", {"w"}, "a package on a diskette");
    expectOnlyNames(host, kWork, {"a.img", "pkg", "out"}, "a package on a diskette");
    expectImageSize(host, input, "a package on a diskette");
    if (!debug && !fileHolds(host, kImage, {image})) {
        reportFinding("a package on a diskette: reading it changed the image");
    }
}

// --extract of a package whose image this is: the files of its file system written below a
// directory of the host, and nowhere else.
void extractFrom(regen::MemoryHost& host, const std::string& stream) {
    static const std::vector<std::uint8_t> stub = regen::defaultProgramStub();
    static std::string section;
    const std::string packageDirectory = workPath("pkg");
    storeStream(stream, 0x1D2B, section);
    auto volumes = writePackage(host, packageDirectory, stub, {}, section, {});
    if (!volumes) {
        return;
    }
    (void)runRegen(host, {"--extract", workPath("out"), (*volumes)[0]});
    expectOnlyNames(host, "/", {"w"}, "an extraction");
    expectOnlyNames(host, kWork, {"pkg", "out", "a.img"}, "an extraction");
    expectOnlyNames(host, packageDirectory, {std::string(kProgramName)}, "an extraction");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static FatInput input;
    static std::string stream;
    if (!parseFatInput({reinterpret_cast<const char*>(data), size}, input)) {
        return 0;
    }
    // A host of its own for every input: what an input made is taken away with it, as an input
    // that leaves memory behind is one that libFuzzer checks for leaks.
    regen::MemoryHost host;
    prepareHost(host);
    switch (static_cast<FatWay>(input.flags & kFatWayMask)) {
        case FatWay::Target:
            regenerateOnto(host, input);
            break;
        case FatWay::Package:
            readPackageFrom(host, input);
            break;
        case FatWay::Extract:
            // A whole image goes through the stream's coding and the run: the diskettes up to
            // 180 KB, so that an input takes a millisecond or two; the layer reads larger ones.
            if (input.image.size() <= kMostExtracted && disketteStreamOf(input.image, stream)) {
                extractFrom(host, stream);
                break;
            }
            callTheLayer(host, input);
            break;
        case FatWay::Calls:
            callTheLayer(host, input);
            break;
    }
    return 0;
}
