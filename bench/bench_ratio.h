// The main function of a benchmark that compares ours with the best alternative in the same run. It runs
// the registered benchmarks (by default three repetitions each, interleaved at random so that a shared,
// busy machine slows both sides alike) and ends with one line per compared case:
//   ratio <case>: <ours> / <alternative> = <median ours / median alternative>
// so the figure needs no arithmetic. A ratio below 1 means ours is faster. Cases measured on the wall
// clock (UseRealTime: several threads, hand-offs; UseManualTime: a time the case measures itself) compare
// that time; single-threaded cases compare CPU time, which the other work on a shared machine disturbs far
// less.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace vesk_bench {

// One compared case: the run names (as the benchmark prints them, without "_median") of ours and of the
// alternative, and what to call the case. cpu compares the processor time of runs that are otherwise
// compared on the wall clock (with MeasureProcessCPUTime: all the threads of the case together).
struct Ratio {
    const char* label;
    const char* ours;
    const char* alt;
    bool cpu = false;
};

// Passes every report on to the console and keeps the median time of each run name.
class Median_keeper : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& r : runs) {
            if (r.error_occurred)
                continue;
            std::string name = r.run_name.str();
            const bool wall = name.find("/real_time") != std::string::npos ||
                              name.find("/manual_time") != std::string::npos;
            double t = wall ? r.GetAdjustedRealTime() : r.GetAdjustedCPUTime();
            if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "median") {
                medians_[name] = t;
                medians_[cpu_key(name)] = r.GetAdjustedCPUTime();
            } else if (r.run_type == Run::RT_Iteration) {
                singles_[name].push_back(t);
                singles_[cpu_key(name)].push_back(r.GetAdjustedCPUTime());
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }
    // The key under which the processor time of a run name is kept.
    static std::string cpu_key(const std::string& name) { return name + " (cpu)"; }
    // The median of a run name: the library's aggregate, or computed from single repetitions.
    bool median(const std::string& name, double* out) const {
        auto m = medians_.find(name);
        if (m != medians_.end()) {
            *out = m->second;
            return true;
        }
        auto s = singles_.find(name);
        if (s == singles_.end() || s->second.empty())
            return false;
        std::vector<double> v = s->second;
        std::sort(v.begin(), v.end());
        *out = v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
        return true;
    }

private:
    std::map<std::string, double> medians_;
    std::map<std::string, std::vector<double>> singles_;
};

inline bool has_flag(int argc, char** argv, const char* flag) {
    for (int i = 1; i < argc; i++)
        if (strncmp(argv[i], flag, strlen(flag)) == 0)
            return true;
    return false;
}

// repetitions and min_time (seconds, as the library's flag takes it) set the defaults of a program whose
// cases need many short repetitions rather than a few long ones; the command line overrides both.
inline int main(int argc, char** argv, std::initializer_list<Ratio> ratios, int repetitions = 3,
                const char* min_time = nullptr) {
    // Every process of the system has several threads. The C library takes shortcuts (no atomic
    // operations in its allocator) in a process that never had a second one, which would flatter
    // whichever case happened to run before any other thread existed.
    std::thread([] {}).join();
    std::vector<char*> args(argv, argv + argc);
    std::string reps = "--benchmark_repetitions=" + std::to_string(repetitions);
    std::string min_time_flag = std::string("--benchmark_min_time=") + (min_time != nullptr ? min_time : "");
    if (min_time != nullptr && !has_flag(argc, argv, "--benchmark_min_time"))
        args.push_back(min_time_flag.data());
    std::string interleave = "--benchmark_enable_random_interleaving=true";
    std::string aggregates = "--benchmark_report_aggregates_only=true";
    if (!has_flag(argc, argv, "--benchmark_repetitions"))
        args.push_back(reps.data());
    if (!has_flag(argc, argv, "--benchmark_enable_random_interleaving"))
        args.push_back(interleave.data());
    if (!has_flag(argc, argv, "--benchmark_report_aggregates_only"))
        args.push_back(aggregates.data());
    int n = static_cast<int>(args.size());
    args.push_back(nullptr);
    benchmark::Initialize(&n, args.data());
    if (benchmark::ReportUnrecognizedArguments(n, args.data()))
        return 1;
    Median_keeper keeper;
    benchmark::RunSpecifiedBenchmarks(&keeper);
    benchmark::Shutdown();
    printf("\n");
    for (const Ratio& r : ratios) {
        double ours = 0, alt = 0;
        std::string o = r.cpu ? Median_keeper::cpu_key(r.ours) : r.ours;
        std::string a = r.cpu ? Median_keeper::cpu_key(r.alt) : r.alt;
        if (keeper.median(o, &ours) && keeper.median(a, &alt) && alt > 0)
            printf("ratio %s: %s / %s = %.2f\n", r.label, r.ours, r.alt, ours / alt);
    }
    fflush(stdout);
    return 0;
}

} // namespace vesk_bench
