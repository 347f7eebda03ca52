// Scaled dot-product attention in key blocks, and the rotary embeddings.
//
// Attention never builds an [Lq, Lk] score matrix: each task takes a block of
// queries of one head and walks the key blocks with an online softmax, so memory
// stays O(query block x key block) even at L = 8192. A sliding window visits only
// the key blocks that meet it.
#include <cblas.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "AttentionTiles.h"
#include "KernelSupport.h"
#include "VectorMath.h"
#include "murnvale/modelruntime/Kernels.h"
#include "murnvale/modelruntime/ThreadPool.h"

namespace murnvale::rt {

namespace {
// Query blocks of 256 rows share each key block's packing over more rows; where
// that would leave too few tasks for the pool, blocks of 64. A function of the
// shape alone, like every split here. The register tiles need no packing per
// query block (the keys are transposed once a call), so they always take 72
// rows, six of their row groups, which also wastes fewer keys at a window's edges.
constexpr std::int64_t kLargeQueryBlock = 256, kSmallQueryBlock = 64, kMinLargeBlockTasks = 32, kTileQueryBlock = 72;
// Key blocks of 256 for the library's tiles; the register tiles take 128, so
// that a block's transposed keys, and then its values, stay in the first-level
// cache while every row group of a query block passes over them.
constexpr std::int64_t kLibraryKeyBlock = 256, kTileKeyBlock = 128;

// One row's step of the online softmax over a block's `width` scores, of which
// [lo, hi) are inside its window: masked keys become -inf, the row becomes its
// weights exp(s - max) (0 outside the window), and the running max, sum and
// accumulated values are rescaled to the new max. A row that has admitted no
// key yet becomes all zeros. With `blockMax` (no mask) the new max is already
// known; with `rescale` the factor for the accumulated values is handed back
// for the value tiles to apply instead.
void softmaxStep(float* row, std::int64_t width, std::int64_t lo, std::int64_t hi, const std::uint8_t* maskRow, std::int64_t maskStride,
                 bool tiles, float& rowMax, float& rowSum, float* acc, std::int64_t d, const float* blockMax = nullptr,
                 float* rescale = nullptr) {
    const float kNegInf = -std::numeric_limits<float>::infinity();
    if (maskRow)
        for (std::int64_t j = lo; j < hi; ++j)
            if (maskRow[j * maskStride] == 0) row[j] = kNegInf;
    const float m = blockMax ? *blockMax : detail::maxOf(row + lo, hi - lo, rowMax);
    if (rescale) *rescale = 1.0f;
    if (m == kNegInf) {  // nothing admitted yet
        std::fill(row, row + width, 0.0f);
        return;
    }
    const float correction = rowMax == kNegInf ? 0.0f : rowMax == m ? 1.0f : std::exp(rowMax - m);
    float sum;
    if (tiles) {
        sum = detail::attentionWeights(row, width, lo, hi, m);
    } else {
        sum = detail::expShiftSum(row + lo, hi - lo, m);  // masked keys (-inf) give 0
        std::fill(row, row + lo, 0.0f);
        std::fill(row + hi, row + width, 0.0f);
    }
    rowSum = rowSum * correction + sum;
    rowMax = m;
    if (rescale) *rescale = correction;
    else if (correction != 1.0f)
        for (std::int64_t c = 0; c < d; ++c) acc[c] *= correction;
}

std::int64_t roundUp(std::int64_t n, std::int64_t to) { return (n + to - 1) / to * to; }
}  // namespace

Tensor attention(const Tensor& q, const Tensor& k, const Tensor& v, const AttentionOptions& options) {
    if (q.rank() != 4 || k.rank() != 4 || v.rank() != 4 || k.shape() != v.shape() || q.dim(0) != k.dim(0) ||
        q.dim(3) != k.dim(3) || k.dim(1) == 0 || q.dim(1) % k.dim(1) != 0)
        throw std::invalid_argument("attention of q " + shapeString(q.shape()) + ", k " + shapeString(k.shape()) + ", v " +
                                    shapeString(v.shape()));
    const std::int64_t B = q.dim(0), h = q.dim(1), Lq = q.dim(2), d = q.dim(3), g = k.dim(1), Lk = k.dim(2);
    const std::int64_t group = h / g;
    // bf16 queries and keys meet in bf16 on CPUs with matrix units: exact products
    // summed in f32, as the f32 product of their widened values sums them.
    const bool bf16Scores = q.dtype() == DType::BF16 && k.dtype() == DType::BF16 && d > 0 && detail::bf16MatrixUnits();
    const bool tiles = !bf16Scores && d > 0 && Lk > 0 && detail::attentionTilesAvailable();
    // The register tiles widen bf16 inputs where they read them (the keys and
    // values once a call, a query block once a task) instead of in passes of their own.
    const bool qNarrow = bf16Scores || (tiles && q.dtype() == DType::BF16), kNarrow = bf16Scores || (tiles && k.dtype() == DType::BF16);
    const bool vNarrow = tiles && v.dtype() == DType::BF16;
    Tensor qb16, kb16, vb16, q32, k32, v32;
    if (qNarrow) qb16 = q.contiguous();
    else q32 = detail::asF32(q, q.shape());
    if (kNarrow) kb16 = k.contiguous();
    else k32 = detail::asF32(k, k.shape());
    if (vNarrow) vb16 = v.contiguous();
    else v32 = detail::asF32(v, v.shape());
    std::optional<Tensor> mask;
    if (options.mask) mask = options.mask->astype(DType::Bool).broadcastTo({B, h, Lq, Lk});
    const std::optional<std::int64_t> window = options.window;
    const DType outType = options.outType ? *options.outType : q.dtype() == DType::BF16 ? DType::BF16 : DType::F32;
    Tensor out = options.tokenMajor ? Tensor::empty(outType, {B, Lq, h, d}) : Tensor::empty(outType, {B, h, Lq, d});
    const std::int64_t kQueryBlock = tiles ? kTileQueryBlock
                                     : B * h * ((Lq + kLargeQueryBlock - 1) / kLargeQueryBlock) >= kMinLargeBlockTasks ? kLargeQueryBlock
                                                                                                                       : kSmallQueryBlock;
    const std::int64_t qBlocks = (Lq + kQueryBlock - 1) / kQueryBlock;
    const float scale = options.scale;
    const float* pq = qNarrow ? nullptr : q32.data<float>();
    const float* pk = kNarrow ? nullptr : k32.data<float>();
    const std::uint16_t* pqb = qNarrow ? qb16.data<std::uint16_t>() : nullptr;
    const std::uint16_t* pkb = kNarrow ? kb16.data<std::uint16_t>() : nullptr;
    float* po32 = outType == DType::F32 ? out.data<float>() : nullptr;
    std::uint16_t* po16 = outType == DType::F32 ? nullptr : out.data<std::uint16_t>();
    const float kNegInf = -std::numeric_limits<float>::infinity();
    float* const widenedRows = options.tokenMajor ? options.widened : nullptr;
    const detail::PairRows widenedLayout = widenedRows ? detail::pairRowsFor(B * Lq, h * d) : detail::PairRows{};
    const std::uint8_t* maskBase = mask ? mask->data<std::uint8_t>() : nullptr;
    const Shape maskStrides = mask ? mask->strides() : Shape(4, 0);
    const std::int64_t kKeyBlock = tiles ? kTileKeyBlock : kLibraryKeyBlock;
    const std::int64_t blockRows = std::min(kQueryBlock, Lq), blockKeys = std::min(kKeyBlock, Lk);
    const bool scoresLibrary = !bf16Scores && !tiles && detail::f32TilesThroughLibrary(blockRows, d, blockKeys, true);
    const bool valuesLibrary = !tiles && detail::f32TilesThroughLibrary(blockRows, blockKeys, d, false);

    // For the register tiles, each key block of each kv head transposed once,
    // in panels: [B, g, block, panel, d, keys of a panel], zero past the last key.
    const std::int64_t panel = tiles ? detail::attentionKeyPanel() : 16;
    const std::int64_t keyBlocks = (Lk + kKeyBlock - 1) / kKeyBlock, blockSize = d * std::min(kKeyBlock, roundUp(Lk, panel));
    // bf16 values are widened in the same pass.
    std::vector<float> keysT, values32;
    if (tiles) {
        keysT.assign(static_cast<std::size_t>(B * g * keyBlocks * blockSize), 0.0f);
        if (vNarrow) values32.resize(static_cast<std::size_t>(B * g * Lk * d));
        const std::uint16_t* pvb = vNarrow ? vb16.data<std::uint16_t>() : nullptr;
        parallelFor(B * g * keyBlocks, [&](std::int64_t s, std::int64_t e) {
            for (std::int64_t t = s; t < e; ++t) {
                const std::int64_t j0 = (t % keyBlocks) * kKeyBlock, kc = std::min(kKeyBlock, Lk - j0);
                const std::int64_t first = ((t / keyBlocks) * Lk + j0) * d;
                float* to = keysT.data() + t * blockSize;
                for (std::int64_t j = 0; j < kc; ++j)
                    for (std::int64_t c = 0; c < d; ++c)
                        to[(j / panel * d + c) * panel + j % panel] = kNarrow ? bf16ToFloat(pkb[first + j * d + c]) : pk[first + j * d + c];
                if (pvb) detail::widenBf16(pvb + first, kc * d, values32.data() + first);
            }
        }, rowGrain(blockSize));
    }
    const float* pv = vNarrow ? values32.data() : v32.data<float>();
    const std::int64_t scoreRows = tiles ? std::min(detail::attentionScoreRows(), blockRows) : blockRows;
    // Every row sees every key (no mask, no window): the tiles' fast path.
    const bool everyKey = tiles && !mask && !window;

    parallelFor(B * h * qBlocks, [&](std::int64_t s, std::int64_t e) {
        // Sized for this call's blocks: a short query needs a small part of a full one.
        std::vector<float> scores(scoreRows * roundUp(blockKeys, panel)), acc(blockRows * d), rowMax(blockRows), rowSum(blockRows);
        std::vector<float> queries(tiles && qNarrow ? blockRows * d : 0), blockMax(scoreRows), rescale(scoreRows);
        std::vector<float> stored(po16 || widenedRows ? blockRows * d : 0);
        for (std::int64_t t = s; t < e; ++t) {
            const std::int64_t bh = t / qBlocks, qb = t % qBlocks;
            const std::int64_t b = bh / h, head = bh % h, kvHead = head / group;
            const std::int64_t i0 = qb * kQueryBlock, qc = std::min(kQueryBlock, Lq - i0);
            const std::int64_t qOffset = ((b * h + head) * Lq + i0) * d, kOffset = (b * g + kvHead) * Lk * d;
            const float* V = pv + (b * g + kvHead) * Lk * d;
            const float* Q = pq ? pq + qOffset : queries.data();
            if (tiles && qNarrow) detail::widenBf16(pqb + qOffset, qc * d, queries.data());
            std::fill(acc.begin(), acc.begin() + qc * d, 0.0f);
            std::fill(rowMax.begin(), rowMax.end(), kNegInf);
            std::fill(rowSum.begin(), rowSum.end(), 0.0f);
            std::int64_t jBegin = 0, jEnd = Lk;
            if (window) {
                jBegin = std::max<std::int64_t>(0, i0 - *window);
                jEnd = std::min<std::int64_t>(Lk, i0 + qc + *window);
            }
            // Row i of the block over the key block at j0 of kc keys, its scores in `row`.
            auto step = [&](std::int64_t i, std::int64_t j0, std::int64_t kc, float* row) {
                const std::int64_t qi = i0 + i;
                // The keys of this block inside the row's window: [lo, hi).
                std::int64_t lo = 0, hi = kc;
                if (window) {
                    lo = std::clamp<std::int64_t>(qi - *window - j0, 0, kc);
                    hi = std::clamp<std::int64_t>(qi + *window + 1 - j0, lo, kc);
                }
                const std::uint8_t* mrow =
                    maskBase ? maskBase + b * maskStrides[0] + head * maskStrides[1] + qi * maskStrides[2] + j0 * maskStrides[3] : nullptr;
                softmaxStep(row, kc, lo, hi, mrow, maskStrides[3], tiles, rowMax[i], rowSum[i], acc.data() + i * d, d);
            };
            // Key blocks stay aligned, so their shapes (and the primitives made for
            // them) depend on the key count alone; rows skip the keys outside their window.
            for (std::int64_t j0 = jBegin - jBegin % kKeyBlock; j0 < jEnd; j0 += kKeyBlock) {
                const std::int64_t kc = std::min(kKeyBlock, Lk - j0);
                if (tiles) {
                    // A few rows at a time: their scores, weights and values stay in cache.
                    const std::int64_t kcPad = roundUp(kc, panel);
                    const float* keyBlock = keysT.data() + ((b * g + kvHead) * keyBlocks + j0 / kKeyBlock) * blockSize;
                    for (std::int64_t r0 = 0; r0 < qc; r0 += scoreRows) {
                        const std::int64_t rows = std::min(scoreRows, qc - r0);
                        if (everyKey) {
                            // Each row's max comes from the score registers, its
                            // correction rides on the value tiles' load of acc.
                            std::copy(rowMax.begin() + r0, rowMax.begin() + r0 + rows, blockMax.begin());
                            detail::attentionScores(Q + r0 * d, rows, d, keyBlock, kcPad, scale, scores.data(), kcPad, blockMax.data(), kc);
                            for (std::int64_t i = 0; i < rows; ++i)
                                softmaxStep(scores.data() + i * kcPad, kc, 0, kc, nullptr, 0, true, rowMax[r0 + i], rowSum[r0 + i], nullptr, d,
                                            &blockMax[i], &rescale[i]);
                            detail::attentionValues(scores.data(), rows, kcPad, kc, V + j0 * d, d, acc.data() + r0 * d, rescale.data());
                            continue;
                        }
                        detail::attentionScores(Q + r0 * d, rows, d, keyBlock, kcPad, scale, scores.data(), kcPad);
                        for (std::int64_t i = 0; i < rows; ++i) step(r0 + i, j0, kc, scores.data() + i * kcPad);
                        detail::attentionValues(scores.data(), rows, kcPad, kc, V + j0 * d, d, acc.data() + r0 * d);
                    }
                    continue;
                }
                if (bf16Scores || scoresLibrary) {
                    if (bf16Scores) detail::bf16TileProduct(pqb + qOffset, qc, d, kc, pkb + kOffset + j0 * d, scores.data(), kc);
                    else detail::f32TileProduct(pq + qOffset, qc, d, kc, pk + kOffset + j0 * d, true, scores.data(), kc, false);
                    if (scale != 1.0f)
                        for (std::int64_t j = 0; j < qc * kc; ++j) scores[j] *= scale;
                } else {
                    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, static_cast<int>(qc), static_cast<int>(kc),
                                static_cast<int>(d), scale, pq + qOffset, static_cast<int>(d), pk + kOffset + j0 * d,
                                static_cast<int>(d), 0.0f, scores.data(), static_cast<int>(kc));
                }
                for (std::int64_t i = 0; i < qc; ++i) step(i, j0, kc, scores.data() + i * kc);
                // acc += P V (rows that saw no admitted key have P = 0).
                if (valuesLibrary)
                    detail::f32TileProduct(scores.data(), qc, kc, d, V + j0 * d, false, acc.data(), d, true);
                else
                    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, static_cast<int>(qc), static_cast<int>(d),
                                static_cast<int>(kc), 1.0f, scores.data(), static_cast<int>(kc), V + j0 * d, static_cast<int>(d),
                                1.0f, acc.data(), static_cast<int>(d));
            }
            // Row i of the block: [b, head, i0 + i] or, token-major, [b, i0 + i, head].
            const std::int64_t rowStride = options.tokenMajor ? h * d : d;
            const std::int64_t first = options.tokenMajor ? (b * Lq + i0) * h * d + head * d : ((b * h + head) * Lq + i0) * d;
            // Each value a[c] * inv, rounded once to the result's type.
            for (std::int64_t i = 0; i < qc; ++i) {
                const float inv = rowSum[i] > 0 ? 1.0f / rowSum[i] : 0.0f;
                if (po32 && !widenedRows) {
                    detail::scaleRow(acc.data() + i * d, d, 0.0f, inv, nullptr, po32 + first + i * rowStride);
                    continue;
                }
                float* row = stored.data() + i * d;
                detail::scaleRow(acc.data() + i * d, d, 0.0f, inv, nullptr, row);
                if (po32) {
                    std::copy(row, row + d, po32 + first + i * rowStride);
                    continue;
                }
                detail::narrowToBf16(row, d, po16 + first + i * rowStride);
                if (widenedRows) detail::roundToBf16(row, d);
            }
            if (widenedRows) detail::writePairBlock(widenedLayout, widenedRows, b * Lq + i0, qc, head * d, d, stored.data(), d);
        }
    }, flopGrain(4.0 * static_cast<double>(std::min(kQueryBlock, Lq)) * static_cast<double>(window ? std::min(Lk, 2 * *window + kQueryBlock) : Lk) *
                 static_cast<double>(d)));
    return out;
}

namespace {
// out = x cos + rotateHalf(x) sin over one chunk of `c` channels, tables rounded to x's type.
inline void rotateChunk(const float* x, float* out, const float* cosT, const float* sinT, std::int64_t c) {
    const std::int64_t half = c / 2;
    for (std::int64_t i = 0; i < half; ++i) {
        out[i] = x[i] * cosT[i] - x[i + half] * sinT[i];
        out[i + half] = x[i + half] * cosT[i] + x[i] * sinT[i];
    }
}

float roundTo(DType t, float v) { return t == DType::BF16 ? bf16ToFloat(floatToBf16(v)) : v; }

// cos and sin of position p for a chunk of width c: angle_i = p / base^(i * (2 / c)).
void tables(float position, float base, std::int64_t c, DType t, float* cosT, float* sinT) {
    const std::int64_t half = c / 2;
    const float step = 2.0f / static_cast<float>(c);
    for (std::int64_t i = 0; i < half; ++i) {
        const float timescale = std::pow(base, static_cast<float>(i) * step);
        const float angle = position / timescale;
        cosT[i] = roundTo(t, std::cos(angle));
        sinT[i] = roundTo(t, std::sin(angle));
    }
}

// The cos and sin tables of positions 0 .. positions-1 for one (theta, width, type).
struct RopeTables {
    float theta;
    std::int64_t width;
    DType type;
    std::int64_t positions;
    std::vector<float> cosT, sinT;
};

// Every layer of a forward asks for the same few tables, and each costs a pow, a
// sin and a cos per entry: the last few are kept. A position's entries do not
// depend on how many positions a table has, so a longer table serves a shorter
// sequence. An audio window's 754 ids or a shot's 3,906 still fit (a shot's table
// is 4 MB), so their forwards do not remake a table in every layer.
std::shared_ptr<const RopeTables> ropeTables(float theta, std::int64_t d, DType t, std::int64_t L) {
    constexpr std::size_t kKept = 4;
    constexpr std::int64_t kKeptEntries = std::int64_t{1} << 20;  // per table, of each of cos and sin
    static std::mutex mutex;
    static std::vector<std::shared_ptr<const RopeTables>> kept;
    {
        std::lock_guard lock(mutex);
        for (const auto& k : kept)
            if (k->theta == theta && k->width == d && k->type == t && k->positions >= L) return k;
    }
    const std::int64_t half = d / 2;
    auto made = std::make_shared<RopeTables>(RopeTables{theta, d, t, L, std::vector<float>(L * half), std::vector<float>(L * half)});
    parallelFor(L, [&](std::int64_t s, std::int64_t e) {
        for (std::int64_t p = s; p < e; ++p) tables(static_cast<float>(p), theta, d, t, &made->cosT[p * half], &made->sinT[p * half]);
    }, std::max<std::int64_t>(1, 2048 / std::max<std::int64_t>(half, 1)));
    if (L * half <= kKeptEntries) {
        std::lock_guard lock(mutex);
        std::erase_if(kept, [&](const auto& k) { return k->theta == theta && k->width == d && k->type == t; });
        if (kept.size() >= kKept) kept.erase(kept.begin());
        kept.push_back(made);
    }
    return made;
}
}  // namespace

Tensor rope(const Tensor& x, float theta) {
    if (x.rank() != 4 || x.dim(3) % 2 != 0) throw std::invalid_argument("rope of " + shapeString(x.shape()));
    const std::int64_t B = x.dim(0), n = x.dim(1), L = x.dim(2), d = x.dim(3), half = d / 2;
    const DType t = x.dtype() == DType::BF16 ? DType::BF16 : DType::F32;
    const auto table = ropeTables(theta, d, t, L);
    const std::vector<float>& cosT = table->cosT;
    const std::vector<float>& sinT = table->sinT;
    Tensor x32 = detail::asF32(x, x.shape());
    Tensor out = Tensor::empty(DType::F32, x.shape());
    const float* px = x32.data<float>();
    float* po = out.data<float>();
    parallelFor(B * n * L, [&](std::int64_t s, std::int64_t e) {
        for (std::int64_t r = s; r < e; ++r) {
            const std::int64_t p = r % L;
            rotateChunk(px + r * d, po + r * d, &cosT[p * half], &sinT[p * half], d);
        }
    }, rowGrain(d));
    return out.astype(t);
}

namespace {
// Turns row (b, l) of a head, already normed and rounded, from `in` into `out`.
using HeadTurn = std::function<void(std::int64_t b, std::int64_t l, const float* in, float* out)>;

bool headsTypeFits(const Tensor& x) { return x.rank() == 4 && (x.dtype() == DType::BF16 || x.dtype() == DType::F32); }

// Each part's rows [b, l, head] normed over d, rounded to its type, turned when
// its turn is set and rounded again, laid out [b, head, l], all in one pass over
// the pool. Widened, the rounded values are stored as f32.
std::vector<Tensor> normHeads(const std::vector<HeadNorm>& parts, const std::vector<HeadTurn>& turns, bool widened) {
    struct Part {
        Tensor xc, w32, out;
        std::int64_t L, n, d, first;
        const std::uint16_t* in16 = nullptr;
        const float *in32 = nullptr, *weight = nullptr;
        std::uint16_t* out16 = nullptr;
        float* out32 = nullptr;
    };
    std::vector<Part> ps;
    std::int64_t rows = 0, widest = 0;
    for (const HeadNorm& h : parts) {
        const Tensor& x = h.x;
        Part p;
        p.L = x.dim(1), p.n = x.dim(2), p.d = x.dim(3);
        if (h.weight) {
            if (h.weight->numel() != p.d)
                throw std::invalid_argument("norm weight " + shapeString(h.weight->shape()) + " for width " + std::to_string(p.d));
            p.w32 = detail::asF32(*h.weight, h.weight->shape());
        }
        p.xc = x.contiguous();
        p.out = Tensor::empty(widened ? DType::F32 : x.dtype(), {x.dim(0), p.n, p.L, p.d});
        p.first = rows;
        rows += x.dim(0) * p.L * p.n;
        if (p.xc.dtype() == DType::BF16) p.in16 = p.xc.data<std::uint16_t>();
        else p.in32 = p.xc.data<float>();
        if (p.out.dtype() == DType::BF16) p.out16 = p.out.data<std::uint16_t>();
        else p.out32 = p.out.data<float>();
        if (h.weight) p.weight = p.w32.data<float>();
        widest = std::max(widest, p.d);
        ps.push_back(std::move(p));
    }
    parallelFor(rows, [&](std::int64_t s, std::int64_t e) {
        std::vector<float> row(static_cast<std::size_t>(widest)), normed(row.size()), turned(row.size());
        std::size_t i = 0;
        for (std::int64_t t = s; t < e; ++t) {
            while (i + 1 < ps.size() && t >= ps[i + 1].first) ++i;
            const Part& p = ps[i];
            const std::int64_t r = t - p.first, L = p.L, n = p.n, d = p.d;
            const std::int64_t b = r / (L * n), l = (r / n) % L, head = r % n;
            const bool bf16 = p.in16 != nullptr;
            if (bf16) detail::widenBf16(p.in16 + r * d, d, row.data());
            else std::copy(p.in32 + r * d, p.in32 + (r + 1) * d, row.begin());
            detail::normRow(row.data(), d, p.weight, parts[i].eps, false, normed.data());
            if (bf16) detail::roundToBf16(normed.data(), d);
            float* result = normed.data();
            if (turns[i]) {
                turns[i](b, l, normed.data(), turned.data());
                result = turned.data();
            }
            const std::int64_t o = ((b * n + head) * L + l) * d;
            if (p.out16) {
                detail::narrowToBf16(result, d, p.out16 + o);
                continue;
            }
            if (bf16) detail::roundToBf16(result, d);
            std::copy(result, result + d, p.out32 + o);
        }
    }, rowGrain(widest));
    std::vector<Tensor> out;
    for (Part& p : ps) out.push_back(std::move(p.out));
    return out;
}

// The turn of ropeMultiAxis(positions [B, L, m], base) for x [B, L, n, d], from
// one table row per position value (a grid has a few dozen) instead of one per row.
HeadTurn multiAxisTurn(const Tensor& x, const Tensor& positions, float base) {
    const std::int64_t m = positions.rank() == 3 ? positions.dim(2) : 0;
    const std::int64_t c = m == 0 || !headsTypeFits(x) ? 0 : 2 * (x.dim(3) / (2 * m));
    if (!headsTypeFits(x) || positions.rank() != 3 || positions.dim(0) != x.dim(0) || positions.dim(1) != x.dim(1) || c == 0 ||
        c * m != x.dim(3))
        throw std::invalid_argument("rmsNormHeads of " + shapeString(x.shape()) + " " + std::string(dtypeName(x.dtype())) + " at positions " +
                                    shapeString(positions.shape()));
    struct Turn {
        std::int64_t L, m, c, half, first;
        std::vector<std::int64_t> pos;
        std::vector<float> cosT, sinT;
    };
    auto t = std::make_shared<Turn>();
    t->L = x.dim(1), t->m = m, t->c = c, t->half = c / 2;
    t->pos = positions.toInts();
    const auto [low, high] = std::minmax_element(t->pos.begin(), t->pos.end());
    const std::int64_t count = *high - *low + 1;
    t->first = *low;
    t->cosT.resize(static_cast<std::size_t>(count * t->half)), t->sinT.resize(t->cosT.size());
    for (std::int64_t p = 0; p < count; ++p)
        tables(static_cast<float>(t->first + p), base, c, x.dtype(), &t->cosT[p * t->half], &t->sinT[p * t->half]);
    return [t](std::int64_t b, std::int64_t l, const float* in, float* out) {
        for (std::int64_t axis = 0; axis < t->m; ++axis) {
            const std::int64_t p = t->pos[(b * t->L + l) * t->m + axis] - t->first;
            rotateChunk(in + axis * t->c, out + axis * t->c, &t->cosT[p * t->half], &t->sinT[p * t->half], t->c);
        }
    };
}
}  // namespace

std::vector<Tensor> rmsNormHeadsGroup(const std::vector<HeadNorm>& parts, bool widened) {
    // Rotated as rope() or ropeMultiAxis() rotates.
    std::vector<HeadTurn> turns;
    for (const HeadNorm& h : parts) {
        const Tensor& x = h.x;
        if (!headsTypeFits(x) || (h.ropeTheta && !h.positions && x.dim(3) % 2 != 0) || (h.positions && !h.ropeTheta))
            throw std::invalid_argument("rmsNormHeads of " + shapeString(x.shape()) + " " + std::string(dtypeName(x.dtype())));
        if (!h.ropeTheta) {
            turns.emplace_back();
            continue;
        }
        if (h.positions) {
            turns.push_back(multiAxisTurn(x, *h.positions, *h.ropeTheta));
            continue;
        }
        const std::int64_t d = x.dim(3), half = d / 2;
        turns.emplace_back([table = ropeTables(*h.ropeTheta, d, x.dtype(), x.dim(1)), d, half](std::int64_t, std::int64_t l, const float* in, float* out) {
            rotateChunk(in, out, &table->cosT[l * half], &table->sinT[l * half], d);
        });
    }
    return normHeads(parts, turns, widened);
}

Tensor rmsNormHeads(const Tensor& x, const std::optional<Tensor>& weight, float eps, std::optional<float> ropeTheta) {
    return rmsNormHeadsGroup({{x, weight, eps, ropeTheta}}, false).front();
}

Tensor rmsNormHeads(const Tensor& x, const std::optional<Tensor>& weight, float eps, const Tensor& positions, float base) {
    return rmsNormHeadsGroup({{x, weight, eps, base, positions}}, false).front();
}

Tensor ropeMultiAxis(const Tensor& x, const Tensor& positions, float base) {
    if (x.rank() != 4 || positions.dim(0) != x.dim(0) || positions.dim(1) != x.dim(1) ||
        (positions.rank() != 2 && positions.rank() != 3))
        throw std::invalid_argument("ropeMultiAxis of " + shapeString(x.shape()) + " at positions " + shapeString(positions.shape()));
    const std::int64_t B = x.dim(0), L = x.dim(1), heads = x.dim(2), D = x.dim(3);
    const std::int64_t m = positions.rank() == 2 ? 1 : positions.dim(2);
    const std::int64_t c = m == 0 ? 0 : 2 * (D / (2 * m));
    if (m == 0 || c * m != D) throw std::invalid_argument("ropeMultiAxis: head width " + std::to_string(D) + " is not a multiple of 2 x " + std::to_string(m));
    const DType t = x.dtype() == DType::BF16 ? DType::BF16 : DType::F32;
    const std::vector<std::int64_t> pos = positions.reshape({B, L, m}).toInts();
    Tensor x32 = detail::asF32(x, x.shape());
    Tensor out = Tensor::empty(DType::F32, x.shape());
    const float* px = x32.data<float>();
    float* po = out.data<float>();
    parallelFor(B * L, [&](std::int64_t s, std::int64_t e) {
        std::vector<float> cosT(c / 2), sinT(c / 2);
        for (std::int64_t r = s; r < e; ++r) {
            for (std::int64_t axis = 0; axis < m; ++axis) {
                tables(static_cast<float>(pos[r * m + axis]), base, c, t, cosT.data(), sinT.data());
                for (std::int64_t hd = 0; hd < heads; ++hd) {
                    const std::int64_t off = (r * heads + hd) * D + axis * c;
                    rotateChunk(px + off, po + off, cosT.data(), sinT.data(), c);
                }
            }
        }
    }, rowGrain(heads * D));
    return out.astype(t);
}

}  // namespace murnvale::rt
