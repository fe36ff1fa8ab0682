// Test places on the real and the memory host.
#include "test_tree.h"

#include <filesystem>
#include <stdexcept>

namespace regen::test {

namespace {

constexpr const char* kMemoryPlace = "/home/test/place";

std::string memoryPath(const std::string& relative) {
    return relative.empty() ? kMemoryPlace : std::string(kMemoryPlace) + "/" + relative;
}

}  // namespace

std::string hostKindName(HostKind kind) {
    return kind == HostKind::System ? "System" : "Memory";
}

// Exactly one of memory and dir is set here, and the other methods branch on memory instead of
// kind, so both must stay as built for the life of the tree.
TestTree::TestTree(HostKind treeKind) : kind(treeKind) {
    if (kind == HostKind::Memory) {
        memory = std::make_unique<MemoryHost>();
        memory->setWorkingDirectory("/home/test");
        memory->addDirectory(kMemoryPlace);
    } else {
        dir.emplace();
    }
}

Host& TestTree::host() {
    return memory ? static_cast<Host&>(*memory) : systemHost();
}

std::string TestTree::hostText(const std::string& relative) {
    if (memory) {
        return memoryPath(relative);
    }
    // The test:: is needed: without it the name would find this member and not the free function.
    // An empty name is handled apart because joining an empty path would leave a trailing
    // separator.
    return test::hostText(relative.empty() ? dir->path : *dir / relative);
}

std::string TestTree::dosText(const std::string& relative) {
    if (memory) {
        // In memory the drive is simply put in front: SUB/A.TXT gives
        // C:\home\test\place\SUB\A.TXT.
        std::string dos = "C:" + memoryPath(relative);
        for (char& c : dos) {
            c = c == '/' ? '\\' : c;
        }
        return dos;
    }
    // dosTarget can give slashes, as it does on Windows, so they are turned to make both hosts
    // answer with backslashes.
    std::string dos = dosTarget(relative.empty() ? dir->path : *dir / relative);
    for (char& c : dos) {
        c = c == '/' ? '\\' : c;
    }
    return dos;
}

void TestTree::writeFile(const std::string& relative, std::string_view bytes) {
    if (memory) {
        // A fixed modification time keeps memory runs independent of the clock; nullopt means no
        // kept attributes.
        memory->addFile(memoryPath(relative), bytes, 0x2A000000, std::nullopt);
    } else {
        test::writeFile(*dir / relative, bytes);
    }
}

void TestTree::makeDirectory(const std::string& relative) {
    if (memory) {
        memory->addDirectory(memoryPath(relative));
    } else {
        std::filesystem::create_directories(*dir / relative);
    }
}

std::string TestTree::readFile(const std::string& relative) {
    if (memory) {
        auto entry = memory->entry(memoryPath(relative));
        // A directory is refused like a missing file, so a test does not take it for an empty one.
        if (!entry || entry->type != HostEntryType::File) {
            throw std::runtime_error("no file " + relative);
        }
        return entry->bytes;
    }
    return test::readFile(*dir / relative);
}

bool TestTree::exists(const std::string& relative) {
    if (memory) {
        return memory->entry(memoryPath(relative)).has_value();
    }
    std::error_code error;
    // symlink_status does not follow links, so a link whose target is gone still exists here. The
    // error code keeps a failed lookup from throwing.
    return std::filesystem::exists(std::filesystem::symlink_status(*dir / relative, error));
}

bool TestTree::isEmpty(const std::string& relative) {
    return names(relative).empty();
}

std::vector<std::string> TestTree::names(const std::string& relative) {
    if (memory) {
        return memory->names(memoryPath(relative));
    }
    std::vector<std::string> found;
    // The iterator lists direct children alone, in an unspecified order, so a caller that compares
    // several names has to sort them first.
    for (const auto& entry :
         std::filesystem::directory_iterator(relative.empty() ? dir->path : *dir / relative)) {
        found.push_back(test::hostText(entry.path().filename()));
    }
    return found;
}

void TestTree::makeReadOnly(const std::string& relative) {
    if (memory) {
        memory->setWritable(memoryPath(relative), false);
    } else {
        makeReadOnlyOnHost(*dir / relative);
    }
}

bool TestTree::isReadOnly(const std::string& relative) {
    if (memory) {
        auto entry = memory->entry(memoryPath(relative));
        return entry && !entry->writable;
    }
    return isReadOnlyOnHost(*dir / relative);
}

void TestTree::keepAttributes(const std::string& relative, std::uint8_t attributes) {
    if (memory) {
        // The bytes, time and writable flag are read first and handed back, since addFile takes a
        // whole file and not attributes alone. A path without an entry becomes an empty, writable
        // file of time 0.
        auto entry = memory->entry(memoryPath(relative));
        memory->addFile(memoryPath(relative), entry ? entry->bytes : "",
                        entry ? entry->modified : 0, attributes);
        memory->setWritable(memoryPath(relative), entry ? entry->writable : true);
    } else {
        test::keepAttributes(*dir / relative, attributes);
    }
}

std::optional<std::uint8_t> TestTree::keptAttributes(const std::string& relative) {
    if (memory) {
        auto entry = memory->entry(memoryPath(relative));
        // nullopt stands both for no entry and for an entry without kept attributes.
        return entry ? entry->attributes : std::nullopt;
    }
    return test::keptAttributes(*dir / relative);
}

std::tm TestTree::modifiedLocalTime(const std::string& relative) {
    if (memory) {
        auto entry = memory->entry(memoryPath(relative));
        return memory->localTime(entry ? entry->modified : 0);
    }
    return test::modifiedLocalTime(*dir / relative);
}

bool TestTree::makeDirectoryLink(const std::string& target, const std::string& link) {
    if (memory) {
        // addLink takes the link first, the reverse of this method's order.
        memory->addLink(memoryPath(link), memoryPath(target));
        return true;
    }
    return test::makeDirectoryLink(*dir / target, *dir / link);
}

}  // namespace regen::test
