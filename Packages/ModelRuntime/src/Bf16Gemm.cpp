// Products through oneDNN's matmul primitive, on the kernel pool: bf16 x bf16,
// and the f32 tiles of the other products where the library beats OpenBLAS's
// sgemm on this kind of CPU.
//
// Why tiles on our own pool instead of one oneDNN call with its OpenMP
// threads: the pool's threads are already awake for the kernels around the
// product, OpenMP's spinning team would compete with them for the cores, and
// a split fixed by the shape (the panel grid of Gemm.cpp) keeps every sum in
// the same order whatever the thread count. Each tile is one single-threaded
// primitive execution over a row block and a weight panel read in its stored
// layout (oneDNN packs the panel itself, so no copy of a weight lasts).
// Primitives are made once per tile shape and kept (the most recently used
// few hundred); each thread keeps its own handles on them until the runtime's
// operation ends.
#include <omp.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <oneapi/dnnl/dnnl.hpp>
#include <set>
#include <string>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "KernelSupport.h"
#include "murnvale/modelruntime/ThreadPool.h"

namespace murnvale::rt::detail {

namespace {

using Dims = dnnl::memory::dims;
constexpr std::int64_t kMinLibraryPanel = 64;
using Type = dnnl::memory::data_type;

struct TileKey {
    std::int64_t rows, cols, depth, ldo;
    bool f32Out, bias;
    bool f32In = false;        // f32 inputs and weights, else bf16
    bool weightRows = true;    // weights as [cols, depth] rows, else a [depth, cols] matrix
    bool accumulate = false;   // adds to the destination
    auto tie() const { return std::tie(rows, cols, depth, ldo, f32Out, bias, f32In, weightRows, accumulate); }
    bool operator<(const TileKey& o) const { return tie() < o.tie(); }
};

// The primitive alone: it holds a descriptor of its own, so a kept copy of the
// one it was made from would only double that.
struct Tile {
    dnnl::matmul primitive;
};

dnnl::memory::desc argumentDesc(const Tile& tile, dnnl_query_t what, int index = 0) {
    return dnnl::memory::desc(*dnnl_primitive_desc_query_md(tile.primitive.get_primitive_desc(), what, index));
}

dnnl::engine& engine() {
    static dnnl::engine e(dnnl::engine::kind::cpu, 0);
    return e;
}

// Tile shapes follow the inputs' row counts, so a process that encodes texts
// of many lengths would gather primitives, and each thread its handles on
// them, without end: past this many shapes the least recently used go (oneDNN
// keeps a cache of its own, so a shape that comes back is made again quickly).
constexpr std::size_t kKeptTiles = 256;

template <class Map> void dropLeastRecentlyUsed(Map& kept) {
    if (kept.size() < kKeptTiles) return;
    kept.erase(std::min_element(kept.begin(), kept.end(), [](const auto& a, const auto& b) { return a.second.used < b.second.used; }));
}

std::shared_ptr<const Tile> sharedTile(const TileKey& key) {
    struct Kept {
        std::shared_ptr<const Tile> tile;
        std::uint64_t used;
    };
    static std::mutex mutex;
    static std::map<TileKey, Kept> cache;
    static std::uint64_t clock = 0;
    std::lock_guard lock(mutex);
    if (auto found = cache.find(key); found != cache.end()) {
        found->second.used = ++clock;
        return found->second.tile;
    }
    dropLeastRecentlyUsed(cache);
    std::shared_ptr<const Tile> made;
    {
        const Type in = key.f32In ? Type::f32 : Type::bf16;
        const dnnl::memory::desc src({key.rows, key.depth}, in, Dims{key.depth, 1});
        const dnnl::memory::desc weights({key.depth, key.cols}, in, key.weightRows ? Dims{1, key.depth} : Dims{key.cols, 1});
        const dnnl::memory::desc dst({key.rows, key.cols}, key.f32Out ? Type::f32 : Type::bf16, Dims{key.ldo, 1});
        dnnl::primitive_attr attr;
        attr.set_scratchpad_mode(dnnl::scratchpad_mode::user);
        if (key.accumulate) {
            dnnl::post_ops sum;
            sum.append_sum(1.0f);
            attr.set_post_ops(sum);
        }
        const dnnl::matmul::desc op = key.bias ? dnnl::matmul::desc(src, weights, dnnl::memory::desc({1, key.cols}, Type::f32, Dims{key.cols, 1}), dst)
                                               : dnnl::matmul::desc(src, weights, dst);
        made = std::make_shared<const Tile>(Tile{dnnl::matmul(dnnl::matmul::primitive_desc(op, attr, engine()))});
    }
    cache.emplace(key, Kept{made, ++clock});
    return made;
}

// A thread's handle on one tile shape: the primitive and its argument memories,
// made once, so that a tile run takes no lock and allocates nothing (a query
// runs thousands of small tiles on every thread).
struct TileRun {
    std::shared_ptr<const Tile> tile;
    dnnl::memory src, weights, dst, bias, scratch;
    std::unordered_map<int, dnnl::memory> args;
    std::uint64_t used = 0;
};

// The calling thread runs oneDNN's work itself: its parallel regions stay one
// thread wide, so the pool is never oversubscribed. A thread's handles and
// scratch are dropped between the runtime's operations (a few megabytes over
// the pool, which a steady process need not hold); `mutex` is held while a tile
// runs so that the drop may come from another thread.
struct ThreadState {
    std::mutex mutex;
    dnnl::stream stream;
    std::vector<char> scratch;
    std::map<TileKey, TileRun> tiles;
    std::uint64_t clock = 0;
    ThreadState();
    ~ThreadState();
};

struct ThreadStates {
    std::mutex mutex;
    std::set<ThreadState*> all;
};
ThreadStates& threadStates() {
    static auto* states = new ThreadStates;  // never destroyed: pool threads end after static destructors
    return *states;
}

ThreadState::ThreadState() : stream((omp_set_num_threads(1), engine())) {
    std::lock_guard lock(threadStates().mutex);
    threadStates().all.insert(this);
}

ThreadState::~ThreadState() {
    std::lock_guard lock(threadStates().mutex);
    threadStates().all.erase(this);
}

ThreadState& threadState() {
    thread_local ThreadState state;
    return state;
}

TileRun& tileRun(ThreadState& state, const TileKey& key) {
    auto found = state.tiles.find(key);
    if (found != state.tiles.end()) {
        found->second.used = ++state.clock;
        return found->second;
    }
    dropLeastRecentlyUsed(state.tiles);
    TileRun run;
    run.used = ++state.clock;
    run.tile = sharedTile(key);
    const Tile& t = *run.tile;
    auto& e = engine();
    const dnnl::memory::desc scratch = argumentDesc(t, dnnl_query_scratchpad_md);
    if (state.scratch.size() < scratch.get_size()) state.scratch.resize(scratch.get_size());  // every run sets its address again
    run.src = dnnl::memory(argumentDesc(t, dnnl_query_src_md), e, DNNL_MEMORY_NONE);
    run.weights = dnnl::memory(argumentDesc(t, dnnl_query_weights_md), e, DNNL_MEMORY_NONE);
    run.dst = dnnl::memory(argumentDesc(t, dnnl_query_dst_md), e, DNNL_MEMORY_NONE);
    run.scratch = dnnl::memory(scratch, e, DNNL_MEMORY_NONE);
    run.args = {{DNNL_ARG_SRC, run.src}, {DNNL_ARG_WEIGHTS, run.weights}, {DNNL_ARG_DST, run.dst}, {DNNL_ARG_SCRATCHPAD, run.scratch}};
    if (key.bias) {
        run.bias = dnnl::memory(argumentDesc(t, dnnl_query_weights_md, 1), e, DNNL_MEMORY_NONE);
        run.args.emplace(DNNL_ARG_BIAS, run.bias);
    }
    return state.tiles.emplace(key, std::move(run)).first->second;
}

void runTile(ThreadState& state, const TileKey& key, const void* x, const void* w, const float* bias, void* out) {
    std::lock_guard lock(state.mutex);
    TileRun& run = tileRun(state, key);
    run.src.set_data_handle(const_cast<void*>(x), state.stream);
    run.weights.set_data_handle(const_cast<void*>(w), state.stream);
    run.dst.set_data_handle(out, state.stream);
    run.scratch.set_data_handle(state.scratch.data(), state.stream);
    if (bias) run.bias.set_data_handle(const_cast<float*>(bias), state.stream);
    run.tile->primitive.execute(state.stream, run.args);
    state.stream.wait();
}

}  // namespace

void dropTileHandles() {
    std::lock_guard lock(threadStates().mutex);
    for (ThreadState* state : threadStates().all) {
        std::lock_guard own(state->mutex);
        state->tiles.clear();
        std::vector<char>().swap(state->scratch);
    }
}

bool bf16DotAvailable() {
    static const bool available = [] {
        const char* off = std::getenv(kNoBf16DotVariable);
        if (off && *off && std::string(off) != "0") return false;
        return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512vl") &&
               __builtin_cpu_supports("avx512bf16");
    }();
    return available;
}

bool bf16MatrixUnits() {
    static const bool available = [] {
        const auto amx = static_cast<unsigned>(dnnl::cpu_isa::avx512_core_amx);
        return bf16DotAvailable() && (static_cast<unsigned>(dnnl::get_effective_cpu_isa()) & amx) == amx;
    }();
    return available;
}

namespace {
std::atomic<F32Tiles> gF32Tiles{F32Tiles::byShape};
std::atomic<std::uint64_t> gF32Asked{0}, gF32Library{0};

// Measured on the model's shapes (bench_model_runtime): oneDNN's f32 tiles
// beat sgemm by a tenth to a half from about a million operations on (the
// audio tower's layers and convolution, attention's products); below that, or
// with fewer rows (the audio attention's 12-row blocks, 13 position rows, a
// one-row head), its call costs more than it saves, and a [K, N] matrix wider
// than 512 columns (the image's pooling) it multiplies no faster.
constexpr std::int64_t kMinLibraryRows = 32;
constexpr double kMinLibraryFlops = 1e6;
constexpr std::int64_t kMaxLibraryMatrixColumns = 512;

bool libraryFasterFor(std::int64_t M, std::int64_t K, std::int64_t N, bool weightRows) {
    return M >= kMinLibraryRows && 2.0 * static_cast<double>(M) * static_cast<double>(K) * static_cast<double>(N) >= kMinLibraryFlops &&
           (weightRows || N <= kMaxLibraryMatrixColumns);
}
}  // namespace

void setF32Tiles(F32Tiles choice) { gF32Tiles.store(choice, std::memory_order_relaxed); }

F32TileChoices f32TileChoices() { return {gF32Asked.load(std::memory_order_relaxed), gF32Library.load(std::memory_order_relaxed)}; }

bool f32TilesThroughLibrary(std::int64_t M, std::int64_t K, std::int64_t N, bool weightRows) {
    if (M <= 0 || K <= 0 || N <= 0 || !bf16DotAvailable()) return false;
    bool library = false;
    switch (gF32Tiles.load(std::memory_order_relaxed)) {
        case F32Tiles::blas: break;
        case F32Tiles::library: library = true; break;
        case F32Tiles::byShape: library = libraryFasterFor(M, K, N, weightRows); break;
    }
    gF32Asked.fetch_add(1, std::memory_order_relaxed);
    if (library) gF32Library.fetch_add(1, std::memory_order_relaxed);
    return library;
}

void f32TileProduct(const float* x, std::int64_t M, std::int64_t K, std::int64_t N, const float* w, bool weightRows, float* out,
                    std::int64_t ldo, bool accumulate) {
    TileKey key{M, N, K, ldo, true, false};
    key.f32In = true;
    key.weightRows = weightRows;
    key.accumulate = accumulate;
    runTile(threadState(), key, x, w, nullptr, out);
}

void bf16TileProduct(const std::uint16_t* x, std::int64_t M, std::int64_t K, std::int64_t N, const std::uint16_t* w, float* out,
                     std::int64_t ldo) {
    runTile(threadState(), {M, N, K, ldo, true, false}, x, w, nullptr, out);
}

void bf16GemmGroup(const std::uint16_t* x, std::int64_t M, std::int64_t K, const std::vector<Bf16Product>& products) {
    struct Part {
        GemmGrid grid;
        std::int64_t firstTask;
    };
    std::vector<Part> parts;
    std::int64_t tasks = 0;
    double flops = 0;
    for (const Bf16Product& product : products) {
        GemmGrid g = gemmGridFor(M, product.N);
        // Panels narrower than the library's own column block cost a call each for little work.
        if (g.panelRows < kMinLibraryPanel) {
            g.panelRows = std::min(kMinLibraryPanel, product.N);
            g.panels = (product.N + g.panelRows - 1) / g.panelRows;
        }
        parts.push_back({g, tasks});
        tasks += g.rowBlocks * g.panels;
        flops += 2.0 * static_cast<double>(M) * static_cast<double>(product.N) * static_cast<double>(K);
    }
    parallelFor(tasks, [&](std::int64_t begin, std::int64_t end) {
        // Before any primitive is made here: oneDNN picks its blocking for the
        // threads it may use, and one thread gives the same choice everywhere.
        ThreadState& state = threadState();
        std::vector<std::uint16_t> panel;
        std::size_t loadedPart = products.size();
        std::int64_t loaded = -1;
        std::size_t i = 0;
        for (std::int64_t task = begin; task < end; ++task) {
            while (task >= parts[i].firstTask + parts[i].grid.rowBlocks * parts[i].grid.panels) ++i;
            const Bf16Product& product = products[i];
            const GemmGrid& g = parts[i].grid;
            const std::int64_t t = task - parts[i].firstTask, N = product.N;
            // Consecutive tasks share their panel when it has to be widened first.
            const bool byRowBlock = product.w != nullptr;
            const std::int64_t b = byRowBlock ? t / g.panels : t % g.rowBlocks;
            const std::int64_t p = byRowBlock ? t % g.panels : t / g.rowBlocks;
            const std::int64_t m0 = b * g.rows, mc = std::min(g.rows, M - m0);
            const std::int64_t n0 = p * g.panelRows, nc = std::min(g.panelRows, N - n0);
            const std::uint16_t* wp = product.w ? product.w + n0 * K : nullptr;
            if (!product.w) {
                if (loadedPart != i || loaded != p) {
                    panel.resize(static_cast<std::size_t>(nc * K));
                    product.source(n0, nc, panel.data());
                    loadedPart = i;
                    loaded = p;
                }
                wp = panel.data();
            }
            const GemmOutput& y = product.y;
            void* out = y.f32 ? static_cast<void*>(y.f32 + m0 * N + n0) : static_cast<void*>(y.bf16 + m0 * N + n0);
            runTile(state, {mc, nc, K, N, y.f32 != nullptr, y.bias != nullptr}, x + m0 * K, wp, y.bias ? y.bias + n0 : nullptr, out);
        }
    }, flopGrain(flops / static_cast<double>(std::max<std::int64_t>(tasks, 1))));
}

void bf16Gemm(const std::uint16_t* x, std::int64_t M, std::int64_t K, std::int64_t N, const std::uint16_t* w,
              const Bf16PanelSource& source, const GemmOutput& y) {
    bf16GemmGroup(x, M, K, {{w, N, source, y}});
}

}  // namespace murnvale::rt::detail
