// Audio as the embedding model's audio encoding takes it: mono 32-bit float
// samples at 16 kHz, cut into windows of at most 30 s.
//
// The indexing pipelines ask a file for its windows, then read each window's
// samples; the prepared-media step uses segments() as its test whether an
// audio file decodes without transcoding. Decoding runs in process on FFmpeg's
// libraries. The path given must already be readable (see the prepared copy).
//
// Stateless: every call opens its own decoder, so calls on one file may run
// concurrently and in any order. Failures are MurnvaleError with the messages
// below; a file that does not open fails as undecodable media; the media
// libraries' later failures are of kind mediaLibrary; a stop
// request is OperationCancelled. No failing call
// returns part of a result.
#pragma once

#include <filesystem>
#include <optional>
#include <stop_token>
#include <string_view>
#include <vector>

#include "murnvale/sharedprotocol/Cancellation.h"

namespace murnvale::AudioReader {

// Stored with every audio file's version: a new value re-reads the files.
inline constexpr std::string_view pipelineVersion = "gemma-audio-30s-segments-v2";  // not-localized

inline constexpr double kWindowSeconds = 30;
inline constexpr double kLongestFileSeconds = 7200;
inline constexpr int kLowestRate = 8'000;
inline constexpr int kHighestRate = 192'000;
inline constexpr int kMostChannels = 8;
inline constexpr int kOutputRate = 16'000;
// The shortest window the audio encoding accepts (about 10 ms), zero-padded.
inline constexpr std::size_t kSmallestWindowSamples = 161;
inline constexpr std::size_t kRepairChunkFrames = 16'384;
inline constexpr std::size_t kExtraOutputFrames = 1'024;
// 30 s at 16 kHz: the most a video range yields.
inline constexpr std::size_t kMostVideoSamples = 480'000;

struct Segment {
    double start = 0;  // seconds from the file's beginning
    double end = 0;
    bool operator==(const Segment&) const = default;
};

// The file's windows: 30 s each, the last one ending at the file's end.
// "音频为空或超过当前两小时处理上限" for a rate outside 8,000-192,000 Hz, no
// audio, or a length of 0 or above 7200 s.
std::vector<Segment> segments(const std::filesystem::path& file);

// One window's samples (duration clamped to 30 s), zero-padded to 161.
std::vector<float> segmentSamples(const std::filesystem::path& file, const Segment& segment,
                                  const CancellationCheck& cancelled = {});

// The samples of [start, start + duration): at most round(duration x 16,000).
// "音频采样率、声道数或窗口不支持" for a rate or channel count out of range, a
// duration not in (0, 30] or a negative start; "音频窗口为空" when nothing lies
// there; "音频片段读取不完整" when the decoder delivers less than the header
// promised; "无法转换音频格式" / "音频转换失败" when resampling fails.
std::vector<float> samples(const std::filesystem::path& file, double start, double duration,
                           const CancellationCheck& cancelled = {});

// The sound of a video range (at most 30 s, 480,000 samples) on a worker of
// lowered priority. Nothing when the video has no audio, the range is invalid
// or the audio cannot be read; OperationCancelled when `stop` is requested.
std::optional<std::vector<float>> videoSamples(const std::filesystem::path& video, double start, double duration,
                                               std::stop_token stop = {});

}  // namespace murnvale::AudioReader
