// Jobs side by side with a bound on what each gathers: every item delivered whole and in order,
// begun and ended once; a job past its bound while an earlier item runs waits for its turn and
// then hands its output on in pieces; no job is left waiting when the delivery stops early.
#include "app/side_by_side.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>

#include "host/memory/memory_host.h"
#include "services/run_ending.h"
#include "test_support.h"

namespace regen {
namespace {

constexpr std::size_t kBound = 64;

// What the delivery was handed, and when, beside what the jobs say of themselves.
struct DeliveryRecord {
    std::mutex lock;
    std::vector<std::string> events;  // "begin 1", "end 1 0", and the jobs' own
    std::vector<std::string> output;  // per item
    std::vector<std::string> error;
    std::vector<std::size_t> pieces;  // how many times each item was printed
    std::size_t largestPiece = 0;

    explicit DeliveryRecord(std::size_t count) : output(count), error(count), pieces(count) {}

    void event(const std::string& text) {
        std::lock_guard<std::mutex> guard(lock);
        events.push_back(text);
    }
    JobDelivery delivery() {
        return {[this](std::size_t at) { event("begin " + std::to_string(at)); },
                [this](std::size_t at, std::string_view out, std::string_view err) {
                    output[at] += out;
                    error[at] += err;
                    ++pieces[at];
                    largestPiece = std::max(largestPiece, out.size() + err.size());
                },
                [this](std::size_t at, int exitCode) {
                    event("end " + std::to_string(at) + " " + std::to_string(exitCode));
                }};
    }
    std::size_t indexOf(const std::string& text) {
        auto found = std::find(events.begin(), events.end(), text);
        EXPECT_NE(found, events.end()) << text;
        return static_cast<std::size_t>(found - events.begin());
    }
};

void print(Machine& machine, HostStream stream, const std::string& text) {
    ASSERT_TRUE(machine.console.host.writeStream(stream, text, false));
}

// Item 1's lines: many times the bound, some of them on standard error.
std::string longOutput(HostStream stream) {
    std::string text;
    for (int line = 0; line < 200; ++line) {
        if ((line % 10 == 0) == (stream == HostStream::Error)) {
            text += "item 1 line " + std::to_string(line) + "\n";
        }
    }
    return text;
}

// Writes item 1's lines, saying when the write that reached the bound has returned.
void printLongOutput(Machine& machine, DeliveryRecord& record, std::atomic<bool>& passing) {
    passing = true;  // the bound is about to be passed
    std::size_t written = 0;
    for (int line = 0; line < 200; ++line) {
        const std::string text = "item 1 line " + std::to_string(line) + "\n";
        print(machine, line % 10 == 0 ? HostStream::Error : HostStream::Output, text);
        if (written < kBound && written + text.size() >= kBound) {
            record.event("item 1 went on");
        }
        written += text.size();
    }
}

TEST(SideBySide, AJobPastItsBoundWaitsForItsTurnThenStreams) {
    SKIP_UNDER_NODE("a build without threads runs no jobs side by side");
    MemoryHost host;
    DeliveryRecord record(3);
    std::atomic<bool> passing = false;
    auto work = [&](Machine& machine, std::size_t at) {
        if (at == 0) {
            // Still at work while item 1 passes its bound.
            while (!passing) {
                std::this_thread::yield();
            }
            print(machine, HostStream::Output, "item 0\n");
            record.event("item 0 done");
            return 0;
        }
        if (at == 1) {
            printLongOutput(machine, record, passing);
            return 1;
        }
        print(machine, HostStream::Error, "item 2\n");
        return 0;
    };
    ASSERT_TRUE(runSideBySide(
        host, 3, 3, [](Machine&) { return true; }, work, record.delivery(), kBound));

    EXPECT_EQ(record.output[0], "item 0\n");
    EXPECT_EQ(record.output[1], longOutput(HostStream::Output));
    EXPECT_EQ(record.error[1], longOutput(HostStream::Error));
    EXPECT_EQ(record.error[2], "item 2\n");
    EXPECT_EQ(record.pieces[0], 1u);
    EXPECT_EQ(record.pieces[2], 1u);
    EXPECT_GT(record.pieces[1], 10u) << "item 1 came whole, not as it went";
    EXPECT_LT(record.largestPiece, kBound + 20) << "a piece larger than the bound and a line";
    // Item 1 went on past its bound only once item 0 had been delivered and it was next.
    EXPECT_GT(record.indexOf("item 1 went on"), record.indexOf("end 0 0"));
    EXPECT_GT(record.indexOf("item 1 went on"), record.indexOf("begin 1"));
    // Each item begun and ended once, in order.
    std::vector<std::string> steps;
    for (const std::string& event : record.events) {
        if (event.starts_with("begin") || event.starts_with("end")) {
            steps.push_back(event);
        }
    }
    EXPECT_EQ(steps, (std::vector<std::string>{"begin 0", "end 0 0", "begin 1", "end 1 1",
                                               "begin 2", "end 2 0"}));
}

// Item 0 ends while item 1 waits past its bound: failing, or interrupted, which starts no
// later item and leaves those never done. Item 1 is delivered whole either way.
TEST(SideBySide, AJobWaitingForItsTurnIsDeliveredWhenAnEarlierItemFailsOrIsInterrupted) {
    SKIP_UNDER_NODE("a build without threads runs no jobs side by side");
    for (const bool interrupt : {false, true}) {
        SCOPED_TRACE(interrupt ? "interrupted" : "failed");
        MemoryHost host;
        DeliveryRecord record(4);
        std::atomic<bool> passing = false;
        std::atomic<int> started = 0;
        auto work = [&](Machine& machine, std::size_t at) {
            ++started;
            if (at == 0) {
                while (!passing) {
                    std::this_thread::yield();
                }
                host.interrupted = interrupt;
                return interrupt ? kInterruptedExitCode : 1;
            }
            if (at == 1) {
                printLongOutput(machine, record, passing);
            }
            return 0;
        };
        const bool everyOne = runSideBySide(
            host, 4, 2, [](Machine&) { return true; }, work, record.delivery(), kBound);
        EXPECT_EQ(record.output[1], longOutput(HostStream::Output));
        EXPECT_EQ(record.error[1], longOutput(HostStream::Error));
        EXPECT_GT(record.indexOf("begin 1"),
                  record.indexOf("end 0 " + std::to_string(interrupt ? kInterruptedExitCode : 1)));
        record.indexOf("end 1 0");
        if (interrupt) {
            EXPECT_FALSE(everyOne);
            EXPECT_EQ(started, 2) << "no item started once interrupted";
            EXPECT_EQ(std::count(record.events.begin(), record.events.end(), "begin 2"), 0);
        } else {
            EXPECT_TRUE(everyOne);
            record.indexOf("end 3 0");
        }
    }
}

}  // namespace
}  // namespace regen
