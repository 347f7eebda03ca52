// Shot detection: the model slot in the package resources, the pipeline
// version that names the model file, and the detection itself: every frame
// decoded, shrunk to a 48 x 27 record, scored in windows of 100 that advance
// by 50, then cut into shots.
#include "murnvale/fileparsers/VideoShots.h"

#include <unistd.h>

#include <cmath>
#include <fstream>
#include <mutex>
#include <sstream>

#include "DetachedTask.h"
#include "MediaDecoding.h"
#include "ShotModels.h"
#include "VideoFrameConversion.h"
#include "murnvale/modelruntime/Safetensors.h"
#include "murnvale/sharedprotocol/Logging.h"
#include "murnvale/sharedprotocol/MurnvaleError.h"
#include "murnvale/sharedprotocol/Sha256.h"

namespace murnvale::VideoShots {

namespace {

namespace fs = std::filesystem;

constexpr const char* kModelMissing = "视频分镜组件缺失，请重新安装应用。文件名搜索仍可用。";
constexpr std::string_view kVersionMiddle = "-shots-embeddinggemma2-v1-";  // not-localized
constexpr std::string_view kVersionMissing = "shots-model-missing";         // not-localized
// The first window holds 25 copies of the first frame; each window scores the
// 50 frames from position 25 and then advances by 50.
constexpr int kLeadIn = 25;
constexpr int kAdvance = 50;
constexpr int kDecoderThreads = 2;

std::shared_ptr<spdlog::logger> log() { return logging::category("VideoShots"); }  // not-localized

struct ModelFile {
    std::string bytes;
    rt::SafetensorsContent content;
};

// The file's bytes and parsed content, or none when it is absent or its header does not parse.
std::optional<ModelFile> readModelFile(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream buffer;
    buffer << in.rdbuf();
    if (!in.good() && !in.eof()) return std::nullopt;
    ModelFile m;
    m.bytes = std::move(buffer).str();
    try {
        m.content = rt::readSafetensors(std::span<const std::byte>(reinterpret_cast<const std::byte*>(m.bytes.data()), m.bytes.size()),
                                        "shot model");  // not-localized
    } catch (const std::exception& e) {
        log()->warn("shot model file refused: {}", e.what());
        return std::nullopt;
    }
    return m;
}

std::optional<std::string> networkOf(const rt::SafetensorsContent& content) {
    auto it = content.metadata.find(std::string(kNetworkKey));
    if (it == content.metadata.end()) return std::nullopt;
    if (it->second != kTransNetV2 && it->second != kColourCut) return std::nullopt;
    return it->second;
}

std::optional<fs::path> besideExecutable() {
    std::error_code ec;
    const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return std::nullopt;
    return exe.parent_path() / kBundleName;
}

// Checks a frame time against the previous one and the rules of a frame record.
double acceptedTime(const media::MediaInput& input, const AVFrame& frame, const std::vector<double>& times) {
    const auto ts = media::frameTimestamp(frame);
    if (!ts) throw MurnvaleError("视频帧或时间戳无效");
    const double t = input.seconds(*ts);
    if (!std::isfinite(t) || t < 0) throw MurnvaleError("视频帧或时间戳无效");
    if (!times.empty() && !(t > times.back())) throw MurnvaleError("视频时间戳不连续");
    return t;
}

// The window of frame records and the probabilities it produced.
class Windowing {
public:
    Windowing(const ShotBoundaryModel& model, const CancellationCheck& cancelled)
        : model_(model), cancelled_(cancelled) {
        input_.shape = {1, ShotBoundaryModel::kWindowFrames, ShotBoundaryModel::kRows, ShotBoundaryModel::kColumns,
                        ShotBoundaryModel::kChannels};
        input_.values.resize(static_cast<std::size_t>(ShotBoundaryModel::kWindowFrames) * ShotBoundaryModel::kFrameBytes);
    }

    void accept(const std::uint8_t* record) {
        if (window_.empty())
            for (int i = 0; i < kLeadIn; ++i) window_.emplace_back(record, record + ShotBoundaryModel::kFrameBytes);
        window_.emplace_back(record, record + ShotBoundaryModel::kFrameBytes);
        ++accepted_;
        if (window_.size() == static_cast<std::size_t>(ShotBoundaryModel::kWindowFrames)) {
            infer();
            window_.erase(window_.begin(), window_.begin() + kAdvance);
        }
    }

    void flush() {
        while (scored_ < accepted_) {
            while (window_.size() < static_cast<std::size_t>(ShotBoundaryModel::kWindowFrames)) window_.push_back(window_.back());
            infer();
            window_.erase(window_.begin(), window_.begin() + kAdvance);
        }
    }

    const std::vector<float>& probabilities() const { return probabilities_; }

private:
    void infer() {
        throwIfCancelled(cancelled_);
        for (std::size_t i = 0; i < window_.size(); ++i)
            std::copy(window_[i].begin(), window_[i].end(), input_.values.begin() + static_cast<std::ptrdiff_t>(i * ShotBoundaryModel::kFrameBytes));
        const ShotModelArray out = model_.predict(input_);
        if (out.shape != std::vector<std::int64_t>{1, ShotBoundaryModel::kWindowFrames, 1} ||
            out.values.size() != static_cast<std::size_t>(ShotBoundaryModel::kWindowFrames))
            throw MurnvaleError("分镜模型输出不兼容");
        const std::int64_t k = std::min<std::int64_t>(kAdvance, accepted_ - scored_);
        for (std::int64_t j = 0; j < k; ++j) {
            const float x = out.values[static_cast<std::size_t>(kLeadIn + j)];
            if (!std::isfinite(x)) throw MurnvaleError("分镜模型返回无效结果");
            probabilities_.push_back(1.0f / (1.0f + std::exp(-x)));
        }
        scored_ += k;
    }

    const ShotBoundaryModel& model_;
    const CancellationCheck& cancelled_;
    ShotModelArray input_;
    std::vector<std::vector<std::uint8_t>> window_;
    std::vector<float> probabilities_;
    std::int64_t accepted_ = 0, scored_ = 0;
};

VideoShotAnalysis detectLocally(const fs::path& video, const CancellationCheck& cancelled, const DetectionOptions& options) {
    throwIfCancelled(cancelled);
    auto input = media::MediaInput::open(video, media::StreamKind::video, kDecoderThreads);
    if (!input) throw MurnvaleError("视频没有可读取的画面");
    const double duration = shots::checkedVideoDuration(input->duration());
    AVRational rate = input->stream()->avg_frame_rate;
    if (rate.num <= 0 || rate.den <= 0) rate = input->stream()->r_frame_rate;
    const double nominal = rate.den > 0 ? av_q2d(rate) : 0;
    const double fps = std::isfinite(nominal) && nominal > 0 ? nominal : VideoShotAnalysis::kDefaultFPS;

    std::shared_ptr<const ShotBoundaryModel> model = options.model;
    if (!model) model = loadModel(options.resourceBundle ? bundledModelURL(*options.resourceBundle) : modelURL());

    media::FrameConverter converter(media::displayOrientation(*input->stream()));
    Windowing windowing(*model, cancelled);
    std::vector<double> times;
    std::vector<std::uint8_t> record(ShotBoundaryModel::kFrameBytes);
    input->decode(
        [&](AVFrame& frame) {
            if (frame.flags & AV_FRAME_FLAG_DISCARD) return true;
            const double t = acceptedTime(*input, frame, times);
            std::fill(record.begin(), record.end(), 0);
            if (!converter.convert(frame, ShotBoundaryModel::kColumns, ShotBoundaryModel::kRows, record.data()))
                throw MurnvaleError("视频帧或时间戳无效");
            times.push_back(t);
            windowing.accept(record.data());
            throwIfCancelled(cancelled);
            return true;
        },
        cancelled);
    if (times.empty()) throw MurnvaleError("视频没有可读取的画面");
    windowing.flush();
    throwIfCancelled(cancelled);
    // A container duration shorter than the frames it holds still covers the last frame.
    const double covered = std::max(duration, times.back() + 1.0 / fps);
    auto shots = segments(windowing.probabilities(), times, covered);
    return VideoShotAnalysis(std::move(shots), std::move(times), fps);
}

}  // namespace

}  // namespace murnvale::VideoShots

namespace murnvale::shots {
double checkedVideoDuration(std::optional<double> seconds) {
    if (!seconds || !std::isfinite(*seconds) || *seconds <= 0 || *seconds > VideoShots::kLongestVideoSeconds)
        throw MurnvaleError("视频时长无效或超过当前两小时处理上限");
    return *seconds;
}
}  // namespace murnvale::shots

namespace murnvale::VideoShots {

std::optional<fs::path> bundledModelURL(const fs::path& bundle) {
    const fs::path file = bundle / kModelResource;
    std::error_code ec;
    if (!fs::is_regular_file(file, ec)) return std::nullopt;
    if (!readModelFile(file)) return std::nullopt;
    return file;
}

const std::optional<fs::path>& modelURL() {
    static const std::optional<fs::path> located = []() -> std::optional<fs::path> {
        if (auto beside = besideExecutable())
            if (auto found = bundledModelURL(*beside)) return found;
#if defined(MURNVALE_FILEPARSERS_BUNDLE_BUILD_PATH) && !defined(MURNVALE_PACKAGED_BUILD)
        // Developer builds also run from the build tree.
        if (auto found = bundledModelURL(MURNVALE_FILEPARSERS_BUNDLE_BUILD_PATH)) return found;
#endif
        return std::nullopt;
    }();
    return located;
}

std::string pipelineVersion(const std::optional<fs::path>& modelFile) {
    if (!modelFile) return std::string(kVersionMissing);
    auto m = readModelFile(*modelFile);
    if (!m) return std::string(kVersionMissing);
    const auto network = networkOf(m->content);
    if (!network) return std::string(kVersionMissing);
    const std::string name = *network == kTransNetV2 ? "transnetv2-cpu" : std::string(kColourCut);  // not-localized
    return name + std::string(kVersionMiddle) + Sha256::hexDigestOf(m->bytes).substr(0, 12);
}

const std::string& pipelineVersion() {
    static const std::string version = pipelineVersion(modelURL());
    return version;
}

std::shared_ptr<const ShotBoundaryModel> loadModel(const std::optional<fs::path>& modelFile) {
    if (!modelFile) throw MurnvaleError(kModelMissing);
    auto m = readModelFile(*modelFile);
    if (!m) throw MurnvaleError(kModelMissing);
    const auto network = networkOf(m->content);
    if (!network) {
        log()->warn("shot model file names no known network");
        throw MurnvaleError(kModelMissing);
    }
    try {
        if (*network == kTransNetV2) return shots::makeTransNetV2(m->content.tensors);
        return shots::makeColourCut(m->content.tensors);
    } catch (const shots::ShotModelError& e) {
        log()->warn("shot model file refused: {}", e.what());
        throw MurnvaleError(kModelMissing);
    }
}

VideoShotAnalysis analyze(const fs::path& video, std::stop_token stop, const DetectionOptions& options) {
    return media::runDetached(stop, [&](std::stop_token token) {
        return detectLocally(video, cancellationCheck(token), options);
    });
}

std::vector<VideoShot> detect(const fs::path& video, std::stop_token stop, const DetectionOptions& options) {
    return analyze(video, stop, options).shots();
}

}  // namespace murnvale::VideoShots
