// "processor_config.json": the record, the check that it is the one configuration
// the image, video and audio pipelines are built for, and the geometry rules that
// turn an image's pixel size into the model's input size and soft-token count.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "murnvale/sharedprotocol/Json.h"

namespace murnvale {

struct EmbeddingGemma2Processor {
    struct Size {
        double width = 0, height = 0;
        bool operator==(const Size&) const = default;
    };

    // One section for still images, one for video frames.
    struct Vision {
        std::int64_t maxSoftTokens = 0;
        std::int64_t patchSize = 0;
        std::int64_t poolingKernelSize = 0;
        bool doNormalize = false;
        double rescaleFactor = 0;
        std::optional<bool> addTimestamps;
        std::optional<std::int64_t> maxFrames;

        // Source pixel size -> model input size, both sides multiples of
        // patchSize x poolingKernelSize, at most maxSoftTokens units.
        Size size(Size source) const;
        // Soft tokens for an input size from size(): width x height / (patch x pool)^2.
        std::int64_t tokens(Size input) const;

        static Vision fromJson(const json::ObjectReader& in);
        void toJson(json::ObjectWriter& out) const;
    };

    struct Audio {
        std::int64_t samplingRate = 0;
        std::int64_t featureSize = 0;
        std::int64_t fftLength = 0;
        std::int64_t frameLength = 0;
        std::int64_t hopLength = 0;
        double melFloor = 0;
        double dither = 0;
        double preemphasis = 0;
        double inputScaleFactor = 0;
        std::optional<std::vector<double>> perBinMean;
        std::optional<std::vector<double>> perBinStddev;

        static Audio fromJson(const json::ObjectReader& in);
        void toJson(json::ObjectWriter& out) const;
    };

    std::string processorClass;
    Vision image;
    Vision video;
    Audio audio;

    // Throws MurnvaleError unless every value is the supported one.
    void validate() const;

    static EmbeddingGemma2Processor fromJson(const json::ObjectReader& in);
    void toJson(json::ObjectWriter& out) const;
};

}  // namespace murnvale
