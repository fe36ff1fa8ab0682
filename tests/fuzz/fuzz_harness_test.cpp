// Tests of the fuzz harness itself: that an input becomes the package it describes (the
// builder's own volumes back byte for byte), that the knobs that let mutated inputs past the
// sums do so, that every blank diskette takes an image of its type, and that the checks which
// turn an outcome into a finding fire.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "format/little_endian.h"
#include "fuzz_input.h"
#include "fuzz_support.h"
#include "pack/package.h"
#include "pack/stream_builder.h"
#include "test_support.h"

namespace regen::fuzz {
namespace {

// A file-set stream of one file: mode 2, a zero flag word, the record, the contents.
std::string oneFileStream(std::string_view name, std::string_view contents) {
    std::string record;
    record += '\x20';
    appendLe32(record, static_cast<std::uint32_t>(contents.size()));
    appendLe16(record, static_cast<std::uint16_t>((14 << 9) | (3 << 5) | 5));
    appendLe16(record, 0);
    record += std::string(4, '\0');
    record += name;
    record += '\0';
    std::string stream("\x02\x00\x00", 3);
    stream += static_cast<char>(record.size());
    return stream + record + std::string(contents);
}

PackageResult buildOrFail(const PackageOptions& options) {
    auto built = buildPackage(options);
    if (!built) {
        ADD_FAILURE() << "the builder refused: " << built.error().text;
        return {};
    }
    return std::move(*built);
}

TEST(FuzzInput, CutsAnInputIntoTheScriptAndUpToFourDataPieces) {
    const std::string cut(kCut);
    struct Case {
        std::string body;
        std::string script;
        std::vector<std::string> data;
    } cases[] = {
        {"DATA", "", {"DATA"}},
        {"", "", {""}},
        {"S" + cut + "D1", "S", {"D1"}},
        {cut, "", {""}},
        {"S" + cut + "1" + cut + "2" + cut + "3" + cut + "4", "S", {"1", "2", "3", "4"}},
        // A fifth piece joins the fourth, with the cut between them kept.
        {"S" + cut + "1" + cut + "2" + cut + "3" + cut + "4" + cut + "5",
         "S",
         {"1", "2", "3", "4" + cut + "5"}},
    };
    for (const Case& c : cases) {
        auto parsed = parsePackageInput(std::string("\x01\x02\x2B\x1D", 4) + c.body);
        ASSERT_TRUE(parsed) << c.body;
        EXPECT_EQ(parsed->flags, kStreamData);
        EXPECT_EQ(parsed->coding, 2);
        EXPECT_EQ(parsed->scrambleWord, 0x1D2B);
        EXPECT_EQ(parsed->script, c.script) << c.body;
        EXPECT_EQ(parsed->data, c.data) << c.body;
        // Written again, the input reads back the same.
        auto again = parsePackageInput(writePackageInput(*parsed));
        ASSERT_TRUE(again);
        EXPECT_EQ(again->script, parsed->script);
        EXPECT_EQ(again->data, parsed->data);
    }
}

TEST(FuzzInput, ReadsThePatchAndRefusesAnInputShorterThanItsHeader) {
    auto patched = parsePackageInput(std::string("\x04\x00\x00\x00\x01\x0A\x80\x55rest", 12));
    ASSERT_TRUE(patched);
    EXPECT_EQ(patched->patch.volume, 1);
    EXPECT_EQ(patched->patch.offset, kPatchFromEnd | 10);
    EXPECT_EQ(patched->patch.xorValue, 0x55);
    EXPECT_EQ(patched->data, std::vector<std::string>{"rest"});
    // With stored data the coding byte caps the program's memory; with stream data it codes.
    EXPECT_EQ(memoryLimitOf(*patched), 0u);
    patched->coding = 3;
    EXPECT_EQ(memoryLimitOf(*patched), 3 * kMemoryLimitStep);
    patched->flags |= kStreamData;
    EXPECT_EQ(memoryLimitOf(*patched), 0u);
    EXPECT_FALSE(parsePackageInput(std::string("\x00\x00\x00", 3)));
    EXPECT_FALSE(parsePackageInput(std::string("\x04\x00\x00\x00\x01\x0A\x80", 7)));
}

// The seeds carry a builder's package as its sections; framed again in memory, they must be
// that package: with a script and a prefix over three volumes, alone in one, and with volumes
// that a split leaves empty.
TEST(FuzzPackage, AStoredInputGivesTheBuildersVolumesBackByteForByte) {
    const test::TempDir directory;
    const std::string stream = oneFileStream("README.TXT", patternBytes(9000, 7));
    struct Case {
        std::string script;
        std::optional<std::vector<std::uint8_t>> prefix;
        std::vector<std::uint64_t> splits;
    } cases[] = {
        {std::string("PROLOG Hello\n\0", 14), std::nullopt, {3000, 6000}},
        {"", std::vector<std::uint8_t>{}, {}},
        {"", std::nullopt, {0, 0, 6000}},
    };
    int made = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(made);
        PackageOptions options;
        options.source = PackageSource::RawStream;
        options.stream.assign(stream.begin(), stream.end());
        options.output = directory / ("built" + std::to_string(++made)) / "PKG.EXE";
        options.script = c.script;
        options.prefix = c.prefix;
        options.timeStamp = kTimeStamp;
        options.encoder.blockOutput = 1000;
        options.splitAt = c.splits;
        const PackageResult built = buildOrFail(options);
        ASSERT_EQ(built.volumes.size(), c.splits.size() + 1);

        const std::uint8_t flags = c.prefix && c.prefix->empty() ? kEmptyPrefix : 0;
        const PackageInput input = storedPackageInput(built.volumes, flags);
        MemoryHost host;
        prepareHost(host);
        auto written = writeFuzzPackage(host, input, "/w/again");
        ASSERT_TRUE(written);
        ASSERT_EQ(written->volumes.size(), built.volumes.size());
        for (std::size_t index = 0; index < built.volumes.size(); ++index) {
            EXPECT_EQ(fileBytes(host, written->volumes[index]), readWholeFile(built.volumes[index]))
                << "volume " << index + 1;
        }
        EXPECT_EQ(written->program, "/w/again/PKG.EXE");
    }
    // Splits that the builder refuses, the harness refuses too.
    EXPECT_FALSE(frameVolumes({}, {}, "data", {3, 2}));
    EXPECT_FALSE(frameVolumes({}, {}, "data", {5}));
    EXPECT_FALSE(frameVolumes({}, {}, "data", std::vector<std::uint64_t>(10, 1)));
}

// A changed payload byte fails its block's sum unless the input asks for the sums again; then
// the run reads the changed stream to its end.
TEST(FuzzPackage, RewrittenBlockSumsLetAChangedPayloadThrough) {
    const std::string contents(100, 'a');
    BlockEncoderOptions literal;
    literal.literalOnly = true;  // scramble word 0: stored bytes are the stream's bytes
    PackageInput input;
    input.data = {encodeStream(oneFileStream("A.TXT", contents), literal)};
    const std::size_t at = input.data[0].rfind(contents);
    ASSERT_NE(at, std::string::npos);
    input.data[0][at + 50] = 'b';

    for (bool rewrite : {false, true}) {
        input.flags = rewrite ? kFixBlockSums : 0;
        MemoryHost host;
        prepareHost(host);
        auto package = writeFuzzPackage(host, input, "/w/pkg");
        ASSERT_TRUE(package);
        const int exitCode = runRegen(host, {"--yes", package->program, dosPathOf("/w/out")});
        if (rewrite) {
            EXPECT_EQ(exitCode, 0);
            std::string expected = contents;
            expected[50] = 'b';
            EXPECT_EQ(fileBytes(host, "/w/out/A.TXT"), expected);
        } else {
            EXPECT_EQ(exitCode, 1);
            EXPECT_FALSE(host.entry("/w/out/A.TXT"));
        }
    }
}

TEST(FuzzPackage, TheStoredFormOfALongStreamRegeneratesItsFile) {
    const std::string contents = patternBytes(70000, 3);
    const std::string section = storeStream(oneFileStream("BIG.BIN", contents), 0x1D2B);
    MemoryHost host;
    prepareHost(host);
    auto volumes = writePackage(host, "/w/pkg", {}, {}, section, {});
    ASSERT_TRUE(volumes);
    EXPECT_EQ(runRegen(host, {"--yes", (*volumes)[0], dosPathOf("/w/out")}), 0);
    EXPECT_EQ(fileBytes(host, "/w/out/BIG.BIN"), contents);
}

// The patch reaches the frame's own fields: with the sums rewritten, a companion's volume
// number makes it the wrong volume rather than a damaged one; the program on drive A: reads
// its companions there.
TEST(FuzzPackage, APatchedAndResummedVolumeNumberIsTheWrongVolume) {
    PackageInput input;
    input.flags = kStreamData | kPatch | kResumAfterPatch | kProgramOnDriveA;
    const std::string stream = oneFileStream("A.TXT", "first half and the second");
    input.data = {stream.substr(0, 30), stream.substr(30)};  // the data cut in two volumes
    input.patch = {1, 4, 0x03};  // a companion has no prefix: its volume number is at 4
    for (bool patched : {false, true}) {
        input.flags =
            static_cast<std::uint8_t>(patched ? input.flags | kPatch : input.flags & ~kPatch);
        MemoryHost host;
        prepareHost(host);
        auto package = writeFuzzPackage(host, input, "/w/pkg");
        ASSERT_TRUE(package);
        ASSERT_EQ(package->volumes.size(), 2u);
        EXPECT_EQ(package->program, "A:\\PKG.EXE");
        std::vector<std::string> arguments = package->hostOptions;
        arguments.insert(arguments.end(),
                         {"--yes", "--console=dos", package->program, dosPathOf("/w/out")});
        const int exitCode = runRegen(host, arguments);
        const std::string text = host.console.output;
        if (patched) {
            EXPECT_EQ(exitCode, 1);
            EXPECT_NE(text.find("PKG1.DAT"), std::string::npos) << text;  // names the volume
        } else {
            EXPECT_EQ(exitCode, 0) << text;
            EXPECT_EQ(fileBytes(host, "/w/out/A.TXT"), "first half and the second");
        }
    }
}

// The diskette target's blanks: each takes an image of its type, which comes back byte for byte.
TEST(FuzzDiskette, EveryBlankTakesAnImageOfItsTypeByteForByte) {
    const test::TempDir directory;
    for (DisketteBlank choice :
         {DisketteBlank::Standard160K, DisketteBlank::Standard360K, DisketteBlank::Standard1440K,
          DisketteBlank::Tiny8K, DisketteBlank::Tiny128}) {
        SCOPED_TRACE(static_cast<int>(choice));
        const fs::path original = makeDisketteImage(directory / "original.img", choice);
        std::string stream;
        auto streamed =
            buildDisketteStream(original, {}, [&](const std::uint8_t* bytes, std::size_t count) {
                stream.append(reinterpret_cast<const char*>(bytes), count);
            });
        ASSERT_TRUE(streamed);
        MemoryHost host;
        prepareHost(host);
        auto volumes =
            writePackage(host, "/w/pkg", defaultProgramStub(), {}, storeStream(stream, 0x1D2B), {});
        ASSERT_TRUE(volumes);
        host.addFile("/w/target.img", blankDiskette(choice));
        EXPECT_EQ(runRegen(host, {"--yes", "--diskette", "A:=/w/target.img", (*volumes)[0], "a:"}),
                  0);
        EXPECT_EQ(fileBytes(host, "/w/target.img"), readWholeFile(original));
    }
    EXPECT_FALSE(blankDisketteType(DisketteBlank::Missing));
    EXPECT_FALSE(blankDisketteType(DisketteBlank::EmptyFile));
    EXPECT_EQ(blankDiskette(DisketteBlank::Missing), "");
}

// A missing image is made as a blank of the package's type where the diskette target's host
// holds it; one larger than that fails the run and leaves neither the image nor its temporary.
TEST(FuzzDiskette, ABlankLargerThanTheHostHoldsFailsAndLeavesNothing) {
    const test::TempDir directory;
    const fs::path original =
        makeDisketteImage(directory / "original.img", DisketteBlank::Standard1440K);
    std::string stream;
    ASSERT_TRUE(
        buildDisketteStream(original, {}, [&](const std::uint8_t* bytes, std::size_t count) {
            stream.append(reinterpret_cast<const char*>(bytes), count);
        }));
    std::string huge = stream;
    // 255 cylinders of two tracks of 18 sectors: 4.7 MB, as large as the drive addresses.
    constexpr std::size_t kTotalSectors = 4 + 8;  // in the stream's parameter block
    huge[kTotalSectors] = static_cast<char>(9180 & 0xFF);
    huge[kTotalSectors + 1] = static_cast<char>(9180 >> 8);
    for (const auto& [given, made] : {std::pair{stream, true}, std::pair{huge, false}}) {
        SCOPED_TRACE(made ? "1.44 MB" : "4.7 MB");
        MemoryHost host;
        prepareHost(host);
        host.faults.capacity = kMostDisketteHostBytes;
        auto volumes =
            writePackage(host, "/w/pkg", defaultProgramStub(), {}, storeStream(given, 0x1D2B), {});
        ASSERT_TRUE(volumes);
        const int ran =
            runRegen(host, {"--yes", "--diskette", "A:=/w/new.img", (*volumes)[0], "a:"});
        EXPECT_EQ(ran == 0, made) << host.console.error;
        EXPECT_EQ(host.console.error.find("No space left") != std::string::npos, !made);
        EXPECT_EQ(fileSize(host, "/w/new.img"),
                  made ? std::optional<std::uint64_t>(1474560) : std::nullopt);
        const std::vector<std::string> left =
            made ? std::vector<std::string>{"new.img", "pkg"} : std::vector<std::string>{"pkg"};
        EXPECT_EQ(host.names("/w"), left);
    }
}

// The FAT target's input: a header, then the image's first bytes, the rest of it zeros.
TEST(FuzzInput, AFatInputStandsForAWholeImage) {
    FatInput parsed;
    const std::string image = std::string("BOOT") + std::string(5000, '\0');
    ASSERT_TRUE(parseFatInput(writeFatInput(0x0A, 0x81, image), parsed));
    EXPECT_EQ(parsed.flags, 0x0A);
    EXPECT_EQ(parsed.work, 0x81);
    EXPECT_EQ(parsed.image, image);
    EXPECT_EQ(writeFatInput(0, 0, image).size(), kFatHeaderSize + 4);  // the zeros left out
    struct Case {
        std::uint32_t size;
        std::string given;
        std::string image;
    } cases[] = {
        {0, "abc", "abc"},                      // 0: the bytes given
        {5, "abc", std::string("abc\0\0", 5)},  // filled with zeros
        {2, "abc", "ab"},                       // cut
    };
    for (const Case& c : cases) {
        std::string input("\x01\x02", 2);
        appendLe32(input, c.size);
        ASSERT_TRUE(parseFatInput(input + c.given, parsed));
        EXPECT_EQ(parsed.image, c.image) << c.size;
    }
    std::string huge("\x00\x00\xFF\xFF\xFF\xFF", 6);
    ASSERT_TRUE(parseFatInput(huge, parsed));
    EXPECT_EQ(parsed.image.size(), kMaxFatImage);
    EXPECT_FALSE(parseFatInput(std::string(kFatHeaderSize - 1, '\0'), parsed));
}

// The stream the FAT target packs an image as is the builder's, byte for byte.
TEST(FuzzPackage, TheDisketteStreamOfAnImageIsTheBuilders) {
    const test::TempDir directory;
    for (DisketteBlank choice :
         {DisketteBlank::Standard160K, DisketteBlank::Standard1440K, DisketteBlank::Tiny128}) {
        SCOPED_TRACE(static_cast<int>(choice));
        const fs::path image = makeDisketteImage(directory / "image.img", choice);
        std::string built;
        ASSERT_TRUE(
            buildDisketteStream(image, {}, [&](const std::uint8_t* bytes, std::size_t count) {
                built.append(reinterpret_cast<const char*>(bytes), count);
            }));
        std::string stream = "left from before";
        ASSERT_TRUE(disketteStreamOf(readWholeFile(image), stream));
        EXPECT_EQ(stream, built);
    }
    std::string stream;
    EXPECT_FALSE(disketteStreamOf(std::string(511, '\0'), stream));
    std::string cut = blankDiskette(DisketteBlank::Standard160K);
    cut.resize(cut.size() - 1);
    EXPECT_FALSE(disketteStreamOf(cut, stream));  // shorter than its boot sector says
}

// The package the FAT target writes onto its images regenerates the files it lists.
TEST(FuzzPackage, TheSmallFileSetRegeneratesEveryFile) {
    MemoryHost host;
    prepareHost(host);
    host.addFile("/w/pkg/PKG.EXE", smallFileSetPackage());
    ASSERT_EQ(runRegen(host, {"--yes", "/w/pkg/PKG.EXE", dosPathOf("/w/out")}), 0)
        << host.console.output;
    for (const SmallFile& file : smallFileSet()) {
        std::string path = file.dosPath;
        std::replace(path.begin(), path.end(), '\\', '/');
        auto entry = host.entry("/w/out/" + path);
        ASSERT_TRUE(entry) << path;
        EXPECT_EQ(entry->bytes, file.contents) << path;
        EXPECT_EQ(entry->attributes, file.attributes) << path;
    }
}

// A file written again is the new bytes alone, zero blocks and all, left writable or not as
// asked, and compared whole or in part without a copy.
TEST(FuzzChecks, AFileWrittenInPlaceHoldsTheNewBytesAlone) {
    MemoryHost host;
    prepareHost(host);
    rewriteFile(host, "/w/new/f", {"first ", "bytes"});
    EXPECT_EQ(fileBytes(host, "/w/new/f"), "first bytes");
    rewriteFile(host, "/w/new/f", {"second"}, false);
    EXPECT_EQ(fileBytes(host, "/w/new/f"), "second");
    EXPECT_FALSE(host.entry("/w/new/f")->writable);
    rewriteFile(host, "/w/new/f", {"", "third"});  // a write-protected one too
    EXPECT_TRUE(host.entry("/w/new/f")->writable);
    EXPECT_TRUE(fileHolds(host, "/w/new/f", {"th", "ird"}));
    EXPECT_FALSE(fileHolds(host, "/w/new/f", {"thir"}));
    EXPECT_FALSE(fileHolds(host, "/w/new/f", {"third", "x"}));
    EXPECT_TRUE(fileHoldsAt(host, "/w/new/f", 2, "ird"));
    EXPECT_FALSE(fileHoldsAt(host, "/w/new/f", 3, "rdx"));
    EXPECT_EQ(fileSize(host, "/w/new/f"), 5u);
    EXPECT_FALSE(fileSize(host, "/w/new"));
    EXPECT_FALSE(fileHolds(host, "/w/none", {""}));

    // Zero blocks are not written but read as zeros, over whatever the file held before.
    const std::string ones(5000, '\1');
    rewriteFile(host, "/w/new/f", {ones});
    const std::string zeros(1500, '\0');
    rewriteFile(host, "/w/new/f", {"a", zeros, "b", zeros});
    EXPECT_EQ(fileBytes(host, "/w/new/f"), "a" + zeros + "b" + zeros);
    const SparseFile sparse = sparseFileOf({"a", zeros, "b", zeros});
    EXPECT_EQ(sparse.size, 3002u);
    EXPECT_EQ(sparse.blocks.size(), 2u);  // the blocks of "a" and "b" alone
}

TEST(FuzzChecks, ANameOutsideTheAllowedOnesIsAFinding) {
    MemoryHost host;
    prepareHost(host);
    host.addFile("/w/pkg", "");
    host.addDirectory("/w/out");
    expectOnlyNames(host, "/w", {"pkg", "out", "more"}, "a test");  // allowed names may be missing
    host.addFile("/w/ESCAPED.TXT", "");
    EXPECT_DEATH(expectOnlyNames(host, "/w", {"pkg", "out"}, "a test"),
                 "a test: written outside the target: /w/ESCAPED.TXT");
    host.addFile("/UP.TXT", "");
    EXPECT_DEATH(expectOnlyNames(host, "/", {"w"}, "a test"),
                 "a test: written outside the target: /UP.TXT");
}

// A file or directory of the host still open after a run is a finding; without one, a run is
// none.
TEST(FuzzChecks, AHandleLeftOpenIsAFinding) {
    MemoryHost host;
    prepareHost(host);
    EXPECT_EQ(runRegen(host, {"--version"}), 0);
    EXPECT_NE(host.console.output.find("regen"), std::string::npos);
    auto open = host.openDirectory(kWorkingDirectory, "/w", HostWalk::FollowLinks);
    ASSERT_TRUE(open);
    EXPECT_DEATH((void)runRegen(host, {"--version"}),
                 "a run left 1 files or directories open \\(regen --version\\)");
}

// What a report may not change: the bytes, the time stamp and the file's being there.
TEST(FuzzChecks, AFileStampSeesEveryChange) {
    MemoryHost host;
    host.addFile("/f", "bytes", 1000);
    const FileStamp before = stampOf(host, "/f");
    EXPECT_TRUE(before.present);
    EXPECT_EQ(stampOf(host, "/f"), before);
    host.addFile("/f", "bytes", 1001);
    EXPECT_NE(stampOf(host, "/f"), before);
    host.addFile("/f", "other", 1000);
    EXPECT_NE(stampOf(host, "/f"), before);
    host.remove("/f");
    EXPECT_FALSE(stampOf(host, "/f").present);
}

TEST(FuzzChecks, JsonFaultsAreFound) {
    struct Case {
        std::string text;
        bool valid;
    } cases[] = {
        {R"({"program":"A","volumes":[{"name":"A","size":12}],"script":[]})"
         "\n",
         true},
        {R"({"a":[1,-2.5e3,true,false,null,"\u00e9\\\"\/"]})", true},
        {"\"\xE3\x83\x9E\"", true},   // a character of three bytes
        {R"({"a":1,})", false},       // a comma before the end
        {R"({"a":1} x)", false},      // text after the value
        {"\"\x01\"", false},          // a control character
        {"\"\xC3\"", false},          // UTF-8 cut short
        {"\"\xC0\x80\"", false},      // an overlong form
        {"\"\xED\xA0\x80\"", false},  // a surrogate
        {"\"\x80\"", false},          // a trail byte alone
        {R"("\x")", false},           // an unknown escape
        {R"({"a" 1})", false},        // no colon
        {"[01]", false},              // a leading zero
        {"", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(!jsonFault(c.text).has_value(), c.valid) << c.text;
    }
}

}  // namespace
}  // namespace regen::fuzz
