// Model inputs: tokenizer build and encode, the safe prompt tokenisation of a
// 4 MiB prompt, audio features of 30 s and image preprocessing at the model's
// input sizes. The tokenizer is generated here: 262,144 entries with merges,
// about as large as the real one, so no model file is needed.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <unordered_set>
#include <vector>

#include <benchmark/benchmark.h>

#include "murnvale/modelruntime/AudioFeatures.h"
#include "murnvale/modelruntime/ImagePreprocessing.h"
#include "murnvale/modelruntime/Prompts.h"
#include "murnvale/modelruntime/Tokenizer.h"

namespace {

using namespace murnvale;
using namespace murnvale::rt;

// The order is relied on elsewhere: 26 + 26 + 10 = 62 letters and digits come first, then 12
// marks, so the 3000 Han characters start at index 74. bigTokenizerJson() draws from the first 62
// and sampleText() from 74 on; a change here must be carried into both.
const std::vector<std::string>& baseCharacters() {
    static const std::vector<std::string> chars = [] {
        std::vector<std::string> c;
        for (char ch = 'a'; ch <= 'z'; ++ch) c.emplace_back(1, ch);
        for (char ch = 'A'; ch <= 'Z'; ++ch) c.emplace_back(1, ch);
        for (char ch = '0'; ch <= '9'; ++ch) c.emplace_back(1, ch);
        for (const char* p : {".", ",", ":", ";", "!", "?", "'", "-", "(", ")", "\n", "\xE2\x96\x81"}) c.emplace_back(p);
        for (char32_t cp = 0x4E00; cp < 0x4E00 + 3000; ++cp) {  // common Han block
            std::string s;
            // Three-byte UTF-8 by hand: 0x4E00 gives E4 B8 80. The whole range lies between 0x800
            // and 0xFFFF, where three bytes are the right length.
            s += static_cast<char>(0xE0 | (cp >> 12));
            s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            s += static_cast<char>(0x80 | (cp & 0x3F));
            c.push_back(s);
        }
        return c;
    }();
    return chars;
}

// Vocabulary grown by merging pairs of earlier tokens, recent ones favoured,
// so merges chain as in a trained vocabulary.
const std::string& bigTokenizerJson() {
    static const std::string json = [] {
        constexpr std::size_t kEntries = 262144;
        std::vector<std::string> tokens = {"<pad>", "<eos>", "<bos>", "<unk>"};
        for (int b = 0; b < 256; ++b) {
            char name[8];
            std::snprintf(name, sizeof name, "<0x%02X>", b);
            tokens.emplace_back(name);
        }
        // Four named tokens and 256 byte tokens come before, so this is 260. Merges pick only from
        // here up, which keeps those first entries out of joined tokens.
        const std::size_t firstChar = tokens.size();
        for (const auto& c : baseCharacters()) tokens.push_back(c);
        std::unordered_set<std::string> seen(tokens.begin(), tokens.end());
        std::vector<std::pair<std::size_t, std::size_t>> merges;
        // The fixed seed repeats the same draws in each run, so timings compare like with like.
        std::mt19937_64 random(42);
        while (tokens.size() < kEntries) {
            auto pick = [&] {
                std::size_t span = tokens.size() - firstChar;
                // The sixth power crowds the draws near zero: 0.5 becomes 1/64, so half of them
                // reach back less than 1.6% of the span.
                std::size_t back = static_cast<std::size_t>(std::pow(static_cast<double>(random() % 1000000) / 1e6, 6) * span);
                // One pick in four is a plain letter or digit. For the rest, capping back at span
                // - 1 stops the index at firstChar, its lowest allowed value.
                return random() % 4 == 0 ? firstChar + random() % 62 : tokens.size() - 1 - std::min(back, span - 1);
            };
            std::size_t a = pick(), b = pick();
            std::string joined = tokens[a] + tokens[b];
            // A joined string that already exists would put the same key into the vocabulary
            // twice. A rejected pair adds neither token nor merge, and the loop draws again.
            if (joined.size() > 80 || !seen.insert(joined).second) continue;
            // Merge and token are added as a pair, so merge i produces token 260 + 3074 + i, and
            // both its parts have smaller ids.
            merges.emplace_back(a, b);
            tokens.push_back(std::move(joined));
        }
        std::string out = R"({"version":"1.0","truncation":null,"padding":null,"added_tokens":[)";
        const char* markers[] = {"<|image>", "<image|>", "<|audio>", "<audio|>", "<|image|>", "<|audio|>", "<|video|>"};
        const int markerIds[] = {256000, 256001, 256002, 256003, 258880, 258881, 258884};
        for (int i = 0; i < 7; ++i) {
            // The offset lifts the marker ids past the generated vocabulary, which ends at 262143:
            // 256000 becomes 556000.
            out += "{\"id\":" + std::to_string(markerIds[i] + 300000) + ",\"content\":\"" + markers[i] +
                   "\",\"single_word\":false,\"lstrip\":false,\"rstrip\":false,\"normalized\":false,\"special\":true}";
            out += i < 6 ? "," : "";
        }
        // Spaces are normalised to the last of the 12 marks in baseCharacters(), so a space in the
        // text has a vocabulary entry.
        out += R"(],"normalizer":{"type":"Replace","pattern":{"String":" "},"content":"▁"},"pre_tokenizer":null,)";
        out += R"("post_processor":null,"decoder":null,"model":{"type":"BPE","dropout":null,"unk_token":"<unk>",)";
        out += R"("continuing_subword_prefix":null,"end_of_word_suffix":null,"fuse_unk":true,"byte_fallback":true,"vocab":{)";
        // Newline is the only control character among the base characters, so these escapes are
        // enough for valid JSON; a new one would need its own case.
        auto quoted = [](const std::string& s) {
            std::string q = "\"";
            for (char c : s) {
                if (c == '\n') q += "\\n";
                else if (c == '"' || c == '\\') q += std::string("\\") + c;
                else q += c;
            }
            return q + "\"";
        };
        for (std::size_t i = 0; i < tokens.size(); ++i) {
            // A token's id is its position in the list, so the order built above must not change.
            out += quoted(tokens[i]) + ":" + std::to_string(i);
            out += i + 1 < tokens.size() ? "," : "";
        }
        out += "},\"merges\":[";
        for (std::size_t i = 0; i < merges.size(); ++i) {
            out += "[" + quoted(tokens[merges[i].first]) + "," + quoted(tokens[merges[i].second]) + "]";
            out += i + 1 < merges.size() ? "," : "";
        }
        out += "]}}";
        return out;
    }();
    return json;
}

// Built on first use and kept until exit. Callers fetch it before their timed loop, which keeps
// the build out of their figures.
const Tokenizer& bigTokenizer() {
    static const auto t = Tokenizer::build(bigTokenizerJson(), "{}");
    return *t;
}

// Returns at most the given number of bytes, the same text on every call; a kind other than "cjk"
// or "mixed" yields English words.
std::string sampleText(const char* kind, std::size_t bytes) {
    static const std::vector<std::string> english = {"the", "search", "result", "of", "a", "meeting", "note", "about",
                                                     "budget", "planning", "for", "winter", "and", "summer", "reports"};
    std::mt19937 random(3);
    std::string s;
    const auto& chars = baseCharacters();
    while (s.size() < bytes) {
        bool cjk = std::string(kind) == "cjk" || (std::string(kind) == "mixed" && random() % 2);
        if (cjk) {
            for (int i = 0; i < 8; ++i) s += chars[74 + random() % 3000];
        } else {
            s += english[random() % english.size()];
        }
        s += std::string(kind) == "cjk" ? "" : (random() % 12 ? " " : ".\n");
    }
    // The cut can fall inside a Han character: 65536 bytes of "cjk" are 21845 characters and one
    // stray lead byte. Trailing continuation bytes go first, then their lead byte, leaving 65535
    // bytes of valid UTF-8.
    s.resize(bytes);
    while (!s.empty() && (static_cast<unsigned char>(s.back()) & 0xC0) == 0x80) s.pop_back();
    if (!s.empty() && static_cast<unsigned char>(s.back()) >= 0xC0) s.pop_back();
    return s;
}

// Resident and peak resident memory of the process in KiB; the peak can be reset.
long statusKiB(const char* field) {
    std::FILE* f = std::fopen("/proc/self/status", "r");
    if (!f) return 0;
    char line[256];
    long value = 0;
    // The field is passed with its colon, as in "VmRSS:"; atol then skips the blanks and stops at
    // the unit. An absent field leaves 0.
    std::size_t n = std::strlen(field);
    while (std::fgets(line, sizeof line, f))
        if (std::strncmp(line, field, n) == 0) value = std::atol(line + n);
    std::fclose(f);
    return value;
}

// Writing 5 makes Linux set the peak, VmHWM, back to the current resident size. If the file cannot
// be opened, the old peak stays.
void resetPeak() {
    if (std::FILE* f = std::fopen("/proc/self/clear_refs", "w")) {
        std::fputs("5", f);
        std::fclose(f);
    }
}

void BM_TokenizerBuild(benchmark::State& state) {
    const std::string& json = bigTokenizerJson();
    long peak = 0;
    for (auto _ : state) {
        state.PauseTiming();
        // The baseline is read and the peak reset right before each build, with the clock paused,
        // so that earlier memory use does not count as the build's.
        long before = statusKiB("VmRSS:");
        resetPeak();
        state.ResumeTiming();
        auto t = Tokenizer::build(json, "{}");
        benchmark::DoNotOptimize(t);
        // Growth over the baseline, taking the largest of the passes.
        peak = std::max(peak, statusKiB("VmHWM:") - before);
    }
    state.counters["file_MB"] = static_cast<double>(json.size()) / 1e6;
    state.counters["peak_MB"] = static_cast<double>(peak) / 1024.0;
}
BENCHMARK(BM_TokenizerBuild)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_TokenizerEncode(benchmark::State& state, const char* kind) {
    const Tokenizer& t = bigTokenizer();
    std::string text = sampleText(kind, 64 * 1024);
    std::size_t ids = 0;
    // The count is that of the last pass; each pass encodes the same text.
    for (auto _ : state) ids = t.encode(text).size();
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
    state.counters["ids"] = static_cast<double>(ids);
}
BENCHMARK_CAPTURE(BM_TokenizerEncode, english, "english")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_TokenizerEncode, cjk, "cjk")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_TokenizerEncode, mixed, "mixed")->Unit(benchmark::kMillisecond);

void BM_PromptText(benchmark::State& state) {
    const Tokenizer& t = bigTokenizer();
    std::string prompt = EmbeddingGemma2Inputs::document(sampleText("mixed", static_cast<std::size_t>(state.range(0))), std::string("report"));
    for (auto _ : state) benchmark::DoNotOptimize(EmbeddingGemma2Inputs::text(prompt, t));
}
BENCHMARK(BM_PromptText)->Arg(64 * 1024)->Arg(4 * 1024 * 1024)->Unit(benchmark::kMillisecond);

void BM_AudioFeatures30s(benchmark::State& state) {
    std::vector<float> samples(480000);
    std::mt19937 random(5);
    std::uniform_real_distribution<float> u(-0.5f, 0.5f);
    for (auto& s : samples) s = u(random);
    for (auto _ : state) benchmark::DoNotOptimize(AudioFeatures::prepare(samples));
}
BENCHMARK(BM_AudioFeatures30s)->Unit(benchmark::kMillisecond);

void BM_Pixels(benchmark::State& state) {
    DecodedImage img;
    img.width = static_cast<std::uint32_t>(state.range(0));
    img.height = static_cast<std::uint32_t>(state.range(1));
    img.layout = PixelLayout::rgb;
    // Rows are packed without padding, three bytes a pixel: a width of 4032 gives a stride of
    // 12096.
    img.rowStride = img.width * 3;
    img.pixels.resize(img.rowStride * img.height);
    std::mt19937 random(6);
    for (auto& b : img.pixels) b = static_cast<std::uint8_t>(random());
    for (auto _ : state)
        benchmark::DoNotOptimize(EmbeddingGemma2ImageProcessor::pixels(img, static_cast<double>(state.range(2)), static_cast<double>(state.range(3))));
}
// The arguments are width, height and the two numbers handed to pixels(). CPU time covers all
// threads of the process, while wall time decides the number of iterations.
BENCHMARK(BM_Pixels)->Args({4032, 3024, 912, 672})->Args({1920, 1080, 1056, 576})->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();

}  // namespace
