// Real FAT diskette images for the diskette tests.
#include "fat_images.h"

#include <unistd.h>

#include <cstdlib>
#include <set>
#include <stdexcept>

namespace regen::test {

// Builds diskette images and packages by running external programs, then takes the results from
// exit codes, output and files. The disk tools go through runTool, which resolves a name with
// findTool and throws when nothing is found, so a test can ask toolsAbsence first. An image must
// exist before files are copied onto it, and packImage takes it as it then stands. Failed making,
// copying or packing throws with the tool's error text, while attachLoopDevice answers with an
// empty name. In each row of the table the last three figures multiply to twice the kilobytes: 9 *
// 2 * 40 = 720 for 360.
const DisketteType kStandardTypes[4] = {
    {360, 9, 2, 40},
    {720, 9, 2, 80},
    {1200, 15, 2, 80},
    {1440, 18, 2, 80},
};

// Tries the directories in order and returns the first candidate that access() reports as
// executable, so an earlier directory wins over a later one.
std::string findTool(const std::string& name) {
#if defined(_WIN32)
    // The Linux tools (mkfs.fat, mtools, tmux) cannot be run from a Windows program: none is
    // found, and the tests that need them skip.
    (void)name;
    return {};
#endif
    // getenv gives null when PATH is unset, and a std::string must not be built from null.
    std::string path = std::getenv("PATH") != nullptr ? std::getenv("PATH") : "";
    // Added last, so that a copy in PATH is preferred: "/bin" becomes "/bin:/usr/sbin:/sbin". With
    // PATH unset, the leading colon makes an empty entry, which the end > at test below passes
    // over.
    path += ":/usr/sbin:/sbin";
    std::size_t at = 0;
    while (at <= path.size()) {
        std::size_t end = path.find(':', at);
        if (end == std::string::npos) {
            end = path.size();
        }
        std::string candidate = path.substr(at, end - at) + "/" + name;
        if (end > at && ::access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
        at = end + 1;
    }
    return {};
}

std::string toolsAbsence(const std::vector<std::string>& names) {
    for (const auto& name : names) {
        if (findTool(name).empty()) {
#ifdef _WIN32
            return name + " is a Linux tool, which the Windows tests under Wine cannot start";
#else
            return name + " is not installed (tools/install-deps installs it)";
#endif
        }
    }
    return {};
}

RunOutput runTool(const std::string& name, const std::vector<std::string>& arguments,
                  const fs::path& workingDir) {
    std::string tool = findTool(name);
    if (tool.empty()) {
        throw std::runtime_error(name + " is not installed");
    }
    return runBinary(tool, arguments, {}, workingDir);
}

// The extra options go in before the image path and the size, which mkfs.fat takes as its closing
// positional arguments, the size in blocks of 1,024 bytes.
void makeFatImage(const fs::path& image, int kilobytes, const std::string& serial,
                  const std::vector<std::string>& extra) {
    std::vector<std::string> arguments{"-C", "-i", serial};
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    arguments.push_back(image.string());
    arguments.push_back(std::to_string(kilobytes));
    RunOutput made = runTool("mkfs.fat", arguments);
    if (made.exitCode != 0) {
        throw std::runtime_error("mkfs.fat failed: " + made.err);
    }
}

void putFiles(const fs::path& image, const std::map<std::string, std::string>& files,
              const fs::path& scratch) {
    // Directories already made in this call. Files sharing a directory would otherwise run mmd on
    // it again, and its failure would throw.
    std::set<std::string> directories;
    for (const auto& [path, contents] : files) {
        // Each slash ends one parent directory, outermost first, since mmd needs the parent to
        // exist: "A/B/C.TXT" makes "A", then "A/B".
        for (std::size_t slash = path.find('/'); slash != std::string::npos;
             slash = path.find('/', slash + 1)) {
            std::string directory = path.substr(0, slash);
            if (directories.insert(directory).second) {
                RunOutput made = runTool("mmd", {"-i", image.string(), "::/" + directory});
                if (made.exitCode != 0) {
                    throw std::runtime_error("mmd failed: " + made.err);
                }
            }
        }
        // One scratch file serves for every entry, as the DOS name comes from the mcopy target and
        // not from the source.
        fs::path source = scratch / "put.bin";
        writeFile(source, contents);
        RunOutput copied = runTool("mcopy", {"-i", image.string(), source.string(), "::/" + path});
        if (copied.exitCode != 0) {
            throw std::runtime_error("mcopy failed: " + copied.err);
        }
    }
}

// The host files carry the wanted names because the target is only the root directory, so mcopy
// names the copies after their sources.
void putRootFiles(const fs::path& image, const std::map<std::string, std::string>& files,
                  const fs::path& scratch) {
    fs::path folder = scratch / "root-files";
    fs::remove_all(folder);
    std::vector<std::string> arguments{"-i", image.string()};
    for (const auto& [name, contents] : files) {
        writeFile(folder / name, contents);
        arguments.push_back((folder / name).string());
    }
    arguments.push_back("::/");
    RunOutput copied = runTool("mcopy", arguments);
    // Removed before the exit code is looked at, so that a failed copy leaves no folder behind
    // either.
    fs::remove_all(folder);
    if (copied.exitCode != 0) {
        throw std::runtime_error("mcopy failed: " + copied.err);
    }
}

// The text grows by whole lines until it reaches 20,000 bytes, and the random file takes a third
// of the disk: 360 * 1024 / 3 = 122,880 bytes. The same seed and size are meant to give the same
// files.
std::map<std::string, std::string> sampleFiles(int kilobytes, std::uint32_t seed) {
    std::string text;
    for (int line = 0; text.size() < 20000; ++line) {
        text += "Line " + std::to_string(line) + " of the driver notes.\r\n";
    }
    return {
        {"README.TXT", text},
        {"DRIVER.SYS", randomBytes(static_cast<std::size_t>(kilobytes) * 1024 / 3, seed)},
        {"UTILS/SETUP.BAT", "@echo off\r\ncopy driver.sys c:\\\r\n"},
        {"UTILS/ZEROS.DAT", std::string(7000, '\0')},
    };
}

std::string readImageFile(const fs::path& image, const std::string& dosPath,
                          const fs::path& scratch) {
    fs::path copy = scratch / "read-back.bin";
    fs::remove(copy);
    RunOutput copied =
        runTool("mcopy", {"-n", "-i", image.string(), "::/" + dosPath, copy.string()});
    if (copied.exitCode != 0) {
        throw std::runtime_error("mcopy failed: " + copied.err);
    }
    return readFile(copy);
}

std::string fsckProblems(const fs::path& image) {
    RunOutput checked = runTool("fsck.fat", {"-n", image.string()});
    return checked.exitCode == 0 ? std::string() : checked.out + checked.err;
}

void packImage(const fs::path& image, const fs::path& program,
               const std::vector<std::string>& extra) {
    fs::create_directories(program.parent_path());
    std::vector<std::string> arguments{"--image",  image.string(), "--prolog",   "Disk one",
                                       "--epilog", "All done",     "--scramble", "0x4D21"};
    // Further options follow the fixed ones, and the package path stays last.
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    arguments.push_back(program.string());
    RunOutput packed = runBinary(REGEN_PACK_BINARY, arguments);
    if (packed.exitCode != 0) {
        throw std::runtime_error("regen-pack failed: " + packed.err);
    }
}

// The serial is read at offset 39, so the string must hold at least the first 43 bytes of the
// image.
std::string serialOf(const std::string& image) {
    return image.substr(39, 4);
}

std::string withSerial(std::string image, const std::string& serial) {
    image.replace(39, 4, serial);
    return image;
}

// Counts without overlaps, as the search resumes after the whole match: "aa" occurs once in "aaa".
// The needle must not be empty, or the search would never advance.
std::size_t countOf(const std::string& text, const std::string& needle) {
    std::size_t count = 0;
    for (std::size_t at = text.find(needle); at != std::string::npos;
         at = text.find(needle, at + needle.size())) {
        ++count;
    }
    return count;
}

std::string attachLoopDevice(const fs::path& image, bool readOnly) {
    if (findTool("losetup").empty()) {
        return {};
    }
    std::vector<std::string> arguments{"--find", "--show"};
    if (readOnly) {
        arguments.push_back("--read-only");
    }
    arguments.push_back(image.string());
    RunOutput attached = runTool("losetup", arguments);
    if (attached.exitCode != 0 || attached.out.empty()) {
        return {};
    }
    // losetup --show prints the device name with a line end, which has to go before the name can
    // serve as a path.
    std::string device = attached.out;
    while (!device.empty() && (device.back() == '\n' || device.back() == '\r')) {
        device.pop_back();
    }
    return device;
}

// An empty name is accepted, so the result of a failed attachLoopDevice can be passed straight in.
void detachLoopDevice(const std::string& device) {
    if (!device.empty()) {
        runTool("losetup", {"--detach", device});
    }
}

}  // namespace regen::test
