// Reductions, layout changes, norms, softmax, the depthwise convolution, the real
// FFT and the row gathers: the kernels that are loops over rows.
#include "murnvale/modelruntime/Kernels.h"

#include <kiss_fftr.h>

#include <cmath>
#include <cstring>
#include <map>
#include <memory>
#include <stdexcept>

#include "Elements.h"
#include "KernelSupport.h"
#include "VectorMath.h"
#include "murnvale/modelruntime/ThreadPool.h"

namespace murnvale::rt {

namespace {
// A negative axis counts from the end: for rank 3, -1 becomes 2, while -4 becomes -1 and throws. A
// scalar has no valid axis, so it throws for every value.
int normAxis(const Tensor& x, int axis) {
    int a = axis < 0 ? axis + x.rank() : axis;
    if (a < 0 || a >= x.rank()) throw std::out_of_range("axis " + std::to_string(axis) + " of " + shapeString(x.shape()));
    return a;
}

// Views x as [outer, n, inner] around `axis`, in f32.
struct Around {
    // Held here so that the f32 values stay alive for as long as the pointers taken from them.
    Tensor data;
    // Products of the sizes before, at and after the axis: shape [2, 3, 4] around axis 1 gives
    // outer 2, n 3, inner 4. An empty product stays 1.
    std::int64_t outer = 1, n = 1, inner = 1;
};
// Expects an axis already put in range by normAxis; a negative one would make the first loop run
// zero times and the last one start too early.
Around around(const Tensor& x, int axis) {
    Around r;
    r.data = detail::asF32(x, x.shape());
    for (int i = 0; i < axis; ++i) r.outer *= x.dim(i);
    r.n = x.dim(axis);
    for (int i = axis + 1; i < x.rank(); ++i) r.inner *= x.dim(i);
    return r;
}

// With `keep` the axis stays with size 1, so the result still broadcasts against x; without it the
// axis is removed and the rank drops by one.
Shape reducedShape(const Tensor& x, int axis, bool keep) {
    Shape s = x.shape();
    if (keep) s[axis] = 1;
    else s.erase(s.begin() + axis);
    return s;
}

enum class Reduce { Sum, Mean, Max };

// Each output element is computed by one task from its own strided column of the f32 view, so
// tasks share no output and the result does not depend on how the range is split.
Tensor reduce(const Tensor& x, int axisIn, bool keep, Reduce kind) {
    const int axis = normAxis(x, axisIn);
    if (!isFloating(x.dtype())) {
        if (kind == Reduce::Mean) throw std::invalid_argument("mean needs a float tensor");
        // The recursion gets a float tensor and an axis already in range, so it goes straight to
        // the loop below. A Bool result is returned as I32, so that a sum can count past 1.
        Tensor r = reduce(x.astype(DType::F32), axis, keep, kind);  // exact for the small counts used
        return r.astype(x.dtype() == DType::Bool ? DType::I32 : x.dtype());
    }
    Around a = around(x, axis);
    // The max starts from the first element, which an empty axis does not have. A sum over an
    // empty axis is 0, and a mean is 0/0, a NaN.
    if (kind == Reduce::Max && a.n == 0) throw std::invalid_argument("max over an empty axis");
    Tensor out = Tensor::empty(DType::F32, reducedShape(x, axis, keep));
    const float* p = a.data.data<float>();
    float* o = out.data<float>();
    parallelFor(a.outer * a.inner, [&](std::int64_t s, std::int64_t e) {
        for (std::int64_t t = s; t < e; ++t) {
            // t numbers the outputs row by row. For [2, 3, 4] around axis 1, t = 6 gives i = 1 and
            // j = 2, so base is at 1 * 3 * 4 + 2 = 14 and the column is read at 14, 18 and 22.
            const std::int64_t i = t / a.inner, j = t % a.inner;
            const float* base = p + i * a.n * a.inner + j;
            if (kind == Reduce::Max) {
                float m = base[0];
                for (std::int64_t k = 1; k < a.n; ++k) {
                    const float v = base[k * a.inner];
                    // v != v holds only for a NaN, which is then taken. After that no comparison
                    // with m succeeds, so the NaN stays to the end.
                    if (v > m || v != v) m = v;
                }
                o[t] = m;
            } else {
                // Summed in double and rounded to f32 once at the end, so long axes do not build
                // up f32 rounding error.
                double acc = 0;
                for (std::int64_t k = 0; k < a.n; ++k) acc += base[k * a.inner];
                o[t] = static_cast<float>(kind == Reduce::Mean ? acc / static_cast<double>(a.n) : acc);
            }
        }
    }, rowGrain(a.n));
    // A bf16 input gives a bf16 result, rounded from the f32 one; other float inputs give f32.
    return out.astype(x.dtype() == DType::BF16 ? DType::BF16 : DType::F32);
}
}  // namespace

Tensor sum(const Tensor& x, int axis, bool keepDims) { return reduce(x, axis, keepDims, Reduce::Sum); }
Tensor mean(const Tensor& x, int axis, bool keepDims) { return reduce(x, axis, keepDims, Reduce::Mean); }
Tensor max(const Tensor& x, int axis, bool keepDims) { return reduce(x, axis, keepDims, Reduce::Max); }

bool allFinite(const Tensor& x) {
    // Integers and Bool have no encoding for infinity or NaN.
    if (!isFloating(x.dtype())) return true;
    if (x.dtype() == DType::BF16) {
        Tensor c = x.contiguous();
        const auto* p = c.data<std::uint16_t>();
        // Infinity and NaN are the bf16 values with all eight exponent bits set. The mask drops
        // the sign and the fraction, so 0xff80 (minus infinity) is found as 0x7f80 is, with
        // nothing widened to f32.
        for (std::int64_t i = 0; i < c.numel(); ++i)
            if ((p[i] & 0x7f80u) == 0x7f80u) return false;
        return true;
    }
    Tensor f = detail::asF32(x, x.shape());
    const float* p = f.data<float>();
    for (std::int64_t i = 0; i < f.numel(); ++i)
        if (!std::isfinite(p[i])) return false;
    return true;
}

// Checks every part before the output is allocated, then copies bytes, so it works for any element
// type without converting values.
Tensor concat(const std::vector<Tensor>& parts, int axisIn) {
    if (parts.empty()) throw std::invalid_argument("concat of nothing");
    const int axis = normAxis(parts[0], axisIn);
    Shape shape = parts[0].shape();
    // Starts at 0 and grows by each part's size along the axis, ending as the size of the result.
    shape[axis] = 0;
    for (const Tensor& p : parts) {
        Shape s = p.shape();
        if (p.dtype() != parts[0].dtype() || p.rank() != parts[0].rank())
            throw std::invalid_argument("concat of tensors of different types or ranks");
        shape[axis] += s[axis];
        // Both shapes get 0 on the axis before the comparison, so only the other sizes must agree:
        // [2, 3] and [2, 1] join along axis 1, [2, 3] and [4, 3] do not.
        s[axis] = 0;
        Shape expect = shape;
        expect[axis] = 0;
        if (s != expect) throw std::invalid_argument("concat: shapes differ off the axis");
    }
    Tensor out = Tensor::empty(parts[0].dtype(), shape);
    const std::size_t item = itemSize(out.dtype());
    std::int64_t outer = 1, inner = 1;
    for (int i = 0; i < axis; ++i) outer *= shape[i];
    for (int i = axis + 1; i < out.rank(); ++i) inner *= shape[i];
    // Where the current part begins along the axis, counted in positions, not bytes.
    std::int64_t at = 0;
    for (const Tensor& p : parts) {
        Tensor c = p.contiguous();
        // Bytes this part adds to each outer row, and below it the bytes of a whole output row.
        // F32 parts [2, 3] and [2, 1] on axis 1 have chunks of 12 and 4 in rows of 16, so the
        // second part, at = 3, lands at bytes 12 and 28. A part of size 0 skips the copy.
        const std::int64_t chunk = p.dim(axis) * inner * static_cast<std::int64_t>(item);
        const std::int64_t row = shape[axis] * inner * static_cast<std::int64_t>(item);
        for (std::int64_t o = 0; o < outer; ++o)
            if (chunk) std::memcpy(out.raw() + o * row + at * inner * static_cast<std::int64_t>(item), c.raw() + o * chunk, chunk);
        at += p.dim(axis);
    }
    return out;
}

// Pads by joining constant blocks of x's own type on both sides, which satisfies concat's type
// check. Padding [2, 3] on axis 1 by 1 and 2 gives [2, 6]; an amount of 0 makes an empty block
// that copies nothing.
Tensor pad(const Tensor& x, int axisIn, std::int64_t before, std::int64_t after, double value) {
    const int axis = normAxis(x, axisIn);
    if (before < 0 || after < 0) throw std::invalid_argument("pad by a negative amount");
    Shape sb = x.shape(), sa = x.shape();
    sb[axis] = before;
    sa[axis] = after;
    return concat({Tensor::full(x.dtype(), sb, value), x, Tensor::full(x.dtype(), sa, value)}, axis);
}

void detail::normRow(const float* row, std::int64_t D, const float* weight, float eps, bool centre, float* out) {
    // Stays 0 without `centre`, so both kinds of norm go through the same two helper calls below.
    float m = 0;
    if (centre) {
        double acc = 0;
        for (std::int64_t i = 0; i < D; ++i) acc += row[i];
        m = static_cast<float>(acc / static_cast<double>(D));
    }
    const double sq = detail::sumSquares(row, D, m);
    // eps is added inside the root, so with a positive eps a row of zeros gives zeros instead of
    // dividing by zero. For {3, 4} uncentred with eps 0, the mean square is 12.5, inv about 0.283
    // and the row becomes about {0.849, 1.131}.
    const float inv = 1.0f / std::sqrt(static_cast<float>(sq / static_cast<double>(D)) + eps);
    detail::scaleRow(row, D, m, inv, weight, out);
}

namespace {
// The whole-tensor loop over normRow, along the last dimension. A null weight means no scaling,
// and only the number of weight values is checked, not their shape.
Tensor normRows(const Tensor& x, const Tensor* weight, float eps, bool centre) {
    if (x.rank() < 1) throw std::invalid_argument("norm of a scalar");
    // A width of 0 would divide by zero; with the divisor raised to 1 the row count comes out 0
    // and nothing runs.
    const std::int64_t D = x.dim(-1), rows = x.numel() / std::max<std::int64_t>(D, 1);
    Tensor w32;
    if (weight) {
        if (weight->numel() != D) throw std::invalid_argument("norm weight " + shapeString(weight->shape()) + " for width " + std::to_string(D));
        w32 = detail::asF32(*weight, weight->shape());
    }
    // bf16 rows are read and written as they are (widened a row at a time), so the
    // model's many small norms make no f32 copies.
    const bool bf16 = x.dtype() == DType::BF16;
    const Tensor xin = bf16 ? x.contiguous() : detail::asF32(x, x.shape());
    Tensor out = Tensor::empty(bf16 ? DType::BF16 : DType::F32, x.shape());
    const float* pw = weight ? w32.data<float>() : nullptr;
    parallelFor(rows, [&](std::int64_t s, std::int64_t e) {
        // Scratch belongs to the task, so ranges running at once do not share it. For f32 both
        // buffers are empty, because rows are read and written in the tensors themselves.
        std::vector<float> widened(bf16 ? static_cast<std::size_t>(D) : 0), result(bf16 ? static_cast<std::size_t>(D) : 0);
        for (std::int64_t r = s; r < e; ++r) {
            const float* row = nullptr;
            if (bf16) {
                detail::widenBf16(xin.data<std::uint16_t>() + r * D, D, widened.data());
                row = widened.data();
            } else {
                row = xin.data<float>() + r * D;
            }
            float* o = bf16 ? result.data() : out.data<float>() + r * D;
            detail::normRow(row, D, pw, eps, centre, o);
            // The only rounding of a bf16 row: the norm itself is worked out wholly in f32.
            if (bf16) detail::narrowToBf16(o, D, out.data<std::uint16_t>() + r * D);
        }
    }, rowGrain(D));
    return out;
}

// Rows of f32 or bf16 read in place.
struct RowsIn {
    const float* f32 = nullptr;
    const std::uint16_t* bf16 = nullptr;
    // The offset counts values, not rows or bytes, so row r of width D starts at r * D. The
    // pointers are borrowed: the tensor must outlive this object.
    void widen(std::int64_t offset, std::int64_t n, float* dst) const {
        if (f32) std::copy(f32 + offset, f32 + offset + n, dst);
        else detail::widenBf16(bf16 + offset, n, dst);
    }
};
// Everything that is not F32 is read as bf16, so callers check the type first, and pass a
// contiguous tensor, since rows are found by offset alone.
RowsIn rowsIn(const Tensor& t) { return t.dtype() == DType::F32 ? RowsIn{t.data<float>(), nullptr} : RowsIn{nullptr, t.data<std::uint16_t>()}; }

}  // namespace

Tensor rmsNorm(const Tensor& x, const Tensor& weight, float eps) { return normRows(x, &weight, eps, false); }
Tensor rmsNorm(const Tensor& x, float eps) { return normRows(x, nullptr, eps, false); }
// The mean is taken off each row first; there is a weight but no bias term.
Tensor layerNorm(const Tensor& x, const Tensor& weight, float eps) { return normRows(x, &weight, eps, true); }

namespace {
// A row of these kernels costs several passes over it: rows are handed out
// a few at a time, or a text's 159 would keep three threads on the path
// every product waits for.
std::int64_t kWidenRowsGrain(std::int64_t D) { return std::max<std::int64_t>(1, rowGrain(D) / 8); }

// Values of a row rounded to a result of type t holds them.
void roundRowTo(DType t, float* v, std::int64_t n) {
    // Rounds in place but leaves the values as f32, so a later step can go on from exactly what is
    // stored without reading it back. For f32 there is nothing to do.
    if (t == DType::BF16) detail::roundToBf16(v, n);
}

// A result of `type` being written row by row, with the products' widened rows
// beside it where they read them.
struct RowsOut {
    // `widened` is empty when the products have no use for it, and `wide` then stays null.
    Tensor values, widened;
    detail::PairRows layout{};
    // Exactly one of out32 and out16 is set, by the type; both point into `values`.
    float* out32 = nullptr;
    std::uint16_t* out16 = nullptr;
    float* wide = nullptr;
    RowsOut(DType type, const Shape& shape, bool forProducts = true)
        : values(Tensor::empty(type, shape)), widened(forProducts ? detail::pairRowsBuffer(type, shape) : Tensor()) {
        if (type == DType::F32) out32 = values.data<float>();
        else out16 = values.data<std::uint16_t>();
        // The layout treats all leading dimensions as one run of rows: [2, 5, 64] is M = 10 rows
        // of K = 64.
        if (widened.numel() > 0) layout = detail::pairRowsFor(values.numel() / shape.back(), shape.back()), wide = widened.data<float>();
    }
    // Row r from f32 values already rounded to the type.
    void write(std::int64_t r, const float* v, std::int64_t D) const {
        // Writes row r alone, so tasks with separate rows may call it at the same time.
        if (out32) std::copy(v, v + D, out32 + r * D);
        else detail::narrowToBf16(v, D, out16 + r * D);
    }
    // Rows [s, e), once written: widened from the stored bf16, the same values,
    // a tile of rows at a time (the layout's order of memory).
    void finish(std::int64_t s, std::int64_t e) const {
        // Reads the stored bf16 rows back, so every row of [s, e) must have been written before.
        // Without a widened buffer it does nothing.
        if (wide) detail::writePairRowsOf(layout, wide, s, e - s, out16 + s * layout.K);
    }
    // Gives both tensors away, hence callable only on an object that is being moved from; the
    // writer is not to be used afterwards.
    ProductInput input() && { return {std::move(values), std::move(widened)}; }
};
}  // namespace

ProductInput rmsNormForProducts(const Tensor& x, const Tensor& weight, float eps) {
    // Cases the row loop does not take go to rmsNorm, which converts the type or throws on a wrong
    // weight. The widened part is then empty.
    if ((x.dtype() != DType::BF16 && x.dtype() != DType::F32) || x.rank() < 1 || weight.numel() != x.dim(-1)) return {rmsNorm(x, weight, eps), {}};
    const std::int64_t D = x.dim(-1), rows = x.numel() / std::max<std::int64_t>(D, 1);
    const Tensor w32 = detail::asF32(weight, weight.shape()), xc = x.contiguous();
    const RowsIn in = rowsIn(xc);
    RowsOut out(x.dtype(), x.shape());
    const float* pw = w32.data<float>();
    parallelFor(rows, [&](std::int64_t s, std::int64_t e) {
        std::vector<float> row(static_cast<std::size_t>(D)), normed(row.size());
        for (std::int64_t r = s; r < e; ++r) {
            in.widen(r * D, D, row.data());
            detail::normRow(row.data(), D, pw, eps, false, normed.data());
            roundRowTo(x.dtype(), normed.data(), D);
            out.write(r, normed.data(), D);
        }
        // Once per range, after its last row.
        out.finish(s, e);
    }, kWidenRowsGrain(D));
    return std::move(out).input();
}

namespace {
// The one pass of addRmsNorm and addRmsNormForProducts, per row: the norm
// rounded to x's type, the sum rounded once to its own type (add), the product
// by the scale rounded once (mul), then the next norm of that. The sum is
// widened for the products only where they read it.
NormedSum normedSum(const Tensor& residual, const Tensor& x, const Tensor& weight, float eps, const std::optional<Tensor>& scale,
                    const std::optional<Tensor>& nextWeight, float nextEps, bool sumForProducts) {
    // Callers guarantee F32 or BF16 operands of equal shape and a weight of D values. The norm is
    // rounded to t and the sum to outType, which can differ when the operands do.
    const DType t = x.dtype(), outType = detail::promote(residual.dtype(), t);
    const std::int64_t D = x.dim(-1), rows = x.numel() / std::max<std::int64_t>(D, 1);
    const Tensor w32 = detail::asF32(weight, weight.shape()), xc = x.contiguous(), rc = residual.contiguous();
    const Tensor n32 = nextWeight ? detail::asF32(*nextWeight, nextWeight->shape()) : Tensor();
    // The 1 is never multiplied in: without a scale, addRows gets a null pointer.
    const float s = scale ? static_cast<float>(scale->item()) : 1.0f;
    const float* pw = w32.data<float>();
    const float* pn = nextWeight ? n32.data<float>() : nullptr;
    const RowsIn xr = rowsIn(xc), rr = rowsIn(rc);
    // With a next norm the products read that norm's rows, so the sum gets no widened copy even if
    // one was asked for.
    RowsOut sum(outType, x.shape(), sumForProducts && !nextWeight);
    std::optional<RowsOut> next;
    if (nextWeight) next.emplace(outType, x.shape());
    parallelFor(rows, [&](std::int64_t a, std::int64_t e) {
        // Three rows of scratch per task; `normed` is used again for the next norm once its first
        // contents have been added into `base`.
        std::vector<float> row(static_cast<std::size_t>(D)), normed(row.size()), base(row.size());
        for (std::int64_t r = a; r < e; ++r) {
            xr.widen(r * D, D, row.data());
            detail::normRow(row.data(), D, pw, eps, false, normed.data());
            rr.widen(r * D, D, base.data());
            roundRowTo(t, normed.data(), D);
            // The sum is left in `base`, already rounded, so the row stored here and the row the
            // next norm reads below are the same values. Taking the next norm from an unrounded
            // sum would give other bits than separate kernels do.
            detail::addRows(base.data(), normed.data(), D, outType == DType::BF16, scale ? &s : nullptr);
            sum.write(r, base.data(), D);
            if (!next) continue;
            detail::normRow(base.data(), D, pn, nextEps, false, normed.data());
            roundRowTo(outType, normed.data(), D);
            next->write(r, normed.data(), D);
        }
        // Both calls come after the loop, since they read rows the loop has stored.
        sum.finish(a, e);
        if (next) next->finish(a, e);
    }, kWidenRowsGrain(D));
    // Without a next norm the sum is also the input of the products, so both results name the same
    // tensor.
    if (!next) return {sum.values, {sum.values, std::move(sum.widened)}};
    return {std::move(sum.values), std::move(*next).input()};
}
}  // namespace

Tensor addRmsNorm(const Tensor& residual, const Tensor& x, const Tensor& weight, float eps) {
    const bool floats = (x.dtype() == DType::F32 || x.dtype() == DType::BF16) &&
                        (residual.dtype() == DType::F32 || residual.dtype() == DType::BF16);
    // Shapes that need broadcasting and other types go through the separate kernels.
    if (!floats || residual.shape() != x.shape() || x.rank() < 1) return add(residual, rmsNorm(x, weight, eps));
    if (weight.numel() != x.dim(-1)) throw std::invalid_argument("norm weight " + shapeString(weight.shape()) + " for width " + std::to_string(x.dim(-1)));
    // No scale, no next norm and no widened rows: the 0 for nextEps is not read.
    return normedSum(residual, x, weight, eps, std::nullopt, std::nullopt, 0.0f, false).sum;
}

NormedSum addRmsNormForProducts(const Tensor& residual, const Tensor& x, const Tensor& weight, float eps,
                                const std::optional<Tensor>& scale, const std::optional<Tensor>& nextWeight, float nextEps,
                                bool sumForProducts) {
    const DType t = x.dtype();
    const std::int64_t D = x.rank() < 1 ? 0 : x.dim(-1);
    // Stricter than addRmsNorm: both operands must share one type, the scale must be a single
    // value whose type does not change the result's, and D > 0 rules out scalars and empty rows.
    const bool fused = (t == DType::BF16 || t == DType::F32) && residual.dtype() == t && residual.shape() == x.shape() && D > 0 &&
                       weight.numel() == D && (!scale || (scale->numel() == 1 && detail::promote(t, scale->dtype()) == t)) &&
                       (!nextWeight || nextWeight->numel() == D);
    if (fused) return normedSum(residual, x, weight, eps, scale, nextWeight, nextEps, sumForProducts);
    // The same steps by separate kernels, in the same order: the scale comes before the next norm,
    // which has to see the scaled sum.
    NormedSum r{addRmsNorm(residual, x, weight, eps), {}};
    if (scale) r.sum = mul(r.sum, *scale);
    r.next = nextWeight ? rmsNormForProducts(r.sum, *nextWeight, nextEps) : ProductInput{r.sum, {}};
    return r;
}

namespace detail {
// With the max taken off, the largest exponent is 0, so exp cannot overflow and the total is at
// least 1 for finite input. {1000, 1001} becomes {0.368, 1}, total 1.368, and so about {0.269,
// 0.731}. An entry of minus infinity gives 0 as long as another is finite.
void softmaxRow(float* row, std::int64_t n) {
    float m = -INFINITY;
    for (std::int64_t i = 0; i < n; ++i) m = std::max(m, row[i]);
    double total = 0;
    for (std::int64_t i = 0; i < n; ++i) {
        row[i] = std::exp(row[i] - m);
        total += row[i];
    }
    const float inv = static_cast<float>(1.0 / total);
    for (std::int64_t i = 0; i < n; ++i) row[i] *= inv;
}
}  // namespace detail

Tensor softmax(const Tensor& x) {
    const std::int64_t D = x.dim(-1), rows = x.numel() / std::max<std::int64_t>(D, 1);
    Tensor f = detail::asF32(x, x.shape());
    // asF32 may hand back x itself, and softmaxRow overwrites its row, so shared storage is copied
    // first to leave the caller's tensor as it was.
    if (f.sharesStorage(x)) f = f.clone();
    float* p = f.data<float>();
    parallelFor(rows, [&](std::int64_t s, std::int64_t e) {
        for (std::int64_t r = s; r < e; ++r) {
            detail::softmaxRow(p + r * D, D);
        }
    }, rowGrain(D));
    return f.astype(x.dtype() == DType::BF16 ? DType::BF16 : DType::F32);
}

// x is [B, T, C] and the weight [C, K, 1]: each channel has its own K taps and channels do not
// mix. There is no padding and the step is 1, so T = 5 with K = 3 leaves To = 3 positions.
Tensor depthwiseConv1d(const Tensor& x, const Tensor& weight) {
    if (x.rank() != 3 || weight.rank() != 3 || weight.dim(0) != x.dim(2) || weight.dim(2) != 1 || weight.dim(1) > x.dim(1))
        throw std::invalid_argument("depthwiseConv1d of " + shapeString(x.shape()) + " with " + shapeString(weight.shape()));
    const std::int64_t B = x.dim(0), T = x.dim(1), C = x.dim(2), K = weight.dim(1), To = T - K + 1;
    Tensor x32 = detail::asF32(x, x.shape()), w32 = detail::asF32(weight, weight.shape());
    Tensor out = Tensor::empty(DType::F32, {B, To, C});
    const float* px = x32.data<float>();
    const float* pw = w32.data<float>();
    float* po = out.data<float>();
    parallelFor(B * To, [&](std::int64_t s, std::int64_t e) {
        for (std::int64_t r = s; r < e; ++r) {
            // Output rows of all batches are numbered in one run, so the pool can split a single
            // long sequence as well as many short ones.
            const std::int64_t b = r / To, t = r % To;
            float* o = po + r * C;
            for (std::int64_t c = 0; c < C; ++c) {
                float acc = 0;
                // Steps along time within one channel, C values apart in x, while the channel's
                // taps lie side by side. The taps are applied in order, not reversed.
                for (std::int64_t k = 0; k < K; ++k) acc += px[(b * T + t + k) * C + c] * pw[c * K + k];
                o[c] = acc;
            }
        }
    }, rowGrain(C * K));
    // For the result type x counts as bf16 unless it is f32, and promote then weighs that against
    // the weight's type.
    return out.astype(detail::promote(x.dtype() == DType::F32 ? DType::F32 : DType::BF16, weight.dtype()));
}

// The magnitude of each last-dimension frame's spectrum. kiss_fftr needs an even length; a frame
// may be shorter than nfft but not longer.
Tensor rfftMagnitude(const Tensor& x, int nfft) {
    if (nfft <= 0 || nfft % 2 != 0 || x.rank() < 1 || x.dim(-1) > nfft)
        throw std::invalid_argument("rfftMagnitude of " + shapeString(x.shape()) + " at length " + std::to_string(nfft));
    // A real signal's spectrum is symmetric, so nfft / 2 + 1 bins hold all of it: 257 for nfft =
    // 512.
    const std::int64_t n = x.dim(-1), frames = x.numel() / std::max<std::int64_t>(n, 1), bins = nfft / 2 + 1;
    Tensor x32 = detail::asF32(x, x.shape());
    Shape shape = x.shape();
    shape.back() = bins;
    Tensor out = Tensor::empty(DType::F32, shape);
    const float* px = x32.data<float>();
    float* po = out.data<float>();
    parallelFor(frames, [&](std::int64_t s, std::int64_t e) {
        // kiss_fftr keeps scratch space in its configuration: one per thread and length.
        thread_local std::map<int, std::unique_ptr<void, void (*)(void*)>> configs;
        // Looked up once per range rather than per frame. An entry is kept for later calls on the
        // same thread and freed by kiss_fftr_free when the thread ends.
        auto it = configs.find(nfft);
        if (it == configs.end())
            it = configs.emplace(nfft, std::unique_ptr<void, void (*)(void*)>(kiss_fftr_alloc(nfft, 0, nullptr, nullptr), kiss_fftr_free)).first;
        auto cfg = static_cast<kiss_fftr_cfg>(it->second.get());
        // Zeroed once: each frame overwrites only the first n values, so the tail stays the zero
        // padding. A frame of 400 at nfft = 512 keeps 112 zeros.
        std::vector<kiss_fft_scalar> in(nfft, 0.0f);
        std::vector<kiss_fft_cpx> spectrum(bins);
        for (std::int64_t f = s; f < e; ++f) {
            std::copy_n(px + f * n, n, in.begin());
            kiss_fftr(cfg, in.data(), spectrum.data());
            for (std::int64_t k = 0; k < bins; ++k) po[f * bins + k] = std::hypot(spectrum[k].r, spectrum[k].i);
        }
    });
    return out;
}

namespace {
// Checks every index before any row is copied. Negative indices are refused, not counted from the
// end.
std::vector<std::int64_t> checkedIndices(const Tensor& indices, std::int64_t rows, const char* what) {
    if (isFloating(indices.dtype()) || indices.dtype() == DType::Bool)
        throw std::invalid_argument(std::string(what) + ": indices must be integers");
    std::vector<std::int64_t> idx = indices.toInts();
    for (std::int64_t i : idx)
        if (i < 0 || i >= rows)
            throw std::out_of_range(std::string(what) + ": row index " + std::to_string(i) + " outside a table of " +
                                    std::to_string(rows) + " rows");
    return idx;
}
}  // namespace

Tensor gatherRows(const Tensor& table, const Tensor& indices) {
    if (table.rank() < 1) throw std::invalid_argument("gatherRows from a scalar");
    const std::int64_t rows = table.dim(0);
    const std::vector<std::int64_t> idx = checkedIndices(indices, rows, "gatherRows");
    Tensor t = table.contiguous();
    Shape shape = indices.shape();
    // The result's shape is that of the indices followed by that of one row: indices [2, 3] into a
    // table [100, 8] give [2, 3, 8].
    shape.insert(shape.end(), table.shape().begin() + 1, table.shape().end());
    Tensor out = Tensor::empty(table.dtype(), shape);
    // A table with no rows would divide by zero; only an empty index list passes the check then,
    // so the copy loop does not run.
    const std::size_t rowBytes = rows ? t.nbytes() / static_cast<std::size_t>(rows) : 0;
    for (std::size_t i = 0; i < idx.size(); ++i) std::memcpy(out.raw() + i * rowBytes, t.raw() + idx[i] * rowBytes, rowBytes);
    return out;
}

// Returns a changed copy and leaves dst alone. Rows are written in order, so for a position given
// twice the later row stays.
Tensor scatterRows(const Tensor& dst, const std::vector<std::int64_t>& positions, const Tensor& rows) {
    if (dst.rank() != 2 || rows.rank() != 2 || rows.dim(1) != dst.dim(1) || rows.dim(0) != static_cast<std::int64_t>(positions.size()))
        throw std::invalid_argument("scatterRows of " + shapeString(rows.shape()) + " into " + shapeString(dst.shape()) + " at " +
                                    std::to_string(positions.size()) + " positions");
    for (std::int64_t p : positions)
        if (p < 0 || p >= dst.dim(0))
            throw std::out_of_range("scatterRows: row index " + std::to_string(p) + " outside a table of " + std::to_string(dst.dim(0)) + " rows");
    Tensor out = dst.clone();
    // Brought to dst's type first, so that one byte size per row holds for both sides of the copy.
    Tensor src = rows.astype(dst.dtype()).contiguous();
    const std::size_t rowBytes = static_cast<std::size_t>(dst.dim(1)) * itemSize(dst.dtype());
    for (std::size_t i = 0; i < positions.size(); ++i) std::memcpy(out.raw() + positions[i] * rowBytes, src.raw() + i * rowBytes, rowBytes);
    return out;
}

}  // namespace murnvale::rt
