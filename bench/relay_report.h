#pragma once
// The relay benchmark's table: the samples of every row per path, printed as medians
// with the proxy's ratio to direct TLS (or, for latencies, the microseconds it adds),
// the target of the row, and the spread across runs. Used by one thread.

#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "bench/relay_runs.h"

namespace pelmora::bench {

class relayReport {
public:
    explicit relayReport(int reps) : reps_(reps) {}

    void note(std::string line) { notes_.push_back(std::move(line)); }
    void addThroughput(const std::string& test, const std::string& path, const throughputResult& r,
                       std::optional<double> proxyCpuPerGB);
    void addLatency(const std::string& test, const std::string& path, const latencyResult& r);
    void failure(const std::string& test, const std::string& path, const std::string& message);
    bool failed() const { return !failures_.empty(); }

    void print(std::FILE* out) const;

private:
    struct row {
        std::string title;
        std::string unit;
        std::string test;
        std::map<std::string, std::vector<double>> samples;  // by path
    };
    row& rowFor(const std::string& key, const std::string& title, const std::string& unit, const std::string& test);

    const int reps_;
    std::vector<std::string> notes_;
    std::vector<std::string> order_;
    std::map<std::string, row> rows_;
    std::map<std::string, std::vector<double>> clientBusy_;  // by "test path"
    std::map<std::string, std::string> streams_;             // by path
    std::vector<std::string> failures_;
};

}  // namespace pelmora::bench
