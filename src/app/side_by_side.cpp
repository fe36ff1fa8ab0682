// Jobs on threads of their own, their output handed on in order.
#include "app/side_by_side.h"

#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "host/memory/memory_host.h"

namespace regen {

namespace {

// What one job gathered: a piece handed on before the job is done, or the rest at its end.
struct GatheredOutput {
    std::string output;  // its standard output
    std::string error;   // its standard error
};

// One item's state between its job and the delivery.
struct JobItem {
    std::optional<GatheredOutput> piece;  // a piece waiting for the delivery to print it
    std::optional<GatheredOutput> rest;   // what was left when the job was done
    int exitCode = 0;
};

// What the jobs share: the next item to start, the item being delivered, the items' output
// not yet handed on, how many jobs run.
struct JobBoard {
    std::mutex lock;
    std::condition_variable changed;
    std::size_t next = 0;
    std::size_t delivering = 0;
    bool stopped = false;  // the delivery ended before every item: no more is printed
    unsigned running = 0;
    std::vector<JobItem> items;
};

GatheredOutput takeGathered(MemoryConsole& console) {
    GatheredOutput taken{std::move(console.output), std::move(console.error)};
    console.output.clear();
    console.error.clear();
    return taken;
}

// Called when item `at`'s console is full: waits until the item is the one delivered, then
// hands its piece on and waits until the delivery has printed it. When the delivery has
// stopped the piece is dropped, as the rest of the item would be.
void handOnPiece(JobBoard& board, std::size_t at, MemoryConsole& console) {
    std::unique_lock<std::mutex> guard(board.lock);
    board.changed.wait(guard, [&] { return board.stopped || board.delivering == at; });
    if (!board.stopped) {
        board.items[at].piece = takeGathered(console);
        board.changed.notify_all();
        board.changed.wait(guard, [&] { return board.stopped || !board.items[at].piece; });
    }
    console.output.clear();
    console.error.clear();
}

// One job's thread: takes item after item until none is left or the user interrupts.
void runJobThread(Host& host, JobBoard& board, const JobSetUp& setUp, const JobWork& work,
                  std::size_t outputBound) {
    host.blockInterruptsInThisThread();
    while (true) {
        std::size_t at = 0;
        {
            std::lock_guard<std::mutex> guard(board.lock);
            if (board.next == board.items.size() || host.interruptRequested()) {
                break;
            }
            at = board.next++;
        }
        MemoryHost gathered;  // the job's console
        gathered.console.bound = outputBound;
        gathered.console.whenFull = [&board, at](MemoryConsole& console) {
            handOnPiece(board, at, console);
        };
        Machine machine(host, gathered);
        const int exitCode = setUp(machine) ? work(machine, at) : 1;
        std::lock_guard<std::mutex> guard(board.lock);
        board.items[at].exitCode = exitCode;
        board.items[at].rest = takeGathered(gathered.console);
        board.changed.notify_all();
    }
    std::lock_guard<std::mutex> guard(board.lock);
    --board.running;
    board.changed.notify_all();
}

// Delivers item `at`: its pieces as they come, then the rest; false when it was never done.
bool deliverItem(JobBoard& board, std::size_t at, const JobDelivery& deliver) {
    bool begun = false;
    while (true) {
        GatheredOutput taken;
        std::optional<int> exitCode;  // set with the rest
        {
            std::unique_lock<std::mutex> guard(board.lock);
            JobItem& item = board.items[at];
            board.changed.wait(guard, [&] {
                return item.piece.has_value() || item.rest.has_value() || board.running == 0;
            });
            if (item.piece) {
                // Taken but left set: its job goes on once it is printed.
                taken = std::move(*item.piece);
            } else if (item.rest) {
                taken = std::move(*item.rest);
                item.rest.reset();
                exitCode = item.exitCode;
            } else {
                return false;
            }
        }
        if (!begun) {
            deliver.begin(at);
            begun = true;
        }
        deliver.print(at, taken.output, taken.error);
        if (exitCode) {
            deliver.end(at, *exitCode);
        }
        std::lock_guard<std::mutex> guard(board.lock);
        board.items[at].piece.reset();
        if (exitCode) {
            board.delivering = at + 1;
        }
        board.changed.notify_all();
        if (exitCode) {
            return true;
        }
    }
}

}  // namespace

bool runSideBySide(Host& host, std::size_t count, unsigned jobs, const JobSetUp& setUp,
                   const JobWork& work, const JobDelivery& deliver, std::size_t outputBound) {
    JobBoard board;
    board.items.resize(count);
    board.running = jobs;
    std::vector<std::thread> threads;
    for (unsigned job = 0; job < jobs; ++job) {
        threads.emplace_back([&] { runJobThread(host, board, setUp, work, outputBound); });
    }
    bool everyOne = true;
    for (std::size_t at = 0; at < count && everyOne; ++at) {
        everyOne = deliverItem(board, at, deliver);
    }
    {
        std::lock_guard<std::mutex> guard(board.lock);
        board.stopped = true;
        board.changed.notify_all();
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    return everyOne;
}

}  // namespace regen
