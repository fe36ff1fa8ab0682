// Package listing and testing: what a package holds, printed as text or JSON.
#include "cli/package_report.h"

#include <cstdio>
#include <vector>

#include "app/package_contents.h"
#include "cli/json_text.h"
#include "cli/output.h"
#include "format/dos_text.h"
#include "machine/dos_files.h"
#include "stream/stream_layout.h"

namespace regen {

namespace {

// Goes through the script once for each keyword, so the prologue comes before the epilogue
// whatever the order in the package. A heading appears only when it has a line below it, and lines
// with any other keyword are left out; the JSON listing keeps them all, in their stored order.
std::string scriptText(const PackageContents& contents) {
    std::string out;
    for (std::string_view keyword : {kPrologKeyword, kEpilogKeyword}) {
        bool any = false;
        for (const auto& entry : contents.script) {
            if (entry.keyword != keyword) {
                continue;
            }
            if (!any) {
                out += keyword == kPrologKeyword ? "Prologue:\n" : "Epilogue:\n";
                any = true;
            }
            out += "  " + entry.text + "\n";
        }
    }
    return out;
}

// Standard output through a buffer of a few KiB: a listing of any length is printed as it is
// made, in bounded memory.
struct ListingOutput {
    Machine& machine;
    std::string pending;
};

constexpr std::size_t kListingFlushBytes = 16384;

void flushListing(ListingOutput& output) {
    if (!output.pending.empty()) {
        printOutput(output.machine, output.pending);
        output.pending.clear();
    }
}

void putListing(ListingOutput& output, std::string_view text) {
    output.pending += text;
    if (output.pending.size() >= kListingFlushBytes) {
        flushListing(output);
    }
}

std::string fileSetHeading(const PackageContents& contents) {
    return "File set: " + counted(contents.fileCount, "file", "files") + ", " +
           std::to_string(contents.fileBytes) + " bytes\n";
}

std::string fileLine(const PackageFile& file) {
    char line[96];
    std::snprintf(line, sizeof line, "  %s %s  %s %12lld  ", dosDateText(file.dosDate).c_str(),
                  dosTimeText(file.dosTime).c_str(), dosAttributeLetters(file.attributes).c_str(),
                  static_cast<long long>(file.size));
    return line + file.path + "\n";
}

// Whatever is not Fat12 is called FAT16, so a further FatType would need its own case here.
const char* fatTypeName(FatType type) {
    return type == FatType::Fat12 ? "FAT12" : "FAT16";
}

// A volume serial number as DOS shows it: 1A2B-3C4D.
std::string volumeSerialText(std::uint32_t serial) {
    // Both halves keep their leading zeros: 0x00010002 gives 0001-0002, nine characters and the
    // terminator.
    char text[16];
    std::snprintf(text, sizeof text, "%04X-%04X", serial >> 16, serial & 0xFFFF);
    return text;
}

std::string disketteText(const PackageContents& contents) {
    const ImageBpb& bpb = contents.image.bpb;
    char line[200];
    std::snprintf(
        line, sizeof line,
        "Diskette image: %u sectors of %u bytes (%u KB), %u cylinders, %u heads, "
        "%u sectors a track, media descriptor 0x%02X\n",
        bpb.totalSectors, bpb.bytesPerSector,
        static_cast<unsigned>(bpb.totalSectors * std::uint32_t{bpb.bytesPerSector} / 1024),
        contents.image.cylinders, bpb.headCount, bpb.sectorsPerTrack, bpb.mediaDescriptor);
    std::string out = line;
    if (!contents.fileSystem) {
        return out + "File system: none listed: " + contents.noFileSystem + "\n";
    }
    const FatTree& fileSystem = *contents.fileSystem;
    std::size_t files = 0;
    std::size_t directories = 0;
    std::uint64_t bytes = 0;
    for (const auto& entry : fileSystem.entries) {
        entry.directory ? ++directories : ++files;
        bytes += entry.size;
    }
    out += std::string("File system: ") + fatTypeName(fileSystem.type) + ", label " +
           (fileSystem.label.empty() ? "none" : "\"" + fileSystem.label + "\"") + ", serial " +
           (fileSystem.serial ? volumeSerialText(*fileSystem.serial) : "none") + ", " +
           std::to_string(fileSystem.freeBytes) + " bytes free\n";
    out += "Files on the diskette: " + counted(files, "file", "files") + " in " +
           counted(directories, "directory", "directories") + ", " + std::to_string(bytes) +
           " bytes\n";
    for (const auto& entry : fileSystem.entries) {
        char fields[96];
        std::snprintf(
            fields, sizeof fields, "  %s %s  %s %12s  ", dosDateText(entry.modified.date).c_str(),
            dosTimeText(entry.modified.time).c_str(), dosAttributeLetters(entry.attributes).c_str(),
            entry.directory ? "<DIR>" : std::to_string(entry.size).c_str());
        out += fields + entry.dosPath + (entry.directory ? "\\\n" : "\n");
    }
    return out;
}

// The text listing up to a file set's first file line, or a diskette's whole.
std::string listTextHead(const PackageContents& contents, const std::string& program) {
    std::string out = "Package " + program + ": " + std::to_string(contents.volumes.size()) +
                      (contents.volumes.size() == 1 ? " volume\n" : " volumes\n");
    for (const auto& volume : contents.volumes) {
        char line[64];
        std::snprintf(line, sizeof line, "%12llu  ", static_cast<unsigned long long>(volume.size));
        out += std::string("  ") + line + volume.name + "\n";
    }
    out += scriptText(contents);
    out += contents.runMode == kRunModeFileSet ? fileSetHeading(contents) : disketteText(contents);
    return out;
}

// One file or directory of a listing as a JSON object.
std::string fileJson(std::string_view path, bool directory, std::int64_t size,
                     std::uint16_t dosDate, std::uint16_t dosTime, std::uint8_t attributeByte) {
    char attributes[8];
    std::snprintf(attributes, sizeof attributes, "0x%02x", attributeByte);
    std::string file = "{";
    appendMember(file, "path", jsonString(path));
    appendMember(file, "directory", directory ? "true" : "false");
    appendMember(file, "size", std::to_string(size));
    appendMember(file, "date", jsonString(dosDateText(dosDate)));
    appendMember(file, "time", jsonString(dosTimeText(dosTime)));
    appendMember(file, "attributes", jsonString(attributes));
    return file + "}";
}

// A diskette image: its geometry, and its file system's type, label and serial.
std::string disketteJson(const PackageContents& contents) {
    const ImageBpb& bpb = contents.image.bpb;
    std::string diskette = "{";
    appendMember(diskette, "bytesPerSector", std::to_string(bpb.bytesPerSector));
    appendMember(diskette, "totalSectors", std::to_string(bpb.totalSectors));
    appendMember(diskette, "sectorsPerTrack", std::to_string(bpb.sectorsPerTrack));
    appendMember(diskette, "heads", std::to_string(bpb.headCount));
    appendMember(diskette, "cylinders", std::to_string(contents.image.cylinders));
    appendMember(diskette, "mediaDescriptor", std::to_string(bpb.mediaDescriptor));
    if (!contents.fileSystem) {
        appendMember(diskette, "fileSystem", "null");
        appendMember(diskette, "label", "null");
        appendMember(diskette, "serial", "null");
        appendMember(diskette, "freeBytes", "null");
        appendMember(diskette, "noFileSystem", jsonString(contents.noFileSystem));
        return diskette + "}";
    }
    const FatTree& fileSystem = *contents.fileSystem;
    appendMember(diskette, "fileSystem", jsonString(fatTypeName(fileSystem.type)));
    appendMember(diskette, "label",
                 fileSystem.label.empty() ? "null" : jsonString(fileSystem.label));
    appendMember(diskette, "serial",
                 fileSystem.serial ? jsonString(volumeSerialText(*fileSystem.serial)) : "null");
    appendMember(diskette, "freeBytes", std::to_string(fileSystem.freeBytes));
    return diskette + "}";
}

// The JSON listing up to the first element of its "files" array.
std::string listJsonHead(const PackageContents& contents, const std::string& program) {
    std::string out = "{";
    appendMember(out, "format", std::to_string(kJsonFormat));
    appendMember(out, "program", jsonString(program));
    std::string volumes = "[";
    for (const auto& volume : contents.volumes) {
        volumes += volumes.size() > 1 ? ",{" : "{";
        appendMember(volumes, "name", jsonString(volume.name));
        appendMember(volumes, "size", std::to_string(volume.size));
        volumes += '}';
    }
    appendMember(out, "volumes", volumes + "]");
    std::string script = "[";
    for (const auto& entry : contents.script) {
        script += script.size() > 1 ? ",{" : "{";
        appendMember(script, "keyword", jsonString(entry.keyword));
        appendMember(script, "text", jsonString(entry.text));
        script += '}';
    }
    appendMember(out, "script", script + "]");
    const bool fileSet = contents.runMode == kRunModeFileSet;
    appendMember(out, "mode", jsonString(fileSet ? "files" : "diskette"));
    appendMember(out, "files", "[");
    return out;
}

// The JSON listing after its last file: the "files" array closed, the diskette, the object closed.
std::string listJsonTail(const PackageContents& contents, bool inArray) {
    const bool fileSet = contents.runMode == kRunModeFileSet;
    std::string out = "]";
    appendMember(out, "diskette", fileSet ? "null" : disketteJson(contents));
    return out + (inArray ? "}" : "}\n");
}

std::string testText(const PackageContents& contents, const std::string& program) {
    std::string summary = program + ": sound: " + std::to_string(contents.volumes.size()) +
                          (contents.volumes.size() == 1 ? " volume" : " volumes");
    if (contents.runMode == kRunModeFileSet) {
        summary += ", " + counted(contents.fileCount, "file", "files");
    } else {
        summary +=
            ", a diskette image of " + std::to_string(contents.image.bpb.totalSectors) + " sectors";
    }
    return summary + "\n";
}

}  // namespace

void reportUnreadablePackage(Machine& machine, const PackageReportRequest& request,
                             const Failure& failure) {
    MessageCatalogue catalogue;
    std::string ownText;
    if (initMessageCatalogue(catalogue, machine.codec, request.language)) {
        ownText = failureText(catalogue, failure);
    }
    const std::string cause = describeFailure(machine.codec, failure);
    if (request.report == PackageReport::ListJson) {
        std::string text = shownText(machine, ownText);
        while (!text.empty() && text.back() == '\n') {
            text.pop_back();
        }
        std::string error = "{";
        appendMember(error, "cause", jsonString(cause));
        appendMember(error, "text", jsonString(text));
        std::string out = "{";
        appendMember(out, "format", std::to_string(kJsonFormat));
        appendMember(out, "program", jsonString(request.shownProgram));
        appendMember(out, "error", error + "}");
        out += request.inArray ? "}" : "}\n";
        printOutput(machine, out);
    } else {
        consoleWrite(
            machine.console, machine.codec,
            formatText(kErrorLineFormat, {splitDosPath(request.programPath).baseName, ownText}));
        consoleFlush(machine.console, machine.codec);
    }
    consoleNote(machine.console, "regen: error: " + request.shownProgram + ": " + cause + "\n");
}

namespace {

// The listing of a package that its first reading found sound: the head from `contents`, then
// a file set's records from a second reading, each printed as it comes, then the tail.
int printListing(Machine& machine, const PackageReportRequest& request,
                 const PackageContents& contents) {
    const bool json = request.report == PackageReport::ListJson;
    const bool fileSet = contents.runMode == kRunModeFileSet;
    ListingOutput output{machine, {}};
    output.pending.reserve(kListingFlushBytes + 512);
    putListing(output, json ? listJsonHead(contents, request.shownProgram)
                            : listTextHead(contents, request.shownProgram));
    std::uint64_t files = 0;
    std::int64_t bytes = 0;
    auto putFile = [&](std::string_view path, bool directory, std::int64_t size,
                       std::uint16_t dosDate, std::uint16_t dosTime, std::uint8_t attributes) {
        if (files++ > 0) {
            putListing(output, ",");
        }
        putListing(output, fileJson(path, directory, size, dosDate, dosTime, attributes));
    };
    auto putRecord = [&](const PackageFile& file) {
        if (!json) {
            ++files;
            putListing(output, fileLine(file));
        } else {
            putFile(file.path, false, file.size, file.dosDate, file.dosTime, file.attributes);
        }
        bytes += file.size;
    };
    std::optional<Failure> failure;
    if (fileSet && contents.keepFiles) {
        for (const PackageFile& file : contents.files) {
            putRecord(file);
        }
    } else if (fileSet) {
        failure = forEachPackageFile(machine, request.programPath, request.language, putRecord);
    } else if (json && contents.fileSystem) {
        for (const auto& entry : contents.fileSystem->entries) {
            putFile(entry.dosPath, entry.directory, entry.size, entry.modified.date,
                    entry.modified.time, entry.attributes);
        }
    }
    if (failure) {
        // The package changed after its first reading found it sound. What was printed stays:
        // a reader sees the listing cut off where the second reading stopped, then the usual
        // failure report (the program's failure line; as JSON the error object, after which
        // the document is not well-formed, so that no parser takes the part for the whole),
        // and the exit code is 1.
        flushListing(output);
        reportUnreadablePackage(machine, request, *failure);
        return 1;
    }
    if (fileSet && (files != contents.fileCount || bytes != contents.fileBytes)) {
        // Sound both times but not the same: the head's count and total do not hold.
        flushListing(output);
        consoleNote(machine.console, "regen: error: " + request.shownProgram +
                                         ": the package changed while it was listed\n");
        return 1;
    }
    if (json) {
        putListing(output, listJsonTail(contents, request.inArray));
    }
    flushListing(output);
    return 0;
}

}  // namespace

namespace {

bool onDisketteDrive(const Machine& machine, const std::string& programPath) {
    return dosPathDrive(machine.files, programPath) <= kDriveB;
}

}  // namespace

int reportPackage(Machine& machine, const PackageReportRequest& request) {
    const PackageReport report = request.report;
    PackageContents contents(machine.host);
    // The records are counted, not kept: a listing reads them again as it prints them. From a
    // diskette drive they are kept instead, as a second reading would begin with the set's last
    // diskette in the drive (and a diskette holds few records).
    contents.keepFiles =
        report != PackageReport::Test && onDisketteDrive(machine, request.programPath);
    contents.keepScript = report != PackageReport::Test;
    std::optional<Failure> failure = readPackageContents(
        machine, request.programPath, request.language, report != PackageReport::Test, contents);
    if (failure) {
        reportUnreadablePackage(machine, request, *failure);
        return 1;
    }
    if (report == PackageReport::Test) {
        printOutput(machine, testText(contents, request.shownProgram));
        return 0;
    }
    return printListing(machine, request, contents);
}

}  // namespace regen
