// What the app's view benches share: a stopwatch, the GUI thread's CPU clock,
// the median and other percentiles, a count of the widgets a view makes, and
// the report line of one figure.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <vector>

#include <QChildEvent>
#include <QObject>

namespace murnvale::app::bench {

inline double millisSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

inline double threadCpuMillis() {
    timespec t{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

// The nearest rank; 0 for no values.
inline double percentile(std::vector<double> values, double p) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    auto at = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
    return values[std::min(at, values.size() - 1)];
}

inline double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// Installed as an event filter on a view, counts the widgets added to it.
struct WidgetCounter final : QObject {
    int made = 0;
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::ChildAdded && static_cast<QChildEvent*>(event)->child()->isWidgetType()) ++made;
        return false;
    }
};

inline bool report(const char* what, double value, double target, const char* unit) {
    const bool met = value < target;
    std::printf("%-56s %8.3f %s (target < %.0f) %s\n", what, value, unit, target, met ? "ok" : "MISSED");
    return met;
}

}  // namespace murnvale::app::bench
