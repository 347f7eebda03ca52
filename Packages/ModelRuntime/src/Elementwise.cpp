// Element-wise kernels with broadcasting, and the type promotion they share.
#include <algorithm>
#include <cmath>
#include <functional>
#include <optional>
#include <stdexcept>
#include <utility>

#include "Elements.h"
#include "KernelSupport.h"
#include "VectorMath.h"
#include "murnvale/modelruntime/Kernels.h"
#include "murnvale/modelruntime/ThreadPool.h"

namespace murnvale::rt {

using detail::asF32;
using detail::loadValue;
using detail::storeValue;

// The order of the tests is the ranking: F32 beats everything, then BF16, I32 and U32. So bf16
// with I32 computes as bf16, and U32 with I32 as I32. Only one side has to match, except for Bool,
// which needs both; a pair such as U8 with U8 matches nothing and throws.
DType detail::promote(DType a, DType b) {
    if (a == DType::F32 || b == DType::F32) return DType::F32;
    if (a == DType::BF16 || b == DType::BF16) return DType::BF16;
    if (a == DType::I32 || b == DType::I32) return DType::I32;
    if (a == DType::U32 || b == DType::U32) return DType::U32;
    if (a == DType::Bool && b == DType::Bool) return DType::Bool;
    throw std::invalid_argument(std::string("no kernel for element types ") + std::string(dtypeName(a)) + " and " +
                                std::string(dtypeName(b)));
}

// Gives x as one run of f32 elements in the given shape. When x already is that, the result may
// share x's storage, so a caller that writes to it must check sharesStorage() and clone first, as
// mul() and clip() do.
Tensor detail::asF32(const Tensor& x, const Shape& shape) {
    Tensor v = x.shape() == shape ? x : x.broadcastTo(shape);
    if (v.dtype() == DType::F32) return v.contiguous();
    if (v.dtype() == DType::BF16 && v.isContiguous()) return v.astype(DType::F32);
    // Whatever is left is laid out as one run before it is converted.
    return v.contiguous().astype(DType::F32);
}

Tensor detail::storeF32(const Tensor& values, DType t) { return values.astype(t); }

namespace {

// The order matters: isCompare() takes everything from Eq on as giving a Bool, And included. A new
// arithmetic operation belongs before Eq.
enum class Op { Add, Sub, Mul, Div, Max, Min, Eq, Ne, Lt, Le, Gt, Ge, And };

bool isCompare(Op op) { return op >= Op::Eq; }

// Comparisons return 1 or 0 in T, which the callers turn into a Bool. Float division by zero
// follows IEEE rules, while for integers the caller must rule out b == 0 first.
template <class T>
T apply(Op op, T a, T b) {
    switch (op) {
        case Op::Add: return a + b;
        case Op::Sub: return a - b;
        case Op::Mul: return a * b;
        case Op::Div: return a / b;
        // If a is NaN the second test picks it; if b is NaN both tests are false and b is
        // returned. Either way the NaN survives.
        case Op::Max: return (a > b || a != a) ? a : b;  // NaN propagates
        case Op::Min: return (a < b || a != a) ? a : b;
        case Op::Eq: return a == b;
        case Op::Ne: return a != b;
        case Op::Lt: return a < b;
        case Op::Le: return a <= b;
        case Op::Gt: return a > b;
        case Op::Ge: return a >= b;
        case Op::And: return (a != 0) && (b != 0);
    }
    return 0;
}

// An operand read in place: contiguous f32 or bf16 of the result's shape, or a
// single value.
struct Operand {
    // At most one of the two pointers is set, and it tells the element type. Both point into a
    // tensor's storage, so that tensor must outlive the Operand.
    const float* f32 = nullptr;
    const std::uint16_t* bf16 = nullptr;
    bool single = false;
    // Elements [i, i + count) widened into `out`.
    void load(std::int64_t i, std::int64_t count, float* out) const {
        // A single value ignores i and fills the whole block, which is how a scalar is broadcast
        // without being expanded.
        if (single) std::fill(out, out + count, f32 ? f32[0] : bf16ToFloat(bf16[0]));
        else if (f32) std::copy(f32 + i, f32 + i + count, out);
        else detail::widenBf16(bf16 + i, count, out);
    }
};

// Empty when the operand can't be read as it lies: another element type, gaps between elements, or
// a shape that needs real broadcasting. The caller then takes its general path.
std::optional<Operand> inPlace(const Tensor& x, const Shape& shape) {
    if ((x.dtype() != DType::F32 && x.dtype() != DType::BF16) || !x.isContiguous()) return std::nullopt;
    Operand o;
    // One element fits any result shape, so {1} against {3, 4} is accepted, whereas {4} against
    // {3, 4} is not.
    o.single = x.numel() == 1;
    if (!o.single && x.shape() != shape) return std::nullopt;
    if (x.dtype() == DType::F32) o.f32 = x.data<float>();
    else o.bf16 = x.data<std::uint16_t>();
    return o;
}

// The operation is a template argument, so it is a constant inside the loop and the switch in
// apply() need not run per element.
template <Op O> void combine(const float* a, const float* b, float* out, std::int64_t count) {
    for (std::int64_t j = 0; j < count; ++j) out[j] = apply<float>(O, a[j], b[j]);
}

// out = kernel(a, b) over two operands of `shape`, a block at a time, each
// block widened to f32 and the result rounded once to `outType`.
Tensor combineBlocks(const Operand& a, const Operand& b, const Shape& shape, DType outType,
                     void (*kernel)(const float*, const float*, float*, std::int64_t), std::int64_t grain) {
    const std::int64_t n = elementCount(shape);
    Tensor out = Tensor::empty(outType, shape);
    // outType must be F32 or BF16, as anything that isn't F32 is written as 16-bit elements.
    // Exactly one of the two pointers is set.
    float* po32 = outType == DType::F32 ? out.data<float>() : nullptr;
    auto* po16 = outType == DType::F32 ? nullptr : out.data<std::uint16_t>();
    // Each call writes only its own range [s, e) and keeps its buffers on its own stack, so the
    // threads share nothing they write.
    parallelFor(n, [&](std::int64_t s, std::int64_t e) {
        constexpr std::int64_t kBlock = 512;
        float va[kBlock], vb[kBlock], vo[kBlock];
        for (std::int64_t i = s; i < e; i += kBlock) {
            // The last block may be short: a range of 1200 elements runs as 512, 512 and 176.
            const std::int64_t count = std::min(kBlock, e - i);
            a.load(i, count, va);
            b.load(i, count, vb);
            if (po32) {
                // An f32 result is written straight to its place, so a kernel may also use that
                // block as scratch space, as geluTimes() does.
                kernel(va, vb, po32 + i, count);
            } else {
                kernel(va, vb, vo, count);
                detail::narrowToBf16(vo, count, po16 + i);
            }
        }
    }, grain);
    return out;
}

// The common case of the model code (two tensors of one shape, or a tensor and a
// single value) without widened copies of the operands, a block at a time: the
// same values, since each element is widened, combined in f32 and rounded once
// as in the general path.
std::optional<Tensor> sameShapeFloat(const Tensor& a, const Tensor& b, const Shape& shape, Op op, DType outType) {
    const auto oa = inPlace(a, shape), ob = inPlace(b, shape);
    if (!oa || !ob) return std::nullopt;
    void (*kernel)(const float*, const float*, float*, std::int64_t) = nullptr;
    switch (op) {
        case Op::Add: kernel = combine<Op::Add>; break;
        case Op::Sub: kernel = combine<Op::Sub>; break;
        case Op::Mul: kernel = combine<Op::Mul>; break;
        case Op::Div: kernel = combine<Op::Div>; break;
        case Op::Max: kernel = combine<Op::Max>; break;
        case Op::Min: kernel = combine<Op::Min>; break;
        // Comparisons and And have no kernel here, since their results are Bool and
        // combineBlocks() writes floats.
        default: return std::nullopt;
    }
    return combineBlocks(*oa, *ob, shape, outType, kernel, kElementGrain);
}

// Shared by all two-operand functions. It settles the result shape and the common type, then tries
// three ways in turn: block by block in place, f32 copies broadcast to the full shape, and 64-bit
// integers. An unsupported pair of types throws in promote() before anything is allocated.
Tensor binary(const Tensor& a, const Tensor& b, Op op) {
    const Shape shape = broadcastShapes(a.shape(), b.shape());
    const DType common = detail::promote(a.dtype(), b.dtype());
    const DType outType = isCompare(op) ? DType::Bool : common;
    const std::int64_t n = elementCount(shape);
    if (isFloating(common) && outType != DType::Bool) {
        if (auto fast = sameShapeFloat(a, b, shape, op, outType)) return *fast;
    }
    // Reached by float comparisons and by operands that inPlace() turned down, such as a {4}
    // against a {3, 4} or a transposed view. Both are expanded to the full shape, so one index
    // serves both.
    if (isFloating(common)) {
        Tensor fa = asF32(a, shape), fb = asF32(b, shape);
        const float* pa = fa.data<float>();
        const float* pb = fb.data<float>();
        Tensor out = Tensor::empty(outType, shape);
        if (outType == DType::Bool) {
            auto* po = out.data<std::uint8_t>();
            parallelFor(n, [&](std::int64_t s, std::int64_t e) {
                for (std::int64_t i = s; i < e; ++i) po[i] = apply<float>(op, pa[i], pb[i]) != 0;
            }, kElementGrain);
        } else if (outType == DType::F32) {
            float* po = out.data<float>();
            parallelFor(n, [&](std::int64_t s, std::int64_t e) {
                for (std::int64_t i = s; i < e; ++i) po[i] = apply<float>(op, pa[i], pb[i]);
            }, kElementGrain);
        } else {
            auto* po = out.data<std::uint16_t>();
            parallelFor(n, [&](std::int64_t s, std::int64_t e) {
                for (std::int64_t i = s; i < e; ++i) po[i] = floatToBf16(apply<float>(op, pa[i], pb[i]));
            }, kElementGrain);
        }
        return out;
    }
    // Integer and boolean inputs: exact 64-bit arithmetic, rare and small.
    Tensor ca = a.broadcastTo(shape).contiguous(), cb = b.broadcastTo(shape).contiguous();
    Tensor out = Tensor::empty(outType, shape);
    const std::size_t ia = itemSize(a.dtype()), ib = itemSize(b.dtype()), io = itemSize(outType);
    for (std::int64_t i = 0; i < n; ++i) {
        // Each operand is read by its own type, not the common one, so a Bool and an I32 need no
        // conversion beforehand.
        auto x = static_cast<std::int64_t>(loadValue(a.dtype(), ca.raw() + i * ia));
        auto y = static_cast<std::int64_t>(loadValue(b.dtype(), cb.raw() + i * ib));
        // Tested per element, since an integer division by zero would be undefined; the float
        // paths need no such test.
        if (op == Op::Div && y == 0) throw std::invalid_argument("integer division by zero");
        storeValue(outType, out.raw() + i * io, static_cast<double>(apply<std::int64_t>(op, x, y)));
    }
    return out;
}

// x's elements in one run of f32 or bf16, and the result of the same shape and kind.
std::pair<Tensor, Tensor> unaryOperands(const Tensor& x, const char* name) {
    if (!isFloating(x.dtype())) throw std::invalid_argument(std::string(name) + " needs a float tensor");
    Tensor c = x.dtype() == DType::F32 || x.dtype() == DType::BF16 ? x.contiguous() : asF32(x, x.shape());
    // A bf16 input keeps its type; any other float type comes back as f32.
    const DType outType = x.dtype() == DType::BF16 ? DType::BF16 : DType::F32;
    return {std::move(c), Tensor::empty(outType, x.shape())};
}

// One pass from x's elements to the result's: bf16 is widened, computed in f32
// and rounded once, as everywhere. `grain` is lower for the costly functions.
Tensor unary(const Tensor& x, float (*fn)(float), const char* name, std::int64_t grain = kElementGrain) {
    // c may be a fresh copy of x, and it must live until the loops end because pi points into it.
    auto [c, out] = unaryOperands(x, name);
    if (c.dtype() == DType::BF16) {
        const auto* pi = c.data<std::uint16_t>();
        auto* po = out.data<std::uint16_t>();
        parallelFor(c.numel(), [&](std::int64_t s, std::int64_t e) {
            for (std::int64_t i = s; i < e; ++i) po[i] = floatToBf16(fn(bf16ToFloat(pi[i])));
        }, grain);
    } else {
        const float* pi = c.data<float>();
        float* po = out.data<float>();
        parallelFor(c.numel(), [&](std::int64_t s, std::int64_t e) {
            for (std::int64_t i = s; i < e; ++i) po[i] = fn(pi[i]);
        }, grain);
    }
    // A structured binding isn't moved implicitly on return, so without std::move the Tensor would
    // be copied.
    return std::move(out);
}

// The grain of the functions that call into libm per element.
constexpr std::int64_t kCostlyGrain = kElementGrain / 16;

// unary() for a function with a loop form over f32 runs (`fn(in, out, n)`):
// bf16 is widened and rounded a block at a time.
Tensor unaryRuns(const Tensor& x, void (*fn)(const float*, float*, std::int64_t), const char* name, std::int64_t grain) {
    // An f32 range goes to fn in one call, so fn must accept any length; bf16 ranges reach it in
    // pieces of at most 256 elements.
    auto [c, out] = unaryOperands(x, name);
    if (c.dtype() == DType::BF16) {
        const auto* pi = c.data<std::uint16_t>();
        auto* po = out.data<std::uint16_t>();
        parallelFor(c.numel(), [&](std::int64_t s, std::int64_t e) {
            constexpr std::int64_t kBlock = 256;
            float in[kBlock], result[kBlock];
            for (std::int64_t b = s; b < e; b += kBlock) {
                const std::int64_t n = std::min(kBlock, e - b);
                detail::widenBf16(pi + b, n, in);
                fn(in, result, n);
                detail::narrowToBf16(result, n, po + b);
            }
        }, grain);
    } else {
        const float* pi = c.data<float>();
        float* po = out.data<float>();
        parallelFor(c.numel(), [&](std::int64_t s, std::int64_t e) { fn(pi + s, po + s, e - s); }, grain);
    }
    return std::move(out);
}

}  // namespace

Tensor add(const Tensor& a, const Tensor& b) { return binary(a, b, Op::Add); }
Tensor sub(const Tensor& a, const Tensor& b) { return binary(a, b, Op::Sub); }
Tensor mul(const Tensor& a, const Tensor& b) { return binary(a, b, Op::Mul); }
Tensor div(const Tensor& a, const Tensor& b) { return binary(a, b, Op::Div); }
Tensor maximum(const Tensor& a, const Tensor& b) { return binary(a, b, Op::Max); }
Tensor minimum(const Tensor& a, const Tensor& b) { return binary(a, b, Op::Min); }
Tensor equal(const Tensor& a, const Tensor& b) { return binary(a, b, Op::Eq); }
Tensor notEqual(const Tensor& a, const Tensor& b) { return binary(a, b, Op::Ne); }
Tensor less(const Tensor& a, const Tensor& b) { return binary(a, b, Op::Lt); }
Tensor lessEqual(const Tensor& a, const Tensor& b) { return binary(a, b, Op::Le); }
Tensor greater(const Tensor& a, const Tensor& b) { return binary(a, b, Op::Gt); }
Tensor greaterEqual(const Tensor& a, const Tensor& b) { return binary(a, b, Op::Ge); }
Tensor logicalAnd(const Tensor& a, const Tensor& b) {
    return binary(a.astype(DType::Bool), b.astype(DType::Bool), Op::And);
}

// The constant takes the tensor's own float type, so next to bf16 it is rounded first: 0.1 becomes
// 0.10009765625. For a tensor that isn't float it is an I32, and promote() then makes the result
// I32 too, even for a Bool or U32 tensor.
Tensor add(const Tensor& a, double b) { return binary(a, Tensor::scalar(b, isFloating(a.dtype()) ? a.dtype() : DType::I32), Op::Add); }
Tensor mul(const Tensor& a, double b) {
    if (isFloating(a.dtype())) {
        // Keep the constant in f32 even for bf16 tensors: it is applied in f32 and rounded once.
        const float c = static_cast<float>(b);
        Tensor f = asF32(a, a.shape());
        // The loop below multiplies in place. For a contiguous f32 tensor, asF32() may hand back
        // a's own storage, and without the clone the caller's tensor would change.
        if (f.sharesStorage(a)) f = f.clone();
        float* p = f.data<float>();
        parallelFor(f.numel(), [&](std::int64_t s, std::int64_t e) {
            for (std::int64_t i = s; i < e; ++i) p[i] *= c;
        }, kElementGrain);
        return f.astype(a.dtype());
    }
    return binary(a, Tensor::scalar(b, DType::I32), Op::Mul);
}

// Takes a where cond is nonzero, else b, with all three broadcast to one shape. Both sides are
// evaluated in full beforehand, so this does not shield the unchosen side from errors or cost.
Tensor where(const Tensor& cond, const Tensor& a, const Tensor& b) {
    const Shape shape = broadcastShapes(cond.shape(), broadcastShapes(a.shape(), b.shape()));
    const DType outType = detail::promote(a.dtype(), b.dtype());
    // Converted before it is expanded, so a condition of one element is converted once and not
    // once per result element.
    Tensor c = cond.astype(DType::Bool).broadcastTo(shape).contiguous();
    const auto* pc = c.data<std::uint8_t>();
    const std::int64_t n = elementCount(shape);
    if (isFloating(outType)) {
        Tensor fa = asF32(a, shape), fb = asF32(b, shape);
        Tensor out = Tensor::empty(DType::F32, shape);
        const float* pa = fa.data<float>();
        const float* pb = fb.data<float>();
        float* po = out.data<float>();
        parallelFor(n, [&](std::int64_t s, std::int64_t e) {
            for (std::int64_t i = s; i < e; ++i) po[i] = pc[i] ? pa[i] : pb[i];
        }, kElementGrain);
        // Widening bf16 to f32 loses nothing, so a chosen bf16 number returns to bf16 unchanged.
        return out.astype(outType);
    }
    Tensor ca = a.astype(outType).broadcastTo(shape).contiguous(), cb = b.astype(outType).broadcastTo(shape).contiguous();
    Tensor out = Tensor::empty(outType, shape);
    const std::size_t item = itemSize(outType);
    // Both sides already have the result's type, so whole elements are copied as bytes.
    for (std::int64_t i = 0; i < n; ++i) std::memcpy(out.raw() + i * item, (pc[i] ? ca.raw() : cb.raw()) + i * item, item);
    return out;
}

namespace {
float fExp(float x) { return std::exp(x); }
float fLog(float x) { return std::log(x); }
float fSqrt(float x) { return std::sqrt(x); }
float fRsqrt(float x) { return 1.0f / std::sqrt(x); }
float fTanh(float x) { return std::tanh(x); }
float fSin(float x) { return std::sin(x); }
float fCos(float x) { return std::cos(x); }
float fAbs(float x) { return std::fabs(x); }
float fNeg(float x) { return -x; }
// For a very negative x, such as -100, exp(-x) overflows to infinity in f32 and the quotient is 0,
// the right limit.
float fSigmoid(float x) { return 1.0f / (1.0f + std::exp(-x)); }
// Equals log(1 + exp(x)), but the exponent is never positive and can't overflow: x = 100 gives 100
// plus almost nothing, where exp(100) would be infinite in f32. log1p keeps the tiny results for
// very negative x, which 1 + exp(x) would round away.
float fSoftplus(float x) { return std::max(x, 0.0f) + std::log1p(std::exp(-std::fabs(x))); }
float fSilu(float x) { return x / (1.0f + std::exp(-x)); }
// NaN fails x > 0, so the second test passes it on instead of turning it into 0.
float fRelu(float x) { return x > 0 ? x : (x != x ? x : 0.0f); }
// GELU's 0.5 x (1 + tanh u) is computed as x / (1 + exp(-2u)) (VectorMath.h):
// the same function, one exp instead of a tanh, and no cancellation in 1 + tanh u
// for negative x.
}  // namespace

Tensor exp(const Tensor& x) { return unary(x, fExp, "exp", kCostlyGrain); }
Tensor log(const Tensor& x) { return unary(x, fLog, "log", kCostlyGrain); }
Tensor sqrt(const Tensor& x) { return unary(x, fSqrt, "sqrt"); }
Tensor rsqrt(const Tensor& x) { return unary(x, fRsqrt, "rsqrt"); }
Tensor tanh(const Tensor& x) { return unary(x, fTanh, "tanh", kCostlyGrain); }
Tensor sin(const Tensor& x) { return unary(x, fSin, "sin", kCostlyGrain); }
Tensor cos(const Tensor& x) { return unary(x, fCos, "cos", kCostlyGrain); }
Tensor abs(const Tensor& x) { return unary(x, fAbs, "abs"); }
Tensor neg(const Tensor& x) { return unary(x, fNeg, "neg"); }
Tensor sigmoid(const Tensor& x) { return unary(x, fSigmoid, "sigmoid", kCostlyGrain); }
Tensor softplus(const Tensor& x) { return unary(x, fSoftplus, "softplus", kCostlyGrain); }
Tensor silu(const Tensor& x) { return unary(x, fSilu, "silu", kCostlyGrain); }
Tensor relu(const Tensor& x) { return unary(x, fRelu, "relu"); }
Tensor geluTanh(const Tensor& x) { return unaryRuns(x, detail::geluTanhF32, "gelu", kCostlyGrain); }

namespace {
// gelu(gate) * up, the activation rounded to bf16 first (a bf16 gate) or not.
template <bool RoundGelu> void geluTimes(const float* gate, const float* up, float* out, std::int64_t n) {
    // out holds the activation between the two steps, so it must not overlap up, which is read
    // only afterwards.
    detail::geluTanhF32(gate, out, n);
    detail::mulRows(out, up, n, RoundGelu, out);
}
}  // namespace

Tensor geluTanhMul(const Tensor& gate, const Tensor& up) {
    const auto isFloat = [](const Tensor& t) { return t.dtype() == DType::F32 || t.dtype() == DType::BF16; };
    const auto og = inPlace(gate, gate.shape()), ou = inPlace(up, gate.shape());
    // Anything that can't be read in place, including shapes that differ, goes through the two
    // separate functions, where mul() does the broadcasting.
    if (!isFloat(gate) || !isFloat(up) || gate.shape() != up.shape() || !og || !ou) return mul(geluTanh(gate), up);
    // The activation rounded to the gate's type, as geluTanh() returns it, then
    // the product rounded once, as mul() does.
    return combineBlocks(*og, *ou, gate.shape(), detail::promote(gate.dtype(), up.dtype()),
                         gate.dtype() == DType::BF16 ? geluTimes<true> : geluTimes<false>, kCostlyGrain);
}

// Returns the same product as geluTanhMul(), with a widened copy for linearGroup() when both
// inputs are contiguous bf16 of one shape and a buffer is to be had. Otherwise the second member
// stays empty and only the plain values are given.
ProductInput geluTanhMulForProducts(const Tensor& gate, const Tensor& up) {
    // The last dimension must be above 0 because the row count is found by dividing by it.
    const bool rows = gate.dtype() == DType::BF16 && up.dtype() == DType::BF16 && gate.shape() == up.shape() && gate.rank() >= 1 &&
                      gate.isContiguous() && up.isContiguous() && gate.dim(-1) > 0;
    Tensor widened = rows ? detail::pairRowsBuffer(DType::BF16, gate.shape()) : Tensor();
    if (widened.numel() == 0) return {geluTanhMul(gate, up), {}};
    // By rows, each as geluTanhMul computes its elements, written both as bf16
    // and widened for the products.
    const std::int64_t D = gate.dim(-1), count = gate.numel() / D;
    const detail::PairRows layout = detail::pairRowsFor(count, D);
    Tensor out = Tensor::empty(DType::BF16, gate.shape());
    const auto* pg = gate.data<std::uint16_t>();
    const auto* pu = up.data<std::uint16_t>();
    auto* po = out.data<std::uint16_t>();
    float* wide = widened.data<float>();
    parallelFor(count, [&](std::int64_t s, std::int64_t e) {
        // Allocated once per range and reused for each of its rows.
        std::vector<float> g(static_cast<std::size_t>(D)), u(g.size()), v(g.size());
        for (std::int64_t r = s; r < e; ++r) {
            detail::widenBf16(pg + r * D, D, g.data());
            detail::widenBf16(pu + r * D, D, u.data());
            geluTimes<true>(g.data(), u.data(), v.data(), D);
            detail::narrowToBf16(v.data(), D, po + r * D);
        }
        // Runs after the range's rows are finished, because it is handed the rounded bf16 values
        // from out and not the f32 ones in v.
        detail::writePairRowsOf(layout, wide, s, e - s, po + s * D);
    }, std::max<std::int64_t>(1, kCostlyGrain / D));
    return {std::move(out), std::move(widened)};
}

Tensor clip(const Tensor& x, double lo, double hi) {
    if (!isFloating(x.dtype())) throw std::invalid_argument("clip needs a float tensor");
    const float l = static_cast<float>(lo), h = static_cast<float>(hi);
    Tensor f = asF32(x, x.shape());
    // The clamp works in place, so storage shared with x is cloned first to leave the caller's
    // tensor alone.
    if (f.sharesStorage(x)) f = f.clone();
    float* p = f.data<float>();
    parallelFor(f.numel(), [&](std::int64_t s, std::int64_t e) {
        // NaN fails both tests and stays NaN. The lower bound is tested first, so it wins for a
        // value below it even if lo is above hi.
        for (std::int64_t i = s; i < e; ++i) p[i] = p[i] < l ? l : (p[i] > h ? h : p[i]);
    }, kElementGrain);
    // Unlike mul() by a constant, which returns the input's type, this gives f32 for any float
    // type but bf16.
    return f.astype(x.dtype() == DType::BF16 ? DType::BF16 : DType::F32);
}

}  // namespace murnvale::rt
