// snapshot_file: writing, then reading and verifying, a mail sync of
// mail-like items through the work snapshot file, against decoding the same
// lines from memory; and the reader's peak memory by item count and for one
// 32 MiB line.
#include <benchmark/benchmark.h>

#include <fstream>
#include <sstream>

#include "BenchSupport.h"
#include "murnvale/sharedprotocol/Json.h"
#include "murnvale/sharedprotocol/WorkSnapshotFile.h"
#include "murnvale/sharedprotocol/WorkSnapshotFormat.h"

namespace murnvale {
namespace {

bench::ScratchFolder& folder() {
    static bench::ScratchFolder f;
    return f;
}

// The file of `count` mail items, written once per count.
std::filesystem::path mailFile(int count) {
    auto path = folder() / ("mail-" + std::to_string(count) + ".jsonl");
    if (!std::filesystem::exists(path)) {
        WorkSnapshotWriter w(path, bench::mailSource());
        for (int i = 0; i < count; ++i) w.append(bench::mailItem(i));
        w.finish();
    }
    return path;
}

std::int64_t readAll(const std::filesystem::path& path) {
    WorkSnapshotReader r(path);
    std::int64_t n = 0;
    while (auto item = r.next()) {
        benchmark::DoNotOptimize(item->title.data());
        ++n;
    }
    return n;
}

void BM_snapshot_file_write(benchmark::State& state) {
    const int count = static_cast<int>(state.range(0));
    std::vector<CloudWorkItem> items;
    for (int i = 0; i < count; ++i) items.push_back(bench::mailItem(i));
    auto path = folder() / "write.jsonl";
    for (auto _ : state) {
        WorkSnapshotWriter w(path, bench::mailSource());
        for (const auto& item : items) w.append(item);
        w.finish();
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(std::filesystem::file_size(path)));
    state.counters["line_bytes"] =
        static_cast<double>(std::filesystem::file_size(path)) / static_cast<double>(count);
}
BENCHMARK(BM_snapshot_file_write)->Arg(20'000)->Unit(benchmark::kMillisecond)->Iterations(1);

// Read and verify: to be compared with BM_snapshot_file_decode_from_memory.
void BM_snapshot_file_read_verify(benchmark::State& state) {
    auto path = mailFile(static_cast<int>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(readAll(path));
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(std::filesystem::file_size(path)));
}
BENCHMARK(BM_snapshot_file_read_verify)->Arg(20'000)->Unit(benchmark::kMillisecond);

// The same item lines, already in memory, decoded into records.
void BM_snapshot_file_decode_from_memory(benchmark::State& state) {
    auto path = mailFile(static_cast<int>(state.range(0)));
    std::vector<std::string> lines;
    {
        std::ifstream in(path, std::ios::binary);
        std::string line;
        std::getline(in, line);  // header
        while (std::getline(in, line))
            if (line.rfind("{\"item\"", 0) == 0) lines.push_back(line);
    }
    for (auto _ : state) {
        for (const auto& line : lines) {
            json::Value v = json::parse(line);
            auto item = json::fromValue<CloudWorkItem>(v["item"]["_0"]);
            benchmark::DoNotOptimize(item.title.data());
        }
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(std::filesystem::file_size(path)));
}
BENCHMARK(BM_snapshot_file_decode_from_memory)->Arg(20'000)->Unit(benchmark::kMillisecond);

// The reader's peak memory must not grow with the item count.
void BM_snapshot_file_reader_peak(benchmark::State& state) {
    auto path = mailFile(static_cast<int>(state.range(0)));
    std::int64_t peak = 0;
    for (auto _ : state) peak = bench::peakGrowthBytes([&] { benchmark::DoNotOptimize(readAll(path)); });
    state.counters["peak_growth_MiB"] = static_cast<double>(peak) / (1 << 20);
}
BENCHMARK(BM_snapshot_file_reader_peak)->Arg(2'000)->Arg(20'000)->Unit(benchmark::kMillisecond)->Iterations(1);

// One item line of 32 MiB: the peak should stay below five times the line.
void BM_snapshot_file_reader_peak_32MiB_line(benchmark::State& state) {
    auto path = folder() / "big.jsonl";
    std::size_t lineBytes = 0;
    {
        CloudWorkItem item = bench::mailItem(0);
        item.chunks.resize(1);
        std::size_t base = json::encode(item).size() + std::string(R"({"item":{"_0":}})").size();
        item.chunks[0].text.assign(worksnapshot::kMaxLineBytes - 1 - base, 'x');
        WorkSnapshotWriter w(path, bench::mailSource());
        w.append(item);
        w.finish();
        lineBytes = worksnapshot::kMaxLineBytes;
    }
    std::int64_t peak = 0;
    for (auto _ : state) peak = bench::peakGrowthBytes([&] { benchmark::DoNotOptimize(readAll(path)); });
    state.counters["peak_growth_MiB"] = static_cast<double>(peak) / (1 << 20);
    state.counters["peak_per_line"] = static_cast<double>(peak) / static_cast<double>(lineBytes);
}
BENCHMARK(BM_snapshot_file_reader_peak_32MiB_line)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
}  // namespace murnvale
