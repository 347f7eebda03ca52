// bench_model_runtime: the runtime on a generated full-size bf16 student.
//
// Prints one JSON object: load time, peak and steady resident memory, query latency
// (p50/p95, 22 tokens, idle and while texts encode at the idle class as an index
// hands them over), text throughput at 159-token chunks one at a time and
// queued as the index hands them over (on the shared pool, "threads"; and
// queued on the idle-class pool the index's encodings run on, in the text
// figures), with its share of the bf16 limit in the
// model's own operations and the same against a PyTorch transformer of the
// model's shape (torch_peer.py, run in turns with ours; 0 without torch), the
// media encodings (768 x 768 image, 30 s audio, 32-frame video), and the GFLOP/s
// of the linear layers at the image and video shapes with their share of the
// machine's measured OpenBLAS sgemm peak, of its bf16 limit (a register-resident
// loop of the instruction the bf16 products use, vdpbf16ps or else vfmadd231ps,
// on every CPU while the pool sleeps, the best of several rounds) and of
// oneDNN's own matmul (its OpenMP threads, weights in the layout it prefers,
// each layer's best of five runs) on the same shapes, and the same layers with
// 4-bit packed weights (each layer's best of five runs, bf16 and 4-bit in
// turns), and the model's f32 products (the audio tower, the head, pooling,
// convolution, attention's values) with their tiles through OpenBLAS's sgemm
// and through oneDNN, with the library the runtime picks for each. The folder
// is written by a child process, so the figures are this process's own.
// Skipped (exit 77) below 4 GiB of free disk or 6 GiB of available memory.
// `bench_model_runtime FOLDER` measures a folder generated
// before (by `murnvale-model-tool generate FOLDER`) and keeps it, so that repeated
// runs spend no time writing weights; `bench_model_runtime FOLDER text`
// measures the query and the text only.
#include <cblas.h>
#include <fmt/format.h>
#include <immintrin.h>
#include <omp.h>
#include <pthread.h>
#include <sched.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <span>
#include <sstream>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <oneapi/dnnl/dnnl.hpp>

#include "KernelSupport.h"
#include "murnvale/modelruntime/AudioFeatures.h"
#include "murnvale/modelruntime/EmbeddingGemma2Backbone.h"
#include "murnvale/modelruntime/EmbeddingGemma2Model.h"
#include "murnvale/modelruntime/EmbeddingGemma2ModelFolder.h"
#include "murnvale/modelruntime/ImagePreprocessing.h"
#include "murnvale/modelruntime/Safetensors.h"
#include "murnvale/modelruntime/Kernels.h"
#include "murnvale/modelruntime/MLXModelRuntime.h"
#include "murnvale/modelruntime/Memory.h"
#include "murnvale/modelruntime/ModelFolderGenerator.h"
#include "murnvale/modelruntime/Prompts.h"
#include "murnvale/modelruntime/ThreadPool.h"
#include "murnvale/modelruntime/Tokenizer.h"
#include "murnvale/sharedprotocol/FreedMemory.h"
#include "murnvale/sharedprotocol/testing/Process.h"

extern "C" void openblas_set_num_threads(int);

namespace {

namespace fs = std::filesystem;
using namespace murnvale;
using Clock = std::chrono::steady_clock;

constexpr std::uint64_t kGiB = 1ull << 30;

// Each figure also goes to stderr as it is measured, so a run cut short still reports.
template <class T> T report(const char* key, T value) {
    std::fprintf(stderr, "%s: %s\n", key, fmt::format("{}", value).c_str());
    std::fflush(stderr);
    return value;
}

double since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// "VmHWM" or "VmRSS" in bytes.
std::uint64_t statusBytes(const char* key) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(key, 0) == 0) return std::stoull(line.substr(line.find(':') + 1)) * 1024;
    return 0;
}

std::uint64_t availableMemory() {
    std::ifstream in("/proc/meminfo");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("MemAvailable:", 0) == 0) return std::stoull(line.substr(13)) * 1024;
    return 0;
}

std::string readFile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

DecodedImage picture(std::uint32_t w, std::uint32_t h, int seed) {
    DecodedImage image;
    image.width = w;
    image.height = h;
    image.rowStride = w * 3;
    image.pixels.resize(static_cast<std::size_t>(image.rowStride) * h);
    for (std::size_t i = 0; i < image.pixels.size(); ++i) image.pixels[i] = static_cast<std::uint8_t>((i * 131 + seed * 17 + i / 1031) % 256);
    return image;
}

double percentile(std::vector<double> v, double q) {
    std::sort(v.begin(), v.end());
    return v[static_cast<std::size_t>(std::min<double>(v.size() - 1, std::floor(q * (v.size() - 1) + 0.5)))];
}

double sgemmPeak() {
    const int n = 2048;
    openblas_set_num_threads(static_cast<int>(std::thread::hardware_concurrency()));
    std::vector<float> a(n * n, 0.5f), b(n * n, 0.25f), c(n * n);
    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, n, n, n, 1, a.data(), n, b.data(), n, 0, c.data(), n);
    const auto start = Clock::now();
    int runs = 0;
    while (since(start) < 2.0 || runs < 3) {
        cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, n, n, n, 1, a.data(), n, b.data(), n, 0, c.data(), n);
        ++runs;
    }
    const double rate = 2.0 * n * n * n * runs / since(start);
    openblas_set_num_threads(1);
    return rate;
}

// Lets the pool's workers, OpenBLAS's and OpenMP's threads finish watching for
// work and sleep, so that a figure measured next has the cores to itself.
void quiet() { std::this_thread::sleep_for(std::chrono::milliseconds(500)); }

// Twelve independent accumulators cover the instruction's latency on both
// ports; nothing leaves the registers. (Two functions: each instruction
// needs its own target, and a shared template would have to be compiled for
// the narrower one.)
__attribute__((target("avx512f,avx512bf16"))) float dotLoop(std::int64_t steps) {
    __m512 acc[12];
    for (auto& a : acc) a = _mm512_setzero_ps();
    const __m512bh a = reinterpret_cast<__m512bh>(_mm512_set1_epi16(0x3f80)), b = reinterpret_cast<__m512bh>(_mm512_set1_epi16(0x3c00));
    for (std::int64_t i = 0; i < steps; ++i)
#pragma GCC unroll 12
        for (auto& x : acc) x = _mm512_dpbf16_ps(x, a, b);
    float sum = 0;
    for (auto& x : acc) sum += _mm512_reduce_add_ps(x);
    return sum;
}

// Without the bf16 dot product the runtime widens bf16 to f32 and multiplies
// with fused multiply-adds: that loop is the limit then.
__attribute__((target("avx512f"))) float fmaLoop(std::int64_t steps) {
    __m512 acc[12];
    for (auto& a : acc) a = _mm512_set1_ps(1.0f);
    const __m512 a = _mm512_set1_ps(0.999f), b = _mm512_set1_ps(0.001f);
    for (std::int64_t i = 0; i < steps; ++i)
#pragma GCC unroll 12
        for (auto& x : acc) x = _mm512_fmadd_ps(x, a, b);
    float sum = 0;
    for (auto& x : acc) sum += _mm512_reduce_add_ps(x);
    return sum;
}

struct Peak {
    double flops = 0;
    const char* instruction = "";
};

// FLOP/s of the register-resident loop of the instruction the bf16 products
// use (16 lanes x 2 operations; vdpbf16ps does two pairs a lane) on one thread
// per CPU, each held to its own CPU: the best of several rounds, each timed
// from a common start to the last thread's end.
Peak bf16Peak() {
    const bool dot = rt::detail::bf16DotAvailable();
    auto loop = dot ? dotLoop : fmaLoop;
    const double perStep = dot ? 64.0 * 12 : 32.0 * 12;
    const unsigned cpus = std::max(1u, std::thread::hardware_concurrency());
    // Steps for about a fifth of a second on one idle core.
    std::int64_t steps = 200'000;
    {
        volatile float sink = loop(steps / 10);
        const auto start = Clock::now();
        sink = sink + loop(steps);
        steps = std::max<std::int64_t>(steps, static_cast<std::int64_t>(steps * 0.2 / since(start)));
    }
    quiet();
    double best = 0;
    for (int round = 0; round < 7; ++round) {
        std::atomic<unsigned> ready{0};
        std::atomic<bool> go{false};
        std::vector<float> sink(cpus);
        std::vector<std::thread> threads;
        for (unsigned c = 0; c < cpus; ++c)
            threads.emplace_back([&, c] {
                cpu_set_t set;
                CPU_ZERO(&set);
                CPU_SET(c, &set);
                ::pthread_setaffinity_np(::pthread_self(), sizeof set, &set);
                ready.fetch_add(1);
                while (!go.load()) _mm_pause();
                sink[c] = loop(steps);
            });
        while (ready.load() < cpus) std::this_thread::yield();
        const auto start = Clock::now();
        go.store(true);
        for (auto& t : threads) t.join();
        const double seconds = since(start);
        if (sink[0] != 0) best = std::max(best, perStep * static_cast<double>(steps) * cpus / seconds);
    }
    return {best, dot ? "vdpbf16ps" : "vfmadd231ps"};
}

// The vision tower's linear layers (q, k, v, o, gate, up, down) as [out, in].
const std::vector<std::pair<std::int64_t, std::int64_t>> kLayerShapes = {{768, 768}, {768, 768}, {768, 768}, {768, 768},
                                                                        {3072, 768}, {3072, 768}, {768, 3072}};

// Those layers over `rows` patches, with bf16 weights and with the same
// weights packed to 4 bits, as FLOP/s.
struct LayerRates {
    double bf16, packed;
};

// Each layer's best of five runs of each product, the two taken in turns: on a
// shared machine one late thread stretches a run, and a busy moment then meets
// both instead of the one measured in it.
LayerRates linearRates(std::int64_t rows) {
    double flops = 0, dense = 0, packed = 0;
    for (const auto& [out, in] : kLayerShapes) {
        const rt::Tensor x = rt::Tensor::full(rt::DType::BF16, {rows, in}, 0.25);
        const rt::Tensor w = rt::Tensor::full(rt::DType::BF16, {out, in}, 0.125);
        const rt::QuantizedMatrix q = rt::quantizeAffine(w, 4, 64);
        const std::function<rt::Tensor()> runs[] = {[&] { return rt::linear(x, w); },
                                                    [&] { return rt::quantizedMatmul(x, q.weight, q.scales, q.biases, 4, 64); }};
        double best[2] = {0, 0};
        for (int i = 0; i < 6; ++i)
            for (int k = 0; k < 2; ++k) {
                const auto start = Clock::now();
                runs[k]();
                const double seconds = since(start);
                if (i == 1 || (i > 1 && seconds < best[k])) best[k] = seconds;  // the first run warms up
            }
        dense += best[0];
        packed += best[1];
        flops += 2.0 * static_cast<double>(rows) * in * out;
    }
    return {flops / dense, flops / packed};
}

// oneDNN's matmul on the same layers, on its own OpenMP threads (as many as
// the pool has), each layer's best of five runs once the pool is quiet.
double oneDnnRate(std::int64_t rows) {
    using namespace dnnl;
    using tag = memory::format_tag;
    engine eng(engine::kind::cpu, 0);
    stream s(eng);
    omp_set_num_threads(rt::ThreadPool::shared().threadCount());
    quiet();
    double flops = 0, seconds = 0;
    for (const auto& [out, in] : kLayerShapes) {
        std::vector<std::uint16_t> a(static_cast<std::size_t>(rows * in), 0x3e80), w(static_cast<std::size_t>(out * in), 0x3e00),
            c(static_cast<std::size_t>(rows * out));
        const memory::desc src({rows, in}, memory::data_type::bf16, tag::ab), dst({rows, out}, memory::data_type::bf16, tag::ab);
        const memory::desc stored({in, out}, memory::data_type::bf16, tag::ba);
        const matmul::primitive_desc pd(matmul::desc(src, memory::desc({in, out}, memory::data_type::bf16, tag::any), dst), eng);
        memory am(src, eng, a.data()), cm(dst, eng, c.data()), wm(stored, eng, w.data()), packed(pd.weights_desc(), eng);
        reorder(wm, packed).execute(s, wm, packed);
        const matmul product(pd);
        const std::unordered_map<int, memory> args{{DNNL_ARG_SRC, am}, {DNNL_ARG_WEIGHTS, packed}, {DNNL_ARG_DST, cm}};
        product.execute(s, args);
        s.wait();
        double best = 0;
        for (int i = 0; i < 5; ++i) {
            const auto start = Clock::now();
            product.execute(s, args);
            s.wait();
            best = i == 0 ? since(start) : std::min(best, since(start));
        }
        seconds += best;
        flops += 2.0 * static_cast<double>(rows) * in * out;
    }
    omp_set_num_threads(1);
    return flops / seconds;
}

// An f32 product of the model at its real shape; `flops` counts its
// multiply-adds twice (attention: both products over the admitted keys).
struct F32Product {
    std::string what;
    double flops;
    std::function<rt::Tensor()> run;
};

rt::Tensor randomF32(const rt::Shape& shape, unsigned seed, rt::DType type = rt::DType::F32) {
    std::vector<float> v(static_cast<std::size_t>(rt::elementCount(shape)));
    std::uint32_t state = seed * 2654435761u + 1;
    for (auto& x : v) {
        state = state * 1664525u + 1013904223u;
        x = static_cast<float>(state >> 8) / static_cast<float>(1u << 24) - 0.5f;
    }
    return rt::Tensor::fromFloats(shape, v, type);
}

std::vector<F32Product> f32Products() {
    using rt::DType;
    std::vector<F32Product> out;
    unsigned seed = 1;
    auto linear = [&](const char* what, std::int64_t M, std::int64_t K, std::int64_t N) {
        const rt::Tensor x = randomF32({1, M, K}, seed++), w = randomF32({N, K}, seed++);
        out.push_back({fmt::format("{} linear {}x{}x{}", what, M, K, N), 2.0 * M * K * N, [x, w] { return rt::linear(x, w); }});
    };
    auto matmul = [&](const char* what, const rt::Shape& a, const rt::Shape& b) {
        const rt::Tensor ta = randomF32(a, seed++), tb = randomF32(b, seed++);
        const double batch = static_cast<double>(rt::elementCount(a) / (a[a.size() - 2] * a.back()));
        out.push_back({fmt::format("{} matmul {} @ {}", what, rt::shapeString(a), rt::shapeString(b)),
                       2.0 * batch * a[a.size() - 2] * a.back() * b.back(), [ta, tb] { return rt::matmul(ta, tb); }});
    };
    auto conv = [&](const char* what, const rt::Shape& x, const rt::Shape& w) {
        const rt::Tensor tx = randomF32(x, seed++), tw = randomF32(w, seed++);
        const double outputs = static_cast<double>((x[1] + 1) / 2 * ((x[2] + 1) / 2) * w[0]);
        out.push_back({fmt::format("{} conv2d {} * {}", what, rt::shapeString(x), rt::shapeString(w)), 2.0 * outputs * w[1] * w[2] * w[3],
                       [tx, tw] { return rt::conv2d(tx, tw, 2, 2, 1, 1); }});
    };
    auto attention = [&](const char* what, std::int64_t h, std::int64_t g, std::int64_t L, std::int64_t d, std::optional<std::int64_t> window,
                         DType type) {
        const rt::Tensor q = randomF32({1, h, L, d}, seed++, type), k = randomF32({1, g, L, d}, seed++, type),
                         v = randomF32({1, g, L, d}, seed++, type);
        double keys = 0;
        for (std::int64_t i = 0; i < L; ++i) keys += window ? std::min(L, i + *window + 1) - std::max<std::int64_t>(0, i - *window) : L;
        rt::AttentionOptions options;
        options.scale = 0.125f;
        options.window = window;
        out.push_back({fmt::format("{} attention {} heads, {} kv, L {}, d {}{}{}", what, h, g, L, d, window ? fmt::format(", window {}", *window) : "",
                                   type == DType::F32 ? ", f32 inputs" : ""),
                       4.0 * h * keys * d, [q, k, v, options] { return rt::attention(q, k, v, options); }});
    };
    // The audio tower of 30 s (750 frames after subsampling; its weights are f32).
    linear("audio", 750, 1024, 1024);
    linear("audio", 750, 1024, 1536);
    linear("audio", 750, 1024, 2048);
    linear("audio", 750, 1024, 4096);
    linear("audio", 750, 4096, 1024);
    linear("audio", 750, 1536, 512);
    linear("audio relative-position", 13, 1024, 1024);
    conv("audio subsampling", {1, 2999, 128, 1}, {128, 3, 3, 1});
    conv("audio subsampling", {1, 1500, 64, 128}, {32, 3, 3, 128});
    matmul("audio attention", {1, 8, 63, 12, 128}, {1, 8, 63, 128, 24});
    matmul("audio attention", {1, 8, 63, 12, 24}, {1, 8, 63, 24, 128});
    matmul("audio attention", {1, 8, 756, 128}, {8, 128, 13});
    matmul("audio mel", {2999, 257}, {257, 128});
    linear("head", 1, 768, 768);
    matmul("image pooling", {1, 256, 2304}, {1, 2304, 768});
    matmul("frame pooling", {1, 120, 1080}, {1, 1080, 768});
    // Attention's values product is f32 in every tower (the weights of a softmax).
    attention("image", 12, 12, 2304, 64, std::nullopt, DType::BF16);
    attention("frame", 12, 12, 1080, 64, std::nullopt, DType::BF16);
    attention("text", 4, 2, 754, 256, 512, DType::BF16);
    attention("text", 4, 1, 754, 512, std::nullopt, DType::BF16);
    attention("video text", 4, 2, 3906, 256, 512, DType::BF16);
    attention("video text", 4, 1, 3906, 512, std::nullopt, DType::BF16);
    attention("image", 12, 12, 2304, 64, std::nullopt, DType::F32);
    return out;
}

// Each product with every f32 tile through sgemm, then through oneDNN (each
// one's best of five runs, taken in turns so that a busy moment of a shared
// machine meets both), and the library the runtime's own choice takes.
std::string compareF32Products() {
    using rt::detail::F32Tiles;
    std::string rows;
    for (const F32Product& p : f32Products()) {
        double blasSeconds = 0, librarySeconds = 0;
        std::vector<float> blasBits, libraryBits;
        for (int i = 0; i < 6; ++i)
            for (const F32Tiles tiles : {F32Tiles::blas, F32Tiles::library}) {
                rt::detail::setF32Tiles(tiles);
                const auto start = Clock::now();
                const rt::Tensor y = p.run();
                const double seconds = since(start);
                double& best = tiles == F32Tiles::blas ? blasSeconds : librarySeconds;
                if (i == 0) (tiles == F32Tiles::blas ? blasBits : libraryBits) = y.toFloats();  // the first run also warms up
                else best = i == 1 ? seconds : std::min(best, seconds);
            }
        rt::detail::setF32Tiles(F32Tiles::byShape);
        const auto before = rt::detail::f32TileChoices();
        const std::vector<float> chosenBits = p.run().toFloats();
        const auto after = rt::detail::f32TileChoices();
        const std::uint64_t asked = after.asked - before.asked, library = after.library - before.library;
        // Attention asks nothing where it runs its own register tiles (both columns are those).
        const char* chosen = asked == 0 && p.what.find("attention") != std::string::npos ? "tiles"
                             : library == 0                                            ? "sgemm"
                             : library == asked                                        ? "onednn"
                                                                                       : "both";
        // The runtime's own choice gives the bits of the library it names.
        if ((library == 0 && chosenBits != blasBits) || (library > 0 && library == asked && chosenBits != libraryBits)) chosen = "mismatch";
        std::fprintf(stderr, "f32 %-70s sgemm %7.1f  onednn %7.1f GFLOP/s  %.2fx  %s%s\n", p.what.c_str(), p.flops / blasSeconds * 1e-9,
                     p.flops / librarySeconds * 1e-9, blasSeconds / librarySeconds, chosen, blasBits == libraryBits ? " (same bits)" : "");
        rows += fmt::format("{}{{\"shape\": \"{}\", \"sgemm_gflops\": {:.1f}, \"onednn_gflops\": {:.1f}, \"chosen\": \"{}\"}}",
                            rows.empty() ? "" : ", ", p.what, p.flops / blasSeconds * 1e-9, p.flops / librarySeconds * 1e-9, chosen);
    }
    return "[" + rows + "]";
}


// Sequences a forward as the index hands them over: chunks queued at once.
constexpr int kTextBatch = 16;

// The model's own operations for a token of a text of `ids` ids: every linear
// layer (the per-layer input projection and the final projection included) and
// both products of attention over the keys each query admits.
double textTokenFlops(const EmbeddingGemma2Configuration::Text& text, std::int64_t ids) {
    const std::int64_t D = text.hiddenSize, I = text.intermediateSize, P = text.perLayerInputSize;
    double macs = static_cast<double>(D) * text.hiddenLayers * P + static_cast<double>(D) * text.embeddingDimension, attention = 0;
    for (std::int64_t i = 0; i < text.hiddenLayers; ++i) {
        const auto override = text.layerOverride(i);
        const std::int64_t kv = override ? override->keyValueHeads : text.keyValueHeads, hd = override ? override->headDim : text.headDim;
        const std::int64_t q = text.attentionHeads * hd;
        macs += static_cast<double>(D) * (2 * q + 2 * kv * hd) + 3.0 * D * I + 2.0 * D * P;
        const bool local = text.layerTypes[static_cast<std::size_t>(i)] == "sliding_attention";
        double keys = 0;
        for (std::int64_t t = 0; t < ids; ++t)
            keys += local ? std::min(ids, t + text.slidingWindow + 1) - std::max<std::int64_t>(0, t - text.slidingWindow) : ids;
        attention += 2.0 * text.attentionHeads * hd * keys / static_cast<double>(ids);
    }
    return 2 * (macs + attention);
}

// The PyTorch peer's arguments, or none when it cannot run (no python3 or
// no torch: the script then exits 77).
std::vector<std::string> torchPeerCommand(const fs::path& dir, std::size_t ids, int threads) {
    // Debian's interpreter, which has Debian's torch, before any other on the path.
    const std::string python = fs::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3";
    std::vector<std::string> command{python, MURNVALE_TORCH_PEER, "--config", (dir / "config.json").string(),
                                     "--tokens", std::to_string(ids), "--threads", std::to_string(threads)};
    auto check = command;
    check.push_back("--check");
    return murnvale::testing::runProcess(check).status == 0 ? command : std::vector<std::string>{};
}

// The peer's tokens/s over `batch` sequences a forward (0 when it failed).
double runPeer(std::vector<std::string> command, int batch) {
    command.insert(command.end(), {"--batch", std::to_string(batch)});
    const auto run = murnvale::testing::runProcess(command);
    std::fputs(run.err.c_str(), stderr);  // what the peer says of itself, as it would on a terminal
    double rate = 0;
    std::istringstream lines(run.out);
    for (std::string line; std::getline(lines, line);) std::sscanf(line.c_str(), "tokens_per_s %lf", &rate);
    return rate;
}

}  // namespace

// 30 s of a 440 Hz tone at 16 kHz.
static std::vector<float> testAudio() {
    std::vector<float> audio(480000);
    for (std::size_t i = 0; i < audio.size(); ++i) audio[i] = static_cast<float>(0.4 * std::sin(2 * M_PI * 440 * i / 16000.0));
    return audio;
}

// The video figure's shot: 32 frames of 640 x 360, a quarter second apart.
std::vector<DecodedImage> shotFrames() {
    std::vector<DecodedImage> frames;
    for (int i = 0; i < 32; ++i) frames.push_back(picture(640, 360, i));
    return frames;
}
std::vector<double> shotTimestamps() {
    std::vector<double> timestamps;
    for (int i = 0; i < 32; ++i) timestamps.push_back(i * 0.25);
    return timestamps;
}

// Operations of the vision tower (its products, attention and pooling) over
// `frames` pictures of `patches` patches each.
double visionFlops(const Gemma4VisionConfiguration& v, std::int64_t frames, std::int64_t patches) {
    const double N = static_cast<double>(patches), D = static_cast<double>(v.hiddenSize), I = static_cast<double>(v.intermediateSize);
    const double q = static_cast<double>(v.attentionHeads * v.headDim), kv = static_cast<double>(v.keyValueHeads * v.headDim);
    const double patch = 3.0 * v.patchSize * v.patchSize * D;
    const double layer = D * (2 * q + 2 * kv) + 3 * D * I + 2 * N * q;  // per patch: projections, MLP, scores and values
    const double cells = N / static_cast<double>(v.poolingKernelSize * v.poolingKernelSize);
    return 2.0 * static_cast<double>(frames) * N * (patch + static_cast<double>(v.hiddenLayers) * layer + cells * D);
}

// Operations of the audio tower over `frames` frames after subsampling (its
// products, the subsampling convolutions and the local attention) into rows of D.
double audioFlops(const Gemma4AudioDimensions& a, std::int64_t frames, std::int64_t D) {
    const double W = static_cast<double>(a.width), F = static_cast<double>(a.ffwWidth()), O = static_cast<double>(a.outputWidth);
    const double keys = 12, layer = 4 * W * F + 2 * W * W + W * W + 4 * W * W + a.heads * (2.0 * keys + keys) * a.headDim();
    // Per frame: two rows of 64 bins from the first convolution, 32 bins of the second.
    const double convolutions = 2.0 * 64 * 9 * a.firstChannels() + 32.0 * 9 * a.firstChannels() * a.secondChannels();
    return 2.0 * static_cast<double>(frames) * (convolutions + W * W + a.layers * layer + W * O + O * static_cast<double>(D));
}

// `bench_model_runtime FOLDER stages ROUNDS [audio]`: the image, the shot and
// the 30 s window of the figures stage by stage on the backbone itself
// (preprocessing, the tower with its projection, the text model over the
// sequence), each the best of ROUNDS, with the operations of each and their
// rate; with `audio`, the window alone. One JSON line.
int stages(const fs::path& dir, int rounds, bool audioOnly) {
    // Freed blocks kept for reuse as the runtime keeps them (256 MiB from its load on),
    // so that no stage pays for fresh pages the runtime would not.
    rt::Allocator::shared().setCacheLimit(std::size_t{256} << 20);
    const auto folder = readEmbeddingGemma2ModelFolder(dir, {}, [](const std::string&) {}, [] { return false; });
    const auto backbone = EmbeddingGemma2Backbone::fromConfigData(folder.configData);
    backbone->loadWeights(rt::readSafetensors(std::as_bytes(std::span(folder.modelWeights)), "model.safetensors").tensors);
    const auto& config = backbone->config();
    auto best = [&](const std::function<void()>& run) {
        double ms = 1e300;
        for (int r = 0; r < rounds; ++r) {
            quiet();
            const auto start = Clock::now();
            run();
            ms = std::min(ms, since(start) * 1e3);
        }
        return ms;
    };
    std::string json = fmt::format("{{\"threads\": {}", rt::ThreadPool::shared().threadCount());
    auto stage = [&](const std::string& name, double ms, double flops) {
        json += fmt::format(", \"{}_ms\": {:.1f}", name, ms);
        if (flops > 0) json += fmt::format(", \"{}_gflop\": {:.1f}, \"{}_gflops\": {:.1f}", name, flops * 1e-9, name, flops / ms * 1e-6);
        std::fprintf(stderr, "%s: %.1f ms\n", name.c_str(), ms);
    };
    struct Media {
        std::string name;
        std::vector<DecodedImage> pictures;
        EmbeddingGemma2Processor::Vision vision;
        std::int32_t token;
    } media[] = {{"image", {picture(768, 768, 1)}, folder.processor.image, static_cast<std::int32_t>(config.imageToken)},
                 {"shot", shotFrames(), folder.processor.video, static_cast<std::int32_t>(config.videoToken)}};
    for (const auto& m : media) {
        if (audioOnly) break;
        const auto size = m.vision.size({static_cast<double>(m.pictures[0].width), static_cast<double>(m.pictures[0].height)});
        const std::int64_t frames = static_cast<std::int64_t>(m.pictures.size()), cells = m.vision.tokens(size);
        const std::int64_t patches = static_cast<std::int64_t>(size.width * size.height) / (config.vision.patchSize * config.vision.patchSize);
        rt::Tensor pixels;
        const double pre = best([&] {
            std::vector<rt::Tensor> each;
            for (const auto& p : m.pictures) each.push_back(rt::EmbeddingGemma2ImageProcessor::pixels(p, size));
            pixels = rt::concat(each, 0);
        });
        rt::Tensor rows;
        const double tower = best([&] { rows = backbone->visualFeatures(pixels); });
        // The sequence as the runtime forms it: each picture's cells between its markers.
        std::vector<std::int32_t> ids{rt::EmbeddingGemma2Inputs::kLeadingId};
        for (std::int64_t f = 0; f < frames; ++f) {
            ids.push_back(256000);
            ids.insert(ids.end(), static_cast<std::size_t>(cells), m.token);
            ids.push_back(256001);
        }
        ids.push_back(rt::EmbeddingGemma2Inputs::kTrailingId);
        const auto L = static_cast<std::int64_t>(ids.size());
        const rt::Tensor tokens = rt::Tensor::fromInts({1, L}, ids);
        const double text = best([&] { (void)backbone->duredHidden(tokens, rows, std::nullopt); });
        const double towerFlops = visionFlops(config.vision, frames, patches) +
                                  2.0 * frames * cells * config.vision.hiddenSize * config.text.hiddenSize;
        const double textFlops = textTokenFlops(config.text, L) * static_cast<double>(L);
        json += fmt::format(", \"{}_patches\": {}, \"{}_ids\": {}", m.name, frames * patches, m.name, L);
        stage(m.name + "_preprocess", pre, 0);
        stage(m.name + "_tower", tower, towerFlops);
        stage(m.name + "_text", text, textFlops);
        stage(m.name + "_stages", pre + tower + text, towerFlops + textFlops);
    }
    {
        const std::vector<float> samples = testAudio();
        rt::AudioFeatures::Prepared features;
        const double pre = best([&] { features = rt::AudioFeatures::prepare(samples); });
        rt::Tensor rows;
        const double tower = best([&] { rows = backbone->audioFeatures(features.mel, features.validFrames); });
        // Four windows a pass of the tower, as the runtime hands queued windows over.
        const std::vector<rt::Tensor> mels(4, features.mel);
        const std::vector<std::optional<std::int64_t>> valid(4, features.validFrames);
        const double fourTogether = best([&] { (void)backbone->audioFeaturesBatch(mels, valid); });
        std::vector<std::int32_t> ids{rt::EmbeddingGemma2Inputs::kLeadingId, 256000};
        ids.insert(ids.end(), static_cast<std::size_t>(rows.dim(0)), static_cast<std::int32_t>(config.audioToken));
        ids.push_back(256001);
        ids.push_back(rt::EmbeddingGemma2Inputs::kTrailingId);
        const auto L = static_cast<std::int64_t>(ids.size());
        const rt::Tensor tokens = rt::Tensor::fromInts({1, L}, ids);
        const double text = best([&] { (void)backbone->duredHidden(tokens, std::nullopt, rows); });
        const double towerFlops = audioFlops(config.audio, rows.dim(0), config.text.hiddenSize);
        const double textFlops = textTokenFlops(config.text, L) * static_cast<double>(L);
        json += fmt::format(", \"audio_frames\": {}, \"audio_ids\": {}", rows.dim(0), L);
        stage("audio_features", pre, 0);
        stage("audio_tower", tower, towerFlops);
        stage("audio_tower_of_four_together", fourTogether / 4, towerFlops);
        stage("audio_text", text, textFlops);
        stage("audio_stages", pre + tower + text, towerFlops + textFlops);
    }
    json += "}\n";
    std::fwrite(json.data(), 1, json.size(), stdout);
    return 0;
}

int main(int argc, char** argv) {
    const bool given = argc > 1;
    // `bench_model_runtime FOLDER text`: the query and text figures only.
    // `bench_model_runtime FOLDER queries`: the same without the limit and the
    // PyTorch peer, for runs in turns against another build.
    const bool queriesOnly = argc > 2 && std::string(argv[2]) == "queries";
    const bool textOnly = queriesOnly || (argc > 2 && std::string(argv[2]) == "text");
    // `bench_model_runtime FOLDER profile query|text|queued|idle|image|images|audio|windows|shot SECONDS`:
    // that one phase over and over for a profiler, no figures. `idle` is
    // `queued` on the idle-class pool the index's encodings run on. `images` and
    // `windows` are four 768 x 768 images or 30 s windows queued at once, as the
    // index hands a file's over; `image` and `audio` one of them at a time;
    // `shot` the 32 frames of the video figure.
    const bool profile = given && argc > 4 && std::string(argv[2]) == "profile";
    if (given && argc > 3 && std::string(argv[2]) == "stages") return stages(argv[1], std::max(1, std::atoi(argv[3])), argc > 4 && std::string(argv[4]) == "audio");
    const fs::path dir = given ? fs::path(argv[1]) : fs::temp_directory_path() / fmt::format("murnvale-bench-model-{}", ::getpid());
    const auto space = fs::space(fs::temp_directory_path());
    if ((!given && space.available < 4 * kGiB) || availableMemory() < 6 * kGiB) {
        std::printf("{\"skipped\": \"needs 4 GiB of free disk and 6 GiB of available memory\"}\n");
        return 77;
    }
    // Removes the folder unless it was given.
    auto cleanUp = [&] {
        if (!given) fs::remove_all(dir);
    };
    // The child writes the folder; its memory never counts here.
    auto start = Clock::now();
    const pid_t child = given ? -1 : ::fork();
    if (child == 0) {
        try {
            ModelFolderOptions options;
            options.seed = 1;
            generateModelFolder(dir, options);
            ::_exit(0);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "%s\n", e.what());
            ::_exit(1);
        }
    }
    int status = 0;
    if (child > 0) ::waitpid(child, &status, 0);
    if (child < 0 && !given) {
        std::fprintf(stderr, "fork failed\n");
        return 1;
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        cleanUp();
        std::fprintf(stderr, "generating the model folder failed\n");
        return 1;
    }
    const double generateSeconds = since(start);

    const bool noLimit = profile || queriesOnly;
    const double peak = noLimit ? 0 : report("sgemm_peak_flops", sgemmPeak());
    Peak limit = noLimit ? Peak{} : bf16Peak();
    if (!noLimit) report("bf16_peak_flops", limit.flops);
    const int threads = rt::ThreadPool::shared().threadCount();
    std::string json;
    try {
        const EmbeddingGemma2Configuration config = acceptEmbeddingGemma2Configuration(readFile(dir / "config.json"));
        MLXModelRuntime runtime;
        start = Clock::now();
        runtime.load(dir).get();
        const double loadSeconds = report("load_s", since(start));
        const std::uint64_t peakRss = report("peak_rss_bytes", statusBytes("VmHWM:"));
        report("loaded_rss_bytes", statusBytes("VmRSS:"));

        // The bench's own inputs (its copy of the tokenizer, the frames, the
        // samples) are gone before steady memory is read: it is the runtime's.
        // A query of 22 ids with its prompt, and text chunks of 159 ids.
        std::string query = "find the quiet lake house near the old mill by the river", chunk;
        std::size_t queryIds = 0, textIds = 0;
        {
            const auto tokenizer = rt::Tokenizer::build(readFile(dir / "tokenizer.json"), readFile(dir / "tokenizer_config.json"));
            auto ids = [&](const std::string& prompt) { return rt::EmbeddingGemma2Inputs::text(prompt, *tokenizer).size(); };
            while (query.size() > 1 && ids(rt::EmbeddingGemma2Inputs::query(query)) > 22) query.pop_back();
            queryIds = ids(rt::EmbeddingGemma2Inputs::query(query));
            const std::string words = "the river runs past the mill and the old stone bridge where a heron waits in the reeds ";
            for (std::size_t w = 0; ids(rt::EmbeddingGemma2Inputs::document(chunk, std::nullopt)) < 159; w = (w + 1) % words.size())
                chunk += words[w];
            while (ids(rt::EmbeddingGemma2Inputs::document(chunk, std::nullopt)) > 159) chunk.pop_back();
            textIds = ids(rt::EmbeddingGemma2Inputs::document(chunk, std::nullopt));
        }
        if (profile) {
            const std::string phase = argv[3];
            const double seconds = std::atof(argv[4]);
            const int queued = phase == "queued" || phase == "idle" ? kTextBatch : phase == "images" || phase == "windows" ? 4 : 1;
            if (phase == "idle") runtime.setBackground(true);
            std::vector<float> sound(480000);
            for (std::size_t i = 0; i < sound.size(); ++i) sound[i] = static_cast<float>(0.4 * std::sin(2 * M_PI * 440 * i / 16000.0));
            rt::ThreadPool& pool = phase == "idle" ? rt::ThreadPool::background() : rt::ThreadPool::shared();
            const std::uint64_t handOffs = pool.handOffs();
            const auto begin = Clock::now();
            std::int64_t forwards = 0;
            std::vector<float> audio;
            if (phase == "audio") audio = testAudio();
            std::vector<DecodedImage> frames;
            std::vector<double> timestamps;
            if (phase == "shot") frames = shotFrames(), timestamps = shotTimestamps();
            while (since(begin) < seconds) {
                if (phase == "query") {
                    runtime.encodeQuery(query).get();
                } else if (phase == "image") {
                    runtime.encodeImage(picture(768, 768, 1)).get();
                } else if (phase == "audio") {
                    runtime.encodeAudio(audio).get();
                } else if (phase == "shot") {
                    runtime.encodeVideo(frames, timestamps).get();
                } else {
                    std::vector<std::future<std::vector<float>>> pending;
                    for (int i = 0; i < queued; ++i) {
                        if (phase == "image" || phase == "images") pending.push_back(runtime.encodeImage(picture(768, 768, i)));
                        else if (phase == "audio" || phase == "windows") pending.push_back(runtime.encodeAudio(sound));
                        else pending.push_back(runtime.encodeText(chunk, std::nullopt));
                    }
                    for (auto& f : pending) f.get();
                }
                ++forwards;
            }
            std::printf("{\"phase\": \"%s\", \"rounds\": %lld, \"ms_per_round\": %.2f, \"handoffs_per_round\": %.1f}\n", phase.c_str(),
                        static_cast<long long>(forwards), since(begin) * 1e3 / static_cast<double>(forwards),
                        static_cast<double>(pool.handOffs() - handOffs) / static_cast<double>(forwards));
            return 0;
        }
        runtime.encodeQuery(query).get();
        quiet();
        std::vector<double> queryMs;
        const std::uint64_t handOffsBefore = rt::ThreadPool::shared().handOffs();
        for (int i = 0; i < 40; ++i) {
            start = Clock::now();
            runtime.encodeQuery(query).get();
            queryMs.push_back(since(start) * 1e3);
        }
        // Calls the pool handed to its workers, a query's forward.
        const double queryHandOffs = report("query_handoffs", static_cast<double>(rt::ThreadPool::shared().handOffs() - handOffsBefore) / 40.0);
        report("query_p50_ms", percentile(queryMs, 0.5));
        report("query_p95_ms", percentile(queryMs, 0.95));
        report("query_p99_ms", percentile(queryMs, 0.99));

        // Text one chunk at a time (each waited for), then as the index hands
        // them over: many queued at once. Each the best of three rounds, taken
        // in turns with the PyTorch peer on the same shapes and batch.
        const double tokenFlops = textTokenFlops(config.text, static_cast<std::int64_t>(textIds));
        const auto peer = queriesOnly ? std::vector<std::string>{} : torchPeerCommand(dir, textIds, threads);
        // Hand-offs of the last rate's forwards, per round (a round of queued texts is one forward).
        double roundHandOffs = 0;
        auto ourRate = [&](int queued) {
            const int rounds = queued == 1 ? 6 : 2;
            const std::uint64_t handOffs = rt::ThreadPool::current().handOffs() + rt::ThreadPool::background().handOffs();
            const auto begin = Clock::now();
            for (int r = 0; r < rounds; ++r) {
                std::vector<std::future<std::vector<float>>> pending;
                for (int i = 0; i < queued; ++i) pending.push_back(runtime.encodeText(chunk, std::nullopt));
                for (auto& f : pending) f.get();
            }
            const double rate = static_cast<double>(rounds) * queued * static_cast<double>(textIds) / since(begin);
            roundHandOffs = static_cast<double>(rt::ThreadPool::current().handOffs() + rt::ThreadPool::background().handOffs() - handOffs) / rounds;
            return rate;
        };
        runtime.encodeText(chunk, std::nullopt).get();
        double textSingle = 0, textBatched = 0, torchSingle = 0, torchBatched = 0;
        // The peer's forwards are slow where its bf16 products have no fast path
        // (Debian's torch on a CPU without the bf16 dot product): it runs in
        // the first round only.
        double textHandOffs = 0, batchedHandOffs = 0, backgroundHandOffs = 0;
        for (int round = 0; round < 3; ++round) {
            quiet();
            textSingle = std::max(textSingle, ourRate(1));
            textHandOffs = roundHandOffs;
            if (!peer.empty() && round == 0) torchSingle = runPeer(peer, 1);
            quiet();
            textBatched = std::max(textBatched, ourRate(kTextBatch));
            batchedHandOffs = roundHandOffs;
            if (!peer.empty() && round == 0) torchBatched = runPeer(peer, kTextBatch);
        }
        // The same queued texts on the pool the index's encodings really run on
        // (the idle class, every usable CPU), with no queries.
        double textBackground = 0;
        {
            runtime.setBackground(true);
            for (int round = 0; round < 2; ++round) {
                quiet();
                textBackground = std::max(textBackground, ourRate(kTextBatch));
                backgroundHandOffs = roundHandOffs;
            }
            runtime.setBackground(false);
        }
        // Queries while an index encodes: texts handed over 16 at a time at the
        // idle class, as the index does, and a query every 50 to 150 ms.
        std::vector<double> busyQueryMs;
        double busyTextRate = 0;
        {
            quiet();
            runtime.setBackground(true);
            std::atomic<bool> stop{false};
            std::atomic<std::int64_t> encoded{0};
            const auto begin = Clock::now();
            std::thread feeder([&] {
                while (!stop.load()) {
                    std::vector<std::future<std::vector<float>>> pending;
                    for (int i = 0; i < kTextBatch; ++i) pending.push_back(runtime.encodeText(chunk, std::nullopt));
                    for (auto& f : pending) f.get();
                    encoded += kTextBatch;
                }
            });
            for (int i = 0; i < 40; ++i) {
                std::this_thread::sleep_for(std::chrono::milliseconds(50 + (i * 37) % 100));
                start = Clock::now();
                runtime.encodeQuery(query).get();
                busyQueryMs.push_back(since(start) * 1e3);
            }
            stop = true;
            feeder.join();
            busyTextRate = static_cast<double>(encoded.load()) * static_cast<double>(textIds) / since(begin);
            runtime.setBackground(false);
        }
        report("query_during_index_p50_ms", percentile(busyQueryMs, 0.5));
        report("query_during_index_p95_ms", percentile(busyQueryMs, 0.95));
        report("query_during_index_p99_ms", percentile(busyQueryMs, 0.99));
        report("text_during_queries_tokens_per_s", busyTextRate);
        report("text_tokens_per_s", textSingle);
        report("text_batched_tokens_per_s", textBatched);
        report("text_batched_idle_pool_threads", rt::ThreadPool::background().threadCount());
        report("text_batched_idle_pool_tokens_per_s", textBackground);
        report("text_handoffs", textHandOffs);
        report("text_batched_handoffs", batchedHandOffs);
        report("text_batched_idle_pool_handoffs", backgroundHandOffs);
        const double batchedShare = limit.flops > 0 ? textBatched * tokenFlops / limit.flops : 0;
        report("text_batched_of_bf16_peak", batchedShare);
        report("torch_tokens_per_s", torchSingle);
        report("torch_batched_tokens_per_s", torchBatched);
        if (textOnly) {
            json = fmt::format("{{\"threads\": {}, \"query_p50_ms\": {:.1f}, \"query_p95_ms\": {:.1f}, \"query_p99_ms\": {:.1f}, "
                               "\"query_handoffs\": {:.1f}, \"query_during_index_p50_ms\": {:.1f}, \"query_during_index_p95_ms\": {:.1f}, "
                               "\"query_during_index_p99_ms\": {:.1f}, "
                               "\"text_during_queries_tokens_per_s\": {:.0f}, \"text_ids\": {}, "
                               "\"text_tokens_per_s\": {:.0f}, \"text_batched_tokens_per_s\": {:.0f}, \"text_batched_of_bf16_peak\": {:.3f}, "
                               "\"idle_pool_threads\": {}, \"text_batched_idle_pool_tokens_per_s\": {:.0f}, "
                               "\"text_handoffs\": {:.1f}, \"text_batched_handoffs\": {:.1f}, \"text_batched_idle_pool_handoffs\": {:.1f}, "
                               "\"torch_tokens_per_s\": {:.0f}, \"torch_batched_tokens_per_s\": {:.0f}, \"bf16_peak_gflops\": {:.1f}}}\n",
                               threads, percentile(queryMs, 0.5), percentile(queryMs, 0.95), percentile(queryMs, 0.99), queryHandOffs,
                               percentile(busyQueryMs, 0.5), percentile(busyQueryMs, 0.95), percentile(busyQueryMs, 0.99), busyTextRate,
                               textIds, textSingle, textBatched, batchedShare, rt::ThreadPool::background().threadCount(), textBackground,
                               textHandOffs, batchedHandOffs, backgroundHandOffs, torchSingle, torchBatched, limit.flops * 1e-9);
            std::fwrite(json.data(), 1, json.size(), stdout);
            return 0;
        }

        quiet();
        start = Clock::now();
        runtime.encodeImage(picture(768, 768, 1)).get();
        const double imageMs = report("image_768_ms", since(start) * 1e3);

        double audioMs = 0, videoMs = 0;
        {
            const std::vector<float> audio = testAudio();
            start = Clock::now();
            runtime.encodeAudio(audio).get();
            audioMs = report("audio_30s_ms", since(start) * 1e3);
        }
        {
            const std::vector<DecodedImage> frames = shotFrames();
            start = Clock::now();
            runtime.encodeVideo(frames, shotTimestamps()).get();
            videoMs = report("video_32_frames_ms", since(start) * 1e3);
        }
        // The worker hands memory back after a job, once its result is out; a
        // call queued behind it returns when that is done.
        runtime.memory().get();
        murnvale::returnFreedMemory();  // what the bench itself freed, as the worker does after a job
        const std::uint64_t steadyRss = report("steady_rss_bytes", statusBytes("VmRSS:"));

        quiet();
        const LayerRates image = linearRates(2520), video = linearRates(32 * 1260);
        const double imageRate = image.bf16, videoRate = video.bf16, imagePacked = image.packed, videoPacked = video.packed;
        const double imageOneDnn = oneDnnRate(2520), videoOneDnn = oneDnnRate(32 * 1260);
        // The limit again, now that the pool is quiet: a busy moment of a
        // shared machine lowers one measurement, and the share is of the better.
        const Peak again = bf16Peak();
        limit.flops = report("bf16_peak_flops", std::max(limit.flops, again.flops));
        report("linear_image_of_bf16_peak", imageRate / limit.flops);
        report("linear_video_of_bf16_peak", videoRate / limit.flops);
        report("linear_image_of_onednn", imageRate / imageOneDnn);
        report("linear_video_of_onednn", videoRate / videoOneDnn);
        const std::string f32Table = compareF32Products();
        json = fmt::format(
            "{{\"threads\": {}, \"generate_s\": {:.1f}, \"load_s\": {:.2f}, \"peak_rss_bytes\": {}, \"steady_rss_bytes\": {}, "
            "\"query_ids\": {}, \"query_p50_ms\": {:.1f}, \"query_p95_ms\": {:.1f}, \"query_p99_ms\": {:.1f}, \"query_handoffs\": {:.1f}, "
            "\"query_during_index_p50_ms\": {:.1f}, \"query_during_index_p95_ms\": {:.1f}, \"query_during_index_p99_ms\": {:.1f}, \"text_during_queries_tokens_per_s\": {:.0f}, \"text_ids\": {}, \"text_mflop_per_token\": {:.1f}, "
            "\"text_tokens_per_s\": {:.0f}, \"text_of_bf16_peak\": {:.3f}, \"text_batch\": {}, \"text_batched_tokens_per_s\": {:.0f}, "
            "\"text_batched_of_bf16_peak\": {:.3f}, \"torch_tokens_per_s\": {:.0f}, \"torch_batched_tokens_per_s\": {:.0f}, "
            "\"text_of_torch\": {:.2f}, \"text_batched_of_torch\": {:.2f}, "
            "\"image_768_ms\": {:.0f}, \"audio_30s_ms\": {:.0f}, \"video_32_frames_ms\": {:.0f}, \"sgemm_peak_gflops\": {:.1f}, "
            "\"bf16_peak_instruction\": \"{}\", \"bf16_peak_gflops\": {:.1f}, \"linear_image_gflops\": {:.1f}, \"linear_image_of_peak\": {:.2f}, "
            "\"linear_image_of_bf16_peak\": {:.2f}, \"linear_image_of_onednn\": {:.2f}, \"linear_video_gflops\": {:.1f}, "
            "\"linear_video_of_peak\": {:.2f}, \"linear_video_of_bf16_peak\": {:.2f}, \"linear_video_of_onednn\": {:.2f}, "
            "\"onednn_image_gflops\": {:.1f}, \"onednn_video_gflops\": {:.1f}, \"packed4_image_gflops\": {:.1f}, "
            "\"packed4_image_of_bf16\": {:.2f}, \"packed4_video_gflops\": {:.1f}, \"packed4_video_of_bf16\": {:.2f}, \"f32_products\": {}}}\n",
            threads, generateSeconds, loadSeconds, peakRss, steadyRss, queryIds, percentile(queryMs, 0.5), percentile(queryMs, 0.95),
            percentile(queryMs, 0.99), queryHandOffs, percentile(busyQueryMs, 0.5), percentile(busyQueryMs, 0.95),
            percentile(busyQueryMs, 0.99), busyTextRate, textIds,
            tokenFlops * 1e-6, textSingle, textSingle * tokenFlops / limit.flops, kTextBatch, textBatched,
            textBatched * tokenFlops / limit.flops, torchSingle, torchBatched, torchSingle > 0 ? textSingle / torchSingle : 0,
            torchBatched > 0 ? textBatched / torchBatched : 0, imageMs, audioMs, videoMs, peak * 1e-9, limit.instruction,
            limit.flops * 1e-9, imageRate * 1e-9, imageRate / peak, imageRate / limit.flops, imageRate / imageOneDnn, videoRate * 1e-9,
            videoRate / peak, videoRate / limit.flops, videoRate / videoOneDnn, imageOneDnn * 1e-9, videoOneDnn * 1e-9,
            imagePacked * 1e-9, imagePacked / imageRate, videoPacked * 1e-9, videoPacked / videoRate, f32Table);
    } catch (const std::exception& e) {
        cleanUp();
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    cleanUp();
    std::fwrite(json.data(), 1, json.size(), stdout);
    return 0;
}
