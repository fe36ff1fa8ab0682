// The order of the writes that change a FAT volume, and the repair at mount of a change that a
// kill cut short.
//
// DOS wrote the FAT copies one after the other and kept no journal: a program killed in the
// middle of a change could leave lost clusters, copies that disagree, or an entry that names
// free clusters. Here a change keeps the volume sound at every moment but for what the next
// mount for writing repairs, and the FAT copies themselves tell that mount what to repair:
//
//   1. File data goes into clusters that no directory entry names and that every FAT copy on
//      the volume still shows free: they are taken in `fat`, in memory, and stay out of
//      `committed` (they are pending). A kill while a file is written leaves nothing behind.
//   2. Before a directory entry names new clusters, they go into `committed` and the first
//      copy takes them (flushPrimary); the other copies do not yet.
//   3. Before an entry stops naming clusters (a file replaced or removed, a chain cut short),
//      the other copies show them let go (announceInBackups); the first copy does not yet.
//   4. The directory entry is written, one sector: the moment the change takes place.
//   5. The first copy lets the old clusters go, and then every copy takes what the first holds
//      (settleFat).
//
// So the first copy always describes every chain an entry names, before the entry's write and
// after it (it holds both the old clusters and the new), and the copies differ exactly in the
// entries of a change under way. A mount for writing that finds them different walks the tree
// with the first copy: a cluster whose entries differ and that no entry reaches is freed, a
// file's chain that runs on past its size from a cluster whose entries differ is ended there,
// and every copy is written from the result; the repair itself is in the same order, so a kill
// during it is repaired the next time. A first copy that leaves a chain broken is no change of
// this program's: the second copy is tried the same way, and when neither describes the tree
// the volume is left as it is. A volume with one FAT copy has nothing to tell an unfinished
// change by: its writes keep the same order (lost clusters at worst, never an entry that names
// free ones), and it is not repaired.
#include <algorithm>
#include <deque>

#include "fat/fat_volume.h"

namespace regen {

using namespace fat_internal;

namespace {

std::uint64_t copyOffset(const FatVolume& volume, std::uint32_t copy, std::size_t sector) {
    const FatLayout& layout = volume.layout;
    return (layout.reservedSectors + std::uint64_t{copy} * layout.sectorsPerFat + sector) *
           layout.bytesPerSector;
}

bool sectorsDiffer(const FatVolume& volume, const std::vector<std::uint8_t>& a,
                   const std::vector<std::uint8_t>& b, std::size_t sector) {
    const std::size_t size = volume.layout.bytesPerSector;
    return !std::equal(a.begin() + static_cast<std::ptrdiff_t>(sector * size),
                       a.begin() + static_cast<std::ptrdiff_t>((sector + 1) * size),
                       b.begin() + static_cast<std::ptrdiff_t>(sector * size));
}

// Writes one sector of `table` to FAT copies [first, last).
FatError writeSector(FatVolume& volume, const std::vector<std::uint8_t>& table, std::size_t sector,
                     std::uint32_t first, std::uint32_t last) {
    const std::uint8_t* bytes = &table[sector * volume.layout.bytesPerSector];
    for (std::uint32_t copy = first; copy < last; ++copy) {
        if (FatError error = deviceWrite(volume, copyOffset(volume, copy, sector), bytes,
                                         volume.layout.bytesPerSector);
            error != FatError::None) {
            return error;
        }
    }
    return FatError::None;
}

// A device reports its write errors when synced.
FatError syncDevice(FatVolume& volume) {
    if (volume.blockDevice && !volume.host.sync(volume.file)) {
        return FatError::IoError;
    }
    return FatError::None;
}

// Brings copies [first, last), which hold `onDisk`, to `committed`: the sectors `stale` marks.
FatError writeChanged(FatVolume& volume, std::vector<std::uint8_t>& onDisk,
                      std::vector<bool>& stale, std::uint32_t first, std::uint32_t last) {
    bool wrote = false;
    for (std::size_t sector = 0; sector < stale.size() && first < last; ++sector) {
        if (!stale[sector]) {
            continue;
        }
        if (sectorsDiffer(volume, volume.committed, onDisk, sector)) {
            if (FatError error = writeSector(volume, volume.committed, sector, first, last);
                error != FatError::None) {
                return error;
            }
            const std::size_t size = volume.layout.bytesPerSector;
            std::copy_n(volume.committed.begin() + static_cast<std::ptrdiff_t>(sector * size), size,
                        onDisk.begin() + static_cast<std::ptrdiff_t>(sector * size));
            wrote = true;
        }
        stale[sector] = false;
    }
    return wrote ? syncDevice(volume) : FatError::None;
}

FatError flushBackups(FatVolume& volume) {
    return writeChanged(volume, volume.backupOnDisk, volume.backupStale, 1, volume.layout.fatCount);
}

// --- The repair of a change cut short ---

// What a walk of the tree with one FAT copy found.
struct TreeWalk {
    std::vector<bool> reached;         // clusters that an entry's chain takes
    std::vector<std::uint32_t> ended;  // clusters where a file's chain is to end
    bool sound = true;                 // every entry's chain lies on taken clusters
};

// Follows a directory's or file's chain from `first`, marking what it takes. A file's chain is
// followed as far as its size needs, and ended there when it runs on from a cluster whose
// entries differ between the copies (an extension cut short); past that it is left to itself.
void walkChain(const FatVolume& volume, const std::vector<bool>& differs, std::uint32_t first,
               std::optional<std::uint32_t> fileSize, TreeWalk& walk) {
    const std::uint64_t clusterBytes = volume.layout.clusterBytes;
    const std::uint64_t needed =
        fileSize ? std::max<std::uint64_t>(1, (*fileSize + clusterBytes - 1) / clusterBytes) : 0;
    std::uint32_t cluster = first;
    for (std::uint64_t taken = 1;; ++taken) {
        if (!isDataCluster(volume, cluster) || walk.reached[cluster]) {
            walk.sound = false;  // out of range, a loop, or a cluster two chains share
            return;
        }
        const std::uint32_t next = fatEntryValue(volume, cluster);
        if (next == 0) {
            walk.sound = false;  // an entry's chain on a free cluster
            return;
        }
        walk.reached[cluster] = true;
        if (isChainEnd(volume, next)) {
            return;
        }
        if (fileSize && taken == needed && differs[cluster]) {
            walk.ended.push_back(cluster);
            return;
        }
        cluster = next;
    }
}

// Walks every directory from the root with the FAT that `volume.fat` holds.
TreeWalk walkTree(FatVolume& volume, const std::vector<bool>& differs) {
    TreeWalk walk;
    walk.reached.assign(std::size_t{volume.layout.clusterCount} + 2, false);
    std::deque<DirectoryId> directories{kRootDirectory};
    while (!directories.empty() && walk.sound) {
        DirectoryCursor cursor;
        if (openCursor(volume, directories.front(), 0, cursor) != FatError::None) {
            walk.sound = false;
            break;
        }
        directories.pop_front();
        DirectorySlot slot;
        for (;;) {
            FatResult<bool> more = nextSlot(volume, cursor, slot);
            if (!more.ok()) {
                walk.sound = false;
            }
            if (!more.ok() || !more.value) {
                break;
            }
            const EntryBytes& bytes = slot.bytes;
            const std::uint32_t first = entryCluster(bytes);
            if (isFreeSlot(bytes) || isLongNameSlot(bytes) || bytes[0] == '.' || first == 0 ||
                (entryAttributes(bytes) & kAttributeVolumeLabel) != 0) {
                continue;
            }
            const bool directory = (entryAttributes(bytes) & kAttributeDirectory) != 0;
            walkChain(volume, differs, first,
                      directory ? std::nullopt : std::optional(entrySize(bytes)), walk);
            if (directory && walk.sound) {
                directories.push_back(first);  // its clusters are reached: it comes once
            }
        }
    }
    return walk;
}

// Takes the walk's result into `fat` and `committed`: the clusters of the unfinished change that
// nothing reaches are freed, the chains it extended are ended where their files end.
void applyWalk(FatVolume& volume, const std::vector<bool>& differs, const TreeWalk& walk) {
    for (std::uint32_t cluster = 2; cluster <= volume.layout.clusterCount + 1; ++cluster) {
        if (differs[cluster] && !walk.reached[cluster]) {
            setFatEntry(volume, cluster, 0);
        }
    }
    for (std::uint32_t cluster : walk.ended) {
        setFatEntry(volume, cluster, chainEndMark(volume));
    }
}

// Which clusters' entries differ between the first copy and any other.
std::vector<bool> differingClusters(const FatVolume& volume,
                                    const std::vector<std::vector<std::uint8_t>>& backups,
                                    bool& any) {
    std::vector<bool> differs(std::size_t{volume.layout.clusterCount} + 2, false);
    any = false;
    for (const auto& backup : backups) {
        if (backup == volume.primaryOnDisk) {
            continue;
        }
        any = true;
        for (std::uint32_t cluster = 0; cluster < differs.size(); ++cluster) {
            if (tableEntry(volume, volume.primaryOnDisk, cluster) !=
                tableEntry(volume, backup, cluster)) {
                differs[cluster] = true;
            }
        }
    }
    return differs;
}

// Repairs a change cut short: the first copy's view of the tree, else the second's, with the
// unfinished change taken back or completed; every copy written from it.
FatError repairCopies(FatVolume& volume, const std::vector<std::vector<std::uint8_t>>& backups,
                      const std::vector<bool>& differs) {
    for (std::size_t candidate = 0; candidate <= backups.size() && candidate <= 1; ++candidate) {
        volume.fat = candidate == 0 ? volume.primaryOnDisk : backups.front();
        volume.committed = volume.fat;
        TreeWalk walk = walkTree(volume, differs);
        if (!walk.sound) {
            continue;
        }
        applyWalk(volume, differs, walk);
        // Every sector of the first copy that differs, whichever copy the tree was read with.
        volume.primaryStale.assign(volume.primaryStale.size(), true);
        if (FatError error = flushPrimary(volume); error != FatError::None) {
            return error;
        }
        // Every sector of the other copies, whichever of them differed.
        const std::size_t sectors = volume.committed.size() / volume.layout.bytesPerSector;
        for (std::size_t sector = 0; sector < sectors; ++sector) {
            if (FatError error =
                    writeSector(volume, volume.committed, sector, 1, volume.layout.fatCount);
                error != FatError::None) {
                return error;
            }
        }
        volume.backupOnDisk = volume.committed;
        volume.backupStale.assign(volume.backupStale.size(), false);
        volume.repaired = true;
        return syncDevice(volume);
    }
    // Neither copy describes the tree: not a change of this program's to finish.
    volume.fat = volume.primaryOnDisk;
    volume.committed = volume.fat;
    volume.backupOnDisk = volume.fat;
    return FatError::None;
}

}  // namespace

namespace fat_internal {

void publishClusters(FatVolume& volume, std::span<const std::uint32_t> clusters) {
    for (std::uint32_t cluster : clusters) {
        volume.pendingClusters[cluster] = false;
        setCommittedEntry(volume, cluster, tableEntry(volume, volume.fat, cluster));
    }
}

std::vector<std::pair<std::uint32_t, std::uint32_t>> releasing(
    std::span<const std::uint32_t> clusters) {
    std::vector<std::pair<std::uint32_t, std::uint32_t>> changes;
    for (std::uint32_t cluster : clusters) {
        changes.emplace_back(cluster, 0);
    }
    return changes;
}

FatError flushPrimary(FatVolume& volume) {
    return writeChanged(volume, volume.primaryOnDisk, volume.primaryStale, 0,
                        std::min(volume.layout.fatCount, 1u));
}

FatError announceInBackups(FatVolume& volume,
                           std::span<const std::pair<std::uint32_t, std::uint32_t>> changes) {
    if (volume.layout.fatCount < 2 || changes.empty()) {
        return FatError::None;
    }
    // The first copy must hold every chain an entry names before the others let any go.
    if (FatError error = flushPrimary(volume); error != FatError::None) {
        return error;
    }
    std::vector<std::size_t> sectors;
    for (const auto& [cluster, value] : changes) {
        setTableEntry(volume, volume.backupOnDisk, cluster, value);
        const auto [first, second] = entrySectors(volume, cluster);
        sectors.insert(sectors.end(), {first, second});
    }
    std::sort(sectors.begin(), sectors.end());
    sectors.erase(std::unique(sectors.begin(), sectors.end()), sectors.end());
    for (std::size_t sector : sectors) {
        if (FatError error =
                writeSector(volume, volume.backupOnDisk, sector, 1, volume.layout.fatCount);
            error != FatError::None) {
            return error;
        }
        volume.backupStale[sector] = true;  // to take `committed` again when settled
    }
    return sectors.empty() ? FatError::None : syncDevice(volume);
}

FatError settleFat(FatVolume& volume) {
    if (FatError error = flushPrimary(volume); error != FatError::None) {
        return error;
    }
    return flushBackups(volume);
}

FatError loadFat(FatVolume& volume) {
    const FatLayout& layout = volume.layout;
    const std::uint64_t entries = std::uint64_t{layout.clusterCount} + 2;
    const std::uint64_t bytes = layout.type == FatType::Fat12 ? (entries * 3 + 1) / 2 : entries * 2;
    const std::uint64_t sectors = (bytes + layout.bytesPerSector - 1) / layout.bytesPerSector;
    const std::size_t size = static_cast<std::size_t>(sectors * layout.bytesPerSector);
    // Each copy as the volume holds it; the first that can be read is the FAT.
    std::vector<std::vector<std::uint8_t>> copies;
    std::optional<std::size_t> readable;
    for (std::uint32_t copy = 0; copy < layout.fatCount; ++copy) {
        std::vector<std::uint8_t> table(size, 0);
        if (deviceRead(volume, copyOffset(volume, copy, 0), table.data(), size) == FatError::None) {
            readable = readable.value_or(copy);
        } else {
            table.clear();  // unreadable: no copy to compare
        }
        copies.push_back(std::move(table));
    }
    if (!readable) {
        return FatError::IoError;
    }
    volume.primaryOnDisk = copies[*readable];
    volume.fat = volume.primaryOnDisk;
    volume.committed = volume.fat;
    volume.backupOnDisk = layout.fatCount > 1 && copies[1].size() == size ? copies[1] : volume.fat;
    volume.pendingClusters.assign(static_cast<std::size_t>(entries), false);
    volume.primaryStale.assign(static_cast<std::size_t>(sectors), false);
    volume.backupStale.assign(static_cast<std::size_t>(sectors), false);
    volume.repaired = false;
    if (!volume.writable || layout.fatCount < 2 || *readable != 0) {
        return FatError::None;
    }
    std::vector<std::vector<std::uint8_t>> backups;
    for (std::size_t copy = 1; copy < copies.size(); ++copy) {
        if (copies[copy].size() == size) {
            backups.push_back(std::move(copies[copy]));
        }
    }
    bool any = false;
    const std::vector<bool> differs = differingClusters(volume, backups, any);
    if (!any) {
        return FatError::None;
    }
    return repairCopies(volume, backups, differs);
}

}  // namespace fat_internal

}  // namespace regen
