// The int8 scan with its error bound, shared by the local and the work vector searches.
//
// A row x is kept as codes c with a scale s (c = round(x / s), s = max|x| / 127)
// and e = x - s c, and the query q as int16 codes k with scale t, q' = t k.
// Then q.x - s t (k.c) = (q - q').x + q'.e, so with Cauchy-Schwarz
//   |q.x - s t (k.c)| <= |q - q'| |x| + |q'| |e|,
// where k.c is an exact integer and |e| is measured per row when it is stored.
// Divided by |q| |x| this bounds the cosine distance of a row both ways.
#include "VectorScan.h"

#include <atomic>
#include <stdexcept>

#include "ScanPool.h"

#include <sys/mman.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>

#include <immintrin.h>
#include <openssl/crypto.h>

namespace murnvale::storage {

namespace {

constexpr std::size_t kDims = EmbeddingProfile::dimension;
// Rows per thread below which one thread scans faster than several can be
// brought in and waited for. The pool's threads are mostly awake during a
// search and claim blocks as they come free, so two blocks each are enough.
constexpr std::size_t kRowsPerThread = 4096;
// Rows a scanning thread claims at a time: enough to make claiming cheap, few
// enough that the threads that come free first take over a late one's share.
constexpr std::size_t kScanBlock = 2048;
// Covers what the bound above leaves out: the extension's float sums differ from the
// true values by at most n 2^-24 relative (4.6e-5 for 768 values), and so do the
// stored squared norms; with its division and rounding that stays below 1.5e-4.
constexpr double kSlack = 2.5e-4;
constexpr int kQueryRange = 32767;  // |k| * 127 * 96 products per int32 lane stays below 2^31
constexpr int kRowRange = 127;

std::int64_t dotScalar(const std::int16_t* q, const std::int8_t* c) {
    std::int64_t sum = 0;
    for (std::size_t i = 0; i < kDims; ++i) sum += std::int32_t(q[i]) * c[i];
    return sum;
}

__attribute__((target("avx2"))) std::int64_t dotAvx2(const std::int16_t* q, const std::int8_t* c) {
    __m256i a0 = _mm256_setzero_si256(), a1 = _mm256_setzero_si256();
    for (std::size_t i = 0; i < kDims; i += 32) {
        const __m256i c0 = _mm256_cvtepi8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(c + i)));
        const __m256i c1 = _mm256_cvtepi8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(c + i + 16)));
        a0 = _mm256_add_epi32(a0, _mm256_madd_epi16(c0, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(q + i))));
        a1 = _mm256_add_epi32(a1,
                              _mm256_madd_epi16(c1, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(q + i + 16))));
    }
    // Each lane holds at most 48 * 2 products; their sum over all lanes needs 64 bits.
    const __m256i w0 = _mm256_add_epi64(_mm256_cvtepi32_epi64(_mm256_castsi256_si128(a0)),
                                        _mm256_cvtepi32_epi64(_mm256_extracti128_si256(a0, 1)));
    const __m256i w1 = _mm256_add_epi64(_mm256_cvtepi32_epi64(_mm256_castsi256_si128(a1)),
                                        _mm256_cvtepi32_epi64(_mm256_extracti128_si256(a1, 1)));
    const __m256i s = _mm256_add_epi64(w0, w1);
    alignas(32) std::int64_t lanes[4];
    _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), s);
    return lanes[0] + lanes[1] + lanes[2] + lanes[3];
}

// Sixteen pairs of products a lane and instruction: half the work of the AVX2 form.
__attribute__((target("avx512f,avx512bw,avx512vnni"))) std::int64_t dotVnni(const std::int16_t* q,
                                                                              const std::int8_t* c) {
    __m512i a0 = _mm512_setzero_si512(), a1 = _mm512_setzero_si512();
    for (std::size_t i = 0; i < kDims; i += 64) {
        const __m512i c0 = _mm512_cvtepi8_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(c + i)));
        const __m512i c1 = _mm512_cvtepi8_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(c + i + 32)));
        a0 = _mm512_dpwssd_epi32(a0, c0, _mm512_loadu_si512(q + i));
        a1 = _mm512_dpwssd_epi32(a1, c1, _mm512_loadu_si512(q + i + 32));
    }
    // Each lane holds at most 12 * 2 products; their sum over all lanes needs 64 bits.
    const __m512i w0 = _mm512_add_epi64(_mm512_cvtepi32_epi64(_mm512_castsi512_si256(a0)),
                                        _mm512_cvtepi32_epi64(_mm512_extracti64x4_epi64(a0, 1)));
    const __m512i w1 = _mm512_add_epi64(_mm512_cvtepi32_epi64(_mm512_castsi512_si256(a1)),
                                        _mm512_cvtepi32_epi64(_mm512_extracti64x4_epi64(a1, 1)));
    return _mm512_reduce_add_epi64(_mm512_add_epi64(w0, w1));
}

// The AVX2 form at twice the width, for the CPUs with AVX-512 but without VNNI.
__attribute__((target("avx512f,avx512bw"))) std::int64_t dotAvx512(const std::int16_t* q, const std::int8_t* c) {
    __m512i a0 = _mm512_setzero_si512(), a1 = _mm512_setzero_si512();
    for (std::size_t i = 0; i < kDims; i += 64) {
        const __m512i c0 = _mm512_cvtepi8_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(c + i)));
        const __m512i c1 = _mm512_cvtepi8_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(c + i + 32)));
        a0 = _mm512_add_epi32(a0, _mm512_madd_epi16(c0, _mm512_loadu_si512(q + i)));
        a1 = _mm512_add_epi32(a1, _mm512_madd_epi16(c1, _mm512_loadu_si512(q + i + 32)));
    }
    const __m512i w0 = _mm512_add_epi64(_mm512_cvtepi32_epi64(_mm512_castsi512_si256(a0)),
                                        _mm512_cvtepi32_epi64(_mm512_extracti64x4_epi64(a0, 1)));
    const __m512i w1 = _mm512_add_epi64(_mm512_cvtepi32_epi64(_mm512_castsi512_si256(a1)),
                                        _mm512_cvtepi32_epi64(_mm512_extracti64x4_epi64(a1, 1)));
    return _mm512_reduce_add_epi64(_mm512_add_epi64(w0, w1));
}

std::vector<IntegerDot> availableDots() {
    std::vector<IntegerDot> forms{dotScalar};
    if (__builtin_cpu_supports("avx2")) forms.push_back(dotAvx2);
    if (__builtin_cpu_supports("avx512bw")) forms.push_back(dotAvx512);
    if (__builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512vnni")) forms.push_back(dotVnni);
    return forms;
}
const IntegerDot integerDot = availableDots().back();

// The next float above a non-negative double.
float roundedUp(double v) {
    const float f = static_cast<float>(v);
    return static_cast<double>(f) >= v ? f : std::nextafter(f, std::numeric_limits<float>::infinity());
}

}  // namespace

std::vector<IntegerDot> integerDotForms() { return availableDots(); }

void* allocateSecret(std::size_t bytes) {
    void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    // Decrypted vectors stay out of core dumps.
    ::madvise(p, bytes, MADV_DONTDUMP);
    return p;
}

void releaseSecret(void* p, std::size_t bytes) {
    if (!p) return;
    OPENSSL_cleanse(p, bytes);
    ::munmap(p, bytes);
}

void* resizeSecret(void* p, std::size_t from, std::size_t to) {
    if (!p) return to ? allocateSecret(to) : nullptr;
    if (to == 0) {
        releaseSecret(p, from);
        return nullptr;
    }
    if (to < from) OPENSSL_cleanse(static_cast<char*>(p) + to, from - to);
    void* moved = ::mremap(p, from, to, MREMAP_MAYMOVE);
    if (moved == MAP_FAILED) throw std::bad_alloc();
    ::madvise(moved, to, MADV_DONTDUMP);
    return moved;
}

float sequentialSquaredNorm(const float* a, std::size_t n) {
    float m = 0;
    for (std::size_t i = 0; i < n; ++i) m += a[i] * a[i];
    return m;
}

float extensionCosineDistance(const float* a, const float* b, std::size_t n) {
    float dot = 0, aMag = 0, bMag = 0;
    for (std::size_t i = 0; i < n; ++i) {
        dot += a[i] * b[i];
        aMag += a[i] * a[i];
        bMag += b[i] * b[i];
    }
    // The extension is C: sqrt() widens to double, and so does the division.
    return static_cast<float>(
        1 - (dot / (std::sqrt(static_cast<double>(aMag)) * std::sqrt(static_cast<double>(bMag)))));
}

unsigned scanThreads(unsigned threads, bool automatic, std::size_t n) {
    return automatic ? static_cast<unsigned>(std::min<std::size_t>(threads, 1 + n / kRowsPerThread))
                     : static_cast<unsigned>(std::min<std::size_t>(threads, std::max<std::size_t>(n, 1)));
}

struct ScanMatrix::Storage {
    bool keepFloats;
    std::size_t capacity = 0;
    std::size_t used = 0;  // rows written
    float* floats = nullptr;
    std::int8_t* codes = nullptr;
    float* meta = nullptr;
    std::uint8_t* kinds = nullptr;

    explicit Storage(bool floats) : keepFloats(floats) {}
    Storage(const Storage&) = delete;
    Storage& operator=(const Storage&) = delete;
    ~Storage() {
        releaseSecret(floats, capacity * kDims * sizeof(float));
        releaseSecret(codes, capacity * kDims);
        releaseSecret(meta, capacity * 3 * sizeof(float));
        delete[] kinds;
    }

    // Moves every array to `to` rows in place of the memory; all or, on failure, none.
    void resize(std::size_t to) {
        auto move = [](auto* p, std::size_t rowBytes, std::size_t rows, std::size_t next) {
            return static_cast<decltype(p)>(resizeSecret(p, rows * rowBytes, next * rowBytes));
        };
        constexpr std::size_t floatRow = kDims * sizeof(float), metaRow = 3 * sizeof(float);
        auto* nextKinds = to ? new std::uint8_t[to] : nullptr;
        const std::size_t from = capacity;
        try {
            if (keepFloats) floats = move(floats, floatRow, from, to);
            try {
                codes = move(codes, kDims, from, to);
            } catch (...) {
                if (keepFloats) floats = move(floats, floatRow, to, from);
                throw;
            }
            try {
                meta = move(meta, metaRow, from, to);
            } catch (...) {
                codes = move(codes, kDims, to, from);
                if (keepFloats) floats = move(floats, floatRow, to, from);
                throw;
            }
        } catch (...) {
            delete[] nextKinds;
            throw;
        }
        if (kinds && nextKinds) std::memcpy(nextKinds, kinds, std::min(from, to));
        delete[] kinds;
        kinds = nextKinds;
        capacity = to;
        used = std::min(used, to);
    }
};

void ScanMatrix::adopt(std::shared_ptr<Storage> storage) {
    storage_ = std::move(storage);
    floats_ = storage_ ? storage_->floats : nullptr;
    codes_ = storage_ ? storage_->codes : nullptr;
    meta_ = storage_ ? storage_->meta : nullptr;
    kinds_ = storage_ ? storage_->kinds : nullptr;
    capacity_ = storage_ ? storage_->capacity : 0;
}

void ScanMatrix::resize(std::size_t capacity) {
    // Memory that another matrix reads, or that has rows past ours, is never moved or
    // written: the rows are copied into memory of this matrix's own (a copy per
    // growth at most, and only while a reader holds the old rows).
    const bool shared = storage_ && (storage_.use_count() > 1 || storage_->used != rows_);
    if (storage_ && !shared) {
        // Whoever shared it has let go: what it read happened before what follows.
        std::atomic_thread_fence(std::memory_order_acquire);
        storage_->resize(capacity);
        adopt(std::move(storage_));
        return;
    }
    auto fresh = std::make_shared<Storage>(keepFloats_);
    fresh->resize(capacity);
    const std::size_t copied = std::min(rows_, capacity);
    if (copied) {
        if (keepFloats_) std::memcpy(fresh->floats, floats_, copied * kDims * sizeof(float));
        std::memcpy(fresh->codes, codes_, copied * kDims);
        std::memcpy(fresh->meta, meta_, copied * 3 * sizeof(float));
        std::memcpy(fresh->kinds, kinds_, copied);
    }
    fresh->used = copied;
    rows_ = copied;
    adopt(std::move(fresh));
}

void ScanMatrix::shareRowsOf(const ScanMatrix& other) {
    if (other.keepFloats_ != keepFloats_) throw std::logic_error("rows of another form");
    if (&other == this) return;
    adopt(other.storage_);
    rows_ = other.rows_;
}

void ScanMatrix::reserve() {
    if (rows_ != capacity_ && (!storage_ || storage_->used == rows_)) return;
    resize(std::max<std::size_t>(1024, rows_ == capacity_ ? capacity_ * 2 : capacity_));
}

void ScanMatrix::shrinkToFit() {
    if (rows_ == 0) {
        clear();
        return;
    }
    if (rows_ == capacity_ || storage_.use_count() > 1) return;
    resize(rows_);
}

void ScanMatrix::clear() {
    adopt(nullptr);
    rows_ = 0;
}

std::size_t ScanMatrix::bytes() const {
    return capacity_ * (kDims * ((keepFloats_ ? sizeof(float) : 0) + 1) + 3 * sizeof(float) + 1);
}

ScanMatrix::Kind ScanMatrix::appendBlob(const void* blob, int size) {
    reserve();
    alignas(32) float scratch[kDims];
    float* row = keepFloats_ ? floats_ + rows_ * kDims : scratch;
    if (!blob || size != static_cast<int>(kDims * sizeof(float))) {
        std::memset(row, 0, kDims * sizeof(float));
        std::memset(codes_ + rows_ * kDims, 0, kDims);
        std::memset(meta_ + rows_ * 3, 0, 3 * sizeof(float));
        kinds_[rows_] = wrongLength;
        storage_->used = ++rows_;
        return wrongLength;
    }
    std::memcpy(row, blob, kDims * sizeof(float));
    const Kind kind = finish(row);
    if (!keepFloats_) OPENSSL_cleanse(scratch, sizeof scratch);
    return kind;
}

void ScanMatrix::appendRows(const ScanMatrix& other) {
    if (other.keepFloats_ != keepFloats_) throw std::logic_error("rows of another form");
    if (other.rows_ == 0) return;
    if (rows_ + other.rows_ > capacity_ || !storage_ || storage_->used != rows_ || storage_.use_count() > 1)
        resize(std::max(capacity_, rows_ + other.rows_));
    if (keepFloats_) std::memcpy(floats_ + rows_ * kDims, other.floats_, other.rows_ * kDims * sizeof(float));
    std::memcpy(codes_ + rows_ * kDims, other.codes_, other.rows_ * kDims);
    std::memcpy(meta_ + rows_ * 3, other.meta_, other.rows_ * 3 * sizeof(float));
    std::memcpy(kinds_ + rows_, other.kinds_, other.rows_);
    rows_ += other.rows_;
    storage_->used = rows_;
}

ScanMatrix::Kind ScanMatrix::append(const std::vector<float>& vector) {
    return appendBlob(vector.data(), static_cast<int>(vector.size() * sizeof(float)));
}

ScanMatrix::Kind ScanMatrix::finish(float* row) {
    std::int8_t* codes = codes_ + rows_ * kDims;
    float* meta = meta_ + rows_ * 3;
    const float squaredNorm = sequentialSquaredNorm(row, kDims);
    bool finite = std::isfinite(squaredNorm);
    float top = 0;
    for (std::size_t i = 0; finite && i < kDims; ++i) {
        finite = std::isfinite(row[i]);
        top = std::max(top, std::fabs(row[i]));
    }
    Kind kind = (finite && squaredNorm > 0) ? wellFormed : degenerate;
    const float scale = top / kRowRange;
    if (kind == wellFormed && scale > 0) {
        double missed = 0;
        for (std::size_t i = 0; i < kDims; ++i) {
            const double c = std::clamp(std::nearbyint(row[i] / static_cast<double>(scale)), double(-kRowRange),
                                        double(kRowRange));
            codes[i] = static_cast<std::int8_t>(c);
            const double e = row[i] - c * scale;
            missed += e * e;
        }
        meta[0] = scale;
        meta[1] = roundedUp(std::sqrt(missed) * (1 + 1e-9));
        meta[2] = squaredNorm;
    } else {
        kind = degenerate;
        std::memset(codes, 0, kDims);
        std::memset(meta, 0, 3 * sizeof(float));
    }
    kinds_[rows_] = kind;
    storage_->used = ++rows_;
    return kind;
}

std::vector<ScanMatrix::Candidate> ScanMatrix::candidates(const float* query, const std::uint8_t* group,
                                                          std::size_t groups, std::size_t limit,
                                                          unsigned threads) const {
    return candidates(
        query, [group](std::size_t from, std::size_t to, std::uint8_t* into) { std::copy(group + from, group + to, into); },
        groups, limit, threads);
}

std::vector<ScanMatrix::Candidate> ScanMatrix::candidates(const float* query, const GroupsOf& groupsOf,
                                                          std::size_t groups, std::size_t limit,
                                                          unsigned threads) const {
    std::vector<Candidate> out;
    const std::size_t n = rows_;
    constexpr double none = -std::numeric_limits<double>::infinity();
    if (limit == 0) return out;

    // The query's int16 copy, and the two norms the bound needs.
    double top = 0, squared = 0;
    bool finite = true;
    for (std::size_t i = 0; i < kDims; ++i) {
        finite = finite && std::isfinite(query[i]);
        top = std::max(top, std::fabs(double(query[i])));
        squared += double(query[i]) * query[i];
    }
    const float querySquared = sequentialSquaredNorm(query, kDims);
    // A query without a direction, or one whose float sums overflow, gets every row rescored.
    if (!finite || top == 0 || !std::isfinite(querySquared) || querySquared == 0) {
        std::vector<std::uint8_t> group(kScanBlock);
        for (std::size_t from = 0; from < n; from += kScanBlock) {
            const std::size_t to = std::min(n, from + kScanBlock);
            groupsOf(from, to, group.data());
            for (std::size_t i = from; i < to; ++i)
                if (group[i - from] < groups && kinds_[i] != wrongLength)
                    out.push_back({static_cast<std::uint32_t>(i), none});
        }
        return out;
    }
    const double t = top / kQueryRange;
    alignas(32) std::int16_t k[kDims];
    double quantised = 0, missed = 0;
    for (std::size_t i = 0; i < kDims; ++i) {
        const double c = std::clamp(std::nearbyint(query[i] / t), double(-kQueryRange), double(kQueryRange));
        k[i] = static_cast<std::int16_t>(c);
        quantised += (c * t) * (c * t);
        const double e = query[i] - c * t;
        missed += e * e;
    }
    const double queryNorm = std::sqrt(squared);
    const double quantisedNorm = std::sqrt(quantised) * (1 + 1e-9);
    const double missedNorm = std::sqrt(missed) * (1 + 1e-9) + 1e-300;

    // Per thread and group the `limit` smallest upper bounds (the last heap is
    // every group's together), and the rows whose lower bound was within the
    // thread's own cut when they were met: the final cut is never above it.
    struct Slot {
        std::vector<std::vector<double>> best;  // max-heaps
        std::vector<Candidate> kept;
        std::vector<std::uint8_t> keptGroup;
        std::vector<std::uint8_t> group;  // of the block at hand
    };
    std::vector<Slot> slots(std::max(1u, threads));
    ScanPool::shared().share(n, kScanBlock, static_cast<unsigned>(slots.size()),
                             [&](unsigned slot, std::size_t from, std::size_t to) {
        Slot& part = slots[slot];
        if (part.best.empty()) {
            part.best.resize(groups + 1);
            for (auto& h : part.best) h.reserve(limit);
            part.group.resize(kScanBlock);
        }
        groupsOf(from, to, part.group.data());
        std::vector<double>& all = part.best[groups];
        auto offer = [&](std::vector<double>& h, double upper) {
            if (h.size() < limit) {
                h.push_back(upper);
                std::push_heap(h.begin(), h.end());
            } else if (upper < h.front()) {
                std::pop_heap(h.begin(), h.end());
                h.back() = upper;
                std::push_heap(h.begin(), h.end());
            }
        };
        for (std::size_t i = from; i < to; ++i) {
            const std::uint8_t g = part.group[i - from];
            if (g >= groups || kinds_[i] == wrongLength) continue;
            if (kinds_[i] == degenerate) {
                part.kept.push_back({static_cast<std::uint32_t>(i), none});
                part.keptGroup.push_back(g);
                continue;
            }
            const float* meta = meta_ + i * 3;
            const double norm = std::sqrt(static_cast<double>(meta[2]));
            const double scaled = queryNorm * norm;
            const double approx = 1 - double(integerDot(k, codes_ + i * kDims)) * t * meta[0] / scaled;
            const double radius = (missedNorm * norm * (1 + 1e-4) + quantisedNorm * meta[1]) / scaled + kSlack;
            const double lower = approx - radius, upper = approx + radius;
            std::vector<double>& own = part.best[g];
            if ((own.size() < limit || lower <= own.front()) && (all.size() < limit || lower <= all.front())) {
                part.kept.push_back({static_cast<std::uint32_t>(i), lower});
                part.keptGroup.push_back(g);
            }
            offer(own, upper);
            offer(all, upper);
        }
    });
    std::vector<double> cutoff(groups + 1, std::numeric_limits<double>::infinity());
    std::vector<double> uppers;
    for (std::size_t g = 0; g <= groups; ++g) {
        uppers.clear();
        for (const Slot& part : slots)
            if (!part.best.empty()) uppers.insert(uppers.end(), part.best[g].begin(), part.best[g].end());
        if (uppers.size() < limit) continue;
        std::nth_element(uppers.begin(), uppers.begin() + static_cast<std::ptrdiff_t>(limit - 1), uppers.end());
        cutoff[g] = uppers[limit - 1];
    }
    // A row of the exact best `limit` has a distance at most the limit-th upper bound,
    // and its lower bound is below its distance.
    for (const Slot& part : slots)
        for (std::size_t j = 0; j < part.kept.size(); ++j) {
            const Candidate& c = part.kept[j];
            if (c.lower <= cutoff[part.keptGroup[j]] && c.lower <= cutoff[groups]) out.push_back(c);
        }
    std::sort(out.begin(), out.end(), [](const Candidate& a, const Candidate& b) {
        return a.lower != b.lower ? a.lower < b.lower : a.row < b.row;
    });
    return out;
}

std::vector<float> ScanMatrix::exactDistances(const float* query, const std::vector<std::uint32_t>& rows,
                                              const float* const* values) const {
    // The extension's three sums are independent, and two of them are known: the
    // query's is the same for every row, a row's is its stored squared norm (the
    // same sequential sum). What remains is the dot product, one dependent chain of
    // float additions per row in the extension's order; eight rows run side by side.
    constexpr std::size_t kLanes = 8;
    const double queryMagnitude = std::sqrt(static_cast<double>(sequentialSquaredNorm(query, kDims)));
    std::vector<float> out(rows.size());
    auto floatsOf = [&](std::size_t r) { return values ? values[r] : floats_ + std::size_t(rows[r]) * kDims; };
    std::uint32_t lane[kLanes];
    std::size_t slot[kLanes];
    std::size_t filled = 0;
    auto flush = [&] {
        const float* p[kLanes];
        for (std::size_t j = 0; j < kLanes; ++j) p[j] = floatsOf(slot[j < filled ? j : 0]);
        float dot[kLanes] = {};
        for (std::size_t i = 0; i < kDims; ++i) {
            const float q = query[i];
            for (std::size_t j = 0; j < kLanes; ++j) dot[j] += q * p[j][i];
        }
        for (std::size_t j = 0; j < filled; ++j) {
            const double rowMagnitude = std::sqrt(static_cast<double>(meta_[std::size_t(lane[j]) * 3 + 2]));
            out[slot[j]] = static_cast<float>(1 - (dot[j] / (queryMagnitude * rowMagnitude)));
        }
        filled = 0;
    };
    for (std::size_t r = 0; r < rows.size(); ++r) {
        if (kinds_[rows[r]] != wellFormed) {
            out[r] = extensionCosineDistance(query, floatsOf(r), kDims);
            continue;
        }
        lane[filled] = rows[r];
        slot[filled] = r;
        if (++filled == kLanes) flush();
    }
    if (filled) flush();
    return out;
}

}  // namespace murnvale::storage
