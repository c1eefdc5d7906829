/*
 * Collects benchmark results as they are reported and answers lookups on them in microseconds,
 * with helpers that turn the numbers into table text. ReportRuns sorts each run into maps keyed by
 * family or by family and argument, then passes the batch on to the console reporter. The lookups
 * read those maps, so they are useful only after the runs have been reported. A missing result
 * travels as -1 and ends up printed as "-".
 */
#include "report.h"

#include <algorithm>
#include <cstdio>

namespace report {
namespace {

double to_us(double t, benchmark::TimeUnit unit) {
    switch (unit) {
        case benchmark::kNanosecond:
            return t / 1e3;
        case benchmark::kMicrosecond:
            return t;
        case benchmark::kMillisecond:
            return t * 1e3;
        case benchmark::kSecond:
            return t * 1e6;
    }
    return t;
}

// Leaves out the name's other parts, such as repetitions or threads, so cases that differ only in
// those share a key.
std::string key_of(const benchmark::BenchmarkReporter::Run &run) {
    const auto &n = run.run_name;
    return n.args.empty() ? n.function_name : n.function_name + "/" + n.args;
}

// Takes a copy, so sorting leaves the caller's samples in order. The input must not be empty: m -
// 1 would wrap around. For 4, 1, 3, 2 the result is (2 + 3) / 2 = 2.5.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    std::size_t m = v.size() / 2;
    return v.size() % 2 ? v[m] : (v[m - 1] + v[m]) / 2;
}

}  // namespace

void Collector::ReportRuns(const std::vector<Run> &runs) {
    for (const Run &run : runs) {
        if (run.error_occurred) continue;
        // Fit runs are also marked as aggregates, so they must be tested before the aggregate
        // branch, which would drop them.
        if (run.report_big_o) {
            fits_[run.run_name.function_name].complexity = run.complexity;
        } else if (run.report_rms) {
            fits_[run.run_name.function_name].rms = run.GetAdjustedRealTime();
        } else if (run.run_type == Run::RT_Aggregate) {
            if (run.aggregate_name != "median") continue;
            medians_[key_of(run)] = to_us(run.GetAdjustedRealTime(), run.time_unit);
            auto &c = median_counters_[key_of(run)];
            for (const auto &[name, value] : run.counters) c[name] = value.value;
        } else {
            times_[key_of(run)].push_back(to_us(run.GetAdjustedRealTime(), run.time_unit));
            auto &c = counters_[key_of(run)];
            // Later repetitions overwrite earlier ones, so the last value stays.
            for (const auto &[name, value] : run.counters) c[name] = value.value;
        }
    }
    ConsoleReporter::ReportRuns(runs);
}

double Collector::us(const std::string &key) const {
    auto t = times_.find(key);
    // Single repetitions win; the library's own median serves when only aggregates were reported.
    if (t != times_.end() && !t->second.empty()) return median(t->second);
    auto m = medians_.find(key);
    return m != medians_.end() ? m->second : -1;
}

double Collector::counter(const std::string &key, const std::string &name) const {
    for (const auto *table : {&median_counters_, &counters_}) {
        auto c = table->find(key);
        if (c == table->end()) continue;
        auto v = c->second.find(name);
        if (v != c->second.end()) return v->second;
    }
    return -1;
}

const Fit *Collector::fit(const std::string &family) const {
    auto f = fits_.find(family);
    return f != fits_.end() ? &f->second : nullptr;
}

const char *big_o_text(benchmark::BigO c) {
    switch (c) {
        case benchmark::o1:
            return "O(1)";
        case benchmark::oN:
            return "O(N)";
        case benchmark::oNSquared:
            return "O(N^2)";
        case benchmark::oNCubed:
            return "O(N^3)";
        case benchmark::oLogN:
            return "O(lgN)";
        case benchmark::oNLogN:
            return "O(NlgN)";
        case benchmark::oLambda:
            return "f(N)";
        default:
            return "?";
    }
}

std::string time_text(double us) {
    if (us < 0) return "-";
    char out[32];
    // 41200 gives "41.20 ms", while 9999 still prints as "9999.0 us".
    if (us >= 10000)
        std::snprintf(out, sizeof out, "%.2f ms", us / 1000);
    else
        std::snprintf(out, sizeof out, "%.1f us", us);
    return out;
}

std::string ratio_text(double a, double b) {
    if (a < 0 || b <= 0) return "-";
    char out[32];
    std::snprintf(out, sizeof out, "%.2f", a / b);
    return out;
}

}  // namespace report
