// Cloud video records and cache usage: keys written, required keys, bytes and
// the fixed limits.
#include <gtest/gtest.h>

#include "RecordsTestSupport.h"
#include "murnvale/sharedprotocol/CloudVideo.h"

namespace murnvale {
namespace {

using testing::failsToDecode;
using testing::keysOf;
using testing::written;

// Round-trips video records and cache counters through JSON and checks which keys appear, which
// may be absent and which are needed. Records are built in code or decoded from literal text,
// written to a JSON value for key comparison, then decoded again to compare fields. Refusals are
// mostly tested by dropping one key from valid input, so a failed decode points at that key.
TEST(OfflineVideoReference, BookmarkIsOptional) {
    EXPECT_EQ(keysOf(written(OfflineVideoReference("/v/a.mp4"))), std::set<std::string>{"path"});
    auto r = json::decode<OfflineVideoReference>(R"({"path":"/v/a.mp4","bookmark":null})");
    EXPECT_FALSE(r.bookmark);
    // AAAA is valid Base64, so the missing path is the only reason to refuse; the next line keeps
    // a path and breaks the bookmark instead.
    EXPECT_TRUE(failsToDecode<OfflineVideoReference>(R"({"bookmark":"AAAA"})"));
    EXPECT_TRUE(failsToDecode<OfflineVideoReference>(R"({"path":"/v","bookmark":"AA="})"));  // not canonical Base64
}

TEST(CloudVideoPreview, WritesCachedEvenWhenFalseAndKeepsTheScreenshotExactly) {
    CloudVideoPreview preview(testing::sampleItem(), testing::sampleSource());
    json::Value j = written(preview);
    EXPECT_EQ(keysOf(j), (std::set<std::string>{"item", "source", "cached"}));
    EXPECT_EQ(j["cached"], false);

    Bytes jpeg;
    for (int i = 0; i < 256; ++i) jpeg.push_back(static_cast<std::uint8_t>(i));  // every byte value, NUL included
    preview.screenshot = jpeg;
    preview.offline = OfflineVideoReference("/v/a.mp4", Bytes("bm"));
    preview.cached = true;
    auto back = json::decode<CloudVideoPreview>(json::encode(preview));
    EXPECT_EQ(back.screenshot, jpeg);
    ASSERT_TRUE(back.offline);
    EXPECT_EQ(back.offline->bookmark, Bytes("bm"));
    EXPECT_TRUE(back.cached);

    // j was written before the fields above were set and is still a complete record, so the loss
    // of cached alone makes it fail.
    j.erase("cached");
    EXPECT_TRUE(failsToDecode<CloudVideoPreview>(j.dump()));
    EXPECT_FALSE(json::decode<CloudVideoPreview>(json::encode(CloudVideoPreview(testing::sampleItem(),
                                                                                testing::sampleSource())))
                     .screenshot);
}

TEST(CacheUsage, NeedsEveryKeyAndLeavesTheLimitsOutOfTheJson) {
    const char* video = R"({"playbackBytes":1,"screenshotBytes":2,"offlineCount":3})";
    auto v = json::decode<VideoCacheUsage>(video);
    EXPECT_EQ(v.playbackBytes, 1);
    EXPECT_EQ(v.screenshotBytes, 2);
    EXPECT_EQ(v.offlineCount, 3);
    for (const char* key : {"playbackBytes", "screenshotBytes", "offlineCount"}) {
        // Parsed afresh each round, so only one key is missing at a time; the same incomplete
        // object then goes inside a work record, which must fail too.
        json::Value j = json::parse(video);
        j.erase(key);
        EXPECT_TRUE(failsToDecode<VideoCacheUsage>(j.dump())) << key;
        EXPECT_TRUE(failsToDecode<WorkCacheUsage>(json::Value{{"fileBytes", 4}, {"video", j}}.dump())) << key;
    }
    EXPECT_TRUE(failsToDecode<WorkCacheUsage>(std::string(R"({"video":)") + video + "}"));
    EXPECT_TRUE(failsToDecode<WorkCacheUsage>(R"({"fileBytes":4})"));

    WorkCacheUsage w(4, v);
    json::Value j = written(w);
    EXPECT_EQ(keysOf(j), (std::set<std::string>{"fileBytes", "video"}));
    EXPECT_EQ(keysOf(j["video"]), (std::set<std::string>{"playbackBytes", "screenshotBytes", "offlineCount"}));

    // Checked at compile time: 268435456 is 256 * 1024 * 1024, the screenshot limit is half of
    // that and the asset limit four times as much.
    static_assert(VideoCacheUsage::playbackLimit == 268'435'456);
    static_assert(VideoCacheUsage::screenshotLimit == 134'217'728);
    static_assert(WorkCacheUsage::assetLimit == 1'073'741'824);
}

}  // namespace
}  // namespace murnvale
