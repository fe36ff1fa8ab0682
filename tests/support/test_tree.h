// A place for a test's files on either host: a fresh directory of the real file system, or one
// of a memory host. Tests of the layers above the host run the same table of cases over both.
#pragma once

#include <cstdint>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/memory/memory_host.h"
#include "test_support.h"

namespace regen::test {

enum class HostKind { System, Memory };

std::string hostKindName(HostKind kind);

struct TestTree {
    explicit TestTree(HostKind kind);

    HostKind kind;
    std::unique_ptr<MemoryHost> memory;  // the memory host, for HostKind::Memory
    std::optional<TempDir> dir;          // the real directory, for HostKind::System

    Host& host();
    // The host path of `relative` (UTF-8, '/' between components) below the place; of the place
    // itself when empty.
    std::string hostText(const std::string& relative = {});
    // The place as a DOS path of drive C:.
    std::string dosText(const std::string& relative = {});

    void writeFile(const std::string& relative, std::string_view bytes);  // directories too
    void makeDirectory(const std::string& relative);
    std::string readFile(const std::string& relative);
    bool exists(const std::string& relative);
    bool isEmpty(const std::string& relative = {});
    std::vector<std::string> names(const std::string& relative = {});
    void makeReadOnly(const std::string& relative);
    bool isReadOnly(const std::string& relative);
    void keepAttributes(const std::string& relative, std::uint8_t attributes);
    std::optional<std::uint8_t> keptAttributes(const std::string& relative);
    std::tm modifiedLocalTime(const std::string& relative);
    // A link at `link` to the directory `target`, both below the place; false when the host
    // cannot make one (the caller skips).
    bool makeDirectoryLink(const std::string& target, const std::string& link);
};

}  // namespace regen::test
