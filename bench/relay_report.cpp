/*
 * Gathers the samples of each run into rows and prints them as one table of medians with a direct
 * and a proxy column. A row is found by a key made of the test name and the figure, such as
 * "down64k rate", and holds a list of samples for each path. The add methods fill the rows during
 * the runs, and print() works out medians, spreads and verdicts from the samples when it is
 * called. Failures are kept apart as text and listed last.
 */
#include "bench/relay_report.h"

#include <unistd.h>

#include <algorithm>
#include <fstream>

namespace pelmora::bench {

namespace {

// A test with no entry here is shown under its own name.
std::string label(const std::string& test) {
    static const std::map<std::string, std::string> labels{
        {"down64k", "down 64 KiB"}, {"down1m", "down 1 MiB"}, {"up64k", "up 64 KiB"},
        {"up1m", "up 1 MiB"},       {"echo1k", "echo 1 KiB"},
    };
    const auto it = labels.find(test);
    return it == labels.end() ? test : it->second;
}

// Takes a copy, so sorting leaves the stored samples in run order. 3, 1, 2 gives 2, and 1, 2, 3, 4
// gives 2.5.
std::optional<double> median(std::vector<double> v) {
    if (v.empty()) return std::nullopt;
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// The range as a share of the median: 90, 100 and 110 give 20%. One sample has no range and a zero
// median cannot divide, so both show "-".
std::string spread(const std::vector<double>& v) {
    const auto m = median(v);
    if (v.size() < 2 || !m || *m == 0) return "-";
    const auto [lo, hi] = std::minmax_element(v.begin(), v.end());
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.0f%%", 100 * (*hi - *lo) / *m);
    return buf;
}

// Keeps about three digits: 1234.6 prints as 1235, 45.67 as 45.7 and 1.234 as 1.23.
std::string number(std::optional<double> v) {
    if (!v) return "-";
    char buf[32];
    std::snprintf(buf, sizeof buf, *v >= 100 ? "%.0f" : *v >= 10 ? "%.1f" : "%.2f", *v);
    return buf;
}

std::string loadAverage() {
    // The first three fields are the load averages over 1, 5 and 15 minutes.
    std::ifstream in("/proc/loadavg");
    std::string a, b, c;
    in >> a >> b >> c;
    return a + " " + b + " " + c;
}

}  // namespace

relayReport::row& relayReport::rowFor(const std::string& key, const std::string& title, const std::string& unit,
                                      const std::string& test) {
    // The title, unit and test are set only when the key is new; order_ records the key then, so
    // rows print in the order they first appeared.
    auto [it, fresh] = rows_.try_emplace(key);
    if (fresh) {
        it->second.title = title;
        it->second.unit = unit;
        it->second.test = test;
        order_.push_back(key);
    }
    return it->second;
}

void relayReport::addThroughput(const std::string& test, const std::string& path, const throughputResult& r,
                                std::optional<double> proxyCpuPerGB) {
    rowFor(test + " rate", label(test) + " MB/s", "MB/s", test).samples[path].push_back(r.megabytesPerSecond);
    if (proxyCpuPerGB) {
        rowFor(test + " cpu", label(test) + " proxy CPU s/GB", "s/GB", test).samples[path].push_back(*proxyCpuPerGB);
    }
    clientBusy_[test + " " + path].push_back(r.clientBusy);
    // Each run overwrites the last, so one stream description is shown for a path.
    streams_[path] = r.stream;
}

void relayReport::addLatency(const std::string& test, const std::string& path, const latencyResult& r) {
    rowFor(test + " p50", label(test) + " p50 us", "us", test).samples[path].push_back(r.p50);
    rowFor(test + " p99", label(test) + " p99 us", "us", test).samples[path].push_back(r.p99);
    rowFor(test + " p999", label(test) + " p99.9 us", "us", test).samples[path].push_back(r.p999);
}

void relayReport::failure(const std::string& test, const std::string& path, const std::string& message) {
    failures_.push_back(test + " " + path + ": " + message);
}

void relayReport::print(std::FILE* out) const {
    // Zero-filled, with the last byte kept back, so a cut-off host name still ends in a null.
    char host[256] = {};
    ::gethostname(host, sizeof host - 1);
    std::fprintf(out, "relay-bench on %s: %ld CPUs, load %s\n", host, ::sysconf(_SC_NPROCESSORS_ONLN),
                 loadAverage().c_str());
    for (const auto& n : notes_) std::fprintf(out, "  %s\n", n.c_str());
    for (const auto& [path, stream] : streams_) std::fprintf(out, "  %s client stream: %s\n", path.c_str(), stream.c_str());
    std::fprintf(out, "\nMedians of %d run%s (MB/s = 10^6 payload bytes per second; latencies in microseconds)\n", reps_,
                 reps_ == 1 ? "" : "s");
    std::fprintf(out, "%-32s %9s %9s %12s %9s %5s %15s\n", "row", "direct", "proxy", "proxy/direct", "target", "met",
                 "spread d / p");
    for (const auto& key : order_) {
        const row& r = rows_.at(key);
        const auto samples = [&](const char* path) {
            const auto it = r.samples.find(path);
            // A path without samples gives an empty list, which the median and spread turn into
            // "-".
            return it == r.samples.end() ? std::vector<double>{} : it->second;
        };
        const auto d = median(samples("direct"));
        const auto p = median(samples("proxy"));
        std::string versus = "-";
        std::string target = "";
        std::string met = "";
        const bool rate = r.unit == "MB/s";
        const bool latency = r.unit == "us";
        // Rows in s/GB match neither branch and get no comparison.
        if (d && p && rate && *d > 0) {
            char buf[32];
            std::snprintf(buf, sizeof buf, "%.2f", *p / *d);
            versus = buf;
            const double want = r.test.starts_with("down") ? 0.90 : 0.85;
            std::snprintf(buf, sizeof buf, ">= %.2f", want);
            target = buf;
            // Compares the unrounded ratio: 0.899 is shown as 0.90 yet misses a target of 0.90.
            met = *p / *d >= want ? "yes" : "NO";
        } else if (d && p && latency) {
            char buf[32];
            // Latencies are compared by difference: 120 us direct and 165 us through the proxy
            // print as +45.0.
            std::snprintf(buf, sizeof buf, "%+.1f", *p - *d);
            versus = buf;
            // The leading space matters little for "p999", which ends differently, but the key's
            // spelling in addLatency must stay the same for the target to appear.
            if (key.ends_with(" p99")) {
                target = "<= +50";
                met = *p - *d <= 50 ? "yes" : "NO";
            }
        }
        const std::string spreads = spread(samples("direct")) + " / " + spread(samples("proxy"));
        std::fprintf(out, "%-32s %9s %9s %12s %9s %5s %15s\n", r.title.c_str(), number(d).c_str(), number(p).c_str(),
                     versus.c_str(), target.c_str(), met.c_str(), spreads.c_str());
    }
    if (!clientBusy_.empty()) {
        std::fprintf(out, "\nClient thread busy (CPU time / wall time, median; near 100%% would mean the client set the pace):\n ");
        // The stored values are fractions, so 0.42 prints as 42%.
        for (const auto& [key, v] : clientBusy_) std::fprintf(out, " %s %.0f%%;", key.c_str(), 100 * median(v).value_or(0));
        std::fprintf(out, "\n");
    }
    for (const auto& f : failures_) std::fprintf(out, "FAILED %s\n", f.c_str());
}

}  // namespace pelmora::bench
