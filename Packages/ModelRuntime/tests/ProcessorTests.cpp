// "processor_config.json": the acceptance table and the geometry rules.
#include <gtest/gtest.h>

#include <functional>

#include "murnvale/modelruntime/EmbeddingGemma2Processor.h"
#include "murnvale/sharedprotocol/MurnvaleError.h"

namespace murnvale {
namespace {

using json::Value;
using Size = EmbeddingGemma2Processor::Size;

// Checks which preprocessing settings the runtime accepts and what picture sizes follow from them.
// Both tests start from the one accepted configuration built here, dump it to JSON text and decode
// it, so values pass through the same parser as a real file. Decoding rejects missing required
// keys and wrong types, while validate rejects well-formed values that do not fit. The geometry
// test then asks the decoded image and video settings for a target size and its token count.
Value acceptedProcessor() {
    return {
        {"processor_class", "EmbeddingGemma2Processor"},
        {"image_processor", {{"max_soft_tokens", 280}, {"patch_size", 16}, {"pooling_kernel_size", 3}, {"do_normalize", false}, {"rescale_factor", 0.00392156862745098}}},
        {"video_processor", {{"max_soft_tokens", 140}, {"patch_size", 16}, {"pooling_kernel_size", 3}, {"do_normalize", false},
                             {"rescale_factor", 0.00392156862745098}, {"add_timestamps", false}, {"max_frames", 32}}},
        {"feature_extractor", {{"sampling_rate", 16000}, {"feature_size", 128}, {"fft_length", 512}, {"frame_length", 320},
                               {"hop_length", 160}, {"mel_floor", 0.001}, {"dither", 0.0}, {"preemphasis", 0.0}, {"input_scale_factor", 1.0}}},
    };
}

TEST(ProcessorConfiguration, AcceptanceTable) {
    // One message covers every refused field, so the row name in the failure output is what tells
    // the cases apart.
    const std::string refused = "EmbeddingGemma 2 预处理配置不兼容";
    struct Case {
        const char* what;
        std::function<void(Value&)> edit;
        bool accepted;
    };
    // Each row changes one aspect. Tolerances differ by field: mel_floor may be off by 5e-13, a
    // rescale factor off by about 2.7e-11 is refused, and dither must be exactly zero, as even
    // 1e-20 fails. add_timestamps and max_frames are required with fixed values for video but
    // ignored for images. A null per_bin_mean counts as absent, an empty array does not.
    const std::vector<Case> cases = {
        {"released", [](Value&) {}, true},
        {"short rescale factor", [](Value& c) { c["image_processor"]["rescale_factor"] = 0.0039215686; }, false},
        {"video without add_timestamps", [](Value& c) { c["video_processor"].erase("add_timestamps"); }, false},
        {"video add_timestamps true", [](Value& c) { c["video_processor"]["add_timestamps"] = true; }, false},
        {"video without max_frames", [](Value& c) { c["video_processor"].erase("max_frames"); }, false},
        {"video max_frames 16", [](Value& c) { c["video_processor"]["max_frames"] = 16; }, false},
        {"image with both optional keys", [](Value& c) { c["image_processor"]["add_timestamps"] = true; c["image_processor"]["max_frames"] = 1; }, true},
        {"per_bin_mean null", [](Value& c) { c["feature_extractor"]["per_bin_mean"] = nullptr; }, true},
        {"per_bin_mean empty", [](Value& c) { c["feature_extractor"]["per_bin_mean"] = Value::array(); }, false},
        {"per_bin_stddev given", [](Value& c) { c["feature_extractor"]["per_bin_stddev"] = {1.0}; }, false},
        {"other class", [](Value& c) { c["processor_class"] = "Gemma3Processor"; }, false},
        {"image tokens", [](Value& c) { c["image_processor"]["max_soft_tokens"] = 256; }, false},
        {"normalise", [](Value& c) { c["video_processor"]["do_normalize"] = true; }, false},
        {"sampling rate", [](Value& c) { c["feature_extractor"]["sampling_rate"] = 22050; }, false},
        {"mel floor near", [](Value& c) { c["feature_extractor"]["mel_floor"] = 0.001 + 5e-13; }, true},
        {"mel floor off", [](Value& c) { c["feature_extractor"]["mel_floor"] = 0.0011; }, false},
        {"dither", [](Value& c) { c["feature_extractor"]["dither"] = 1e-20; }, false},
        {"input scale", [](Value& c) { c["feature_extractor"]["input_scale_factor"] = 2; }, false},
    };
    for (const auto& c : cases) {
        Value config = acceptedProcessor();
        c.edit(config);
        // Decoding sits outside the try block, so a row that fails to decode ends the test instead
        // of passing as a refusal. The dump must also keep enough digits for the 5e-13 row to mean
        // anything.
        const auto p = json::decode<EmbeddingGemma2Processor>(json::dump(config));
        try {
            p.validate();
            EXPECT_TRUE(c.accepted) << c.what;
        } catch (const MurnvaleError& e) {
            EXPECT_FALSE(c.accepted) << c.what;
            EXPECT_EQ(e.message(), refused);
        }
    }
    // hop_length has no default, so its absence already fails in decode. A missing video
    // add_timestamps, by contrast, decodes and is refused only by validate.
    Value missing = acceptedProcessor();
    missing["feature_extractor"].erase("hop_length");
    EXPECT_THROW(json::decode<EmbeddingGemma2Processor>(json::dump(missing)), json::Error);
    Value wrong = acceptedProcessor();
    // The number 0 is not taken for false; booleans are decoded strictly.
    wrong["image_processor"]["do_normalize"] = 0;
    EXPECT_THROW(json::decode<EmbeddingGemma2Processor>(json::dump(wrong)), json::Error);
}

TEST(ProcessorConfiguration, GeometryWorkedValues) {
    const auto p = json::decode<EmbeddingGemma2Processor>(json::dump(acceptedProcessor()));
    struct Case {
        Size source, image;
        std::int64_t imageTokens;
        Size video;
        std::int64_t videoTokens;
    };
    // One token covers 48 by 48 pixels, a patch of 16 times a pooling of 3. Scaling 4032 by 3024
    // to the area of 280 tokens, 645120 pixels, gives about 927 by 696; rounding down to multiples
    // of 48 gives 912 by 672, or 19 x 14 = 266 tokens. For 10000 by 1 the short side cannot drop
    // below 48, and the long side is capped at 280 x 48 = 13440.
    const Case cases[] = {
        {{4032, 3024}, {912, 672}, 266, {624, 480}, 130},
        {{1920, 1080}, {1056, 576}, 264, {720, 384}, 120},
        {{100, 100}, {768, 768}, 256, {528, 528}, 121},
        {{10000, 1}, {13440, 48}, 280, {6720, 48}, 140},
        {{1, 10000}, {48, 13440}, 280, {48, 6720}, 140},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(p.image.size(c.source), c.image) << c.source.width << "x" << c.source.height;
        // Tokens are computed from the expected size, so an error in size does not show up a
        // second time here.
        EXPECT_EQ(p.image.tokens(c.image), c.imageTokens);
        EXPECT_EQ(p.video.size(c.source), c.video) << c.source.width << "x" << c.source.height;
        EXPECT_EQ(p.video.tokens(c.video), c.videoTokens);
    }
    // Squares of any size, and the token budget over a spread of shapes.
    for (double side : {1.0, 47.0, 768.0, 5000.0, 123457.0}) {
        // Only the aspect ratio matters: small squares are enlarged and large ones reduced to the
        // same 16 x 16 cells, or 11 x 11 for video.
        EXPECT_EQ(p.image.size({side, side}), (Size{768, 768})) << side;
        EXPECT_EQ(p.video.size({side, side}), (Size{528, 528})) << side;
    }
    // Growing both sides geometrically covers tiny, huge and very narrow shapes in few steps,
    // including fractional sizes.
    for (double w = 1; w < 40000; w = w * 1.7 + 3)
        for (double h = 1; h < 40000; h = h * 2.3 + 1) {
            const Size image = p.image.size({w, h}), video = p.video.size({w, h});
            // Rounding must never push a size over the budget, even where a short side is raised
            // to 48.
            ASSERT_LE(p.image.tokens(image), 280) << w << "x" << h;
            ASSERT_LE(p.video.tokens(video), 140) << w << "x" << h;
            ASSERT_EQ(std::fmod(image.width, 48), 0);
            ASSERT_EQ(std::fmod(video.height, 48), 0);
        }
}

}  // namespace
}  // namespace murnvale
