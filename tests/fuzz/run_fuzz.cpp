// A libFuzzer target for whole runs over hostile packages: the input becomes a package of up to
// four volumes (layout in fuzz_input.h) in a directory of memory-backed storage, and regen
// regenerates it there with --yes, exactly as from the command line. Any crash, sanitizer
// report, or file that appears outside the target directory and the package's own directory is
// a finding.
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
    const WorkArea& area = workArea("run");
    const fs::path packageDirectory = area.work / "pkg";
    const fs::path target = area.work / "out";
    clearDirectory(area.work);
    fs::create_directory(packageDirectory);
    auto package = writeFuzzPackage(*input, packageDirectory);
    if (!package) {
        return 0;  // the builder refused what the input asked for
    }
    std::vector<std::string> arguments = package->hostOptions;
    arguments.push_back("--yes");
    if ((input->flags & kVariant) != 0) {
        arguments.push_back("--console=dos");
    }
    arguments.push_back(package->program);
    arguments.push_back(dosPathOf(target));
    if ((input->flags & kDebugLog) != 0) {
        arguments.push_back("/debug");
    }
    (void)runRegen(arguments);

    // The program may write below the target, and its log beside the program: nowhere else.
    std::vector<std::string> packageNames = volumeNames(static_cast<int>(package->volumes.size()));
    packageNames.emplace_back(kLogName);
    expectOnlyNames(area.root, {"w"}, "a run");
    expectOnlyNames(area.work, {"pkg", "out"}, "a run");
    expectOnlyNames(packageDirectory, packageNames, "a run");
    return 0;
}
