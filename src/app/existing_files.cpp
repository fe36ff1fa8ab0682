// The files --extract would replace, found before anything is written.
#include "app/existing_files.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <list>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "app/package_contents.h"
#include "format/dos_text.h"

namespace regen {

namespace {

// A folder's names as listed, each ended by a NUL (which no host name holds), and where each
// begins, ordered by the names' folded letters (names that fold alike in the order listed):
// the name DOS finds is the first of its equals.
struct FolderListing {
    std::string path;
    std::string names;
    std::vector<std::size_t> order;
    std::uint64_t lastUse = 0;  // the number of the search that last looked in it
};

// The listings of the folders looked in, within a bound of bytes, the most recently used first.
struct FolderListings {
    std::size_t bound = 0;
    std::size_t bytes = 0;
    std::uint64_t search = 0;  // the number of the path being looked for
    std::list<FolderListing> recent;
    std::unordered_map<std::string, std::list<FolderListing>::iterator> byPath;
};

std::size_t bytesOf(const FolderListing& listing) {
    return sizeof(FolderListing) + listing.path.capacity() + listing.names.capacity() +
           listing.order.capacity() * sizeof(std::size_t);
}

std::string_view nameAt(const FolderListing& listing, std::size_t start) {
    return std::string_view(listing.names.data() + start);
}

// Orders names by their bytes with ASCII letters folded to lower case, so that those the same
// but for letter case (sameLettersFolded) are equal.
bool foldedBefore(std::string_view a, std::string_view b) {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        return std::tolower(static_cast<unsigned char>(x)) <
               std::tolower(static_cast<unsigned char>(y));
    });
}

FolderListing listFolder(Host& host, const std::string& path) {
    FolderListing listing{path, {}, {}, 0};
    if (auto read = host.listDirectory(kWorkingDirectory, path)) {
        listing.order.reserve(read->size());
        for (std::string& name : *read) {
            listing.order.push_back(listing.names.size());
            listing.names += name;
            listing.names += '\0';
            name = std::string();
        }
    }
    listing.names.shrink_to_fit();
    std::stable_sort(listing.order.begin(), listing.order.end(), [&](std::size_t a, std::size_t b) {
        return foldedBefore(nameAt(listing, a), nameAt(listing, b));
    });
    return listing;
}

// The listing of the folder at `path`, listed now unless it is held. Past the bound, the most
// recently used are let go but for those of the path being looked for (a folder above is looked
// in again at the next path): records come folder by folder, so the folder just left is the
// least likely to be needed again, and records that go round more folders than the bound holds
// keep finding some of them held, where letting the least recently used go would find none.
const FolderListing& listingOf(Host& host, FolderListings& listings, const std::string& path) {
    if (auto held = listings.byPath.find(path); held != listings.byPath.end()) {
        listings.recent.splice(listings.recent.begin(), listings.recent, held->second);
        listings.recent.front().lastUse = listings.search;
        return listings.recent.front();
    }
    listings.recent.push_front(listFolder(host, path));
    listings.recent.front().lastUse = listings.search;
    listings.byPath.emplace(path, listings.recent.begin());
    listings.bytes += bytesOf(listings.recent.front());
    auto next = listings.recent.begin();
    while (listings.bytes > listings.bound) {
        next = std::find_if(next, listings.recent.end(), [&](const FolderListing& listing) {
            return listing.lastUse != listings.search;
        });
        if (next == listings.recent.end()) {
            break;
        }
        listings.bytes -= bytesOf(*next);
        listings.byPath.erase(next->path);
        next = listings.recent.erase(next);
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
        auto found = std::lower_bound(listing.order.begin(), listing.order.end(), component,
                                      [&](std::size_t start, std::string_view key) {
                                          return foldedBefore(nameAt(listing, start), key);
                                      });
        if (found == listing.order.end() ||
            !sameLettersFolded(nameAt(listing, *found), component)) {
            return std::nullopt;
        }
        path = childHostPath(host, path, nameAt(listing, *found));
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
    ++search.listings.search;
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
    ExistingSearch search{host, folder, each, bounds, {bounds.listingBytes, 0, 0, {}, {}}, {}};
    // The paths of the files a package writes, relative to its folder: its file records as they
    // come, or the files of its diskette image's file system.
    PackageContents contents(host);
    contents.keepScript = false;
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
