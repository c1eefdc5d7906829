// Keeps every result of the run (while printing Google Benchmark's usual
// console output), so that the end of the run can print the comparison.
#pragma once

#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <vector>

namespace report {

struct Fit {
    benchmark::BigO complexity = benchmark::oNone;
    double rms = -1;  // normalised root-mean-square error of the fit
};

class Collector : public benchmark::ConsoleReporter {
public:
    explicit Collector(bool color) : ConsoleReporter(color ? OO_ColorTabular : OO_Tabular) {}
    void ReportRuns(const std::vector<Run> &runs) override;

    // Real time per iteration in microseconds (the median over repetitions),
    // or a negative value when the case did not run. Keys are the
    // benchmark's name and its argument: "sync/ours/150", "get/floor".
    double us(const std::string &key) const;
    // A user counter of the case (the median over repetitions when there
    // are several); negative when absent.
    double counter(const std::string &key, const std::string &name) const;
    // The complexity fit of a family ("sync/ours"); null when none.
    const Fit *fit(const std::string &family) const;

private:
    std::map<std::string, std::vector<double>> times_;
    std::map<std::string, double> medians_;
    std::map<std::string, std::map<std::string, double>> counters_, median_counters_;
    std::map<std::string, Fit> fits_;
};

const char *big_o_text(benchmark::BigO c);
// "512.3 us", "41.20 ms"; "-" for a negative value.
std::string time_text(double us);
// "1.07"; "-" when either side is missing.
std::string ratio_text(double a, double b);

}  // namespace report
