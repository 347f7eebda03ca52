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
        std::size_t pieces = Sha256Pipe::kPieces;
    };
    const std::vector<Case> cases{
        {"nothing", 0, kPiece},
        {"less than a piece", 100, kPiece},
        {"one whole piece", kPiece, kPiece},
        {"more pieces than buffers, with a remainder", 11 * kPiece + 5, kPiece},
        {"short pieces, as a file or socket gives them", 9 * kPiece, 1000},
        {"a single buffer, filled again after each piece", 5 * kPiece + 1, kPiece, 1},
        {"an odd number of buffers", 23 * kPiece, kPiece, 5},
    };
    // With a writer beside the hasher, too: it gets the same bytes in order,
    // and no buffer is filled again before both are done with it.
    for (bool writing : {false, true}) {
        for (const auto& c : cases) {
            const std::string bytes = pattern(c.bytes);
            std::string written;
            Sha256Pipe::Writer writer;
            if (writing) writer = [&](const char* data, std::size_t n) {
                written.append(data, n);
                return true;
            };
            Sha256Pipe pipe(kPiece, c.pieces, writer);
            for (std::size_t at = 0; at < bytes.size(); at += c.step) {
                const std::size_t n = std::min(c.step, bytes.size() - at);
                std::memcpy(pipe.room(), bytes.data() + at, n);
                pipe.commit(n, at + n < bytes.size());
            }
            EXPECT_EQ(pipe.hexDigest(), Sha256::hexDigestOf(bytes)) << c.name;
            if (writing) EXPECT_TRUE(written == bytes) << c.name;
            EXPECT_FALSE(pipe.failed()) << c.name;
        }
    }
}

// A writer that fails (a full disk) sees nothing after that piece, and the
// reader, which learns of it through failed(), is never left waiting.
TEST(Sha256Pipe, AFailedWriteEndsTheWritingNotTheReader) {
    constexpr std::size_t kPiece = 1024;
    std::vector<int> given;
    Sha256Pipe pipe(kPiece, Sha256Pipe::kPieces, [&](const char* data, std::size_t) {
        given.push_back(data[0]);
        return given.size() < 3;
    });
    for (int i = 0; i < 20; ++i) {
        std::memset(pipe.room(), i, kPiece);
        pipe.commit(kPiece);
    }
    pipe.finish();
    EXPECT_TRUE(pipe.failed());
    EXPECT_EQ(given, (std::vector<int>{0, 1, 2}));
}

TEST(Sha256Pipe, AbandonedMidwayEndsItsThread) {
    Sha256Pipe pipe(1024);
    for (int i = 0; i < 20; ++i) {
        std::memset(pipe.room(), i, 1024);
        pipe.commit(1024);
    }
    // Going out of scope without a digest (a failed transfer) waits for the hasher.
}
