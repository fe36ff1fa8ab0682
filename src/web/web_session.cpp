// The page's session over a memory host: each run from the given files, and what it made.
#include "web/web_session.h"

#include "cli/host_command_line.h"
#include "cli/json_text.h"
#include "fat/fat_volume.h"
#include "format/code_page_932.h"

namespace regen {

namespace {

// Both the run and the image listing build paths here, so a file is looked up under the same path
// it was added with.
std::string inputPath(std::string_view name) {
    return std::string(kWebInputFolder) + "/" + std::string(name);
}

// Keeps the last two decimal digits of a value that is not negative: 7 gives "07", 123 gives "23".
std::string twoDigits(int value) {
    return std::string(1, static_cast<char>('0' + value / 10 % 10)) +
           static_cast<char>('0' + value % 10);
}

// The DOS attribute byte the host keeps for an entry; for one it kept none for, what its
// type and permission say. (Looked at through the host's calls, which copy no file's bytes.)
std::uint8_t attributesOf(MemoryHost& host, const std::string& path, const HostStatus& status) {
    if (status.type == HostEntryType::Directory) {
        return kAttributeDirectory;
    }
    std::optional<std::uint8_t> kept;
    // The entry is opened only to ask for its attributes, and closed again before returning.
    if (auto file = host.openFile(kWorkingDirectory, path, HostOpen::Look)) {
        kept = host.attributesOf(*file);
        host.closeFile(*file);
    }
    // A kept attribute byte of 0 still counts as kept, which is why the optional is tested and not
    // its value.
    return kept ? *kept : status.writable ? 0 : kAttributeReadOnly;
}

bool isProgramName(std::string_view name) {
    // Keeps the substr below from starting before the name; a bare ".COM", exactly four
    // characters, still passes.
    if (name.size() < 4) {
        return false;
    }
    std::string extension(name.substr(name.size() - 4));
    for (char& c : extension) {
        // Only the ASCII letters a to z are raised, whatever the locale; other bytes are compared
        // as they are.
        c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
    }
    return extension == ".EXE" || extension == ".COM";
}

}  // namespace

// Names are unique in the session, compared exactly, case included. A file given again replaces
// the earlier one in its place, and the next run picks it up.
void addWebInput(WebSession& session, WebInputFile file) {
    for (WebInputFile& given : session.inputs) {
        if (given.name == file.name) {
            given = std::move(file);
            return;
        }
    }
    session.inputs.push_back(std::move(file));
}

// Every run starts on a new host holding only the inputs, so files made by the previous run are
// gone, and webTreeJson and webFileBytes then show this run. The session's own inputs are copied
// in and stay ready for the next one.
WebRunResult runWebCommandLine(WebSession& session, const std::vector<std::string>& arguments,
                               std::string_view input) {
    session.host = std::make_unique<MemoryHost>();
    MemoryHost& host = *session.host;
    host.addDirectory(kWebInputFolder);
    host.addDirectory(kWebOutputFolder);
    for (const WebInputFile& file : session.inputs) {
        host.addFile(inputPath(file.name), file.bytes, file.modified);
    }
    host.setWorkingDirectory(kWebInputFolder);  // names as the user gave them, as on a command line
    host.now = session.now;
    host.console.input = std::string(input);
    host.console.interruptAtInputEnd = true;  // a read past the answers given stops the run
    WebRunResult result;
    result.exitCode = runCommandLine(host, arguments);
    result.output = host.console.output;
    result.error = host.console.error;
    // Set when the run was interrupted, as when it asks for more than `input` holds. As no host
    // outlives the next run, going on means running again from the start with a longer input.
    result.waiting = host.interrupted;
    return result;
}

// Values are handed to appendMember already in JSON form: the number and the boolean bare, the
// texts through jsonString.
std::string webRunJson(const WebRunResult& result) {
    std::string json = "{";
    appendMember(json, "exitCode", std::to_string(result.exitCode));
    appendMember(json, "output", jsonString(result.output));
    appendMember(json, "error", jsonString(result.error));
    appendMember(json, "waiting", result.waiting ? "true" : "false");
    return json + "}";
}

std::string webTreeJson(WebSession& session, std::string_view folder) {
    std::string json = "[";
    // Before the first run there is no host, and the list is empty.
    if (!session.host) {
        return json + "]";
    }
    MemoryHost& host = *session.host;
    for (std::string path : host.tree(folder)) {
        // The host marks a directory by a trailing slash, which is removed so that the path can be
        // looked up and shown without it.
        const bool directory = path.ends_with('/');
        if (directory) {
            path.pop_back();
        }
        const std::string full = std::string(folder) + "/" + path;
        auto entry = host.status(kWorkingDirectory, full, false);
        if (!entry) {
            continue;
        }
        const std::tm local = host.localTime(static_cast<std::time_t>(entry->modified.seconds));
        std::string item = "{";
        appendMember(item, "path", jsonString(path));
        appendMember(item, "directory", directory ? "true" : "false");
        appendMember(item, "size", std::to_string(directory ? 0 : entry->size));
        // tm_year counts from 1900 and tm_mon from 0: 94, 2 and 5 give "1994-03-05".
        appendMember(item, "date",
                     jsonString(std::to_string(local.tm_year + 1900) + "-" +
                                twoDigits(local.tm_mon + 1) + "-" + twoDigits(local.tm_mday)));
        appendMember(item, "time",
                     jsonString(twoDigits(local.tm_hour) + ":" + twoDigits(local.tm_min) + ":" +
                                twoDigits(local.tm_sec)));
        appendMember(item, "attributes", std::to_string(attributesOf(host, full, *entry)));
        // More than the opening bracket means an item came before. The loop's position would not
        // tell, since entries without a status are skipped.
        if (json.size() > 1) {
            json += ',';
        }
        json += item + "}";
    }
    return json + "]";
}

std::string webFileBytes(WebSession& session, std::string_view path) {
    if (!session.host) {
        return {};
    }
    std::optional<MemoryEntry> entry = session.host->entry(path);
    // `entry` is this function's own object, so its bytes can be moved out. A missing path, a
    // directory and an empty file all give an empty string.
    return entry && entry->type == HostEntryType::File ? std::move(entry->bytes) : std::string();
}

std::string webImageProgramsJson(WebSession& session, std::string_view imageName) {
    std::string json = "[";
    // A host of its own, holding just the named image, lets this work before any run and leaves
    // the last run's files alone.
    MemoryHost host;
    for (const WebInputFile& file : session.inputs) {
        if (file.name == imageName) {
            host.addFile(inputPath(file.name), file.bytes, file.modified);
        }
    }
    FatVolume volume{host};
    if (fatOpenVolume(volume, inputPath(imageName), false) == FatError::None) {
        // Only the root directory is listed; programs in subdirectories do not appear.
        auto entries = fatListDirectory(volume, "\\");
        // A failed listing is treated as an empty one, so the result is still a valid array.
        for (const FatEntryInfo& entry :
             entries.ok() ? entries.value : std::vector<FatEntryInfo>{}) {
            if (entry.isDirectory() || !isProgramName(entry.name)) {
                continue;
            }
            // The extension was tested on the stored bytes; only the name shown is converted. One
            // that does not convert is passed on as stored.
            std::optional<std::string> name = codePage932ToUtf8(entry.name);
            if (json.size() > 1) {
                json += ',';
            }
            json += jsonString(name ? *name : entry.name);
        }
    }
    fatCloseVolume(volume);
    return json + "]";
}

}  // namespace regen
