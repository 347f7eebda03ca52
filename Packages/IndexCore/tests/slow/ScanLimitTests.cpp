// The walk's 100,000-file limit on a real folder of that many files: a minute
// or more under the sanitizers on two cores, so it runs in the slow suite.
#include "ScanFixture.h"

namespace murnvale::indexcore::test {
namespace {

constexpr const char* kWaitingForPower = "等待接电或温度恢复";

TEST_F(ScanTest, FileCountLimit) {
    battery = true;  // holds a scan that passed the walk before its first file
    auto& c = makeScanning();
    fs::path r = folder("many");
    for (int d = 0; d < 100; ++d) {
        fs::create_directories(r / std::to_string(d));
        for (int i = 0; i < 1000; ++i) touchFile(r / std::to_string(d) / std::to_string(i));
    }
    addRoot("R", r.string());
    ASSERT_TRUE(executor.runUntil([&] { return c.state().current == kWaitingForPower; }, std::chrono::seconds(60)));
    EXPECT_EQ(c.state().pending, 100'000);
    EXPECT_FALSE(c.state().lastError);
    sendID("removeRoot", "R");

    touchFile(r / "one-more");
    battery = false;
    addRoot("R2", r.string());
    ASSERT_TRUE(runToIdle(std::chrono::seconds(60)));
    EXPECT_EQ(c.state().lastError, "目录超过当前 10 万文件上限，请选择更小的目录");
    EXPECT_TRUE(seen.empty());
}

}  // namespace
}  // namespace murnvale::indexcore::test
