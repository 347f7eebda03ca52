// Lookup and reverse-mapping costs of the localisation over the shipped tables.
#include <benchmark/benchmark.h>

#include "murnvale/sharedprotocol/Localization.h"

using namespace murnvale;

namespace {
struct NoDefaults final : Defaults {
    std::optional<json::Value> value(std::string_view) const override { return std::nullopt; }
    void setValue(std::string_view, json::Value) override {}
    void removeValue(std::string_view) override {}
};

Localizer& localizer() {
    static NoDefaults defaults;
    static LocalizationSettings settings(defaults, [] { return std::vector<std::string>{"fr-FR"}; });
    static Localizer l(L10n::resourceBundle(), settings);
    return l;
}

void StringWithoutArguments(benchmark::State& state) {
    auto& l = localizer();
    for (auto _ : state) benchmark::DoNotOptimize(l.string("语义模型未加载 · 仅可搜索文件名"));
}
BENCHMARK(StringWithoutArguments);

void DisplayUnknownLabel(benchmark::State& state) {
    auto& l = localizer();
    // Worst case for the matcher: the label is full of the pieces the patterns look for.
    std::string label;
    while (label.size() < static_cast<std::size_t>(state.range(0))) label += "有限支持：%@ KB · （HTTP ";
    label.resize(static_cast<std::size_t>(state.range(0)));
    l.display("warm up");
    for (auto _ : state) benchmark::DoNotOptimize(l.display(label));
}
BENCHMARK(DisplayUnknownLabel)->Arg(4 << 10)->Arg(64 << 10)->Unit(benchmark::kMicrosecond);
}  // namespace
