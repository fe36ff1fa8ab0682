// FAT directories: 8.3 names, walking entries, finding names and paths, find-first, listing,
// and the operations that change entries (make and remove directories, remove and rename files).
#include <algorithm>
#include <cstring>
#include <optional>

#include "fat/fat_volume.h"
#include "format/dos_text.h"
#include "format/little_endian.h"

namespace regen {

using namespace fat_internal;

namespace {

// A directory entry:
//
//   +--------+-----------+------+----------+-----------------+-------+-------+---------+------+
//   | name   | extension | attr | case     | creation, last  | time  | date  | first   | size |
//   |        |           |      | flags    | access (unused) |       |       | cluster |      |
//   +--------+-----------+------+----------+-----------------+-------+-------+---------+------+
//   0        8           11     12         13                22 u16  24 u16  26 u16    28 u32
//
// A first name byte of 0 ends the directory, 0xE5 marks a deleted entry, and 0x05 stands for a
// name that starts with the byte 0xE5 (a Shift-JIS lead byte).
constexpr std::size_t kEntryAttributes = 11;
constexpr std::size_t kEntryCaseFlags = 12;
constexpr std::uint8_t kLowerCaseFlags = 0x18;  // lower-case name (0x08) and extension (0x10)
constexpr std::size_t kEntryTime = 22;
constexpr std::size_t kEntryDate = 24;
constexpr std::size_t kEntryCluster = 26;
constexpr std::size_t kEntrySizeField = 28;
// Both this mark and the deleted mark make a slot free, but a walk stops at this one. What stands
// in the slots after it is not read as entries.
constexpr std::uint8_t kEndMark = 0x00;
constexpr std::uint8_t kDeletedMark = 0xE5;
constexpr std::uint8_t kLeadE5Mark = 0x05;
// Long-name entries kept in mind before a short one; more than a long name can have (20).
constexpr std::size_t kMaxLongNameSlots = 32;

std::uint8_t attributesOf(const EntryBytes& bytes) {
    return bytes[kEntryAttributes];
}

// The name of an entry as it reads: a leading 0x05 back to 0xE5.
FatShortName storedName(const EntryBytes& bytes) {
    FatShortName name;
    std::copy_n(bytes.begin(), name.size(), name.begin());
    // Names converted from a path carry the byte 0xE5 itself, so without this step an entry stored
    // with 0x05 would not match its own name. Deleted slots have to be ruled out on the raw bytes,
    // since after this step the two look alike.
    if (name[0] == kLeadE5Mark) {
        name[0] = kDeletedMark;
    }
    return name;
}

// Steps by whole Shift-JIS characters, because the second byte of a double-byte character may lie
// in the range of a to z. The pair 0x83 0x61 stays as it is, while a lone 0x61 becomes 0x41.
void upperCasePart(FatShortName& name, std::size_t start, std::size_t length) {
    std::string_view part(reinterpret_cast<const char*>(name.data() + start), length);
    for (std::size_t at = 0; at < part.size();) {
        std::size_t charLength = shiftJisCharLength(part, at);
        std::uint8_t& byte = name[start + at];
        if (charLength == 1 && byte >= 'a' && byte <= 'z') {
            byte = static_cast<std::uint8_t>(byte - 'a' + 'A');
        }
        at += charLength;
    }
}

// The name as lookups compare it: other tools may have stored lower-case letters.
FatShortName foldedName(const EntryBytes& bytes) {
    FatShortName name = storedName(bytes);
    // Name and extension are folded apart, so that a character is not read across the border
    // between them. convertName upper-cases in the same way, which lets lookups compare the eleven
    // bytes for plain equality.
    upperCasePart(name, 0, 8);
    upperCasePart(name, 8, 3);
    return name;
}

FatShortName dotName(std::size_t dots) {
    FatShortName name;
    name.fill(' ');
    std::fill_n(name.begin(), dots, '.');
    return name;
}

// The first byte is enough to tell: convertName refuses a name that begins with a dot, so an entry
// named from a path cannot be taken for "." or "..".
bool isDotEntry(const EntryBytes& bytes) {
    return bytes[0] == '.';
}

// Long-name parts carry the label bit too, so a caller that wants the real label has to rule those
// slots out first.
bool isVolumeLabel(const EntryBytes& bytes) {
    return (attributesOf(bytes) & kAttributeVolumeLabel) != 0;
}

// An entry that names a file or directory (not free, not a long-name part, not the label).
bool isNamedEntry(const EntryBytes& bytes) {
    return !isFreeSlot(bytes) && !isLongNameSlot(bytes) && !isVolumeLabel(bytes);
}

void setEntryName(EntryBytes& bytes, const FatShortName& name) {
    std::copy(name.begin(), name.end(), bytes.begin());
    // Stored as it is, a leading 0xE5 would make the new entry read as deleted. storedName turns
    // the 0x05 back.
    if (bytes[0] == kDeletedMark) {
        bytes[0] = kLeadE5Mark;
    }
    // Other systems keep "show in lower case" flags here; the new name is shown as given.
    bytes[kEntryCaseFlags] &= static_cast<std::uint8_t>(~kLowerCaseFlags);
}

FatEntryInfo entryInfo(const EntryBytes& bytes) {
    FatEntryInfo info;
    // The name goes out as stored, with the lower-case letters another system may have left in it;
    // the folded form serves comparisons alone.
    info.shortName = storedName(bytes);
    info.name = fatDisplayName(info.shortName);
    info.attributes = attributesOf(bytes);
    info.modified = entryStamp(bytes);
    info.size = readLe32(&bytes[kEntrySizeField]);
    info.firstCluster = entryCluster(bytes);
    return info;
}

// The root has no directory entry to read, so its information is made up here: a blank name and
// the directory attribute.
FatEntryInfo rootInfo() {
    FatEntryInfo info;
    info.shortName.fill(' ');
    info.attributes = kAttributeDirectory;
    return info;
}

// The volume offset of slot `index` of the cursor's directory.
std::uint64_t slotOffset(const FatVolume& volume, const DirectoryCursor& cursor,
                         std::uint64_t index) {
    const FatLayout& layout = volume.layout;
    // The root lies in a fixed run of sectors, while a subdirectory is spread over the clusters of
    // its chain. With 1024-byte clusters there are 32 slots to a cluster, so slot 40 is slot 8 of
    // the second cluster, 256 bytes into it. The index must be below the cursor's slotCount, as
    // the cluster list is not checked here.
    if (cursor.directory == kRootDirectory) {
        return std::uint64_t{layout.rootStart} * layout.bytesPerSector + index * kEntrySize;
    }
    std::uint64_t perCluster = layout.clusterBytes / kEntrySize;
    return clusterOffset(volume, cursor.clusters[index / perCluster]) +
           index % perCluster * kEntrySize;
}

FatError deleteLongName(FatVolume& volume, const DirectorySlot& slot) {
    // The slot holds just the offsets of its long-name parts, so each is read again before it is
    // marked. One that is already deleted or is no long-name part any more is left alone. A
    // failure part way leaves the earlier parts deleted, and the file keeps its short name.
    for (std::uint64_t offset : slot.longNameSlots) {
        FatResult<EntryBytes> part = readSlot(volume, offset);
        if (!part.ok()) {
            return part.error;
        }
        if (!isLongNameSlot(part.value) || isFreeSlot(part.value)) {
            continue;
        }
        part.value[0] = kDeletedMark;
        if (FatError error = writeSlot(volume, offset, part.value); error != FatError::None) {
            return error;
        }
    }
    return FatError::None;
}

// Marks an entry and the long-name entries before it deleted.
FatError deleteSlot(FatVolume& volume, const DirectorySlot& slot) {
    // The long name goes before the short entry. In the other order, a failure between the two
    // would leave long-name parts with no entry of their own.
    if (FatError error = deleteLongName(volume, slot); error != FatError::None) {
        return error;
    }
    // The mark is put into a copy. The caller's slot keeps the entry's bytes as they were, and
    // moveEntry builds the new entry from them after this deletion.
    EntryBytes bytes = slot.bytes;
    bytes[0] = kDeletedMark;
    return writeSlot(volume, slot.offset, bytes);
}

// The directory an entry stands for; NotDirectory for a file, Corrupt for a bad cluster.
FatResult<DirectoryId> enterDirectory(const FatVolume& volume, const EntryBytes& bytes) {
    if ((attributesOf(bytes) & kAttributeDirectory) == 0) {
        return fatFailure<DirectoryId>(FatError::NotDirectory);
    }
    std::uint32_t cluster = entryCluster(bytes);
    if (!isDataCluster(volume, cluster)) {
        return fatFailure<DirectoryId>(FatError::Corrupt);  // 0 would be the root: a loop
    }
    return {FatError::None, cluster};
}

// Splits a path into names per character, "." and ".." taken out (".." stops at the root).
FatResult<std::vector<FatShortName>> pathNames(std::string_view path) {
    std::vector<FatShortName> names;
    std::size_t start = 0;
    for (std::size_t at = 0; at <= path.size();) {
        bool end = at == path.size();
        std::size_t charLength = end ? 1 : shiftJisCharLength(path, at);
        // A separator counts only as a character of its own: the second byte of a Shift-JIS
        // character can have the value of a backslash, and splitting there would tear the name
        // apart.
        if (!end && !(charLength == 1 && isDosSeparator(path[at]))) {
            at += charLength;
            continue;
        }
        std::string_view component = path.substr(start, at - start);
        if (component == "..") {
            // The name before ".." is taken back from the list without a look at the volume, so a
            // directory that does not exist goes unnoticed there. Its spelling has been checked by
            // then, and a bad name still fails the path.
            if (!names.empty()) {
                names.pop_back();
            }
        } else if (!component.empty() && component != ".") {
            FatResult<FatShortName> name = fatShortName(component);
            if (!name.ok()) {
                return fatFailure<std::vector<FatShortName>>(name.error);
            }
            names.push_back(name.value);
        }
        at += 1;
        start = at;
    }
    return {FatError::None, std::move(names)};
}

// The directory a path names (the root for an empty path).
FatResult<DirectoryId> resolveDirectory(FatVolume& volume, std::string_view path) {
    FatResult<ResolvedPath> place = resolvePath(volume, path);
    // Success for the root and failure share this return: the error is None in the first case, and
    // in the second the directory beside it means nothing.
    if (!place.ok() || place.value.isRoot) {
        return {place.error, kRootDirectory};
    }
    FatResult<FoundEntry> found = findEntry(volume, place.value.parent, place.value.name);
    if (!found.ok()) {
        // Here the last name of the path stands for a directory to go into, so its absence is
        // reported as a missing path and not as a missing file.
        return fatFailure<DirectoryId>(found.error == FatError::NotFound ? FatError::PathNotFound
                                                                         : found.error);
    }
    return enterDirectory(volume, found.value.slot.bytes);
}

// The entry a path names, as a file or directory of its own (not the root).
FatResult<FoundEntry> findPath(FatVolume& volume, std::string_view path, FatError forRoot) {
    // The root has no entry to return, so the caller picks the error for it: fatRemoveFile passes
    // IsDirectory, while fatSetAttributes and fatRemoveDirectory pass AccessDenied.
    FatResult<ResolvedPath> place = resolvePath(volume, path);
    if (!place.ok()) {
        return fatFailure<FoundEntry>(place.error);
    }
    if (place.value.isRoot) {
        return fatFailure<FoundEntry>(forRoot);
    }
    return findEntry(volume, place.value.parent, place.value.name);
}

bool matchesMask(std::uint8_t attributes, std::uint8_t mask) {
    // A label is found when the mask has its bit, whatever its other attributes are, so the rules
    // below do not apply to it.
    if ((attributes & kAttributeVolumeLabel) != 0) {
        return (mask & kAttributeVolumeLabel) != 0;
    }
    if (mask == kAttributeVolumeLabel) {
        return false;  // a search for the label alone
    }
    constexpr std::uint8_t kExclusive = kAttributeHidden | kAttributeSystem | kAttributeDirectory;
    // Hidden, system and directory entries have to be asked for; other attributes, such as
    // read-only, do not keep an entry out. A hidden file (0x02) fails under the mask 0x10, since
    // 0x02 is left over, and passes under 0x12.
    return (attributes & kExclusive & ~mask) == 0;
}

// True when the directory holds nothing but "." and "..".
FatResult<bool> isEmptyDirectory(FatVolume& volume, DirectoryId directory) {
    DirectoryCursor cursor;
    if (FatError error = openCursor(volume, directory, 0, cursor); error != FatError::None) {
        return fatFailure<bool>(error);
    }
    DirectorySlot slot;
    for (;;) {
        FatResult<bool> more = nextSlot(volume, cursor, slot);
        if (!more.ok() || !more.value) {
            // Reaching the end without a find means empty, so ok() serves as the answer too: true
            // at the end of the walk, false beside a read error.
            return {more.error, more.ok()};
        }
        if (!isFreeSlot(slot.bytes) && !isLongNameSlot(slot.bytes) && !isDotEntry(slot.bytes)) {
            return {FatError::None, false};
        }
    }
}

// Keeps a directory's end mark behind the slot after it was taken: without it, whatever stood
// past the old end would become entries.
FatError keepEndMark(FatVolume& volume, const DirectoryCursor& cursor, std::uint64_t taken) {
    // In the last slot there is nothing behind to guard: the walk ends at slotCount without a
    // mark.
    if (taken + 1 >= cursor.slotCount) {
        return FatError::None;
    }
    std::uint64_t offset = slotOffset(volume, cursor, taken + 1);
    FatResult<EntryBytes> next = readSlot(volume, offset);
    // When the next slot already holds the end mark, next.error is None and this returns success
    // without a write.
    if (!next.ok() || next.value[0] == kEndMark) {
        return next.error;
    }
    // This is written while the taken slot still holds its own end mark, so the directory reads
    // the same until the caller fills that slot. The first byte is enough to end a walk; the rest
    // of the old entry stays behind it.
    next.value[0] = kEndMark;
    return writeSlot(volume, offset, next.value);
}

// Adds a zeroed cluster to the end of a full subdirectory.
FatResult<std::uint64_t> growDirectory(FatVolume& volume, const DirectoryCursor& cursor) {
    FatResult<std::uint32_t> cluster = allocateCluster(volume, 0);
    if (!cluster.ok()) {
        return fatFailure<std::uint64_t>(cluster.error);
    }
    // The cluster is zeroed before it is linked, as its old contents would otherwise be read as
    // directory entries. On failure nothing points at it yet, so it can simply be given back.
    if (FatError error = zeroCluster(volume, cluster.value); error != FatError::None) {
        setFatEntry(volume, cluster.value, 0);
        return fatFailure<std::uint64_t>(error);
    }
    setFatEntry(volume, cursor.clusters.back(), cluster.value);
    // A zeroed cluster at the directory's end: sound whether or not an entry goes into it.
    if (FatError error = flushPrimary(volume); error != FatError::None) {
        return fatFailure<std::uint64_t>(error);
    }
    // The new entry goes into the first slot of the new cluster. The zeros behind it already read
    // as end marks, so keepEndMark is not needed on this way.
    return {FatError::None, clusterOffset(volume, cluster.value)};
}

// A new directory's first sector: "." for itself and ".." for its parent (0 for the root).
FatError writeDotEntries(FatVolume& volume, std::uint32_t cluster, DirectoryId parent,
                         FatTimestamp stamp) {
    EntryBytes dot = newEntry(dotName(1), kAttributeDirectory, stamp, cluster);
    EntryBytes dotDot = newEntry(dotName(2), kAttributeDirectory, stamp, parent);
    // The cluster must have been zeroed before: writeSlot changes 32 bytes of a sector and keeps
    // the others, and the zero in the third slot is what ends the new directory.
    std::uint64_t start = clusterOffset(volume, cluster);
    if (FatError error = writeSlot(volume, start, dot); error != FatError::None) {
        return error;
    }
    return writeSlot(volume, start + kEntrySize, dotDot);
}

// The entry a rename replaces, checked: a file that may go, and its clusters.
struct ReplacedEntry {
    // Empty when the target name is free; then there are no clusters to let go either.
    std::optional<DirectorySlot> slot;
    std::vector<std::uint32_t> clusters;
};

FatResult<ReplacedEntry> checkRenameTarget(FatVolume& volume, const ResolvedPath& target,
                                           bool sourceIsDirectory, bool replaceExisting) {
    FatResult<FoundEntry> found = findEntry(volume, target.parent, target.name);
    // A missing target is the plain case of a rename and not an error. Other failures of the
    // search still stop it.
    if (found.error == FatError::NotFound) {
        return {FatError::None, {}};
    }
    if (!found.ok()) {
        return fatFailure<ReplacedEntry>(found.error);
    }
    const EntryBytes& bytes = found.value.slot.bytes;
    if (!replaceExisting) {
        return fatFailure<ReplacedEntry>(FatError::Exists);
    }
    if ((attributesOf(bytes) & kAttributeDirectory) != 0) {
        return fatFailure<ReplacedEntry>(FatError::IsDirectory);
    }
    // A directory cannot take the place of a file, and a file that is read-only or open is not
    // replaced. Open files are known by the volume offset of their entry.
    if (sourceIsDirectory || (attributesOf(bytes) & kAttributeReadOnly) != 0 ||
        isFileOpen(volume, found.value.slot.offset)) {
        return fatFailure<ReplacedEntry>(FatError::AccessDenied);
    }
    // The chain is collected while nothing has been written, so a damaged one stops the rename
    // with both entries as they were.
    FatResult<std::vector<std::uint32_t>> chain = clusterChain(volume, entryCluster(bytes));
    if (!chain.ok()) {
        return fatFailure<ReplacedEntry>(chain.error);
    }
    return {FatError::None, {found.value.slot, std::move(chain.value)}};
}

// Moves a file's entry into another directory: the old entry goes before the new one is
// written, so that an interrupted move never leaves two entries sharing clusters.
FatError moveEntry(FatVolume& volume, const FoundEntry& source, const ResolvedPath& target,
                   const ReplacedEntry& replaced) {
    std::uint64_t offset = 0;
    // A replaced entry lends its slot, and the moved entry overwrites it in one sector write. Its
    // long name has to go first, or it would stand in front of the moved entry as if it belonged
    // to it.
    if (replaced.slot) {
        offset = replaced.slot->offset;
        if (FatError error = deleteLongName(volume, *replaced.slot); error != FatError::None) {
            return error;
        }
    } else {
        // The slot is claimed before the old entry is deleted, so a full root directory or a full
        // volume fails the move while the file still has its entry.
        FatResult<std::uint64_t> claimed = claimSlot(volume, target.parent);
        if (!claimed.ok()) {
            return claimed.error;
        }
        offset = claimed.value;
    }
    if (FatError error = deleteSlot(volume, source.slot); error != FatError::None) {
        return error;
    }
    // Size, time, attributes and first cluster move along with the bytes read before the deletion;
    // the name is the one part that changes.
    EntryBytes moved = source.slot.bytes;
    setEntryName(moved, target.name);
    return writeSlot(volume, offset, moved);
}

// Renames in place; a replaced entry is deleted first.
FatError renameInPlace(FatVolume& volume, const FoundEntry& source, const ResolvedPath& target,
                       const ReplacedEntry& replaced) {
    // Deleting the replaced entry first keeps the directory from holding two entries of the same
    // name between the writes.
    if (replaced.slot) {
        if (FatError error = deleteSlot(volume, *replaced.slot); error != FatError::None) {
            return error;
        }
    }
    // The long name was made for the old short name; it goes with it.
    if (FatError error = deleteLongName(volume, source.slot); error != FatError::None) {
        return error;
    }
    EntryBytes renamed = source.slot.bytes;
    setEntryName(renamed, target.name);
    // The entry stays in its slot, which is why fatRename allows this for an open file: files are
    // tracked by the offset of their entry.
    return writeSlot(volume, source.slot.offset, renamed);
}

// Removes an entry and frees its chain: the other FAT copies let the chain go first, then the
// entry goes, then the first copy frees it.
FatError removeEntry(FatVolume& volume, const DirectorySlot& slot,
                     std::span<const std::uint32_t> chain) {
    // The chain must have been read before the entry goes, since the entry is what leads to it.
    // With an empty chain the announcement does nothing and just the entry is deleted.
    if (FatError error = announceInBackups(volume, releasing(chain)); error != FatError::None) {
        return error;
    }
    if (FatError error = deleteSlot(volume, slot); error != FatError::None) {
        (void)settleFat(volume);  // the copies alike again: nothing was let go
        return error;
    }
    // The clusters are let go in memory after the entry is gone from the directory. Freed earlier,
    // they could reach the first FAT copy while an entry still names them.
    freeClusters(volume, chain);
    return settleFat(volume);
}

}  // namespace

// --- Names ---

namespace {

// Characters DOS does not take in a file name, besides control characters.
bool isForbiddenNameByte(std::uint8_t byte) {
    // The control-character test comes first for a reason: strchr also finds the terminating zero
    // of its string. A space is not in the list, so names with a space inside are taken.
    return byte < 0x20 || byte == 0x7F || std::strchr("\"*+,/:;<=>?[]|\\", byte) != nullptr;
}

// Turns text into the eleven bytes of a directory name: upper case, padded with spaces, without
// the dot. "readme.txt" becomes "README", two spaces and "TXT". As a pattern, "AB*.C?" becomes
// "AB", six question marks, "C?" and a space. Names that do not fit are refused, not cut.
FatResult<FatShortName> convertName(std::string_view text, bool pattern) {
    FatShortName name;
    name.fill(' ');
    std::size_t part = 0;    // 0 the name, 8 the extension
    std::size_t length = 0;  // bytes in the current part
    std::size_t partLimit = 8;
    bool skipToDot = false;  // after a '*': the rest of the part is already '?'
    bool sawDot = false;
    for (std::size_t at = 0; at < text.size();) {
        std::size_t charLength = shiftJisCharLength(text, at);
        auto byte = static_cast<std::uint8_t>(text[at]);
        if (charLength == 1 && byte == '.') {
            // Refuses a second dot and a dot with no name before it. A dot at the end passes: "A."
            // gives the same bytes as "A".
            if (sawDot || length == 0) {
                return fatFailure<FatShortName>(FatError::InvalidName);
            }
            sawDot = true;
            part = 8;
            partLimit = 3;
            length = 0;
            skipToDot = false;
            ++at;
            continue;
        }
        if (charLength == 1 && pattern && byte == '*') {
            // Fills what is left of the part, so "AB*" gets six question marks. Characters between
            // the star and the next dot are still checked for validity but no longer stored.
            std::fill(name.begin() + static_cast<std::ptrdiff_t>(part + length),
                      name.begin() + static_cast<std::ptrdiff_t>(part + partLimit), '?');
            length = partLimit;
            skipToDot = true;
            ++at;
            continue;
        }
        bool wildcard = charLength == 1 && pattern && byte == '?';
        // In a pattern, "*" and "?" are dealt with before this test; in a plain name they reach it
        // and are refused as forbidden characters. A space is refused here as the first byte of
        // the name.
        if ((charLength == 1 && !wildcard && isForbiddenNameByte(byte)) ||
            (byte == ' ' && length == 0 && part == 0)) {
            return fatFailure<FatShortName>(FatError::InvalidName);
        }
        if (!skipToDot) {
            // A character has to fit whole: a double-byte one after seven bytes of the name would
            // make nine, more than eight, and fails the name instead of being split.
            if (length + charLength > partLimit) {
                return fatFailure<FatShortName>(FatError::InvalidName);
            }
            for (std::size_t i = 0; i < charLength; ++i) {
                auto stored = static_cast<std::uint8_t>(text[at + i]);
                if (charLength == 1 && stored >= 'a' && stored <= 'z') {
                    stored = static_cast<std::uint8_t>(stored - 'a' + 'A');
                }
                name[part + length++] = stored;
            }
        }
        at += charLength;
    }
    if (name[0] == ' ') {
        return fatFailure<FatShortName>(FatError::InvalidName);
    }
    return {FatError::None, name};
}

}  // namespace

FatResult<FatShortName> fatShortName(std::string_view name) {
    if (name.empty()) {
        return fatFailure<FatShortName>(FatError::InvalidName);
    }
    return convertName(name, false);
}

FatResult<FatShortName> fatShortNamePattern(std::string_view pattern) {
    // convertName would refuse the leading dot, so these two are built by hand. They let a search
    // find the dot entries of a subdirectory, which fatFindNext does not leave out.
    if (pattern == "." || pattern == "..") {
        FatShortName dots;
        dots.fill(' ');
        std::fill_n(dots.begin(), pattern.size(), '.');
        return {FatError::None, dots};
    }
    if (pattern.empty()) {
        return fatFailure<FatShortName>(FatError::InvalidName);
    }
    return convertName(pattern, true);
}

std::string fatDisplayName(const FatShortName& name) {
    std::string base(reinterpret_cast<const char*>(name.data()), 8);
    std::string extension(reinterpret_cast<const char*>(name.data() + 8), 3);
    // Just the padding at the end is dropped; spaces inside a name stay. A name with a blank
    // extension gets no dot, so the entry ".." reads as "..".
    while (!base.empty() && base.back() == ' ') {
        base.pop_back();
    }
    while (!extension.empty() && extension.back() == ' ') {
        extension.pop_back();
    }
    return extension.empty() ? base : base + "." + extension;
}

bool fatNameMatches(const FatShortName& pattern, const FatShortName& name) {
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        if (pattern[i] != '?' && pattern[i] != name[i]) {
            return false;
        }
    }
    return true;
}

namespace fat_internal {

bool isFreeSlot(const EntryBytes& bytes) {
    return bytes[0] == kEndMark || bytes[0] == kDeletedMark;
}

bool isEndSlot(const EntryBytes& bytes) {
    return bytes[0] == kEndMark;
}

bool isLongNameSlot(const EntryBytes& bytes) {
    // Deleting a slot changes its first byte and leaves the attributes, so a deleted long-name
    // part still passes this test. Where that matters, isFreeSlot has to be asked as well.
    return (bytes[kEntryAttributes] & 0x3F) == kAttributeLongName;
}

std::uint32_t entryCluster(const EntryBytes& bytes) {
    return readLe16(&bytes[kEntryCluster]);
}

void setEntryCluster(EntryBytes& bytes, std::uint32_t cluster) {
    // The field holds 16 bits, so a cluster number has to fit them. Zero stands for no cluster in
    // a file's entry and for the root in a "..\" entry.
    writeLe16(&bytes[kEntryCluster], static_cast<std::uint16_t>(cluster));
}

void setEntrySize(EntryBytes& bytes, std::uint32_t size) {
    writeLe32(&bytes[kEntrySizeField], size);
}

FatTimestamp entryStamp(const EntryBytes& bytes) {
    return {static_cast<std::uint16_t>(readLe16(&bytes[kEntryDate])),
            static_cast<std::uint16_t>(readLe16(&bytes[kEntryTime]))};
}

void setEntryStamp(EntryBytes& bytes, FatTimestamp stamp) {
    writeLe16(&bytes[kEntryTime], stamp.time);
    writeLe16(&bytes[kEntryDate], stamp.date);
}

std::uint8_t entryAttributes(const EntryBytes& bytes) {
    return attributesOf(bytes);
}

void setEntryAttributes(EntryBytes& bytes, std::uint8_t attributes) {
    bytes[kEntryAttributes] = attributes;
}

std::uint32_t entrySize(const EntryBytes& bytes) {
    return entryInfo(bytes).size;
}

EntryBytes newEntry(const FatShortName& name, std::uint8_t attributes, FatTimestamp stamp,
                    std::uint32_t firstCluster) {
    // Fields not set below stay zero, the size among them. That suits a directory; for a file,
    // setEntrySize has to follow.
    EntryBytes bytes{};
    setEntryName(bytes, name);
    bytes[kEntryAttributes] = attributes;
    setEntryStamp(bytes, stamp);
    setEntryCluster(bytes, firstCluster);
    return bytes;
}

FatResult<EntryBytes> readSlot(FatVolume& volume, std::uint64_t offset) {
    std::uint32_t sectorSize = volume.layout.bytesPerSector;
    std::vector<std::uint8_t> sector(sectorSize);
    // Rounds down to the sector the entry lies in: with 512-byte sectors, offset 1312 gives a
    // start of 1024 and an entry 288 bytes into it.
    std::uint64_t start = offset - offset % sectorSize;
    if (FatError error = deviceRead(volume, start, sector.data(), sector.size());
        error != FatError::None) {
        return fatFailure<EntryBytes>(error);
    }
    EntryBytes bytes;
    std::copy_n(sector.begin() + static_cast<std::ptrdiff_t>(offset - start), kEntrySize,
                bytes.begin());
    return {FatError::None, bytes};
}

// Directory entries are written a whole sector at a time, as a diskette takes them.
FatError writeSlot(FatVolume& volume, std::uint64_t offset, const EntryBytes& bytes) {
    std::uint32_t sectorSize = volume.layout.bytesPerSector;
    std::vector<std::uint8_t> sector(sectorSize);
    std::uint64_t start = offset - offset % sectorSize;
    // The sector is read anew so that its other entries go back unchanged. A DirectoryCursor that
    // holds this sector in its own buffer does not see the write and keeps showing the old bytes
    // until it moves to another sector.
    if (FatError error = deviceRead(volume, start, sector.data(), sector.size());
        error != FatError::None) {
        return error;
    }
    std::copy(bytes.begin(), bytes.end(),
              sector.begin() + static_cast<std::ptrdiff_t>(offset - start));
    return deviceWrite(volume, start, sector.data(), sector.size());
}

FatError openCursor(FatVolume& volume, DirectoryId directory, std::uint64_t startIndex,
                    DirectoryCursor& cursor) {
    cursor = DirectoryCursor{};
    cursor.directory = directory;
    if (directory == kRootDirectory) {
        cursor.slotCount = volume.layout.rootEntries;
    } else {
        FatResult<std::vector<std::uint32_t>> chain = clusterChain(volume, directory);
        if (!chain.ok()) {
            return chain.error;
        }
        cursor.clusters = std::move(chain.value);
        cursor.slotCount =
            cursor.clusters.size() * std::uint64_t{volume.layout.clusterBytes / kEntrySize};
    }
    // A walk that starts in the middle knows nothing of long-name parts before that point.
    // fatFindNext starts right behind the entry it last gave, so the parts of the next one are
    // still ahead. An index past the end makes the first nextSlot report the end.
    cursor.index = startIndex;
    cursor.sector.assign(volume.layout.bytesPerSector, 0);
    return FatError::None;
}

// Gives slots as they come, free ones and long-name parts included, and leaves the choice to the
// caller. The slot with the end mark is given once with true, because claimSlot needs its place;
// the call after it returns false.
FatResult<bool> nextSlot(FatVolume& volume, DirectoryCursor& cursor, DirectorySlot& slot) {
    if (cursor.ended || cursor.index >= cursor.slotCount) {
        return {FatError::None, false};
    }
    std::uint64_t offset = slotOffset(volume, cursor, cursor.index);
    std::uint64_t sectorStart = offset - offset % volume.layout.bytesPerSector;
    // One sector is kept in the cursor, so with 512-byte sectors the device is read once for 16
    // slots.
    if (sectorStart != cursor.sectorOffset) {
        FatError error =
            deviceRead(volume, sectorStart, cursor.sector.data(), cursor.sector.size());
        if (error != FatError::None) {
            return fatFailure<bool>(error);
        }
        cursor.sectorOffset = sectorStart;
    }
    std::copy_n(cursor.sector.begin() + static_cast<std::ptrdiff_t>(offset - sectorStart),
                kEntrySize, slot.bytes.begin());
    slot.offset = offset;
    slot.index = cursor.index++;
    slot.longNameSlots.clear();
    if (isEndSlot(slot.bytes)) {
        cursor.ended = true;
    } else if (isLongNameSlot(slot.bytes) && !isFreeSlot(slot.bytes)) {
        // At the limit the oldest offset is dropped, which keeps the parts nearest to the short
        // entry. Without a limit, a damaged directory full of long-name slots would let the list
        // grow on and on.
        if (cursor.pendingLongName.size() == kMaxLongNameSlots) {
            cursor.pendingLongName.erase(cursor.pendingLongName.begin());
        }
        cursor.pendingLongName.push_back(offset);
        // Returns before the clear below, so the parts gathered so far wait for the next slot.
        return {FatError::None, true};
    } else {
        // The parts go to the slot right behind them, even a deleted one. That way, left-over
        // parts before a deleted entry are not credited to the next live entry, which would delete
        // them with it.
        slot.longNameSlots.swap(cursor.pendingLongName);
    }
    cursor.pendingLongName.clear();
    return {FatError::None, true};
}

FatResult<FoundEntry> findEntry(FatVolume& volume, DirectoryId directory,
                                const FatShortName& name) {
    DirectoryCursor cursor;
    if (FatError error = openCursor(volume, directory, 0, cursor); error != FatError::None) {
        return fatFailure<FoundEntry>(error);
    }
    DirectorySlot slot;
    for (;;) {
        FatResult<bool> more = nextSlot(volume, cursor, slot);
        if (!more.ok()) {
            return fatFailure<FoundEntry>(more.error);
        }
        if (!more.value) {
            return fatFailure<FoundEntry>(FatError::NotFound);
        }
        // The name has to be upper-cased already, as fatShortName returns it, since just the
        // stored side is folded here. Dot entries are passed over because pathNames has settled
        // "." and ".." from the text alone.
        if (isNamedEntry(slot.bytes) && !isDotEntry(slot.bytes) && foldedName(slot.bytes) == name) {
            return {FatError::None, {slot, name}};
        }
    }
}

FatResult<ResolvedPath> resolvePath(FatVolume& volume, std::string_view path) {
    FatResult<std::vector<FatShortName>> names = pathNames(path);
    if (!names.ok()) {
        return fatFailure<ResolvedPath>(names.error);
    }
    ResolvedPath place;
    if (names.value.empty()) {
        place.isRoot = true;
        return {FatError::None, place};
    }
    // Goes through the names but the last: for A\B\C it looks up A and B and returns C as the
    // name. Whether C exists is left to the caller, which may be about to create it. A file on the
    // way gives NotDirectory.
    for (std::size_t i = 0; i + 1 < names.value.size(); ++i) {
        FatResult<FoundEntry> found = findEntry(volume, place.parent, names.value[i]);
        if (!found.ok()) {
            return fatFailure<ResolvedPath>(
                found.error == FatError::NotFound ? FatError::PathNotFound : found.error);
        }
        FatResult<DirectoryId> directory = enterDirectory(volume, found.value.slot.bytes);
        if (!directory.ok()) {
            return fatFailure<ResolvedPath>(directory.error);
        }
        place.parent = directory.value;
    }
    place.name = names.value.back();
    return {FatError::None, place};
}

// Finds a place for a new entry without marking it as taken, so the caller must write the entry
// before it claims another slot. The first deleted slot or the end slot is used, whichever comes
// first.
FatResult<std::uint64_t> claimSlot(FatVolume& volume, DirectoryId directory) {
    DirectoryCursor cursor;
    if (FatError error = openCursor(volume, directory, 0, cursor); error != FatError::None) {
        return fatFailure<std::uint64_t>(error);
    }
    DirectorySlot slot;
    for (;;) {
        FatResult<bool> more = nextSlot(volume, cursor, slot);
        if (!more.ok()) {
            return fatFailure<std::uint64_t>(more.error);
        }
        if (!more.value) {
            break;
        }
        if (isEndSlot(slot.bytes)) {
            // The end slot is about to be overwritten, so the mark is moved one slot on first. A
            // deleted slot, below, needs no such step, since the directory goes on behind it.
            FatError error = keepEndMark(volume, cursor, slot.index);
            return {error, slot.offset};
        }
        if (slot.bytes[0] == kDeletedMark) {
            return {FatError::None, slot.offset};
        }
    }
    // The root has a fixed number of slots and no chain to extend; a subdirectory gets another
    // cluster instead.
    if (directory == kRootDirectory) {
        return fatFailure<std::uint64_t>(FatError::RootFull);
    }
    return growDirectory(volume, cursor);
}

}  // namespace fat_internal

FatResult<FatEntryInfo> fatStat(FatVolume& volume, std::string_view path) {
    if (FatError error = checkMounted(volume); error != FatError::None) {
        return fatFailure<FatEntryInfo>(error);
    }
    FatResult<ResolvedPath> place = resolvePath(volume, path);
    // Covers the root and a failed path in one return. After a failure the information is still
    // the root's, so the error has to be looked at first.
    if (!place.ok() || place.value.isRoot) {
        return {place.error, rootInfo()};
    }
    FatResult<FoundEntry> found = findEntry(volume, place.value.parent, place.value.name);
    if (!found.ok()) {
        return fatFailure<FatEntryInfo>(found.error);
    }
    return {FatError::None, entryInfo(found.value.slot.bytes)};
}

FatResult<std::vector<FatEntryInfo>> fatListDirectory(FatVolume& volume, std::string_view path) {
    using Listing = std::vector<FatEntryInfo>;
    if (FatError error = checkMounted(volume); error != FatError::None) {
        return fatFailure<Listing>(error);
    }
    FatResult<DirectoryId> directory = resolveDirectory(volume, path);
    if (!directory.ok()) {
        return fatFailure<Listing>(directory.error);
    }
    DirectoryCursor cursor;
    if (FatError error = openCursor(volume, directory.value, 0, cursor); error != FatError::None) {
        return fatFailure<Listing>(error);
    }
    Listing entries;
    DirectorySlot slot;
    for (;;) {
        FatResult<bool> more = nextSlot(volume, cursor, slot);
        if (!more.ok()) {
            // A read error part way gives up the entries gathered so far; a caller does not get a
            // listing that is silently short.
            return fatFailure<Listing>(more.error);
        }
        if (!more.value) {
            return {FatError::None, std::move(entries)};
        }
        if (isNamedEntry(slot.bytes) && !isDotEntry(slot.bytes)) {
            entries.push_back(entryInfo(slot.bytes));
        }
    }
}

FatResult<FatEntryInfo> fatFindFirst(FatVolume& volume, std::string_view pattern, std::uint8_t mask,
                                     FatSearch& search) {
    search = FatSearch{};
    if (FatError error = checkMounted(volume); error != FatError::None) {
        return fatFailure<FatEntryInfo>(error);
    }
    std::string_view name = dosFileNamePart(pattern);
    // The directory part keeps its closing separator, which pathNames drops as an empty name:
    // "SUB\*.TXT" is split into "SUB\" and "*.TXT". A pattern without a directory part searches
    // the root.
    FatResult<DirectoryId> directory =
        resolveDirectory(volume, pattern.substr(0, pattern.size() - name.size()));
    if (!directory.ok()) {
        return fatFailure<FatEntryInfo>(
            directory.error == FatError::NotFound ? FatError::PathNotFound : directory.error);
    }
    FatResult<FatShortName> wanted = fatShortNamePattern(name);
    if (!wanted.ok()) {
        return fatFailure<FatEntryInfo>(wanted.error);
    }
    search.generation = volume.generation;
    search.directory = directory.value;
    search.pattern = wanted.value;
    search.mask = mask;
    return fatFindNext(volume, search);
}

// A search is no more than a slot index: the directory is opened again on each call and read as it
// stands then. Deleting the entry just found does not upset it, since entries keep their slots.
FatResult<FatEntryInfo> fatFindNext(FatVolume& volume, FatSearch& search) {
    if (FatError error = checkMounted(volume); error != FatError::None) {
        return fatFailure<FatEntryInfo>(error);
    }
    // The directory is remembered by its cluster number, which means nothing once the volume's
    // generation has changed, so such a search is refused.
    if (search.generation != volume.generation) {
        return fatFailure<FatEntryInfo>(FatError::InvalidHandle);
    }
    DirectoryCursor cursor;
    FatError opened = openCursor(volume, search.directory, search.nextIndex, cursor);
    if (opened != FatError::None) {
        return fatFailure<FatEntryInfo>(opened);
    }
    DirectorySlot slot;
    for (;;) {
        FatResult<bool> more = nextSlot(volume, cursor, slot);
        if (!more.ok()) {
            return fatFailure<FatEntryInfo>(more.error);
        }
        if (!more.value) {
            // Puts the index behind the last slot, so a further call ends at once and does not
            // walk the free slots again. The limit keeps the count within the 32-bit index.
            search.nextIndex =
                static_cast<std::uint32_t>(std::min<std::uint64_t>(cursor.slotCount, UINT32_MAX));
            return fatFailure<FatEntryInfo>(FatError::NotFound);
        }
        const EntryBytes& bytes = slot.bytes;
        // Long-name parts are ruled out before the mask is asked, as their label bit would pass
        // them for labels. The dot entries are kept, unlike in fatListDirectory, so "*.*" with
        // directories in the mask finds them too.
        if (!isFreeSlot(bytes) && !isLongNameSlot(bytes) &&
            matchesMask(attributesOf(bytes), search.mask) &&
            fatNameMatches(search.pattern, foldedName(bytes))) {
            search.nextIndex = static_cast<std::uint32_t>(slot.index + 1);
            return {FatError::None, entryInfo(bytes)};
        }
    }
}

FatResult<std::uint8_t> fatGetAttributes(FatVolume& volume, std::string_view path) {
    FatResult<FatEntryInfo> info = fatStat(volume, path);
    return {info.error, info.value.attributes};
}

FatError fatSetAttributes(FatVolume& volume, std::string_view path, std::uint8_t attributes) {
    if (FatError error = checkWritable(volume); error != FatError::None) {
        return error;
    }
    if ((attributes & ~kAttributesSettable) != 0) {
        return FatError::AccessDenied;
    }
    FatResult<FoundEntry> found = findPath(volume, path, FatError::AccessDenied);
    if (!found.ok()) {
        return found.error;
    }
    EntryBytes bytes = found.value.slot.bytes;
    constexpr std::uint8_t kKept = kAttributeDirectory | kAttributeVolumeLabel;
    // The directory and label bits come from the entry and the rest from the caller: a read-only
    // directory, 0x11, set to 0 becomes 0x10. Losing the directory bit would turn its entries into
    // file data.
    bytes[kEntryAttributes] =
        static_cast<std::uint8_t>((bytes[kEntryAttributes] & kKept) | attributes);
    return writeSlot(volume, found.value.slot.offset, bytes);
}

FatError fatMakeDirectory(FatVolume& volume, std::string_view path) {
    if (FatError error = checkWritable(volume); error != FatError::None) {
        return error;
    }
    FatResult<ResolvedPath> place = resolvePath(volume, path);
    if (!place.ok() || place.value.isRoot) {
        return place.ok() ? FatError::Exists : place.error;
    }
    const ResolvedPath& target = place.value;
    FatResult<FoundEntry> existing = findEntry(volume, target.parent, target.name);
    // NotFound is the one result that lets the work go on: a find means the name is taken, and
    // another error means the directory could not be searched.
    if (existing.error != FatError::NotFound) {
        return existing.ok() ? FatError::Exists : existing.error;
    }
    FatResult<std::uint64_t> slot = claimSlot(volume, target.parent);
    if (!slot.ok()) {
        return slot.error;
    }
    FatResult<std::uint32_t> cluster = allocateCluster(volume, 0);
    // From here on the first error skips the remaining steps and falls through to the clean-up
    // below, which has to run in either case.
    FatError error = cluster.error;
    FatTimestamp stamp = now(volume);
    if (error == FatError::None) {
        error = zeroCluster(volume, cluster.value);
    }
    if (error == FatError::None) {
        error = writeDotEntries(volume, cluster.value, target.parent, stamp);
    }
    // The cluster is taken on disk before an entry points at it.
    if (error == FatError::None) {
        error = flushPrimary(volume);
    }
    if (error == FatError::None) {
        error = writeSlot(volume, slot.value,
                          newEntry(target.name, kAttributeDirectory, stamp, cluster.value));
    }
    // Without an entry the new cluster would be lost, so it is given back in memory before
    // settleFat brings the copies up to date. When the allocation itself failed there is nothing
    // to give back.
    if (error != FatError::None && cluster.ok()) {
        setFatEntry(volume, cluster.value, 0);
    }
    // Every copy alike, also after a failure: a directory grown for the entry stays.
    FatError settled = settleFat(volume);
    return error != FatError::None ? error : settled;
}

FatError fatRemoveDirectory(FatVolume& volume, std::string_view path) {
    if (FatError error = checkWritable(volume); error != FatError::None) {
        return error;
    }
    FatResult<FoundEntry> found = findPath(volume, path, FatError::AccessDenied);
    if (!found.ok()) {
        return found.error;
    }
    FatResult<DirectoryId> directory = enterDirectory(volume, found.value.slot.bytes);
    if (!directory.ok()) {
        return directory.error;
    }
    FatResult<bool> empty = isEmptyDirectory(volume, directory.value);
    // Two cases share this return: a directory that could not be read gives its own error, and one
    // that holds something gives NotEmpty.
    if (!empty.ok() || !empty.value) {
        return empty.ok() ? FatError::NotEmpty : empty.error;
    }
    FatResult<std::vector<std::uint32_t>> chain = clusterChain(volume, directory.value);
    if (!chain.ok()) {
        return chain.error;
    }
    return removeEntry(volume, found.value.slot, chain.value);
}

FatError fatRemoveFile(FatVolume& volume, std::string_view path) {
    if (FatError error = checkWritable(volume); error != FatError::None) {
        return error;
    }
    FatResult<FoundEntry> found = findPath(volume, path, FatError::IsDirectory);
    if (!found.ok()) {
        return found.error;
    }
    const DirectorySlot& slot = found.value.slot;
    if ((attributesOf(slot.bytes) & kAttributeDirectory) != 0) {
        return FatError::IsDirectory;
    }
    // An open file would be left with clusters that another file may take, so it is not removed.
    if ((attributesOf(slot.bytes) & kAttributeReadOnly) != 0 || isFileOpen(volume, slot.offset)) {
        return FatError::AccessDenied;
    }
    FatResult<std::vector<std::uint32_t>> chain = clusterChain(volume, entryCluster(slot.bytes));
    if (!chain.ok()) {
        return chain.error;
    }
    return removeEntry(volume, slot, chain.value);
}

FatError fatRename(FatVolume& volume, std::string_view from, std::string_view to,
                   bool replaceExisting) {
    if (FatError error = checkWritable(volume); error != FatError::None) {
        return error;
    }
    FatResult<ResolvedPath> sourcePlace = resolvePath(volume, from);
    FatResult<ResolvedPath> targetPlace = resolvePath(volume, to);
    if (!sourcePlace.ok() || !targetPlace.ok()) {
        return sourcePlace.ok() ? targetPlace.error : sourcePlace.error;
    }
    const ResolvedPath& sourcePath = sourcePlace.value;
    const ResolvedPath& targetPath = targetPlace.value;
    if (sourcePath.isRoot || targetPath.isRoot) {
        return FatError::AccessDenied;
    }
    FatResult<FoundEntry> source = findEntry(volume, sourcePath.parent, sourcePath.name);
    if (!source.ok()) {
        return source.error;
    }
    bool sameDirectory = sourcePath.parent == targetPath.parent;
    // Reached after the source was found, so renaming a missing file to its own name still fails.
    // Going on would find the source as its own target and refuse it or delete it.
    if (sameDirectory && sourcePath.name == targetPath.name) {
        return FatError::None;
    }
    bool sourceIsDirectory = (attributesOf(source.value.slot.bytes) & kAttributeDirectory) != 0;
    if (!sameDirectory && (sourceIsDirectory || isFileOpen(volume, source.value.slot.offset))) {
        return FatError::AccessDenied;  // a directory keeps its parent; an open file its entry
    }
    FatResult<ReplacedEntry> replaced =
        checkRenameTarget(volume, targetPath, sourceIsDirectory, replaceExisting);
    if (!replaced.ok()) {
        return replaced.error;
    }
    // The other copies show the replaced file's clusters let go, and a moved file's too while
    // it has no entry: a move cut short between its two entry writes is then repaired.
    std::vector<std::pair<std::uint32_t, std::uint32_t>> changes =
        releasing(replaced.value.clusters);
    // A rename within a directory rewrites the entry in its slot, so the file's own chain does not
    // have to be announced.
    if (!sameDirectory) {
        FatResult<std::vector<std::uint32_t>> moved =
            clusterChain(volume, entryCluster(source.value.slot.bytes));
        if (!moved.ok()) {
            return moved.error;
        }
        std::vector<std::pair<std::uint32_t, std::uint32_t>> more = releasing(moved.value);
        changes.insert(changes.end(), more.begin(), more.end());
    }
    // Up to here the rename has just read the volume, so each earlier return leaves it unchanged.
    // This is the first step that may write.
    if (FatError error = announceInBackups(volume, changes); error != FatError::None) {
        return error;
    }
    FatError error = sameDirectory ? renameInPlace(volume, source.value, targetPath, replaced.value)
                                   : moveEntry(volume, source.value, targetPath, replaced.value);
    if (error != FatError::None) {
        (void)settleFat(volume);  // the copies alike again: nothing was let go
        return error;
    }
    // Just the replaced file's clusters are freed. A moved file's chain was let go in the other
    // copies alone, and settleFat writes it back to them from the first copy's state.
    freeClusters(volume, replaced.value.clusters);
    return settleFat(volume);
}

}  // namespace regen
