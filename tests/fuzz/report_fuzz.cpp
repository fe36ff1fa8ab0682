// A libFuzzer target for --list --json and --test over hostile packages: the input becomes a
// package of up to four volumes (layout in fuzz_input.h) in a memory host, which both reports
// read. They read it with the same code and must agree: the same exit code, and on success a
// listing that is one well-formed JSON value of valid UTF-8. Neither may write anything: a new
// file anywhere in the host, or a volume changed, is a finding.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_support.h"

using namespace regen::fuzz;

namespace {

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
    regen::MemoryHost host;
    prepareHost(host);
    const std::string packageDirectory = workPath("pkg");
    auto package = writeFuzzPackage(host, *input, packageDirectory);
    if (!package) {
        return 0;
    }
    std::vector<FileStamp> before;
    for (const auto& volume : package->volumes) {
        before.push_back(stampOf(host, volume));
    }

    const int listed = runRegen(host, reportArguments(*package, {"--list", "--json"}));
    if (listed == 0) {
        if (auto fault = jsonFault(host.console.output)) {
            reportFinding("--list --json wrote no valid JSON (" + *fault + "):\n" +
                          host.console.output);
        }
    }
    const int tested = runRegen(host, reportArguments(*package, {"--test"}));
    if (listed != tested) {
        reportFinding("--list --json exits " + std::to_string(listed) + ", --test " +
                      std::to_string(tested));
    }
    if ((input->flags & kVariant) != 0) {
        const int plain = runRegen(host, reportArguments(*package, {"--list"}));
        if (plain != tested) {
            reportFinding("--list exits " + std::to_string(plain) + ", --test " +
                          std::to_string(tested));
        }
    }

    expectOnlyNames(host, "/", {"w"}, "a report");
    expectOnlyNames(host, kWork, {"pkg"}, "a report");
    expectOnlyNames(host, packageDirectory, volumeNames(static_cast<int>(package->volumes.size())),
                    "a report");
    for (std::size_t index = 0; index < package->volumes.size(); ++index) {
        if (before[index] != stampOf(host, package->volumes[index])) {
            reportFinding("a report changed the volume " + package->volumes[index]);
        }
    }
    return 0;
}
