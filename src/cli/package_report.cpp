// Package listing and testing.
#include "cli/package_report.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <vector>

#include "app/run.h"
#include "diskette/image_writer.h"
#include "files/file_set_writer.h"
#include "stream/buffer_pool.h"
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
    std::uint64_t streamBytes = 0;
};

// Text from the package as UTF-8 that cannot drive a terminal.
std::string shownText(Platform& platform, std::string_view shiftJis) {
    Utf8ConsoleFilter filter;
    std::string out;
    filterForUtf8Console(filter, platform.codec, shiftJis, true, out);
    return out;
}

void readScriptLines(Run& run, PackageContents& contents) {
    const ScriptSectionPlace& place = run.volumes.script;
    std::string section(place.scriptEnd - place.scriptStart, '\0');
    int fd = dosOpenFile(run.platform.files, run.platform.codec, place.path, DosOpenMode::Read);
    if (fd < 0 || !dosSeekFile(fd, place.scriptStart) ||
        dosReadFile(fd, section.data(), section.size()) != static_cast<long>(section.size())) {
        dosCloseFile(fd);
        return;  // the run itself has read it already; nothing more to say
    }
    dosCloseFile(fd);
    for (std::size_t at = 0; at < section.size();) {
        std::size_t nul = section.find('\0', at);
        std::string line = section.substr(at, nul == std::string::npos ? nul : nul - at);
        at = nul == std::string::npos ? section.size() : nul + 1;
        std::size_t keywordEnd =
            line.starts_with("PAUSE") ? 5 : std::min<std::size_t>(6, line.size());
        ScriptEntry entry{line.substr(0, keywordEnd),
                          line.size() > keywordEnd + 1 ? line.substr(keywordEnd + 1) : ""};
        if (!entry.text.empty() && entry.text.back() == '\n') {
            entry.text.pop_back();
        }
        entry.keyword = shownText(run.platform, entry.keyword);
        entry.text = shownText(run.platform, entry.text);
        contents.script.push_back(std::move(entry));
    }
}

// Reads and drops `count` bytes of the stream; false when it ends first.
bool passOver(Run& run, std::int64_t count) {
    std::uint8_t* chunk = run.context.ioBuffer.get();
    while (count > 0) {
        std::size_t wanted = static_cast<std::size_t>(std::min<std::int64_t>(count, kIoBufferSize));
        if (readStream(run, chunk, wanted) != wanted) {
            return false;
        }
        count -= static_cast<std::int64_t>(wanted);
    }
    return true;
}

void readFileSet(Run& run, PackageContents& contents) {
    if (!readFileSetHeader(run)) {
        abortRun(run, MSG_FILE_IO_ERROR);
    }
    FileRecord record;
    while (nextFileRecord(run, record)) {
        contents.files.push_back({shownText(run.platform, record.path), record.size, record.dosDate,
                                  record.dosTime, record.attributes});
        if (!passOver(run, record.size)) {
            abortRun(run, MSG_FILE_IO_ERROR);
        }
    }
}

void readDisketteImage(Run& run, PackageContents& contents) {
    DisketteImageHeader header;
    if (!readDisketteImageHeader(run, header)) {
        abortRun(run, MSG_ABORT_FORMAT_ERROR);
    }
    const ImageBpb& bpb = header.bpb;
    contents.bpb = bpb;
    if (!writableDisketteGeometry(bpb)) {
        abortRun(run, MSG_ABORT_DISKETTE_TYPE);  // as the writer refuses it
    }
    contents.cylinders = bpb.totalSectors / bpb.sectorsPerTrack / bpb.headCount;
    for (std::uint32_t cylinder = 0; cylinder < contents.cylinders; ++cylinder) {
        for (std::uint32_t head = 0; head < bpb.headCount; ++head) {
            for (std::uint32_t sector = 1; sector <= bpb.sectorsPerTrack; ++sector) {
                SectorHeader place;
                if (!readSectorHeader(run, place) || place.cylinder != cylinder ||
                    place.head != head || place.sector != sector ||
                    !passOver(run, bpb.bytesPerSector)) {
                    abortRun(run, MSG_ABORT_FORMAT_ERROR);
                }
            }
        }
    }
}

// The run without its writers; it ends through abortRun on the first fault.
void readPackage(Run& run, const std::string& programPath, PackageContents& contents) {
    initProgramContext(run, programPath);
    openData(run);
    if (readStream(run, &contents.runMode, 1) != 1 ||
        (contents.runMode != kRunModeDisketteImage && contents.runMode != kRunModeFileSet)) {
        abortRun(run, MSG_ABORT_FORMAT_ERROR);
    }
    addPoolBuffers(run);
    VolumeSet& set = run.volumes;
    for (int k = 1; k <= set.volumeCount; ++k) {
        const std::string& path = k == 1 ? run.context.programPath : set.volumePath[k];
        auto info = dosFindFirst(run.platform.files, run.platform.codec, path);
        contents.volumes.push_back(
            {shownText(run.platform, dosFileNamePart(path)), info ? info->size : 0});
    }
    readScriptLines(run, contents);
    if (contents.runMode == kRunModeFileSet) {
        readFileSet(run, contents);
    } else {
        readDisketteImage(run, contents);
    }
}

std::string dosDateText(std::uint16_t date) {
    char text[16];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d", 1980 + (date >> 9), (date >> 5) & 0x0F,
                  date & 0x1F);
    return text;
}

std::string dosTimeText(std::uint16_t time) {
    char text[16];
    std::snprintf(text, sizeof text, "%02d:%02d:%02d", time >> 11, (time >> 5) & 0x3F,
                  (time & 0x1F) * 2);
    return text;
}

// Archive, read-only, hidden and system, each a letter or a dash: "AR--".
std::string attributeLetters(std::uint8_t attributes) {
    std::string letters;
    letters += (attributes & kAttributeArchive) != 0 ? 'A' : '-';
    letters += (attributes & kAttributeReadOnly) != 0 ? 'R' : '-';
    letters += (attributes & kAttributeHidden) != 0 ? 'H' : '-';
    letters += (attributes & kAttributeSystem) != 0 ? 'S' : '-';
    return letters;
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

std::string listText(const PackageContents& contents, const std::string& program) {
    std::string out = "Package " + program + ": " + std::to_string(contents.volumes.size()) +
                      (contents.volumes.size() == 1 ? " volume\n" : " volumes\n");
    for (const auto& volume : contents.volumes) {
        char line[64];
        std::snprintf(line, sizeof line, "%12llu  ", static_cast<unsigned long long>(volume.size));
        out += std::string("  ") + line + volume.name + "\n";
    }
    for (const char* keyword : {"PROLOG", "EPILOG"}) {
        bool any = false;
        for (const auto& entry : contents.script) {
            if (entry.keyword == keyword) {
                if (!any) {
                    out += std::string(keyword[0] == 'P' ? "Prologue" : "Epilogue") + ":\n";
                    any = true;
                }
                out += "  " + entry.text + "\n";
            }
        }
    }
    if (contents.runMode == kRunModeFileSet) {
        std::int64_t total = 0;
        for (const auto& file : contents.files) {
            total += file.size;
        }
        out += "File set: " + std::to_string(contents.files.size()) + " files, " +
               std::to_string(total) + " bytes\n";
        for (const auto& file : contents.files) {
            char line[96];
            std::snprintf(line, sizeof line, "  %s %s  %s %12lld  ",
                          dosDateText(file.dosDate).c_str(), dosTimeText(file.dosTime).c_str(),
                          attributeLetters(file.attributes).c_str(),
                          static_cast<long long>(file.size));
            out += line + file.path + "\n";
        }
    } else {
        const ImageBpb& bpb = contents.bpb;
        char line[200];
        std::snprintf(
            line, sizeof line,
            "Diskette image: %u sectors of %u bytes (%u KB), %u cylinders, %u heads, "
            "%u sectors a track, media descriptor 0x%02X\n",
            bpb.totalSectors, bpb.bytesPerSector,
            static_cast<unsigned>(bpb.totalSectors * std::uint32_t{bpb.bytesPerSector} / 1024),
            contents.cylinders, bpb.headCount, bpb.sectorsPerTrack, bpb.mediaDescriptor);
        out += line;
    }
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
        appendMember(out, "files", files + "]");
    } else {
        const ImageBpb& bpb = contents.bpb;
        appendMember(out, "mode", jsonString("diskette"));
        std::string diskette = "{";
        appendMember(diskette, "bytesPerSector", std::to_string(bpb.bytesPerSector));
        appendMember(diskette, "totalSectors", std::to_string(bpb.totalSectors));
        appendMember(diskette, "sectorsPerTrack", std::to_string(bpb.sectorsPerTrack));
        appendMember(diskette, "heads", std::to_string(bpb.headCount));
        appendMember(diskette, "cylinders", std::to_string(contents.cylinders));
        appendMember(diskette, "mediaDescriptor", std::to_string(bpb.mediaDescriptor));
        appendMember(out, "diskette", diskette + "}");
    }
    return out + "}\n";
}

void writeText(int fd, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        ssize_t written = ::write(fd, text.data() + done, text.size() - done);
        if (written <= 0) {
            return;
        }
        done += static_cast<std::size_t>(written);
    }
}

}  // namespace

int reportPackage(Platform& platform, const std::string& programPath, PackageReport report,
                  int outputFd) {
    // The program's own lines (banner, reading messages) go nowhere; only a failure text is
    // shown, as the program shows it.
    const int consoleFd = platform.console.outputFd;
    platform.console.outputFd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    platform.console.assumeYes = true;

    Run run(platform);
    initMessageCatalogue(run.context.catalogue, platform.codec);
    PackageContents contents;
    bool sound = true;
    try {
        readPackage(run, programPath, contents);
    } catch (const RunEnded&) {
        sound = false;
    }
    consoleFlush(platform.console, platform.codec);
    ::close(platform.console.outputFd);
    platform.console.outputFd = consoleFd;
    platform.console.filter = Utf8ConsoleFilter{};
    if (!sound) {
        consoleWrite(platform.console, platform.codec,
                     formatText(kErrorLineFormat, {run.context.baseName, run.context.failureText}));
        consoleFlush(platform.console, platform.codec);
        return 1;
    }
    std::string shownProgram = shownText(platform, programPath);
    if (report == PackageReport::Test) {
        std::string summary = shownProgram + ": sound: " + std::to_string(contents.volumes.size()) +
                              (contents.volumes.size() == 1 ? " volume" : " volumes");
        if (contents.runMode == kRunModeFileSet) {
            summary += ", " + std::to_string(contents.files.size()) + " files";
        } else {
            summary +=
                ", a diskette image of " + std::to_string(contents.bpb.totalSectors) + " sectors";
        }
        writeText(outputFd, summary + "\n");
    } else if (report == PackageReport::List) {
        writeText(outputFd, listText(contents, shownProgram));
    } else {
        writeText(outputFd, listJson(contents, shownProgram));
    }
    return 0;
}

}  // namespace regen
