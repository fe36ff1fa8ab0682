// The lookups of the DOS file services: DOS names resolved to host names component by
// component, found case-insensitively, and the caches that spare a run from reading the same
// directories again for every file: directory listings as sets of folded names, and the
// directories already resolved, by their DOS text.
#include <utility>

#include "format/dos_text.h"
#include "machine/dos_files.h"
#include "machine/dos_files_internal.h"

namespace regen {

namespace {

// Case-folds ASCII letters for lookup. Names that are not UTF-8 are taken as Shift-JIS, whose
// second bytes are never letters.
std::string foldName(std::string_view name, bool shiftJis) {
    std::string folded(name);
    for (std::size_t at = 0; at < folded.size();) {
        std::size_t length = shiftJis ? shiftJisCharLength(folded, at) : 1;
        if (length == 1 && folded[at] >= 'A' && folded[at] <= 'Z') {
            folded[at] = static_cast<char>(folded[at] - 'A' + 'a');
        }
        at += length;
    }
    return folded;
}

std::uint64_t nameHash(std::string_view folded) {
    std::uint64_t hash = 0xCBF29CE484222325u;  // FNV-1a
    for (char c : folded) {
        hash = (hash ^ static_cast<std::uint8_t>(c)) * 0x100000001B3u;
    }
    return hash == 0 ? 1 : hash;
}

bool setHolds(const FoldedNameSet& set, std::uint64_t hash) {
    if (set.slots.empty()) {
        return false;
    }
    const std::size_t mask = set.slots.size() - 1;
    for (std::size_t at = hash & mask;; at = (at + 1) & mask) {
        if (set.slots[at] == hash) {
            return true;
        }
        if (set.slots[at] == 0) {
            return false;
        }
    }
}

void insertSlot(std::vector<std::uint64_t>& slots, std::uint64_t hash) {
    const std::size_t mask = slots.size() - 1;
    std::size_t at = hash & mask;
    while (slots[at] != 0 && slots[at] != hash) {
        at = (at + 1) & mask;
    }
    slots[at] = hash;
}

// Adds a name; the slots double at three quarters full. Gives the bytes the set grew by.
std::size_t setInsert(FoldedNameSet& set, std::uint64_t hash) {
    std::size_t grown = 0;
    if ((set.count + 1) * 4 > set.slots.size() * 3) {
        std::vector<std::uint64_t> larger(set.slots.empty() ? 16 : set.slots.size() * 2, 0);
        for (std::uint64_t old : set.slots) {
            if (old != 0) {
                insertSlot(larger, old);
            }
        }
        grown = (larger.size() - set.slots.size()) * sizeof(std::uint64_t);
        set.slots = std::move(larger);
    }
    if (!setHolds(set, hash)) {
        insertSlot(set.slots, hash);
        ++set.count;
    }
    return grown;
}

void forgetListing(DosFiles& files,
                   std::unordered_map<std::string, DirectoryListing>::iterator at) {
    files.listingBytes -= at->second.cost;
    releaseCacheBudget(files, at->second.cost);
    files.listings.erase(at);
}

// Drops the listing looked at longest ago; false when there is none (or only `keep`).
bool evictOneListing(DosFiles& files, const std::string* keep) {
    auto oldest = files.listings.end();
    for (auto at = files.listings.begin(); at != files.listings.end(); ++at) {
        if ((keep == nullptr || at->first != *keep) &&
            (oldest == files.listings.end() || at->second.lastUsed < oldest->second.lastUsed)) {
            oldest = at;
        }
    }
    if (oldest == files.listings.end()) {
        return false;
    }
    forgetListing(files, oldest);
    return true;
}

// Takes `bytes` more for the listings, dropping those looked at longest ago (never `keep`) while
// that would pass their limits or the memory budget; false when it cannot be had.
bool chargeListings(DosFiles& files, std::size_t bytes, const std::string* keep = nullptr) {
    while (files.listingBytes + files.resolvedBytes + bytes > kDosCacheLimit ||
           files.listings.size() >= kDosListingLimit + (keep != nullptr ? 1 : 0) ||
           !cacheBudgetAllows(files, bytes)) {
        if (!evictOneListing(files, keep)) {
            return false;
        }
    }
    files.listingBytes += bytes;
    return true;
}

std::size_t listingCost(const std::string& hostDir, const DirectoryListing& listing) {
    return kCacheEntryOverhead + hostDir.size() +
           listing.names.slots.size() * sizeof(std::uint64_t);
}

// Keeps a listing under its directory's path; false when the caches cannot hold it.
DirectoryListing* keepListing(DosFiles& files, const std::string& hostDir,
                              DirectoryListing listing) {
    if (auto old = files.listings.find(hostDir); old != files.listings.end()) {
        forgetListing(files, old);
    }
    listing.cost = listingCost(hostDir, listing);
    listing.lastUsed = ++files.uses;
    if (!chargeListings(files, listing.cost)) {
        return nullptr;
    }
    return &(files.listings[hostDir] = std::move(listing));
}

// The listing of a host directory, read anew when the directory has changed since.
DirectoryListing* currentListing(DosFiles& files, const std::string& hostDir) {
    auto made = files.listings.find(hostDir);
    if (made != files.listings.end() && made->second.madeHere) {
        made->second.lastUsed = ++files.uses;
        return &made->second;  // every name in it came from this program
    }
    auto directory = files.host.status(kWorkingDirectory, hostDir, true);
    if (!directory || directory->type != HostEntryType::Directory) {
        return nullptr;
    }
    auto found = files.listings.find(hostDir);
    if (found != files.listings.end() && found->second.volume == directory->volume &&
        found->second.file == directory->file && found->second.modified == directory->modified) {
        found->second.lastUsed = ++files.uses;
        return &found->second;
    }
    auto names = files.host.listDirectory(kWorkingDirectory, hostDir);
    if (!names) {
        return nullptr;
    }
    DirectoryListing listing;
    listing.volume = directory->volume;
    listing.file = directory->file;
    listing.modified = directory->modified;
    for (const std::string& name : *names) {
        (void)setInsert(listing.names, nameHash(foldName(name, false)));
    }
    return keepListing(files, hostDir, std::move(listing));
}

// The entry of `hostDir` whose case-folded name is `folded`, read from the directory itself.
std::optional<std::string> findFoldedName(DosFiles& files, const std::string& hostDir,
                                          std::string_view folded, bool shiftJis) {
    auto names = files.host.listDirectory(kWorkingDirectory, hostDir);
    if (!names) {
        return std::nullopt;
    }
    for (std::string& name : *names) {
        if (foldName(name, shiftJis) == folded) {
            return std::move(name);  // the first wins when two differ only in case
        }
    }
    return std::nullopt;
}

// What stands at `name` in `hostDir`, a link not followed, with the name as the directory
// spells it where the host finds names whatever their case.
std::optional<HostStatus> entryAt(DosFiles& files, const std::string& hostDir, std::string& name) {
    auto found = files.host.status(kWorkingDirectory, childPath(files, hostDir, name), false);
    if (!found) {
        return std::nullopt;
    }
    if (!found->storedName.empty()) {
        name = found->storedName;
    }
    return std::move(*found);
}

// The host name of DOS name `dosName` inside host directory `hostDir`: an entry that exists
// under the converted name, its own bytes, or either case-folded; else the converted name.
// `entry` receives the entry's status when it exists.
std::string lookupHostName(DosFiles& files, TextCodec& codec, const std::string& hostDir,
                           std::string_view dosName, std::optional<HostStatus>& entry,
                           bool* knownMissing = nullptr) {
    entry.reset();
    auto converted = shiftJisToUtf8(codec, dosName);
    std::string primary = converted ? *converted : std::string(dosName);
    // In a directory this run made, a name it did not give is not there: nothing to look at.
    auto made = files.listings.find(hostDir);
    if (knownMissing != nullptr && made != files.listings.end() && made->second.madeHere &&
        !setHolds(made->second.names, nameHash(foldName(primary, !converted))) &&
        !(converted && *converted != dosName &&
          setHolds(made->second.names, nameHash(foldName(dosName, true))))) {
        made->second.lastUsed = ++files.uses;
        *knownMissing = true;
        return primary;
    }
    std::string name = primary;
    if ((entry = entryAt(files, hostDir, name))) {
        return name;
    }
    const bool rawDiffers = converted && *converted != dosName;
    name = std::string(dosName);
    if (rawDiffers && (entry = entryAt(files, hostDir, name))) {
        return name;
    }
    std::vector<std::pair<std::string, bool>> candidates{{foldName(primary, !converted), false}};
    if (rawDiffers) {
        candidates.emplace_back(foldName(dosName, true), true);
    }
    DirectoryListing* listing = currentListing(files, hostDir);
    for (const auto& [folded, shiftJis] : candidates) {
        if (listing != nullptr && !setHolds(listing->names, nameHash(folded))) {
            continue;  // known to be missing: the directory need not be read
        }
        auto match = findFoldedName(files, hostDir, folded, shiftJis);
        if (match && (entry = entryAt(files, hostDir, *match))) {
            return *match;
        }
    }
    return primary;
}

bool isDirectoryEntry(DosFiles& files, const std::string& path, const HostStatus& entry) {
    if (entry.type == HostEntryType::Directory) {
        return true;
    }
    if (entry.type != HostEntryType::Link) {
        return false;
    }
    auto target = files.host.status(kWorkingDirectory, path, true);
    return target && target->type == HostEntryType::Directory;
}

// The longest leading part of `directory` (up to a separator) that is resolved already: its
// length, and its resolution in `resolved`; 0 when there is none.
std::size_t resolvedPrefix(DosFiles& files, const std::string& drivePrefix,
                           std::string_view directory, ResolvedDirectory& resolved) {
    std::vector<std::size_t> ends;
    for (std::size_t at = 0; at < directory.size();) {
        std::size_t length = shiftJisCharLength(directory, at);
        if (length == 1 && isDosSeparator(directory[at]) && at > 0) {
            ends.push_back(at + 1);
        }
        at += length;
    }
    for (auto end = ends.rbegin(); end != ends.rend(); ++end) {
        auto found =
            files.resolvedDirectories.find(drivePrefix + std::string(directory.substr(0, *end)));
        if (found != files.resolvedDirectories.end()) {
            resolved = found->second;
            return *end;
        }
    }
    return 0;
}

// One component of a directory resolved below `resolved`, which it then names.
void resolveOneComponent(DosFiles& files, TextCodec& codec, const DosDrive& drive,
                         std::string_view name, ResolvedDirectory& resolved, bool& allExist) {
    if (name == "..") {
        if (!resolved.components.empty()) {
            resolved.components.pop_back();  // never above the drive's root
        }
        if (resolved.firstLink >= resolved.components.size()) {
            resolved.firstLink = SIZE_MAX;
        }
        resolved.hostPath = joinHost(files, drive.hostRoot, resolved.components);
        return;
    }
    if (name == ".") {
        return;
    }
    std::optional<HostStatus> entry;
    bool missing = false;
    std::string hostName = lookupHostName(files, codec, resolved.hostPath, name, entry, &missing);
    resolved.hostPath = childPath(files, resolved.hostPath, hostName);
    allExist = allExist && entry && isDirectoryEntry(files, resolved.hostPath, *entry);
    resolved.missing = resolved.missing || missing || !entry;
    if (entry && entry->type == HostEntryType::Link && resolved.firstLink == SIZE_MAX) {
        resolved.firstLink = resolved.components.size();
    }
    resolved.components.push_back(std::move(hostName));
}

// The directory part of a path (everything up to its last separator), resolved component by
// component. A run walks the same few directories for every file it reads or writes, so a
// directory whose components all exist is kept by its DOS text, and a new one is resolved from
// the longest part of it that is kept.
ResolvedDirectory resolveDirectoryPart(DosFiles& files, TextCodec& codec, int driveIndex,
                                       std::string_view directory, bool& known) {
    const std::string drivePrefix(1, static_cast<char>('A' + driveIndex));
    std::string key = resolvedDirectoryKey(driveIndex, directory);
    auto found = files.resolvedDirectories.find(key);
    known = found != files.resolvedDirectories.end();
    if (known) {
        return found->second;
    }
    const DosDrive& drive = files.drives[driveIndex];
    ResolvedDirectory resolved;
    std::size_t start = resolvedPrefix(files, drivePrefix, directory, resolved);
    if (start == 0) {
        if (directory.empty() || !isDosSeparator(directory[0])) {
            resolved.components = drive.currentDir;  // no link below the root: it was looked up
        }
        resolved.hostPath = joinHost(files, drive.hostRoot, resolved.components);
    }
    bool allExist = true;
    forEachDosComponent(directory.substr(start), [&](std::string_view name) {
        resolveOneComponent(files, codec, drive, name, resolved, allExist);
    });
    if (allExist) {
        (void)cacheResolvedDirectory(files, std::move(key), resolved);  // or looked up afresh
    }
    return resolved;
}

}  // namespace

bool isNulDevice(std::string_view name) {
    std::size_t dot = name.find('.');
    return foldName(name.substr(0, dot), true) == "nul";
}

std::string joinHost(const DosFiles& files, const std::string& root,
                     const std::vector<std::string>& components) {
    return joinHostPath(files.host, root, components);
}

std::string childPath(const DosFiles& files, const std::string& hostDir, std::string_view name) {
    return childHostPath(files.host, hostDir, name);
}

std::string parentPath(const DosFiles& files, const std::string& hostPath) {
    const char separator = files.host.traits().separator;
    const std::size_t last = hostPath.find_last_of(separator == '/' ? "/" : "\\/");
    if (last == std::string::npos) {
        return hostPath;
    }
    if (last == 0 || (last == 2 && hostPath[1] == ':')) {
        return hostPath.substr(0, last + 1);  // the root itself
    }
    return hostPath.substr(0, last);
}

std::string_view lastComponent(const DosFiles& files, std::string_view hostPath) {
    const char separator = files.host.traits().separator;
    const std::size_t last = hostPath.find_last_of(separator == '/' ? "/" : "\\/");
    return last == std::string_view::npos ? hostPath : hostPath.substr(last + 1);
}

void noteCreated(DosFiles& files, const std::string& hostDir, const std::string& name,
                 bool directory) {
    if (directory) {
        DirectoryListing listing;
        listing.madeHere = true;
        (void)keepListing(files, childPath(files, hostDir, name), std::move(listing));
    }
    auto found = files.listings.find(hostDir);
    if (found == files.listings.end()) {
        return;
    }
    DirectoryListing& listing = found->second;
    const std::size_t grown = setInsert(listing.names, nameHash(foldName(name, false)));
    if (grown > 0 && !chargeListings(files, grown, &hostDir)) {
        forgetListing(files, files.listings.find(hostDir));  // too large: looked up on disk
        return;
    }
    listing.cost += grown;
    listing.lastUsed = ++files.uses;
    if (!listing.madeHere) {
        if (auto now = files.host.status(kWorkingDirectory, hostDir, true)) {
            listing.modified = now->modified;  // our own change keeps the listing
        }
    }
}

std::optional<ResolvedPath> resolveComponents(DosFiles& files, TextCodec& codec,
                                              std::string_view dosPath, bool lookUpLast) {
    ResolvedPath resolved;
    resolved.drive = dosPathDrive(files, dosPath);
    if (dosPath.size() >= 2 && dosPath[1] == ':' && isDriveLetter(dosPath[0])) {
        dosPath.remove_prefix(2);
    }
    if (resolved.drive < 0 || resolved.drive >= kDosDriveCount ||
        !files.drives[resolved.drive].present || files.drives[resolved.drive].diskette >= 0) {
        return std::nullopt;  // no drive, or a diskette: no host path stands for it
    }
    const std::size_t nameStart = dosPath.size() - dosFileNamePart(dosPath).size();
    ResolvedDirectory directory = resolveDirectoryPart(
        files, codec, resolved.drive, dosPath.substr(0, nameStart), resolved.directoryKnown);
    resolved.components = std::move(directory.components);
    resolved.hostPath = std::move(directory.hostPath);
    resolved.firstLink = directory.firstLink;
    resolved.directoryMissing = directory.missing;
    std::string_view name = dosPath.substr(nameStart);
    if (name.empty() || name == "." || name == "..") {
        // The path names a directory itself.
        if (name == ".." && !resolved.components.empty()) {
            resolved.components.pop_back();
            resolved.hostPath =
                joinHost(files, files.drives[resolved.drive].hostRoot, resolved.components);
        }
        if (!resolved.components.empty()) {
            if (auto entry = files.host.status(kWorkingDirectory, resolved.hostPath, false)) {
                resolved.last = std::move(*entry);
            }
        }
        return resolved;
    }
    std::string hostName;
    if (lookUpLast && !isNulDevice(name)) {
        hostName = lookupHostName(files, codec, resolved.hostPath, name, resolved.last,
                                  &resolved.knownMissing);
    } else {
        hostName = dosNameToHost(codec, name);  // the NUL probe needs only its directory
    }
    resolved.hostPath = childPath(files, resolved.hostPath, hostName);
    resolved.components.push_back(std::move(hostName));
    resolved.lastDosName = std::string(name);
    return resolved;
}

void dropDosCaches(DosFiles& files) {
    files.listings.clear();
    releaseCacheBudget(files, files.listingBytes);
    files.listingBytes = 0;
    forgetResolvedDirectories(files);
}

bool touchesPending(const DosFiles& files, const ResolvedPath& resolved) {
    const auto& pending = files.writes.pendingPaths;
    if (pending.empty()) {
        return false;
    }
    // The file itself, or a directory on its way that a file still being written will take the
    // name of: either is looked at only once the files before it have their names.
    std::string path = files.drives[resolved.drive].hostRoot;
    for (const std::string& component : resolved.components) {
        path = childPath(files, path, component);
        if (pending.contains(pendingKey(files, path))) {
            return true;
        }
    }
    return false;
}

bool sameHostName(const DosFiles& files, std::string_view a, std::string_view b) {
    if (!files.host.traits().namesFoldCase) {
        return a == b;
    }
    return foldName(a, false) == foldName(b, false);
}

std::string pendingKey(const DosFiles& files, const std::string& hostPath) {
    const std::size_t slash = hostPath.size() - lastComponent(files, hostPath).size();
    if (slash == 0) {
        return foldName(hostPath, false);
    }
    return hostPath.substr(0, slash) + foldName(hostPath.substr(slash), false);
}

}  // namespace regen
