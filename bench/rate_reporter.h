// A console reporter that keeps every benchmark's rate, for a table of ratios to a peer.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace regen::bench {

// Reports to the console as usual and keeps each benchmark's bytes per second (with
// repetitions, the median's) by function name and arguments, for the table of rates and ratios
// that a benchmark prints in its Finalize.
class RateReporter : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run>& reports) override {
        ConsoleReporter::ReportRuns(reports);
        for (const Run& run : reports) {
            if (run.error_occurred ||
                (run.run_type == Run::RT_Aggregate && run.aggregate_name != "median")) {
                continue;
            }
            auto counter = run.counters.find("bytes_per_second");
            if (counter != run.counters.end()) {
                rates_[run.run_name.function_name][run.run_name.args] = counter->second.value;
            }
        }
    }

  protected:
    // Columns of one table cell.
    static constexpr int kCellWidth = 17;

    // The rate of `function` with `args`, where it ran.
    std::optional<double> rate(const std::string& function, const std::string& args) const {
        auto byFunction = rates_.find(function);
        if (byFunction == rates_.end()) {
            return std::nullopt;
        }
        auto byArgs = byFunction->second.find(args);
        if (byArgs == byFunction->second.end()) {
            return std::nullopt;
        }
        return byArgs->second;
    }

    // "  GB/s (ratio to the peer)", blank where the benchmark did not run and without the ratio
    // where the peer did not.
    static std::string cell(std::optional<double> rate, std::optional<double> peer) {
        char text[64];
        if (!rate) {
            return std::string(kCellWidth, ' ');
        }
        if (!peer) {
            std::snprintf(text, sizeof text, "  %6.2f (  -   )", *rate / 1e9);
        } else {
            std::snprintf(text, sizeof text, "  %6.2f (%6.3f)", *rate / 1e9, *rate / *peer);
        }
        return text;
    }

  private:
    std::map<std::string, std::map<std::string, double>> rates_;  // function, args: bytes/s
};

}  // namespace regen::bench
