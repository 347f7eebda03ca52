// The hasher beside a reader: whatever the piece sizes and however far the
// reader runs ahead of it, the digest is that of the bytes in their order.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "murnvale/sharedprotocol/Sha256Pipe.h"

using namespace murnvale;

namespace {

// Bytes that differ from piece to piece, so a piece hashed out of turn or
// overwritten before it was hashed changes the digest.
std::string pattern(std::size_t n) {
    std::string out(n, '\0');
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<char>((i / 7 + i * 31) % 251);
    return out;
}

}  // namespace

TEST(Sha256Pipe, DigestOfTheStreamInOrder) {
    constexpr std::size_t kPiece = 4096;
    struct Case {
        const char* name;
        std::size_t bytes;
        std::size_t step;  // bytes committed at a time, at most one piece
    };
    const std::vector<Case> cases{
        {"nothing", 0, kPiece},
        {"less than a piece", 100, kPiece},
        {"one whole piece", kPiece, kPiece},
        {"more pieces than buffers, with a remainder", 11 * kPiece + 5, kPiece},
        {"short pieces, as a file or socket gives them", 9 * kPiece, 1000},
    };
    for (const auto& c : cases) {
        const std::string bytes = pattern(c.bytes);
        Sha256Pipe pipe(kPiece);
        for (std::size_t at = 0; at < bytes.size(); at += c.step) {
            const std::size_t n = std::min(c.step, bytes.size() - at);
            std::memcpy(pipe.room(), bytes.data() + at, n);
            pipe.commit(n, at + n < bytes.size());
        }
        EXPECT_EQ(pipe.hexDigest(), Sha256::hexDigestOf(bytes)) << c.name;
    }
}

TEST(Sha256Pipe, AbandonedMidwayEndsItsThread) {
    Sha256Pipe pipe(1024);
    for (int i = 0; i < 20; ++i) {
        std::memset(pipe.room(), i, 1024);
        pipe.commit(1024);
    }
    // Going out of scope without a digest (a failed transfer) waits for the hasher.
}
