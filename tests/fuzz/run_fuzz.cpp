// A libFuzzer target for whole runs over hostile packages: the input becomes a package of up to
// four volumes (layout in fuzz_input.h) in a directory of a memory host, and regen regenerates
// it there with --yes, exactly as from the command line. Any crash, sanitizer report, file or
// directory left open, or file that appears outside the target directory and the package's own
// directory is a finding.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_support.h"

using namespace regen::fuzz;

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
        return 0;  // the builder refuses what the input asks for
    }
    std::vector<std::string> arguments = package->hostOptions;
    arguments.push_back("--yes");
    if ((input->flags & kVariant) != 0) {
        arguments.push_back("--console=dos");
    }
    arguments.push_back(package->program);
    arguments.push_back(dosPathOf(workPath("out")));
    if ((input->flags & kDebugLog) != 0) {
        arguments.push_back("/debug");
    }
    (void)runRegen(host, arguments);

    // The program may write below the target, and its log beside the program: nowhere else.
    std::vector<std::string> packageNames = volumeNames(static_cast<int>(package->volumes.size()));
    packageNames.emplace_back(kLogName);
    expectOnlyNames(host, "/", {"w"}, "a run");
    expectOnlyNames(host, kWork, {"pkg", "out"}, "a run");
    expectOnlyNames(host, packageDirectory, packageNames, "a run");
    return 0;
}
