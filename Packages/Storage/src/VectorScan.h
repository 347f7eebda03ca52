// The vector matrix both search caches scan: an int8 copy of each stored
// vector with a per-row scale, which is what a query reads (a quarter of the
// bytes of the floats; the scan is bound by memory bandwidth), and, when the
// cache keeps them, the floats for the exact rescoring. The int8 distance
// comes with a proven error bound, so the rows it passes over can never be
// among the exact best, and the callers rescore the candidates with the
// extension's own arithmetic, from the kept floats or from the stored rows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "murnvale/sharedprotocol/FileFormats.h"

struct sqlite3_stmt;

namespace murnvale::storage {

// Anonymous memory kept out of core dumps, wiped before it is returned.
void* allocateSecret(std::size_t bytes);
void releaseSecret(void* p, std::size_t bytes);
// Moves such memory to a new size without copying its pages; what is cut off is wiped first.
void* resizeSecret(void* p, std::size_t from, std::size_t to);

float sequentialSquaredNorm(const float* a, std::size_t n);
// The cosine distance exactly as vec_distance_cosine computes it for float vectors.
float extensionCosineDistance(const float* a, const float* b, std::size_t n);

// The exact dot product of a query's int16 codes with a row's int8 codes,
// over the profile's dimension: the portable form first, then every SIMD
// form this CPU runs. The scan uses the last; the others are for tests.
using IntegerDot = std::int64_t (*)(const std::int16_t* query, const std::int8_t* row);
std::vector<IntegerDot> integerDotForms();

// How many threads scan when `n` rows take part: `threads` when fixed, else as the size warrants.
unsigned scanThreads(unsigned threads, bool automatic, std::size_t n);

// Room for one more element, grown geometrically: a row is appended to a
// cache's parallel arrays only once none of them can fail to take it.
template <class Vector>
void reserveOneMore(Vector& v) {
    if (v.size() == v.capacity()) v.reserve(v.capacity() < 16 ? 16 : v.capacity() * 2);
}

class ScanMatrix {
public:
    // A row's kind. Only a well-formed one has an int8 copy; the others are always rescored.
    enum Kind : std::uint8_t { wellFormed = 0, wrongLength = 1, degenerate = 2 /* zero or non-finite */ };
    // The group of a row a query skips.
    static constexpr std::uint8_t skip = 0xff;

    // Without the floats a row takes 780 bytes instead of 3,852: the caller reads a candidate's floats from the file.
    explicit ScanMatrix(bool keepFloats = true) : keepFloats_(keepFloats) {}
    ScanMatrix(const ScanMatrix&) = delete;
    ScanMatrix& operator=(const ScanMatrix&) = delete;
    ~ScanMatrix() { clear(); }

    // The rows of `other` without a copy: both read the same memory, which is
    // freed (and wiped) with the last of them. Rows appended to either later
    // are the appender's own; the other never sees them, and what it reads
    // never moves or changes, so it may be scanned on another thread meanwhile.
    void shareRowsOf(const ScanMatrix& other);

    // Appends a row (zeros when of the wrong length) and returns its kind.
    Kind appendBlob(const void* blob, int size);
    Kind append(const std::vector<float>& vector);
    // Appends every row of `other`, which keeps floats exactly when this one does.
    void appendRows(const ScanMatrix& other);

    std::size_t size() const { return rows_; }
    // A row's floats; only when they are kept.
    const float* row(std::size_t i) const { return floats_ + i * kDims; }
    bool keepsFloats() const { return keepFloats_; }
    Kind kind(std::size_t i) const { return static_cast<Kind>(kinds_[i]); }
    // Lets go of the rows; their memory is wiped and returned once no other matrix shares it.
    void clear();
    // Returns the room kept for rows not yet appended.
    void shrinkToFit();
    std::size_t bytes() const;

    struct Candidate {
        std::uint32_t row;
        double lower;  // below the row's exact distance; minus infinity for a degenerate row
        bool operator==(const Candidate&) const = default;
    };
    // The rows of the groups (group[i] < groups, or `skip`) whose exact distance
    // to `query` can be among their group's best `limit` and among the best
    // `limit` of all groups together, and every degenerate row of a group, by
    // lower bound (then row). A caller rescoring them in that order can stop
    // at the first whose bound exceeds its limit-th exact distance. Rows of
    // the wrong length are the caller's to refuse.
    std::vector<Candidate> candidates(const float* query, const std::uint8_t* group, std::size_t groups,
                                      std::size_t limit, unsigned threads) const;
    // The same, with the groups of the rows [from, to) written to into[0, to - from)
    // by `groupsOf` on the scanning threads, a block at a time; what it throws ends the scan.
    using GroupsOf = std::function<void(std::size_t from, std::size_t to, std::uint8_t* into)>;
    std::vector<Candidate> candidates(const float* query, const GroupsOf& groupsOf, std::size_t groups,
                                      std::size_t limit, unsigned threads) const;

    // The distances of `rows` to `query`, each exactly as extensionCosineDistance
    // computes it; row k's floats are `values[k]`, or the kept ones when `values` is null.
    std::vector<float> exactDistances(const float* query, const std::vector<std::uint32_t>& rows,
                                      const float* const* values = nullptr) const;

private:
    static constexpr std::size_t kDims = EmbeddingProfile::dimension;
    // The memory of the rows, shared by the matrices that hold the same first rows.
    struct Storage;
    Kind finish(float* row);
    void reserve();
    // Room for `capacity` rows in memory that this matrix alone appends to.
    void resize(std::size_t capacity);
    void adopt(std::shared_ptr<Storage> storage);

    bool keepFloats_;
    std::size_t rows_ = 0, capacity_ = 0;
    std::shared_ptr<Storage> storage_;
    // The storage's arrays.
    float* floats_ = nullptr;
    std::int8_t* codes_ = nullptr;
    // Per row: the int8 scale, the norm of what the int8 copy misses (rounded up), the squared norm.
    float* meta_ = nullptr;
    std::uint8_t* kinds_ = nullptr;
};

}  // namespace murnvale::storage
