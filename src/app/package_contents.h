// What a package holds, read as a run reads it but without its writers: the volumes, the run
// mode, the script's prologue and epilogue, every file record of a file set, or a diskette
// image regenerated into a scratch file and the files on its FAT file system. --list, --test and
// --extract are made of it.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/run.h"
#include "diskette/image_file.h"
#include "fat/fat_tree.h"

namespace regen {

// A file with no name that holds an image while it is looked into; closed with it.
struct ScratchImage {
    explicit ScratchImage(Host& scratchHost) : host(scratchHost) {}
    ScratchImage(const ScratchImage&) = delete;
    ScratchImage& operator=(const ScratchImage&) = delete;
    ~ScratchImage();

    Host& host;
    HostFile file;
};

// Makes the scratch file; the failure in words.
[[nodiscard]] Result<Done, std::string> openScratchImage(ScratchImage& image);

struct PackageVolume {
    std::string name;  // UTF-8
    std::uint64_t size = 0;
};

struct PackageFile {
    std::string path;  // UTF-8, backslashes as stored
    std::int64_t size = 0;
    std::uint16_t dosDate = 0;
    std::uint16_t dosTime = 0;
    std::uint8_t attributes = 0;
};

struct PackageScriptLine {
    std::string keyword;
    std::string text;  // UTF-8, without its line feed
};

struct PackageContents {
    explicit PackageContents(Host& host) : scratch(host) {}

    std::vector<PackageVolume> volumes;
    std::uint8_t runMode = 0;
    std::vector<PackageScriptLine> script;
    bool keepScript = true;  // false: the script is read through, its lines not kept
    bool keepFiles = true;   // false: the file records are only counted (--test, --list)
    std::function<void(const PackageFile&)> eachFile;  // handed every file record, if set
    std::uint64_t fileCount = 0;
    std::int64_t fileBytes = 0;  // the sizes of the file records, added up
    std::vector<PackageFile> files;
    RegeneratedImage image;
    ScratchImage scratch;               // the image itself, for a listing of its files
    std::optional<FatTree> fileSystem;  // names and label shown as UTF-8
    std::string noFileSystem;           // why the image's files cannot be listed
};

// Reads the package at DOS path `programPath`; with `withImageFiles`, a diskette image is kept
// and the files on it are listed. The failure that ended the reading, if any.
std::optional<Failure> readPackageContents(Machine& machine, const std::string& programPath,
                                           Language language, bool withImageFiles,
                                           PackageContents& contents);

// Reads the file set at DOS path `programPath` again, as readPackageContents reads it, and hands
// every file record to `each` as it comes, keeping none: a listing of any length in bounded
// memory. The failure that ended the reading, if any.
std::optional<Failure> forEachPackageFile(Machine& machine, const std::string& programPath,
                                          Language language,
                                          const std::function<void(const PackageFile&)>& each);

// Walks the file records of an opened file set: `each` is handed every record and takes its
// contents from the stream (buffer: the run's I/O buffer); its false ends the walk there. A set
// cut short ends the run.
void forEachFileRecord(Run& run,
                       const std::function<bool(FileRecord&, std::span<std::uint8_t>)>& each);

// Text from the package as UTF-8 that cannot drive a terminal (colours pass, as on the console).
std::string shownText(Machine& machine, std::string_view shiftJis);

// A name from the package or a diskette as UTF-8 on one line: no control character, no
// colour, no line end passes.
std::string shownName(Machine& machine, std::string_view shiftJis);

}  // namespace regen
