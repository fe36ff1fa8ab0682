// The files --extract would replace, found before anything is written.
#include "app/existing_files.h"

#include <algorithm>
#include <cerrno>
#include <list>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "app/package_contents.h"
#include "format/dos_text.h"

namespace regen {

namespace {

// A folder's names as listed, each beside its letters folded, ordered by those (names that
// fold alike in the order listed): the name DOS finds is the first of its equals.
struct FolderListing {
    std::string path;
    std::vector<std::pair<std::string, std::string>> names;  // folded, as listed
    std::size_t bytes = 0;                                   // what it takes, about
};

// The listings of the folders looked in, within a bound of bytes, the most recently used first.
struct FolderListings {
    std::size_t bound = 0;
    std::size_t bytes = 0;
    std::list<FolderListing> recent;
    std::unordered_map<std::string, std::list<FolderListing>::iterator> byPath;
};

FolderListing listFolder(Host& host, const std::string& path) {
    FolderListing listing{path, {}, sizeof(FolderListing) + path.size()};
    if (auto read = host.listDirectory(kWorkingDirectory, path)) {
        listing.names.reserve(read->size());
        for (std::string& name : *read) {
            listing.bytes += sizeof(listing.names[0]) + 2 * name.size();
            listing.names.emplace_back(lettersFolded(name), std::move(name));
        }
    }
    std::stable_sort(listing.names.begin(), listing.names.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    return listing;
}

// The listing of the folder at `path`, listed now unless it is held; those least recently used
// are let go past the bound.
const FolderListing& listingOf(Host& host, FolderListings& listings, const std::string& path) {
    if (auto held = listings.byPath.find(path); held != listings.byPath.end()) {
        listings.recent.splice(listings.recent.begin(), listings.recent, held->second);
        return listings.recent.front();
    }
    listings.recent.push_front(listFolder(host, path));
    listings.byPath.emplace(path, listings.recent.begin());
    listings.bytes += listings.recent.front().bytes;
    while (listings.bytes > listings.bound && listings.recent.size() > 1) {
        listings.bytes -= listings.recent.back().bytes;
        listings.byPath.erase(listings.recent.back().path);
        listings.recent.pop_back();
    }
    return listings.recent.front();
}

// Finds `relative` (components between '\' or '/') below the host folder `folder` as DOS finds
// names, whatever their letter case.
std::optional<std::string> existingPath(Host& host, const std::string& folder,
                                        std::string_view relative, FolderListings& listings) {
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
        const FolderListing& listing = listingOf(host, listings, path);
        const std::string folded = lettersFolded(component);
        auto found = std::lower_bound(
            listing.names.begin(), listing.names.end(), folded,
            [](const auto& name, const std::string& key) { return name.first < key; });
        if (found == listing.names.end() || found->first != folded) {
            return std::nullopt;
        }
        path = childHostPath(host, path, found->second);
    }
    return path;
}

// Looks for each path of the package's files in turn, keeping what ExistingFiles holds.
struct ExistingSearch {
    Host& host;
    const std::string& folder;
    const EachExistingFile& each;
    ExistingFileBounds bounds;
    FolderListings listings;
    ExistingFiles found;
};

void lookFor(ExistingSearch& search, std::string_view path) {
    auto existing = existingPath(search.host, search.folder, path, search.listings);
    if (!existing) {
        return;
    }
    auto status = search.host.status(kWorkingDirectory, *existing, false);
    if (!status || status->type == HostEntryType::Directory) {
        return;
    }
    ExistingFile file{std::move(*existing), readOnlyReason(search.host, *status)};
    if (search.each) {
        search.each(file);
    }
    ++search.found.count;
    if (search.found.first.size() < search.bounds.kept) {
        search.found.first.push_back(std::move(file));
    }
}

}  // namespace

ExistingFiles existingFilesOf(Machine& machine, const std::string& programPath,
                              const std::string& folder, Language language,
                              const EachExistingFile& each, ExistingFileBounds bounds) {
    Host& host = machine.host;
    if (auto names = host.listDirectory(kWorkingDirectory, folder); !names || names->empty()) {
        return {};
    }
    ExistingSearch search{host, folder, each, bounds, {bounds.listingBytes, 0, {}, {}}, {}};
    // The paths of the files a package writes, relative to its folder: its file records as they
    // come, or the files of its diskette image's file system.
    PackageContents contents(host);
    contents.keepFiles = false;
    contents.eachFile = [&](const PackageFile& file) { lookFor(search, file.path); };
    if (readPackageContents(machine, programPath, language, true, contents)) {
        return {};
    }
    if (contents.fileSystem) {
        for (const FatTreeEntry& entry : contents.fileSystem->entries) {
            if (!entry.directory) {
                lookFor(search, entry.dosPath);
            }
        }
    }
    return std::move(search.found);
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
