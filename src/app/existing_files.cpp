// The files --extract would replace, found before anything is written.
#include "app/existing_files.h"

#include <algorithm>
#include <cerrno>
#include <map>
#include <optional>
#include <string_view>

#include "app/package_contents.h"
#include "format/dos_text.h"

namespace regen {

namespace {

// Finds `relative` (components between '\' or '/') below the host folder `folder` as DOS finds
// names, whatever their letter case; `listed` keeps each folder's names once read.
std::optional<std::string> existingPath(Host& host, const std::string& folder,
                                        std::string_view relative,
                                        std::map<std::string, std::vector<std::string>>& listed) {
    std::string path = folder;
    std::size_t start = 0;
    while (start <= relative.size()) {
        std::size_t end = relative.find_first_of("\\/", start);
        if (end == std::string_view::npos) {
            end = relative.size();
        }
        const std::string_view component = relative.substr(start, end - start);
        start = end + 1;
        if (component.empty()) {
            continue;
        }
        auto [names, added] = listed.try_emplace(path);
        if (added) {
            if (auto read = host.listDirectory(kWorkingDirectory, path)) {
                names->second = std::move(*read);
            }
        }
        auto found = std::find_if(
            names->second.begin(), names->second.end(),
            [&](const std::string& name) { return sameLettersFolded(name, component); });
        if (found == names->second.end()) {
            return std::nullopt;
        }
        path = childHostPath(host, path, *found);
    }
    return path;
}

// The paths of the files a package writes, relative to its folder: its file records, or the
// files of its diskette image's file system.
std::vector<std::string> packageFilePaths(const PackageContents& contents) {
    std::vector<std::string> paths;
    for (const PackageFile& file : contents.files) {
        paths.push_back(file.path);
    }
    if (contents.fileSystem) {
        for (const FatTreeEntry& entry : contents.fileSystem->entries) {
            if (!entry.directory) {
                paths.push_back(entry.dosPath);
            }
        }
    }
    return paths;
}

}  // namespace

std::vector<ExistingFile> existingFilesOf(Machine& machine, const std::string& programPath,
                                          const std::string& folder, Language language) {
    Host& host = machine.host;
    auto names = host.listDirectory(kWorkingDirectory, folder);
    if (!names || names->empty()) {
        return {};
    }
    PackageContents contents(host);
    contents.keepScript = false;
    if (readPackageContents(machine, programPath, language, true, contents)) {
        return {};
    }
    std::vector<ExistingFile> existing;
    std::map<std::string, std::vector<std::string>> listed;
    for (const std::string& path : packageFilePaths(contents)) {
        if (auto found = existingPath(host, folder, path, listed)) {
            auto status = host.status(kWorkingDirectory, *found, false);
            if (status && status->type != HostEntryType::Directory) {
                existing.push_back({*found, readOnlyReason(host, *status)});
            }
        }
    }
    return existing;
}

std::string readOnlyReason(Host& host, const HostStatus& status) {
    if (status.writable) {
        return {};
    }
    return readOnlyWords(host.traits().readOnlyIsAttribute ? 0 : EACCES) + 1;
}

HostResult<> makeHostFolders(Host& host, const std::string& path) {
    auto place = host.placeOf(path, false);
    if (!place) {
        return hostFailed(place.error().code);
    }
    std::vector<std::string> components;
    for (const std::string& component : place->components) {
        components.push_back(component);
        const std::string folder = joinHostPath(host, place->root, components);
        auto made = host.makeDirectory(kWorkingDirectory, folder);
        if (!made && made.error().code != EEXIST) {
            return made;
        }
    }
    return kDone;
}

}  // namespace regen
