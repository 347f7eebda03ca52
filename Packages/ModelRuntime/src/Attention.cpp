// Scaled dot-product attention in key blocks, and the rotary embeddings.
//
// Attention never builds an [Lq, Lk] score matrix: each task takes a block of
// queries of one head and walks the key blocks with an online softmax, so memory
// stays O(query block x key block) even at L = 8192. A sliding window visits only
// the key blocks that meet it.
#include <cblas.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "KernelSupport.h"
#include "VectorMath.h"
#include "murnvale/modelruntime/Kernels.h"
#include "murnvale/modelruntime/ThreadPool.h"

namespace murnvale::rt {

namespace {
// Query blocks of 256 rows share each key block's packing over more rows; where
// that would leave too few tasks for the pool, blocks of 64. A function of the
// shape alone, like every split here.
constexpr std::int64_t kLargeQueryBlock = 256, kSmallQueryBlock = 64, kMinLargeBlockTasks = 32;
constexpr std::int64_t kKeyBlock = 256;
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
    Tensor qb16, kb16, q32, k32;
    if (bf16Scores) qb16 = q.contiguous(), kb16 = k.contiguous();
    else q32 = detail::asF32(q, q.shape()), k32 = detail::asF32(k, k.shape());
    Tensor v32 = detail::asF32(v, v.shape());
    std::optional<Tensor> mask;
    if (options.mask) mask = options.mask->astype(DType::Bool).broadcastTo({B, h, Lq, Lk});
    const std::optional<std::int64_t> window = options.window;
    const DType outType = options.outType ? *options.outType : q.dtype() == DType::BF16 ? DType::BF16 : DType::F32;
    Tensor out = options.tokenMajor ? Tensor::empty(outType, {B, Lq, h, d}) : Tensor::empty(outType, {B, h, Lq, d});
    const std::int64_t kQueryBlock =
        B * h * ((Lq + kLargeQueryBlock - 1) / kLargeQueryBlock) >= kMinLargeBlockTasks ? kLargeQueryBlock : kSmallQueryBlock;
    const std::int64_t qBlocks = (Lq + kQueryBlock - 1) / kQueryBlock;
    const float scale = options.scale;
    const float* pq = bf16Scores ? nullptr : q32.data<float>();
    const float* pk = bf16Scores ? nullptr : k32.data<float>();
    const std::uint16_t* pqb = bf16Scores ? qb16.data<std::uint16_t>() : nullptr;
    const std::uint16_t* pkb = bf16Scores ? kb16.data<std::uint16_t>() : nullptr;
    const float* pv = v32.data<float>();
    float* po32 = outType == DType::F32 ? out.data<float>() : nullptr;
    std::uint16_t* po16 = outType == DType::F32 ? nullptr : out.data<std::uint16_t>();
    const float kNegInf = -std::numeric_limits<float>::infinity();
    const std::uint8_t* maskBase = mask ? mask->data<std::uint8_t>() : nullptr;
    const Shape maskStrides = mask ? mask->strides() : Shape(4, 0);
    const std::int64_t blockRows = std::min(kQueryBlock, Lq), blockKeys = std::min(kKeyBlock, Lk);
    const bool scoresLibrary = !bf16Scores && detail::f32TilesThroughLibrary(blockRows, d, blockKeys, true);
    const bool valuesLibrary = detail::f32TilesThroughLibrary(blockRows, blockKeys, d, false);

    parallelFor(B * h * qBlocks, [&](std::int64_t s, std::int64_t e) {
        // Sized for this call's blocks: a short query needs a small part of a full one.
        const std::int64_t qRows = std::min(kQueryBlock, Lq), kCols = std::min(kKeyBlock, Lk);
        std::vector<float> scores(qRows * kCols), acc(qRows * d), rowMax(qRows), rowSum(qRows);
        for (std::int64_t t = s; t < e; ++t) {
            const std::int64_t bh = t / qBlocks, qb = t % qBlocks;
            const std::int64_t b = bh / h, head = bh % h, kvHead = head / group;
            const std::int64_t i0 = qb * kQueryBlock, qc = std::min(kQueryBlock, Lq - i0);
            const std::int64_t qOffset = ((b * h + head) * Lq + i0) * d, kOffset = (b * g + kvHead) * Lk * d;
            const float* V = pv + (b * g + kvHead) * Lk * d;
            std::fill(acc.begin(), acc.begin() + qc * d, 0.0f);
            std::fill(rowMax.begin(), rowMax.end(), kNegInf);
            std::fill(rowSum.begin(), rowSum.end(), 0.0f);
            std::int64_t jBegin = 0, jEnd = Lk;
            if (window) {
                jBegin = std::max<std::int64_t>(0, i0 - *window);
                jEnd = std::min<std::int64_t>(Lk, i0 + qc + *window);
            }
            // Key blocks stay aligned, so their shapes (and the primitives made for
            // them) depend on the key count alone; rows skip the keys outside their window.
            for (std::int64_t j0 = jBegin - jBegin % kKeyBlock; j0 < jEnd; j0 += kKeyBlock) {
                const std::int64_t kc = std::min(kKeyBlock, Lk - j0);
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
                for (std::int64_t i = 0; i < qc; ++i) {
                    float* row = scores.data() + i * kc;
                    const std::int64_t qi = i0 + i;
                    // The keys of this block inside the row's window: [lo, hi).
                    std::int64_t lo = 0, hi = kc;
                    if (window) {
                        lo = std::clamp<std::int64_t>(qi - *window - j0, 0, kc);
                        hi = std::clamp<std::int64_t>(qi + *window + 1 - j0, lo, kc);
                    }
                    if (maskBase) {
                        const std::uint8_t* mrow = maskBase + b * maskStrides[0] + head * maskStrides[1] + qi * maskStrides[2];
                        for (std::int64_t j = lo; j < hi; ++j)
                            if (mrow[(j0 + j) * maskStrides[3]] == 0) row[j] = kNegInf;
                    }
                    const float m = detail::maxOf(row + lo, hi - lo, rowMax[i]);
                    if (m == kNegInf) continue;  // nothing admitted yet
                    const float correction = rowMax[i] == kNegInf ? 0.0f : std::exp(rowMax[i] - m);
                    const float sum = detail::expShiftSum(row + lo, hi - lo, m);  // masked keys (-inf) give 0
                    std::fill(row, row + lo, 0.0f);
                    std::fill(row + hi, row + kc, 0.0f);
                    rowSum[i] = rowSum[i] * correction + sum;
                    rowMax[i] = m;
                    float* a = acc.data() + i * d;
                    if (correction != 1.0f)
                        for (std::int64_t c = 0; c < d; ++c) a[c] *= correction;
                }
                // acc += P V for the rows that saw at least one admitted key (others have P = 0).
                for (std::int64_t i = 0; i < qc; ++i)
                    if (rowMax[i] == kNegInf) std::fill(scores.data() + i * kc, scores.data() + (i + 1) * kc, 0.0f);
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
            for (std::int64_t i = 0; i < qc; ++i) {
                const float inv = rowSum[i] > 0 ? 1.0f / rowSum[i] : 0.0f;
                const float* a = acc.data() + i * d;
                if (po32)
                    for (std::int64_t c = 0; c < d; ++c) po32[first + i * rowStride + c] = a[c] * inv;
                else
                    for (std::int64_t c = 0; c < d; ++c) po16[first + i * rowStride + c] = floatToBf16(a[c] * inv);
            }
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
// sin and a cos per entry: the last few small ones are kept. A position's entries
// do not depend on how many positions a table has, so a longer table serves a
// shorter sequence.
std::shared_ptr<const RopeTables> ropeTables(float theta, std::int64_t d, DType t, std::int64_t L) {
    constexpr std::size_t kKept = 4;
    constexpr std::int64_t kKeptEntries = std::int64_t{1} << 16;  // per table, of each of cos and sin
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

std::vector<Tensor> rmsNormHeadsGroup(const std::vector<HeadNorm>& parts, bool widened) {
    struct Part {
        Tensor xc, w32, out;
        std::shared_ptr<const RopeTables> table;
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
        if (x.rank() != 4 || (x.dtype() != DType::BF16 && x.dtype() != DType::F32) || (h.ropeTheta && x.dim(3) % 2 != 0))
            throw std::invalid_argument("rmsNormHeads of " + shapeString(x.shape()) + " " + std::string(dtypeName(x.dtype())));
        Part p;
        p.L = x.dim(1), p.n = x.dim(2), p.d = x.dim(3);
        if (h.weight) {
            if (h.weight->numel() != p.d)
                throw std::invalid_argument("norm weight " + shapeString(h.weight->shape()) + " for width " + std::to_string(p.d));
            p.w32 = detail::asF32(*h.weight, h.weight->shape());
        }
        if (h.ropeTheta) p.table = ropeTables(*h.ropeTheta, p.d, x.dtype(), p.L);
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
    // Row r of an input is [b, l, head]; each goes to [b, head, l]: the norm as
    // rmsNorm computes it, rounded to x's type, then rotated as rope() rotates
    // it and rounded again. Widened, the rounded values are stored as f32.
    parallelFor(rows, [&](std::int64_t s, std::int64_t e) {
        std::vector<float> row(static_cast<std::size_t>(widest)), normed(row.size()), turned(row.size());
        std::size_t i = 0;
        for (std::int64_t t = s; t < e; ++t) {
            while (i + 1 < ps.size() && t >= ps[i + 1].first) ++i;
            const Part& p = ps[i];
            const std::int64_t r = t - p.first, L = p.L, n = p.n, d = p.d, half = d / 2;
            const std::int64_t b = r / (L * n), l = (r / n) % L, head = r % n;
            const bool bf16 = p.in16 != nullptr;
            if (bf16)
                for (std::int64_t c = 0; c < d; ++c) row[c] = bf16ToFloat(p.in16[r * d + c]);
            else
                std::copy(p.in32 + r * d, p.in32 + (r + 1) * d, row.begin());
            detail::normRow(row.data(), d, p.weight, parts[i].eps, false, normed.data());
            if (bf16)
                for (std::int64_t c = 0; c < d; ++c) normed[c] = bf16ToFloat(floatToBf16(normed[c]));
            float* result = normed.data();
            if (p.table) {
                rotateChunk(normed.data(), turned.data(), &p.table->cosT[l * half], &p.table->sinT[l * half], d);
                result = turned.data();
            }
            const std::int64_t o = ((b * n + head) * L + l) * d;
            if (p.out16)
                for (std::int64_t c = 0; c < d; ++c) p.out16[o + c] = floatToBf16(result[c]);
            else if (bf16)
                for (std::int64_t c = 0; c < d; ++c) p.out32[o + c] = bf16ToFloat(floatToBf16(result[c]));
            else
                std::copy(result, result + d, p.out32 + o);
        }
    }, rowGrain(widest));
    std::vector<Tensor> out;
    for (Part& p : ps) out.push_back(std::move(p.out));
    return out;
}

Tensor rmsNormHeads(const Tensor& x, const std::optional<Tensor>& weight, float eps, std::optional<float> ropeTheta) {
    return rmsNormHeadsGroup({{x, weight, eps, ropeTheta}}, false).front();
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
