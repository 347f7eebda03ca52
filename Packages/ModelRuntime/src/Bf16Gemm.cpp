// bf16 x bf16 products through oneDNN's matmul primitive, on the kernel pool.
//
// Why tiles on our own pool instead of one oneDNN call with its OpenMP
// threads: the pool's threads are already awake for the kernels around the
// product, OpenMP's spinning team would compete with them for the cores, and
// a split fixed by the shape (the panel grid of Gemm.cpp) keeps every sum in
// the same order whatever the thread count. Each tile is one single-threaded
// primitive execution over a row block and a weight panel read in its stored
// [N, K] layout (oneDNN packs the panel itself, so no copy of a weight lasts).
// Primitives are made once per tile shape and kept for the process.
#include <omp.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <oneapi/dnnl/dnnl.hpp>
#include <string>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "KernelSupport.h"
#include "murnvale/modelruntime/ThreadPool.h"

namespace murnvale::rt::detail {

namespace {

using Dims = dnnl::memory::dims;
using Type = dnnl::memory::data_type;

struct TileKey {
    std::int64_t rows, cols, depth, ldo;
    bool f32Out, bias;
    auto tie() const { return std::tie(rows, cols, depth, ldo, f32Out, bias); }
    bool operator<(const TileKey& o) const { return tie() < o.tie(); }
};

struct Tile {
    dnnl::matmul::primitive_desc desc;
    dnnl::matmul primitive;
};

dnnl::engine& engine() {
    static dnnl::engine e(dnnl::engine::kind::cpu, 0);
    return e;
}

std::shared_ptr<const Tile> tileFor(const TileKey& key) {
    static std::mutex mutex;
    static std::map<TileKey, std::shared_ptr<const Tile>> cache;
    std::lock_guard lock(mutex);
    auto& slot = cache[key];
    if (!slot) {
        const dnnl::memory::desc src({key.rows, key.depth}, Type::bf16, Dims{key.depth, 1});
        const dnnl::memory::desc weights({key.depth, key.cols}, Type::bf16, Dims{1, key.depth});
        const dnnl::memory::desc dst({key.rows, key.cols}, key.f32Out ? Type::f32 : Type::bf16, Dims{key.ldo, 1});
        dnnl::primitive_attr attr;
        attr.set_scratchpad_mode(dnnl::scratchpad_mode::user);
        const dnnl::matmul::desc op = key.bias ? dnnl::matmul::desc(src, weights, dnnl::memory::desc({1, key.cols}, Type::f32, Dims{key.cols, 1}), dst)
                                               : dnnl::matmul::desc(src, weights, dst);
        dnnl::matmul::primitive_desc pd(op, attr, engine());
        slot = std::make_shared<const Tile>(Tile{pd, dnnl::matmul(pd)});
    }
    return slot;
}

// The calling thread runs oneDNN's work itself: its parallel regions stay one
// thread wide, so the pool is never oversubscribed.
struct ThreadState {
    dnnl::stream stream;
    std::vector<char> scratch;
    ThreadState() : stream((omp_set_num_threads(1), engine())) {}
};

ThreadState& threadState() {
    thread_local ThreadState state;
    return state;
}

void runTile(const Tile& tile, const std::uint16_t* x, const std::uint16_t* w, const float* bias, void* out) {
    ThreadState& state = threadState();
    const auto scratchDesc = tile.desc.scratchpad_desc();
    if (state.scratch.size() < scratchDesc.get_size()) state.scratch.resize(scratchDesc.get_size());
    auto& e = engine();
    std::unordered_map<int, dnnl::memory> args{
        {DNNL_ARG_SRC, dnnl::memory(tile.desc.src_desc(), e, const_cast<std::uint16_t*>(x))},
        {DNNL_ARG_WEIGHTS, dnnl::memory(tile.desc.weights_desc(), e, const_cast<std::uint16_t*>(w))},
        {DNNL_ARG_DST, dnnl::memory(tile.desc.dst_desc(), e, out)},
        {DNNL_ARG_SCRATCHPAD, dnnl::memory(scratchDesc, e, state.scratch.data())},
    };
    if (bias) args.emplace(DNNL_ARG_BIAS, dnnl::memory(tile.desc.bias_desc(), e, const_cast<float*>(bias)));
    tile.primitive.execute(state.stream, args);
    state.stream.wait();
}

}  // namespace

bool bf16DotAvailable() {
    static const bool available = [] {
        const char* off = std::getenv(kNoBf16DotVariable);
        if (off && *off && std::string(off) != "0") return false;
        return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512vl") &&
               __builtin_cpu_supports("avx512bf16");
    }();
    return available;
}

void bf16Gemm(const std::uint16_t* x, std::int64_t M, std::int64_t K, std::int64_t N, const std::uint16_t* w,
              const Bf16PanelSource& source, const GemmOutput& y) {
    const GemmGrid g = gemmGridFor(M, N);
    // Consecutive tasks share their panel when it has to be widened first.
    const bool byRowBlock = w != nullptr;
    parallelFor(g.rowBlocks * g.panels, [&](std::int64_t begin, std::int64_t end) {
        // Before any primitive is made here: oneDNN picks its blocking for the
        // threads it may use, and one thread gives the same choice everywhere.
        threadState();
        std::vector<std::uint16_t> panel;
        std::int64_t loaded = -1;
        for (std::int64_t t = begin; t < end; ++t) {
            const std::int64_t b = byRowBlock ? t / g.panels : t % g.rowBlocks;
            const std::int64_t p = byRowBlock ? t % g.panels : t / g.rowBlocks;
            const std::int64_t m0 = b * g.rows, mc = std::min(g.rows, M - m0);
            const std::int64_t n0 = p * g.panelRows, nc = std::min(g.panelRows, N - n0);
            const std::uint16_t* wp = w ? w + n0 * K : nullptr;
            if (!w) {
                if (loaded != p) {
                    panel.resize(static_cast<std::size_t>(nc * K));
                    source(n0, nc, panel.data());
                    loaded = p;
                }
                wp = panel.data();
            }
            const auto tile = tileFor({mc, nc, K, N, y.f32 != nullptr, y.bias != nullptr});
            void* out = y.f32 ? static_cast<void*>(y.f32 + m0 * N + n0) : static_cast<void*>(y.bf16 + m0 * N + n0);
            runTile(*tile, x + m0 * K, wp, y.bias ? y.bias + n0 : nullptr, out);
        }
    });
}

}  // namespace murnvale::rt::detail
