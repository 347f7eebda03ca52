// The one identifier maker: the exact text form other code parses and
// compares (upper case, version 4 or 7, RFC 4122 variant), no repeats, and
// the time-ordered ones in the order they were made.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <set>
#include <string>
#include <thread>

#include "murnvale/sharedprotocol/Uuid.h"

using namespace murnvale;

namespace {

// Upper-case hexadecimal in groups of 8-4-4-4-12, the given version and the RFC 4122 variant.
void expectCanonical(const std::string& id, char version) {
    ASSERT_EQ(id.size(), 36u) << id;
    for (std::size_t k = 0; k < id.size(); ++k) {
        if (k == 8 || k == 13 || k == 18 || k == 23)
            ASSERT_EQ(id[k], '-') << id;
        else
            ASSERT_TRUE((id[k] >= '0' && id[k] <= '9') || (id[k] >= 'A' && id[k] <= 'F')) << id;
    }
    EXPECT_EQ(id[14], version) << id;
    EXPECT_NE(std::string("89AB").find(id[19]), std::string::npos) << id;
}

}  // namespace

TEST(Uuid, VersionFourInUpperCaseCanonicalForm) {
    std::set<std::string> seen;
    for (int i = 0; i < 2000; ++i) {
        const std::string id = uuid::random();
        ASSERT_NO_FATAL_FAILURE(expectCanonical(id, '4'));
        seen.insert(id);
    }
    EXPECT_EQ(seen.size(), 2000u);
}

TEST(Uuid, TimeOrderedOnesSortByTimeInTheSameForm) {
    std::set<std::string> seen;
    std::string previous;
    for (int i = 0; i < 2000; ++i) {
        const std::string id = uuid::timeOrdered();
        ASSERT_NO_FATAL_FAILURE(expectCanonical(id, '7'));
        seen.insert(id);
        // Ones made a little apart are in order, whatever their random bits.
        if (i % 100 == 0) {
            if (!previous.empty()) {
                EXPECT_LT(previous, id);
            }
            previous = id;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }
    EXPECT_EQ(seen.size(), 2000u);

    // The first twelve digits are the Unix time in milliseconds.
    const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    const std::string id = uuid::timeOrdered();
    const long long stamp = std::stoll(id.substr(0, 8) + id.substr(9, 4), nullptr, 16);
    EXPECT_LE(std::llabs(stamp - now), 1000);
}
