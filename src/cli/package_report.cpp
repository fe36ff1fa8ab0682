// Package listing and testing: what a package holds, printed as text or JSON.
#include "cli/package_report.h"

#include <cstdio>
#include <vector>

#include "app/package_contents.h"
#include "cli/json_text.h"
#include "cli/output.h"
#include "format/dos_text.h"
#include "stream/stream_layout.h"

namespace regen {

namespace {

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

std::string fileSetText(const PackageContents& contents) {
    std::int64_t total = 0;
    for (const auto& file : contents.files) {
        total += file.size;
    }
    std::string out = "File set: " + counted(contents.files.size(), "file", "files") + ", " +
                      std::to_string(total) + " bytes\n";
    for (const auto& file : contents.files) {
        char line[96];
        std::snprintf(line, sizeof line, "  %s %s  %s %12lld  ", dosDateText(file.dosDate).c_str(),
                      dosTimeText(file.dosTime).c_str(),
                      dosAttributeLetters(file.attributes).c_str(),
                      static_cast<long long>(file.size));
        out += line + file.path + "\n";
    }
    return out;
}

const char* fatTypeName(FatType type) {
    return type == FatType::Fat12 ? "FAT12" : "FAT16";
}

// A volume serial number as DOS shows it: 1A2B-3C4D.
std::string volumeSerialText(std::uint32_t serial) {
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

std::string listText(const PackageContents& contents, const std::string& program) {
    std::string out = "Package " + program + ": " + std::to_string(contents.volumes.size()) +
                      (contents.volumes.size() == 1 ? " volume\n" : " volumes\n");
    for (const auto& volume : contents.volumes) {
        char line[64];
        std::snprintf(line, sizeof line, "%12llu  ", static_cast<unsigned long long>(volume.size));
        out += std::string("  ") + line + volume.name + "\n";
    }
    out += scriptText(contents);
    out += contents.runMode == kRunModeFileSet ? fileSetText(contents) : disketteText(contents);
    return out;
}

// One file or directory of a listing as a JSON object, appended to the array `files`.
void appendFileJson(std::string& files, std::string_view path, bool directory, std::int64_t size,
                    std::uint16_t dosDate, std::uint16_t dosTime, std::uint8_t attributeByte) {
    char attributes[8];
    std::snprintf(attributes, sizeof attributes, "0x%02x", attributeByte);
    files += files.size() > 1 ? ",{" : "{";
    appendMember(files, "path", jsonString(path));
    appendMember(files, "directory", directory ? "true" : "false");
    appendMember(files, "size", std::to_string(size));
    appendMember(files, "date", jsonString(dosDateText(dosDate)));
    appendMember(files, "time", jsonString(dosTimeText(dosTime)));
    appendMember(files, "attributes", jsonString(attributes));
    files += '}';
}

// The files of either kind of package: a file set's records, or what the diskette's file
// system holds (nothing when it cannot be read).
std::string filesJson(const PackageContents& contents) {
    std::string files = "[";
    for (const auto& file : contents.files) {
        appendFileJson(files, file.path, false, file.size, file.dosDate, file.dosTime,
                       file.attributes);
    }
    if (contents.fileSystem) {
        for (const auto& entry : contents.fileSystem->entries) {
            appendFileJson(files, entry.dosPath, entry.directory, entry.size, entry.modified.date,
                           entry.modified.time, entry.attributes);
        }
    }
    return files + "]";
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

std::string listJson(const PackageContents& contents, const std::string& program) {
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
    appendMember(out, "files", filesJson(contents));
    appendMember(out, "diskette", fileSet ? "null" : disketteJson(contents));
    return out + "}";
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

int reportPackage(Machine& machine, const PackageReportRequest& request) {
    const PackageReport report = request.report;
    PackageContents contents(machine.host);
    contents.keepFiles = report != PackageReport::Test;  // a test says how many, not which
    std::optional<Failure> failure = readPackageContents(
        machine, request.programPath, request.language, report != PackageReport::Test, contents);
    if (failure) {
        reportUnreadablePackage(machine, request, *failure);
        return 1;
    }
    const std::string& shownProgram = request.shownProgram;
    std::string text = report == PackageReport::Test   ? testText(contents, shownProgram)
                       : report == PackageReport::List ? listText(contents, shownProgram)
                                                       : listJson(contents, shownProgram);
    if (report == PackageReport::ListJson && !request.inArray) {
        text += '\n';
    }
    printOutput(machine, text);
    return 0;
}

}  // namespace regen
