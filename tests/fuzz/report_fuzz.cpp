// A libFuzzer target for --list --json, --list and --test over hostile packages: the input
// becomes a package of up to four volumes (layout in fuzz_input.h) in a memory host, which the
// reports read. Each input runs one report, or two that are compared, as a hash of the input
// chooses (below). The reports read with the same code and must agree: the same exit code, and
// on success a listing that is one well-formed JSON value of valid UTF-8. None may write
// anything: a new file anywhere in the host, or a volume changed, is a finding.
#include <cstddef>
#include <cstdint>
#include <optional>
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

// What an input runs. A whole run is most of an input's time, so each input runs one report,
// or in a third of them the listing and --test, whose exit codes must agree; which, a hash of
// the whole input chooses, so that every saved input keeps its choice and every mutation of it
// may make another. The listing is the JSON one, or with the variant flag the plain one.
enum class ReportChoice { Listing, Test, Both };

ReportChoice reportChoiceOf(const std::uint8_t* data, std::size_t size) {
    std::uint32_t hash = 2166136261u;  // FNV-1a
    for (std::size_t at = 0; at < size; ++at) {
        hash = (hash ^ data[at]) * 16777619u;
    }
    return static_cast<ReportChoice>(hash % 3);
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

    const ReportChoice choice = reportChoiceOf(data, size);
    const bool json = (input->flags & kVariant) == 0;
    std::optional<int> listed;
    std::optional<int> tested;
    if (choice != ReportChoice::Test) {
        listed = runRegen(host, json ? reportArguments(*package, {"--list", "--json"})
                                     : reportArguments(*package, {"--list"}));
        if (*listed == 0 && json) {
            if (auto fault = jsonFault(host.console.output)) {
                reportFinding("--list --json wrote no valid JSON (" + *fault + "):\n" +
                              host.console.output);
            }
        }
    }
    if (choice != ReportChoice::Listing) {
        tested = runRegen(host, reportArguments(*package, {"--test"}));
    }
    if (listed && tested && *listed != *tested) {
        reportFinding(std::string(json ? "--list --json" : "--list") + " exits " +
                      std::to_string(*listed) + ", --test " + std::to_string(*tested));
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
