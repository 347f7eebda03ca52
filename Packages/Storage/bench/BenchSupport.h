// What the Storage benches share: random vectors and text, the process's
// memory, the check against the SQL evaluation, the timed loop and its
// counters, and the sizes taken from the environment.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <sched.h>

#include "murnvale/storage/testing/RandomVector.h"
#include "murnvale/sharedprotocol/Json.h"
#include "murnvale/sharedprotocol/SearchResult.h"
#include "murnvale/storage/IndexDatabase.h"
#include "testing/SqlAccess.h"

namespace murnvale::storage::bench {

namespace fs = std::filesystem;

inline std::vector<float> unitVector(std::mt19937& rng) { return testing::randomUnitVector(rng); }

// A field of /proc/self/status in KiB, such as "VmRSS:".
inline long statusKiB(const char* field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + std::strlen(field));
    return 0;
}

// `length` characters of random words.
template <std::size_t N>
std::string filler(std::mt19937& rng, std::size_t length, const char* const (&words)[N]) {
    std::string s;
    while (s.size() < length) {
        s += words[rng() % N];
        s += ' ';
    }
    s.resize(length);
    return s;
}

// A new private folder under the temporary directory; `pattern` ends in XXXXXX.
inline fs::path makeTempFolder(const char* pattern) {
    std::string tmpl = (fs::temp_directory_path() / pattern).string();
    return ::mkdtemp(tmpl.data());
}

[[noreturn]] inline void mismatch(const std::string& what) {
    std::fprintf(stderr, "results differ from the SQL evaluation: %s\n", what.c_str());
    std::exit(1);
}

// Ends the run unless the ids and scores match, and with `fields` every field too.
inline void compare(const std::vector<SearchResult>& fast, const std::vector<SearchResult>& sql,
                    const std::string& what, bool fields) {
    if (fast.size() != sql.size()) mismatch(what + ": count");
    for (std::size_t i = 0; i < fast.size(); ++i) {
        if (fast[i].id != sql[i].id) mismatch(what + ": id at " + std::to_string(i));
        if (std::fabs(fast[i].score - sql[i].score) > 1e-6) mismatch(what + ": score at " + std::to_string(i));
        if (fields && json::encode(fast[i]) != json::encode(sql[i]))
            mismatch(what + ": fields at " + std::to_string(i));
    }
}

// The milliseconds of each iteration of `query`.
template <class F>
std::vector<double> timeQueries(benchmark::State& state, F&& query) {
    std::vector<double> ms;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        auto r = query();
        benchmark::DoNotOptimize(r);
        ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    }
    return ms;
}

// The latency, memory and cache counters; false when nothing was timed.
inline bool reportTimes(benchmark::State& state, std::vector<double>& ms, const IndexDatabase& db) {
    std::sort(ms.begin(), ms.end());
    if (ms.empty()) return false;
    state.counters["p50_ms"] = ms[ms.size() / 2];
    state.counters["p95_ms"] = ms[std::min(ms.size() - 1, ms.size() * 95 / 100)];
    state.counters["rss_MB"] = statusKiB("VmRSS:") / 1024.0;
    state.counters["cache_MB"] = db.vectorCacheBytes() / 1e6;
    return true;
}

// How many of the `queries` vector queries are checked against the SQL: MURNVALE_BENCH_CHECKED, else all.
inline int checkedQueries(int queries) {
    const char* env = std::getenv("MURNVALE_BENCH_CHECKED");
    return env && *env ? std::clamp(std::atoi(env), 0, queries) : queries;
}

// The plain SQL answers to the first `count` queries, each from `answer` on a
// read connection of its own thread. At 100k chunks one answer takes about a
// second of one core, and at 50 queries a case the check would take most of
// the run if it were asked one query at a time.
inline std::vector<std::vector<SearchResult>> sqlAnswers(
    const fs::path& file, const Bytes& key, int count,
    const std::function<std::vector<SearchResult>(IndexDatabase&, int)>& answer) {
    std::vector<std::vector<SearchResult>> answers(static_cast<std::size_t>(count));
    cpu_set_t allowed;
    const int cpus = sched_getaffinity(0, sizeof allowed, &allowed) == 0 ? CPU_COUNT(&allowed) : 1;
    std::atomic<int> next{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < std::clamp(cpus, 1, std::max(count, 1)); ++t)
        threads.emplace_back([&] {
            IndexDatabase::Options one;
            one.scanThreads = 1;
            IndexDatabase db(file, key, one);
            for (int q; (q = next++) < count;) answers[static_cast<std::size_t>(q)] = answer(db, q);
        });
    for (auto& t : threads) t.join();
    return answers;
}

// The index sizes from `variable` (default "10000,100000"), and 1,000,000 with MURNVALE_BENCH_LARGE=1.
inline std::vector<int> sizes(const char* variable) {
    std::vector<int> out;
    const char* env = std::getenv(variable);
    std::stringstream in(env && *env ? env : "10000,100000");
    std::string item;
    while (std::getline(in, item, ',')) out.push_back(std::stoi(item));
    if (const char* large = std::getenv("MURNVALE_BENCH_LARGE"); large && std::string(large) == "1")
        out.push_back(1000000);
    return out;
}

}  // namespace murnvale::storage::bench
