// Throughput and peak memory of the export readers on realistic 4 MiB files,
// beside a baseline of UTF-8 validation plus grapheme segmentation of the
// same bytes. Run with `make bench`; the peak RSS counter is process-wide.
#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include <benchmark/benchmark.h>

#include "ExportInternal.h"
#include "murnvale/fileparsers/WorkExportParser.h"

namespace {

namespace fs = std::filesystem;
// Size at which `grow` stops adding items, a little under 4 MiB (4,194,304 bytes).
constexpr std::size_t kTarget = 4'000'000;

// The size is tested before each item, so the result can pass the target by part of one item plus
// the tail. If `count` runs out first, the result is smaller. `item` is a plain function pointer,
// so the lambdas passed in cannot capture anything.
std::string grow(const std::string& head, const std::string& tail, std::size_t count,
                 std::string (*item)(std::size_t)) {
    std::string out = head;
    for (std::size_t i = 0; i < count && out.size() < kTarget; ++i) out += item(i);
    return out + tail;
}

// The start moves by seven places per item, so neighbouring items differ: i = 1 begins with
// "review launch notes search". The accented and Chinese words bring multi-byte UTF-8 into the
// fixtures. Each word is followed by a space, the last one too.
std::string words(std::size_t i, std::size_t n) {
    static const char* w[] = {"search", "index", "release", "会议", "计划", "budget", "café", "review", "launch", "notes"};
    std::string s;
    for (std::size_t k = 0; k < n; ++k) s += std::string(w[(i * 7 + k) % 10]) + " ";
    return s;
}

// Builds the content for one key of `extension`. A kind that matches no branch falls through to
// the subtitles at the end, so a new kind needs its own branch as well as a map entry.
std::string fixture(const std::string& kind) {
    if (kind == "mbox")
        return grow("", "", 1000, [](std::size_t i) {
            // Each message makes the reader decode an encoded sender name, choose between two
            // alternative parts and undo quoted-printable, where the "=" at the line end is a soft
            // break that joins the lines.
            return "From a@x Mon Jan 1 00:00:00 2024\nFrom: =?utf-8?q?A_" + std::to_string(i) + "?= <a@x>\nTo: b@x\n"
                   "Subject: Topic " + std::to_string(i) + "\nMessage-ID: <" + std::to_string(i) + "@x>\n"
                   "Content-Type: multipart/alternative; boundary=b\n\n--b\nContent-Type: text/plain; charset=utf-8\n"
                   "Content-Transfer-Encoding: quoted-printable\n\n" + words(i, 500) + "=\n\n--b\nContent-Type: text/html\n\n<p>" +
                   words(i, 100) + "</p>\n--b--\n";
        });
    if (kind == "csv")
        return grow("id,title,owner,notes\n", "", 9999, [](std::size_t i) {
            // The comma inside the quoted title must not split the field: row 7 starts with
            // 7,"Item, 7",owner7.
            return std::to_string(i) + ",\"Item, " + std::to_string(i) + "\",owner" + std::to_string(i % 50) + ",\"" +
                   words(i, 50) + "\"\n";
        });
    if (kind == "ics")
        return grow("BEGIN:VCALENDAR\n", "END:VCALENDAR\n", 5000, [](std::size_t i) {
            // The doubled backslashes put a literal backslash before the comma and the n, which
            // are iCalendar escapes for a comma and a line break within a value.
            return "BEGIN:VEVENT\nUID:" + std::to_string(i) + "@x\nSUMMARY:Meeting\\, " + std::to_string(i) +
                   "\nDESCRIPTION:" + words(i, 100) + "\\n" + words(i + 1, 20) + "\nURL:https://x.test/" +
                   std::to_string(i) + "\nEND:VEVENT\n";
        });
    if (kind == "json")
        return grow("{\"messages\":[", "{}]}", 9999, [](std::size_t i) {
            // Each item ends in a comma, so the tail starts with an empty object to keep the array
            // valid JSON.
            return "{\"ts\":\"" + std::to_string(i) + ".1\",\"user\":\"U" + std::to_string(i % 20) +
                   "\",\"text\":\"" + words(i, 50) + "\",\"permalink\":\"https://c.test/" + std::to_string(i) + "\"},";
        });
    if (kind == "bookmarks")
        return grow("<!DOCTYPE NETSCAPE-Bookmark-file-1>\n<DL><p>\n", "</DL>\n", 5000, [](std::size_t i) {
            return "<DT><A HREF=\"https://site" + std::to_string(i) + ".test/a?b=1&amp;c=2\" ADD_DATE=\"1\">" +
                   words(i, 100) + "</A>\n";
        });
    if (kind == "html")
        return grow("<html><head><title>Article</title><style>p{}</style></head><body>", "</body></html>", 1000000,
                    [](std::size_t i) { return "<p>" + words(i, 60) + "&amp; <a href=\"#\">link</a><br></p>\n"; });
    // srt: a two-hour film, a cue every 2 s, padded to size with longer lines.
    return grow("", "", 3600, [](std::size_t i) {
        // Cue i runs from second 2i to 2i + 1. The last, i = 3599, starts at 7198 s, which prints
        // as 01:59:58,000.
        auto t = [](std::size_t s) {
            char b[32];
            std::snprintf(b, sizeof b, "%02zu:%02zu:%02zu,000", s / 3600, s / 60 % 60, s % 60);
            return std::string(b);
        };
        return std::to_string(i + 1) + "\n" + t(2 * i) + " --> " + t(2 * i + 1) + "\n<i>" + words(i, 100) + "</i>\n\n";
    });
}

// File suffix for each kind, and also the list of kinds that get a baseline and a parse benchmark.
// Two kinds share the html suffix, so the suffix alone does not tell them apart.
const std::map<std::string, std::string> extension = {{"mbox", "mbox"}, {"csv", "csv"}, {"ics", "ics"},
                                                      {"json", "json"}, {"bookmarks", "html"}, {"html", "html"},
                                                      {"srt", "srt"}};

// The first call for a kind writes the file and later calls reuse it, so the baseline and the
// parser see the same bytes. The process number keeps runs apart. An unknown kind throws from
// `at`.
fs::path fixtureFile(const std::string& kind) {
    fs::path dir = fs::temp_directory_path() / ("murnvale-export-bench-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    fs::path file = dir / (kind + "." + extension.at(kind));
    if (!fs::exists(file)) std::ofstream(file, std::ios::binary) << fixture(kind);
    return file;
}

// Linux gives ru_maxrss in KiB, hence the single division by 1024. It is a high-water mark that
// never falls, so a benchmark's own peak shows best when it is run alone through a filter.
void reportMemory(benchmark::State& state, std::size_t bytes) {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    state.counters["peakRSS_MiB"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
    state.counters["input_MiB"] = static_cast<double>(bytes) / (1024.0 * 1024.0);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}

void BM_Baseline(benchmark::State& state, const std::string& kind) {
    std::ifstream in(fixtureFile(kind), std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    for (auto _ : state) {
        // The result is dereferenced unchecked, so each fixture must be valid UTF-8. The file was
        // read before the loop, so this times work in memory only.
        auto text = murnvale::exports::utf8Strict(bytes);
        murnvale::exports::Graphemes g(*text);
        std::size_t n = 0;
        for (std::size_t pos = 0; pos < text->size(); pos = g.next(pos)) ++n;
        benchmark::DoNotOptimize(n);
    }
    reportMemory(state, bytes.size());
}

// Unlike the baseline, the parser is given the path, so reading the file is part of its time.
void BM_Parse(benchmark::State& state, const std::string& kind) {
    auto file = fixtureFile(kind);
    std::size_t bytes = fs::file_size(file);
    for (auto _ : state) benchmark::DoNotOptimize(murnvale::WorkExportParser::parse(file));
    reportMemory(state, bytes);
}

// Repeats whole units up to the parser's size limit and never past it. The unit must not be empty,
// or the loop would not end.
std::string fill(std::string_view unit) {
    std::string out;
    while (out.size() + unit.size() <= murnvale::WorkExportParser::kMaximumBytes) out.append(unit);
    return out;
}

// Inputs that made pattern scans quadratic or output explode; each must stay well under 2 s.
std::string adversarial(const std::string& kind) {
    // The marker in front pushes the text over the limit, so it is cut back to exactly the limit,
    // perhaps in the middle of a tag.
    if (kind == "unclosed-anchors") return ("NETSCAPE-Bookmark-file" + fill("<a href=x>")).substr(0, murnvale::WorkExportParser::kMaximumBytes);
    if (kind == "unclosed-scripts") return fill("<script");
    if (kind == "bare-lt") return fill("<");
    if (kind == "references") {
        // Counts from 0 up to 456,789, so the references include zero and the surrogate range
        // 55,296 to 57,343, which are not valid characters.
        std::string s;
        for (std::size_t i = 0; s.size() < 4'000'000; ++i) s += "&#" + std::to_string(i) + ";";
        return s;
    }
    // About 4 MB of input with a huge product: 1,000 rows x 1,000 columns x a 2,000-byte name is 2
    // GB if the name is written beside each value.
    std::string header;  // wide-header CSV: fails at the output cap
    for (int j = 0; j < 1000; ++j) header += (j ? "," : "") + std::string(2000, 'h');
    std::string row;
    for (int j = 0; j < 1000; ++j) row += j ? ",1" : "1";
    std::string csv = header + "\n";
    for (int r = 0; r < 1000; ++r) csv += row + "\n";
    return csv;
}

void BM_Adversarial(benchmark::State& state, const std::string& kind) {
    fs::path dir = fs::temp_directory_path() / ("murnvale-export-bench-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    fs::path file = dir / (kind + (kind == "wide-header" ? ".csv" : ".html"));
    if (!fs::exists(file)) std::ofstream(file, std::ios::binary) << adversarial(kind);
    for (auto _ : state) {
        // Refusing the input is an accepted outcome here, and the time taken to refuse it still
        // counts.
        try {
            benchmark::DoNotOptimize(murnvale::WorkExportParser::parse(file));
        } catch (const std::exception&) {
        }
    }
    reportMemory(state, fs::file_size(file));
}

// Registers the benchmarks during static initialisation, before main runs them. Statics in one
// source file are initialised in order of definition, so `extension` must stay above this.
const int registered = [] {
    for (const char* kind : {"unclosed-anchors", "unclosed-scripts", "bare-lt", "references", "wide-header"})
        benchmark::RegisterBenchmark((std::string("Adversarial/") + kind).c_str(), BM_Adversarial, std::string(kind))
            ->Unit(benchmark::kMillisecond);
    for (const auto& [kind, ext] : extension) {
        benchmark::RegisterBenchmark(("Baseline/" + kind).c_str(), BM_Baseline, kind)->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("Parse/" + kind).c_str(), BM_Parse, kind)->Unit(benchmark::kMillisecond);
    }
    return 0;
}();

}  // namespace
