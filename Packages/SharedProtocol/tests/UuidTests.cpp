// The one identifier maker: the exact text form other code parses and
// compares (upper case, version 4, RFC 4122 variant), and no repeats.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "murnvale/sharedprotocol/Uuid.h"

using namespace murnvale;

TEST(Uuid, VersionFourInUpperCaseCanonicalForm) {
    std::set<std::string> seen;
    for (int i = 0; i < 2000; ++i) {
        const std::string id = uuid::random();
        ASSERT_EQ(id.size(), 36u) << id;
        for (std::size_t k = 0; k < id.size(); ++k) {
            if (k == 8 || k == 13 || k == 18 || k == 23)
                ASSERT_EQ(id[k], '-') << id;
            else
                ASSERT_TRUE((id[k] >= '0' && id[k] <= '9') || (id[k] >= 'A' && id[k] <= 'F')) << id;
        }
        EXPECT_EQ(id[14], '4') << id;
        EXPECT_NE(std::string("89AB").find(id[19]), std::string::npos) << id;
        seen.insert(id);
    }
    EXPECT_EQ(seen.size(), 2000u);
}
