// A libFuzzer target for the script window: the input is the script section of a package whose
// data is a sound file set of one file, in a memory host. regen runs it with --yes, so that the
// prologue, the pauses, the lines passed over before the files and the epilogue are all read
// through the window and shown through the UTF-8 console filter. Whatever the script holds, the
// file is written whole or the run fails, and nothing appears outside the target. (The script's
// listing, --list --json, is report_fuzz's: its packages carry scripts too.)
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "format/little_endian.h"
#include "fuzz_support.h"
#include "pack/package.h"

using namespace regen::fuzz;

namespace {

constexpr std::string_view kFileName = "README.TXT";
constexpr std::string_view kFileContents = "A file behind the script.\r\n";

// Mode 2, a zero flag word, one record of an archive file dated 1994-03-05 12:30, its bytes.
std::string fileSetStream() {
    std::string stream("\x02\x00\x00", 3);
    std::string record;
    record += '\x20';
    regen::appendLe32(record, static_cast<std::uint32_t>(kFileContents.size()));
    regen::appendLe16(record, static_cast<std::uint16_t>((14 << 9) | (3 << 5) | 5));
    regen::appendLe16(record, static_cast<std::uint16_t>((12 << 11) | (30 << 5)));
    record += std::string(4, '\0');
    record += kFileName;
    record += '\0';
    stream += static_cast<char>(record.size());
    stream += record;
    stream += kFileContents;
    return stream;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const std::string section = encodeStream(fileSetStream(), {});
    static const std::vector<std::uint8_t> stub = regen::defaultProgramStub();
    regen::MemoryHost host;
    prepareHost(host);
    const std::string packageDirectory = workPath("pkg");
    const std::string target = workPath("out");
    const std::string_view script(reinterpret_cast<const char*>(data), size);
    auto volumes = writePackage(host, packageDirectory, stub, script, section, {});
    if (!volumes) {
        return 0;
    }
    const int ran = runRegen(host, {"--yes", (*volumes)[0], dosPathOf(target)});
    if (ran == 0 && fileBytes(host, target + "/" + std::string(kFileName)) != kFileContents) {
        reportFinding("a complete run did not write the file whole");
    }
    expectOnlyNames(host, "/", {"w"}, "a script run");
    expectOnlyNames(host, kWork, {"pkg", "out"}, "a script run");
    expectOnlyNames(host, packageDirectory, {std::string(kProgramName)}, "a script run");
    expectOnlyNames(host, target, {std::string(kFileName)}, "a script run");
    return 0;
}
