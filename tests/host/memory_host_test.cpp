// The memory host's own parts that the tests, fuzz targets and jobs above it lean on: what it
// says is open, writes and reads of no bytes from no buffer, files kept in pieces that read back
// as a plain file would, and a console bounded in size.
#include "host/memory/memory_host.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "machine/dos_files.h"
#include "machine/text_codec.h"

namespace regen {
namespace {

// A run that ends must have closed all it opened: the count the fuzz targets hold every run
// to, here over the file services at work.
TEST(MemoryHost, CountsTheFilesAndDirectoriesOpenUntilTheFileServicesEnd) {
    MemoryHost host;
    host.addFile("/in/READ.ME", "bytes");
    host.addDirectory("/out");
    EXPECT_EQ(host.openCount(), 0u);
    {
        DosFiles files{host};
        TextCodec codec;
        ASSERT_TRUE(initDosFiles(files));
        auto read = dosOpenFile(files, codec, "C:\\IN\\READ.ME", DosOpenMode::Read);
        ASSERT_TRUE(read);
        EXPECT_EQ(host.openCount(), 1u);
        dosSetWriteFence(files, codec, "C:\\OUT");
        ASSERT_TRUE(dosMakeDirectory(files, codec, "C:\\OUT\\SUB"));
        auto created = dosCreateNewFile(files, codec, "C:\\OUT\\SUB\\NEW.TXT", false);
        ASSERT_TRUE(created);
        EXPECT_GE(host.openCount(), 3u);  // the file being read, the new one and its directory
        ASSERT_TRUE(dosWriteNewFile(*created, "new", 3));
        ASSERT_TRUE(dosFinishNewFile(*created, 0x2821, 0, 0x20));
        dosCloseFile(files, *read);
        EXPECT_FALSE(dosSettleWrites(files));
    }
    EXPECT_EQ(host.openCount(), 0u);
    ASSERT_TRUE(host.entry("/out/SUB/NEW.TXT"));
    EXPECT_EQ(host.entry("/out/SUB/NEW.TXT")->bytes, "new");

    auto directory = host.openDirectory(kWorkingDirectory, "/out", HostWalk::FollowLinks);
    ASSERT_TRUE(directory);
    EXPECT_EQ(host.openCount(), 1u);
    host.closeDirectory(*directory);
    EXPECT_EQ(host.openCount(), 0u);
}

// As write(2) and read(2) take them: an empty write or read needs no buffer.
TEST(MemoryHost, AWriteOrReadOfNoBytesNeedsNoBuffer) {
    MemoryHost host;
    host.addFile("/f", "abc");
    auto file = host.openFile(kWorkingDirectory, "/f", HostOpen::ImageWrite);
    ASSERT_TRUE(file);
    EXPECT_TRUE(host.writeAt(*file, nullptr, 0, 1));
    EXPECT_TRUE(host.write(*file, nullptr, 0));
    EXPECT_EQ(host.readAt(*file, nullptr, 0, 0).value(), 0u);
    EXPECT_EQ(host.read(*file, nullptr, 0).value(), 0u);
    host.closeFile(*file);
    EXPECT_EQ(host.entry("/f")->bytes, "abc");
}

// The whole file as read through the host, in reads of `piece` bytes from the start.
std::string readBack(MemoryHost& host, HostFile file, std::size_t piece) {
    EXPECT_TRUE(host.seek(file, 0));
    std::string bytes;
    std::vector<char> buffer(piece);
    while (true) {
        auto got = host.read(file, buffer.data(), buffer.size());
        EXPECT_TRUE(got);
        if (!got || *got == 0) {
            return bytes;
        }
        bytes.append(buffer.data(), *got);
    }
}

// A file is kept in pieces made as they are written: a file made megabytes long by setSize
// holds zeros wherever nothing was written, writes straddle the pieces, and a file cut in the
// middle of a piece and grown again reads zeros past the cut, as a plain file does. Every step
// is checked against a plain string taking the same writes.
TEST(MemoryHost, AFileKeptInPiecesReadsBackAsAPlainFileWould) {
    MemoryHost host;
    host.addFile("/image", "boot");
    auto file = host.openFile(kWorkingDirectory, "/image", HostOpen::ImageWrite);
    ASSERT_TRUE(file);
    std::string expected = "boot";
    struct Step {
        enum { Write, Size } kind;
        std::uint64_t at;  // the offset written, or the new size
        std::size_t count;
    };
    const Step steps[] = {
        {Step::Size, 2949120, 0},     // a blank of the largest diskette
        {Step::Write, 16380, 10},     // across the first boundary a piece may have
        {Step::Write, 65530, 70000},  // across several
        {Step::Write, 2949100, 20},   // the very end
        {Step::Size, 100000, 0},      // cut in the middle of written bytes
        {Step::Size, 200000, 0},      // grown again: zeros past the cut
        {Step::Write, 250000, 5},     // a write past the end grows the file
        {Step::Size, 0, 0},           // emptied
        {Step::Write, 3, 1},          // a hole before the first byte
    };
    unsigned seed = 1;
    for (const Step& step : steps) {
        SCOPED_TRACE(testing::Message()
                     << (step.kind == Step::Write ? "write at " : "size ") << step.at);
        if (step.kind == Step::Size) {
            ASSERT_TRUE(host.setSize(*file, step.at));
            expected.resize(step.at, '\0');
        } else {
            std::string bytes(step.count, '\0');
            for (char& byte : bytes) {
                seed = seed * 1103515245u + 12345u;
                byte = static_cast<char>(seed >> 16 | 1);
            }
            ASSERT_TRUE(host.writeAt(*file, bytes.data(), bytes.size(), step.at));
            if (expected.size() < step.at + step.count) {
                expected.resize(step.at + step.count, '\0');
            }
            expected.replace(step.at, step.count, bytes);
        }
        EXPECT_EQ(host.fileStatus(*file)->size, expected.size());
        EXPECT_TRUE(readBack(host, *file, 5000) == expected);
        EXPECT_TRUE(host.entry("/image")->bytes == expected);
        std::string tail(100, 'x');
        const std::uint64_t from = expected.size() > 50 ? expected.size() - 50 : 0;
        auto got = host.readAt(*file, tail.data(), tail.size(), from);
        ASSERT_TRUE(got);
        EXPECT_EQ(tail.substr(0, *got), expected.substr(from));
    }
    host.closeFile(*file);
}

// The host's capacity counts a file's size, written or not: a blank made larger than the room
// left fails as on a full disk, and a file taken away gives its room back.
TEST(MemoryHost, AFileMadeLargeTakesItsWholeSizeOfTheCapacity) {
    MemoryHost host;
    host.faults.capacity = 1 << 20;
    host.addFile("/small", std::string(1000, 'a'));
    auto file = host.openFile(kWorkingDirectory, "/small", HostOpen::ImageWrite);
    ASSERT_TRUE(file);
    auto grown = host.setSize(*file, (1 << 20) + 1);
    ASSERT_FALSE(grown);
    EXPECT_EQ(grown.error().code, ENOSPC);
    EXPECT_TRUE(host.setSize(*file, (1 << 20) - 10));
    EXPECT_FALSE(host.writeAt(*file, "0123456789ab", 12, (1 << 20) - 11));
    EXPECT_TRUE(host.writeAt(*file, "0123456789", 10, (1 << 20) - 20));
    host.closeFile(*file);
    host.remove("/small");  // gives its room back
    host.addFile("/other", "");
    file = host.openFile(kWorkingDirectory, "/other", HostOpen::ImageWrite);
    ASSERT_TRUE(file);
    EXPECT_TRUE(host.setSize(*file, 1 << 20));
    host.closeFile(*file);
}

// A bounded console hands on what it holds after the write that reaches the bound, output and
// error together, and gathers anew from there; one without a bound keeps everything.
TEST(MemoryHost, ABoundedConsoleHandsOnWhatItHoldsOnceFull) {
    MemoryHost host;
    host.console.bound = 10;
    std::vector<std::pair<std::string, std::string>> handed;
    host.console.whenFull = [&](MemoryConsole& console) {
        handed.emplace_back(console.output, console.error);
        console.output.clear();
        console.error.clear();
    };
    for (const auto& [stream, text] : std::vector<std::pair<HostStream, std::string>>{
             {HostStream::Output, "abcd"},
             {HostStream::Error, "efghi"},
             {HostStream::Output, "j"},  // reaches 10
             {HostStream::Error, "a longer write than the bound"},
             {HostStream::Output, "rest"}}) {
        ASSERT_TRUE(host.writeStream(stream, text, false));
    }
    ASSERT_EQ(handed.size(), 2u);
    EXPECT_EQ(handed[0], std::make_pair(std::string("abcdj"), std::string("efghi")));
    EXPECT_EQ(handed[1],
              std::make_pair(std::string(), std::string("a longer write than the bound")));
    EXPECT_EQ(host.console.output, "rest");
    EXPECT_EQ(host.console.error, "");

    MemoryHost unbounded;
    unbounded.console.whenFull = [&](MemoryConsole&) { ADD_FAILURE() << "no bound was set"; };
    ASSERT_TRUE(unbounded.writeStream(HostStream::Output, std::string(1 << 20, 'x'), false));
    EXPECT_EQ(unbounded.console.output.size(), 1u << 20);
}

}  // namespace
}  // namespace regen
