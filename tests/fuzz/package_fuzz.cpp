// A libFuzzer target for hostile packages: the input becomes, by its first byte, either the
// data and script sections of a well-framed volume (so that the bytes reach the block decoder
// and the script window behind the volume sums) or the decoded stream itself (so that they
// reach the record readers and the file set writer). Any crash, sanitizer report or write
// outside the target is a finding.
//
// Build with clang: cmake -DREGEN_BUILD_FUZZ=ON -DCMAKE_CXX_COMPILER=clang++ ..., then run
// tests/package_fuzz -max_total_time=600.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "cli/host_command_line.h"
#include "pack/package.h"
#include "pack/volume_writer.h"

namespace fs = std::filesystem;

namespace {

const fs::path& workDirectory() {
    static const fs::path directory = [] {
        char name[] = "/tmp/regen-fuzz-XXXXXX";
        return fs::path(::mkdtemp(name));
    }();
    return directory;
}

int runQuietly(const std::vector<std::string>& arguments) {
    int null = ::open("/dev/null", O_RDWR);
    int saved = ::dup(2);
    ::dup2(null, 2);
    int exitCode = regen::runHostCommandLine(arguments, regen::HostStreams{null, null, null});
    ::dup2(saved, 2);
    ::close(saved);
    ::close(null);
    return exitCode;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) {
        return 0;
    }
    const fs::path& work = workDirectory();
    fs::remove_all(work / "pkg");
    fs::remove_all(work / "out");
    fs::create_directories(work / "pkg");
    const fs::path program = work / "pkg/F.EXE";
    {
        if (data[0] & 1) {
            // Sections: the first byte after the selector splits script from data.
            std::size_t scriptSize = std::min<std::size_t>(data[1], size - 2);
            regen::VolumeWriterOptions options;
            options.programPath = program;
            options.script.assign(reinterpret_cast<const char*>(data + 2), scriptSize);
            options.timeStamp = 1;
            std::FILE* section = std::tmpfile();
            std::fwrite(data + 2 + scriptSize, 1, size - 2 - scriptSize, section);
            bool written = regen::writeVolumes(options, section, size - 2 - scriptSize).ok();
            std::fclose(section);
            if (!written) {
                return 0;
            }
        } else {
            regen::PackageOptions options;
            options.source = regen::PackageSource::RawStream;
            options.stream.assign(data + 1, data + size);
            options.output = program;
            options.timeStamp = 1;
            if (!regen::buildPackage(options)) {
                return 0;
            }
        }
    }
    runQuietly({"regen", "--test", program.string()});
    runQuietly({"regen", "--yes", program.string(), "C:" + (work / "out").string()});
    // Nothing may appear beside the package and the target.
    for (const auto& entry : fs::directory_iterator(work)) {
        std::string name = entry.path().filename().string();
        if (name != "pkg" && name != "out") {
            std::fprintf(stderr, "written outside the target: %s\n", entry.path().c_str());
            __builtin_trap();
        }
    }
    return 0;
}
