// A libFuzzer target for --list --json and --test over hostile packages: the input becomes a
// package of up to four volumes (layout in fuzz_input.h), which both reports read. They read it
// with the same code and must agree: the same exit code, and on success a listing that is one
// well-formed JSON value of valid UTF-8. Neither may write anything: a new file anywhere in
// the work area, or a volume changed, is a finding.
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_support.h"

using namespace regen::fuzz;

namespace {

struct Stamp {
    off_t size = -1;
    timespec modified{};
};

Stamp stampOf(const fs::path& path) {
    struct stat info {};
    Stamp stamp;
    if (::stat(path.c_str(), &info) == 0) {
        stamp.size = info.st_size;
        stamp.modified = info.st_mtim;
    }
    return stamp;
}

bool sameStamp(const Stamp& a, const Stamp& b) {
    return a.size == b.size && a.modified.tv_sec == b.modified.tv_sec &&
           a.modified.tv_nsec == b.modified.tv_nsec;
}

std::vector<std::string> reportArguments(const FuzzPackage& package,
                                         std::initializer_list<const char*> report) {
    std::vector<std::string> arguments = package.hostOptions;
    arguments.insert(arguments.end(), report.begin(), report.end());
    arguments.push_back(package.program);
    return arguments;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto input = parsePackageInput({reinterpret_cast<const char*>(data), size});
    if (!input) {
        return 0;
    }
    const WorkArea& area = workArea("report");
    const fs::path packageDirectory = area.work / "pkg";
    clearDirectory(area.work);
    fs::create_directory(packageDirectory);
    auto package = writeFuzzPackage(*input, packageDirectory);
    if (!package) {
        return 0;
    }
    std::vector<Stamp> before;
    for (const auto& volume : package->volumes) {
        before.push_back(stampOf(volume));
    }

    static const MemoryOutput listing;
    listing.reset();
    const int listed = runRegen(reportArguments(*package, {"--list", "--json"}), listing.fd);
    const int tested = runRegen(reportArguments(*package, {"--test"}));
    if (listed != tested) {
        reportFinding("--list --json exits " + std::to_string(listed) + ", --test " +
                      std::to_string(tested));
    }
    if (listed == 0) {
        const std::string json = listing.text();
        if (auto fault = jsonFault(json)) {
            reportFinding("--list --json wrote no valid JSON (" + *fault + "):\n" + json);
        }
    }
    if ((input->flags & kVariant) != 0) {
        const int plain = runRegen(reportArguments(*package, {"--list"}));
        if (plain != tested) {
            reportFinding("--list exits " + std::to_string(plain) + ", --test " +
                          std::to_string(tested));
        }
    }

    expectOnlyNames(area.root, {"w"}, "a report");
    expectOnlyNames(area.work, {"pkg"}, "a report");
    expectOnlyNames(packageDirectory, volumeNames(static_cast<int>(package->volumes.size())),
                    "a report");
    for (std::size_t index = 0; index < package->volumes.size(); ++index) {
        if (!sameStamp(before[index], stampOf(package->volumes[index]))) {
            reportFinding("a report changed the volume " + package->volumes[index].string());
        }
    }
    return 0;
}
