// Jobs on threads of their own, their output handed on in order.
#include "app/side_by_side.h"

#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "host/memory/memory_host.h"

namespace regen {

namespace {

// What the jobs share: the next item to start, the results not yet handed on, how many run.
struct JobBoard {
    std::mutex lock;
    std::condition_variable finished;
    std::size_t next = 0;
    unsigned running = 0;
    std::vector<std::optional<JobOutput>> results;
};

// One job's thread: takes item after item until none is left or the user interrupts.
void runJobThread(Host& host, JobBoard& board, const JobSetUp& setUp, const JobWork& work) {
    host.blockInterruptsInThisThread();
    while (true) {
        std::size_t at = 0;
        {
            std::lock_guard<std::mutex> guard(board.lock);
            if (board.next == board.results.size() || host.interruptRequested()) {
                break;
            }
            at = board.next++;
        }
        MemoryHost gathered;  // the job's console
        Machine machine(host, gathered);
        JobOutput done;
        done.exitCode = setUp(machine) ? work(machine, at) : 1;
        done.output = std::move(gathered.console.output);
        done.error = std::move(gathered.console.error);
        std::lock_guard<std::mutex> guard(board.lock);
        board.results[at] = std::move(done);
        board.finished.notify_all();
    }
    std::lock_guard<std::mutex> guard(board.lock);
    --board.running;
    board.finished.notify_all();
}

}  // namespace

bool runSideBySide(Host& host, std::size_t count, unsigned jobs, const JobSetUp& setUp,
                   const JobWork& work, const JobDelivery& deliver) {
    JobBoard board;
    board.results.resize(count);
    board.running = jobs;
    std::vector<std::thread> threads;
    for (unsigned job = 0; job < jobs; ++job) {
        threads.emplace_back([&] { runJobThread(host, board, setUp, work); });
    }
    bool everyOne = true;
    for (std::size_t at = 0; at < count; ++at) {
        JobOutput done;
        {
            std::unique_lock<std::mutex> guard(board.lock);
            board.finished.wait(
                guard, [&] { return board.results[at].has_value() || board.running == 0; });
            if (!board.results[at]) {
                everyOne = false;
                break;
            }
            done = std::move(*board.results[at]);
        }
        deliver(at, std::move(done));
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    return everyOne;
}

}  // namespace regen
