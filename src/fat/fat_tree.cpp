// Walking a FAT volume's tree.
#include "fat/fat_tree.h"

#include <unordered_set>

namespace regen {

Result<Done, std::string> mountImageFileSystem(FatVolume& volume, HostFile file) {
    if (FatError error = fatMountFile(volume, file, false); error != FatError::None) {
        return failed("the diskette image: " + fatMountProblem(volume, error));
    }
    return kDone;
}

namespace {

std::string joined(const std::string& directory, const std::string& name) {
    return directory.empty() ? name : directory + "\\" + name;
}

}  // namespace

Result<FatTree, std::string> readFatTree(FatVolume& volume) {
    FatTree tree;
    tree.type = volume.layout.type;
    tree.label = volume.label;
    tree.serial = volume.serial;
    if (auto free = fatFreeBytes(volume); free.ok()) {
        tree.freeBytes = free.value;
    }
    // Depth first, each directory's entries in their order; a directory met twice (two entries
    // or a loop that leads back to the same clusters) is a damaged file system.
    std::vector<std::string> pending{""};
    std::unordered_set<std::uint32_t> seen;
    while (!pending.empty()) {
        const std::string directory = std::move(pending.back());
        pending.pop_back();
        auto listing = fatListDirectory(volume, directory);
        if (!listing.ok()) {
            return failed("the diskette's file system is damaged" +
                          (directory.empty() ? std::string() : " in " + directory) + " (" +
                          fatErrorName(listing.error) + ")");
        }
        std::vector<std::string> below;
        for (const FatEntryInfo& info : listing.value) {
            FatTreeEntry entry;
            entry.dosPath = joined(directory, info.name);
            entry.name = info.name;
            entry.directory = info.isDirectory();
            entry.size = entry.directory ? 0 : info.size;
            entry.modified = info.modified;
            entry.attributes = info.attributes;
            if (entry.directory) {
                if (info.firstCluster == 0 || !seen.insert(info.firstCluster).second) {
                    return failed("the diskette's file system is damaged: the directory " +
                                  entry.dosPath + " loops back");
                }
                below.push_back(entry.dosPath);
            }
            tree.entries.push_back(std::move(entry));
        }
        // Pushed in reverse, so that the first subdirectory is listed first.
        pending.insert(pending.end(), below.rbegin(), below.rend());
    }
    return tree;
}

}  // namespace regen
