// What every host shares: host path text and the words for entries and errors.
#include "host/host.h"

#include <cstring>

namespace regen {

namespace {

// Puts one separator before the name unless the path already ends in one; '/' counts too, so a
// root typed as "C:/" gets no second one on a host that writes '\'.
void appendComponent(std::string& path, char separator, std::string_view name) {
    if (path.empty() || (path.back() != separator && path.back() != '/')) {
        path += separator;
    }
    path += name;
}

}  // namespace

std::string joinHostPath(const Host& host, std::string_view root,
                         const std::vector<std::string>& components) {
    const char separator = host.traits().separator;
    std::string path(root);
    for (const std::string& component : components) {
        appendComponent(path, separator, component);
    }
    if (components.empty() && (path.empty() || path.back() == ':')) {
        path += separator;  // "C:" alone is the current directory of C:, not its root
    }
    return path;
}

std::string childHostPath(const Host& host, std::string_view directory, std::string_view name) {
    std::string path(directory);
    appendComponent(path, host.traits().separator, name);
    return path;
}

// Each round cuts at the next slash and keeps the piece only if it has bytes: "/a//b/" gives a and
// b, and "" or "/" gives nothing.
std::vector<std::string> splitHostPath(std::string_view path) {
    std::vector<std::string> components;
    std::size_t at = 0;
    while (at < path.size()) {
        std::size_t end = path.find('/', at);
        if (end == std::string_view::npos) {
            end = path.size();
        }
        if (end > at) {
            components.emplace_back(path.substr(at, end - at));
        }
        at = end + 1;
    }
    return components;
}

// Stops at whichever comes first, `to` or the end of the list: of a, b, c the range [1, 9) gives
// "b/c", and an empty range gives an empty string.
std::string relativeHostPath(const std::vector<std::string>& components, std::size_t from,
                             std::size_t to) {
    std::string relative;
    for (std::size_t at = from; at < to && at < components.size(); ++at) {
        if (!relative.empty()) {
            relative += '/';
        }
        relative += components[at];
    }
    return relative;
}

const char* hostEntryWords(HostEntryType type) {
    switch (type) {
        case HostEntryType::File:
            return "a file";
        case HostEntryType::Directory:
            return "a directory";
        case HostEntryType::Link:
            return "a symbolic link";
        case HostEntryType::Device:
        case HostEntryType::Character:
            return "a device";
        case HostEntryType::Fifo:
            return "a FIFO";
        case HostEntryType::Socket:
            // Socket leaves the switch, so the return after it also serves a value outside the
            // enumeration.
            break;
    }
    return "a socket";
}

std::string hostErrorText(int code) {
    // Copied into a string at once, because a later strerror call may overwrite the text it points
    // to.
    return std::strerror(code);
}

const char* readOnlyWords(int hostError) {
    return hostError == EACCES ? " has no write permission" : " has the DOS read-only attribute";
}

}  // namespace regen
