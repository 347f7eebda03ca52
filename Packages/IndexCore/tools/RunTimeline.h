// The timeline of one index run for murnvale-index-bench --timeline: when each
// encoding was handed to the runtime and answered, when the runtime's worker
// ran each job, and what the scan's status said. From it, the worker's busy
// fraction, its seconds by kind, and the gaps in which it waited, each with
// what the scan was at and what the worker ran next.
#pragma once

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "murnvale/sharedprotocol/Json.h"

namespace murnvale::bench {

class RunTimeline {
public:
    using Clock = std::chrono::steady_clock;

    void start() {
        std::lock_guard lock(mutex_);
        origin_ = Clock::now();
        events_.clear();
        jobs_.clear();
    }
    void stop() {
        std::lock_guard lock(mutex_);
        end_ = Clock::now();
    }

    // From the scan's side of the runtime: "queued" (ahead or in its turn), "answered", "held".
    void note(const std::string& what, const std::string& kind, bool ahead = false) {
        std::lock_guard lock(mutex_);
        events_.push_back({at(Clock::now()), what, kind, ahead});
    }
    void status(const std::string& current) {
        std::lock_guard lock(mutex_);
        if (current == lastStatus_) return;
        lastStatus_ = current;
        events_.push_back({at(Clock::now()), "status", current, false});
    }
    // From the runtime's worker.
    void job(const char* kind, std::size_t requests, Clock::time_point began, Clock::time_point ended) {
        std::lock_guard lock(mutex_);
        jobs_.push_back({at(began), at(ended), kind, requests});
    }

    // Writes every event and job as tab-separated lines, and returns the summary.
    json::Value write(const std::string& file) {
        std::lock_guard lock(mutex_);
        const double span = at(end_);
        std::ofstream out(file);
        out << "seconds\tevent\tkind\tdetail\n";
        struct Line {
            double t;
            std::string text;
        };
        std::vector<Line> lines;
        for (const auto& e : events_)
            lines.push_back({e.t, e.what + "\t" + e.kind + "\t" + (e.ahead ? "ahead" : "")});  // not-localized
        for (const auto& j : jobs_)
            lines.push_back({j.began, "job\t" + j.kind + "\t" + std::to_string(j.requests) + " requests, " +  // not-localized
                                          std::to_string(j.ended - j.began) + " s"});
        std::stable_sort(lines.begin(), lines.end(), [](const Line& a, const Line& b) { return a.t < b.t; });
        for (const auto& l : lines) out << l.t << "\t" << l.text << "\n";

        // Encoding jobs inside the run; a short read runs inside a paused job or in a gap, and is not the index's.
        std::vector<Job> work;
        for (const auto& j : jobs_)
            if (j.kind != "read" && j.ended > 0 && j.began < span) work.push_back(j);
        std::sort(work.begin(), work.end(), [](const Job& a, const Job& b) { return a.began < b.began; });
        // The status changes in time order, for each gap's status at its start.
        std::vector<std::pair<double, std::string>> statuses;
        for (const auto& e : events_)
            if (e.what == "status") statuses.emplace_back(e.t, e.kind);
        std::stable_sort(statuses.begin(), statuses.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
        // A wait of the worker: its span, the status when it began, and the job that ended it.
        const auto gap = [&statuses](double from, double to, const std::string& next) {
            const auto after = std::upper_bound(statuses.begin(), statuses.end(), from,
                                                [](double t, const auto& s) { return t < s.first; });
            json::Value v = json::Value::object();
            v["from"] = json::Value(from);
            v["seconds"] = json::Value(to - from);
            v["status"] = json::Value(after == statuses.begin() ? std::string() : std::prev(after)->second);
            v["next"] = json::Value(next);
            return v;
        };
        std::map<std::string, std::pair<double, std::int64_t>> byKind;
        double busy = 0, cursor = 0;
        json::Value gaps = json::Value::array();
        for (const auto& j : work) {
            const double b = std::max(j.began, 0.0), e = std::min(j.ended, span);
            auto& k = byKind[j.kind];
            k.first += e - b;
            k.second += static_cast<std::int64_t>(j.requests);
            if (b > cursor + 0.05) gaps.push_back(gap(cursor, b, j.kind));
            if (e > cursor) busy += e - std::max(b, cursor), cursor = e;
        }
        if (span > cursor + 0.05) gaps.push_back(gap(cursor, span, "end"));  // not-localized
        json::Value kinds = json::Value::object();
        for (const auto& [kind, k] : byKind) {
            json::Value v = json::Value::object();
            v["seconds"] = json::Value(k.first);
            v["requests"] = json::Value(k.second);
            kinds[kind] = std::move(v);
        }
        json::Value summary = json::Value::object();
        summary["seconds"] = json::Value(span);
        summary["busySeconds"] = json::Value(busy);
        summary["busyFraction"] = json::Value(span > 0 ? busy / span : 0.0);
        summary["byKind"] = std::move(kinds);
        summary["gaps"] = std::move(gaps);
        return summary;
    }

private:
    struct Event {
        double t;
        std::string what, kind;
        bool ahead;
    };
    struct Job {
        double began, ended;
        std::string kind;
        std::size_t requests;
    };
    double at(Clock::time_point t) const { return std::chrono::duration<double>(t - origin_).count(); }

    std::mutex mutex_;
    Clock::time_point origin_ = Clock::now(), end_ = Clock::now();
    std::vector<Event> events_;
    std::vector<Job> jobs_;
    std::string lastStatus_;
};

}  // namespace murnvale::bench
