// The memory host's own parts that the tests, fuzz targets and jobs above it lean on: what it
// says is open, writes and reads of no bytes from no buffer, and a console bounded in size.
#include "host/memory/memory_host.h"

#include <gtest/gtest.h>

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
