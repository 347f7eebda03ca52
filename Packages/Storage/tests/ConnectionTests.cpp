// Opening, keying and the statement rules of the index connection.
#include "TestSupport.h"

namespace murnvale::storage::testing {

TEST(Connection, OpensNewFile) {
    TempFolder tmp;
    IndexDatabase db(tmp.path() / "Murnvale" / "index.sqlite", testKey());
    Statement s = db.statement("PRAGMA user_version");
    ASSERT_TRUE(s.step());
    EXPECT_EQ(s.integer(0), 7);
}

}  // namespace murnvale::storage::testing
