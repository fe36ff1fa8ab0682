// Package listing and testing.
#include "cli/package_report.h"

#include <cstdio>
#include <vector>

#include "app/run.h"
#include "diskette/image_writer.h"
#include "format/dos_text.h"
#include "platform/host_io.h"
#include "stream/stream_layout.h"

namespace regen {

namespace {

struct VolumeEntry {
    std::string name;  // UTF-8
    std::uint64_t size = 0;
};

struct FileEntry {
    std::string path;  // UTF-8, backslashes as stored
    std::int64_t size = 0;
    std::uint16_t dosDate = 0;
    std::uint16_t dosTime = 0;
    std::uint8_t attributes = 0;
};

struct ScriptEntry {
    std::string keyword;
    std::string text;  // UTF-8, without its line feed
};

struct PackageContents {
    std::vector<VolumeEntry> volumes;
    std::uint8_t runMode = 0;
    std::vector<ScriptEntry> script;
    std::vector<FileEntry> files;
    ImageBpb bpb;
    std::uint32_t cylinders = 0;
};

// Text from the package as UTF-8 that cannot drive a terminal.
std::string shownText(Platform& platform, std::string_view shiftJis) {
    Utf8ConsoleFilter filter;
    std::string out;
    filterForUtf8Console(filter, platform.codec, shiftJis, true, out);
    return out;
}

void listScript(Run& run, PackageContents& contents) {
    for (ScriptLine& line : readRemainingScriptLines(run.script, run.services)) {
        std::string text = std::move(line.text);
        if (!text.empty() && text.back() == '\n') {
            text.pop_back();
        }
        contents.script.push_back(
            {shownText(run.platform, line.start), shownText(run.platform, text)});
    }
}

void listFileSet(Run& run, PackageContents& contents) {
    RunServices& services = run.services;
    if (!readFileSetHeader(run.stream, services)) {
        abortRun(services, failureOf(MSG_FILE_IO_ERROR, FailureCause::DataTruncated));
    }
    std::span<std::uint8_t> buffer(run.context.ioBuffer.get(), kIoBufferSize);
    FileRecord record;
    while (nextFileRecord(run.stream, services, record)) {
        contents.files.push_back({shownText(run.platform, record.path), record.size, record.dosDate,
                                  record.dosTime, record.attributes});
        if (!skipStreamBytes(run.stream, services, record.size, buffer)) {
            abortRun(services, failureOf(MSG_FILE_IO_ERROR, FailureCause::DataTruncated));
        }
    }
}

void listDisketteImage(Run& run, PackageContents& contents) {
    RunServices& services = run.services;
    const Failure formatError = failureOf(MSG_ABORT_FORMAT_ERROR, FailureCause::FormatError);
    DisketteImageHeader header;
    if (!readDisketteImageHeader(run.stream, services, header)) {
        abortRun(services, formatError);
    }
    const ImageBpb& bpb = header.bpb;
    contents.bpb = bpb;
    if (!writableDisketteGeometry(bpb, kIoBufferSize)) {
        abortRun(services, failureOf(MSG_ABORT_DISKETTE_TYPE, FailureCause::DisketteType));
    }
    contents.cylinders = bpbCylinders(bpb);
    std::uint8_t* sectorBytes = run.context.ioBuffer.get();
    for (std::uint32_t cylinder = 0; cylinder < contents.cylinders; ++cylinder) {
        for (std::uint32_t head = 0; head < bpb.headCount; ++head) {
            for (std::uint32_t sector = 1; sector <= bpb.sectorsPerTrack; ++sector) {
                const SectorHeader expected{static_cast<std::uint8_t>(cylinder),
                                            static_cast<std::uint8_t>(head),
                                            static_cast<std::uint8_t>(sector)};
                if (!readImageSector(run.stream, services, expected, sectorBytes,
                                     bpb.bytesPerSector)) {
                    abortRun(services, formatError);
                }
            }
        }
    }
}

// The package's contents, read as a run reads them but without its writers.
void readContents(OpenedPackage& package, PackageContents& contents) {
    Run& run = package.run;
    Platform& platform = run.platform;
    contents.runMode = package.runMode;
    const VolumeSet& set = run.volumes;
    for (int k = 1; k <= set.volumeCount; ++k) {
        const std::string& path = k == 1 ? run.context.program.programPath : set.volumePath[k];
        auto info = dosFindFirst(platform.files, platform.codec, path);
        contents.volumes.push_back(
            {shownText(platform, dosFileNamePart(path)), info ? info->size : 0});
    }
    listScript(run, contents);
    if (contents.runMode == kRunModeFileSet) {
        listFileSet(run, contents);
    } else {
        listDisketteImage(run, contents);
    }
}

std::string jsonString(std::string_view text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
            out += escaped;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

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
    std::string out = "File set: " + std::to_string(contents.files.size()) + " files, " +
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

std::string disketteText(const PackageContents& contents) {
    const ImageBpb& bpb = contents.bpb;
    char line[200];
    std::snprintf(
        line, sizeof line,
        "Diskette image: %u sectors of %u bytes (%u KB), %u cylinders, %u heads, "
        "%u sectors a track, media descriptor 0x%02X\n",
        bpb.totalSectors, bpb.bytesPerSector,
        static_cast<unsigned>(bpb.totalSectors * std::uint32_t{bpb.bytesPerSector} / 1024),
        contents.cylinders, bpb.headCount, bpb.sectorsPerTrack, bpb.mediaDescriptor);
    return line;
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

// Appends `"name":value` to a JSON object, with the comma that separates it from the last.
void appendMember(std::string& out, std::string_view name, std::string_view value) {
    if (out.back() != '{') {
        out += ',';
    }
    out += jsonString(name);
    out += ':';
    out += value;
}

std::string filesJson(const PackageContents& contents) {
    std::string files = "[";
    for (const auto& file : contents.files) {
        char attributes[8];
        std::snprintf(attributes, sizeof attributes, "0x%02x", file.attributes);
        files += files.size() > 1 ? ",{" : "{";
        appendMember(files, "path", jsonString(file.path));
        appendMember(files, "size", std::to_string(file.size));
        appendMember(files, "date", jsonString(dosDateText(file.dosDate)));
        appendMember(files, "time", jsonString(dosTimeText(file.dosTime)));
        appendMember(files, "attributes", jsonString(attributes));
        files += '}';
    }
    return files + "]";
}

std::string disketteJson(const PackageContents& contents) {
    const ImageBpb& bpb = contents.bpb;
    std::string diskette = "{";
    appendMember(diskette, "bytesPerSector", std::to_string(bpb.bytesPerSector));
    appendMember(diskette, "totalSectors", std::to_string(bpb.totalSectors));
    appendMember(diskette, "sectorsPerTrack", std::to_string(bpb.sectorsPerTrack));
    appendMember(diskette, "heads", std::to_string(bpb.headCount));
    appendMember(diskette, "cylinders", std::to_string(contents.cylinders));
    appendMember(diskette, "mediaDescriptor", std::to_string(bpb.mediaDescriptor));
    return diskette + "}";
}

std::string listJson(const PackageContents& contents, const std::string& program) {
    std::string out = "{";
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
    if (contents.runMode == kRunModeFileSet) {
        appendMember(out, "mode", jsonString("files"));
        appendMember(out, "files", filesJson(contents));
    } else {
        appendMember(out, "mode", jsonString("diskette"));
        appendMember(out, "diskette", disketteJson(contents));
    }
    return out + "}\n";
}

std::string testText(const PackageContents& contents, const std::string& program) {
    std::string summary = program + ": sound: " + std::to_string(contents.volumes.size()) +
                          (contents.volumes.size() == 1 ? " volume" : " volumes");
    if (contents.runMode == kRunModeFileSet) {
        summary += ", " + std::to_string(contents.files.size()) + " files";
    } else {
        summary +=
            ", a diskette image of " + std::to_string(contents.bpb.totalSectors) + " sectors";
    }
    return summary + "\n";
}

// What a report says of a package it could not read: the program's own failure line on the
// console (for JSON, an object with an "error" member instead, so that its output stays one
// document), and the English line on standard error.
void reportFailure(Platform& platform, const PackageReportRequest& request,
                   const Failure& failure) {
    MessageCatalogue catalogue;
    std::string ownText;
    if (initMessageCatalogue(catalogue, platform.codec, request.language)) {
        ownText = failureText(catalogue, failure);
    }
    const std::string cause = describeFailure(platform.codec, failure);
    if (request.report == PackageReport::ListJson) {
        std::string text = shownText(platform, ownText);
        while (!text.empty() && text.back() == '\n') {
            text.pop_back();
        }
        std::string error = "{";
        appendMember(error, "cause", jsonString(cause));
        appendMember(error, "text", jsonString(text));
        std::string out = "{";
        appendMember(out, "program", jsonString(request.shownProgram));
        appendMember(out, "error", error + "}");
        out += "}\n";
        (void)writeFully(request.outputFd, out.data(), out.size());
    } else {
        consoleWrite(
            platform.console, platform.codec,
            formatText(kErrorLineFormat, {splitDosPath(request.programPath).baseName, ownText}));
        consoleFlush(platform.console, platform.codec);
    }
    consoleNote(platform.console, "regen: error: " + request.shownProgram + ": " + cause + "\n");
}

}  // namespace

int reportPackage(Platform& platform, const PackageReportRequest& request) {
    const std::string& programPath = request.programPath;
    const PackageReport report = request.report;
    const int outputFd = request.outputFd;
    PackageContents contents;
    std::optional<Failure> failure = inspectPackage(
        platform, programPath, [&](OpenedPackage& package) { readContents(package, contents); },
        request.language);
    if (failure) {
        reportFailure(platform, request, *failure);
        return 1;
    }
    const std::string& shownProgram = request.shownProgram;
    std::string text = report == PackageReport::Test   ? testText(contents, shownProgram)
                       : report == PackageReport::List ? listText(contents, shownProgram)
                                                       : listJson(contents, shownProgram);
    (void)writeFully(outputFd, text.data(), text.size());  // a closed output is not ours to mend
    return 0;
}

}  // namespace regen
