// regen-pack: builds packages that regen reads, from a diskette image or a directory tree.
#include <cerrno>
#include <cstdio>
#include <new>
#include <string>
#include <vector>

#include "host/host_paths.h"
#include "host/system.h"
#include "host/system_files.h"
#include "pack/host_errors.h"
#include "pack/pack_command_line.h"
#include "pack/package.h"
#include "pack/script_builder.h"
#include "pack/shown_text.h"

namespace {

using regen::packFailure;
using regen::PackResult;

// The largest file read whole (a script, a prefix): what one volume can hold.
constexpr std::uint64_t kLargestWholeFile = 0xFFFFFF00u;

// A file the command line names, read whole; refused with the host's reason.
PackResult<std::vector<std::uint8_t>> readWholeFile(const std::string& path) {
    std::uint64_t size = 0;
    const int fd = regen::openRegularFile(
        regen::hostPathText(regen::hostLongPath(regen::hostPath(path))), size);
    if (fd < 0) {
        return packFailure("cannot read " + regen::shownText(path) + ": " +
                           regen::regularFileErrorWords(errno));
    }
    if (size > kLargestWholeFile) {
        regen::closeHostFile(fd);
        return packFailure(regen::shownText(path) +
                           " is larger than a package volume can hold (4 GiB)");
    }
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(size));
    const long read = regen::readFully(fd, bytes.data(), bytes.size());
    const int error = errno;
    regen::closeHostFile(fd);
    if (read < 0) {
        return packFailure("cannot read " + regen::shownText(path) + ": " +
                           regen::hostErrorWords(error));
    }
    bytes.resize(static_cast<std::size_t>(read));
    return bytes;
}

// The stored script section: a raw one as it stands, else the script file's lines and the
// --prolog and --epilog lines after them.
PackResult<> takeScript(const regen::PackInputFiles& inputs, regen::PackageOptions& options,
                        std::vector<std::string>& warnings) {
    if (!inputs.rawScript.empty()) {
        auto bytes = readWholeFile(inputs.rawScript);
        if (!bytes) {
            return failed(std::move(bytes.error()));
        }
        options.script.assign(bytes->begin(), bytes->end());
        return regen::kDone;
    }
    std::string lines;
    if (!inputs.script.empty()) {
        auto bytes = readWholeFile(inputs.script);
        if (!bytes) {
            return failed(std::move(bytes.error()));
        }
        lines.assign(bytes->begin(), bytes->end());
        lines += '\n';
    }
    for (const auto& text : inputs.prologLines) {
        lines += "PROLOG " + text + "\n";
    }
    for (const auto& text : inputs.epilogLines) {
        lines += "EPILOG " + text + "\n";
    }
    auto section = regen::buildScriptSection(lines, warnings);
    if (!section) {
        return failed(std::move(section.error()));
    }
    options.script = std::move(*section);
    return regen::kDone;
}

// The files the command line names beside the source: the script, the prefixes, a raw stream.
PackResult<> readInputs(const regen::PackInputFiles& inputs, regen::PackageOptions& options,
                        std::vector<std::string>& warnings) {
    if (auto script = takeScript(inputs, options, warnings); !script) {
        return script;
    }
    const struct {
        const std::string& path;
        std::vector<std::uint8_t>& bytes;
    } wholeFiles[] = {
        {inputs.companionPrefix, options.companionPrefix},
        {inputs.rawStream, options.stream},
    };
    if (!inputs.prefix.empty()) {
        auto bytes = readWholeFile(inputs.prefix);
        if (!bytes) {
            return failed(std::move(bytes.error()));
        }
        options.prefix = std::move(*bytes);
    }
    for (const auto& file : wholeFiles) {
        if (!file.path.empty()) {
            auto bytes = readWholeFile(file.path);
            if (!bytes) {
                return failed(std::move(bytes.error()));
            }
            file.bytes = std::move(*bytes);
        }
    }
    return regen::kDone;
}

// Every line of a text on standard error, each behind "regen-pack: " and `lead`.
void printLines(const char* lead, const std::string& text) {
    std::size_t start = 0;
    while (start <= text.size()) {
        const std::size_t end = std::min(text.find('\n', start), text.size());
        // The precision limits the output to this line, so no terminated copy is needed; printf
        // requires it as an int, hence the cast.
        std::fprintf(stderr, "regen-pack: %s%.*s\n", lead, static_cast<int>(end - start),
                     text.data() + start);
        start = end + 1;
    }
}

// A volume's path with the host's separators: as text a script can take on standard output,
// shown on standard error.
std::string listedPath(const std::filesystem::path& path) {
    return regen::hostPathText(std::filesystem::path(path).make_preferred());
}

int runPack(const std::vector<std::string>& arguments) {
    auto command = regen::parsePackCommandLine(arguments);
    if (!command) {
        printLines("", command.error().text);
        return 2;
    }
    if (command->action == regen::PackAction::ShowHelp) {
        const std::string_view help = regen::packHelpText();
        std::fwrite(help.data(), 1, help.size(), stdout);
        return 0;
    }
    if (command->action == regen::PackAction::ShowVersion) {
        std::printf("regen-pack %s\n", REGEN_VERSION);
        return 0;
    }
    regen::PackageOptions& options = command->options;
    std::vector<std::string> warnings;
    if (auto read = readInputs(command->inputs, options, warnings); !read) {
        printLines("", read.error().text);
        return 1;
    }
    auto result = regen::buildPackage(options);
    if (!result) {
        printLines("", result.error().text);
        return 1;
    }
    // The warnings say what a written package holds: the script's, then the tree's.
    warnings.insert(warnings.end(), result->warnings.begin(), result->warnings.end());
    for (const auto& warning : warnings) {
        printLines("warning: ", warning);
    }
    for (const auto& removed : result->removedCompanions) {
        std::fprintf(stderr,
                     "regen-pack: removed %s, a companion left from an earlier, longer package "
                     "of this name\n",
                     regen::shownText(listedPath(removed)).c_str());
    }
    for (const auto& volume : result->volumes) {
        std::printf("%s\n", listedPath(volume).c_str());
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    regen::prepareHostStreams();
    // Nothing in the program throws; memory running out is the one exception the standard
    // library may still raise on this thread, and it ends the run as a refusal does.
    try {
        std::vector<std::string> arguments = regen::hostArguments(argc, argv);
        arguments.erase(arguments.begin());
        return runPack(arguments);
    } catch (const std::bad_alloc&) {
        std::fputs("regen-pack: not enough memory to build the package\n", stderr);
        return 1;
    }
}
