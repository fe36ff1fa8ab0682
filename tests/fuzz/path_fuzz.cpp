// A libFuzzer target for the path safety check: the input is a file record's path (as a
// record holds it: up to its first NUL, at most 241 bytes). For every path that
// recordPathStaysInside accepts, the host path is built as the file writer builds it: the
// components that forEachDosComponent cuts, each converted by dosNameToHost, joined with '/'.
// That path must stay inside the target: not absolute, no ".." component, no '/' or NUL inside
// a converted component, not empty. The real resolver (resolveDosPath on a drive over an empty
// directory of a memory host) must agree: its host path lies below the drive's root and no ".."
// of it climbs above the root.
//
// REGEN_FUZZ_KNOWN=slash-components lets a '/' inside a converted component pass while the
// rest is still checked, so that a campaign can go on past that finding while it is open.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "format/decoded_stream.h"
#include "format/dos_text.h"
#include "fuzz_support.h"
#include "machine/dos_files.h"
#include "machine/text_codec.h"

using namespace regen::fuzz;

namespace {

constexpr int kDriveD = 3;

std::string shown(std::string_view bytes) {
    std::string out;
    for (unsigned char c : bytes) {
        if (c >= 0x20 && c < 0x7F && c != '\\') {
            out += static_cast<char>(c);
        } else {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02X", c);
            out += escaped;
        }
    }
    return out;
}

// How deep below its start a '/' path ends up, or -1 once a ".." climbs above the start.
int depthOf(std::string_view hostPath) {
    int depth = 0;
    for (std::size_t at = 0; at <= hostPath.size();) {
        std::size_t end = hostPath.find('/', at);
        if (end == std::string_view::npos) {
            end = hostPath.size();
        }
        std::string_view piece = hostPath.substr(at, end - at);
        if (piece == "..") {
            if (--depth < 0) {
                return -1;
            }
        } else if (!piece.empty() && piece != ".") {
            ++depth;
        }
        at = end + 1;
    }
    return depth;
}

// The host path as the file writer builds it from the record's path.
void checkConvertedComponents(regen::TextCodec& codec, std::string_view path) {
    std::string joined;
    regen::forEachDosComponent(path, [&](std::string_view component) {
        const std::string host = regen::dosNameToHost(codec, component);
        const std::string where = "the accepted path \"" + shown(path) + "\" has the component \"" +
                                  shown(component) + "\", on the host \"" + shown(host) + "\"";
        if (host.empty()) {
            reportFinding(where + ": empty");
        }
        if (host == "..") {
            reportFinding(where + ": it climbs out of the target");
        }
        if (host.find('\0') != std::string::npos) {
            reportFinding(where + ": a NUL inside");
        }
        if (host.find('/') != std::string::npos && !knownFinding("slash-components")) {
            reportFinding(where + ": a '/' inside, which the host takes for a separator");
        }
        if (!joined.empty()) {
            joined += '/';
        }
        joined += host;
    });
    if (joined.empty()) {
        reportFinding("the accepted path \"" + shown(path) + "\" gives no host path");
    }
    if (joined[0] == '/') {
        reportFinding("the accepted path \"" + shown(path) + "\" gives the absolute host path \"" +
                      shown(joined) + "\"");
    }
    if (depthOf(joined) < 0) {
        reportFinding("the accepted path \"" + shown(path) + "\" gives the host path \"" +
                      shown(joined) + "\", which climbs out of the target");
    }
}

// The host path that the machine's own resolver gives for the path on a drive over an empty
// directory of a memory host.
void checkResolvedPath(regen::TextCodec& codec, std::string_view path) {
    static regen::MemoryHost host;
    static regen::DosFiles files{host};
    static const bool mounted = [] {
        prepareHost(host);
        if (!regen::initDosFiles(files) ||
            !regen::mountDosDrive(files, kDriveD, std::string(kWork))) {
            reportFinding("the harness cannot mount its drive");
        }
        return true;
    }();
    (void)mounted;
    const std::string dosPath = "D:\\" + std::string(path);
    auto resolved = regen::resolveDosPath(files, codec, dosPath);
    if (!resolved) {
        reportFinding("the accepted path \"" + shown(path) + "\" resolves to nothing");
    }
    const std::string& driveRoot = files.drives[kDriveD].hostRoot;
    const std::string prefix = driveRoot + "/";
    if (*resolved == driveRoot) {
        return;  // the drive's root itself: "." and the like
    }
    if (!resolved->starts_with(prefix)) {
        reportFinding("the accepted path \"" + shown(path) + "\" resolves to \"" +
                      shown(*resolved) + "\", outside the drive");
    }
    if (depthOf(std::string_view(*resolved).substr(prefix.size())) < 0) {
        reportFinding("the accepted path \"" + shown(path) + "\" resolves to \"" +
                      shown(*resolved) + "\", which climbs out of the drive");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static regen::TextCodec codec;
    std::string_view path(reinterpret_cast<const char*>(data), size);
    path = path.substr(0, std::min(path.find('\0'), regen::kMaxRecordPath));

    // The path as a record carries it, read back by the record reader.
    regen::FileRecord record;
    record.path = std::string(path);
    const std::vector<std::uint8_t> stored = regen::encodeFileRecord(record);
    auto parsed = regen::parseFileRecord(stored.data() + 1, stored.size() - 1);
    if (!parsed || parsed->path != path) {
        reportFinding("a record does not give its path \"" + shown(path) + "\" back");
    }
    if (!regen::recordPathStaysInside(path)) {
        return 0;
    }
    if (path.empty() || regen::isDosSeparator(path[0])) {
        reportFinding("the absolute path \"" + shown(path) + "\" was accepted");
    }
    checkConvertedComponents(codec, path);
    checkResolvedPath(codec, path);
    return 0;
}
