// A readable copy of any audio or video file. A video that already plays
// (mov/mp4 with decodable first streams) or audio the audio reader accepts is
// used as it is; anything else is probed by ffprobe and transcoded by ffmpeg,
// both run through the sandboxed media tool runner, into a verified
// "decoded.mp4" or "decoded.wav" in a private 0700 workspace that lives as
// long as the object. Files of any other kind pass through untouched.
//
// open() throws MurnvaleError with fixed messages, OperationCancelled, or a
// file-system or JSON error; a failed open leaves no workspace behind. The
// object is immutable and may be shared between threads.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "murnvale/fileparsers/OutsideTools.h"
#include "murnvale/fileparsers/SandboxedProcess.h"
#include "murnvale/fileparsers/Workspaces.h"
#include "murnvale/sharedprotocol/Cancellation.h"

namespace murnvale {

// How one media tool runs: inside the sandbox, its inputs read-only.
struct MediaToolRun {
    std::vector<std::filesystem::path> inputs;
    sandbox::SandboxSettings sandbox;
    CancellationCheck cancelled;
};

struct MediaPreparationOptions {
    OutsideToolSettings tools;
    sandbox::SandboxSettings sandbox;
    // Where workspaces are made; empty means $XDG_CACHE_HOME/murnvale.
    std::filesystem::path temporaryFolder;
    CancellationCheck cancelled;
    // Whether an audio file reads without transcoding; empty means that
    // AudioReader::segments() accepts it.
    std::function<bool(const std::filesystem::path&)> audioReadable;
};

class PreparedMediaFile {
public:
    static constexpr std::int64_t kMaximumInputBytes = 8'589'934'592;
    static constexpr double kMaximumDuration = 7200;
    static constexpr double kProbeTimeout = 30;
    static constexpr double kTranscodeTimeout = 1800;
    static constexpr std::size_t kMaximumToolOutput = 65'536;
    static constexpr std::int64_t kMaximumOutputBytes = 2'146'435'071;

    static std::shared_ptr<const PreparedMediaFile> open(const std::filesystem::path& file,
                                                         const MediaPreparationOptions& options = {});

    ~PreparedMediaFile();
    PreparedMediaFile(const PreparedMediaFile&) = delete;
    PreparedMediaFile& operator=(const PreparedMediaFile&) = delete;

    // The media to read: the caller's file or the transcoded copy.
    const std::filesystem::path& url() const { return url_; }
    bool transcoded() const { return workspace_.has_value(); }

    // "ffmpeg" or "ffprobe" as the build may run it, or none.
    static std::optional<std::filesystem::path> executable(const std::string& name,
                                                           const OutsideToolSettings& settings = {});

    // The media tool runner: runs `tool` with `arguments` in the sandbox with
    // `folder` as its workspace, under `timeout` seconds on a monotonic clock,
    // and returns what it wrote to standard output (at most `maximum` bytes).
    // Failures: "媒体解码超时", "媒体解码输出超限", "媒体编码不支持或文件损坏，无法完整解码",
    // "文件内容超过当前处理上限", the component-missing message when the sandbox
    // cannot start, OperationCancelled, or a file-system error. When it throws
    // after the start, the tool and everything it forked have been stopped and
    // reaped. No capture file is left in `folder`.
    static std::string run(const std::filesystem::path& tool, const std::vector<std::string>& arguments,
                           const std::filesystem::path& folder, double timeout, std::size_t maximum,
                           const MediaToolRun& how = {});

    // The probe's and the transcoder's argument lists.
    static std::vector<std::string> probeArguments(const std::filesystem::path& input);
    static std::vector<std::string> transcodeArguments(const std::filesystem::path& input,
                                                       const std::filesystem::path& output, bool video);
    // The probed duration in seconds from ffprobe's JSON, or none when it is
    // missing, not a plain decimal number, not finite, not above 0 or above 7200.
    // Throws the JSON parser's error when the text is not JSON at all.
    static std::optional<double> probedDuration(const std::string& json);
    // Whether a transcoded duration agrees with the probed one.
    static bool durationAgrees(double probed, double output);

private:
    PreparedMediaFile(std::filesystem::path url, std::optional<std::filesystem::path> workspace,
                      Workspaces::Hold hold = {})
        : url_(std::move(url)), workspace_(std::move(workspace)), hold_(std::move(hold)) {}

    std::filesystem::path url_;
    std::optional<std::filesystem::path> workspace_;
    Workspaces::Hold hold_;  // released after the workspace is gone
};

}  // namespace murnvale
