// Incremental SHA-256: a large input is fed to OpenSSL in steps, so the
// digest must not depend on how the bytes are split, where the steps fall
// or what the running state already holds.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "murnvale/sharedprotocol/Sha256.h"

using namespace murnvale;

namespace {

std::string digestInParts(const std::string& bytes, const std::vector<std::size_t>& parts) {
    Sha256 h;
    std::size_t at = 0;
    for (std::size_t n : parts) {
        h.update(bytes.data() + at, n);
        at += n;
    }
    h.update(bytes.data() + at, bytes.size() - at);
    return h.hexDigest();
}

}  // namespace

TEST(Sha256, KnownDigests) {
    EXPECT_EQ(Sha256::hexDigestOf(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(Sha256::hexDigestOf("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // One million "a", in one call and after a start that leaves the state
    // in the middle of a block.
    const std::string million(1'000'000, 'a');
    const std::string want = "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0";
    EXPECT_EQ(Sha256::hexDigestOf(million), want);
    EXPECT_EQ(digestInParts(million, {3}), want);
    EXPECT_EQ(digestInParts(million, {4095, 4097, 65'537}), want);
}

TEST(Sha256, TheSplitOfTheInputDoesNotMatter) {
    std::string bytes(3 * 65'536 + 777, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 2654435761u) >> 13);
    // Small pieces, each below the size that is fed in steps.
    std::vector<std::size_t> small(bytes.size() / 1000, 1000);
    const std::string want = digestInParts(bytes, small);
    const std::vector<std::vector<std::size_t>> splits{
        {},                      // at once
        {1},                     // then the rest, misaligned
        {4095},                  // just below a stepped size, then a stepped one
        {4096, 1024, 1025},      // exactly stepped, one step, one step and a byte
        {63, 8191, 100'000},     // misaligned stepped runs
    };
    for (const auto& split : splits) EXPECT_EQ(digestInParts(bytes, split), want) << split.size();
}
